# Evaluation of a given design: power, variance inflation, correlations
# and aliasing of the estimates, prediction variance over a region and
# efficiencies. Works for exact designs, rounded approximate designs and
# any data frame of runs with a model formula.

#' Evaluate a design: power, VIFs, correlations, aliasing, prediction variance
#'
#' Answers the questions asked of a design before an experiment is run:
#' will it detect the effects of interest (power), which estimates are
#' correlated or confounded (variance inflation, correlations, alias
#' matrix), how well it predicts across the region (prediction variance
#' and its fraction-of-design-space curve) and how efficient it is.
#'
#' \strong{Coding.} Numeric factors are coded to \eqn{[-1, 1]} before the
#' model formula is evaluated: by the range of the candidates for an exact
#' design, else by the range of \code{region} when it is a data frame, else
#' by the range of the runs (see \code{$coding} of the result). Power and
#' coefficients therefore refer to coded factors, and raw units (a
#' temperature in kelvin, a concentration in mol/l) give the same
#' evaluation as coded ones. \code{coded = FALSE} evaluates the formula on
#' the factors as they are.
#'
#' \strong{Power.} Each parameter's two-sided t test at level \code{alpha}
#' has power \eqn{P(|T| > t_{1-\alpha/2,\nu})} with \eqn{T} noncentral t
#' with \eqn{\nu} degrees of freedom and noncentrality
#' \eqn{\beta_j / (\sigma \sqrt{v_{jj}})}, where \eqn{v_{jj}\sigma^2} is the
#' variance of the estimate. By default every factor changes the response
#' by the same \eqn{\Delta = } \code{effect_size}\eqn{\sigma}: a numeric
#' factor coded to \eqn{[-1, 1]} by \eqn{\Delta} between the low and the
#' high end of its range (coefficient \eqn{\Delta / 2}); a categorical
#' factor with the largest difference between its level means equal to
#' \eqn{\Delta}, whatever the contrasts: its first level at one mean and
#' every other level \eqn{\Delta} above it (with the default treatment
#' contrasts, coefficient \eqn{\Delta} for each level against the first;
#' with other contrasts, the coefficients that give these level means).
#' A two-level categorical factor and a two-level numeric factor with the
#' same split of the runs therefore get the same power. Interactions and
#' powers get \eqn{\Delta / 2} per parameter. Given \code{coefficients}
#' (in the response's units, on the coded factors), those are used
#' instead. The effect power of a model term (all its
#' parameters at once, e.g. the \eqn{k - 1} contrasts of a categorical
#' factor with k levels) is that of the F test with the term's number of
#' parameters q as numerator degrees of freedom and noncentrality
#' \eqn{\beta_T' V_{TT}^{-1} \beta_T / \sigma^2}. For a term with one
#' parameter it equals the parameter's power.
#'
#' \strong{Degrees of freedom.} Independent runs, with or without fixed
#' blocks: \eqn{\nu = n - p}, p counting the block parameters. Random
#' blocks or whole plots (a random effect per group of runs with variance
#' \code{eta}\eqn{\sigma^2}): the estimates are generalised least squares,
#' with variance \eqn{(X'V^{-1}X)^{-1}\sigma^2}, \eqn{V = I + \eta Z Z'};
#' a parameter whose column is constant within every group (whole-plot
#' parameter, and the intercept) is tested against \eqn{w - p_w} degrees of
#' freedom, w groups and \eqn{p_w} such parameters; the other (sub-plot)
#' parameters against \eqn{n - w - (p - p_w)}. A term counts as whole-plot
#' when all its parameters are. A test without degrees of freedom has power
#' \code{NA}.
#'
#' \strong{Prediction variance} at a point \eqn{x} of the region is
#' \eqn{f(x)'(X'V^{-1}X)^{-1}f(x)} (in units of \eqn{\sigma^2}; with fixed
#' blocks, at the average block), the scaled prediction variance n times
#' that. The fraction-of-design-space curve gives, for each fraction
#' \eqn{u} of the region, the scaled variance that \eqn{u} of the region
#' does not exceed.
#'
#' \strong{Efficiencies.} Per run, from the information per run
#' \eqn{M = X'V^{-1}X / n} of the model parameters (fixed blocks
#' eliminated with effects summing to zero, so the intercept is the
#' average block's level; random blocks or whole plots through
#' \eqn{V}):
#' D: \eqn{\det(M)^{1/p}}; A: \eqn{p / trace(M^{-1})}; G: \eqn{p / \max_x
#' n f(x)'(X'V^{-1}X)^{-1}f(x)}, p over the largest scaled prediction
#' variance over the region (Atkinson, Donev and Tobias 2007, Optimum
#' Experimental Designs, with SAS, section 10.7); I: one over the
#' mean scaled prediction variance over the region. D and A are 1 for an
#' orthogonal two-level design at \eqn{\pm 1}; G is 1 where the largest
#' scaled variance attains its lower bound p. The largest variance is
#' exact over a finite region (the candidates, or \code{region});
#' over the box of the runs (the default region of a data frame) and over
#' the factor space of a design made on one, it is an upper bound proven by
#' the Bernstein expansion of the variance function (a polynomial there), so
#' G per run is a proven lower bound of the true G-efficiency, at most 1;
#' for a model that is not a polynomial it is the largest variance found at
#' the box's corners, the runs and by local ascent, and the note says it is
#' not proven.
#' A design made on a \code{\link{factor_space}} is evaluated against its
#' space: I per run over the uniform distribution on the space (exact
#' moments on boxes and simplices), relative D, A, I against
#' \code{approx_design()} on the space, as the ratio of values times the
#' reference's efficiency bound (a lower bound of the true relative
#' efficiency), and relative G equal to G per run (the G-optimal
#' approximate design has largest scaled variance p). Relative, for a
#' design on candidates: the same criterion
#' against the optimal approximate design of independent runs on the
#' candidates of an exact design, computed with \code{\link{approx_design}}
#' and multiplied by its certified efficiency bound, so that the figure is
#' a proven lower bound (at most 1); the same figure as
#' \code{\link{efficiency}} of the design. For runs in blocks or whole
#' plots the information above is compared with that of independent runs:
#' no blocked or split-plot design has more, so the figure is also a lower
#' bound on the efficiency against the best design with the same structure
#' (see \code{\link{summary.exact_design}}). \code{NA} with the reason
#' when there are no candidates or the reference is not certified optimal.
#'
#' @param design a result of \code{\link{exact_design}} or
#'   \code{\link{round_design}}, a result of \code{\link{approx_design}}
#'   (then rounded to \code{n} runs by \code{\link{round_design}}), or a
#'   data frame of runs, one row per run, with a column per factor.
#' @param model a one-sided model formula; needed for a data frame, and
#'   replaces the model of a design when given.
#' @param n the number of runs an approximate design is rounded to.
#' @param alpha the level of the tests, in (0, 1).
#' @param effect_size the change of the response, in standard deviations,
#'   that each factor makes (> 0): between the low and high end of a
#'   numeric factor's coded range, between the farthest level means of a
#'   categorical factor (see Power).
#' @param sigma the standard deviation of the error (> 0); matters only
#'   for \code{coefficients}.
#' @param coefficients anticipated coefficients, one per parameter of the
#'   model (named by parameter, or in the model matrix's order), used for
#'   power instead of \code{effect_size}.
#' @param alias_model a one-sided formula of the terms that may be active
#'   although not in the model; default all two-factor interactions of the
#'   model's factors.
#' @param region the points the prediction variance is summarised over:
#'   a data frame of factor values (raw units, like the runs); default the
#'   candidates of an exact design, or a uniform sample of 5000 points of
#'   the factor box (the range of the runs; levels of categorical factors
#'   drawn with equal chance), drawn without touching the caller's random
#'   number stream.
#' @param blocks,whole_plots for a data frame: one block, or whole-plot,
#'   label per run. A design carries its own (its \code{design} data frame's
#'   columns \code{block}, \code{whole_plot} or \code{group}).
#' @param block_effects \code{"fixed"} (block indicator columns with
#'   sum-to-zero coding are added to the model; the intercept stays) or
#'   \code{"random"}.
#' @param eta the ratio of the variance of a random block or whole plot to
#'   the error variance (\eqn{\ge 0}).
#' @param coded code numeric factors to \eqn{[-1, 1]} (see Coding).
#' @param relative compute the efficiencies relative to the optimal
#'   approximate design where the candidates are known (solves up to four
#'   approximate designs).
#' @return An object of class \code{"design_evaluation"}: a list with
#'   \code{parameters} (one row per parameter: term, variance of the
#'   estimate in units of \eqn{\sigma^2}, VIF, degrees of freedom, power),
#'   \code{terms} (one row per term: parameters, degrees of freedom, effect
#'   power), \code{correlation} (of the estimates), \code{alias} (the alias
#'   matrix, model parameters by alias terms), \code{prediction} (minimum,
#'   mean and quantiles of the prediction variance over the region's
#'   points, its largest value found over the region, \code{max}, and a
#'   proven upper bound of it, \code{max_bound}, \code{NA} where none is
#'   proven; see Efficiencies), \code{fds} (the curve: \code{fraction}, \code{variance},
#'   \code{scaled}), \code{efficiency} (per run and relative, with notes),
#'   \code{vcov} (the variance matrix of the estimates over
#'   \eqn{\sigma^2}), \code{n}, \code{p}, \code{alpha}, \code{effect_size},
#'   \code{sigma}, \code{coding}, \code{region_note}, \code{structure}
#'   (blocks and whole plots) and the \code{runs}.
#' @seealso \code{\link{compare_designs}}, \code{\link{plot.design_evaluation}}
#' @examples
#' runs <- expand.grid(x1 = c(-1, 1), x2 = c(-1, 1), x3 = c(-1, 1))
#' ev <- evaluate_design(runs, ~ x1 + x2 + x3)
#' ev
#' summary(ev)
#' # raw units and a categorical factor
#' runs <- data.frame(temp = rep(c(150, 200), 6), catalyst = rep(c("A", "B", "C"), each = 4))
#' evaluate_design(runs, ~ temp + catalyst)$terms
#' # an exact design from the package
#' d <- exact_design(~ x1 + x2 + I(x1^2), candidate_grid(x1 = 5, x2 = 5), n = 8, restarts = 2)
#' evaluate_design(d, relative = FALSE)
#' @export
evaluate_design <- function(design, model = NULL, n = NULL, alpha = 0.05, effect_size = 2,
                            sigma = 1, coefficients = NULL, alias_model = NULL, region = NULL,
                            blocks = NULL, block_effects = "fixed", whole_plots = NULL,
                            eta = 1, coded = TRUE, relative = TRUE) {
  if (uses_design_model(design, model))
    return(evaluate_model_design(design, model, n, sigma = sigma, alpha = alpha))
  alpha <- check_number(alpha, "alpha", 0, 1, lower_open = TRUE, upper_open = TRUE)
  effect_size <- check_number(effect_size, "effect_size", 0, Inf, lower_open = TRUE)
  sigma <- check_number(sigma, "sigma", 0, Inf, lower_open = TRUE)
  coded <- check_flag(coded, "coded")
  relative <- check_flag(relative, "relative")
  src <- design_source(design, model, n, blocks, block_effects, whole_plots, eta)
  if (!is.null(alias_model) && (!inherits(alias_model, "formula") || length(alias_model) != 2))
    stop_arg("alias_model", "must be a one-sided formula such as ~ (x1 + x2 + x3)^2, not ",
             describe(alias_model))
  if (!is.null(region)) region <- check_region(region, src)
  coding <- factor_coding(src, region, coded)
  fit <- model_columns(src, coding, region)
  fit <- add_block_columns(fit, src)
  info <- gls_information(fit, src)
  V <- estimate_variance(info$M, fit$X)
  p_all <- ncol(fit$X)
  model_cols <- which(fit$term != "block")
  df <- test_df(fit, src, info)
  beta <- anticipated_coefficients(coefficients, colnames(fit$X)[model_cols],
                                   default_coefficients(fit, model_cols, effect_size * sigma))
  parameters <- parameter_table(fit, V, info, model_cols, df, beta, sigma, alpha)
  terms <- term_table(fit, V, model_cols, df, beta, sigma, alpha)
  pv <- prediction_variance(fit$R, V)
  n_runs <- nrow(fit$X)
  Vm <- V[model_cols, model_cols, drop = FALSE]
  peak <- region_peak(src, fit, coding, Vm, pv,
                      prediction_variance(fit$X[, model_cols, drop = FALSE], Vm))
  ev <- structure(list(
    parameters = parameters, terms = terms,
    correlation = stats::cov2cor(Vm),
    alias = alias_matrix(fit, info, V, src, coding, alias_model),
    prediction = prediction_summary(pv, peak),
    fds = fds_curve(pv, n_runs),
    efficiency = design_efficiencies(Vm, pv, n_runs, src, fit, relative, peak, coding),
    vcov = Vm, n = n_runs, p = length(model_cols), p_total = p_all,
    alpha = alpha, effect_size = effect_size, sigma = sigma,
    coefficients = beta, default_effect = is.null(coefficients), coding = coding$table,
    region_note = fit$region_note,
    structure = describe_structure(src), df = df,
    runs = src$runs, model = src$model),
    class = "design_evaluation")
  ev
}

