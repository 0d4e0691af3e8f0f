# Pseudo-Bayesian D and A designs: the criterion averaged over draws of the
# parameters (Chaloner and Verdinelli 1995, sec. 2.3; Firth and Hinde 1997),
#   D: Phi(w) = sum_s pi_s log det M_s(w)     (maximised)
#   A: Phi(w) = sum_s pi_s tr M_s(w)^-1       (minimised)
# Both are concave (D) or convex (A) in the weights, so the general
# equivalence theorem holds with the averaged sensitivity d(x) (the gradient,
# src/averaged.cpp) and gives a certificate from any weights:
#   D: Phi* - Phi(w) <= max_x d(x) - p, an efficiency exp(Phi(w) - Phi*)^(1/p)
#      of at least exp(-(max d - p) / p);
#   A: Phi* >= 2 Phi(w) - max_x d(x), an efficiency Phi* / Phi(w) of at least
#      2 - max d / Phi(w).
# The weights are found by column generation: a barrier Newton method on a
# small working set of candidates (the curvature of the averaged criterion
# is cheap there), then one pass of the native kernel over all candidates
# and draws, which certifies the weights or names the candidates to add.

robust_approx_design <- function(model, candidates, criterion, dots, constraints, method,
                                 control, call) {
  started <- elapsed_seconds()
  if (inherits(candidates, "factor_space"))
    stop_arg("candidates", "must be a data frame of candidate points for a model with several ",
             "rows of parameter values (e.g. candidate_grid(space, levels = 21))")
  candidates <- check_candidates(candidates)
  check_dots_used(dots, character(), "approx_design")
  allowed <- if (model$combine == "maximin") "D" else c("D", "A")
  crit <- check_string(criterion, "criterion", allowed)
  check_string(method, "method", c("auto", "first-order"))
  control <- check_control(control)
  control$deadline <- started + control$time_limit
  G <- model_row_array(model, candidates)
  # side constraints: model-bayes-constraints.R
  con <- if (!is.null(constraints)) resolve_robust_constraints(constraints, G, model)
  sol <- if (model$combine == "maximin") maximin_weights(G, control, con)
         else if (!is.null(con)) robust_constrained_weights(G, model$weights, crit, con, control)
         else averaged_weights(G, model$weights, crit, control)
  new_robust_design(sol, G, model, candidates, crit, control, call, started, con)
}

averaged_sensitivities <- function(G, w, pi, crit, curvature = FALSE)
  .Call(averaged_kernel, G, as.double(w), as.double(pi), if (crit == "D") 0L else 1L, curvature)

# The equivalence-theorem bound of weights w over all candidates.
averaged_certificate <- function(G, w, pi, crit) {
  k <- averaged_sensitivities(G, w, pi, crit)
  p <- dim(G)[3]
  top <- max(k$sensitivity)
  bound <- if (k$singular > 0) 0
           else if (crit == "D") exp(-max(top - p, 0) / p)
           else max(0, min(1, 2 - top / k$value))
  list(value = k$value, bound = bound, sensitivity = k$sensitivity, singular = k$singular)
}

averaged_weights <- function(G, pi, crit, control, uniform = NULL) {
  N <- dim(G)[1]
  p <- dim(G)[3]
  target <- control$efficiency
  w <- numeric(N)
  # coarse to fine: the design on every k-th candidate (neighbours in a
  # grid's order) gives the first working set, with its neighbours
  sub <- if (N > 4000) unique(round(seq(1, N, length.out = 2000)))
  Gsub <- if (!is.null(sub)) G[sub, , , drop = FALSE]
  coarse_uniform <- if (!is.null(sub))
    averaged_sensitivities(Gsub, rep(1 / length(sub), length(sub)), pi, crit)
  # equal weights on a subset that estimate every draw's parameters prove
  # that equal weights on all candidates do (their information is larger);
  # only otherwise is the pass over all candidates needed
  if (is.null(coarse_uniform) || coarse_uniform$singular > 0) {
    uniform <- uniform %||% averaged_sensitivities(G, rep(1 / N, N), pi, crit)
    check_draws_estimable(uniform)
  }
  if (!is.null(coarse_uniform) && coarse_uniform$singular == 0) {
    coarse <- averaged_weights(Gsub, pi, crit, control, uniform = coarse_uniform)
    on <- sub[coarse$w > 1e-3 * max(coarse$w)]
    work <- sort(unique(pmin(pmax(c(on - 1L, on, on + 1L), 1L), N)))
    w[sub] <- coarse$w
    w[work] <- w[work] + 1e-3 / length(work)
  } else {
    work <- first_working_set(uniform$sensitivity, N, p)
    w[work] <- 1 / length(work)
  }
  gap <- 0.1 * (1 - target)
  grow_draws_working_set(G, work, w, crit, control,
                   inner_solve = function(Gw, start, mu)
                     barrier_on_working_set(Gw, pi, crit, start, gap, mu, control),
                   certify = function(w, inner) averaged_certificate(G, w, pi, crit))
}

