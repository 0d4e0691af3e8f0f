# Exact designs from approximate ones.

#' Round an approximate design to n runs
#'
#' Efficient rounding (Pukelsheim and Rieder, 1992): support point k first
#' gets \eqn{\lceil (n - l/2) w_k \rceil} runs, for l support points with
#' weights \eqn{w_k}; then runs are added where \eqn{n_k / w_k} is smallest,
#' or removed where \eqn{(n_k - 1) / w_k} is largest, until there are n.
#' Among the ways to round, this one loses the least efficiency in the
#' worst case. Of tied removals the lowest row goes, unless its last run
#' would leave a design that cannot estimate the model while a tied point
#' can go instead. When the rounded design cannot estimate the model (for
#' example fewer support points than parameters), a warning says so. The
#' result serves on its own or as a start of \code{\link{exact_design}}
#' (\code{start = "approx"}).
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
  if (inherits(approx, "robust_design")) return(round_robust_design(approx, n, call))
  if (!inherits(approx, "approx_design"))
    stop_arg("approx", "must be a result of approx_design(), not ", describe(approx))
  if (anyNA(approx$weights))
    stop_arg("approx", "has no weights (its solve ended with status \"", approx$status, "\")")
  p <- ncol(approx$X)
  n <- check_count(n, "n")
  if (n < p)
    stop_arg("n", "must be at least the number of parameters p = ", p,
             " (fewer runs cannot estimate the model), not ", n)
  check_run_memory(n, "n", approx$X, approx$candidates)
  rows <- efficient_rounding(approx$weights, n, approx$X)
  if (!estimable(approx$X[unique(rows), , drop = FALSE]))
    warning("the rounded design of n = ", n, " runs cannot estimate the model's p = ", p,
            " parameters (its information matrix is singular)", call. = FALSE)
  problem <- list(X = approx$X, candidates = approx$candidates, model = approx$model)
  design <- new_exact_design(rows, problem, approx$criterion, NULL, call)
  if (approx$criterion$name %in% c("D", "A", "I", "G") && design$value > 0)
    design$efficiency <- efficiency(design, approx)
  design
}

# The rows of n runs rounded from the weights w (one per candidate); the
# support is that of the printed design (weights above 1e-5). A run is
# added where n_k / w_k is smallest, of tied points the lowest row, except
# that while the points chosen cannot estimate the model a tied point that
# raises their rank is preferred. A run is removed where (n_k - 1) / w_k is largest, of tied points (within 1e-9)
# the lowest row; except that, given the model matrix X, a point whose
# last run would leave the other points unable to estimate the model is
# kept whenever a tied point can go instead. (Ties are mostly of last runs,
# n_k - 1 = 0 at every tied point: then, while more points remain than
# parameters, some tied point can always go, since any p independent points
# stay nonsingular.) Deterministic.
efficient_rounding <- function(w, n, X = NULL) {
  support <- which(w > 1e-5)
  w <- w[support] / sum(w[support])
  counts <- pmax(ceiling((n - length(support) / 2) * w), 0)
  while (sum(counts) < n) {
    key <- counts / w
    k <- which.min(key)
    tied <- which(key <= key[k] + 1e-9 * abs(key[k]))
    if (!is.null(X) && length(tied) > 1)
      k <- addition_raising_rank(X[support, , drop = FALSE], counts, c(k, setdiff(tied, k)))
    counts[k] <- counts[k] + 1
  }
  while (sum(counts) > n) {
    key <- (counts - 1) / w
    k <- which.max(key)
    tied <- which(key >= key[k] - 1e-9 * abs(key[k]))
    if (!is.null(X) && length(tied) > 1)
      k <- removal_keeping_rank(X[support, , drop = FALSE], counts, c(k, setdiff(tied, k)))
    counts[k] <- counts[k] - 1
  }
  rep(support, counts)
}

# The first of the tied points whose removal keeps the support's
# information matrix nonsingular (or the first, when none does or the
# support is singular already).
removal_keeping_rank <- function(X, counts, tied) {
  for (k in tied) {
    if (counts[k] > 1) return(k)
    left <- counts
    left[k] <- 0
    if (estimable(X[left > 0, , drop = FALSE])) return(k)
  }
  tied[1]
}

# The first of the tied points whose first run raises the rank of the points
# chosen so far, while they cannot yet estimate the model (or the first,
# when none does or they can already).
addition_raising_rank <- function(X, counts, tied) {
  chosen <- counts > 0
  if (any(chosen) && estimable(X[chosen, , drop = FALSE])) return(tied[1])
  scale <- sqrt(colSums(X^2))
  scale[!(scale > 0)] <- 1
  rank_of <- function(keep) qr(X[keep, , drop = FALSE] / rep(scale, each = sum(keep)),
                               tol = 1e-9)$rank
  base <- if (any(chosen)) rank_of(chosen) else 0L
  for (k in tied) {
    if (chosen[k]) next
    with_k <- chosen
    with_k[k] <- TRUE
    if (rank_of(with_k) > base) return(k)
  }
  tied[1]
}

# Whether the points (rows of X) estimate the model, by the test of the
# exchange search (scaled Cholesky factor).
estimable <- function(X) !is.null(scaled_cholesky(crossprod(X)))
