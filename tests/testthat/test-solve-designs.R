# Optimal designs computed end to end, checked against the known optima and
# against independent arithmetic on the returned weights.
X <- quadratic_candidates()
ends_and_middle <- c(1, 11, 21)
tol <- 1e-3

test_that("D-optimal quadratic regression puts 1/3 on -1, 0 and 1", {
  skip_without_solver()
  r <- scs_solve(X, 2L)
  expect_equal(r$w[ends_and_middle], rep(1 / 3, 3), tolerance = tol)
  expect_lt(max(abs(r$w[-ends_and_middle])), tol)
  expect_equal(r$crit_val, (4 / 27)^(1 / 3), tolerance = 1e-4)
  expect_identical(r$info_int[2], 1L)
  expect_identical(r$info_chr[2], "sparse-direct-amd-qdldl")
  # G through the same program reports the G value of the D-optimal weights
  g <- scs_solve(X, 3L)
  expect_equal(g$crit_val, 1 / 3, tolerance = 1e-4)
})

test_that("A-optimal quadratic regression puts 1/4, 1/2, 1/4 on -1, 0, 1", {
  skip_without_solver()
  r <- scs_solve(X, 0L, crit_matrix = diag(3))
  expect_equal(r$w[ends_and_middle], c(0.25, 0.5, 0.25), tolerance = tol)
  expect_lt(max(abs(r$w[-ends_and_middle])), tol)
  expect_equal(r$crit_val, 1 / 8, tolerance = 1e-4)
  expect_equal(r$crit_val, 1 / sum(diag(solve(info_matrix(X, r$w)))), tolerance = 1e-4)
})

test_that("the I-optimal design satisfies the equivalence theorem", {
  skip_without_solver()
  W <- matrix(c(1, 0, 1 / 3, 0, 1 / 3, 0, 1 / 3, 0, 1 / 5), 3)  # uniform moments on [-1, 1]
  H <- t(chol(W))                                                 # H H' = W
  r <- scs_solve(X, 1L, crit_matrix = H)
  Minv <- solve(info_matrix(X, r$w))
  trace_value <- sum(diag(W %*% Minv))
  sensitivity <- rowSums((X %*% Minv %*% W %*% Minv) * X)
  expect_lt(max(sensitivity) / trace_value - 1, 1e-3)
  expect_equal(max(sensitivity[r$w > 1e-3]), trace_value, tolerance = 1e-3)
  expect_equal(r$crit_val, 1 / trace_value, tolerance = 1e-4)
})

test_that("G with a cost term: negligible cost reaches 1/p, real cost is netted out", {
  skip_without_solver()
  cost <- rep(1, nrow(X))
  r <- scs_solve(X, 3L, cost = cost, cost_weight = 1e-8)
  expect_equal(r$crit_val, 1 / 3, tolerance = 1e-4)
  cost <- seq(0, 1, length.out = nrow(X))
  r <- scs_solve(X, 3L, cost = cost, cost_weight = 0.05)
  w <- pmax(r$w, 0)
  Minv <- solve(info_matrix(X, w))
  g <- 1 / max(rowSums((X %*% Minv) * X))
  expect_equal(r$crit_val, g - 0.05 * sum(cost * r$w), tolerance = 1e-10)
})

test_that("alias-optimal straight line puts 1/2 on each end", {
  skip_without_solver()
  line <- X[, 1:2]
  r <- scs_solve(line, 4L)
  expect_equal(r$w[c(1, 21)], c(0.5, 0.5), tolerance = tol)
  expect_lt(max(abs(r$w[2:20])), tol)
  expect_equal(r$crit_val, 1, tolerance = 1e-6)
})

test_that("a ridge and a prior factor enter the A value", {
  skip_without_solver()
  Z <- matrix(c(0.3, 0.1, -0.2, 0, 0.4, 0.1), 3, 2)
  H <- diag(3)
  for (case in list(list(diag_shift = 0.2), list(prior = Z), list(diag_shift = 0.2, prior = Z))) {
    r <- do.call(scs_solve, c(list(X, 0L, crit_matrix = H), case))
    shift <- if (is.null(case$diag_shift)) 0 else case$diag_shift
    prior <- if (is.null(case$prior)) 0 else tcrossprod(case$prior)
    Mtot <- info_matrix(X, r$w) + shift * diag(3) + prior
    expect_equal(r$crit_val, 1 / sum(diag(t(H) %*% solve(Mtot, H))), tolerance = 1e-4,
                 info = paste(names(case), collapse = "+"))
  }
})

test_that("the result list carries its names and, on request, the raw solution", {
  skip_without_solver()
  r <- scs_solve(X, 4L)
  expect_named(r, c("w", "crit_val", "info_int", "info_dbl", "info_chr"))
  expect_length(r$w, 21)
  expect_length(r$info_int, 5)
  expect_length(r$info_dbl, 15)
  expect_identical(r$info_chr[1], "solved")
  r <- scs_solve(X, 4L, raw_solution = TRUE)
  expect_named(r, c("w", "crit_val", "info_int", "info_dbl", "info_chr", "scs_solution"))
  expect_named(r$scs_solution, c("x", "y", "s"))
  expect_identical(r$w, r$scs_solution$x[1:21])
  expect_identical(length(r$scs_solution$y), length(r$scs_solution$s))
})

test_that("a warm start of the right or the wrong length solves the same problem", {
  skip_without_solver()
  cold <- scs_solve(X, 4L, raw_solution = TRUE)
  sol <- cold$scs_solution
  warm <- scs_solve(X, 4L, warm_start = list(sol$x, sol$y, sol$s))
  expect_equal(warm$crit_val, cold$crit_val, tolerance = 1e-6)
  expect_lte(warm$info_int[1], cold$info_int[1])
  partial <- scs_solve(X, 4L, warm_start = list(sol$x, sol$y[-1], 1))
  expect_equal(partial$crit_val, cold$crit_val, tolerance = 1e-6)
})

test_that("the solver's refusals and the builders' errors are R errors", {
  skip_without_solver()
  expect_error(scs_solve(X, 4L, max_iters = 0L), "rejected the problem or its settings")
  expect_error(scs_solve(X, 4L, alpha = 2.5), "rejected the problem or its settings")
  F <- matrix(Inf, 3, 3)
  F[1, 2] <- NaN
  expect_error(scs_solve(X, 0L, crit_matrix = diag(3), corr_bounds = F), "'corr_bounds' entry [1, 2] is NaN",
               fixed = TRUE)
  expect_error(scs_solve(X, 7L), "unknown optimality criterion")
})
