# Every side constraint is honoured by the returned weights, within the
# solver's tolerance, in each formulation that the installation can solve.
X <- quadratic_candidates()
t <- X[, 2]
N <- nrow(X)
tol <- 1e-5

formulations <- list(
  D = list(code = 2L),
  A = list(code = 0L, crit_matrix = diag(3)),
  alias = list(code = 4L))

solve_with <- function(f, ...) {
  args <- list(X, f$code, ...)
  if (!is.null(f$crit_matrix)) args$crit_matrix <- f$crit_matrix
  do.call(scs_solve, args)
}

correlation <- function(M, i, j) M[i, j] / sqrt(M[i, i] * M[j, j])

cases <- list(
  max_weight = list(
    args = list(max_weight = 0.2),
    check = function(w) expect_lte(max(w), 0.2 + tol)),
  groups = list(
    args = list(groups = list(as.integer(t >= 0), c(0.3, 0.7))),
    check = function(w) expect_equal(c(sum(w[t < 0]), sum(w[t >= 0])), c(0.3, 0.7), tolerance = tol)),
  reference = list(
    args = list(ref_design = rep(1 / N, N), ref_factor = 0.5),
    check = function(w) expect_gte(min(w - 0.5 / N), -tol)),
  orthogonality = list(
    args = list(corr_bounds = { F <- matrix(Inf, 3, 3); F[1, 2] <- 0; F }),
    check = function(w) expect_lt(abs(info_matrix(X, w)[1, 2]), tol)),
  correlation = list(
    args = list(corr_bounds = { F <- matrix(Inf, 3, 3); F[1, 3] <- F[3, 1] <- 0.5; F }),
    check = function(w) expect_lte(abs(correlation(info_matrix(X, w), 1, 3)), 0.5 + tol)),
  integer_rows = list(
    args = list(int_targets = c(NA, 2, NA), int_coefs = cbind(0L, rep(1:3, length.out = N))),
    check = function(w) expect_equal(sum(rep(1:3, length.out = N) * w), 2, tolerance = tol)),
  moments = list(
    args = list(moment_targets = c(NA, 0.2, NA)),
    check = function(w) expect_equal(sum(w * t), 0.2, tolerance = tol)),
  sum_to_one = list(
    args = list(),
    check = function(w) expect_equal(sum(w), 1, tolerance = tol)))

for (form in names(formulations)) for (name in names(cases)) {
  test_that(sprintf("%s designs honour the %s constraint", form, name), {
    skip_without_solver()
    f <- formulations[[form]]
    r <- do.call(solve_with, c(list(f), cases[[name]]$args))
    expect_identical(r$info_int[2], 1L)
    cases[[name]]$check(r$w)
  })
}

test_that("a cost term moves weight to cheap candidates and is netted out", {
  skip_without_solver()
  for (form in names(formulations)) {
    f <- formulations[[form]]
    cost <- ifelse(t > 0, 1, 0)  # the right half is expensive
    free <- solve_with(f)
    costly <- solve_with(f, cost = cost, cost_weight = 0.5)
    expect_lt(sum(cost * costly$w), sum(cost * free$w) - 1e-3)
  }
})

test_that("D designs with a prior factor report det(M + ZZ')^(1/p)", {
  skip_without_solver()
  Z <- matrix(c(0.5, 0, 0.2), 3, 1)
  r <- scs_solve(X, 2L, prior = Z)
  expect_equal(r$crit_val, det(info_matrix(X, r$w) + tcrossprod(Z))^(1 / 3), tolerance = 1e-4)
})

test_that("a D program with every side constraint at once solves and honours them all", {
  skip_without_solver()
  F <- matrix(Inf, 3, 3)
  F[1, 2] <- 0                 # orthogonality of the intercept and t
  F[2, 3] <- F[3, 2] <- 0.9    # a correlation cone
  group <- as.integer(t >= 0)
  coefs <- cbind(0L, rep(1:3, length.out = N))
  target <- sum(rep(1:3, length.out = N)) / N
  r <- scs_solve(X, 2L, cost = abs(t), cost_weight = 0.01, corr_bounds = F,
                 groups = list(group, c(0.5, 0.5)), int_targets = c(NA, target, NA),
                 int_coefs = coefs, moment_targets = c(NA, 0, NA),
                 ref_design = rep(1 / N, N), ref_factor = 0.9, max_weight = 0.3)
  expect_identical(r$info_chr[1], "solved")
  w <- r$w
  M <- info_matrix(X, w)
  expect_equal(sum(w), 1, tolerance = tol)
  expect_lt(abs(M[1, 2]), tol)
  expect_lte(abs(correlation(M, 2, 3)), 0.9 + tol)
  expect_equal(c(sum(w[group == 0]), sum(w[group == 1])), c(0.5, 0.5), tolerance = tol)
  expect_equal(sum(coefs[, 2] * w), target, tolerance = tol)
  expect_equal(sum(w * t), 0, tolerance = tol)
  expect_gte(min(w - 0.1 / N), -tol)
  expect_lte(max(w), 0.3 + tol)
  # the cost part is taken off inside the exponential of the D program
  expect_equal(r$crit_val, det(M)^(1 / 3) * exp(-0.01 * sum(abs(t) * w)), tolerance = 1e-4)
})

test_that("infeasible D and A programs end with the infeasible status, R going on", {
  skip_without_solver()
  # Half the weight left of 0 and half right, yet a mean of t at 0.9 and an
  # integer row that asks for more weight on the right: no weights fit.
  t30 <- seq(-1, 1, length.out = 30)
  X30 <- cbind(1, t30, t30^2, t30^3, t30^4)
  infeasible <- list(groups = list(as.integer(t30 >= 0), c(0.5, 0.5)),
                     int_targets = c(NA, 1, NA, NA, NA),
                     int_coefs = cbind(0L, as.integer(t30 >= 0) * 2L),
                     moment_targets = c(NA, 0.9, NA, NA, NA))
  for (code in c(2L, 0L)) {
    args <- c(list(X30, code), infeasible,
              if (code == 0L) list(crit_matrix = diag(5)), list(eps = 1e-6))
    r <- do.call(scs_solve, args)
    expect_true(r$info_int[2] %in% c(-2L, -7L), info = paste("code", code))
    expect_match(r$info_chr[1], "infeasible", info = paste("code", code))
  }
  expect_identical(1 + 1, 2)  # the session is still alive
})
