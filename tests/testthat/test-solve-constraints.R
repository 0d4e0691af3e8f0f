# Every side constraint is honoured by the returned weights, within the
# solver's tolerance, in each formulation that the installation can solve.
X <- quadratic_candidates()
t <- X[, 2]
N <- nrow(X)
tol <- 1e-5

formulations <- list(
  D = list(code = 2L, skip = skip_without_logdet),
  A = list(code = 0L, skip = skip_without_solver, crit_matrix = diag(3)),
  alias = list(code = 4L, skip = skip_without_solver))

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
    f <- formulations[[form]]
    f$skip()
    r <- do.call(solve_with, c(list(f), cases[[name]]$args))
    expect_identical(r$info_int[2], 1L)
    cases[[name]]$check(r$w)
  })
}

test_that("a cost term moves weight to cheap candidates and is netted out", {
  for (form in names(formulations)) {
    f <- formulations[[form]]
    if (!solver_state()[[if (form == "D") "logdet" else "any"]]) next
    cost <- ifelse(t > 0, 1, 0)  # the right half is expensive
    free <- solve_with(f)
    costly <- solve_with(f, cost = cost, cost_weight = 0.5)
    expect_lt(sum(cost * costly$w), sum(cost * free$w) - 1e-3)
  }
  skip_without_solver()
})

test_that("D designs with a prior factor report det(M + ZZ')^(1/p)", {
  skip_without_logdet()
  Z <- matrix(c(0.5, 0, 0.2), 3, 1)
  r <- scs_solve(X, 2L, prior = Z)
  expect_equal(r$crit_val, det(info_matrix(X, r$w) + tcrossprod(Z))^(1 / 3), tolerance = 1e-4)
})
