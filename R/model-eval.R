# Evaluation of designs for GLMs and nonlinear models: the robust criteria
# of any design's weights, efficiencies between designs under a model,
# standard errors and correlations at the guess, the delta method for
# functions of the parameters, and the power of Wald tests by simulation.

# The weights of a design on its candidates: an approximate design's own,
# an exact design's counts over n.
design_weights <- function(design) {
  if (inherits(design, "exact_design"))
    return(tabulate(design$rows, nrow(design$candidates)) / design$n)
  design$weights
}

# The pseudo-Bayesian or maximin value of weights w under a model with
# several rows of parameter values (larger is better on the log scale for
# D and maximin; the A-value is smaller-is-better).
robust_value <- function(model, candidates, w, crit, local_log_det = NULL, added = NULL) {
  G <- model_row_array(model, candidates)
  p <- dim(G)[3]
  # (with a ridge / prior `added` to every row's M_k, the values are those of
  # M_k + P: the criterion the design was made for, and for maximin the one
  # its references were made with)
  if (model$combine == "average")
    return(draw_kernel(G, model$weights, crit, added)(w)$value)
  psi <- vapply(seq_len(dim(G)[2]), function(k)
    draw_kernel(G[, k, , drop = FALSE], 1, "D", added)(w)$value / p, numeric(1))
  min(psi - local_log_det / p)
}

# efficiency() when either design is robust: the ratio of the robust
# criterion's values (D: exp of the difference of averaged log dets over p;
# A: the ratio of averaged A-values; maximin: the ratio of the smallest
# standardized efficiencies), on the same candidates. The criterion is the
# reference's when it is robust, else the design's.
robust_efficiency <- function(design, reference) {
  robust <- if (inherits(reference, c("robust_design", "robust_exact_design"))) reference else design
  other <- if (identical(robust, design)) reference else design
  if (is.null(other)) stop_arg("reference", "must be given for a pseudo-Bayesian or maximin design")
  if (!inherits(other, c("robust_design", "approx_design", "exact_design")))
    stop_arg("reference", "must be a design, not ", describe(other))
  if (!identical(dim(as.data.frame(other$candidates)), dim(robust$candidates)) ||
      !isTRUE(all.equal(as.data.frame(other$candidates), robust$candidates, check.attributes = FALSE)))
    stop_arg("reference", "must be a design on the same candidates")
  crit <- robust$criterion$name
  value <- function(d) robust_value(robust$model, robust$candidates, design_weights(d), crit,
                                    robust$local_log_det, robust_added(robust))
  a <- value(design)
  b <- value(reference)
  p <- dim(robust$model$values)[2]
  if (robust$model$combine == "maximin") exp(a - b)
  else if (crit == "D") exp((a - b) / p)
  else b / a
}

uses_design_model <- function(design, model) {
  inherits(model, "design_model") ||
    (is.null(model) && inherits(design, c("approx_design", "exact_design")) &&
       inherits(design$model, "design_model"))
}

