# Standardized maximin D designs over a finite set of parameter values
# theta_1..theta_K (Dette 1997; Imhof and Wong 2000): maximise
#   Psi(w) = min_k psi_k(w),  psi_k(w) = (1/p) log det M_k(w) - c_k,
# c_k = (1/p) log det M_k of theta_k's own locally D-optimal design, so that
# exp(psi_k) is the D-efficiency at theta_k. The minimax equivalence theorem
# gives a certificate from any weights w and any probability measure lambda
# on the set: with d_lambda(x) = sum_k lambda_k x_k' M_k(w)^-1 x_k,
#   Psi* - Psi(w) <= [sum_k lambda_k psi_k(w) - min_k psi_k(w)] + max_x d_lambda(x) / p - 1,
# since each psi_k is concave with directional derivative (d_k(x) - p) / p.
# The locally optimal designs are certified to b_k only, so c_k may be too
# small by -log b_k; the bound on the efficiency against the true maximin
# design subtracts the largest of these.
# The weights and lambda come from a log-barrier method on max t s.t.
# psi_k(w) >= t over a working set (lambda_k = mu / (psi_k - t) on the
# central path), grown by column generation over all candidates.
#
# Side constraints (a cost with a budget, bounds on the weights, group
# totals, whole-number equalities and moment targets: the polytope and the
# equality rows of model-bayes-constraints.R, whose barrier terms,
# polytope_side(), both barriers read; a ridge or prior matrix P added to
# every M_k, and to every reference's, so that psi_k, d_k and c_k are those
# of M_k + P; orthogonal pairs M_k,ij + P_ij = 0 as one linear row per row
# k and pair, correlation limits |M_k,ij + P_ij| <= f sqrt((M_k + P)_ii
# (M_k + P)_jj) as one second-order cone u(w) = U'w + u0 per row and pair,
# built by correlation_rows_per_draw() as for pseudo-Bayesian designs, with
# the log barrier log(t^2 - |x|^2) of Nesterov and Nemirovski in the
# maximin barrier and the cone multipliers z (dual cone, self-dual) in the
# Lagrangian bound, whose added term z'u(xi) >= 0 on the feasible set
# keeps the bound below valid). A moment target fixes the weighted mean of a column of the
# rows of information averaged over the K rows with equal weights: the
# pseudo-Bayesian meaning with equal weights, so that one row, or equal
# rows, give the locally optimal design's constraint, and the feasible set
# is one and the same for the maximin design and every reference. With P,
# d_lambda'w is no longer p, which the bound below does not use. For every feasible xi
# and every probability measure lambda on the set, by min <= mean and the
# concavity of each psi_k (gradient d_k / p),
#   Psi(xi) <= sum_k lambda_k psi_k(xi)
#           <= sum_k lambda_k psi_k(w) + (d_lambda / p)'(xi - w),
# so that
#   Psi* - Psi(w) <= [sum_k lambda_k psi_k(w) - min_k psi_k(w)]
#                    + max_{xi feasible} d_lambda'(xi - w) / p.
# This is the minimax equivalence theorem (Dette 1997; Imhof and Wong 2000)
# with the unconstrained max_x d_lambda(x) - p replaced by the largest
# directional derivative over the constrained set, as in the equivalence
# theorem under linear constraints (Cook and Fedorov 1995, Constrained
# optimization of experimental design, Statistics 26, 129-178; Pukelsheim
# 1993, ch. 7). The last maximum is bounded from above by the Lagrangian
# bound linear_gain_bound() (approx-certificate.R) with g = d_lambda; its
# budget multiplier is in those units (cost in units of its mean), and the
# equalities' free multipliers too, as for the averaged criterion. Without constraints it is max d_lambda - p
# (d_lambda'w = sum_k lambda_k trace(M_k^-1 M_k) = p), the bound above.
#
# Under side constraints each theta_k is standardized against its own
# locally D-optimal design UNDER THE SAME CONSTRAINTS (the efficiency
# that matters is the one against the best design that may be run), found
# by the constrained barrier of the averaged criterion with theta_k alone
# and certified by its own Lagrangian bound b_k, which enters the slack
# -log b_k as without constraints.