# Column generation: the inner solve on the working set, the certificate
# over all candidates (of the very weights returned), the working set grown
# by the candidates that violate the equivalence theorem.
grow_draws_working_set <- function(G, work, w, crit, control, inner_solve, certify) {
  rounds <- 0L
  newton <- 0L
  mu <- NULL
  repeat {
    rounds <- rounds + 1L
    inner <- inner_solve(G[work, , , drop = FALSE], w[work], mu)
    newton <- newton + inner$steps
    mu <- inner$mu
    w[] <- 0
    w[work] <- inner$w
    cert <- certify(w, inner)
    if (cert$bound >= control$efficiency) { status <- "converged"; break }
    if (elapsed_seconds() > control$deadline) { status <- "time limit reached"; break }
    if (rounds >= 100L) { status <- "iteration limit reached"; break }
    work <- next_working_set(work, w, cert, crit, dim(G)[3])
  }
  list(w = w, status = status, rounds = rounds, iterations = newton, working_set = length(work),
       certificate = cert, inner = inner)
}

# Every draw must leave the parameters estimable by some design: the
# information of equal weights on all candidates is then nonsingular.
check_draws_estimable <- function(k) {
  if (k$singular > 0)
    stop_arg("model", "has parameter values (row ", k$first_singular, ") at which no design ",
             "over these candidates can estimate every parameter")
  invisible()
}

# A spread of candidates by position (grids list neighbours together) and
# those of largest sensitivity under equal weights.
first_working_set <- function(sens, N, p) {
  spread <- unique(round(seq(1, N, length.out = min(N, 4L * p + 4L))))
  top <- order(sens, decreasing = TRUE)[seq_len(min(N, 2L * p))]
  sort(unique(c(spread, top)))
}

# Keeps the candidates with weight, adds those whose sensitivity passes the
# equivalence theorem's level: the largest, and the largest among the
# candidates that beat both neighbours in the candidates' order (on a fine
# grid the largest values crowd around one peak; the neighbours' test
# finds the other peaks).
next_working_set <- function(work, w, cert, crit, p) {
  level <- if (crit == "D") p else cert$value
  d <- cert$sensitivity
  keep <- work[w[work] > 1e-5 * max(w)]
  over <- setdiff(which(d > level * (1 + 1e-9)), keep)
  n <- length(d)
  peak <- over[d[over] >= d[pmax(over - 1L, 1L)] & d[over] >= d[pmin(over + 1L, n)]]
  top <- function(set, k) set[order(d[set], decreasing = TRUE)][seq_len(min(length(set), k))]
  sort(unique(c(keep, top(over, 2L * p), top(peak, 4L * p))))
}

# The averaged criterion over the working set by a log-barrier method with
# Newton steps on the simplex (Boyd and Vandenberghe 2004, ch. 11): at the
# barrier's optimum every sensitivity is at most the level plus m mu, so the
# barrier is lowered until m mu is below `gap` relative to the level. A
# later round starts from the last round's barrier, a little raised.
barrier_on_working_set <- function(Gw, pi, crit, start, gap, mu, control) {
  m <- dim(Gw)[1]
  p <- dim(Gw)[3]
  sign <- if (crit == "D") 1 else -1
  w <- 0.99 * start / sum(start) + 0.01 / m
  scale <- if (crit == "D") 1 else averaged_sensitivities(Gw, w, pi, crit)$value
  objective <- function(w, mu) {
    k <- averaged_sensitivities(Gw, w, pi, crit)
    if (k$singular > 0) return(-Inf)
    sign * k$value / scale + mu * sum(log(w))
  }
  level <- if (crit == "D") p else 1
  final <- gap * level / m
  mu <- if (is.null(mu)) 0.1 * level / m else min(0.1 * level / m, 1e3 * mu)
  steps <- 0L
  repeat {
    last <- mu <= final
    for (it in seq_len(50)) {
      k <- averaged_sensitivities(Gw, w, pi, crit, curvature = TRUE)
      g <- k$sensitivity / scale + mu / w
      H <- -k$curvature / scale - diag(mu / w^2, m)
      step <- solve_equilibrated(rbind(cbind(H, 1), c(rep(1, m), 0)), c(-g, 0))[seq_len(m)]
      if (is.null(step)) break
      steps <- steps + 1L
      decrement <- -sum(step * (H %*% step))
      if (decrement < (if (last) 1e-14 else 1e-6) * level) break
      t <- 1
      neg <- step < 0
      if (any(neg)) t <- min(1, 0.99 * min(-w[neg] / step[neg]))
      f0 <- objective(w, mu)
      slope <- sum(g * step)
      while (t > 1e-12 && !(objective(w + t * step, mu) >= f0 + 0.25 * t * slope)) t <- t / 2
      if (t <= 1e-12) break
      w <- pmax(w + t * step, 1e-300)
      w <- w / sum(w)
    }
    if (last || elapsed_seconds() > control$deadline) break
    mu <- max(final, mu / 20)
  }
  list(w = w, steps = steps, mu = mu)
}

