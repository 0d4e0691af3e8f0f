# Exact designs from approximate ones.

#' Round an approximate design to n runs
#'
#' Efficient rounding (Pukelsheim and Rieder, 1992): support point k first
#' gets \eqn{\lceil (n - l/2) w_k \rceil} runs, for l support points with
#' weights \eqn{w_k}; then runs are added where \eqn{n_k / w_k} is smallest,
#' or removed where \eqn{(n_k - 1) / w_k} is largest, until there are n.
#' Among the ways to round, this one loses the least efficiency in the
#' worst case. The result serves on its own or as a start of
#' \code{\link{exact_design}} (\code{start = "approx"}).
#'
#' @param approx a result of \code{\link{approx_design}}.
#' @param n the number of runs, at least the number of parameters p.
#' @return An object of class \code{"exact_design"} (see
#'   \code{\link{exact_design}}) with status \code{"rounded"} and its
#'   efficiency relative to \code{approx} (D, A, I, G).
#' @examples
#' a <- approx_design(~ x + I(x^2), candidate_grid(x = 21))
#' round_design(a, 7)$support
#' @export
round_design <- function(approx, n) {
  call <- match.call()
  if (!inherits(approx, "approx_design"))
    stop_arg("approx", "must be a result of approx_design(), not ", describe(approx))
  if (anyNA(approx$weights))
    stop_arg("approx", "has no weights (its solve ended with status \"", approx$status, "\")")
  p <- ncol(approx$X)
  n <- check_count(n, "n")
  if (n < p)
    stop_arg("n", "must be at least the number of parameters p = ", p,
             " (fewer runs cannot estimate the model), not ", n)
  rows <- efficient_rounding(approx$weights, n)
  problem <- list(X = approx$X, candidates = approx$candidates, model = approx$model)
  design <- new_exact_design(rows, problem, approx$criterion, NULL, call)
  if (approx$criterion$name %in% c("D", "A", "I", "G") && design$value > 0)
    design$efficiency <- efficiency(design, approx)
  design
}

# The rows of n runs rounded from the weights w (one per candidate); the
# support is that of the printed design (weights above 1e-5). Ties go to
# the lower row, so the rounding is deterministic.
efficient_rounding <- function(w, n) {
  support <- which(w > 1e-5)
  w <- w[support] / sum(w[support])
  counts <- pmax(ceiling((n - length(support) / 2) * w), 0)
  while (sum(counts) < n) {
    k <- which.min(counts / w)
    counts[k] <- counts[k] + 1
  }
  while (sum(counts) > n) {
    k <- which.max((counts - 1) / w)
    counts[k] <- counts[k] - 1
  }
  rep(support, counts)
}
