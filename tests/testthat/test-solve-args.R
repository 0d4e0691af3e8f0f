# R_scs_solve checks its fourteen arguments before it builds anything.
solve_call <- function(args) do.call(.Call, c(list("R_scs_solve"), args, PACKAGE = "quorvel"))

quad <- function(N) { t <- seq(-1, 1, length.out = N); cbind(1, t, t^2) }

# The same arguments as the test helpers' solve_args(), without the
# inspection library, so that these tests also run from an installed copy.
args_for <- function(X, ..., code = 2L, real = c(1e-7, 1e-7, 1e-7, 1.5, 1e-6, 0.1, 0, 0, 0, 0, 1)) {
  a <- list(X = X, cost = NULL, corr_bounds = NULL, groups = NULL, int_targets = NULL,
            int_coefs = NULL, moment_targets = NULL, unused = NULL, ref_design = NULL,
            crit_matrix = NULL, prior = NULL, warm_start = NULL,
            int_opts = c(as.integer(code), 1000L, 0L, 1L, 10L, 10L, 1L, 0L),
            real_opts = real)
  modifyList(a, list(...), keep.null = TRUE)
}

result_names <- c("w", "crit_val", "info_int", "info_dbl", "info_chr")

test_that("well-formed calls solve and return the result list", {
  skip_without_solver()
  X <- quad(5)
  for (args in list(args_for(X), args_for(X, code = 0L, crit_matrix = diag(3)),
                    args_for(X, code = 4L, unused = "anything"))) {
    r <- solve_call(args)
    expect_named(r, result_names)
    expect_length(r$w, 5)
  }
})

test_that("criterion codes outside 0..4 are unknown", {
  for (code in c(-1L, 5L, NA_integer_))
    expect_error(solve_call(args_for(quad(5), code = code)), "unknown optimality criterion")
})

test_that("malformed arguments are refused with an R error", {
  X <- quad(5)
  cases <- list(
    list(args_for(1:5), "'X' must be a double matrix"),
    list(args_for(X[0, ]), "'X' must have at least one row and one column"),
    list(args_for(X, int_opts = 1:7), "'int_opts' must be an integer vector of at least 8"),
    list(args_for(X, int_opts = as.numeric(c(2, 1000, 0, 1, 10, 10, 1, 0))), "'int_opts' must be an integer"),
    list(args_for(X, real_opts = rep(0, 10)), "'real_opts' must be a double vector of at least 11"),
    list(args_for(X, cost = 1:5), "'cost' must be a double vector or NULL"),
    list(args_for(X, cost = c(1, 2)), "'cost' must have at least 5 entries"),
    list(args_for(X, corr_bounds = diag(2)), "'corr_bounds' must be a 3 x 3 matrix"),
    list(args_for(X, groups = c(0, 1)), "'groups' must be NULL or a list"),
    list(args_for(X, groups = list(rep(0L, 4), 1)), "'groups[[1]]' must be an integer vector with one group per candidate (5 entries)"),
    list(args_for(X, groups = list(c(0L, 0L, 1L, 1L, 2L), c(0.5, 0.5))), "'groups[[1]]' entry 5 is out of range"),
    list(args_for(X, groups = list(c(0L, 0L, NA, 1L, 1L), c(0.5, 0.5))), "'groups[[1]]' entry 3 is NA"),
    list(args_for(X, groups = list(rep(0L, 5), numeric(0))), "'groups[[1]]' entry 1 is out of range"),
    list(args_for(X, groups = list(rep(0L, 5), 1L)), "'groups[[2]]' (the group targets) must be a double vector"),
    list(args_for(X, int_targets = c(1, NA)), "'int_targets' must have at least 3 entries"),
    list(args_for(X, int_targets = c(NA, 1, NA)), "'int_coefs' must be an integer matrix"),
    list(args_for(X, int_targets = c(NA, 1, NA), int_coefs = matrix(1L, 5, 1)), "'int_coefs' must have 5 rows and at least 2 columns, not 5 x 1"),
    list(args_for(X, int_targets = c(NA, 1, NA), int_coefs = matrix(1, 5, 3)), "'int_coefs' must be an integer matrix"),
    list(args_for(X, moment_targets = 0.5), "'moment_targets' must have at least 3 entries"),
    list(args_for(X, ref_design = rep(0.2, 4)), "'ref_design' must have at least 5 entries"),
    list(args_for(X, code = 0L), "'crit_matrix' is required for the A and I criteria"),
    list(args_for(X, code = 1L, crit_matrix = diag(2)), "'crit_matrix' must be a 3 x 3 matrix"),
    list(args_for(X, prior = matrix(1, 2, 1)), "'prior' must be a matrix with 3 rows"),
    list(args_for(X, warm_start = c(1, 2, 3)), "'warm_start' must be NULL or a list"),
    list(args_for(X, warm_start = list(1, 2)), "'warm_start' must be NULL or a list"),
    list(args_for(X, warm_start = list(1, 2L, 3)), "'warm_start[[2]]' must be a double vector"))
  for (case in cases)
    expect_error(solve_call(case[[1]]), case[[2]], fixed = TRUE)
})

test_that("all-NA integer targets need no coefficient matrix", {
  skip_without_solver()
  r <- solve_call(args_for(quad(5), int_targets = rep(NA_real_, 3)))
  expect_named(r, result_names)
})

test_that("a program too large for 32-bit indices is refused before anything is allocated", {
  X <- cbind(1, seq(-1, 1, length.out = 50000))
  real <- c(1e-7, 1e-7, 1e-7, 1.5, 1e-6, 0.1, 0, 1, 0, 0, 1)  # cost_weight 1: the G program
  expect_error(solve_call(args_for(X, code = 3L, cost = rep(1, 50000), real = real)),
               "32-bit indices")
})
