# What GLMs and nonlinear models share: their checks, the parameter values
# (one guess, or rows of draws with weights) and the rows of information
# that stand for the model matrix X wherever a linear model's would.

#' Rows of information of a GLM or nonlinear model
#'
#' The N x p matrix whose row i is \eqn{\sqrt{\lambda(\eta_i)} f(x_i)} for a
#' \code{\link{glm_model}} and the gradient of the mean in the parameters
#' for a \code{\link{nonlinear_model}}, at one row of its parameter values:
#' the information matrix of a design with weights \eqn{w} is
#' \eqn{\sum_i w_i r_i r_i'}. This is the matrix that
#' \code{\link{approx_design}} and \code{\link{exact_design}} use in place of
#' the model matrix of a linear model.
#'
#' @param model a \code{\link{glm_model}} or \code{\link{nonlinear_model}}.
#' @param candidates a data frame of candidate points.
#' @param draw which row of the model's parameter values (default the
#'   first, the guess).
#' @return A numeric N x p matrix with the parameters' names as column names.
#' @examples
#' m <- glm_model(~ x, poisson(), coefficients = c(0, -1))
#' information_rows(m, data.frame(x = 0:3))  # rows exp(-x/2) (1, x)
#' @export
information_rows <- function(model, candidates, draw = 1) {
  check_design_model(model, "model")
  draw <- check_count(draw, "draw", upper = nrow(model$values))
  model_rows_at(model, check_candidates(candidates), draw)
}

model_rows_at <- function(model, candidates, draw, check = TRUE) {
  if (inherits(model, "glm_model")) glm_rows(model, candidates, draw)
  else nonlinear_rows(model, candidates, draw, check)
}

# The N x S x p array of the rows of every row of parameter values.
model_row_array <- function(model, candidates) {
  if (inherits(model, "glm_model")) glm_row_array(model, candidates)
  else nonlinear_row_array(model, candidates)
}

check_design_model <- function(model, name) {
  if (!inherits(model, "design_model"))
    stop_arg(name, "must be made by glm_model() or nonlinear_model(), not ", describe(model))
  invisible(model)
}

# Where a model formula is turned into X (model_matrix()), a GLM or
# nonlinear model gives its rows of information at its single guess.
local_model_rows <- function(model, candidates) {
  K <- nrow(model$values)
  if (K > 1)
    stop_arg("model", "has ", K, " rows of parameter values: pseudo-Bayesian and maximin ",
             "designs are made by approx_design(); here a single guess is needed ",
             "(e.g. one row of the prior)")
  model_rows_at(model, check_candidates(candidates), 1L)
}

is_robust_model <- function(model) inherits(model, "design_model") && nrow(model$values) > 1

check_model_formula <- function(formula, name) {
  if (!inherits(formula, "formula") || length(formula) != 2)
    stop_arg(name, "must be a one-sided formula such as ~ dose, not ",
             if (inherits(formula, "formula")) "a two-sided formula" else describe(formula))
  invisible(formula)
}

# One guess (a vector) or rows of draws (a matrix or data frame) as a K x p
# matrix; NA and non-finite values are refused with their place named.
check_parameter_values <- function(x, name, require_names) {
  if (is.data.frame(x)) {
    numeric <- vapply(x, is.numeric, logical(1))
    if (!all(numeric))
      stop_arg(name, "must have numeric columns only ('", names(x)[!numeric][1], "' is not)")
    x <- as.matrix(x)
  }
  if (is.numeric(x) && is.null(dim(x))) x <- matrix(x, nrow = 1, dimnames = list(NULL, names(x)))
  if (!is.matrix(x) || !is.numeric(x) || length(x) == 0)
    stop_arg(name, "must be a numeric vector or a matrix / data frame of draws, not ", describe(x))
  bad <- !is.finite(x)
  if (any(bad)) {
    k <- which(bad, arr.ind = TRUE)[1, ]
    where <- if (nrow(x) > 1) paste0("row ", k[1], ", ") else ""
    col <- if (is.null(colnames(x))) paste0("entry ", k[2]) else paste0("'", colnames(x)[k[2]], "'")
    stop_arg(name, "has a missing or non-finite value (", where, col, " is ", x[k[1], k[2]], ")")
  }
  nm <- colnames(x)
  if (require_names && (is.null(nm) || any(is.na(nm) | !nzchar(nm))))
    stop_arg(name, "must be named by parameter, e.g. c(e0 = 0, emax = 1, ed50 = 25)")
  if (!is.null(nm) && anyDuplicated(nm))
    stop_arg(name, "names '", nm[anyDuplicated(nm)], "' twice")
  rownames(x) <- NULL
  storage.mode(x) <- "double"
  x
}

check_draw_weights <- function(weights, K) {
  if (is.null(weights)) return(rep(1 / K, K))
  w <- check_vector(weights, "weights", length = per(K, "row of parameter values"), lower = 0)
  if (!(sum(w) > 0)) stop_arg("weights", "must not all be zero")
  as.vector(w / sum(w))
}

# The columns of a K x p matrix of values matched to the model's parameter
# names: by name when they name them, by position when unnamed or when no
# name is one of the model's (a prior's columns named a, b, ...).
align_parameters <- function(values, names, arg) {
  p <- length(names)
  if (is.null(colnames(values)) || !any(colnames(values) %in% names)) {
    if (ncol(values) != p)
      stop_arg(arg, "has ", ncol(values), " values per row, but the model has ", p,
               " parameters (", paste(names, collapse = ", "), ")")
    colnames(values) <- names
    return(values)
  }
  missing <- setdiff(names, colnames(values))
  extra <- setdiff(colnames(values), names)
  if (length(missing) || length(extra) || ncol(values) != p)
    stop_arg(arg, "must name the model's ", p, " parameters (", paste(names, collapse = ", "),
             ")", if (length(missing)) paste0("; missing: ", paste(missing, collapse = ", ")),
             if (length(extra)) paste0("; unknown: ", paste(extra, collapse = ", ")))
  values[, names, drop = FALSE]
}

#' @export
print.design_model <- function(x, ...) {
  kind <- if (inherits(x, "glm_model"))
    paste0("GLM (", x$family$family, ", ", x$family$link, " link)") else "nonlinear model"
  cat("A", kind, "for design:", deparse(x$formula), "\n")
  K <- nrow(x$values)
  if (K == 1) {
    cat("at the guess:\n")
    print(x$values[1, ])
  } else {
    cat(K, "rows of parameter values, combined by", if (x$combine == "average")
      "their weighted average (pseudo-Bayesian)" else "the smallest efficiency (maximin)", "\n")
  }
  invisible(x)
}
