# GLMs and nonlinear models on a factor space: the published locally
# optimal designs (logistic at eta = +-1.5434; Michaelis-Menten and Emax
# closed forms), brute force over a fine grid for small exact designs, the
# equivalence theorem rescanned in plain R over a fine grid of the space,
# the converged status against a 4,001-point rescan of every coordinate of
# every run, and the refusals.

# Entry by entry within an absolute tolerance.
expect_near <- function(actual, expected, tol) {
  expect_equal(length(actual), length(expected))
  expect_lte(max(abs(actual - expected)), tol)
}

# c maximising c lambda(c) (the symmetric two-point design), on its own
logistic_c <- function()
  optimize(function(c) c * plogis(c) * (1 - plogis(c)), c(0, 5), maximum = TRUE,
           tol = 1e-12)$maximum

mm_rows <- function(x, V, K) cbind(x / (K + x), -V * x / (K + x)^2)
emax_rows <- function(x, emax, ed50) cbind(1, x / (ed50 + x), -emax * x / (ed50 + x)^2)

# The largest sensitivity of an approximate design over rows X_fine (plain R).
fine_sensitivity <- function(X_support, w, X_fine) {
  M <- crossprod(X_support * sqrt(w))
  max(rowSums((X_fine %*% solve(M)) * X_fine))
}

test_that("approximate designs of GLMs and nonlinear models on an interval meet the closed forms", {
  c_opt <- logistic_c()
  K <- 2; V <- 1; B <- 10
  cases <- list(
    list(model = glm_model(~ x, binomial(), coefficients = c(0, 1)),
         space = factor_space(x = c(-5, 5)), x = c(-c_opt, c_opt), w = c(0.5, 0.5),
         rows = function(x) logistic_rows(x, 0, 1), grid = seq(-5, 5, length.out = 100001)),
    list(model = nonlinear_model(~ V * x / (K + x), parameters = c(V = V, K = K)),
         space = factor_space(x = c(0, B)), x = c(K * B / (2 * K + B), B), w = c(0.5, 0.5),
         rows = function(x) mm_rows(x, V, K), grid = seq(0, B, length.out = 100001)),
    # Emax at ed50 = 25 on [0, 150]: 0, 150 ed50 / (2 ed50 + 150) and 150
    # (Dette, Kiss, Bevanda and Bretz 2010)
    list(model = nonlinear_model(~ e0 + emax * dose / (ed50 + dose),
                                 parameters = c(e0 = 0, emax = 1, ed50 = 25)),
         space = factor_space(dose = c(0, 150)), x = c(0, 18.75, 150), w = rep(1 / 3, 3),
         rows = function(x) emax_rows(x, 1, 25), grid = seq(0, 150, length.out = 100001)))
  for (case in cases) {
    d <- approx_design(case$model, case$space, control = tight_control())
    s <- support_of(d)
    v <- case$space$names
    s <- s[order(s[[v]]), ]
    expect_near(s[[v]], case$x, 1e-4)
    expect_near(s$weight, case$w, 1e-4)
    # the certificate is relative to the points searched, never over the space
    expect_false(d$bound_proven)
    expect_true(is.na(d$optimal))
    expect_gte(d$efficiency_bound, 1 - 1e-6)
    expect_match(d$bound_note, "^relative to the points searched")
    expect_match(d$bound_note, "no bound over the whole space")
    expect_output(print(d), "relative to the points searched")
    # and it holds on a grid of 100,001 points recomputed in plain R
    expect_lte(fine_sensitivity(case$rows(s[[v]]), s$weight, case$rows(case$grid)),
               length(case$x) * (1 + 2e-6))
  }
})

test_that("a region that cuts the logistic support: the optimum of plain R over two points", {
  # on [0, 5] with eta = x the symmetric design is cut; the D-optimal
  # two-point design (equal weights) from a brute force over a fine grid,
  # refined, and proven optimal by the equivalence theorem on a fine grid
  lam <- function(x) plogis(x) * (1 - plogis(x))
  det2 <- function(x1, x2) lam(x1) * lam(x2) * (x2 - x1)^2
  g <- seq(0, 5, by = 0.005)
  D <- outer(g, g, det2)
  k <- arrayInd(which.max(D), dim(D))
  # the grid's best pair has one point at the end x = 0; the other is
  # refined by optimize() with the first held there
  expect_equal(min(g[k]), 0)
  ref <- c(0, optimize(function(x2) det2(0, x2), c(0, 5), maximum = TRUE, tol = 1e-12)$maximum)
  fine <- logistic_rows(seq(0, 5, length.out = 100001), 0, 1)
  expect_lte(fine_sensitivity(logistic_rows(ref, 0, 1), c(0.5, 0.5), fine), 2 * (1 + 1e-6))
  d <- approx_design(glm_model(~ x, binomial(), c(0, 1)), factor_space(x = c(0, 5)),
                     control = tight_control())
  s <- support_of(d)
  expect_near(sort(s$x), ref, 1e-4)
  expect_near(s$weight, c(0.5, 0.5), 1e-4)
})

