#' quorvel: optimal designs of experiments on finite candidate sets
#'
#' Computes optimal approximate designs (weights on candidate points, by
#' conic programming with the SCS solver) and exact designs (lists of runs,
#' by exchange algorithms) under the A, I, D, G and alias criteria.
#'
#' Start with \code{\link{candidate_grid}} and \code{\link{model_matrix}},
#' then \code{\link{approx_design}} (with \code{\link{design_constraints}}
#' and \code{\link{solver_control}}); judge designs with
#' \code{\link{criterion_value}}, \code{\link{efficiency}},
#' \code{\link{information_matrix}} and \code{\link{variance_function}}.
#'
#' @examples
#' cand <- candidate_grid(x = 21)
#' d <- approx_design(~ x + I(x^2), cand)
#' d$support
#' @keywords internal
#' @useDynLib quorvel, .registration = TRUE
#' @importFrom utils str
"_PACKAGE"

.onUnload <- function(libpath) {
  library.dynam.unload("quorvel", libpath)
}
