# Optimal approximate designs for the plain D, A and I criteria (no side
# constraints) by the native randomized exchange algorithm. Internal:
# approx_design() calls it for these cases.

# Criterion codes of the native routines.
first_order_codes <- c(A = 0L, I = 1L, D = 2L)
# Added to a code: every iteration on all candidates, nothing excluded.
first_order_plain_run <- 8L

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
#' @param verbose print one line per iteration and one per pass over all
#'   candidates.
#' @param working_set TRUE runs in rounds: each starts with a pass over all
#'   candidates (the stopping test), excludes the candidates proven unable to
#'   support an optimal design and iterates on a working set. FALSE runs
#'   every iteration on all candidates with nothing excluded (plain REX, the
#'   reference for comparisons).
#' @return A list: `weights` (length N, summing to 1, exactly 0 off the
#'   support), `value` (D: log det(M) / p; A, I: trace(W M^-1)), `efficiency`
#'   (the bound reached), `iterations`, `status` ("converged", "iteration
#'   limit" or "time limit") and `seconds`.
#' @keywords internal
#' @noRd
first_order_design <- function(X, criterion = c("D", "A", "I"), W = NULL, start = NULL,
                               efficiency = 1 - 1e-6, max_iter = 10000L,
                               time_limit = Inf, verbose = FALSE, working_set = TRUE) {
  X <- check_matrix(X, "X")
  if (nrow(X) < 1L || ncol(X) < 1L)
    stop_arg("X", "must have at least one row and one column")
  criterion <- check_string(criterion[1L], "criterion", names(first_order_codes))
  W <- first_order_weight_matrix(W, criterion, X)
  if (!is.null(start)) {
    start <- check_vector(start, "start", length = per(nrow(X), "candidate"), lower = 0)
    if (sum(start) <= 0) stop_arg("start", "must have a positive entry")
    start <- as.double(start)
  }
  efficiency <- check_number(efficiency, "efficiency", 0, 1, lower_open = TRUE)
  max_iter <- check_number(max_iter, "max_iter", 0, Inf, finite = FALSE, integer = TRUE)
  time_limit <- check_number(time_limit, "time_limit", 0, Inf, lower_open = TRUE, finite = FALSE)
  verbose <- check_flag(verbose, "verbose")
  working_set <- check_flag(working_set, "working_set")
  code <- first_order_codes[[criterion]] + if (working_set) 0L else first_order_plain_run
  .Call(first_order_impl, X, code, W, start, efficiency,
        as.integer(min(max_iter, .Machine$integer.max)), time_limit, verbose)
}

# W of the linear criterion trace(W M^-1): none for D; for A the identity
# and for I the average of x x' over the candidates unless given; it must
# be positive definite (a singular W, as in c-optimality, needs the conic
# program).
first_order_weight_matrix <- function(W, criterion, X) {
  p <- ncol(X)
  if (criterion == "D") {
    if (!is.null(W)) stop_arg("W", "applies to the A and I criteria only; leave it NULL for D")
    return(NULL)
  }
  if (is.null(W)) return(if (criterion == "A") diag(p) else crossprod(X) / nrow(X))
  check_psd(W, "W", p, definite = TRUE)
}
