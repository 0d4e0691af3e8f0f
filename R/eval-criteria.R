# Criterion values, information matrices, variance functions, efficiencies
# and the equivalence-theorem certificate of a design.

criteria <- c("D", "A", "I", "G", "alias")
criterion_code <- c(A = 0L, I = 1L, D = 2L, G = 3L, alias = 4L)

# ---------------------------------------------------------------------------
# The criterion of a problem: its name and, for A and I, the matrix W of
# the linear criterion trace(W M^-1) (A: H H', default the identity; I: the
# region moment matrix, default the average of x x' over the candidates).

criterion_setup <- function(criterion, dots, X, fun) {
  criterion <- check_string(criterion, "criterion", criteria)
  known <- switch(criterion, A = "H", I = "region", character())
  check_dots_used(dots, known, fun)
  p <- ncol(X)
  W <- switch(criterion,
              A = weight_matrix_from_H(dots$H, p),
              I = if (is.null(dots$region)) crossprod(X) / nrow(X)
                  else if (identical(dots$region, "uniform"))
                    stop_arg("region", "\"uniform\" is available with a model formula and ",
                             "candidates or a factor space")
                  else check_psd(dots$region, "region", p),
              NULL)
  if (criterion == "I" && max(abs(W)) == 0) stop_arg("region", "must not be zero")
  list(name = criterion, code = criterion_code[[criterion]], W = W,
       H = if (criterion == "A") dots$H else NULL)
}

# region = "uniform" for the I criterion: the moments E[f f'] of the
# model's columns under the uniform distribution over the candidates' box
# (numeric factors uniform over their range, categorical levels with equal
# chance) or over a factor space: exact products of integrals of x^k over
# boxes, Dirichlet moments over a whole mixture simplex, and the average
# over a feasible grid where constraints cut the space (uniform_moments()).
# The model must be a polynomial in the factors.
uniform_region <- function(dots, model, candidates) {
  if (!identical(dots$region, "uniform")) return(dots)
  if (!inherits(model, "formula"))
    stop_arg("region", "\"uniform\" needs a model formula: the moments are those of its terms")
  space <- if (inherits(candidates, "factor_space")) candidates
           else if (is.data.frame(candidates)) runs_box_space(candidates, all.vars(model), NULL)
  if (is.null(space))
    stop_arg("region", "\"uniform\" needs candidates (a data frame or a factor space) whose ",
             "factors each take at least two values")
  setup <- variance_setup(model, space)
  if (is.null(setup))
    stop_arg("region", "\"uniform\" needs a model that is a polynomial of degree at most 6 in ",
             "the factors; give the p x p moment matrix instead")
  W <- uniform_moments(setup)
  W <- matrix(W, nrow(W))
  dots$region <- (W + t(W)) / 2
  dots
}

weight_matrix_from_H <- function(H, p) {
  if (is.null(H)) return(diag(p))
  if (is.null(dim(H))) H <- matrix(H, ncol = 1)
  H <- check_matrix(H, "H", nrow = p)
  if (ncol(H) < 1) stop_arg("H", "must have at least one column")
  if (all(H == 0)) stop_arg("H", "must not be zero")
  W <- tcrossprod(H)
  if (!all(is.finite(W)))
    stop_arg("H", "is too large: H H' overflows (largest entry of H ", format(max(abs(H))),
             "); divide H by a constant (the optimal design does not change)")
  W
}

# A p x p factor F with F F' = W, which the A program takes as its
# criterion matrix (trace(F' M^-1 F) = trace(W M^-1)).
criterion_factor <- function(W) {
  e <- eigen(W, symmetric = TRUE)
  keep <- e$values > 1e-12 * max(e$values)
  F <- matrix(0, nrow(W), nrow(W))
  F[, seq_len(sum(keep))] <- e$vectors[, keep, drop = FALSE] %*%
    diag(sqrt(e$values[keep]), sum(keep))
  F
}

# ---------------------------------------------------------------------------
# Values. `value` is larger-is-better (the scale on which efficiencies are
# ratios), `loss` smaller-is-better:
#   D: det(M)^(1/p)        and det(M)^(-1/p)
#   A: 1 / trace(W M^-1)   and trace(W M^-1)   (W = I: trace(M^-1))
#   I: 1 / trace(W M^-1)   and trace(W M^-1)
#   G: 1 / max_x x'M^-1 x  and max_x x'M^-1 x
#   alias: 1 - mean |corr| and mean |corr| over the parameter pairs

