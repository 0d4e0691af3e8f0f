# The candidate screen of the exchange: the per-candidate terms and their
# updates, the clusters, and the bounds, which must never drop an exchange
# that the kernel scores above the level to beat.

ns <- asNamespace("quorvel")

random_psd <- function(m, rank) tcrossprod(matrix(rnorm(m * rank), m, rank))

# A state of the exchange loop on candidates X with the runs `rows`.
screen_state <- function(X, rows, criterion, W = NULL) {
  crit <- list(name = criterion, W = if (criterion == "A" && is.null(W)) diag(ncol(X)) else W)
  pb <- ns$exchange_problem(X, length(rows), crit, NULL, 0, exchange_control())
  list(pb = pb, s = ns$new_state(pb, rows))
}

kernel_deltas <- function(st) {
  s <- st$s
  X <- st$pb$X
  switch(st$pb$crit$name,
         D = .Call(ns$d_delta, s$rows, X, s$Minv),
         A = .Call(ns$a_delta, s$rows, X, s$Minv),
         I = .Call(ns$i_delta, s$rows, X, st$pb$W, NULL, s$Minv))
}

test_that("the variance terms are the quadratic forms and follow rank-two changes", {
  set.seed(1)
  X <- matrix(rnorm(300 * 4), 300, 4)
  Minv <- solve(crossprod(X[1:8, ]))
  B <- matrix(rnorm(8), 4, 2) / 3
  g <- c(-0.4, 0.7)
  Minv2 <- Minv + B %*% diag(g) %*% t(B)
  for (W in list(NULL, diag(4), random_psd(4, 2))) {
    info <- if (is.null(W)) "D" else paste("W of rank", qr(W)$rank)
    terms <- .Call(ns$variance_terms, X, Minv, W)
    expected <- cbind(rowSums((X %*% Minv) * X),
                      if (!is.null(W)) rowSums((X %*% Minv %*% W %*% Minv) * X))
    expect_equal(terms, expected, tolerance = 1e-12, info = info)
    updated <- .Call(ns$variance_terms_update, X, terms, B, g, if (!is.null(W)) Minv, W)
    expect_equal(updated, .Call(ns$variance_terms, X, Minv2, W), tolerance = 1e-12, info = info)
  }
  expect_identical(dim(.Call(ns$variance_terms, X[0, ], Minv, NULL)), c(0L, 1L))
})

test_that("clusters group a handful of nearby candidates each", {
  line <- cbind(1, seq(-1, 1, length.out = 100))
  set.seed(2)
  order <- sample(100)
  cl <- .Call(ns$candidate_clusters, line[order, ], 16L)
  expect_true(all(tabulate(cl) <= 16))
  # On a line, each cluster is an interval: its members are consecutive points.
  for (c in unique(cl)) {
    points <- sort(order[cl == c])
    expect_identical(points, seq(points[1], length.out = length(points)), info = c)
  }
  grid <- as.matrix(candidate_grid(x1 = 9, x2 = 9, x3 = 9))
  cl <- .Call(ns$candidate_clusters, grid, 16L)
  expect_identical(sort(unique(cl)), seq_len(max(cl)))
  expect_true(all(tabulate(cl) <= 16) && all(tabulate(cl) >= 8))
  expect_identical(.Call(ns$candidate_clusters, grid[1:5, ], 16L), rep(1L, 5))
  expect_identical(.Call(ns$candidate_clusters, grid[0, ], 16L), integer())
  expect_error(.Call(ns$candidate_clusters, grid, 0L), "'leaf' must be a positive number")
  expect_error(.Call(ns$candidate_clusters, grid, NA_integer_), "'leaf'.*NA")
  grid[3, 2] <- NaN
  expect_error(.Call(ns$candidate_clusters, grid, 16L), "'X' must be finite")
})

