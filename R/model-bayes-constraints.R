# Pseudo-Bayesian D and A designs under linear side constraints: a budget
# on the average cost, bounds on the weights and group totals.
#
# The averaged criterion is concave (D: Phi = sum_s pi_s log det M_s) or
# convex (A: Phi = sum_s pi_s tr M_s^-1) in the weights, with gradient
# d (D) or -d (A), d the averaged sensitivities of the native kernel. For
# every feasible xi, by concavity / convexity,
#   D: Phi(xi) <= Phi(w) + d'(xi - w),  A: Phi(xi) >= Phi(w) - d'(xi - w),
# so with gain = max over feasible xi of d'(xi - w),
#   D: Phi* - Phi(w) <= gain, the D-efficiency exp((Phi(w) - Phi*) / p) is
#      at least exp(-gain / p);
#   A: Phi* >= Phi(w) - gain, the A-efficiency Phi* / Phi(w) is at least
#      1 - gain / Phi(w).
# This is the general equivalence theorem under linear constraints (Cook and
# Fedorov 1995, Constrained optimization of experimental design, Statistics
# 26, 129-178; Pukelsheim 1993, ch. 7); without constraints gain is
# max d - p (D) or max d - Phi(w) (A), the bounds of averaged_certificate().
# The gain is bounded from above by the Lagrangian bound of
# linear_gain_bound() (approx-certificate.R), which takes any g in the
# "maximise g'xi" convention: here g = d for both criteria.
#
# The weights: a log-barrier Newton method on all candidates (Boyd and
# Vandenberghe 2004, ch. 11), equality rows for the sum and the group totals
# in the Newton system, log barriers for the weight bounds and the budget,
# from a strictly feasible start built in closed form.

# The constraints the averaged criterion takes, and the argument that
# states each one it does not.
robust_constraint_kinds <- c("budget", "max_weight", "min_weight", "groups")
robust_refused_args <- c(cost_weight = "cost_weight", equalities = "equality_coefs",
                         moments = "moments", correlation = "max_correlation",
                         prior = "prior", ridge = "ridge")

resolve_robust_constraints <- function(constraints, G, model) {
  # standardized maximin designs take their own list of kinds (model-maximin.R)
  if (model$combine == "maximin") return(resolve_maximin_constraints(constraints, G))
  X <- G[, 1L, ]
  if (is.null(dim(X))) X <- matrix(X, dim(G)[1])
  con <- resolve_constraints(constraints, X, "D")
  other <- setdiff(con$active, robust_constraint_kinds)
  if (length(other))
    stop_arg(robust_refused_args[[other[1]]] %||% other[1],
             "is not available for pseudo-Bayesian designs (they take a cost with a budget, ",
             "max_weight, min_weight, groups and group_totals)")
  con$X <- X
  con
}

# Lower and upper bounds of every weight and the group of each candidate,
# with the candidates whose group leaves no freedom fixed at a bound.
robust_polytope <- function(con, N) {
  lower <- con$min_weight %||% numeric(N)
  upper <- rep(con$max_weight, N)
  index <- if (is.null(con$groups)) rep(1L, N) else con$groups$index
  totals <- if (is.null(con$groups)) 1 else con$groups$totals
  fixed <- rep(NA_real_, N)
  for (g in seq_along(totals)) {
    i <- which(index == g)
    low <- sum(lower[i]); high <- sum(upper[i])
    tiny <- 1e-12 * max(1, totals[g])
    if (totals[g] - low <= tiny) fixed[i] <- lower[i]
    else if (high - totals[g] <= tiny) fixed[i] <- upper[i]
  }
  list(lower = lower, upper = upper, index = index, totals = totals, fixed = fixed)
}

