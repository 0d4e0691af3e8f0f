# No NaN or infinity reaches the solver: R_scs_solve refuses every
# non-finite number that would enter the program, naming the argument, and
# keeps the meaning of the values that have one (an NA target: no row; an
# infinite correlation bound: no constraint or orthogonality; max_weight
# NaN or Inf: no upper bound).

nf_quad <- function(N = 6) { t <- seq(-1, 1, length.out = N); cbind(1, t, t^2) }

# Every optional input present and well formed, so that each can be spoiled.
nf_args <- function(code = 2L) {
  X <- nf_quad()
  list(X = X, cost = rep(1, 6), corr_bounds = matrix(Inf, 3, 3), groups = list(rep(0L, 6), 1),
       int_targets = c(NA, 1, NA), int_coefs = matrix(1L, 6, 3), moment_targets = c(NA, 0, NA),
       unused = NULL, ref_design = rep(1 / 6, 6), crit_matrix = diag(3), prior = 0.1 * diag(3),
       warm_start = list(rep(0, 3), rep(0, 2), rep(0, 2)),
       int_opts = c(as.integer(code), 2000L, 0L, 1L, 10L, 10L, 1L, 0L),
       real_opts = c(1e-6, 1e-6, 1e-6, 1.5, 1e-6, 0.1, 0, 0, 0, 0.5, 1))
}

nf_solve <- function(args) do.call(.Call, c(list("R_scs_solve"), unname(args), PACKAGE = "quorvel"))

# args with element `name` changed at position `at` to `value`.
spoil <- function(args, name, at, value) {
  if (name == "groups") args$groups[[2]][at] <- value
  else if (name == "warm_start") args$warm_start[[2]][at] <- value
  else args[[name]][at] <- value
  args
}

test_that("a non-finite number in any input is refused before the solver is set up", {
  cases <- list(
    list("X", 7, NaN, "'X' entry [1, 2] is NaN"),
    list("X", 18, -Inf, "'X' entry [6, 3] is -Inf"),
    list("X", 2, NA, "'X' entry [2, 1] is NA"),
    list("cost", 3, Inf, "'cost' entry 3 is Inf"),
    list("cost", 1, NA, "'cost' entry 1 is NA"),
    list("corr_bounds", 4, NaN, "'corr_bounds' entry [1, 2] is NaN"),
    list("corr_bounds", 8, NA, "'corr_bounds' entry [2, 3] is NA"),
    list("groups", 1, NaN, "'groups[[2]]' entry 1 is NaN"),
    list("groups", 1, NA, "'groups[[2]]' entry 1 is NA"),
    list("int_targets", 2, NaN, "'int_targets' entry 2 is NaN"),
    list("int_targets", 1, -Inf, "'int_targets' entry 1 is -Inf"),
    list("int_coefs", 8, NA_integer_, "'int_coefs' entry [2, 2] is NA"),
    list("moment_targets", 2, NaN, "'moment_targets' entry 2 is NaN"),
    list("moment_targets", 3, Inf, "'moment_targets' entry 3 is Inf"),
    list("ref_design", 6, NaN, "'ref_design' entry 6 is NaN"),
    list("crit_matrix", 5, Inf, "'crit_matrix' entry [2, 2] is Inf"),
    list("prior", 1, NaN, "'prior' entry [1, 1] is NaN"),
    list("warm_start", 2, NaN, "'warm_start[[2]]' entry 2 is NaN"),
    list("real_opts", 1, NaN, "'real_opts' entry 1 (eps_rel) is NaN"),
    list("real_opts", 4, Inf, "'real_opts' entry 4 (alpha) is Inf"),
    list("real_opts", 7, NaN, "'real_opts' entry 7 (time_limit_secs) is NaN"),
    list("real_opts", 8, Inf, "'real_opts' entry 8 (cost_weight) is Inf"),
    list("real_opts", 9, -Inf, "'real_opts' entry 9 (diag_shift) is -Inf"),
    list("real_opts", 10, Inf, "'real_opts' entry 10 (ref_factor) is Inf"),
    list("real_opts", 11, -Inf, "'real_opts' entry 11 (max_weight) is -Inf"))
  for (code in c(0L, 2L)) for (case in cases) {
    if (code == 2L && case[[1]] == "crit_matrix") next  # read by A and I only
    args <- spoil(nf_args(code), case[[1]], case[[2]], case[[3]])
    expect_error(nf_solve(args), case[[4]], fixed = TRUE, info = paste(code, case[[4]]))
  }
})

test_that("a criterion matrix is only checked where it is read", {
  skip_without_solver()
  args <- nf_args(2L)
  args$crit_matrix[1] <- NaN
  expect_named(nf_solve(args), c("w", "crit_val", "info_int", "info_dbl", "info_chr"))
})

test_that("NA targets, infinite bounds and NaN or Inf switches keep their meaning", {
  skip_without_solver()
  X <- nf_quad()
  plain <- scs_solve(X, 2L)
  expect_equal(scs_solve(X, 2L, moment_targets = rep(NA_real_, 3))$w, plain$w, tolerance = 1e-5)
  expect_equal(scs_solve(X, 2L, corr_bounds = matrix(Inf, 3, 3))$w, plain$w, tolerance = 1e-5)
  for (mw in c(NaN, Inf)) expect_equal(scs_solve(X, 2L, max_weight = mw)$w, plain$w, tolerance = 1e-5)
  for (cw in c(NaN, -1)) expect_equal(scs_solve(X, 2L, cost = 1:6 + 0, cost_weight = cw)$w,
                                      plain$w, tolerance = 1e-5)
  # -Inf above the diagonal asks for orthogonality of parameters 2 and 3
  F <- matrix(Inf, 3, 3)
  F[2, 3] <- -Inf
  w <- scs_solve(X, 2L, corr_bounds = F)$w
  expect_equal(sum(w * X[, 2] * X[, 3]), 0, tolerance = 1e-5)
})

test_that("a value too large for the solver is caught by the last check of the program", {
  skip_without_solver()
  X <- nf_quad()
  expect_error(scs_solve(X, 2L, cost = rep(10, 6), cost_weight = 1e308),
               "the conic program would hand the solver Inf in its objective c (entry 1)", fixed = TRUE)
  big <- X
  big[2, 2] <- 1e200
  expect_error(scs_solve(big, 2L), "in its matrix A", fixed = TRUE)
  # finite, but its square overflows inside the solver, which then fails
  # without saying why
  expect_error(scs_solve(X, 2L, groups = list(rep(0L, 6), 1e300)),
               "would hand the solver 1e+300 in its right-hand side b", fixed = TRUE)
  expect_error(scs_solve(X, 2L, diag_shift = 1e300), "beyond the magnitude of 1e150", fixed = TRUE)
  expect_named(scs_solve(X, 2L, groups = list(rep(0L, 6), 1e140)))
})
