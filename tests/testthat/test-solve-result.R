# The criterion value a solve reports, computed from the solver's primal
# solution x, against independent arithmetic on the weights.
quad <- function(N) { t <- seq(-1, 1, length.out = N); cbind(1, t, t^2) }

g_value <- function(X, w) {
  w <- ifelse(is.na(w) | w < 0, 0, w)
  M <- crossprod(X * sqrt(w))
  1 / max(rowSums((X %*% solve(M)) * X))
}

alias_value <- function(X, w) {
  M <- crossprod(X, X * w)
  R <- abs(M) / sqrt(outer(diag(M), diag(M)))
  1 - mean(R[lower.tri(R)])
}

test_that("D reports exp(-t/p) less the cost part", {
  X <- quad(5)
  set.seed(1)
  w <- runif(5)
  x <- c(w, 0.8, 1)
  expect_equal(reported_value(solve_args(X), x), exp(-0.8 / 3))
  cost <- c(1, 2, 3, 4, 5)
  expect_equal(reported_value(solve_args(X, cost = cost, cost_weight = 0.1), x),
               exp(-0.8 / 3 - 0.1 * sum(cost * w)))
  expect_equal(reported_value(solve_args(X, cost = cost, cost_weight = 0), x), exp(-0.8 / 3))
})

test_that("A and I report the sum of the epigraph variables, ridge and prior included", {
  X <- quad(4)
  N <- 4; p <- 3; r <- 2
  Z <- matrix(1, p, r)
  for (code in 0:1) {
    args <- solve_args(X, crit_matrix = diag(p), prior = Z, code = code,
                       diag_shift = 0.5, cost = rep(2, N), cost_weight = 0.25)
    n <- 2 * N + p * N + p^2 + p + r * (p + 1)
    set.seed(code)
    x <- runif(n)
    u <- x[N + p * N + seq_len(N)]
    v <- x[2 * N + p * N + p^2 + seq_len(p)]
    v_prior <- x[n - r + seq_len(r)]
    expect_equal(reported_value(args, x), sum(u) - 0.5 * sum(x[1:N]) + sum(v) + sum(v_prior))
  }
})

test_that("G reports the G value of the clipped weights, whichever program was solved", {
  X <- quad(5)
  w <- c(0.3, -1e-9, 0.4, NaN, 0.3)
  # without a cost term the D program is solved: x = (w, t, v)
  expect_equal(reported_value(solve_args(X, code = 3L), c(w, 0, 1)), g_value(X, w))
  # with one the G program, 2K^2 + N + 1 variables; the cost part uses the
  # weights as they are
  w <- c(0.3, -1e-9, 0.4, 0.1, 0.2)
  cost <- 1:5 + 0
  x <- c(w, rep(0.5, 2 * 25 + 1))
  expect_equal(reported_value(solve_args(X, code = 3L, cost = cost, cost_weight = 0.2), x),
               g_value(X, w) - 0.2 * sum(cost * w), tolerance = 1e-12)
})

test_that("alias reports one minus the mean absolute correlation of the raw weights", {
  X <- quad(6)
  set.seed(4)
  w <- c(runif(5), -1e-9)
  x <- c(w, runif(3))
  expect_equal(reported_value(solve_args(X, code = 4L), x), alias_value(X, w))
  expect_true(is.nan(reported_value(solve_args(X[, 1, drop = FALSE], code = 4L), c(w))))
})