# The Newton system of a barrier, solved at unit diagonal: near the optimum
# its diagonal spans mu / w^2 for weights near zero to one over mu, far
# beyond what solve() accepts unscaled. NULL when it is singular even so.
solve_equilibrated <- function(A, b) {
  d <- sqrt(abs(diag(A)))
  d[!(d > 0 & is.finite(d))] <- 1
  y <- tryCatch(solve(A / outer(d, d), b / d, tol = 0), error = function(e) NULL)
  if (is.null(y)) NULL else y / d
}

new_robust_design <- function(sol, G, model, candidates, crit, control, call, started,
                              con = NULL) {
  w <- sol$w
  # the last round's certificate is that of these very weights
  cert <- if (model$combine == "maximin") maximin_certificate(G, w, sol)
          else sol$certificate
  bound <- cert$bound
  # side constraints checked on the returned weights
  violation <- if (is.null(con)) structure(0, constraint = NULL)
               else robust_largest_violation(w, con, G,
                                             if (model$combine == "maximin")
                                               rep(1 / dim(G)[2], dim(G)[2])  # every row
                                             else model$weights)
  feasible <- violation <= feasibility_tolerance
  optimal <- if (sol$status != "converged" || !feasible) FALSE
             else if (is.na(bound)) NA
             else bound >= control$min_efficiency
  kind <- if (model$combine == "maximin") "standardized maximin" else "pseudo-Bayesian"
  structure(list(
    weights = w,
    support = support_table(w, candidates),
    criterion = list(name = crit, code = criterion_code[[crit]], W = NULL, H = NULL,
                     robust = model$combine),
    value = cert$value, loss = NA_real_,
    efficiency_bound = as.numeric(bound),
    bound_note = if (is.na(bound)) attr(bound, "reason")
                 else paste0("from the equivalence theorem of the ", kind, " criterion",
                             if (!is.null(con)) " under the side constraints", " over all ",
                             dim(G)[1], " candidates and ", dim(G)[2], " parameter values",
                             if (!is.null(con) && model$combine == "maximin")
                               paste0(" (each standardized against its own locally D-optimal ",
                                      "design under the same constraints)")),
    max_violation = as.numeric(violation), violated = attr(violation, "constraint"),
    cost = if (!is.null(con$cost)) sum(w * con$cost),
    status = paste(kind, sol$status), status_code = if (sol$status == "converged") 1L else 2L,
    optimal = optimal, method = "working-set barrier",
    iterations = sol$iterations, solves = sol$rounds, rounds = sol$rounds,
    working_set = sol$working_set,
    residuals = c(primal = NA_real_, dual = NA_real_, gap = NA_real_),
    time = c(setup = 0, solve = elapsed_seconds() - started), multipliers = NULL,
    measure = cert$measure, efficiencies = cert$efficiencies,
    local_log_det = if (!is.null(sol$c_k)) sol$c_k * dim(G)[3],
    solver = list(solution = NULL),
    X = NULL, candidates = candidates, model = model,
    constraints = if (!is.null(con)) con[setdiff(names(con), "X")], control = control,
    call = call),
    class = "robust_design")
}

#' @export
print.robust_design <- function(x, ...) {
  kind <- if (x$criterion$robust == "maximin") "Standardized maximin D" else
    paste("Pseudo-Bayesian", x$criterion$name)
  cat(kind, "design over", nrow(x$model$values), "parameter values and",
      length(x$weights), "candidates\n")
  cat("status:", x$status, "\n")
  # on a factor space the bound holds relative to the points searched (its note says so)
  cat(sprintf("%s: %.8f (%s)\n", if (is.null(x$space)) "certified efficiency bound" else "efficiency bound",
              x$efficiency_bound, x$bound_note))
  if (!is.null(x$efficiencies))
    cat(sprintf("smallest D-efficiency over the parameter set: %.6f\n", min(x$efficiencies)))
  if (!is.null(x$constraints))
    cat(sprintf("side constraints: %s; largest violation %.3g%s\n",
                paste(x$constraints$active, collapse = ", "), x$max_violation,
                if (!is.null(x$cost)) sprintf("; average cost %.6g", x$cost) else ""))
  cat("support:\n")
  print(x$support, row.names = FALSE)
  invisible(x)
}
