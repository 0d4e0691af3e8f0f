# Generalised linear models as design models. The information of one
# observation at x is lambda(eta) f(x) f(x)' with eta = f(x)'beta and
# lambda = (dmu/deta)^2 / V(mu) (McCullagh and Nelder 1989, sec. 2.5), so a
# design for a GLM at a guess of beta is a design for the linear model whose
# rows are sqrt(lambda(eta_i)) f(x_i) (Khuri, Mukherjee, Sinha and Ghosh
# 2006): every route and certificate of the linear case applies to them.

#' A generalised linear model for design
#'
#' Describes a generalised linear model (a linear predictor given by a
#' model formula, a \code{family} with its link and variance) at anticipated
#' coefficients, for \code{\link{approx_design}}, \code{\link{exact_design}},
#' \code{\link{criterion_value}}, \code{\link{efficiency}} and
#' \code{\link{evaluate_model_design}}. The information of one run at
#' \eqn{x} is \eqn{\lambda(\eta) f(x) f(x)'}, \eqn{\eta = f(x)'\beta},
#' \eqn{\lambda = (d\mu/d\eta)^2 / V(\mu)} from the family's \code{mu.eta}
#' and \code{variance}; the designs are locally optimal at
#' \code{coefficients}.
#'
#' Several rows of coefficients (draws from a prior, or the points of a
#' parameter set) give a robust design: with \code{combine = "average"} the
#' pseudo-Bayesian criterion (the weighted average over the rows of
#' \eqn{\log\det M(\xi, \beta)} for D, of \eqn{trace M(\xi, \beta)^{-1}}
#' for A); with \code{combine = "maximin"} the standardized maximin D
#' criterion (the smallest D-efficiency of the design against each row's
#' own locally D-optimal design).
#'
#' A model with one row of coefficients goes wherever a model formula goes:
#' \code{\link{approx_design}} and \code{\link{exact_design}} (on
#' candidates, or on a \code{\link{factor_space}}, where the searches
#' check points of the space rather than solve exactly and the
#' approximate design's certificate is relative to the points searched)
#' use its rows of information (\code{\link{information_rows}})
#' in place of the model matrix, with every criterion, route and certificate
#' of the linear case. With several rows, \code{approx_design()} (criterion
#' \code{"D"} or \code{"A"} for \code{"average"}, \code{"D"} for
#' \code{"maximin"}) returns an object of class
#' \code{"robust_design"}: \code{weights}, \code{support}, \code{value} (the
#' averaged criterion, or the smallest log efficiency), \code{efficiency_bound}
#' (from the equivalence theorem of the averaged criterion, or the minimax
#' equivalence theorem with the returned \code{measure} on the parameter set,
#' computed on the returned weights over all candidates and rows),
#' \code{efficiencies} (maximin: the D-efficiency at each row against its own
#' locally optimal design), \code{max_violation} and \code{violated} (the
#' side constraints checked on the returned weights), \code{cost},
#' \code{status}, \code{optimal}. Its weights are found
#' by a log-barrier Newton method on a working set of candidates grown by the
#' native averaged kernel's pass over all candidates and rows.
#'
#' Pseudo-Bayesian designs take side constraints from
#' \code{\link{design_constraints}}: a \code{cost} with a \code{budget} or a
#' \code{cost_weight}, \code{max_weight}, \code{min_weight}, \code{groups}
#' with \code{group_totals}, whole-number equalities
#' (\code{equality_coefs}, \code{equality_targets}), \code{moments}, a
#' \code{ridge} and a \code{prior} matrix, each with the meaning it has for
#' a model with one row of coefficients (whose model matrix is its rows of
#' information, \code{\link{information_rows}}): a moment target fixes the
#' weighted mean of a column of the rows of information, here averaged over
#' the rows of coefficients with their \code{weights} (columns named as in
#' \code{information_rows()}); the ridge and the prior matrix are added to
#' the information matrix at every row of coefficients, in the units of the
#' rows of information; \code{cost_weight} maximises the criterion value
#' (D: the averaged \eqn{\log\det M} over p; A: one over the averaged
#' \eqn{trace M^{-1}}) less \code{cost_weight} times the average cost. A
#' prior with one row, or with equal rows, gives the locally optimal design
#' under the same constraints. Orthogonal pairs (\code{orthogonal}, and
#' \code{max_correlation} limits below 1e-4) and correlation limits hold at
#' every row of coefficients, for each row's information matrix plus the
#' prior: \eqn{M_{ij} + P_{ij} = 0}, one linear equality per row and pair,
#' and \eqn{|M_{ij}| \le f \sqrt{M_{ii} M_{jj}}}, one second-order cone
#' per row and pair (a log barrier in the Newton method, started from a
#' design with those pairs orthogonal at every row, else from the cones'
#' own phase one). Where no design meeting them is found the result says so
#' by a warning and \code{max_violation}. Standardized maximin designs take
#' a \code{cost} with a \code{budget}, \code{max_weight},
#' \code{min_weight}, \code{groups} with \code{group_totals}, whole-number
#' equalities, \code{moments} (of the rows of information averaged over the
#' rows of coefficients with equal weights; \code{weights} are not used),
#' a \code{ridge} and a \code{prior} matrix (added to every row's
#' information matrix, and to that of its reference design), and
#' orthogonal pairs and correlation limits on every row's information
#' matrix (as for pseudo-Bayesian designs: one linear row and one cone per
#' row and pair, each row's reference design under its own row's); a
#' \code{cost_weight} (no common unit with the smallest standardized
#' efficiency) is refused by name.
#' The barrier then carries log barriers for the weight bounds and the
#' budget and equality rows for the totals and equalities (reached from an
#' infeasible start), and the certificate is the general equivalence
#' theorem under linear constraints (Cook and Fedorov 1995): with \eqn{d}
#' the averaged sensitivities (computed with the ridge and prior added) and
#' \eqn{G} a Lagrangian upper bound on \eqn{\max_\xi d'(\xi - w)} over
#' the feasible designs, the D-efficiency is at least \eqn{\exp(-G/p)} and
#' the A-efficiency at least \eqn{1 - G/\Phi(w)}. With a
#' \code{cost_weight} the objective mixes criterion and cost, so, as for a
#' locally optimal design, there is no efficiency bound (\code{NA}, and
#' \code{optimal} \code{NA}); the bound on its gap to the optimum is
#' certified the same way and given in \code{bound_note}. A maximin design under constraints standardizes
#' each row against its own locally D-optimal design under the same
#' constraints (certified, its shortfall entering the bound), and its
#' certificate is the minimax equivalence theorem with \eqn{d} the
#' sensitivities \eqn{d_\lambda = \sum_k \lambda_k x_k' (M_k + P)^{-1} x_k}
#' averaged with the returned \code{measure} (the equalities entering
#' \eqn{G} with their multipliers): the smallest log efficiency
#' is within \eqn{\sum_k \lambda_k \psi_k - \min_k \psi_k + G/p} of the
#' best. \code{optimal} is
#' \code{TRUE} only when the returned weights meet every constraint to
#' 1e-6 and the bound reaches \code{control$min_efficiency}.
#' \code{\link{efficiency}} compares designs under such a criterion;
#' \code{\link{criterion_value}} gives its value (larger is better, with
#' \code{loss} its reciprocal: D, the prior's geometric mean of
#' \eqn{\det(M)^{1/p}}; A, one over the prior's mean of \eqn{trace M^{-1}};
#' maximin, the smallest D-efficiency over the parameter set), and
#' \code{\link{round_design}} rounds its weights to n runs: an exact design
#' (class \code{c("robust_exact_design", "exact_design")}) whose \code{value}
#' and \code{efficiency} (against the approximate design) are those of the
#' robust criterion, and whose \code{information} is that at the first row
#' of parameter values.
#'
#' On a \code{\link{factor_space}}, pseudo-Bayesian D and A designs
#' (\code{combine = "average"}) are made as at a single guess, with the
#' criterion averaged over the rows. \code{approx_design()} refines a grid
#' of the space: it solves the averaged criterion on the candidates, adds
#' the local maxima of the averaged sensitivity found by line searches over
#' the space, and repeats; the result (class \code{c("space_approx_design",
#' "robust_design")}) has an \code{efficiency_bound} from the averaged
#' equivalence theorem relative to the points searched only
#' (\code{bound_proven} \code{FALSE}, \code{optimal} \code{NA} at best).
#' \code{exact_design()} runs coordinate exchange on the prior's average
#' of \eqn{\log\det M_k} (D) or \eqn{trace M_k^{-1}} (A), each move scored
#' afresh; the result (class \code{c("space_exact_design",
#' "robust_exact_design", "exact_design")}) carries the pseudo-Bayesian
#' \code{value} and a status naming the points checked. Standardized
#' maximin D approximate designs (\code{combine = "maximin"}) on a space
#' standardize each row against its own locally D-optimal design found on
#' the space (by the refinement of a single guess), then refine a grid
#' with the maxima of \eqn{d_\lambda} for the design's \code{measure};
#' their \code{efficiencies} are against those designs, and their
#' \code{efficiency_bound} is the minimax equivalence theorem's
#' relative to the points searched, the references' own bounds (also
#' relative to their points searched, in \code{local_bounds}) entering it
#' (\code{bound_proven} \code{FALSE}, \code{optimal} \code{NA} at best).
#' Their exact designs are refused on a space: round the approximate
#' design (\code{\link{round_design}}) or pass a grid, e.g.
#' \code{candidate_grid(space, levels = 21)}.
#'
#' @param formula a one-sided formula of the linear predictor, evaluated on
#'   the candidates like \code{\link{model_matrix}} (e.g. \code{~ dose}).
#' @param family a \code{\link[stats]{family}} object such as
#'   \code{binomial()}, \code{binomial(link = "probit")},
#'   \code{binomial(link = "cloglog")}, \code{poisson()}, \code{Gamma(link =
#'   "log")}; or its name or function. Any family with \code{linkinv},
#'   \code{mu.eta} and \code{variance} serves, as long as the variance is
#'   positive at the candidates.
#' @param coefficients the anticipated coefficients: a numeric vector, one
#'   per column of the model matrix (named by column, or in its order); or a
#'   matrix or data frame with one row per draw of a prior (or point of a
#'   parameter set) and one column per coefficient.
#' @param weights optional weights of the rows of \code{coefficients}
#'   (non-negative, not all zero; normalised to sum 1); default the
#'   \code{"weights"} attribute of \code{coefficients} (as given by
#'   \code{\link{prior_quadrature}}), else equal.
#' @param combine how a criterion is combined over several rows of
#'   coefficients: \code{"average"} (pseudo-Bayesian) or \code{"maximin"}
#'   (standardized maximin D; \code{weights} are not used).
#' @return An object of class \code{c("glm_model", "design_model")}.
#' @seealso \code{\link{nonlinear_model}}, \code{\link{information_rows}}
#' @references McCullagh, P. and Nelder, J. A. (1989) \emph{Generalized Linear
#'   Models}, 2nd ed. Chapman and Hall. Chaloner, K. and Verdinelli, I.
#'   (1995) Bayesian experimental design: a review. \emph{Statistical
#'   Science} 10, 273--304. Cook, R. D. and Fedorov, V. (1995) Constrained
#'   optimization of experimental design. \emph{Statistics} 26, 129--178.
#' @examples
#' cand <- data.frame(dose = seq(-3, 3, length.out = 601))
#' m <- glm_model(~ dose, binomial(), coefficients = c(0, 1))
#' d <- approx_design(m, cand)
#' d$support            # doses -1.5434 and 1.5434, weights 1/2
#' # a prior of 200 draws: a pseudo-Bayesian D-optimal design
#' set.seed(1)
#' prior <- data.frame(a = rnorm(200, 0, 0.3), b = runif(200, 0.8, 1.5))
#' db <- approx_design(glm_model(~ dose, binomial(), prior), cand)
#' db$support
#' # the same prior with a cost that grows with the dose and a budget
#' dc <- approx_design(glm_model(~ dose, binomial(), prior), cand,
#'                     constraints = design_constraints(cost = 4 + cand$dose, budget = 3.5))
#' dc$cost
#' @export
glm_model <- function(formula, family = stats::binomial(), coefficients, weights = NULL,
                      combine = "average") {
  check_model_formula(formula, "formula")
  family <- check_family(family)
  if (missing(coefficients))
    stop_arg("coefficients", "(the anticipated coefficients of the linear predictor) must be given")
  weights <- weights %||% attr(coefficients, "weights")  # a prior_quadrature() rule
  values <- check_parameter_values(coefficients, "coefficients", require_names = FALSE)
  structure(list(formula = formula, family = family, values = values,
                 weights = check_draw_weights(weights, nrow(values)),
                 combine = check_string(combine, "combine", c("average", "maximin"))),
            class = c("glm_model", "design_model"))
}