test_that("badly scaled factors (ranges at 1e-8 and 1e8) give the same design in their units", {
  c_opt <- logistic_c()
  for (s in c(1e-8, 1e8)) {
    m <- glm_model(~ x, binomial(), coefficients = c(0, 1 / s))
    sp <- factor_space(x = c(-5, 5) * s)
    d <- approx_design(m, sp, control = tight_control())
    expect_near(sort(support_of(d)$x) / s, c(-c_opt, c_opt), 1e-4)
    set.seed(3)
    e <- exact_design(m, sp, n = 2, restarts = 2)
    expect_near(sort(e$design$x) / s, c(-c_opt, c_opt), 1e-3)
    expect_match(e$status, "^converged")
  }
  # Michaelis-Menten with doses at 1e-8 and a rate at 1e8: gradient columns
  # of sizes 1 and 1e16
  K <- 2e-8; B <- 1e-7
  mm <- nonlinear_model(~ V * x / (K + x), parameters = c(V = 1e8, K = K))
  d <- approx_design(mm, factor_space(x = c(0, B)), control = tight_control())
  expect_near(sort(support_of(d)$x) / B, c(K / (2 * K + B), 1), 1e-4)
  set.seed(3)
  e <- exact_design(mm, factor_space(x = c(0, B)), n = 2, restarts = 2)
  expect_near(sort(e$design$x) / B, c(K / (2 * K + B), 1), 1e-3)
})

test_that("exact designs of the logistic model on an interval are the closed form's points", {
  c_opt <- logistic_c()
  m <- glm_model(~ x, binomial(), coefficients = c(0, 1))
  sp <- factor_space(x = c(-5, 5))
  best <- c_opt * plogis(c_opt) * (1 - plogis(c_opt))  # det^(1/2) of the two-point design
  for (n in c(2, 4)) {
    set.seed(n)
    e <- exact_design(m, sp, n = n, restarts = 3)
    expect_match(e$status, "^converged: no coordinate move among the points checked")
    # a move of one run by delta costs about delta^2 of the determinant
    # (relative), so a tolerance of 1e-10 leaves the points within 1e-3
    expect_near(sort(e$design$x), rep(c(-c_opt, c_opt), each = n / 2), 1e-3)
    expect_output(print(e), "converged: no coordinate move among the points checked")
    X <- logistic_rows(e$design$x, 0, 1)
    expect_equal(sqrt(det(crossprod(X) / n)), e$value, tolerance = 1e-10)
    # against the approximate design on the space, whose bound is relative
    # to the points searched: at most 1, and here the design is optimal
    eff <- summary(e)$design$efficiency
    expect_output(print(summary(e)), "relative to the points its certificate searched")
    expect_lte(eff, 1 + 1e-9)
    expect_gte(eff, 1 - 1e-6)
    expect_gte(e$value, best * (1 - 1e-9))
    expect_lte(e$value, best * (1 + 1e-12))
    # a tolerance of 1e-13 pins the runs to about sqrt(1e-13 / curvature)
    set.seed(n)
    e <- exact_design(m, sp, n = n, restarts = 3, control = coordinate_control(tolerance = 1e-13))
    expect_match(e$status, "more than 1e-13")
    expect_near(sort(e$design$x), rep(c(-c_opt, c_opt), each = n / 2), 1e-5)
  }
})

# All sets of n distinct indices out of N, one per row.
index_sets <- function(N, n) {
  S <- as.matrix(expand.grid(rep(list(seq_len(N)), n)))
  increasing <- rep(TRUE, nrow(S))
  for (j in seq_len(n - 1)) increasing <- increasing & S[, j] < S[, j + 1]
  S[increasing, , drop = FALSE]
}

# det(R[k, ]) for every row k of sets (n = p = 2 or 3), by cofactors.
square_dets <- function(R, sets) {
  A <- lapply(seq_len(ncol(sets)), function(i) R[sets[, i], , drop = FALSE])
  if (ncol(sets) == 2) return(A[[1]][, 1] * A[[2]][, 2] - A[[1]][, 2] * A[[2]][, 1])
  a <- A[[1]]; b <- A[[2]]; c <- A[[3]]
  a[, 1] * (b[, 2] * c[, 3] - b[, 3] * c[, 2]) - a[, 2] * (b[, 1] * c[, 3] - b[, 3] * c[, 1]) +
    a[, 3] * (b[, 1] * c[, 2] - b[, 2] * c[, 1])
}