# The constraints the standardized maximin criterion takes (its own list:
# a kind made available to pseudo-Bayesian designs is not thereby handled
# by the maximin barrier; the argument that states each other one is in
# robust_refused_args).
maximin_constraint_kinds <- c("budget", "max_weight", "min_weight", "groups", "equalities",
                              "moments", "ridge", "prior", "orthogonal", "correlation")

# Why the others are refused: a price of cost would mix the cost with the
# smallest standardized efficiency, whose references would then have to be
# priced too (no common unit).
maximin_refusal <- c(
  cost_weight = "(a price of cost has no common unit with the smallest standardized efficiency; use a budget)")

# The rows of information averaged over the K rows with equal weights (the
# columns whose weighted means moment targets fix: as for a pseudo-Bayesian
# design with equal weights, and for one row, or equal rows, the locally
# optimal design's constraint), and the ridge / prior added to every row's
# information matrix and to every reference's. Orthogonal pairs and
# correlation limits hold on every row's M_k + P, as for a pseudo-Bayesian
# design (correlation_rows_per_draw(): a linear row per row and pair, a
# second-order cone per row and limited pair); `per_row` keeps the
# constraints before that step, from which each reference gets the rows
# and cones of its own row alone.
resolve_maximin_constraints <- function(constraints, G, model) {
  K <- dim(G)[2]
  X <- averaged_rows(G, rep(1 / K, K), dimnames(G)[[3]] %||% colnames(model$values))
  con <- resolve_averaged_constraints(constraints, X)
  limited <- !is.null(con$corr_bounds)
  other <- setdiff(con$active, maximin_constraint_kinds)
  if (length(other))
    stop_arg(robust_refused_args[[other[1]]] %||% other[1],
             "is not available for standardized maximin designs ",
             maximin_refusal[[other[1]]] %||%
               paste0("(they take a cost with a budget, max_weight, min_weight, groups and ",
                      "group_totals, equalities, moments, ridge and prior)"))
  con$X <- X
  con$added <- added_rows(added_information(con, ncol(X)))
  if (limited) {
    base <- con
    con <- correlation_rows_per_draw(con, G, rep(1 / K, K))
    con$per_row <- base
  }
  con
}

# The constraints of row k alone (its reference's): the orthogonal rows and
# cones of that row only.
maximin_row_constraints <- function(con, G, k) {
  if (is.null(con$per_row)) return(con)
  correlation_rows_per_draw(con$per_row, G[, k, , drop = FALSE], 1)
}

maximin_weights <- function(G, control, con = NULL, refs = NULL) {
  refs <- refs %||% maximin_references(G, con, control)
  if (!is.null(con)) return(maximin_constrained_weights(G, refs, con, control))
  N <- dim(G)[1]
  K <- dim(G)[2]
  p <- dim(G)[3]
  c_k <- refs$c_k
  slack <- refs$slack
  uniform <- averaged_sensitivities(G, rep(1 / N, N), rep(1 / K, K), "D")
  check_draws_estimable(uniform)
  work <- first_working_set(uniform$sensitivity, N, p)
  work <- sort(unique(c(work, refs$support)))
  w <- numeric(N)
  w[work] <- 1 / length(work)
  gap <- 0.1 * (1 - control$efficiency)
  res <- grow_draws_working_set(G, work, w, "D", control,
                          inner_solve = function(Gw, start, mu)
                            maximin_barrier(Gw, c_k, start, gap, mu, control),
                          certify = function(w, inner)
                            maximin_certify(G, w, inner$measure, c_k, slack, goal = control$efficiency))
  c(res, list(measure = res$certificate$measure, c_k = c_k, slack = slack))
}

# The standardization: c_k of every theta_k from its own locally D-optimal
# design on the candidates (under the side constraints `con` when given),
# the slack -log b_k of the worst certified of them, and the candidates
# that carry their weights (a start of the working set).
maximin_references <- function(G, con, control) {
  N <- dim(G)[1]
  K <- dim(G)[2]
  p <- dim(G)[3]
  local <- lapply(seq_len(K), function(k)
    if (is.null(con)) local_reference(matrix(G[, k, ], N, p), control)
    else constrained_reference(G[, k, , drop = FALSE], maximin_row_constraints(con, G, k),
                               control))
  list(c_k = vapply(local, `[[`, numeric(1), "log_det") / p,
       slack = max(vapply(local, function(l) -log(l$bound), numeric(1))),
       support = sort(unique(unlist(lapply(local, function(l) which(l$weights > 1e-6))))))
}

