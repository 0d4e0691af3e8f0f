# The exchange against complete enumeration: on small problems every
# multiset of n candidate rows is tried, and the search must reach the
# global optimum.

# All multisets of size n from 1..N, one per row (stars and bars).
multisets <- function(N, n) {
  bars <- utils::combn(N + n - 1, n)
  t(bars - (seq_len(n) - 1))
}

brute_force_value <- function(X, n, criterion) {
  sets <- multisets(nrow(X), n)
  values <- apply(sets, 1, function(rows) {
    M <- crossprod(X[rows, , drop = FALSE]) / n
    if (qr(M)$rank < ncol(X)) return(0)
    if (criterion == "D") det(M)^(1 / ncol(X)) else 1 / sum(diag(solve(M)))
  })
  max(values)
}

problems <- list(
  quadratic = list(X = { x <- seq(-1, 1, length.out = 9); cbind(1, x, x^2) }, n = 4),
  irregular = list(X = { set.seed(11); cbind(1, matrix(round(rnorm(16), 2), 8, 2)) }, n = 5),
  cubic = list(X = { x <- c(-1, -0.8, -0.3, 0, 0.2, 0.5, 0.9, 1, 0.6, -0.55)
                     cbind(1, x, x^2, x^3) }, n = 5)
)

test_that("the exchange reaches the enumerated optimum for D and A from several starts", {
  for (name in names(problems)) for (criterion in c("D", "A")) {
    pr <- problems[[name]]
    best <- brute_force_value(pr$X, pr$n, criterion)
    for (seed in 1:3) {
      set.seed(seed)
      d <- exact_design(pr$X, n = pr$n, criterion = criterion, restarts = 4)
      expect_equal(d$value, best, tolerance = 1e-9, info = paste(name, criterion, seed))
      expect_identical(d$status, "converged")
    }
  }
})

test_that("every method and both screen settings end at the optimum of a small problem", {
  pr <- problems$irregular
  for (criterion in c("D", "A")) {
    best <- brute_force_value(pr$X, pr$n, criterion)
    for (method in c("fedorov", "modified", "kexchange")) for (screen in c(TRUE, FALSE)) {
      set.seed(3)
      d <- exact_design(pr$X, n = pr$n, criterion = criterion, restarts = 6,
                        control = exchange_control(method = method, screen = screen))
      expect_equal(d$value, best, tolerance = 1e-9, info = paste(criterion, method, screen))
    }
  }
})

test_that("screening the candidates does not change the exchanges made", {
  cand <- candidate_grid(x1 = 7, x2 = 7)
  f <- ~ (x1 + x2)^2 + I(x1^2) + I(x2^2)
  for (criterion in c("D", "A", "I")) {
    runs <- lapply(c(TRUE, FALSE), function(screen)
      exact_design(f, cand, n = 9, criterion = criterion, restarts = 1,
                   start = c(1, 5, 9, 13, 20, 24, 30, 41, 47),
                   control = exchange_control(screen = screen)))
    expect_identical(runs[[1]]$rows, runs[[2]]$rows, info = criterion)
    expect_equal(runs[[1]]$trace, runs[[2]]$trace, tolerance = 1e-10, info = criterion)
  }
})

# ---------------------------------------------------------------------------
# Every criterion under every method, against complete enumeration and
# against every single swap, computed here with solve() and det() on the
# candidates scaled to unit column norms (the scaling leaves every criterion
# but A unchanged; A is compared on the matrix it is given).

# The criterion on the scale the search's tolerance applies to (the score),
# and whether larger is better; NA for a design that cannot estimate the
# model.
independent_score <- function(X, rows, criterion) {
  scale <- sqrt(colSums(X^2))
  Z <- sweep(X, 2, scale, "/")
  M <- crossprod(Z[rows, , drop = FALSE])
  if (qr(Z[unique(rows), , drop = FALSE], tol = 1e-9)$rank < ncol(X)) return(NA_real_)
  Minv <- solve(M)
  switch(criterion,
         D = as.numeric(determinant(M)$modulus),
         A = sum(diag(Minv) / scale^2),
         I = sum((crossprod(Z) / nrow(Z)) * Minv),
         G = 1 / max(rowSums((Z %*% Minv) * Z)),
         alias = { C <- abs(cov2cor(M)); mean(C[upper.tri(C)]) })
}
larger_better <- function(criterion) criterion %in% c("D", "G")

# The improvement of score `new` over `old` as the tolerance measures it:
# of log det for D (the relative change of the determinant), else relative
# to the old score.
relative_gain <- function(new, old, criterion) {
  if (criterion == "D") return(new - old)
  size <- max(abs(old), .Machine$double.xmin)  # an alias measure can be 0
  if (larger_better(criterion)) (new - old) / size else (old - new) / size
}

# The largest improvement any single swap of a run for a candidate makes.
best_single_swap <- function(X, rows, criterion) {
  old <- independent_score(X, rows, criterion)
  best <- -Inf
  for (t in unique(rows)) for (i in setdiff(seq_len(nrow(X)), t)) {
    swapped <- rows
    swapped[match(t, rows)] <- i
    new <- independent_score(X, swapped, criterion)
    if (!is.na(new)) best <- max(best, relative_gain(new, old, criterion))
  }
  best
}

enumerated_best <- function(X, n, criterion) {
  scores <- apply(multisets(nrow(X), n), 1, function(rows) independent_score(X, rows, criterion))
  if (larger_better(criterion)) max(scores, na.rm = TRUE) else min(scores, na.rm = TRUE)
}

small_problems <- list(
  square = list(X = { g <- expand.grid(a = -1:1, b = -1:1); with(g, cbind(1, a, b, a * b)) },
                n = 4:5),
  quadratic = list(X = { x <- seq(-1, 1, length.out = 7); cbind(1, x, x^2) }, n = c(4, 6)),
  irregular = list(X = { set.seed(11); cbind(1, matrix(round(rnorm(16), 2), 8, 2)) }, n = 5),
  raw_units = list(X = { x <- c(250, 260, 275, 300, 340, 355, 400); cbind(1, x, x^2) },
                   n = 7),
  badly_scaled = list(X = { x <- seq(-1, 1, length.out = 8)
                            cbind(1e-8, 1e8 * x, x^2, 1e-8 * x^3) }, n = 6)
)

test_that("every converged search is nonsingular and a local optimum; the best of several starts is the enumerated optimum", {
  # The alias measure has local optima that no single swap leaves, so for
  # it only the claims of each search are checked.
  tolerance <- 1e-9
  for (name in names(small_problems)) for (n in small_problems[[name]]$n) {
    X <- small_problems[[name]]$X
    for (criterion in c("D", "A", "I", "G", "alias")) {
      best <- NULL
      for (method in c("fedorov", "modified", "kexchange")) {
        info <- paste(name, n, criterion, method)
        set.seed(n)
        d <- exact_design(X, n = n, criterion = criterion, restarts = 3,
                          control = exchange_control(method = method, tolerance = tolerance))
        score <- independent_score(X, d$rows, criterion)
        expect_identical(d$status, "converged", info = info)
        expect_false(is.na(score), info = info)
        expect_lte(best_single_swap(X, d$rows, criterion), 2 * tolerance + 1e-12, label = info)
        if (is.null(best) || relative_gain(score, best, criterion) > 0) best <- score
      }
      if (criterion != "alias")
        expect_equal(best, enumerated_best(X, n, criterion), tolerance = 1e-8,
                     info = paste(name, n, criterion))
    }
  }
})