check_family <- function(family) {
  if (is.character(family) && length(family) == 1 && !is.na(family)) {
    fun <- tryCatch(get(family, mode = "function", envir = parent.frame(2)),
                    error = function(e) NULL)
    if (is.null(fun)) stop_arg("family", "names no family function (\"", family, "\")")
    family <- fun
  }
  if (is.function(family))
    family <- tryCatch(family(), error = function(e)
      stop_arg("family", "could not be called without arguments: ", conditionMessage(e)))
  if (!inherits(family, "family"))
    stop_arg("family", "must be a family object such as binomial(), binomial(link = \"probit\")",
             " or poisson(), not ", describe(family))
  needed <- c("linkinv", "mu.eta", "variance")
  lacking <- needed[!vapply(needed, function(f) is.function(family[[f]]), logical(1))]
  if (length(lacking))
    stop_arg("family", "(", family$family, ") is not supported: it has no ",
             paste0("'", lacking, "'", collapse = ", "), " function")
  family
}

# lambda(eta) = mu.eta(eta)^2 / variance(mu), checked: a link whose mean
# leaves the family's range (binomial with the log link at eta > 0) gives
# a variance that is not positive.
glm_weights <- function(family, eta) {
  if (has_canonical_link(family)) {
    # with the canonical link d mu / d eta = V(mu), so lambda = mu.eta(eta):
    # one pass over the predictors instead of five (McCullagh and Nelder
    # 1989, sec. 2.2.4)
    lambda <- family$mu.eta(eta)
    if (length(lambda) == length(eta) && isTRUE(min(lambda) > 0) && is.finite(max(lambda))) {
      dim(lambda) <- dim(eta)
      return(lambda)
    }
  }
  mu <- family$linkinv(eta)
  v <- family$variance(mu)
  lambda <- family$mu.eta(eta)^2 / v
  # one pass each over millions of entries when all is well
  if (length(v) == length(lambda) && isTRUE(min(v) > 0) && is.finite(max(v)) &&
      is.finite(sum(lambda)))
    return(lambda)
  bad <- !is.finite(lambda) | !is.finite(v) | v <= 0 | lambda < 0
  if (any(bad)) {
    k <- which(bad)[1]
    at <- arrayInd(k, c(NROW(eta), NCOL(eta)))
    stop_arg("coefficients", "give, with the ", family$family, " family and its '", family$link,
             "' link, a mean of ", format(signif(mu[k], 4)), " and a variance of ",
             format(signif(v[k], 4)), " at candidate ", at[1],
             if (NCOL(eta) > 1) paste0(" for row ", at[2], " of the coefficients"),
             " (linear predictor ",
             format(signif(eta[k], 4)), "); this family and link are not supported there")
  }
  lambda
}