# theta_k's own locally D-optimal design on the candidates, certified, its
# goal ten times closer to 1 than the maximin design's: its shortfall enters
# the maximin bound whole, and a reference certified just at the maximin
# goal would leave that goal out of reach.
local_reference <- function(X, control) {
  ctrl <- control
  ctrl$efficiency <- 1 - 0.1 * (1 - control$efficiency)
  d <- suppressWarnings(approx_design(X, criterion = "D", control = ctrl))
  if (!is.finite(d$efficiency_bound) || d$efficiency_bound <= 0)
    stop("the locally D-optimal design at a point of the parameter set could not be certified",
         call. = FALSE)
  list(weights = d$weights, bound = d$efficiency_bound,
       log_det = determinant(information_matrix(d), logarithm = TRUE)$modulus[[1]])
}

# theta_k's own locally D-optimal design under the side constraints: the
# constrained barrier of the averaged criterion with theta_k alone
# (model-bayes-constraints.R), its goal ten times closer to 1 than the
# maximin design's (its bound's shortfall enters the maximin bound whole),
# certified on its returned weights, which must meet the constraints (an
# infeasible reference could set c_k above the constrained optimum).
constrained_reference <- function(Gk, con, control) {
  ctrl <- control
  ctrl$efficiency <- 1 - 0.1 * (1 - control$efficiency)
  sol <- robust_constrained_weights(Gk, 1, "D", con, ctrl)
  bound <- sol$certificate$bound
  feasible <- robust_largest_violation(sol$w, con, Gk, 1) <= feasibility_tolerance
  if (!feasible || is.na(bound) || !(bound > 0))
    stop("the locally D-optimal design under the side constraints at a point of the parameter ",
         "set could not be certified", if (is.na(bound)) paste0(" (", attr(bound, "reason"), ")"),
         call. = FALSE)
  list(weights = sol$w, bound = bound, log_det = sol$certificate$value)
}

# psi_k(w) for every k, and the certificate of w with the measure lambda
# (of the module comment; under side constraints `con` the Lagrangian bound
# of the largest directional derivative, from the barrier's `multipliers`
# as a start). NA with the reason when that bound cannot be had.
maximin_bound <- function(G, w, lambda, c_k, slack, con = NULL, multipliers = NULL) {
  p <- dim(G)[3]
  psi <- vapply(seq_along(c_k), function(k)
    draw_kernel(G[, k, , drop = FALSE], 1, "D", con$added)(w)$value / p - c_k[k], numeric(1))
  k <- draw_kernel(G, lambda, "D", con$added)(w)
  out <- list(value = min(psi), psi = psi, sensitivity = k$sensitivity, measure = lambda)
  if (!all(is.finite(psi)) || k$singular > 0) return(c(out, list(bound = 0)))
  gain <- if (is.null(con)) max(k$sensitivity) - p
          else linear_gain_bound(k$sensitivity, w, con, multipliers)
  if (is.na(gain)) return(c(out, list(bound = gain)))
  gap <- sum(lambda * psi) - min(psi) + gain / p
  c(out, list(bound = exp(-(max(gap, 0) + slack))))
}

