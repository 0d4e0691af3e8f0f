# Exact designs from pseudo-Bayesian and maximin approximate designs, and
# the value of the robust criterion of any such design.
#
# A robust design's weights are rounded to n runs by the efficient rounding
# of linear designs (Pukelsheim and Rieder 1992); the runs are then judged
# by the robust criterion itself, the average over the prior's rows of
# log det M (D) or trace M^-1 (A), or the smallest standardized
# D-efficiency over the parameter set (maximin), so that the rounded design
# and its approximate design are compared on one scale.

# round_design() of a "robust_design": an exact design whose value and
# efficiency are those of the robust criterion. Its information matrix (as
# for every exact design, the sum over the runs) is that at the model's
# first row of parameter values, since the criterion has no single one.
round_robust_design <- function(approx, n, call) {
  if (anyNA(approx$weights))
    stop_arg("approx", "has no weights (its solve ended with status \"", approx$status, "\")")
  G <- model_row_array(approx$model, approx$candidates)
  p <- dim(G)[3]
  n <- check_count(n, "n")
  if (n < p)
    stop_arg("n", "must be at least the number of parameters p = ", p,
             " (fewer runs cannot estimate the model), not ", n)
  X <- matrix(G[, 1, ], dim(G)[1], p, dimnames = list(NULL, colnames(approx$model$values)))
  rows <- efficient_rounding(approx$weights, n, X)
  problem <- list(X = X, candidates = approx$candidates, model = approx$model)
  # built under the linear criterion of the first row, then judged robustly
  linear <- criterion_setup(approx$criterion$name, list(), X, "round_design")
  design <- new_exact_design(rows, problem, linear, NULL, call)
  design$criterion <- approx$criterion
  design$local_log_det <- approx$local_log_det
  design$local_added <- robust_added(approx)
  values <- robust_values(design)
  design$value <- values[["value"]]
  design$loss <- values[["loss"]]
  design$trace <- design$value
  if (!(values[["value"]] > 0))
    warning("the rounded design of n = ", n, " runs cannot estimate the model's p = ", p,
            " parameters at every row of parameter values", call. = FALSE)
  else design$efficiency <- robust_efficiency(design, approx)
  class(design) <- c("robust_exact_design", class(design))
  design
}

# criterion_value() of a robust design, approximate or rounded: `value`
# larger is better and `loss` its reciprocal, on the scale of the linear
# criteria, so that the ratio of two values is an efficiency:
#   D (average): exp(sum_s pi_s log det M_s / p), the prior's geometric mean
#                of det(M)^(1/p); loss its reciprocal;
#   A (average): 1 / sum_s pi_s tr M_s^-1; loss the averaged A-value;
#   maximin:     the smallest D-efficiency against each row's own locally
#                D-optimal design; loss its reciprocal.
# A singular design has value 0, loss Inf.
robust_criterion_value <- function(x, criterion = NULL, ...) {
  if (length(list(...)))
    stop_arg("...", "are not used for a pseudo-Bayesian or maximin design (its criterion is its own)")
  if (!is.null(criterion) &&
      !identical(check_string(criterion, "criterion", criteria), x$criterion$name))
    stop_arg("criterion", "of a ", robust_kind(x), " design is its own (\"", x$criterion$name,
             "\"); for another criterion make the design again with approx_design()")
  robust_values(x)
}

robust_values <- function(x) {
  w <- design_weights(x)
  crit <- x$criterion$name
  added <- robust_added(x)
  k <- draw_kernel(model_row_array(x$model, x$candidates), x$model$weights, crit, added)(w)
  if (k$singular > 0) return(c(value = 0, loss = Inf))
  v <- robust_value(x$model, x$candidates, w, crit, x$local_log_det, added)
  p <- dim(x$model$values)[2]
  value <- if (x$model$combine == "maximin") exp(v) else if (crit == "D") exp(v / p) else 1 / v
  c(value = value, loss = 1 / value)
}

# The ridge / prior rows added to every row's information when the design
# was made (its constraints', or those its rounded design carries), so that
# its value and efficiencies are those of the criterion it was made for, as
# for a linear design with a ridge or prior; NULL when none.
robust_added <- function(x) x$constraints$added %||% x$local_added

robust_kind <- function(x)
  if (x$model$combine == "maximin") "standardized maximin" else "pseudo-Bayesian"

#' @export
print.robust_exact_design <- function(x, ...) {
  cat("Exact ", robust_kind(x), " ", x$criterion$name, " design of ", describe_runs(x),
      ", rounded from an approximate design over ", nrow(x$model$values),
      " parameter values\n", sep = "")
  cat("  criterion value: ", format(signif(x$value, 7)),
      if (x$model$combine == "maximin") "   (smallest D-efficiency over the parameter set)"
      else if (x$criterion$name == "D") "   (prior's geometric mean of det(M)^(1/p) per run)"
      else "   (1 / prior's mean of trace M^-1 per run)", "\n", sep = "")
  if (!is.na(x$efficiency))
    cat("  efficiency:      ", format(signif(x$efficiency, 6)),
        " (against the approximate design, under its criterion)\n", sep = "")
  cat("  support:\n")
  print(x$support, row.names = FALSE)
  invisible(x)
}
