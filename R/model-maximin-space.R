# Standardized maximin D designs of GLMs and nonlinear models on a factor
# space (Dette 1997; Imhof and Wong 2000), by the refinement of
# space-design-model.R (refine_on_space()):
#
# - the standardization: each theta_k's own locally D-optimal design on the
#   space, made as any local design on a space is (a grid refined by the
#   maxima of its sensitivity), gives c_k = (1/p) log det M_k; its bound
#   b_k holds relative to the points searched for it only, and enters the
#   slack -log b_k as a certified one does on candidates;
# - the rounds: the maximin design on the round's candidates (the grid,
#   every local design's support, the points found) by the working-set
#   barrier of model-maximin.R with these c_k, then the local maxima over
#   the space of d_lambda(x) = sum_k lambda_k r_k(x)' M_k^-1 r_k(x) for the
#   design's measure lambda, by the line searches of the local designs,
#   added to the candidates;
# - the bound: the minimax equivalence theorem with the largest d_lambda
#   found (grid and maxima),
#     exp(-([sum_k lambda_k psi_k - min_k psi_k] + max d_lambda / p - 1 + slack)),
#   which holds against the designs on the points searched, with each
#   theta_k standardized against the designs on the points searched for
#   it. No bound over the whole space is claimed: the rows are not
#   polynomials in the factors (no Bernstein bound), and neither the maxima
#   of d_lambda nor the local optima are proven global.

maximin_space_design <- function(model, space, setup, method, control, call, started) {
  if (!method %in% c("auto", "first-order"))
    stop_arg("method", "must be \"auto\" or \"first-order\" for a standardized maximin design, ",
             "not \"", method, "\"")
  time_left <- function() control$time_limit - (elapsed_seconds() - started)
  K <- setup$K
  refs <- maximin_space_references(model, space, setup, control, call, time_left)
  grid <- unique_rows(rbind(model_space_grid(setup), refs$points))
  solve_on <- function(cand, time_limit) {
    ctrl <- control
    ctrl$time_limit <- time_limit
    maximin_candidates_design(model, cand, refs, ctrl, call)
  }
  # the sensitivity and the polish of the averaged criterion, with the
  # design's measure lambda as the rows' weights
  with_measure <- function(design) {
    st <- setup
    st$prior <- design$measure %||% rep(1 / K, K)
    st
  }
  r <- refine_on_space(setup, grid, solve_on,
                       maxima = function(design, cand) maximin_space_maxima(with_measure(design),
                                                                            design, cand, refs),
                       polish = function(design, cand, deadline)
                         model_polish_support(with_measure(design), design, cand, deadline),
                       prove = NULL, control$efficiency, time_left = time_left, max_rounds = 100L)
  design <- r$design
  design$local_bounds <- refs$bounds
  space_design_result(design, setup, control, NULL, r$bound, r$candidates, r$searched,
                      r$rounds, started, call,
                      unproven = paste0(
                        "each parameter value standardized against its locally D-optimal ",
                        "design found on the space (efficiency bounds relative to the points ",
                        "searched for it, the smallest ", format(signif(min(refs$bounds), 7)),
                        "); no bound over the whole space (the rows of a ",
                        if (inherits(model, "glm_model")) "GLM" else "nonlinear model",
                        " are not polynomials in the factors, which the Bernstein bound needs)"))
}

# theta_k's locally D-optimal design on the space for every k, each with
# the share of the time left that remains for it and a goal ten times
# closer to 1 than the maximin design's (its shortfall enters the maximin
# bound whole): c_k from its rows, its bound, and its support (which joins
# the maximin design's candidates).
maximin_space_references <- function(model, space, setup, control, call, time_left) {
  K <- setup$K
  p <- setup$p
  c_k <- numeric(K)
  bounds <- numeric(K)
  points <- NULL
  for (k in seq_len(K)) {
    one <- model
    one$values <- model$values[k, , drop = FALSE]
    one$weights <- 1
    one$combine <- "average"
    ctrl <- control
    ctrl$efficiency <- 1 - 0.1 * (1 - control$efficiency)
    ctrl$time_limit <- max(time_left() / (K - k + 2), 1e-3)
    d <- suppressWarnings(model_space_approx_design(one, space, "D", list(), "auto", ctrl, call))
    if (anyNA(d$weights) || !is.finite(d$efficiency_bound) || !(d$efficiency_bound > 0))
      stop("the locally D-optimal design on the space at row ", k, " of the parameter values ",
           "could not be found", call. = FALSE)
    on <- d$weights > 1e-9 * max(d$weights)
    cand <- d$candidates[on, , drop = FALSE]
    G <- model_row_array(one, cand)
    c_k[k] <- averaged_sensitivities(G, d$weights[on], 1, "D")$value / p
    bounds[k] <- min(1, d$efficiency_bound)
    points <- rbind(points, cand)
  }
  list(c_k = c_k, slack = max(-log(bounds)), bounds = bounds, points = unique_rows(points))
}

# The maximin design on the candidates `cand` with the space's c_k: the
# route of approx_design() on candidates (robust_approx_design()), its
# certificate relative to these candidates.
maximin_candidates_design <- function(model, cand, refs, control, call) {
  started <- elapsed_seconds()
  control$deadline <- started + control$time_limit
  cand <- check_candidates(cand)
  G <- model_row_array(model, cand)
  sol <- maximin_weights(G, control, NULL, refs)
  new_robust_design(sol, G, model, cand, "D", control, call, started)
}

# The local maxima of d_lambda over the space (setup$prior holds lambda)
# and the minimax bound of the module comment from the largest value seen.
maximin_space_maxima <- function(setup, design, cand, refs) {
  found <- model_sensitivity_maxima(setup, design, cand)
  psi <- log(design$efficiencies)
  lambda <- setup$prior
  gap <- sum(lambda * psi) - min(psi) + found$top / setup$p - 1
  found$bound <- if (all(is.finite(psi))) exp(-(max(gap, 0) + refs$slack)) else 0
  found
}