# ---------------------------------------------------------------------------
# The runs, the model and the run structure of each kind of input.

design_source <- function(design, model, n, blocks, block_effects, whole_plots, eta) {
  if (!is.null(model) && !inherits(model, "formula"))
    stop_arg("model", "must be a one-sided model formula such as ~ x1 + x2, not ",
             describe(model))
  if (!is.null(model) && length(model) != 2)
    stop_arg("model", "must be a one-sided formula such as ~ x1 + x2 (no response)")
  if (inherits(design, "approx_design")) {
    if (is.null(n)) stop_arg("n", "(the number of runs to round the approximate design to) must be given")
    design <- round_design(design, n)
  } else if (!is.null(n)) {
    stop_arg("n", "is only for an approximate design, which is rounded to n runs")
  }
  if (inherits(design, "exact_design")) return(exact_source(design, model, blocks, whole_plots))
  if (!is.data.frame(design))
    stop_arg("design", "must be a result of exact_design(), round_design() or approx_design(), ",
             "or a data frame of runs, not ", describe(design))
  if (is.null(model)) stop_arg("model", "(a one-sided formula) must be given for a data frame of runs")
  if (nrow(design) < 1) stop_arg("design", "must have at least one run")
  check_model_variables(model, design, "design")
  n <- nrow(design)
  list(runs = design, model = model, X = NULL, candidates = NULL,
       blocks = check_run_labels(blocks, "blocks", n),
       block_effects = check_string(block_effects, "block_effects", c("fixed", "random")),
       whole_plots = check_run_labels(whole_plots, "whole_plots", n),
       eta = check_number(eta, "eta", 0, Inf))
}