values_of_matrix <- function(M, crit, X = NULL) {
  p <- nrow(M)
  one_row <- matrix(0, 1, p)
  # The native evaluation has absolute floors; it runs on D M D with
  # D = diag(M)^(-1/2) (unit diagonal), and the value is mapped back:
  #   D: det(M)^(1/p) = det(D M D)^(1/p) / prod(D)^(2/p)
  #   A, I: trace(W M^-1) = trace(D W D (D M D)^-1), D W D divided by its size
  #   G: x' M^-1 x = (D x)' (D M D)^-1 (D x), the rows D x divided by their size
  #   alias: correlations do not change.
  diag_M <- diag(M)
  dd <- ifelse(diag_M > 0, 1 / sqrt(diag_M), 1)
  Ms <- M * outer(dd, dd)
  value <- switch(crit$name,
    D = .Call(crit_impl, Ms, NULL, NULL, 2L, TRUE) * exp(-2 * mean(log(dd))),
    A = , I = {
      Ws <- crit$W * outer(dd, dd)
      sw <- max(abs(Ws))
      # A singular M goes to the generalised inverse before the native
      # factorisation, which can pass a rank-deficient matrix on rounding
      # and return a finite value that is wrong (the c-optimal design of a
      # target dose, M of rank 2 of 3, read 200 for 400). (On the
      # unit-diagonal matrix: D (D M D)^- D is a generalised inverse of M,
      # and trace(W M^-) does not depend on which one when W lies in the
      # range of M.)
      v <- if (is_singular(Ms)) 0 else .Call(crit_impl, Ms, one_row, Ws / sw, 1L, TRUE) / sw
      if (v == 0) singular_linear_value(Ms, Ws) else v
    },
    G = {
      Xs <- sweep(X, 2, dd, "*")
      sx <- max(abs(Xs))
      if (!(sx > 0)) sx <- 1
      .Call(crit_impl, Ms, Xs / sx, NULL, 3L, FALSE) / sx^2
    },
    alias = {
      v <- .Call(crit_impl, Ms, NULL, NULL, 4L, TRUE)
      if (!is.finite(v) || is_singular(Ms)) 0 else v
    })
  loss <- if (crit$name == "alias") 1 - value else 1 / value
  c(value = value, loss = loss)
}

is_singular <- function(M) {
  ev <- eigen(M, symmetric = TRUE, only.values = TRUE)$values
  min(ev) <= 1e-12 * max(abs(ev))
}

# A c- or L-optimal design may leave M singular while every combination
# H'beta stays estimable (W = H H' lies in the range of M); its value then
# uses the generalised inverse.
singular_linear_value <- function(M, W) {
  e <- eigen(M, symmetric = TRUE)
  keep <- e$values > 1e-10 * max(e$values, 0)
  if (!any(keep)) return(0)
  V <- e$vectors[, keep, drop = FALSE]
  P <- tcrossprod(V)
  if (max(abs(W - P %*% W %*% P)) > 1e-8 * max(abs(W))) return(0)
  1 / sum(diag(crossprod(V, W %*% V)) / e$values[keep])
}

