# The result of an exact-design search.

new_exact_design <- function(rows, problem, crit, pb, call) {
  rows <- sort(as.integer(rows))
  X <- problem$X
  grouped <- !is.null(pb) && pb$grouped
  M <- if (grouped) group_parts(pb, rows, X)$M else information_of(list(X = X, N = nrow(X)), rows)
  dimnames(M) <- list(colnames(X), colnames(X))
  values <- if (crit$name == "alias") {
    # Invariant to the columns' scales: evaluated as a correlation matrix.
    d <- sqrt(diag(M))
    values_of_matrix(M / tcrossprod(d) / length(rows), crit, X)
  } else values_of_matrix(M / length(rows), crit, X)
  runs <- data.frame(row = rows, problem$candidates[rows, , drop = FALSE],
                     row.names = NULL, check.names = FALSE)
  if (grouped) {
    runs$group <- pb$labels[rows]
    runs <- runs[order(pb$grp[rows], rows), , drop = FALSE]
    rownames(runs) <- NULL
  }
  distinct <- sort(unique(rows))
  structure(list(
    rows = rows, n = length(rows), design = runs,
    support = data.frame(row = distinct, problem$candidates[distinct, , drop = FALSE],
                         count = tabulate(match(rows, distinct)),
                         row.names = NULL, check.names = FALSE),
    criterion = crit, value = values[["value"]], loss = values[["loss"]],
    information = M, efficiency = NA_real_,
    groups = if (grouped) list(labels = pb$labels, eta = pb$eta),
    exchanges = 0L, trace = values[["value"]], restarts = 0L,
    restart_values = numeric(), status = "rounded",
    X = X, candidates = problem$candidates, model = problem$model, call = call),
    class = "exact_design")
}