exact_source <- function(design, model, blocks, whole_plots) {
  if (!is.null(blocks) || !is.null(whole_plots))
    stop_arg(if (is.null(blocks)) "whole_plots" else "blocks",
             "is taken from the design; give it only with a data frame of runs")
  runs <- design$design
  factors <- names(design$candidates)
  model <- model %||% design$model
  X <- NULL
  if (is.null(model)) {
    X <- design_runs_matrix(design)  # fixed runs away from the candidates included
  } else {
    check_model_variables(model, design$candidates, "design")
  }
  whole <- runs$whole_plot %||% (if (!is.null(design$groups)) runs$group)
  effects <- design$block_effects %||% "fixed"
  eta <- design$eta %||% design$groups$eta %||% 1
  list(runs = runs[, factors, drop = FALSE], model = model, X = X,
       candidates = design$candidates, candidate_X = if (is.null(model)) design$X,
       space = if (!is.null(model)) design$space,
       blocks = runs$block, block_effects = effects, whole_plots = whole, eta = eta)
}

check_model_variables <- function(model, data, name) {
  vars <- all.vars(model)
  env <- environment(model) %||% globalenv()
  missing <- vars[!vars %in% names(data) & !vapply(vars, exists, logical(1), envir = env)]
  if (length(missing))
    stop_arg(name, "has no column ", paste0("'", missing, "'", collapse = ", "),
             " for the model's variable", if (length(missing) > 1) "s")
}