# A point strictly inside the weight bounds (per group: the lower bounds
# plus the rest in proportion to the room), and the vertex of least cost
# (per group: greedy from the lower bounds, cheapest first).
polytope_interior <- function(P) {
  w <- P$lower
  for (g in seq_along(P$totals)) {
    i <- which(P$index == g)
    room <- P$upper[i] - P$lower[i]
    w[i] <- P$lower[i] + (P$totals[g] - sum(P$lower[i])) * room / sum(room)
  }
  w[!is.na(P$fixed)] <- P$fixed[!is.na(P$fixed)]
  w
}

polytope_cheapest <- function(P, cost) {
  w <- P$lower
  for (g in seq_along(P$totals)) {
    i <- which(P$index == g)
    rest <- P$totals[g] - sum(P$lower[i])
    for (k in i[order(cost[i])]) {
      if (rest <= 0) break
      add <- min(P$upper[k] - P$lower[k], rest)
      w[k] <- w[k] + add
      rest <- rest - add
    }
  }
  w
}

# A start strictly inside every constraint: the interior point, moved
# towards the cheapest vertex until the average cost is halfway between the
# least possible and the budget.
robust_feasible_start <- function(P, con) {
  w0 <- polytope_interior(P)
  if (is.null(con$budget)) return(w0)
  cost <- con$cost
  w1 <- polytope_cheapest(P, cost)
  least <- sum(cost * w1)
  B <- con$budget
  if (least > B * (1 + 1e-12))
    stop_arg("budget", "is below the least average cost (", format(least),
             ") of the designs within the weight bounds and group totals")
  if (least >= B * (1 - 1e-9))
    stop_arg("budget", "is met only by the cheapest designs within the weight bounds and ",
             "group totals (least average cost ", format(least), "); raise it a little")
  c0 <- sum(cost * w0)
  if (c0 <= least + 0.5 * (B - least)) return(w0)
  t <- (c0 - (least + 0.5 * (B - least))) / (c0 - least)
  (1 - t) * w0 + t * w1
}

# Column generation as for the unconstrained criterion: the barrier on a
# working set of candidates, the certificate over all candidates of the
# very weights returned, the working set grown by pricing. Candidates off
# the working set have weight 0, feasible for them as the working set keeps
# every candidate with a positive lower bound, those of tight groups, the
# cheapest vertex and enough room in each group for its total.
robust_constrained_weights <- function(G, pi, crit, con, control) {
  N <- dim(G)[1]
  p <- dim(G)[3]
  uniform <- averaged_sensitivities(G, rep(1 / N, N), pi, crit)
  check_draws_estimable(uniform)
  P <- robust_polytope(con, N)
  robust_feasible_start(P, con)  # refuses a budget no design meets
  cost <- con$cost
  unit <- if (!is.null(con$budget)) con$rows$budget$unit else 1
  work <- if (N <= 60) seq_len(N) else first_constrained_set(uniform$sensitivity, P, con, p)
  gap <- 0.1 * (1 - control$efficiency)
  w <- numeric(N)
  rounds <- 0L
  steps <- 0L
  repeat {
    rounds <- rounds + 1L
    Pw <- robust_polytope_on(P, work)
    conw <- list(cost = cost[work], budget = con$budget, unit = unit)
    start <- robust_feasible_start(Pw, conw)
    if (rounds > 1) start <- 0.9 * w[work] + 0.1 * start
    sol <- constrained_barrier(G[work, , , drop = FALSE], pi, crit, start, which(is.na(Pw$fixed)),
                               Pw, conw, gap, control)
    steps <- steps + sol$steps
    w[] <- 0
    w[work] <- sol$w
    cert <- constrained_averaged_certificate(G, w, pi, crit, con, sol$multipliers)
    if (!sol$finished) { status <- "time limit reached"; break }
    if (!is.na(cert$bound) && cert$bound >= control$efficiency) { status <- "converged"; break }
    if (length(work) == N) { status <- "stopped short"; break }
    if (elapsed_seconds() > control$deadline) { status <- "time limit reached"; break }
    if (rounds >= 100L) { status <- "iteration limit reached"; break }
    work <- grow_constrained_set(work, w, cert, P, con, sol$multipliers, unit, p)
  }
  list(w = w, status = status, rounds = rounds, iterations = steps, working_set = length(work),
       certificate = cert)
}

