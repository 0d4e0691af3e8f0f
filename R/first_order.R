# Optimal approximate designs for the plain D, A and I criteria (no side
# constraints) by the native randomized exchange algorithm. Internal:
# approx_design() calls it for these cases.

# Criterion codes of the native routines.
first_order_codes <- c(A = 0L, I = 1L, D = 2L)

#' Optimal approximate design by randomized exchange (internal)
#'
#' @param X candidate matrix, N rows (candidate points) by p columns.
#' @param criterion "D" (log det M), "A" or "I": the linear criterion
#'   trace(W M^-1).
#' @param W symmetric positive definite p x p matrix of the linear criterion;
#'   NULL gives the identity for "A" and the average of x x' over the
#'   candidates for "I". Must be NULL for "D". A singular W (c-optimality) is
#'   not handled here.
#' @param start NULL, or non-negative starting weights (length N) whose
#'   information matrix is nonsingular. NULL starts from equal weights on p
#'   candidates picked by pivoted Gram-Schmidt (each the farthest from the
#'   span of those before it).
#' @param efficiency the run stops when the equivalence theorem's lower bound
#'   on the efficiency, over all candidates, reaches this value.
#' @param max_iter,time_limit limits on the iterations and on the seconds.
#' @param verbose print one line per iteration.
#' @return A list: `weights` (length N, summing to 1, exactly 0 off the
#'   support), `value` (D: log det(M) / p; A, I: trace(W M^-1)), `efficiency`
#'   (the bound reached), `iterations`, `status` ("converged", "iteration
#'   limit" or "time limit") and `seconds`.
#' @keywords internal
#' @noRd
first_order_design <- function(X, criterion = c("D", "A", "I"), W = NULL, start = NULL,
                               efficiency = 1 - 1e-6, max_iter = 10000L,
                               time_limit = Inf, verbose = FALSE) {
  X <- first_order_candidates(X)
  criterion <- first_order_criterion(criterion)
  W <- first_order_weight_matrix(W, criterion, X)
  if (!is.null(start)) start <- first_order_start(start, nrow(X))
  efficiency <- first_order_number(efficiency, "efficiency", "a single number in (0, 1]",
                                   function(x) x > 0 && x <= 1)
  max_iter <- first_order_number(max_iter, "max_iter", "a single whole number >= 0",
                                 function(x) x >= 0 && x == floor(x))
  time_limit <- first_order_number(time_limit, "time_limit",
                                   "a single positive number of seconds (Inf for none)",
                                   function(x) x > 0, infinite_ok = TRUE)
  if (!is.logical(verbose) || length(verbose) != 1L || is.na(verbose))
    stop("'verbose' must be TRUE or FALSE", call. = FALSE)
  .Call("first_order_impl", X, first_order_codes[[criterion]], W, start, efficiency,
        as.integer(min(max_iter, .Machine$integer.max)), time_limit, verbose,
        PACKAGE = "quorvel")
}

first_order_candidates <- function(X) {
  if (!is.matrix(X) || !is.numeric(X))
    stop("'X' must be a numeric matrix of candidate points (one row each)", call. = FALSE)
  if (nrow(X) < 1L || ncol(X) < 1L)
    stop("'X' must have at least one row and one column", call. = FALSE)
  if (!all(is.finite(X)))
    stop("'X' must not contain NA, NaN or infinite values", call. = FALSE)
  storage.mode(X) <- "double"
  X
}

first_order_criterion <- function(criterion) {
  if (!is.character(criterion) || length(criterion) < 1L || is.na(criterion[1L]) ||
      !criterion[1L] %in% names(first_order_codes))
    stop("'criterion' must be one of \"D\", \"A\" or \"I\"", call. = FALSE)
  criterion[1L]
}

first_order_weight_matrix <- function(W, criterion, X) {
  p <- ncol(X)
  if (criterion == "D") {
    if (!is.null(W)) stop("'W' applies to the A and I criteria only; leave it NULL for D",
                          call. = FALSE)
    return(NULL)
  }
  if (is.null(W)) return(if (criterion == "A") diag(p) else crossprod(X) / nrow(X))
  if (!is.matrix(W) || !is.numeric(W) || !identical(dim(W), c(p, p)))
    stop(sprintf("'W' must be a numeric %d x %d matrix", p, p), call. = FALSE)
  if (!all(is.finite(W))) stop("'W' must not contain NA, NaN or infinite values", call. = FALSE)
  if (!isSymmetric(unname(W))) stop("'W' must be symmetric", call. = FALSE)
  storage.mode(W) <- "double"
  if (inherits(try(chol(W), silent = TRUE), "try-error"))
    stop("'W' must be positive definite; a singular W (c-optimality) needs the conic solver",
         call. = FALSE)
  W
}

first_order_start <- function(start, N) {
  if (!is.numeric(start) || length(start) != N)
    stop(sprintf("'start' must be a numeric vector of %d weights, one per candidate", N),
         call. = FALSE)
  if (!all(is.finite(start)) || any(start < 0) || sum(start) <= 0)
    stop("'start' must hold finite, non-negative weights with a positive sum", call. = FALSE)
  as.double(start)
}

first_order_number <- function(x, name, expected, ok, infinite_ok = FALSE) {
  if (!is.numeric(x) || length(x) != 1L || is.na(x) || (!infinite_ok && !is.finite(x)) ||
      !ok(x))
    stop(sprintf("'%s' must be %s", name, expected), call. = FALSE)
  as.double(x)
}