#' Standard errors, correlations and power of a design for a GLM or nonlinear model
#'
#' Evaluates a design at the guess of a \code{\link{glm_model}} or
#' \code{\link{nonlinear_model}}: the asymptotic variance matrix of the
#' estimates \eqn{M^{-1}} (M the total information of the runs; for a
#' nonlinear model in units of the error variance \code{sigma^2}), standard
#' errors, correlations, and standard errors of functions of the parameters
#' by the delta method. For a GLM, \code{nsim} simulated experiments give the
#' power of the Wald or likelihood-ratio test of each coefficient (fitted by
#' \code{\link[stats]{glm}}), reproducible by \code{seed} without touching
#' the caller's random numbers. \code{evaluate_design()} calls this function
#' for designs of such models.
#'
#' @param design a result of \code{\link{exact_design}}, a result of
#'   \code{\link{approx_design}} (evaluated as \code{n} runs spread by its
#'   weights), or a data frame of runs.
#' @param model the \code{\link{glm_model}} or \code{\link{nonlinear_model}}
#'   (default the design's own); its first row of parameter values is the
#'   guess.
#' @param n the number of runs an approximate design stands for.
#' @param functions a named list of one-sided formulas in the parameters
#'   (e.g. \code{list(ed90 = ~ 9 * ed50)}; a GLM's coefficients are named as
#'   the model matrix's columns, e.g. \code{`(Intercept)`}) whose standard
#'   errors are wanted.
#' @param sigma the error standard deviation of a nonlinear model.
#' @param nsim the number of simulated experiments for the power of a GLM's
#'   tests (0: none). They run in chunks of 100, each on its own
#'   L'Ecuyer-CMRG stream after \code{seed}: on the workers of
#'   \code{future::plan()} when the future.apply package is installed
#'   (\code{options(quorvel.future = FALSE)} turns that off), with a progress
#'   bar when the progressr package is installed and the session is
#'   interactive (\code{options(quorvel.progress = TRUE / FALSE)}); the power
#'   is the same whatever the plan.
#' @param test the test whose power is simulated: \code{"wald"} (the
#'   coefficient over its standard error against the normal quantile) or
#'   \code{"lr"} (likelihood ratio: the rise in deviance when the
#'   coefficient's column is left out, against the chi-squared quantile on
#'   one degree of freedom).
#' @param alpha the level of the tests.
#' @param seed the seed of the simulation.
#' @return A list of class \code{"model_evaluation"}: \code{parameters} (a
#'   data frame: estimate at the guess, standard error, and power when
#'   simulated), \code{functions} (value, standard error), \code{vcov},
#'   \code{correlation}, \code{n}.
#' @examples
#' m <- glm_model(~ dose, binomial(), c(-3, 0.02))
#' e <- exact_design(m, data.frame(dose = seq(0, 300, by = 10)), n = 40, restarts = 2)
#' # the parameters are named as the model matrix's columns
#' evaluate_model_design(e, functions = list(ld50 = ~ -`(Intercept)` / dose), nsim = 50)
#' evaluate_model_design(e, nsim = 50, test = "lr")
#' @export
evaluate_model_design <- function(design, model = NULL, n = NULL, functions = NULL,
                                  sigma = 1, nsim = 0, alpha = 0.05, seed = 1,
                                  test = "wald") {
  model <- model %||% if (inherits(design, c("approx_design", "exact_design"))) design$model
  check_design_model(model, "model")
  sigma <- check_number(sigma, "sigma", 0, Inf, lower_open = TRUE)
  nsim <- check_count(nsim, "nsim", lower = 0)
  alpha <- check_number(alpha, "alpha", 0, 1, lower_open = TRUE, upper_open = TRUE)
  seed <- check_count(seed, "seed", lower = 0)
  test <- check_string(test, "test", c("wald", "lr"))
  runs <- model_runs(design, n)
  X <- model_rows_at(model, runs$points, 1L)
  M <- crossprod(X * sqrt(runs$counts))
  V <- tryCatch(solve(M), error = function(e)
    stop_arg("design", "cannot estimate every parameter of the model at the guess"))
  if (inherits(model, "nonlinear_model")) V <- V * sigma^2
  dimnames(V) <- list(colnames(X), colnames(X))
  theta <- stats::setNames(model$values[1, ], colnames(X))
  se <- sqrt(diag(V))
  table <- data.frame(parameter = colnames(X), guess = unname(theta), se = unname(se),
                      row.names = NULL)
  if (nsim > 0) {
    if (!inherits(model, "glm_model")) stop_arg("nsim", "(power by simulation) is for GLMs only")
    table$power <- glm_power(model, runs, theta, nsim, alpha, seed, test)
  }
  structure(list(parameters = table, functions = delta_method(functions, theta, V),
                 vcov = V, correlation = stats::cov2cor(V), n = sum(runs$counts)),
            class = "model_evaluation")
}

# The distinct points of a design with their counts.
model_runs <- function(design, n) {
  if (inherits(design, "exact_design")) {
    counts <- tabulate(design$rows, nrow(design$candidates))
    keep <- counts > 0
    return(list(points = design$candidates[keep, , drop = FALSE], counts = counts[keep]))
  }
  if (inherits(design, c("approx_design", "robust_design"))) {
    if (is.null(n)) stop_arg("n", "(the number of runs the approximate design stands for) must be given")
    n <- check_count(n, "n")
    keep <- which(design$weights > 1e-9)
    return(list(points = design$candidates[keep, , drop = FALSE],
                counts = n * design$weights[keep] / sum(design$weights[keep])))
  }
  if (!is.data.frame(design) || nrow(design) < 1)
    stop_arg("design", "must be a design or a data frame of runs, not ", describe(design))
  list(points = design, counts = rep(1, nrow(design)))
}