check_run_labels <- function(x, name, n) {
  if (is.null(x)) return(NULL)
  if (!is.atomic(x) || is.matrix(x) || length(x) != n)
    stop_arg(name, "must be a vector with one label per run (", n, "), not ", describe(x))
  if (anyNA(x)) stop_arg(name, "must not contain NA (entry ", which(is.na(x))[1], ")")
  x
}

check_region <- function(region, src) {
  if (!is.data.frame(region))
    stop_arg("region", "must be a data frame of points (factor values), not ", describe(region))
  if (nrow(region) < 1) stop_arg("region", "must have at least one point")
  if (is.null(src$model))
    stop_arg("region", "needs a model formula; the design's model is a matrix")
  check_model_variables(src$model, region, "region")
  for (v in intersect(all.vars(src$model), names(src$runs)))
    if (is.numeric(src$runs[[v]]) && !is.numeric(region[[v]]))
      stop_arg("region", "must have numeric values of factor '", v, "', like the runs")
  region
}

# ---------------------------------------------------------------------------
# Coding of numeric factors to [-1, 1].

factor_coding <- function(src, region, coded) {
  if (is.null(src$model)) return(list(table = NULL))
  vars <- intersect(all.vars(src$model), names(src$runs))
  numeric_vars <- vars[vapply(src$runs[vars], is.numeric, logical(1))]
  if (!coded || !length(numeric_vars)) return(list(table = NULL))
  ref <- src$candidates %||% region %||% src$runs
  basis <- if (!is.null(src$candidates)) "candidates" else if (!is.null(region)) "region"
           else "runs"
  for (v in numeric_vars) {
    if (any(!is.finite(src$runs[[v]])))
      stop_arg("design", "has non-finite values of factor '", v, "'")
    if (!is.null(region) && is.numeric(region[[v]]) && any(!is.finite(region[[v]])))
      stop_arg("region", "has non-finite values of factor '", v, "'")
  }
  low <- vapply(numeric_vars, function(v) min(ref[[v]], src$runs[[v]]), numeric(1))
  high <- vapply(numeric_vars, function(v) max(ref[[v]], src$runs[[v]]), numeric(1))
  list(table = data.frame(factor = numeric_vars, low = low, high = high, basis = basis,
                          row.names = NULL))
}

apply_coding <- function(data, table) {
  if (is.null(table)) return(data)
  for (k in seq_len(nrow(table))) {
    v <- table$factor[k]
    mid <- (table$low[k] + table$high[k]) / 2
    half <- (table$high[k] - table$low[k]) / 2
    data[[v]] <- (data[[v]] - mid) / (if (half > 0) half else 1)
  }
  data
}

# ---------------------------------------------------------------------------
# Model matrices of the runs and of the region, with the term of each column.