# The polytope's rows on the candidates `work` (in their order), with the
# groups that leave no freedom there fixed.
robust_polytope_on <- function(P, work) {
  Q <- list(lower = P$lower[work], upper = P$upper[work], index = P$index[work],
            totals = P$totals)
  con <- list(min_weight = Q$lower, max_weight = P$upper[1],
              groups = list(index = Q$index, totals = Q$totals))
  Q$fixed <- robust_polytope(con, length(work))$fixed
  Q
}

# The first working set: the unconstrained first set, every candidate with a
# lower bound or in a tight group, the cheapest vertex's support, and in
# each group the cheapest candidates until the group's upper bounds leave
# room above its total.
first_constrained_set <- function(sens, P, con, p) {
  N <- length(sens)
  work <- first_working_set(sens, N, p)
  work <- c(work, which(P$lower > 0 | !is.na(P$fixed)))
  if (!is.null(con$cost)) work <- c(work, which(polytope_cheapest(P, con$cost) > 0))
  order_by <- if (!is.null(con$cost)) con$cost else -sens
  for (g in seq_along(P$totals)) {
    i <- which(P$index == g)
    i <- i[order(order_by[i])]
    need <- min(length(i), floor(P$totals[g] / P$upper[1]) + 2L)
    work <- c(work, i[seq_len(need)], i[order(sens[i], decreasing = TRUE)][seq_len(min(length(i), p))])
  }
  sort(unique(work))
}

# Pricing: the sensitivities less the budget's price (the barrier's
# multiplier), compared within each group with the smallest priced value
# on the group's support; the largest of those above it, and the local
# peaks among them in the candidates' order, join the working set.
grow_constrained_set <- function(work, w, cert, P, con, multipliers, unit, p) {
  h <- cert$sensitivity
  if (!is.null(con$budget)) h <- h - (multipliers$budget %||% 0) * con$cost / unit
  n <- length(h)
  keep <- work[w[work] > 1e-5 * max(w)]
  add <- integer()
  for (g in seq_along(P$totals)) {
    i <- which(P$index == g)
    on <- intersect(keep, i)
    level <- if (length(on)) min(h[on]) else -Inf
    over <- setdiff(i[h[i] > level + 1e-9 * abs(level)], work)
    if (!length(over)) over <- setdiff(i, work)
    peak <- over[h[over] >= h[pmax(over - 1L, 1L)] & h[over] >= h[pmin(over + 1L, n)]]
    top <- function(set, k) set[order(h[set], decreasing = TRUE)][seq_len(min(length(set), k))]
    add <- c(add, top(over, 2L * p), top(peak, 4L * p))
  }
  sort(unique(c(work, add)))
}

# The bound of the module comment on the returned weights w.
constrained_averaged_certificate <- function(G, w, pi, crit, con, multipliers = NULL) {
  k <- averaged_sensitivities(G, w, pi, crit)
  p <- dim(G)[3]
  out <- list(value = k$value, sensitivity = k$sensitivity, singular = k$singular)
  if (k$singular > 0) return(c(out, list(bound = 0)))
  gain <- linear_gain_bound(k$sensitivity, w, con, multipliers)
  if (is.na(gain)) return(c(out, list(bound = gain)))
  bound <- if (crit == "D") exp(-gain / p) else max(0, 1 - gain / k$value)
  c(out, list(bound = min(1, bound)))
}