# Standard errors of g(theta) by the delta method: g' V g with the gradient
# of g by deriv().
delta_method <- function(functions, theta, V) {
  if (is.null(functions)) return(NULL)
  if (!is.list(functions) || is.null(names(functions)) || any(!nzchar(names(functions))))
    stop_arg("functions", "must be a named list of one-sided formulas, e.g. list(ed90 = ~ 9 * ed50)")
  rows <- lapply(names(functions), function(nm) {
    f <- functions[[nm]]
    if (!inherits(f, "formula") || length(f) != 2)
      stop_arg("functions", "entry '", nm, "' must be a one-sided formula")
    unknown <- setdiff(all.vars(f), names(theta))
    if (length(unknown))
      stop_arg("functions", "entry '", nm, "' uses ", paste0("'", unknown, "'", collapse = ", "),
               ", not a parameter (", paste(names(theta), collapse = ", "), ")")
    d <- tryCatch(stats::deriv(f, names(theta), function.arg = names(theta)),
                  error = function(e) stop_arg("functions", "entry '", nm, "' cannot be ",
                                               "differentiated: ", conditionMessage(e)))
    out <- do.call(d, as.list(theta))
    g <- as.vector(attr(out, "gradient"))
    data.frame(fun = nm, value = as.vector(out), se = sqrt(drop(g %*% V %*% g)))
  })
  do.call(rbind, rows)
}

# The power of each coefficient's test: nsim experiments simulated at the
# guess on the runs (counts rounded), each fitted by glm.fit(). The Wald
# test compares b_j / se_j with the normal quantile; the likelihood-ratio
# test refits without column j and compares the rise in deviance with the
# chi-squared quantile on one degree of freedom (binomial and Poisson have
# dispersion 1). The experiments run in chunks of a fixed size, chunk k on
# the k-th L'Ecuyer-CMRG stream after `seed`, through run_starts(): on
# future workers when future.apply is installed, with a progress bar when
# progressr is, and the same numbers whatever the plan; the caller's
# generator is put back as it was.
glm_power <- function(model, runs, theta, nsim, alpha, seed, test = "wald") {
  counts <- round(runs$counts)
  if (any(abs(counts - runs$counts) > 1e-8))
    stop_arg("n", "must give whole numbers of runs at each point for the simulation (round the design)")
  data <- runs$points[rep(seq_along(counts), counts), , drop = FALSE]
  F <- model_matrix(model$formula, data)
  mu <- model$family$linkinv(drop(F %*% theta))
  fam <- model$family
  draw <- simulate_response(fam$family, length(mu))
  one <- function(i) simulated_rejections(F, draw(mu), fam, alpha, test)
  sizes <- power_chunks(nsim)
  chunks <- with_local_seed(seed, run_starts(length(sizes), function(k, progress)
    vapply(seq_len(sizes[k]), one, logical(ncol(F))), label = "simulated experiments"))
  rowMeans(matrix(unlist(chunks), nrow = ncol(F)), na.rm = TRUE)
}

# Chunks of at most 100 experiments: their number depends on nsim only, so
# that every plan draws the same streams.
power_chunks <- function(nsim, size = 100L) {
  diff(unique(c(seq(0L, nsim, by = size), nsim)))
}

# Which coefficients one simulated response rejects (NA when the fit fails).
simulated_rejections <- function(F, y, fam, alpha, test) {
  p <- ncol(F)
  fit <- tryCatch(suppressWarnings(stats::glm.fit(F, y, family = fam)), error = function(e) NULL)
  if (is.null(fit) || !fit$converged || fit$rank < p) return(rep(NA, p))
  if (test == "lr") {
    rise <- vapply(seq_len(p), function(j) {
      sub <- tryCatch(suppressWarnings(stats::glm.fit(F[, -j, drop = FALSE], y, family = fam)),
                      error = function(e) NULL)
      if (is.null(sub) || !sub$converged) NA_real_ else sub$deviance - fit$deviance
    }, numeric(1))
    return(rise > stats::qchisq(1 - alpha, 1))
  }
  V <- tryCatch(chol2inv(qr.R(fit$qr))[order(fit$qr$pivot), order(fit$qr$pivot)],
                error = function(e) NULL)
  if (is.null(V)) return(rep(NA, p))
  abs(fit$coefficients / sqrt(diag(V))) > stats::qnorm(1 - alpha / 2)
}

simulate_response <- function(family, n) {
  switch(family,
         binomial = function(mu) stats::rbinom(n, 1, mu),
         poisson = function(mu) stats::rpois(n, mu),
         stop_arg("nsim", "(power by simulation) serves the binomial and poisson families, not ",
                  family))
}

#' @export
print.model_evaluation <- function(x, ...) {
  cat("Evaluation at the guess,", format(x$n), "runs\n")
  print(x$parameters, row.names = FALSE)
  if (!is.null(x$functions)) {
    cat("\nfunctions of the parameters (delta method):\n")
    print(x$functions, row.names = FALSE)
  }
  cat("\ncorrelations of the estimates:\n")
  print(round(x$correlation, 3))
  invisible(x)
}