test_that("small exact designs equal a brute force over a fine grid of the space", {
  # every set of n distinct grid points, determinant in plain R; the
  # search over the continuous space is at least as good and its runs lie
  # within a grid step of the grid's best
  mm <- nonlinear_model(~ V * x / (K + x), parameters = c(V = 1, K = 2))
  quad <- glm_model(~ x + I(x^2), binomial(), coefficients = c(1, 0, -1))
  pois <- glm_model(~ x + g, poisson(), coefficients = c(0, 0.5, -0.3))
  cases <- list(
    list(model = mm, space = factor_space(x = c(0, 10)), n = 2,
         grid = data.frame(x = seq(0, 10, by = 0.02)), rows = function(p) mm_rows(p$x, 1, 2),
         step = 0.02),
    list(model = quad, space = factor_space(x = c(-3, 3)), n = 3,
         grid = data.frame(x = seq(-3, 3, by = 0.05)),
         rows = function(p) { e <- 1 - p$x^2; sqrt(plogis(e) * (1 - plogis(e))) * cbind(1, p$x, p$x^2) },
         step = 0.05),
    # discrete doses: the grid is the space itself
    list(model = mm, space = factor_space(x = c(0, 0.5, 1.2, 3, 6, 10)), n = 2,
         grid = data.frame(x = c(0, 0.5, 1.2, 3, 6, 10)), rows = function(p) mm_rows(p$x, 1, 2),
         step = 0),
    list(model = pois, space = factor_space(x = c(-3, 3), g = c("a", "b")), n = 3,
         grid = expand.grid(x = seq(-3, 3, by = 0.1), g = factor(c("a", "b"))),
         rows = function(p) { X <- cbind(1, p$x, p$g == "b"); exp(drop(X %*% c(0, 0.5, -0.3)) / 2) * X },
         step = 0.1))
  for (case in cases) {
    R <- case$rows(case$grid)
    sets <- index_sets(nrow(R), case$n)
    dets <- square_dets(R, sets)^2
    top <- sets[which.max(dets), ]
    grid_best <- (max(dets) / case$n^ncol(R))^(1 / ncol(R))
    set.seed(7)
    e <- exact_design(case$model, case$space, n = case$n, restarts = 4)
    expect_match(e$status, "^converged")
    expect_gte(e$value, grid_best * (1 - 1e-9))
    expect_lte(e$value, grid_best * (1 + 1e-2))
    key <- function(p) if (is.null(p$g)) order(p$x) else order(p$g, p$x)
    runs <- e$design[key(e$design), ]
    ref <- case$grid[top, , drop = FALSE]
    ref <- ref[key(ref), , drop = FALSE]
    expect_lte(max(abs(runs$x - ref$x)), case$step)
    if (!is.null(ref$g)) expect_equal(as.character(runs$g), as.character(ref$g))
  }
})

test_that("an A-optimal exact design of two runs equals a brute force over pairs", {
  m <- glm_model(~ x, binomial(), coefficients = c(0, 1))
  g <- seq(-5, 5, by = 0.01)
  R <- logistic_rows(g, 0, 1)
  i <- rep(seq_along(g), length(g))
  j <- rep(seq_along(g), each = length(g))
  keep <- i < j
  i <- i[keep]; j <- j[keep]
  # trace of the inverse of a 2 x 2 information matrix, written out
  a <- R[i, 1]^2 + R[j, 1]^2; b <- R[i, 1] * R[i, 2] + R[j, 1] * R[j, 2]
  c <- R[i, 2]^2 + R[j, 2]^2
  tr <- (a + c) / (a * c - b^2)
  k <- which.min(tr)
  set.seed(4)
  e <- exact_design(m, factor_space(x = c(-5, 5)), n = 2, criterion = "A", restarts = 3)
  expect_match(e$status, "^converged: no coordinate move among the points checked")
  expect_match(e$status, "of the trace")
  expect_lte(e$loss, tr[k] * 2 * (1 + 1e-9))       # loss of the information per run
  expect_gte(e$loss, tr[k] * 2 * (1 - 1e-3))
  expect_lte(max(abs(sort(e$design$x) - g[c(i[k], j[k])])), 0.01)
})

