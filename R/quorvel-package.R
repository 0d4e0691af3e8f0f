#' quorvel: optimal designs of experiments on finite candidate sets
#'
#' The package's native routines are registered with R and reached through
#' \code{.Call}; see the README for the routines and their arguments.
#' @keywords internal
"_PACKAGE"

.onUnload <- function(libpath) {
  library.dynam.unload("quorvel", libpath)
}