model_columns <- function(src, coding, region) {
  if (is.null(src$model)) {
    X <- src$X
    return(list(X = X, term = colnames(X), R = src$candidate_X, C = src$candidate_X,
                region_note = paste(nrow(src$candidate_X), "candidates"),
                terms = NULL, intercept = FALSE, xlev = NULL))
  }
  runs <- apply_coding(src$runs, coding$table)
  frame <- tryCatch(stats::model.frame(src$model, runs, na.action = stats::na.fail),
                    error = function(e) stop_arg("model", "cannot be evaluated on the runs: ",
                                                 conditionMessage(e)))
  tt <- attr(frame, "terms")
  X <- stats::model.matrix(tt, frame)
  labels <- c("(Intercept)", attr(tt, "term.labels"))
  term <- labels[attr(X, "assign") + 1]
  xlev <- stats::.getXlevels(tt, frame)
  contrasts <- attr(X, "contrasts")
  attributes(X)[c("assign", "contrasts")] <- NULL
  rownames(X) <- NULL
  X <- check_model_values(X, "model")
  pts <- region %||% src$candidates
  note <- if (!is.null(region)) paste(nrow(region), "points of 'region'")
          else if (!is.null(src$candidates)) paste(nrow(pts), "candidates")
  if (is.null(pts) && !length(intersect(all.vars(src$model), names(src$runs)))) {
    # no factor (~ 1): the prediction is the same everywhere, one point shows it
    pts <- src$runs[1, , drop = FALSE]
    note <- "one point (the model has no factors: the prediction variance is the same everywhere)"
  }
  if (is.null(pts)) {
    pts <- box_sample(src$runs, all.vars(src$model), 5000)
    note <- "uniform sample of 5000 points of the factor box"
  }
  R <- region_matrix(tt, apply_coding(pts, coding$table), xlev, colnames(X))
  C <- if (!is.null(src$candidates))
    region_matrix(tt, apply_coding(src$candidates, coding$table), xlev, colnames(X))
  list(X = X, term = term, R = R, C = C, region_note = note, terms = tt,
       intercept = attr(tt, "intercept") == 1, xlev = xlev, contrasts = contrasts)
}

region_matrix <- function(tt, pts, xlev, names) {
  tt <- stats::delete.response(tt)
  frame <- tryCatch(stats::model.frame(tt, pts, xlev = xlev, na.action = stats::na.fail),
                    error = function(e) stop_arg("region", "cannot be evaluated by the model: ",
                                                 conditionMessage(e)))
  R <- stats::model.matrix(tt, frame)
  attributes(R)[c("assign", "contrasts")] <- NULL
  rownames(R) <- NULL
  if (!identical(colnames(R), names))
    stop_arg("region", "gives other model columns than the runs")
  check_model_values(R, "region")
}

# A uniform sample of the box spanned by the runs: numeric factors
# uniform between their smallest and largest value, categorical ones with
# equal chance per level. The caller's random number stream is restored.
box_sample <- function(runs, vars, size) {
  vars <- intersect(vars, names(runs))
  seed <- if (exists(".Random.seed", envir = globalenv())) get(".Random.seed", envir = globalenv())
  on.exit(if (is.null(seed)) rm(".Random.seed", envir = globalenv())
          else assign(".Random.seed", seed, envir = globalenv()))
  set.seed(20260101L)
  out <- lapply(runs[vars], function(v) {
    if (is.numeric(v)) return(stats::runif(size, min(v), max(v)))
    lv <- if (is.factor(v)) levels(v) else sort(unique(as.character(v)))
    x <- lv[sample.int(length(lv), size, replace = TRUE)]
    if (is.factor(v)) factor(x, levels = levels(v)) else x
  })
  as.data.frame(out, stringsAsFactors = FALSE, optional = TRUE)
}

# Fixed blocks: indicator columns with sum-to-zero coding (b - 1 columns);
# the region rows get zeros, i.e. the average block.
add_block_columns <- function(fit, src) {
  if (is.null(src$blocks) || src$block_effects != "fixed") return(fit)
  b <- factor(src$blocks)
  if (nlevels(b) < 2) return(fit)
  B <- stats::contr.sum(nlevels(b))[as.integer(b), , drop = FALSE]
  colnames(B) <- paste0("block", seq_len(ncol(B)))
  fit$X <- cbind(fit$X, B)
  fit$term <- c(fit$term, rep("block", ncol(B)))
  fit$R <- cbind(fit$R, matrix(0, nrow(fit$R), ncol(B), dimnames = list(NULL, colnames(B))))
  fit
}

# ---------------------------------------------------------------------------
# The information matrix X'V^-1 X, V = I + eta Z Z' for the random groups
# (random blocks, whole plots). Group g of n_g runs has
# V_g^-1 = I - eta / (1 + n_g eta) J.

random_groups <- function(src) {
  random_blocks <- !is.null(src$blocks) && src$block_effects == "random"
  if (random_blocks && !is.null(src$whole_plots))
    stop("random blocks together with whole plots are not supported: give the blocks ",
         "as fixed (block_effects = \"fixed\")", call. = FALSE)
  if (random_blocks) return(src$blocks)
  src$whole_plots
}

gls_information <- function(fit, src) {
  X <- fit$X
  groups <- random_groups(src)
  if (is.null(groups) || src$eta == 0)
    return(list(M = crossprod(X), groups = groups, random = FALSE))
  idx <- split(seq_len(nrow(X)), factor(groups, levels = unique(groups)))
  M <- crossprod(X)
  for (g in idx) {
    s <- colSums(X[g, , drop = FALSE])
    M <- M - src$eta / (1 + length(g) * src$eta) * tcrossprod(s)
  }
  list(M = (M + t(M)) / 2, groups = groups, random = TRUE)
}

# (X'V^-1 X)^-1 through a Cholesky factor of the information matrix with
# unit-scaled columns; a design that cannot estimate the model stops with
# the rank and the parameters of the dependence.
estimate_variance <- function(M, X) {
  s <- sqrt(diag(M))
  zero <- s == 0
  s[zero] <- 1
  C <- M / outer(s, s)
  R <- if (!any(zero)) tryCatch(chol(C), error = function(e) NULL)
  if (is.null(R) || min(diag(R))^2 < 1e-11 * max(diag(R))^2) rank_deficiency(C, zero, colnames(X))
  Vs <- chol2inv(R)
  V <- Vs / outer(s, s)
  dimnames(V) <- list(colnames(X), colnames(X))
  V
}

