# Nonlinear mean functions as design models. With homoscedastic errors the
# information of one observation at x is g(x) g(x)' with g the gradient of
# the mean in the parameters at the guess (Box and Lucas 1959; Atkinson,
# Donev and Tobias 2007, ch. 17): a design at the guess is a design for the
# linear model with rows g(x_i). The gradient is R's symbolic deriv(),
# checked against central differences once per evaluation.

#' A nonlinear mean function for design
#'
#' Describes a nonlinear regression model \eqn{y = \eta(x, \theta) +
#' \varepsilon} with constant error variance, for
#' \code{\link{approx_design}}, \code{\link{exact_design}},
#' \code{\link{criterion_value}}, \code{\link{efficiency}} and
#' \code{\link{evaluate_model_design}}. The information of one run at
#' \eqn{x} is \eqn{g g'} with \eqn{g = \partial\eta(x, \theta)/\partial\theta}
#' at the guess, by R's symbolic \code{\link[stats]{deriv}} (checked against
#' central finite differences at each use). Several rows of
#' \code{parameters} give a pseudo-Bayesian (\code{combine = "average"}) or
#' standardized maximin D (\code{combine = "maximin"}) design, as for
#' \code{\link{glm_model}} (both on a \code{\link{factor_space}} too;
#' pseudo-Bayesian designs with side constraints: a budget or a cost weight,
#' weight bounds, group totals, whole-number equalities, moments of the
#' gradient rows averaged over the rows of \code{parameters}, a ridge, a
#' prior matrix, and orthogonal pairs and correlation limits on every row;
#' maximin designs with a budget, weight bounds, group totals, whole-number
#' equalities, moments of the gradient rows averaged over the rows with
#' equal weights, a ridge, a prior matrix, and orthogonal pairs and
#' correlation limits on every row).
#'
#' @param formula a one-sided formula of the mean, in the factors (columns
#'   of the candidates) and the parameters, e.g.
#'   \code{~ e0 + emax * dose / (ed50 + dose)}. It may use the functions
#'   \code{deriv()} knows (\code{exp}, \code{log}, \code{sqrt}, \code{^},
#'   \code{pnorm}, ...).
#' @param parameters the guess: a named numeric vector, one value per
#'   parameter of the formula; or a matrix or data frame with named columns,
#'   one row per draw of a prior (or point of a parameter set).
#' @param weights,combine as for \code{\link{glm_model}}.
#' @return An object of class \code{c("nonlinear_model", "design_model")}.
#' @references Box, G. E. P. and Lucas, H. L. (1959) Design of experiments in
#'   non-linear situations. \emph{Biometrika} 46, 77--90. Dette, H., Kiss, C.,
#'   Bevanda, M. and Bretz, F. (2010) Optimal designs for the EMAX,
#'   log-linear and exponential models. \emph{Biometrika} 97, 513--518.
#' @examples
#' emax <- nonlinear_model(~ e0 + emax * dose / (ed50 + dose),
#'                         parameters = c(e0 = 0, emax = 1, ed50 = 25))
#' d <- approx_design(emax, data.frame(dose = seq(0, 150, by = 1.25)))
#' d$support  # doses 0, 150 ed50 / (2 ed50 + 150) = 18.75 and 150, weights 1/3
#' # the same on the interval itself (certificate relative to the points searched)
#' approx_design(emax, factor_space(dose = c(0, 150)))$support
#' @export
nonlinear_model <- function(formula, parameters, weights = NULL, combine = "average") {
  check_model_formula(formula, "formula")
  if (missing(parameters))
    stop_arg("parameters", "(the guess of the parameters, named) must be given")
  weights <- weights %||% attr(parameters, "weights")  # a prior_quadrature() rule
  values <- check_parameter_values(parameters, "parameters", require_names = TRUE)
  names_used <- all.vars(formula)
  unused <- setdiff(colnames(values), names_used)
  if (length(unused))
    stop_arg("parameters", "names ", paste0("'", unused, "'", collapse = ", "),
             ", which the formula does not use")
  factors <- setdiff(names_used, colnames(values))
  gradient <- tryCatch(
    stats::deriv(formula, colnames(values), function.arg = c(factors, colnames(values))),
    error = function(e) stop_arg("formula", "cannot be differentiated by deriv(): ",
                                 conditionMessage(e)))
  environment(gradient) <- environment(formula) %||% globalenv()
  structure(list(formula = formula, parameters = colnames(values), factors = factors,
                 gradient = gradient, values = values,
                 weights = check_draw_weights(weights, nrow(values)),
                 combine = check_string(combine, "combine", c("average", "maximin"))),
            class = c("nonlinear_model", "design_model"))
}

# The mean and its gradient (N x p) at the parameter values theta.
nonlinear_eval <- function(model, candidates, theta) {
  args <- c(factor_columns(model, candidates), as.list(theta))
  # (a NaN is reported by the caller's check, with its candidate)
  out <- tryCatch(suppressWarnings(do.call(model$gradient, args)), error = function(e)
    stop_arg("formula", "cannot be evaluated on the candidates: ", conditionMessage(e)))
  n <- nrow(candidates)
  value <- rep_len(as.vector(out), n)
  g <- attr(out, "gradient")
  g <- matrix(g, nrow = n, ncol = length(theta), byrow = nrow(g) == 1 && n > 1)
  colnames(g) <- names(theta)
  list(value = value, gradient = g)
}