# Maximises sign * Phi / scale + mu * (sum log(w - l) + sum log(u - w)
# + log(B - c'w)) over the free weights, the group totals kept by equality
# rows in the Newton system; mu is lowered until the barrier's duality gap
# (mu times the number of barrier terms) is below `gap` relative to the
# level of the criterion (p for D, 1 for A at unit scale).
constrained_barrier <- function(G, pi, crit, w, free, P, con, gap, control) {
  n <- length(free)
  p <- dim(G)[3]
  sign <- if (crit == "D") 1 else -1
  scale <- if (crit == "D") 1 else averaged_sensitivities(G, w, pi, crit)$value
  upper_on <- P$upper[1] < 1
  budget_on <- !is.null(con$budget)
  unit <- con$unit
  cost <- if (budget_on) con$cost / unit
  B <- if (budget_on) con$budget / unit
  lo <- P$lower[free]
  up <- P$upper[free]
  E <- outer(P$index[free], sort(unique(P$index[free])), "==") * 1
  terms <- n * (1 + upper_on) + budget_on
  level <- if (crit == "D") p else 1
  final <- gap * level / terms
  mu <- 0.1 * level / max(1, n)
  mu <- max(mu, final)
  slack_b <- function(w) if (budget_on) B - sum(cost * w) else 1
  objective <- function(w, mu) {
    k <- averaged_sensitivities(G, w, pi, crit)
    if (k$singular > 0) return(-Inf)
    v <- w[free]
    if (any(v - lo <= 0) || (upper_on && any(up - v <= 0)) || slack_b(w) <= 0) return(-Inf)
    sign * k$value / scale + mu * (sum(log(v - lo)) + (if (upper_on) sum(log(up - v)) else 0) +
                                     (if (budget_on) log(slack_b(w)) else 0))
  }
  steps <- 0L
  finished <- FALSE
  repeat {
    last <- mu <= final
    for (it in seq_len(60)) {
      k <- averaged_sensitivities(G, w, pi, crit, curvature = TRUE)
      v <- w[free]
      # the sensitivities are the gradient of sign * Phi (D: of log det, A:
      # minus that of the trace), the kernel's curvature minus its Hessian
      g <- k$sensitivity[free] / scale + mu / (v - lo)
      H <- -k$curvature[free, free, drop = FALSE] / scale - diag(mu / (v - lo)^2, n)
      if (upper_on) {
        g <- g - mu / (up - v)
        H <- H - diag(mu / (up - v)^2, n)
      }
      if (budget_on) {
        cf <- cost[free]
        s <- slack_b(w)
        g <- g - mu * cf / s
        H <- H - mu * tcrossprod(cf) / s^2
      }
      ne <- ncol(E)
      K <- rbind(cbind(H, E), cbind(t(E), matrix(0, ne, ne)))
      step <- solve_equilibrated(K, c(-g, rep(0, ne)))
      if (is.null(step)) break
      step <- step[seq_len(n)]
      steps <- steps + 1L
      decrement <- -sum(step * (H %*% step))
      if (!is.finite(decrement) || decrement < (if (last) 1e-14 else 1e-6) * level) break
      t <- 1
      ratio <- function(room, dir) {
        neg <- dir < 0
        if (any(neg)) min(-room[neg] / dir[neg]) else Inf
      }
      t <- min(t, 0.99 * ratio(v - lo, step))
      if (upper_on) t <- min(t, 0.99 * ratio(up - v, -step))
      if (budget_on) {
        dc <- sum(cf * step)
        if (dc > 0) t <- min(t, 0.99 * slack_b(w) / dc)
      }
      f0 <- objective(w, mu)
      slope <- sum(g * step)
      trial <- function(t) { x <- w; x[free] <- v + t * step; x }
      while (t > 1e-12 && !(objective(trial(t), mu) >= f0 + 0.25 * t * slope)) t <- t / 2
      if (t <= 1e-12) break
      w <- trial(t)
    }
    if (last) { finished <- TRUE; break }
    if (elapsed_seconds() > control$deadline) break
    mu <- max(final, mu / 20)
  }
  # the budget's multiplier at the barrier's optimum, in the certificate's
  # units (g = d, cost in units of its mean): a starting point only
  mult <- if (budget_on) list(budget = scale * mu / slack_b(w))
  list(w = w, steps = steps, finished = finished, multipliers = mult)
}