rank_deficiency <- function(C, zero, names) {
  e <- eigen(C, symmetric = TRUE)
  small <- e$values <= 1e-10 * max(e$values)
  null <- e$vectors[, small, drop = FALSE]
  involved <- unique(c(names[zero], names[rowSums(abs(null) > 1e-6) > 0]))
  rank <- sum(!small)
  stop("the design cannot estimate the model: its information matrix has rank ", rank,
       " < ", length(names), " parameters (rank deficiency ", length(names) - rank,
       "); the dependence involves ", paste0("'", involved, "'", collapse = ", "),
       " (add runs or drop terms)", call. = FALSE)
}

# ---------------------------------------------------------------------------
# Degrees of freedom (see the help page): n - p for independent runs;
# with random groups, w - p_w for whole-plot parameters and n - w - (p - p_w)
# for the others.

test_df <- function(fit, src, info) {
  n <- nrow(fit$X)
  p <- ncol(fit$X)
  if (!info$random) {
    blocks <- sum(fit$term == "block")
    rule <- if (blocks) paste0("n - p, p counting ", blocks, " block parameter",
                               if (blocks > 1) "s") else "n - p"
    return(list(rule = rule, param = rep(n - p, p), whole_plot = rep(FALSE, p)))
  }
  g <- factor(info$groups, levels = unique(info$groups))
  w <- nlevels(g)
  whole <- apply(fit$X, 2, function(col) all(tapply(col, g, function(v) diff(range(v)) == 0)))
  pw <- sum(whole)
  df_whole <- w - pw
  df_sub <- n - w - (p - pw)
  list(rule = "whole-plot: w - p_w; others: n - w - (p - p_w)",
       param = ifelse(whole, df_whole, df_sub), whole_plot = whole, groups = w,
       whole_df = df_whole, sub_df = df_sub)
}

anticipated_coefficients <- function(coefficients, names, default) {
  p <- length(names)
  if (is.null(coefficients)) return(stats::setNames(default, names))
  beta <- check_vector(coefficients, "coefficients")
  if (!is.null(names(beta))) {
    unknown <- setdiff(names(beta), names)
    if (length(unknown))
      stop_arg("coefficients", "names ", paste0("'", unknown, "'", collapse = ", "),
               ", which ", if (length(unknown) > 1) "are not parameters" else "is not a parameter",
               " of the model (", paste0("'", names, "'", collapse = ", "), ")")
    absent <- setdiff(names, names(beta))
    if (length(absent))
      stop_arg("coefficients", "must give every parameter; missing ",
               paste0("'", absent, "'", collapse = ", "))
    return(beta[names])
  }
  if (length(beta) != p)
    stop_arg("coefficients", "must have one entry per parameter (", p, ": ",
             paste(names, collapse = ", "), "), not ", length(beta))
  stats::setNames(beta, names)
}

# The coefficients of the default effect size: every factor changes the
# response by `change` (effect_size standard deviations). A numeric factor
# coded to [-1, 1] gets change / 2 per parameter (the change across its
# range), as do interactions and powers. The parameters of a categorical
# factor's main effect are those that put its first level at one mean and
# every other level `change` above it (so the largest difference between
# level means is `change`), through whatever contrasts the model uses:
# with the contrast matrix C (levels by columns), the level means m are
# a + C beta, so beta is the tail of [1 C]^-1 m.
default_coefficients <- function(fit, cols, change) {
  beta <- rep(change / 2, ncol(fit$X))
  for (v in intersect(names(fit$xlev), unique(fit$term[cols]))) {
    j <- which(fit$term == v)
    k <- length(fit$xlev[[v]])
    means <- c(0, rep(change, k - 1))
    C <- contrast_matrix(fit$contrasts[[v]], fit$xlev[[v]])
    beta[j] <- if (length(j) == k) means  # no intercept: the parameters are the level means
               else if (!is.null(C) && ncol(C) == length(j)) solve(cbind(1, C), means)[-1]
               else beta[j]
  }
  beta[cols]
}

contrast_matrix <- function(contrast, levels) {
  if (is.matrix(contrast)) return(contrast)
  if (is.character(contrast) && length(contrast) == 1)
    return(tryCatch(get(contrast, mode = "function", envir = globalenv())(levels),
                    error = function(e) NULL))
  if (is.function(contrast)) return(contrast(levels))
  NULL
}

t_power <- function(ncp, df, alpha) {
  if (!is.finite(df) || df < 1) return(NA_real_)
  q <- stats::qt(1 - alpha / 2, df)
  stats::pt(q, df, ncp = ncp, lower.tail = FALSE) + stats::pt(-q, df, ncp = ncp)
}