factor_columns <- function(model, candidates) {
  candidates <- check_candidates(candidates)
  env <- environment(model$formula) %||% globalenv()
  lapply(stats::setNames(nm = model$factors), function(v) {
    if (v %in% names(candidates)) {
      x <- candidates[[v]]
      if (!is.numeric(x))
        stop_arg("candidates", "column '", v, "' must be numeric for a nonlinear model")
      return(x)
    }
    if (exists(v, envir = env, mode = "numeric")) return(get(v, envir = env, mode = "numeric"))
    stop_arg("formula", "uses '", v, "', which is neither a parameter nor a column of 'candidates'")
  })
}

nonlinear_rows <- function(model, candidates, draw = 1L, check = TRUE) {
  theta <- model$values[draw, ]
  ev <- nonlinear_eval(model, candidates, theta)
  check_model_values(ev$gradient, "formula")
  if (check) check_gradient(model, candidates, theta, ev)
  check_gradient_not_zero(ev$gradient, theta, draw, nrow(model$values))
  ev$gradient
}

# A parameter the mean does not move with at the guess (emax = 0 leaves
# ed50 without effect) cannot be estimated by any design.
check_gradient_not_zero <- function(g, theta, draw, draws) {
  zero <- colSums(abs(g)) == 0
  if (any(zero))
    stop_arg("parameters", "give a gradient of the mean in '", colnames(g)[which(zero)[1]],
             "' that vanishes at every candidate",
             if (draws > 1) paste0(" (row ", draw, ")"), " at ",
             paste0(names(theta), " = ", format(signif(theta, 4)), collapse = ", "),
             ": no design can estimate it there")
  invisible()
}

# Central differences at up to 25 candidates spread over the set; the step
# is relative to each parameter's size, the tolerance to the gradient's.
check_gradient <- function(model, candidates, theta, ev) {
  pick <- unique(round(seq(1, nrow(candidates), length.out = min(25L, nrow(candidates)))))
  sub <- candidates[pick, , drop = FALSE]
  g <- ev$gradient[pick, , drop = FALSE]
  size_f <- max(abs(ev$value[pick]))
  for (j in seq_along(theta)) {
    h <- 1e-5 * (if (theta[j] != 0) abs(theta[j]) else 1)
    up <- down <- theta
    up[j] <- theta[j] + h
    down[j] <- theta[j] - h
    fd <- (nonlinear_eval(model, sub, up)$value - nonlinear_eval(model, sub, down)$value) / (2 * h)
    tol <- 1e-4 * max(abs(g[, j])) + 1e-8 * size_f / h
    err <- max(abs(fd - g[, j]))
    if (!is.finite(err) || err > tol)
      stop_arg("formula", "has a gradient in '", names(theta)[j], "' that central differences ",
               "do not confirm at the guess (largest difference ", signif(err, 3), ")")
  }
  invisible()
}

# All draws: an N x S x p array (candidate i at draw s is G[i, s, ]). The
# gradient is evaluated for blocks of draws at once (the candidates
# repeated, each parameter constant within a draw), about a million points
# per call; the difference check and the vanishing-gradient check run on
# the first draw (a later draw that leaves a parameter inestimable is found
# by the averaged kernel's singular count).
nonlinear_row_array <- function(model, candidates) {
  S <- nrow(model$values)
  first <- nonlinear_rows(model, candidates, 1L)
  N <- nrow(first)
  p <- ncol(first)
  G <- matrix(0, N * S, p, dimnames = list(NULL, colnames(first)))
  G[seq_len(N), ] <- first
  columns <- factor_columns(model, candidates)
  block <- max(1L, floor(1e6 / N))
  for (a in if (S > 1) seq(2L, S, by = block) else integer()) {
    draws <- a:min(S, a + block - 1L)
    args <- c(lapply(columns, rep, times = length(draws)),
              lapply(model$parameters, function(j) rep(model$values[draws, j], each = N)))
    out <- tryCatch(suppressWarnings(do.call(model$gradient, args)), error = function(e)
      stop_arg("formula", "cannot be evaluated on the candidates: ", conditionMessage(e)))
    g <- attr(out, "gradient")
    G[(a - 1L) * N + seq_len(N * length(draws)), ] <-
      if (nrow(g) == 1) rep(g, each = N * length(draws)) else g
  }
  # one sum finds any non-finite entry (or an overflow, looked at entry-wise)
  if (!is.finite(sum(G)) && any(!is.finite(G))) {
    at <- arrayInd(which(!is.finite(G))[1], c(N, S, p))
    stop_arg("parameters", "give a non-finite gradient in '", colnames(first)[at[3]],
             "' at candidate ", at[1], " (row ", at[2], ")")
  }
  dim(G) <- c(N, S, p)
  G
}