#' Criterion value of an information matrix or a design
#'
#' @param x a design (the result of \code{\link{approx_design}} or
#'   \code{\link{exact_design}}) or a p x p information matrix.
#' @param criterion one of \code{"D"}, \code{"A"}, \code{"I"}, \code{"G"},
#'   \code{"alias"}; for a design, its own criterion by default.
#' @param ... for \code{"A"}: \code{H}, a p x r matrix (or a vector) such that
#'   the criterion is \eqn{trace(H' M^{-1} H)} (default the identity; a vector
#'   gives c-optimality); for \code{"I"}: \code{region}, the p x p moment
#'   matrix of the region (default the average of \eqn{x x'} over the
#'   candidates); for \code{"G"} with a matrix: \code{X}, the candidate
#'   model matrix over which the variance is maximised (also the default
#'   region of \code{"I"}).
#' @return A named numeric vector: \code{value}, larger is better
#'   (\eqn{\det(M)^{1/p}}, \eqn{1/trace(W M^{-1})},
#'   \eqn{1/\max_x x'M^{-1}x}, and for alias one minus the mean over the
#'   parameter pairs of \eqn{|M_{ij}| / \sqrt{M_{ii} M_{jj}}}, the absolute
#'   correlation between the columns of the information matrix M itself,
#'   not between the parameter estimates, whose covariance is
#'   \eqn{M^{-1}}), and \code{loss}, the same criterion in its
#'   smaller-is-better form (the reciprocal; for alias, the mean absolute
#'   correlation). A singular matrix has value 0 (loss \code{Inf}; for alias
#'   loss 1). Values are computed on the matrix scaled to unit diagonal and
#'   mapped back, so they are right at any scale of the data.
#' @examples
#' t <- seq(-1, 1, length.out = 21)
#' X <- cbind(1, t, t^2)
#' M <- crossprod(X[c(1, 11, 21), ]) / 3
#' criterion_value(M, "D")        # (4/27)^(1/3)
#' criterion_value(M, "G", X = X) # 1/3
#' @export
criterion_value <- function(x, criterion = NULL, ...) {
  if (inherits(x, c("robust_design", "robust_exact_design"))) return(robust_criterion_value(x, criterion, ...))
  dots <- list(...)
  if (inherits(x, c("approx_design", "exact_design"))) {
    if (!is.null(dots$X)) stop_arg("X", "is taken from the design; do not pass it")
    crit <- if (is.null(criterion) && length(dots) == 0) x$criterion
            else criterion_setup(criterion %||% x$criterion$name, dots, x$X, "criterion_value")
    return(values_of_matrix(information_matrix(x), crit, x$X))
  }
  M <- check_psd(x, "x", NROW(x))
  if (is.null(criterion)) stop_arg("criterion", "must be given for an information matrix")
  X <- dots$X
  if (!is.null(X)) X <- check_matrix(X, "X", ncol = nrow(M))
  criterion <- check_string(criterion, "criterion", criteria)
  if (criterion == "G" && is.null(X)) stop_arg("X", "(the candidate model matrix) is needed for the G criterion")
  if (criterion == "I" && is.null(X) && is.null(dots$region))
    stop_arg("region", "(or the candidate model matrix 'X') is needed for the I criterion")
  dots$X <- NULL
  crit <- criterion_setup(criterion, dots, X %||% matrix(0, 1, nrow(M)), "criterion_value")
  values_of_matrix(M, crit, X)
}

#' Information matrix of a design
#'
#' @param design a result of \code{\link{approx_design}} or
#'   \code{\link{exact_design}}.
#' @param total for an exact design, the plain sum \eqn{\sum_t x_t x_t'} over
#'   its runs instead of the average.
#' @return The p x p information matrix \eqn{\sum_k w_k x_k x_k'} (for an
#'   exact design, the average over its runs, or for a grouped one its
#'   information per run), plus the ridge and prior of the problem.
#' @examples
#' d <- approx_design(~ x + I(x^2), candidate_grid(x = 21))
#' information_matrix(d)
#' @export
information_matrix <- function(design, total = FALSE) {
  check_design(design, "design")
  total <- check_flag(total, "total")
  if (inherits(design, "exact_design"))
    return(design$information / if (total) 1 else design$n)
  w <- design$weights
  if (anyNA(w)) stop_arg("design", "has no weights (its solve ended with status \"",
                         design$status, "\")")
  M <- weighted_information(design$X, w)
  dimnames(M) <- list(colnames(design$X), colnames(design$X))
  M + added_information(design$constraints, ncol(design$X))
}

# sum_k w_k x_k x_k' over the candidates with positive weight.
weighted_information <- function(X, w) {
  on <- which(w > 0)
  Xs <- X[on, , drop = FALSE]
  crossprod(Xs, Xs * w[on])
}

added_information <- function(con, p) {
  Q <- matrix(0, p, p)
  if (!is.null(con$prior)) Q <- Q + con$prior
  if (con$ridge > 0) Q <- Q + diag(con$ridge, p)
  Q
}

check_design <- function(design, name) {
  if (!inherits(design, c("approx_design", "exact_design")))
    stop_arg(name, "must be a result of approx_design() or exact_design(), not ", describe(design))
  invisible(design)
}