# The certificate with the barrier's measure, and, where it falls short of
# the goal, with the measure that minimises the bound's gap (any measure
# gives a valid bound; the barrier's lambda_k = mu / (psi_k - t) carries
# the rounding of psi_k - t, some 1e-15 |log det M_k| / p against a slack
# of order mu, which at 1e-8 column scales moves lambda by 1e-6). The gap
# is convex in lambda; the search runs over the rows near the smallest
# psi_k or already weighted: golden section for two, Nelder-Mead on
# log-weights for more. Each step of the search is a pass over every
# candidate and row, so it runs only where the shortfall is within
# `within` times the goal's (on the log scale): a larger one comes from
# the working set, which the next round grows, not from lambda.
maximin_certify <- function(G, w, lambda, c_k, slack, con = NULL, multipliers = NULL, goal = 1,
                            within = 100) {
  cert <- maximin_bound(G, w, lambda, c_k, slack, con, multipliers)
  psi <- cert$psi
  if ((!is.na(cert$bound) && cert$bound >= goal) || !all(is.finite(psi))) return(cert)
  if (!is.na(cert$bound) && goal < 1 && -log(cert$bound) > within * -log(goal)) return(cert)
  on <- which(lambda > 1e-8 | psi <= min(psi) + 1e-3)
  if (length(on) < 2) return(cert)
  at <- function(l) {
    full <- numeric(length(c_k))
    full[on] <- l / sum(l)
    maximin_bound(G, w, full, c_k, slack, con, multipliers)
  }
  loss <- function(l) {
    b <- at(l)$bound
    if (is.na(b) || !(b > 0)) Inf else -log(b)
  }
  if (is.null(con)) {
    # without side constraints the gap is linear in lambda but for the
    # largest of the rows' sensitivities: from those, computed once, each
    # step of the search is O(N K) instead of a pass of the kernel (the
    # bound of the best lambda is then recomputed by maximin_bound())
    p <- dim(G)[3]
    S <- vapply(on, function(k) draw_kernel(G[, k, , drop = FALSE], 1, "D", NULL)(w)$sensitivity,
                numeric(dim(G)[1]))
    loss <- function(l) {
      l <- l / sum(l)
      sum(l * psi[on]) - min(psi) + max(S %*% l) / p - 1
    }
  }
  best <- if (length(on) == 2) {
    o <- stats::optimize(function(a) loss(c(a, 1 - a)), c(0, 1), tol = 1e-12)
    c(o$minimum, 1 - o$minimum)
  } else {
    start <- log(pmax(lambda[on], 1e-8))
    o <- tryCatch(stats::optim(start, function(th) loss(exp(th - max(th))),
                               control = list(maxit = 100L * length(on), reltol = 1e-12)),
                  error = function(e) NULL)
    if (is.null(o)) return(cert)
    exp(o$par - max(o$par))
  }
  better <- at(best)
  if (!is.na(better$bound) && (is.na(cert$bound) || better$bound > cert$bound)) better else cert
}

maximin_certificate <- function(G, w, sol) {
  cert <- sol$certificate  # computed on these very weights in the last round
  list(value = cert$value, bound = cert$bound, measure = cert$measure,
       efficiencies = exp(cert$psi))
}

# Column generation under the side constraints, as for the averaged
# criterion (robust_constrained_weights()): the barrier on a working set
# that keeps the polytope's fixed and bounded candidates and the cheapest
# vertex, the certificate over all candidates of the very weights
# returned, the working set grown by pricing d_lambda less the budget's
# price.
maximin_constrained_weights <- function(G, refs, con, control) {
  N <- dim(G)[1]
  K <- dim(G)[2]
  round <- function(work, conw, start, previous) {
    side <- polytope_side(conw$polytope, conw)
    # a start on the side equalities (phase one), from the last round's
    # weights unless that round found none; where the working set has no
    # weights that meet them, the whole candidate set
    start <- side_phase_one(side, start)
    if (!is.null(start) && !cones_hold(conw, start)) {
      # strictly inside the correlation cones of every row too (the
      # orthogonal start or the cones' phase one, as for pseudo-Bayesian
      # designs)
      start <- side_cone_start(side, start, conw)
      if (!cones_hold(conw, start) || !side$on_rows(start)) start <- NULL
    }
    if (is.null(start)) {
      if (length(work) < N) return(list(widen = TRUE))
      stop("no weights meeting the side equalities together with the weight bounds, group ",
           "totals, budget and correlation limits were found", call. = FALSE)
    }
    if (!is.null(previous)) start <- 0.9 * previous + 0.1 * start
    # (each round from the start of the barrier: a round begun at the last
    # round's small mu from a point off its central path stalls there)
    sol <- maximin_barrier(G[work, , , drop = FALSE], refs$c_k, start, setup_gap(control), NULL,
                           control, side = side, added = con$added, cones = conw)
    list(sol = sol, stop = if (isTRUE(sol$singular)) "stopped short")
  }
  certify <- function(w, sol, mult, complete) {
    cert <- maximin_certify(G, w, sol$measure, refs$c_k, refs$slack, con, mult,
                            control$efficiency, within = if (complete) Inf else 100)
    c(cert, list(goal = cert$bound))
  }
  uniform <- draw_kernel(G, rep(1 / K, K), "D", con$added)(rep(1 / N, N))
  res <- constrained_rounds(con, uniform, dim(G)[3], control, round, certify,
                            support = refs$support)
  res$sol <- NULL
  c(res, list(measure = res$certificate$measure, c_k = refs$c_k, slack = refs$slack))
}

