# Optimal approximate designs through R_scs_solve.

scs_solve <- function(X, code, cost = NULL, corr_bounds = NULL, groups = NULL,
                      int_targets = NULL, int_coefs = NULL, moment_targets = NULL,
                      ref_design = NULL, crit_matrix = NULL, prior = NULL,
                      warm_start = NULL, cost_weight = 0, diag_shift = 0,
                      ref_factor = 0, max_weight = 1, raw_solution = FALSE,
                      max_iters = 100000L, eps = 1e-7, alpha = 1.5) {
  int_opts <- c(as.integer(code), as.integer(max_iters), 0L, 1L, 10L, 10L, 1L,
                as.integer(raw_solution))
  real_opts <- c(eps, eps, eps, alpha, 1e-6, 0.1, 0, cost_weight, diag_shift,
                 ref_factor, max_weight)
  .Call("R_scs_solve", X, cost, corr_bounds, groups, int_targets, int_coefs,
        moment_targets, NULL, ref_design, crit_matrix, prior, warm_start,
        int_opts, real_opts, PACKAGE = "quorvel")
}

# The solver is part of every installation except one configured on purpose
# without it (QUORVEL_ALLOW_NO_SCS=1); only such a build skips the solves.
solver_built <- function() {
  f <- system.file("SCS_VERSION", package = "quorvel")
  nzchar(f) && !identical(readLines(f, warn = FALSE)[1], "none")
}

skip_without_solver <- function()
  testthat::skip_if_not(solver_built(), "quorvel was configured without the SCS solver")

quadratic_candidates <- function(N = 21) {
  t <- seq(-1, 1, length.out = N)
  cbind(1, t, t^2)
}

info_matrix <- function(X, w) crossprod(X * sqrt(pmax(w, 0)))