f_power <- function(ncp, df1, df2, alpha) {
  if (!is.finite(df2) || df2 < 1) return(NA_real_)
  stats::pf(stats::qf(1 - alpha, df1, df2), df1, df2, ncp = ncp, lower.tail = FALSE)
}

# VIF of a parameter: its variance against the variance it would have if
# its column were orthogonal to the others (after centring on the
# intercept, when the model has one); with V = I the usual
# 1 / (1 - R^2) of the column regressed on the others.
variance_inflation <- function(fit, V, info, j) {
  X <- fit$X
  if (colnames(X)[j] == "(Intercept)") return(NA_real_)
  W <- info$M
  if (fit$intercept && "(Intercept)" %in% colnames(X)) {
    i <- match("(Intercept)", colnames(X))
    own <- W[j, j] - W[i, j]^2 / W[i, i]
  } else {
    own <- W[j, j]
  }
  V[j, j] * own
}

# Noncentralities are in units of sigma: beta / (sigma sqrt(v_jj)).
parameter_table <- function(fit, V, info, cols, df, beta, sigma, alpha) {
  sd <- sqrt(diag(V)[cols])
  nu <- df$param[cols]
  power <- mapply(function(b, s, d) t_power(b / s, d, alpha), beta / sigma, sd, nu)
  data.frame(term = fit$term[cols], parameter = colnames(fit$X)[cols],
             variance = unname(diag(V)[cols]),
             vif = vapply(cols, function(j) variance_inflation(fit, V, info, j), numeric(1)),
             df = nu, coefficient = unname(beta), power = unname(power),
             row.names = NULL, stringsAsFactors = FALSE)
}

term_table <- function(fit, V, cols, df, beta, sigma, alpha) {
  labels <- unique(fit$term[cols])
  rows <- lapply(labels, function(t) {
    j <- cols[fit$term[cols] == t]
    b <- beta[match(colnames(fit$X)[j], names(beta))] / sigma
    Vt <- V[j, j, drop = FALSE]
    ncp <- drop(crossprod(b, solve(Vt, b)))
    nu <- min(df$param[j])
    data.frame(term = t, parameters = length(j), df1 = length(j), df2 = nu,
               whole_plot = all(df$whole_plot[j]), ncp = ncp,
               power = f_power(ncp, length(j), nu, alpha), stringsAsFactors = FALSE)
  })
  do.call(rbind, rows)
}

# ---------------------------------------------------------------------------
# Alias matrix (X1'V^-1 X1)^-1 X1'V^-1 X2 against the terms of alias_model
# that are not in the model (default: all two-factor interactions).

alias_matrix <- function(fit, info, V, src, coding, alias_model) {
  if (is.null(src$model)) return(NULL)
  if (is.null(alias_model)) alias_model <- default_alias_model(src)
  if (is.null(alias_model)) return(matrix(0, ncol(fit$X), 0))
  check_model_variables(alias_model, src$runs, "alias_model")
  runs <- apply_coding(src$runs, coding$table)
  frame <- tryCatch(stats::model.frame(alias_model, runs, na.action = stats::na.fail),
                    error = function(e) stop_arg("alias_model", "cannot be evaluated on the runs: ",
                                                 conditionMessage(e)))
  X2 <- stats::model.matrix(attr(frame, "terms"), frame)
  extra <- !normalised_names(colnames(X2)) %in% normalised_names(colnames(fit$X))
  X2 <- X2[, extra, drop = FALSE]
  attributes(X2)[c("assign", "contrasts")] <- NULL
  rownames(X2) <- NULL
  if (!ncol(X2)) return(matrix(0, ncol(fit$X), 0, dimnames = list(colnames(fit$X), NULL)))
  X1 <- fit$X
  cross <- crossprod(X1, X2)
  if (info$random) cross <- gls_cross(X1, X2, info$groups, src$eta)
  A <- V %*% cross
  A[abs(A) < 1e-12 * max(1, abs(A))] <- 0
  A[fit$term != "block", , drop = FALSE]
}

gls_cross <- function(X1, X2, groups, eta) {
  out <- crossprod(X1, X2)
  for (g in split(seq_len(nrow(X1)), factor(groups, levels = unique(groups)))) {
    out <- out - eta / (1 + length(g) * eta) *
      tcrossprod(colSums(X1[g, , drop = FALSE]), colSums(X2[g, , drop = FALSE]))
  }
  out
}

# Column names with the factors of an interaction in a fixed order, so
# that x2:x1 and x1:x2 name the same column.
normalised_names <- function(x)
  vapply(strsplit(x, ":", fixed = TRUE), function(p) paste(sort(p), collapse = ":"), "")

default_alias_model <- function(src) {
  vars <- intersect(all.vars(src$model), names(src$runs))
  if (length(vars) < 2) return(NULL)
  f <- stats::as.formula(paste("~ (", paste(vars, collapse = " + "), ")^2"))
  environment(f) <- environment(src$model) %||% globalenv()
  f
}

# ---------------------------------------------------------------------------
# Prediction variance over the region and the FDS curve.

prediction_variance <- function(R, V) rowSums((R %*% V) * R)

