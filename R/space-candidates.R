# Candidate points and the regression (model) matrix over them.

#' Candidate points on a full grid
#'
#' Builds the full factorial grid of candidate points, one row per point,
#' as a data frame. Each factor is given by name, either as the number of
#' equally spaced levels on \eqn{[-1, 1]} or as the vector of its levels
#' (numbers, or character strings / a factor for a qualitative factor).
#'
#' @param ... named factors: a single whole number \eqn{\ge 2} (that many
#'   equally spaced levels on \eqn{[-1, 1]}), a numeric vector of at least
#'   two distinct levels, or a character vector / factor of levels. Or a
#'   \code{\link{factor_space}} followed by \code{levels}: the number of
#'   equally spaced values over each continuous range (one number, or one
#'   per continuous factor by name; default 5); discrete and categorical
#'   factors take all their values, mixtures their simplex lattice, and only
#'   the points that meet the space's constraints are kept.
#' @return A data frame with one column per factor and one row per
#'   combination of levels, the first factor varying fastest.
#' @examples
#' candidate_grid(x1 = 3, x2 = 3)
#' candidate_grid(temp = c(150, 175, 200), catalyst = c("A", "B"))
#' candidate_grid(factor_space(x = c(-1, 1), y = c(0, 10), constraints = ~ x + y <= 5),
#'                levels = 3)
#' @export
candidate_grid <- function(...) {
  factors <- list(...)
  if (length(factors) && inherits(factors[[1]], "factor_space"))
    return(space_grid(factors[[1]], factors$levels %||% 5))
  if (length(factors) == 0)
    stop("candidate_grid() needs at least one factor, e.g. candidate_grid(x1 = 5)",
         call. = FALSE)
  labels <- names(factors)
  if (is.null(labels) || any(!nzchar(labels)))
    stop("every factor given to candidate_grid() must be named, e.g. candidate_grid(x1 = 5)",
         call. = FALSE)
  if (anyDuplicated(labels))
    stop("factor names given to candidate_grid() must be unique ('",
         labels[anyDuplicated(labels)], "' is repeated)", call. = FALSE)
  check_factor_names(labels, "candidate_grid()")
  levels <- Map(factor_levels, factors, labels)
  size <- prod(vapply(levels, length, numeric(1)))
  if (size > 1e7)
    stop("the grid would have ", format(size, big.mark = ","),
         " points; candidate_grid() builds at most 10,000,000", call. = FALSE)
  expand.grid(levels, KEEP.OUT.ATTRS = FALSE, stringsAsFactors = TRUE)
}

factor_levels <- function(x, name) {
  if (is.factor(x) || is.character(x)) {
    if (anyNA(x) || length(x) < 1)
      stop_arg(name, "must list its levels without NA")
    lv <- unique(as.character(x))
    return(factor(lv, levels = if (is.factor(x)) levels(x)[levels(x) %in% lv] else lv))
  }
  if (!is.numeric(x) || length(x) == 0)
    stop_arg(name, "must be a number of levels or a vector of levels, not ", describe(x))
  if (length(x) == 1) {
    n <- check_count(x, name, lower = 2)
    return(seq(-1, 1, length.out = n))
  }
  x <- check_vector(x, name)
  if (anyDuplicated(x)) stop_arg(name, "must have distinct levels")
  x
}

#' The model matrix of the candidate points
#'
#' The regression matrix X whose row k is the regression vector of
#' candidate point k: the model formula evaluated on the candidates (with
#' R's contrasts for factors), or a numeric matrix passed through.
#'
#' @param model a one-sided formula such as
#'   \code{~ (x1 + x2)^2 + I(x1^2) + I(x2^2)}, evaluated on
#'   \code{candidates}; or a numeric matrix (N x p), returned as it is after
#'   its checks.
#' @param candidates a data frame of candidate points (for a formula), or
#'   \code{NULL} when \code{model} is a matrix.
#' @return A numeric N x p matrix with column names (for a matrix without
#'   them, \code{x1}, ..., \code{xp}) and no other attributes.
#' @examples
#' cand <- candidate_grid(x1 = 5, x2 = 5)
#' X <- model_matrix(~ (x1 + x2)^2 + I(x1^2) + I(x2^2), cand)
#' dim(X)
#' colnames(X)
#' @export
model_matrix <- function(model, candidates = NULL) {
  if (is.matrix(model) || is.data.frame(model) && is.null(candidates))
    return(matrix_model(model, candidates))
  if (inherits(model, "design_model")) return(local_model_rows(model, candidates))
  if (!inherits(model, "formula"))
    stop_arg("model", "must be a one-sided formula or a numeric matrix, not ", describe(model))
  if (length(model) != 2)
    stop_arg("model", "must be a one-sided formula such as ~ x1 + x2 (no response)")
  candidates <- check_candidates(candidates)
  vars <- all.vars(model)
  env <- environment(model) %||% globalenv()
  missing <- vars[!vars %in% names(candidates) &
                    !vapply(vars, exists, logical(1), envir = env)]
  if (length(missing))
    stop_arg("model", "uses ", paste0("'", missing, "'", collapse = ", "),
             ", which ", if (length(missing) > 1) "are" else "is",
             " not a column of 'candidates'")
  frame <- tryCatch(stats::model.frame(model, candidates, na.action = stats::na.pass),
                    error = function(e) stop_arg("model", "cannot be evaluated on 'candidates': ",
                                                 conditionMessage(e)))
  X <- stats::model.matrix(attr(frame, "terms"), frame)
  attr(X, "assign") <- NULL
  attr(X, "contrasts") <- NULL
  rownames(X) <- NULL
  check_model_values(X, "model")
}