test_that("a converged design has no improving coordinate move on a 4,001-point rescan", {
  # every run, every continuous coordinate: 4,001 points of its feasible
  # interval (box and constraints), the determinant recomputed in plain R
  rescan <- function(e, rows, ranges, feasible) {
    X <- as.matrix(e$design[names(ranges)])
    d0 <- det(crossprod(rows(X)))
    gain <- -Inf
    for (i in seq_len(nrow(X))) for (j in seq_along(ranges)) {
      t <- seq(ranges[[j]][1], ranges[[j]][2], length.out = 4001)
      P <- X[rep(i, length(t)), , drop = FALSE]
      P[, j] <- t
      P <- P[feasible(P), , drop = FALSE]
      for (r in seq_len(nrow(P))) {
        Y <- X
        Y[i, ] <- P[r, ]
        gain <- max(gain, det(crossprod(rows(Y))) / d0 - 1)
      }
    }
    gain
  }
  lrows2 <- function(X) {
    p <- plogis(X[, 1] + X[, 2])
    sqrt(p * (1 - p)) * cbind(1, X)
  }
  cases <- list(
    list(model = glm_model(~ x, binomial(), c(0, 1)), space = factor_space(x = c(-5, 5)), n = 4,
         rows = function(X) logistic_rows(X[, 1], 0, 1), ranges = list(x = c(-5, 5)),
         feasible = function(P) rep(TRUE, nrow(P))),
    list(model = glm_model(~ x1 + x2, binomial(), c(0, 1, 1)),
         space = factor_space(x1 = c(-3, 3), x2 = c(-3, 3), constraints = ~ x1 + x2 <= 2), n = 3,
         rows = lrows2, ranges = list(x1 = c(-3, 3), x2 = c(-3, 3)),
         feasible = function(P) P[, 1] + P[, 2] <= 2 + 1e-12))
  for (case in cases) {
    set.seed(11)
    e <- exact_design(case$model, case$space, n = case$n, restarts = 2)
    expect_match(e$status, "^converged")
    expect_true(e$feasible)
    expect_lte(rescan(e, case$rows, case$ranges, case$feasible),
               e$control$tolerance * (1 + 1e-3) + 1e-12)
  }
})

test_that("the A criterion, mixtures and categorical factors run on a space", {
  # A-optimal logistic design: the equivalence theorem of A,
  # x'M^-1 M^-1 x <= trace(M^-1), rescanned in plain R
  d <- approx_design(glm_model(~ x, binomial(), c(0, 1)), factor_space(x = c(-5, 5)), "A",
                     control = tight_control())
  M <- crossprod(logistic_rows(d$candidates$x, 0, 1) * sqrt(d$weights))
  Mi <- solve(M)
  F <- logistic_rows(seq(-5, 5, length.out = 100001), 0, 1)
  expect_lte(max(rowSums((F %*% Mi %*% Mi) * F)), sum(diag(Mi)) * (1 + 1e-5))
  expect_equal(d$loss, sum(diag(Mi)), tolerance = 1e-8)
  # a mixture: Poisson rates in the pure blends; the vertices are optimal
  # (each row of the model is one pure component)
  spm <- factor_space(a = c(0, 1), b = c(0, 1), c = c(0, 1), mixture = list(c("a", "b", "c")))
  mx <- glm_model(~ a + b + c - 1, poisson(), coefficients = c(1, 0, -1))
  d <- approx_design(mx, spm, control = tight_control())
  s <- support_of(d)
  expect_equal(sort(unname(rowSums(as.matrix(s[c("a", "b", "c")]) * rep(1:3, each = nrow(s))))),
               c(1, 2, 3), tolerance = 1e-6)
  expect_near(s$weight, rep(1 / 3, 3), 1e-4)
  set.seed(5)
  e <- exact_design(mx, spm, n = 3, restarts = 2)
  expect_true(e$feasible)
  expect_equal(e$value, d$value, tolerance = 1e-6)
})

test_that("unsupported combinations are refused by name", {
  sp <- factor_space(x = c(-5, 5))
  # (pseudo-Bayesian models and approximate maximin designs run on a space:
  # test-model-space-robust.R, test-maximin.R)
  prior <- glm_model(~ x, binomial(), coefficients = rbind(c(0, 1), c(0.2, 1.2)),
                     combine = "maximin")
  expect_error(exact_design(prior, sp, n = 4), "2 rows of parameter values.*candidate_grid\\(space, levels = 21\\)")
  m <- glm_model(~ x, binomial(), coefficients = c(0, 1))
  expect_error(approx_design(m, sp, "G"), "'criterion'")
  expect_error(approx_design(m, sp, "I"), "'region'")
  expect_error(exact_design(m, sp, n = 2, criterion = "I", region = "uniform"), "'region'")
  expect_error(approx_design(m, sp, constraints = design_constraints(cost = 1, budget = 1)),
               "'constraints'")
  expect_error(exact_design(m, sp, n = 2, blocks = 2), "'blocks'")
  expect_error(exact_design(m, sp, n = 1), "'n'")
  expect_error(approx_design(glm_model(~ z, binomial(), c(0, 1)), sp), "'z'")
  nl <- nonlinear_model(~ a * exp(b * x) * g, parameters = c(a = 1, b = 1))
  expect_error(approx_design(nl, factor_space(x = c(0, 1), g = c("u", "v"))),
               "categorical factor 'g'")
  expect_error(exact_design(list(), sp, n = 2), "glm_model\\(\\) or nonlinear_model\\(\\)")
})