# The maximum is the largest variance found over the region (see
# region_peak(): over a box or a space also at points outside the sample),
# max_bound a proven upper bound of it (NA where none is proven).
prediction_summary <- function(pv, peak = NULL) {
  q <- stats::quantile(pv, c(0.1, 0.25, 0.5, 0.75, 0.9), names = FALSE)
  c(min = min(pv), mean = mean(pv), q10 = q[1], q25 = q[2], median = q[3], q75 = q[4],
    q90 = q[5], max = max(pv, peak$lower), points = length(pv),
    max_bound = if (is.null(peak)) max(pv) else peak$upper)
}

# The empirical curve: the k-th smallest variance against the fraction k/m
# of the region's m points, from (0, min) to (1, max).
fds_curve <- function(pv, n) {
  v <- sort(pv)
  m <- length(v)
  fraction <- c(0, seq_len(m) / m)
  variance <- c(v[1], v)
  data.frame(fraction = fraction, variance = variance, scaled = n * variance)
}

# ---------------------------------------------------------------------------
# Efficiencies per run and relative to the optimal approximate design.

# G per run is p over n times the largest prediction variance over the
# region: over a box or a space the proven upper bound of it, so that the
# figure is a lower bound of the true G-efficiency (never above 1 for a
# region that holds the runs); where no bound is proven, from the largest
# value found, and said so.
design_efficiencies <- function(Vm, pv, n, src, fit, relative, peak = NULL, coding = NULL) {
  p <- ncol(Vm)
  Minv <- n * Vm                           # inverse information per run
  ld <- determinant(Minv, logarithm = TRUE)$modulus
  spv <- n * pv
  largest <- if (is.null(peak)) max(pv) else if (peak$proven) peak$upper else peak$lower
  per_run <- c(D = exp(-ld / p), A = p / sum(diag(Minv)), I = 1 / mean(spv),
               G = p / (n * largest))
  # a design made on a factor space: I over the space, relative against
  # the approximate design on the space
  space <- if (!is.null(src$space)) space_efficiencies(src, coding, Vm, n, per_run, relative)
  if (!is.null(space)) per_run <- space$per_run
  rel <- space %||% relative_efficiencies(src, fit, n, per_run, relative, Vm)
  note <- rel$note
  if (!is.null(peak) && !grepl("^the largest over the", peak$note))
    note[4] <- paste0("per run: ", if (peak$proven) "a proven lower bound, " else
                      "an upper estimate (not proven), ", "the largest variance ", peak$note,
                      "; relative: ", note[4])
  data.frame(criterion = names(per_run), per_run = unname(per_run), relative = rel$value,
             note = note, row.names = NULL, stringsAsFactors = FALSE)
}

# Relative efficiencies: the information per run of the model's parameters
# (block effects eliminated, GLS with random blocks or plots: the inverse
# of their variance matrix Vm, over n) against the optimal approximate
# design of independent runs on the candidates, as efficiency() of an
# exact design gives them.
relative_efficiencies <- function(src, fit, n, per_run, relative, Vm) {
  na <- function(reason) list(value = rep(NA_real_, 4), note = rep(reason, 4))
  if (!relative) return(na("not computed (relative = FALSE)"))
  if (is.null(src$candidates)) return(na("no candidates: give an exact design"))
  structured <- !is.null(src$blocks) || !is.null(src$whole_plots)
  X <- fit$C
  M_run <- if (structured) run_information(Vm, n) else crossprod(fit$X) / n
  out <- lapply(c("D", "A", "I", "G"), function(crit) {
    ref <- tryCatch(suppressWarnings(approx_design(X, src$candidates, crit)),
                    error = function(e) NULL)
    if (is.null(ref)) return(list(NA_real_, "the approximate reference could not be computed"))
    if (!isTRUE(ref$optimal)) return(list(NA_real_, "approximate reference not certified optimal"))
    crit_obj <- ref$criterion
    own <- values_of_matrix(M_run, crit_obj, X)[["value"]]
    list(certified_ratio(own / ref$value, ref),
         paste0("against the optimal approximate design", if (structured) " of independent runs",
                " (bound ", format(signif(ref$efficiency_bound, 6)), ")"))
  })
  list(value = vapply(out, `[[`, numeric(1), 1), note = vapply(out, `[[`, "", 2))
}

# The information per run from the variance matrix of the estimates over
# sigma^2 (M = V^-1 / n), inverted through its unit-diagonal scaling.
run_information <- function(V, n) {
  s <- sqrt(diag(V))
  M <- chol2inv(chol(V / outer(s, s))) / outer(s, s) / n
  (M + t(M)) / 2
}

describe_structure <- function(src) {
  parts <- character(0)
  if (!is.null(src$blocks))
    parts <- c(parts, paste0(length(unique(src$blocks)), " ", src$block_effects, " blocks"))
  if (!is.null(src$whole_plots))
    parts <- c(parts, paste0(length(unique(src$whole_plots)), " whole plots"))
  if (length(parts) && (src$block_effects == "random" || !is.null(src$whole_plots)))
    parts <- c(parts, paste0("eta = ", format(src$eta)))
  if (!length(parts)) "independent runs" else paste(parts, collapse = ", ")
}
