# Settings of the approximate-design solvers.

#' Settings for approximate designs
#'
#' Tolerances, limits and output of the solvers behind
#' \code{\link{approx_design}}. The defaults reach a relative accuracy of
#' about 1e-6 in the criterion value (a tolerance of 1e-7 in the solver).
#'
#' @param tolerance relative and absolute convergence tolerance of the conic
#'   solver (SCS's \code{eps_rel} and \code{eps_abs}), in (0, 1).
#' @param infeasibility_tolerance tolerance of the solver's infeasibility
#'   certificates (\code{eps_infeas}).
#' @param max_iter largest number of solver iterations.
#' @param time_limit time limit of the whole call of \code{\link{approx_design}}, in
#'   seconds (\code{Inf}: none): every solve, the budget search and the
#'   column generation rounds share it. A call that reaches it returns the
#'   best design found so far with status \code{"time limit"} and a warning.
#' @param verbose print the solver's progress log.
#' @param acceleration use the solver's Anderson acceleration.
#' @param warm_start an earlier result of \code{\link{approx_design}} for the
#'   same problem (same candidates, criterion and constraints) to start from.
#' @param efficiency the first-order algorithm stops when the certified
#'   efficiency bound of its design reaches this value.
#' @param min_efficiency a result whose certified efficiency bound is below
#'   this value is reported with a warning.
#' @param column_generation solve the conic program on a working set of
#'   candidates that grows by pricing the others (\code{TRUE}), or on all
#'   candidates at once (\code{FALSE}); \code{NA} (default) decides by size
#'   (more than 2,000 candidates). Not used for the G criterion with a cost.
#' @param scale,alpha,rho_x,normalize,adaptive_scale advanced settings of the
#'   SCS solver (initial dual scale, relaxation in (0, 2), primal
#'   regularisation, data normalisation, adaptive scale updates).
#' @return A list of class \code{"solver_control"}.
#' @examples
#' solver_control(tolerance = 1e-8, max_iter = 5000)
#' @export
solver_control <- function(tolerance = 1e-7, infeasibility_tolerance = 1e-7,
                           max_iter = 100000, time_limit = Inf, verbose = FALSE,
                           acceleration = TRUE, warm_start = NULL,
                           efficiency = 1 - 1e-6, min_efficiency = 0.999,
                           column_generation = NA, scale = 0.1, alpha = 1.5,
                           rho_x = 1e-6, normalize = TRUE, adaptive_scale = TRUE) {
  if (!is.null(warm_start) && !inherits(warm_start, "approx_design"))
    stop_arg("warm_start", "must be NULL or a result of approx_design(), not ",
             describe(warm_start))
  structure(list(
    tolerance = check_number(tolerance, "tolerance", 0, 1, lower_open = TRUE, upper_open = TRUE),
    infeasibility_tolerance = check_number(infeasibility_tolerance, "infeasibility_tolerance",
                                           0, 1, lower_open = TRUE, upper_open = TRUE),
    max_iter = check_count(max_iter, "max_iter"),
    time_limit = check_number(time_limit, "time_limit", 0, Inf, lower_open = TRUE,
                              finite = FALSE),
    verbose = check_flag(verbose, "verbose"),
    acceleration = check_flag(acceleration, "acceleration"),
    warm_start = warm_start,
    efficiency = check_number(efficiency, "efficiency", 0, 1, lower_open = TRUE),
    min_efficiency = check_number(min_efficiency, "min_efficiency", 0, 1),
    column_generation = check_optional_flag(column_generation, "column_generation"),
    scale = check_number(scale, "scale", 0, Inf, lower_open = TRUE),
    alpha = check_number(alpha, "alpha", 0, 2, lower_open = TRUE, upper_open = TRUE),
    rho_x = check_number(rho_x, "rho_x", 0, Inf, lower_open = TRUE),
    normalize = check_flag(normalize, "normalize"),
    adaptive_scale = check_flag(adaptive_scale, "adaptive_scale")),
    class = "solver_control")
}

check_optional_flag <- function(x, name) {
  if (!is.logical(x) || length(x) != 1)
    stop_arg(name, "must be TRUE, FALSE or NA, not ", describe(x))
  x
}

check_control <- function(control) {
  if (!inherits(control, "solver_control"))
    stop_arg("control", "must be made by solver_control(), not ", describe(control))
  control
}

#' @export
print.solver_control <- function(x, ...) {
  shown <- x
  shown$warm_start <- if (is.null(x$warm_start)) "none" else "an earlier approx_design() result"
  cat("Solver settings\n")
  str(unclass(shown), no.list = TRUE, give.head = FALSE)
  invisible(x)
}