# R's binomial and Poisson families (and their quasi- forms) with their
# canonical links, whose mu.eta is the variance at the mean.
has_canonical_link <- function(family) {
  canonical <- c(binomial = "logit", quasibinomial = "logit", poisson = "log", quasipoisson = "log")
  isTRUE(canonical[family$family] == family$link)
}

# The model matrix F of the linear predictor and the coefficients as a K x p
# matrix in its columns' order.
glm_parts <- function(model, candidates) {
  F <- model_matrix(model$formula, candidates)
  list(F = F, B = align_parameters(model$values, colnames(F), "coefficients"))
}

glm_rows <- function(model, candidates, draw = 1L) {
  parts <- glm_parts(model, candidates)
  lambda <- glm_weights(model$family, drop(parts$F %*% parts$B[draw, ]))
  parts$F * sqrt(lambda)
}

# All draws at once, as an N x S x p array (the layout of the native
# averaged kernel: candidate i at draw s is G[i, s, ]); one matrix product
# gives every linear predictor.
glm_row_array <- function(model, candidates) {
  parts <- glm_parts(model, candidates)
  F <- parts$F
  S <- nrow(parts$B)
  root <- sqrt(glm_weights(model$family, F %*% t(parts$B)))
  G <- vapply(seq_len(ncol(F)), function(j) root * F[, j], root)
  dim(G) <- c(nrow(F), S, ncol(F))
  dimnames(G) <- list(NULL, NULL, colnames(F))
  G
}