#' Variance function of a design
#'
#' The standardised variance \eqn{d(x) = x' M^{-1} x} of the predicted
#' response at each candidate point (or at new points).
#'
#' @param design a result of \code{\link{approx_design}} or
#'   \code{\link{exact_design}}.
#' @param newx a matrix of regression vectors (rows) to evaluate it at;
#'   by default the candidates of the design.
#' @return A numeric vector, one value per point. By the equivalence theorem
#'   its maximum over the candidates is p for a D-optimal design.
#' @examples
#' d <- approx_design(~ x + I(x^2), candidate_grid(x = 21))
#' max(variance_function(d))  # 3 = p
#' @export
variance_function <- function(design, newx = NULL) {
  check_design(design, "design")
  M <- information_matrix(design)
  X <- if (is.null(newx)) design$X else check_matrix(newx, "newx", ncol = ncol(design$X))
  R <- tryCatch(chol(M), error = function(e)
    stop("the information matrix of 'design' is singular: the variance is unbounded",
         call. = FALSE))
  colSums(backsolve(R, t(X), transpose = TRUE)^2)
}

# The optimal approximate design, without side constraints, for the
# candidates of `problem` (a list with X and candidates) and a criterion.
approx_reference <- function(problem, crit) {
  extra <- switch(crit$name, A = list(H = crit$H), I = list(region = crit$W), list())
  do.call(approx_design, c(list(problem$X, problem$candidates, crit$name), extra))
}

#' Efficiency of one design relative to another
#'
#' @param design a result of \code{\link{approx_design}} or
#'   \code{\link{exact_design}}.
#' @param reference the design to compare with (same candidates and model);
#'   by default the optimal approximate design for the same criterion,
#'   computed without side constraints (and without blocks or plots).
#' @param criterion the criterion of the comparison: one of \code{"D"},
#'   \code{"A"}, \code{"I"}, \code{"G"}; by default that of \code{design}.
#' @return The efficiency, the ratio of the larger-is-better criterion
#'   values (see \code{\link{criterion_value}}): 1 for a design as good as
#'   the reference, 0.5 for one that needs twice the runs to match it.
#'   Against the default reference the ratio is multiplied by the
#'   reference's certified \code{efficiency_bound}, which makes it a proven
#'   lower bound on the efficiency against the true optimum (never above
#'   1); \code{NA}, with a warning, when the reference is not certified.
#'   The information of a design in blocks, whole plots or groups has the
#'   block or plot effects eliminated (fixed blocks: effects summing to
#'   zero, the intercept at the average block; random effects: the
#'   generalised least squares information), and the reference is the
#'   optimal approximate design of independent runs: see
#'   \code{\link{summary.exact_design}}.
#' @examples
#' cand <- candidate_grid(x = 21)
#' opt <- approx_design(~ x + I(x^2), cand)
#' even <- approx_design(~ x + I(x^2), cand,
#'                       constraints = design_constraints(max_weight = 1/21))
#' efficiency(even, opt)
#' @export
efficiency <- function(design, reference = NULL, criterion = NULL) {
  if (inherits(design, c("robust_design", "robust_exact_design")) || inherits(reference, c("robust_design", "robust_exact_design")))
    return(robust_efficiency(design, reference))
  check_design(design, "design")
  crit_name <- check_string(criterion %||% design$criterion$name, "criterion",
                            c("D", "A", "I", "G"))
  crit <- if (crit_name == design$criterion$name) design$criterion
          else criterion_setup(crit_name, list(), design$X, "efficiency")
  certify <- is.null(reference)
  if (certify) {
    reference <- approx_reference(design, crit)
  } else {
    check_design(reference, "reference")
    if (!identical(dim(reference$X), dim(design$X)) ||
        max(abs(reference$X - design$X)) > 1e-12 * max(1, abs(design$X)))
      stop_arg("reference", "must be a design on the same candidates and model")
  }
  value_of <- function(d) values_of_matrix(information_matrix(d), crit, d$X)[["value"]]
  ratio <- value_of(design) / value_of(reference)
  if (!certify) return(ratio)
  certified_ratio(ratio, reference)
}

# A ratio against an approximate design that is meant as the optimum, as a
# proven lower bound: the optimum's value is at most the reference's value
# over its certified efficiency bound.
certified_ratio <- function(ratio, reference) {
  bound <- reference$efficiency_bound
  if (is.null(bound) || is.na(bound)) {
    warning("the optimal approximate design could not be certified (status \"",
            reference$status, "\"): no efficiency against it", call. = FALSE)
    return(NA_real_)
  }
  ratio * min(1, bound)
}