# The t < min psi that maximises t + mu sum_k log(psi_k - t): the root of
# sum_k mu / (psi_k - t) = 1, with u = min psi - t in [mu, K mu], by
# bisection on u (the differences psi_k - min psi kept apart from t).
center_t <- function(psi, mu) {
  delta <- psi - min(psi)
  lo <- mu
  hi <- length(psi) * mu
  for (i in seq_len(80)) {
    u <- (lo + hi) / 2
    if (sum(mu / (delta + u)) > 1) lo <- u else hi <- u
    if (hi - lo <= 1e-15 * hi) break
  }
  min(psi) - (lo + hi) / 2
}

simplex_side <- function(m)
  polytope_side(list(lower = numeric(m), upper = rep(1, m), index = rep(1L, m), totals = 1,
                     fixed = rep(NA_real_, m)), list())

# max t + mu (sum_k log(psi_k - t) + the side's barrier) over the free
# weights (by default the simplex), for a falling mu; Newton steps on
# (w, t) with the side's equality rows. A later round starts from the last
# round's mu, a little raised. On the simplex the start is pulled a little
# towards equal weights (the start may have zeros); a side's start must be
# strictly inside it.
maximin_barrier <- function(Gw, c_k, start, gap, mu, control, side = NULL, added = NULL,
                            cones = NULL) {
  m <- dim(Gw)[1]
  K <- dim(Gw)[2]
  p <- dim(Gw)[3]
  simplex <- is.null(side)
  if (simplex) side <- simplex_side(m)
  free <- side$free
  n <- length(free)
  # the cones of correlation limits on every row, u(w) = U'w + u0 = (t, x)
  # with t > |x|, and their log barrier log(t^2 - |x|^2) (Nesterov and
  # Nemirovski), as in constrained_barrier()
  nc <- if (is.null(cones$U)) 0L else ncol(cones$U) %/% 3L
  Uf <- if (nc) cones$U[free, , drop = FALSE]
  cone_u <- function(w) matrix(cones$u0 + drop(crossprod(cones$U, w)), 3)
  # each row's kernel, with the added information P (M_k(w) + P)
  kernels <- lapply(seq_len(K), function(k) draw_kernel(Gw[, k, , drop = FALSE], 1, "D", added))
  parts <- function(w, curvature) lapply(kernels, function(kern) kern(w, curvature))
  psi_of <- function(pt) vapply(pt, function(x) if (x$singular > 0) -Inf else x$value / p,
                                numeric(1)) - c_k
  # the change of the objective from (w, t, psi) to (w + dw, t + dt), as
  # sums of log ratios: near the optimum the change is far below the
  # rounding of the objective itself
  change <- function(w, t, psi, dw, dt, mu) {
    if (!side$inside(w + dw)) return(-Inf)
    cone_change <- 0
    if (nc) {
      u_new <- cone_u(w + dw)
      q_new <- cone_q(u_new)
      if (!all(u_new[1, ] > 0 & q_new > 0)) return(-Inf)
      cone_change <- sum(log(q_new / cone_q(cone_u(w))))
    }
    psi_new <- psi_of(parts(w + dw, FALSE))
    s_new <- psi_new - t - dt
    if (any(!is.finite(psi_new)) || any(s_new <= 0)) return(-Inf)
    dt + mu * (sum(log(s_new / (psi - t))) + side$change(w, dw) + cone_change)
  }
  w <- if (simplex) 0.99 * start / sum(start) + 0.01 / m else start
  final <- gap / (side$terms + 2L * nc + K)
  mu <- if (is.null(mu)) 0.1 else min(0.1, 1e3 * mu)
  # on the central path sum_k mu / (psi_k - t) = 1: t starts near it
  psi0 <- psi_of(parts(w, FALSE))
  if (!all(is.finite(psi0)))
    return(list(w = w, t = -Inf, measure = rep(1 / K, K), steps = 0L, mu = mu, finished = FALSE,
                singular = TRUE, multipliers = NULL))
  t <- center_t(psi0, mu)
  # the group totals' and the side equalities' rows (a start on them: every
  # step keeps them, the residual on the right removing rounding)
  E <- cbind(side$E, side$A)
  nu <- numeric()
  ne <- ncol(E)
  nt <- ncol(side$E)
  steps <- 0L
  finished <- FALSE
  repeat {
    last <- mu <= final
    for (it in seq_len(50)) {
      pt <- parts(w, TRUE)
      psi <- psi_of(pt)
      # t at its best for these weights (a partial maximisation: the
      # objective only rises); it keeps every lambda_k = mu / (psi_k - t)
      # at most 1, where a t that hugs one psi_k off the central path
      # leaves the Newton system too ill-conditioned for a step
      t <- center_t(psi, mu)
      s <- psi - t
      sd <- side$derivatives(w)
      gw <- mu * sd$g
      Hww <- mu * sd$H
      Hwt <- numeric(n)
      if (nc) {
        cb <- cone_barrier_derivatives(Uf, cone_u(w))
        gw <- gw + mu * cb$g
        Hww <- Hww + mu * cb$H
      }
      for (k in seq_len(K)) {
        dk <- pt[[k]]$sensitivity[free] / p
        gw <- gw + mu * dk / s[k]
        Hww <- Hww - mu * (pt[[k]]$curvature[free, free, drop = FALSE] / p / s[k] +
                             tcrossprod(dk) / s[k]^2)
        Hwt <- Hwt + mu * dk / s[k]^2
      }
      gt <- 1 - mu * sum(1 / s)
      Htt <- -mu * sum(1 / s^2)
      H <- rbind(cbind(Hww, Hwt), c(Hwt, Htt))
      g <- c(gw, gt)
      Ez <- rbind(E, matrix(0, 1, ne))
      KKT <- rbind(cbind(H, Ez), cbind(t(Ez), matrix(0, ne, ne)))
      sol <- solve_equilibrated(KKT, c(-g, rep(0, nt), side$residual(w)))
      if (is.null(sol)) break
      step <- sol[seq_len(n + 1)]
      nu <- sol[n + 1 + nt + seq_len(ne - nt)]
      steps <- steps + 1L
      decrement <- -sum(step * (H %*% step))
      # centred when the decrement of the objective over mu is small
      if (!is.finite(decrement) || decrement < (if (last) 1e-14 else 1e-4) * mu) break
      sw <- numeric(m)
      sw[free] <- step[seq_len(n)]
      a <- min(1, 0.99 * side$room(w, step[seq_len(n)]))
      slope <- sum(g * step)
      while (a > 1e-12 && !(change(w, t, psi, a * sw, a * step[n + 1], mu) >=
                            0.25 * a * slope)) a <- a / 2
      if (a <= 1e-12) break
      # (the very point the line search checked: a renormalisation here
      # could move psi_k below t where the slack is of the order of rounding)
      w <- w + a * sw
      t <- t + a * step[n + 1]
    }
    if (last) { finished <- TRUE; break }
    if (elapsed_seconds() > control$deadline) break
    mu <- max(final, mu / 10)
  }
  # the weights' sum, 1 up to the rounding of the steps, made 1; a slack
  # that this leaves at or below 0 (it was of the order of rounding) is
  # taken as the rounding
  if (simplex) w <- w / sum(w)
  s <- psi_of(parts(w, FALSE)) - t
  s[!(s > 0)] <- .Machine$double.eps * max(1, abs(t))
  lambda <- mu / s
  # the budget's multiplier in the certificate's units (g = d_lambda, from
  # the stationarity sum_k lambda_k d_k / p - mu c / (B - c'w) = const,
  # divided by sum_k lambda_k): a starting point only
  # and the side equalities' (from sum_k lambda_k d_k / p + mu barrier'
  # + E y_E + A nu = 0, the same division: d_lambda - A y constant, rows at
  # unit size)
  price <- side$budget_price(w)
  # and the cones' (z = cone (t, -x) / t, from the barrier's 2 mu J u / q,
  # the same division)
  mult <- list(budget = if (!is.null(price)) p * mu * price / sum(lambda),
               cone = if (nc) {
                 u <- cone_u(w)
                 p * mu * 2 * u[1, ] / cone_q(u) / sum(lambda)
               },
               side = if (side$q && length(nu) == length(side$used)) {
                 y <- numeric(side$q)
                 y[side$used] <- -p * nu / sum(lambda)
                 y
               })
  list(w = w, t = t, measure = lambda / sum(lambda), steps = steps, mu = mu, finished = finished,
       multipliers = mult)
}
