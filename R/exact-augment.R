# Runs already made (`fixed`) and caps on the repeats of a candidate
# (`max_repeats`) for exact designs.

# The fixed runs: candidate rows, or a data frame of runs with the factor
# columns of the candidates (a model given as a matrix: its columns), plus
# an optional `block` or `whole_plot` column. Returns their regression rows
# `X`, their factor values `values`, the candidate row each one sits at
# (NA for points that are not candidates) and their group labels (NULL
# when the column is absent).
fixed_runs <- function(fixed, problem, model) {
  if (is.null(fixed)) return(NULL)
  cand <- problem$candidates
  if (is.numeric(fixed) && is.null(dim(fixed)) && !is.object(fixed)) {
    rows <- as.integer(check_vector(fixed, "fixed", lower = 1, upper = nrow(cand), integer = TRUE))
    if (length(rows) == 0) stop_arg("fixed", "must list at least one run")
    return(list(X = problem$X[rows, , drop = FALSE],
                values = cand[rows, , drop = FALSE], rows = rows, labels = NULL))
  }
  if (is.matrix(fixed)) fixed <- as.data.frame(fixed)
  if (!is.data.frame(fixed))
    stop_arg("fixed", "must be a data frame of runs or a vector of candidate rows, not ",
             describe(fixed))
  if (nrow(fixed) == 0) stop_arg("fixed", "must have at least one run (it has no rows)")
  formula <- inherits(model, "formula")
  if (!formula && !identical(names(cand), colnames(problem$X)))
    stop_arg("fixed", "must be candidate rows when the model is a matrix with its own ",
             "candidates data frame")
  factors <- if (formula) names(cand) else colnames(problem$X)
  layout_columns <- c("block", "whole_plot")
  missing <- setdiff(factors, names(fixed))
  if (length(missing))
    stop_arg("fixed", "lacks the column", if (length(missing) > 1) "s", " ",
             paste0("'", missing, "'", collapse = ", "),
             if (formula) " of the candidates" else " of the model matrix")
  # the bookkeeping columns of a design's own run table (its `design` or
  # as.data.frame()) are let through, so runs of one design can be fixed in another
  own_columns <- c("row", "fixed", "run")
  extra <- setdiff(names(fixed), c(factors, layout_columns, own_columns))
  if (length(extra))
    stop_arg("fixed", "has column", if (length(extra) > 1) "s", " ",
             paste0("'", extra, "'", collapse = ", "), " that ",
             if (length(extra) > 1) "are" else "is", " not ",
             if (formula) "a factor of the candidates" else "a column of the model matrix",
             " (nor 'block' or 'whole_plot')")
  values <- fixed[factors]
  if (formula) {
    values <- candidate_typed(values, cand)
    X <- fixed_model_rows(values, cand, model, problem$X)
  } else {
    X <- check_matrix(values, "fixed")
    values <- as.data.frame(X)
  }
  colnames(X) <- colnames(problem$X)
  label <- intersect(layout_columns, names(fixed))
  labels <- if (length(label)) check_labels(fixed[[label[1]]], paste0("fixed$", label[1]))
  list(X = X, values = values, rows = match(row_keys(values), row_keys(cand[factors])),
       labels = labels, label_column = if (length(label)) label[1])
}

# The model's regression rows of runs given by their factor values: the
# formula evaluated on the candidates followed by the runs, so that
# qualitative factors get the candidates' coding.
candidate_typed <- function(values, cand) {
  for (name in names(cand)) {
    column <- values[[name]]
    if (is.factor(cand[[name]]) || is.character(cand[[name]])) {
      known <- unique(as.character(cand[[name]]))
      bad <- is.na(column) | !as.character(column) %in% known
      if (any(bad))
        stop_arg("fixed", "has the level '", as.character(column)[which(bad)[1]],
                 "' of factor '", name, "', which the candidates do not have")
      values[[name]] <- if (is.factor(cand[[name]]))
        factor(as.character(column), levels = levels(cand[[name]])) else as.character(column)
    } else if (!is.numeric(column) || any(!is.finite(column))) {
      stop_arg("fixed", "must have finite numbers in column '", name, "'")
    }
  }
  rownames(values) <- NULL
  values
}

# The model's regression rows of runs given by their factor values: the
# formula evaluated on the candidates followed by the runs, so that
# qualitative factors get the candidates' coding.
fixed_model_rows <- function(values, cand, model, X) {
  both <- rbind(cand, values)
  Xall <- tryCatch(model_matrix(model, both), error = function(e)
    stop_arg("fixed", "cannot be evaluated by the model: ", conditionMessage(e)))
  if (ncol(Xall) != ncol(X))
    stop_arg("fixed", "changes the model's columns when evaluated with the candidates")
  Xall[nrow(cand) + seq_len(nrow(values)), , drop = FALSE]
}

row_keys <- function(df) {
  if (ncol(df) == 0) return(rep("", nrow(df)))
  do.call(paste, c(lapply(df, function(v)
    if (is.numeric(v)) sprintf("%.15g", v + 0) else as.character(v)), sep = "\r"))
}

check_labels <- function(x, name) {
  if (!is.atomic(x) || is.matrix(x)) stop_arg(name, "must be a vector of labels")
  if (anyNA(x)) stop_arg(name, "must not contain NA (entry ", which(is.na(x))[1], ")")
  as.character(x)
}

# One cap per candidate (Inf: none). Runs already made at a candidate count
# against its cap; the search places the n new runs where room is left.
repeat_caps <- function(max_repeats, N, n, fixed) {
  if (is.null(max_repeats)) return(NULL)
  caps <- check_vector(max_repeats, "max_repeats", lower = 1, infinite_ok = TRUE,
                       integer = TRUE)
  if (length(caps) == 1) caps <- rep(caps, N)
  if (length(caps) != N)
    stop_arg("max_repeats", "must be one number or one per candidate (", N, "), not ",
             length(caps), " numbers")
  used <- if (is.null(fixed)) integer(N) else tabulate(fixed$rows[!is.na(fixed$rows)], N)
  room <- sum(pmax(caps - used, 0))
  if (room < n)
    stop_arg("max_repeats", "leaves room for ", room, " runs, fewer than n = ", n,
             if (!is.null(fixed)) " (the fixed runs count against the caps)")
  caps
}