# Random designs, some with as many runs as parameters (every variance 1,
# the kernels' guarded case), repeated runs, rounded candidates with ties,
# and I with a weight matrix of lower rank; then designs near an optimum.
screen_cases <- function() {
  set.seed(3)
  cases <- list()
  for (r in 1:12) {
    N <- c(60, 400)[r %% 2 + 1]
    m <- 2 + r %% 5
    X <- matrix(rnorm(N * m), N, m)
    if (r %% 3 == 0) X <- round(X, 1)
    k <- c(m, m + 2, 3 * m)[r %% 3 + 1]
    rows <- sample.int(N, k, replace = r %% 4 == 0)
    if (qr(X[rows, , drop = FALSE])$rank < m) next
    for (criterion in c("D", "A", "I"))
      cases[[length(cases) + 1]] <- list(X = X, rows = rows, criterion = criterion,
                                         W = if (criterion == "I") random_psd(m, max(1, m - 2)))
  }
  grid <- candidate_grid(x1 = 7, x2 = 7, x3 = 7)
  X <- model_matrix(~ (x1 + x2 + x3)^2 + I(x1^2) + I(x2^2) + I(x3^2), grid)
  for (criterion in c("D", "A", "I")) {
    set.seed(4)
    d <- exact_design(X, grid, n = 13, criterion = criterion, restarts = 1)
    cases[[length(cases) + 1]] <- list(X = X, rows = d$rows, criterion = criterion,
                                       W = if (criterion == "I") crossprod(X) / nrow(X))
  }
  cases
}

test_that("the bounds are never below the kernel's deltas", {
  for (case in screen_cases()) {
    st <- screen_state(case$X, case$rows, case$criterion, case$W)
    info <- paste(case$criterion, nrow(case$X), ncol(case$X), length(case$rows))
    K <- kernel_deltas(st)
    runs <- ns$run_terms(st$pb, st$s, seq_along(case$rows))
    coarse <- .Call(ns$coarse_gain_bound, st$s$terms, runs$terms)
    margin <- 1e-9 * max(abs(K), runs$scale)
    expect_true(all(coarse >= apply(K, 2, max) - margin), info = info)
    for (q in c(0, 0.5, 0.9, 0.99, 1)) {
      level <- quantile(K, q, names = FALSE)
      chosen <- .Call(ns$screen_candidates, st$s$terms, runs$terms, level, coarse, st$pb$X,
                      st$s$Minv, st$pb$W, st$pb$clusters, runs$directions)
      needed <- which(K > level + margin, arr.ind = TRUE)
      expect_true(all(needed[, 2] %in% chosen[[1]]), info = paste(info, q))
      expect_true(all(needed[, 1] %in% chosen[[2]]), info = paste(info, q))
    }
  }
})

test_that("near an optimum the screen leaves few candidates to the kernel", {
  grid <- candidate_grid(x1 = 9, x2 = 9, x3 = 9)
  X <- model_matrix(~ (x1 + x2 + x3)^2 + I(x1^2) + I(x2^2) + I(x3^2), grid)
  for (criterion in c("D", "A")) {
    set.seed(5)
    d <- exact_design(X, grid, n = 14, criterion = criterion, restarts = 1)
    st <- screen_state(X, d$rows, criterion)
    runs <- ns$run_terms(st$pb, st$s, 1:14)
    coarse <- .Call(ns$coarse_gain_bound, st$s$terms, runs$terms)
    chosen <- .Call(ns$screen_candidates, st$s$terms, runs$terms, 1e-9, coarse, X, st$s$Minv,
                    st$pb$W, st$pb$clusters, runs$directions)
    expect_lt(length(chosen[[1]]), nrow(X) / 5)
  }
})

test_that("screening does not change the exchanges made", {
  grid <- candidate_grid(x1 = 7, x2 = 7, x3 = 7)
  f <- ~ (x1 + x2 + x3)^2 + I(x1^2) + I(x2^2) + I(x3^2)
  H <- rbind(diag(3), matrix(0, 7, 3))[c(1, 5, 2, 6, 3, 7, 4, 8, 9, 10), ]
  cases <- list(list(criterion = "D"), list(criterion = "A"), list(criterion = "A", H = H),
                list(criterion = "I"), list(criterion = "D", method = "modified"),
                list(criterion = "A", method = "kexchange"))
  for (case in cases) {
    run <- function(screen) {
      set.seed(6)
      method <- if (is.null(case$method)) "fedorov" else case$method
      args <- list(f, grid, n = 12, criterion = case$criterion, restarts = 3,
                   control = exchange_control(method = method, screen = screen))
      do.call(exact_design, c(args, if (!is.null(case$H)) list(H = case$H)))
    }
    info <- paste(case$criterion, case$method, !is.null(case$H))
    screened <- run(TRUE)
    full <- run(FALSE)
    expect_identical(screened$rows, full$rows, info = info)
    expect_equal(screened$trace, full$trace, tolerance = 1e-10, info = info)
    expect_equal(screened$restart_values, full$restart_values, tolerance = 1e-10, info = info)
  }
})

