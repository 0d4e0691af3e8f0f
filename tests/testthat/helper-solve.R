# Optimal approximate designs through R_scs_solve. The solves need the SCS
# solver; an installation built without it skips them.

scs_solve <- function(X, code, cost = NULL, corr_bounds = NULL, groups = NULL,
                      int_targets = NULL, int_coefs = NULL, moment_targets = NULL,
                      ref_design = NULL, crit_matrix = NULL, prior = NULL,
                      warm_start = NULL, cost_weight = 0, diag_shift = 0,
                      ref_factor = 0, max_weight = 1, raw_solution = FALSE,
                      max_iters = 100000L, eps = 1e-9, alpha = 1.5) {
  int_opts <- c(as.integer(code), as.integer(max_iters), 0L, 1L, 10L, 10L, 1L,
                as.integer(raw_solution))
  real_opts <- c(eps, eps, eps, alpha, 1e-6, 0.1, 0, cost_weight, diag_shift,
                 ref_factor, max_weight)
  .Call("R_scs_solve", X, cost, corr_bounds, groups, int_targets, int_coefs,
        moment_targets, NULL, ref_design, crit_matrix, prior, warm_start,
        int_opts, real_opts, PACKAGE = "quorvel")
}

# Whether this installation solves at all, and whether it has the
# log-determinant cone that the D program needs.
solver_state <- local({
  state <- NULL
  function() {
    if (!is.null(state)) return(state)
    t <- c(-1, 0, 1)
    X <- cbind(1, t)
    works <- function(code) !inherits(try(scs_solve(X, code), silent = TRUE), "try-error")
    state <<- c(any = works(4L), logdet = works(2L))
    state
  }
})

skip_without_solver <- function()
  testthat::skip_if_not(solver_state()[["any"]], "no SCS solver in this installation")

skip_without_logdet <- function()
  testthat::skip_if_not(solver_state()[["logdet"]], "no log-determinant cone in this installation")

quadratic_candidates <- function(N = 21) {
  t <- seq(-1, 1, length.out = N)
  cbind(1, t, t^2)
}

info_matrix <- function(X, w) crossprod(X * sqrt(pmax(w, 0)))