matrix_model <- function(X, candidates) {
  X <- check_matrix(X, "model")
  if (nrow(X) < 1 || ncol(X) < 1)
    stop_arg("model", "must have at least one row and one column, not ",
             nrow(X), " x ", ncol(X))
  if (is.null(colnames(X))) colnames(X) <- paste0("x", seq_len(ncol(X)))
  if (!is.null(candidates)) {
    candidates <- check_candidates(candidates)
    if (nrow(candidates) != nrow(X))
      stop_arg("candidates", "must have one row per row of the model matrix (",
               nrow(X), "), not ", nrow(candidates))
  }
  # (only when there are names: a matrix of a million rows is not copied
  # for nothing)
  if (!is.null(rownames(X))) rownames(X) <- NULL
  X
}

check_candidates <- function(candidates) {
  if (is.matrix(candidates)) candidates <- as.data.frame(candidates)
  if (!is.data.frame(candidates))
    stop_arg("candidates", "must be a data frame of candidate points, not ", describe(candidates))
  if (nrow(candidates) < 1)
    stop_arg("candidates", "must have at least one row")
  candidates
}

check_model_values <- function(X, name) {
  bad <- !is.finite(X)
  if (any(bad)) {
    k <- which(bad, arr.ind = TRUE)[1, ]
    stop_arg(name, "gives a non-finite regression value (", X[k[1], k[2]], ") at candidate ",
             k[1], ", column '", colnames(X)[k[2]], "'")
  }
  storage.mode(X) <- "double"
  X
}

# The model matrix and the candidate data frame of a design problem, from
# the `model` and `candidates` arguments of approx_design() and
# exact_design().
design_problem <- function(model, candidates) {
  X <- model_matrix(model, candidates)
  check_factor_names(if (is.null(candidates)) colnames(X) else names(candidates),
                     if (is.null(candidates)) "'model'" else "'candidates'")
  if (is.null(candidates)) candidates <- as.data.frame(X)
  else candidates <- check_candidates(candidates)
  list(X = X, candidates = candidates,
       model = if (inherits(model, c("formula", "design_model"))) model else NULL)
}

# A model matrix whose columns are not linearly independent over the
# candidates leaves some parameter undetermined by every design. The rank
# is read off a pivoted Cholesky factor of X'X with unit-scaled columns,
# which costs one BLAS product over the candidates.
check_full_rank <- function(X) {
  G <- crossprod(X)
  if (!all(is.finite(G))) G <- crossprod(scale_columns(X, 1 / column_sizes(X)))  # entries near 1e154 and above
  scale <- sqrt(diag(G))
  zero <- scale == 0
  scale[zero] <- 1
  R <- suppressWarnings(chol(G / outer(scale, scale), pivot = TRUE, tol = 1e-10))
  rank <- min(attr(R, "rank"), sum(!zero))
  if (rank < ncol(X)) {
    pivot <- attr(R, "pivot")
    dependent <- colnames(X)[union(which(zero), pivot[(attr(R, "rank") + 1):ncol(X)])]
    dependent <- dependent[!is.na(dependent)]
    stop("the model matrix has rank ", rank, " < ", ncol(X),
         " parameters: no design over these candidates can estimate ",
         paste0("'", dependent, "'", collapse = ", "),
         " (drop terms or add candidates)", call. = FALSE)
  }
  invisible(X)
}