test_that("the screening routines refuse malformed arguments", {
  X <- matrix(rnorm(40), 20, 2)
  Minv <- diag(2)
  terms <- .Call(ns$variance_terms, X, Minv, NULL)
  expect_error(.Call(ns$variance_terms, X, diag(3), NULL), "'Minv' must be a 2 x 2 matrix")
  expect_error(.Call(ns$variance_terms, 1:4, Minv, NULL), "'X' must be a double matrix")
  expect_error(.Call(ns$variance_terms_update, X, terms, diag(2), c(1, 1), Minv, diag(2)),
               "'W' must be given exactly when 'terms' has 2 columns")
  expect_error(.Call(ns$variance_terms_update, X, terms, diag(2), 1, NULL, NULL),
               "'g' must have 2 entries")
  expect_error(.Call(ns$coarse_gain_bound, terms, cbind(1, 2)),
               "'runs' must have 1 columns for 'terms' with 1")
  clusters <- list(rows = 1:20, start = c(0L, 10L, 20L), centres = rbind(c(0, 0), c(1, 1)))
  screen <- function(...) {
    args <- list(terms = terms, runs = matrix(0.5, 2), level = 0, coarse = rep(1, 20), X = X,
                 Minv = Minv, W = NULL, clusters = clusters, directions = matrix(0, 2, 2))
    changed <- list(...)
    args[names(changed)] <- changed
    do.call(.Call, c(list(ns$screen_candidates), unname(args)))
  }
  expect_type(screen(), "list")
  expect_error(screen(coarse = rep(1, 19)), "'coarse' must have 20 entries")
  expect_error(screen(W = diag(2)), "'W' must be given exactly for A and I")
  expect_error(screen(clusters = clusters[1:2]), "'clusters' must have 3 elements")
  expect_error(screen(clusters = modifyList(clusters, list(start = c(0L, 30L, 20L)))),
               "'clusters\\$start' must rise from 0 to 20")
  expect_error(screen(clusters = modifyList(clusters, list(rows = c(0L, 2:20)))),
               "'clusters\\$rows' entry 1")
  expect_error(screen(clusters = modifyList(clusters, list(rows = c(2L, 2:20)))),
               "'clusters\\$rows' must hold every row once")
  expect_error(screen(clusters = modifyList(clusters, list(start = c(0L, 10L, 19L)))),
               "'clusters\\$start' must rise from 0 to 20")
  expect_error(screen(directions = matrix(0, 3, 2)), "'directions' must be a 2 x 2 matrix")
})

test_that("a rank-two update too wide for one array is refused before its work", {
  # B'W B would be 46341 x 46341; before the check it was computed in
  # minutes and 16 GB where the memory allowed it.
  r <- 46341
  expect_error(.Call(ns$variance_terms_update, matrix(1, 2, 1), matrix(1, 2, 2), matrix(1, 1, r),
                     rep(0.1, r), diag(1), diag(1)),
               "the product B'W B would need 2147488281 entries")
})

test_that("runs with a line that is not finite leave the A and I bounds at the plain gain", {
  # Many runs, so that the envelope's sort is a full sort. Such runs once
  # entered the envelope (s = 0 with w = Inf as a NaN slope, which no sort
  # order can place; w / (1 - s) past the largest double as an infinite
  # loss), and it dropped the lines of sound runs: some bounds fell below
  # the gain of adding alone.
  set.seed(8)
  terms <- cbind(runif(30), runif(30))
  plain <- terms[, 2] / (1 + terms[, 1])
  for (broken in list(c(0, Inf), c(0.5, Inf), c(0.5, 1e308), c(0, NaN))) {
    runs <- cbind(runif(40, 0, 0.9), runif(40))
    runs[c(3, 17, 33), ] <- rep(broken, each = 3)
    expect_equal(.Call(ns$coarse_gain_bound, terms, runs), plain, tolerance = 1e-14,
                 info = paste(broken, collapse = " "))
  }
})
