# Pseudo-Bayesian D and A designs under side constraints: a budget on the
# average cost or a price of cost (cost_weight), bounds on the weights,
# group totals, linear equalities (whole-number rows, moment targets, and
# orthogonal pairs on every draw), correlation limits on every draw, and a
# fixed prior information (a ridge or a prior matrix) added to every draw's
# information matrix.
#
# The averaged criterion is concave (D: Phi = sum_s pi_s log det(M_s + P))
# or convex (A: Phi = sum_s pi_s tr (M_s + P)^-1) in the weights, with
# gradient d (D) or -d (A), d the averaged sensitivities of the native
# kernel (computed with M_s + P, see draw_kernel()). For every feasible xi,
# by concavity / convexity,
#   D: Phi(xi) <= Phi(w) + d'(xi - w),  A: Phi(xi) >= Phi(w) - d'(xi - w),
# so with gain = max over feasible xi of d'(xi - w),
#   D: Phi* - Phi(w) <= gain, the D-efficiency exp((Phi(w) - Phi*) / p) is
#      at least exp(-gain / p);
#   A: Phi* >= Phi(w) - gain, the A-efficiency Phi* / Phi(w) is at least
#      1 - gain / Phi(w).
# This is the general equivalence theorem under linear constraints (Cook and
# Fedorov 1995, Constrained optimization of experimental design, Statistics
# 26, 129-178; Pukelsheim 1993, ch. 7); without constraints and without P,
# gain is max d - p (D) or max d - Phi(w) (A), the bounds of
# averaged_certificate(). With P, d'w is no longer p, but the algebra above
# does not use it. The gain is bounded from above by the Lagrangian bound of
# linear_gain_bound() (approx-certificate.R), which takes any g in the
# "maximise g'xi" convention: here g = d for both criteria, and the
# equality rows enter it with free multipliers.
#
# What the rows mean, the same as for a locally optimal GLM or nonlinear
# model (whose "model matrix" is its rows of information at the guess,
# information_rows()): a moment target is the weighted mean of a column of
# the rows of information, here averaged over the draws with their weights
# (so that a prior with one row, or with equal rows, gives the locally
# optimal design's constraint); a ridge and a prior matrix are added to the
# information matrix in the units of those rows, the same P for every draw;
# an orthogonal pair holds on every draw's M_s + P (one linear row per
# draw), a correlation limit too (one second-order cone per draw, with the
# log barrier log(t^2 - |x|^2) of Nesterov and Nemirovski in the Newton
# method and free cone multipliers in the Lagrangian bound).
#
# The weights: a log-barrier Newton method on all candidates (Boyd and
# Vandenberghe 2004, ch. 11), equality rows for the sum, the group totals
# and the side equalities in the Newton system, log barriers for the weight
# bounds and the budget. The start is strictly inside the bounds and the
# budget, built in closed form; the side equalities are reached by Newton
# steps from an infeasible start (Boyd and Vandenberghe 2004, sec. 10.3.2),
# each step cutting their residual by its length.

# The constraints the averaged criterion takes (every kind the linear
# machinery resolves), and the argument that states each kind, to name it
# should a kind without a meaning here be added there.
robust_constraint_kinds <- c("budget", "cost_weight", "max_weight", "min_weight", "groups",
                             "equalities", "moments", "ridge", "prior", "orthogonal",
                             "correlation")
robust_refused_args <- c(cost_weight = "cost_weight", equalities = "equality_coefs",
                         moments = "moments", correlation = "max_correlation",
                         prior = "prior", ridge = "ridge")

# The constraints resolved on the averaged rows of information X, with
# correlation limits that are all orthogonality (below 1e-4) named so.
resolve_averaged_constraints <- function(constraints, X) {
  con <- resolve_constraints(constraints, X, "D")
  if (!is.null(con$corr_bounds) && all(is_orthogonal(limited_pairs(con$corr_bounds)$f)))
    con$active[con$active == "correlation"] <- "orthogonal"
  con
}

# t^2 - |x|^2 of each cone u = (t, x) (the columns of a 3 x nc matrix):
# positive strictly inside.
cone_q <- function(u) u[1, ]^2 - colSums(u[2:3, , drop = FALSE]^2)

# The gradient and Hessian, in the weights, of the cones' barrier
# sum_c log(t_c^2 - |x_c|^2), u = (t, x) = u0 + U'w per cone (columns of
# the 3 x nc matrix u): gradient 2 J u / q, Hessian 2 J / q - 4 (J u)(J u)' / q^2,
# J = diag(1, -1, -1), q = t^2 - |x|^2, carried to the weights by U.
cone_barrier_derivatives <- function(U, u) {
  nc <- ncol(u)
  qk <- cone_q(u)
  Ju <- u * c(1, -1, -1)
  D <- matrix(0, 3L * nc, 3L * nc)
  for (c3 in seq_len(nc)) {
    at <- 3L * c3 - 2:0
    D[at, at] <- 2 * diag(c(1, -1, -1)) / qk[c3] - 4 * tcrossprod(Ju[, c3]) / qk[c3]^2
  }
  list(g = drop(U %*% as.vector(2 * Ju / rep(qk, each = 3L))), H = U %*% D %*% t(U))
}

resolve_robust_constraints <- function(constraints, G, model) {
  # standardized maximin designs take their own list of kinds (model-maximin.R)
  if (model$combine == "maximin") return(resolve_maximin_constraints(constraints, G, model))
  X <- averaged_rows(G, model$weights, dimnames(G)[[3]] %||% colnames(model$values))
  con <- resolve_averaged_constraints(constraints, X)
  limited <- !is.null(con$corr_bounds)
  other <- setdiff(con$active, robust_constraint_kinds)
  if (length(other))
    stop_arg(robust_refused_args[[other[1]]] %||% other[1],
             "is not available for pseudo-Bayesian designs")
  con$X <- X
  con$added <- added_rows(added_information(con, ncol(X)))
  if (limited) con <- correlation_rows_per_draw(con, G, model$weights)
  con
}

# Orthogonal pairs and correlation limits on every draw. An orthogonal pair
# is M_s,ij + P_ij = 0 for each draw s of positive weight, a linear row
# sum_k w_k g_ski g_skj = -P_ij per draw and pair (for one row of parameter
# values, the locally optimal route's row); a limit |M_ij| <= f sqrt(M_ii
# M_jj) is the second-order cone of constraint_rows() on each draw's rows
# at unit size (correlation_cones()), three columns of U per draw and pair.
# They replace the rows and cones the linear machinery built from the
# averaged rows; the limits are checked on every draw (robust_violations(),
# from `draw_pairs`, not from corr_bounds, whose check is that of one
# information matrix). A start strictly inside every cone: a design with
# the limited pairs orthogonal on every draw (`cone_start`, rows at unit
# size), strictly inside whenever M_ii, M_jj > 0; where there is none,
# the cones' own phase one (cone_phase_one()).
correlation_rows_per_draw <- function(con, G, pi) {
  rows <- con$rows
  keep <- rows$kind != "orthogonal"
  pairs <- limited_pairs(con$corr_bounds)
  ortho <- is_orthogonal(pairs$f)
  P <- added_information(con, dim(G)[3])
  nm <- colnames(con$X)
  draws <- which(pi > 0)
  cols <- start <- list()
  b <- unit <- start_b <- numeric()
  at_i <- at_j <- integer()
  label <- character()
  U <- list(); u0 <- numeric(); cone_pairs <- NULL
  for (s in draws) {
    Xs <- G[, s, , drop = TRUE]
    if (is.null(dim(Xs))) Xs <- matrix(Xs, dim(G)[1])
    size <- column_sizes(Xs)
    for (k in seq_len(nrow(pairs))) {
      i <- pairs$i[k]; j <- pairs$j[k]
      row <- Xs[, i] * Xs[, j]
      if (ortho[k]) {
        cols[[length(cols) + 1L]] <- row
        b <- c(b, -P[i, j]); unit <- c(unit, 1 / (size[i] * size[j]))
        at_i <- c(at_i, i); at_j <- c(at_j, j)
        label <- c(label, paste0(paste(nm[c(i, j)], collapse = ":"), " at row ", s))
      } else {
        top <- max(abs(row))
        if (!(top > 0)) top <- 1
        start[[length(start) + 1L]] <- row / top
        start_b <- c(start_b, -P[i, j] / top)
      }
    }
    if (any(!ortho)) {
      cz <- correlation_cones(Xs, size, P, pairs[!ortho, , drop = FALSE])
      U[[length(U) + 1L]] <- cz$U
      u0 <- c(u0, cz$u0)
      cone_pairs <- rbind(cone_pairs, cbind(pairs[!ortho, , drop = FALSE], draw = s))
    }
  }
  if (length(cols)) {
    A <- do.call(cbind, cols)
    sz <- apply(abs(A), 2, max)
    sz[!(sz > 0)] <- 1
    rows$A <- cbind(rows$A[, keep, drop = FALSE], A)
    rows$b <- c(rows$b[keep], b)
    rows$kind <- c(rows$kind[keep], rep("orthogonal", length(b)))
    rows$label <- c(rows$label[keep], label)
    rows$size <- c(rows$size[keep], sz)
    rows$unit <- c(rows$unit[keep], unit)
    rows$pair_i <- c(rows$pair_i[keep], at_i)
    rows$pair_j <- c(rows$pair_j[keep], at_j)
  }
  rows$cones <- if (length(U)) list(U = do.call(cbind, U), u0 = u0, pairs = cone_pairs)
                else list(U = matrix(0, dim(G)[1], 0), u0 = numeric(),
                          pairs = data.frame(i = integer(), j = integer(), f = numeric()))
  con$rows <- rows
  con$draw_pairs <- pairs
  con$cone_start <- if (length(start)) list(A = do.call(cbind, start), b = start_b)
  con$corr_bounds <- NULL
  con
}

# Every constraint checked on the returned weights: those of the linear
# machinery on the averaged rows, and the limited pairs as the correlation
# |M_ij| / sqrt(M_ii M_jj) of every draw's M_s + P (at the unit diagonal,
# so that columns of any size are judged alike): orthogonal pairs by the
# largest correlation, limits by the largest excess over the limit.
robust_violations <- function(w, con, G, pi) {
  v <- constraint_violations(w, con$X, con)
  pairs <- con$draw_pairs
  if (is.null(pairs)) return(v)
  P <- added_information(con, dim(G)[3])
  ortho <- is_orthogonal(pairs$f)
  worst <- c(orthogonal = 0, correlation = 0)
  for (s in which(pi > 0)) {
    Xs <- G[, s, , drop = TRUE]
    if (is.null(dim(Xs))) Xs <- matrix(Xs, dim(G)[1])
    M <- crossprod(Xs, Xs * w) + P
    d <- sqrt(diag(M))
    r <- abs(M[cbind(pairs$i, pairs$j)]) / (d[pairs$i] * d[pairs$j])
    r[!is.finite(r)] <- 0
    excess <- pmax(0, r - pairs$f)
    if (any(ortho)) worst["orthogonal"] <- max(worst["orthogonal"], r[ortho])
    if (any(!ortho)) worst["correlation"] <- max(worst["correlation"], excess[!ortho])
  }
  if (any(ortho)) v["orthogonal"] <- worst[["orthogonal"]]
  if (any(!ortho)) v["correlation"] <- worst[["correlation"]]
  v
}

robust_largest_violation <- function(w, con, G, pi) {
  if (anyNA(w)) return(structure(NA_real_, constraint = NA_character_))
  v <- robust_violations(w, con, G, pi)
  structure(max(v), constraint = names(v)[which.max(v)])
}

# The rows of information averaged over the draws with their weights: the
# columns whose weighted means the moment targets fix.
averaged_rows <- function(G, pi, names) {
  N <- dim(G)[1]
  p <- dim(G)[3]
  X <- matrix(0, N, p)
  for (s in seq_len(dim(G)[2])) if (pi[s] > 0) X <- X + pi[s] * G[, s, ]
  colnames(X) <- names
  X
}

# Rows r_j with sum_j r_j r_j' = P (NULL for P = 0): P's eigenvectors at
# the unit diagonal, so that entries of very different sizes keep their
# accuracy. They enter the kernel as extra candidates of weight 1.
added_rows <- function(P) {
  if (!any(P != 0)) return(NULL)
  d <- sqrt(diag(P))
  d[!(d > 0)] <- 1
  e <- eigen(P / outer(d, d), symmetric = TRUE)
  keep <- e$values > 1e-14 * max(e$values)
  t(d * e$vectors[, keep, drop = FALSE] %*% diag(sqrt(e$values[keep]), sum(keep)))
}

# The averaged kernel of the draws with the added information P: its rows
# appended to every draw with weight 1, so that each draw's matrix is
# M_s(w) + P; the sensitivities and curvature of the candidates only.
draw_kernel <- function(G, pi, crit, added) {
  if (is.null(added))
    return(function(w, curvature = FALSE) averaged_sensitivities(G, w, pi, crit, curvature))
  N <- dim(G)[1]
  S <- dim(G)[2]
  r <- nrow(added)
  Ga <- array(0, c(N + r, S, dim(G)[3]))
  Ga[seq_len(N), , ] <- G
  for (s in seq_len(S)) Ga[N + seq_len(r), s, ] <- added
  one <- rep(1, r)
  function(w, curvature = FALSE) {
    k <- averaged_sensitivities(Ga, c(w, one), pi, crit, curvature)
    k$sensitivity <- k$sensitivity[seq_len(N)]
    if (curvature) k$curvature <- k$curvature[seq_len(N), seq_len(N), drop = FALSE]
    k
  }
}

# The side equalities (whole-number rows, moment targets) at unit size:
# an N x q matrix and the targets; NULL when there are none.
side_equalities <- function(con) {
  rows <- con$rows
  if (!length(rows$b)) return(NULL)
  side <- rows_at_unit_size(rows)
  list(A = side$A, b = side$b, size = rows$size, unit = rows$unit)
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
# cheapest vertex, enough room in each group for its total, and for each
# side equality the candidates of its smallest and largest coefficients;
# should the side equalities still have no solution on the working set, it
# becomes the whole candidate set.
robust_constrained_weights <- function(G, pi, crit, con, control) {
  N <- dim(G)[1]
  kernel <- draw_kernel(G, pi, crit, con$added)
  round <- function(work, conw, start, previous) {
    if (!is.null(previous)) start <- 0.9 * previous + 0.1 * start
    Pw <- conw$polytope
    sol <- constrained_barrier(G[work, , , drop = FALSE], pi, crit, start, which(is.na(Pw$fixed)),
                               Pw, conw, setup_gap(control), control, con$added)
    # without weights that meet the side equalities on the working set, the
    # whole candidate set (while it is not too large and there is time)
    widen <- !sol$feasible && N <= 5000 && elapsed_seconds() <= control$deadline
    list(sol = sol, widen = widen,
         stop = if (!sol$feasible) "found no weights that meet the side equalities")
  }
  certify <- function(w, sol, mult, complete) {
    cert <- constrained_averaged_certificate(G, w, pi, crit, con, mult, kernel, control$efficiency,
                                             within = if (complete) Inf else 100)
    c(cert, list(goal = cert$progress))
  }
  res <- constrained_rounds(con, kernel(rep(1 / N, N)), dim(G)[3], control, round, certify)
  if (!res$sol$feasible)
    warning("no weights meeting the side equalities together with the weight bounds, group ",
            "totals and budget were found; the design returned violates them", call. = FALSE)
  res$sol <- NULL
  res
}

# The loop the constrained pseudo-Bayesian and maximin methods share: on
# the working set, `round(work, conw, start, previous)` runs the barrier
# from the polytope's start and the last round's weights (NULL in the
# first round) and returns its solution `sol`, whether to widen the
# working set to every candidate, and a status that ends the loop;
# `certify(w, sol, mult, complete)` certifies the very weights returned
# over all candidates (its `goal` is the figure the goal is judged on);
# the working set then grows by pricing (grow_constrained_set()).
constrained_rounds <- function(con, uniform, p, control, round, certify, support = NULL) {
  setup <- constrained_setup(con, uniform, p, control, support)
  N <- length(uniform$sensitivity)
  eqs <- setup$eqs
  work <- setup$work
  w <- numeric(N)
  rounds <- 0L
  steps <- 0L
  repeat {
    rounds <- rounds + 1L
    conw <- constraints_on(con, setup, work)
    start <- robust_feasible_start(conw$polytope, conw)
    # (the last round's weights, unless that round found none)
    r <- round(work, conw, start, if (rounds > 1 && any(w > 0)) w[work])
    steps <- steps + (r$sol$steps %||% 0L)
    if (isTRUE(r$widen) && length(work) < N) {
      work <- seq_len(N)
      next
    }
    w[] <- 0
    w[work] <- r$sol$w
    mult <- r$sol$multipliers
    if (!is.null(eqs) && length(mult$side) == ncol(eqs$A))
      mult$equality <- mult$side / (eqs$size * eqs$unit)  # in certificate_rows() units
    cert <- certify(w, r$sol, mult, length(work) == N)
    status <- r$stop %||% round_status(r$sol$finished, cert$goal, control, length(work) == N,
                                       rounds)
    if (!is.null(status)) break
    work <- grow_constrained_set(work, w, cert, setup$P, con, mult, setup$unit, p, eqs)
  }
  list(w = w, status = status, rounds = rounds, iterations = steps, working_set = length(work),
       certificate = cert, sol = r$sol)
}

# What the constrained rounds of the pseudo-Bayesian and maximin methods
# share, from the kernel's pass at equal weights (`uniform`): the polytope
# (with a budget no design meets refused), the cost and its unit, the side
# equalities at unit size and the first working set (every candidate when
# there are few).
constrained_setup <- function(con, uniform, p, control, support = NULL) {
  check_draws_estimable(uniform)
  N <- length(uniform$sensitivity)
  P <- robust_polytope(con, N)
  robust_feasible_start(P, con)  # refuses a budget no design meets
  eqs <- side_equalities(con)
  work <- if (N <= 60) seq_len(N)
          else sort(unique(c(first_constrained_set(uniform$sensitivity, P, con, p, eqs), support)))
  list(P = P, cost = con$cost, eqs = eqs, work = work,
       unit = if (!is.null(con$budget)) con$rows$budget$unit else 1)
}

# The barrier's goal: its duality gap a tenth of the efficiency's slack.
setup_gap <- function(control) 0.1 * (1 - control$efficiency)

# The constraints of one round on the working set `work`: the polytope, the
# budget, the price of cost, the side equalities and the correlation cones
# restricted to its candidates (NULL entries where the constraint is absent).
constraints_on <- function(con, setup, work) {
  eqs <- setup$eqs
  cones <- con$rows$cones
  list(polytope = robust_polytope_on(setup$P, work),
       cost = setup$cost[work], budget = con$budget, unit = setup$unit,
       cost_weight = con$cost_weight, cost_user = setup$cost[work],
       A = if (!is.null(eqs)) eqs$A[work, , drop = FALSE], b = eqs$b,
       U = cones$U[work, , drop = FALSE], u0 = cones$u0,
       start_A = if (!is.null(con$cone_start)) con$cone_start$A[work, , drop = FALSE],
       start_b = con$cone_start$b)
}

# Why a round of a constrained working-set method ends the loop (NULL: grow
# the working set and go on): a barrier cut short by the deadline, the
# certificate's goal reached, every candidate already in the working set,
# the deadline, the round limit.
round_status <- function(finished, bound, control, complete, rounds) {
  if (!finished) return("time limit reached")
  if (!is.na(bound) && bound >= control$efficiency) return("converged")
  if (complete) return("stopped short")
  if (elapsed_seconds() > control$deadline) return("time limit reached")
  if (rounds >= 100L) return("iteration limit reached")
  NULL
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
# lower bound or in a tight group, the cheapest vertex's support, in each
# group the cheapest candidates until the group's upper bounds leave room
# above its total, and the candidates of each side equality's extreme
# coefficients within each group.
first_constrained_set <- function(sens, P, con, p, eqs = NULL) {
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
    for (j in seq_len(if (is.null(eqs)) 0L else ncol(eqs$A))) {
      o <- i[order(eqs$A[i, j])]
      k <- length(o)
      work <- c(work, o[unique(pmin(k, c(1:3, k - 0:2)))])
    }
  }
  sort(unique(work[work >= 1L]))
}

# Pricing: the sensitivities less the budget's and the side equalities'
# prices (the barrier's multipliers), compared within each group with the
# smallest priced value on the group's support; the largest of those above
# it, and the local peaks among them in the candidates' order, join the
# working set.
grow_constrained_set <- function(work, w, cert, P, con, multipliers, unit, p, eqs = NULL) {
  h <- cert$gradient %||% cert$sensitivity
  if (!is.null(con$budget)) h <- h - (multipliers$budget %||% 0) * con$cost / unit
  if (!is.null(eqs) && length(multipliers$side) == ncol(eqs$A))
    h <- h - drop(eqs$A %*% multipliers$side)
  cones <- con$rows$cones
  m <- ncol(cones$U) %/% 3L
  if (m && length(multipliers$cone) == m) {
    u <- matrix(cones$u0 + drop(crossprod(cones$U, w)), 3)
    z <- as.vector(rbind(u[1, ], -u[2:3, , drop = FALSE]) * rep(multipliers$cone / u[1, ], each = 3L))
    h <- h + drop(cones$U %*% z)
  }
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

# The bound of the module comment on the returned weights w (the kernel of
# the draws, with the added information, built here unless given). With a
# price of cost the objective F (barrier_objective()) is concave as well,
# F* - F(w) <= max over feasible xi of grad F'(xi - w), by the same bound;
# as for a locally optimal design there is then no efficiency (the
# objective mixes the criterion with the cost), but the gap is certified
# and reported, and `progress` (exp(-gap) for D, 1 - gap / (1 / Phi + cw
# c'w) for A) decides convergence.
constrained_averaged_certificate <- function(G, w, pi, crit, con, multipliers = NULL,
                                             kernel = NULL, target = NULL, within = Inf) {
  if (is.null(kernel)) kernel <- draw_kernel(G, pi, crit, con$added)
  k <- kernel(w)
  p <- dim(G)[3]
  cw <- con$cost_weight %||% 0
  g <- if (!(cw > 0)) k$sensitivity
       else if (crit == "D") k$sensitivity / p - cw * con$cost
       else k$sensitivity / k$value^2 - cw * con$cost
  out <- list(value = k$value, sensitivity = k$sensitivity, gradient = g, singular = k$singular)
  if (k$singular > 0) return(c(out, list(bound = 0, progress = 0)))
  # the multipliers' direct search (a simplex search in as many dimensions
  # as there are rows and cones) only when the bound at the starting
  # multipliers falls short of `target`, and by less than `within` times
  # the gap it allows (a working set still missing candidates falls short
  # by more, whatever the multipliers)
  if (!is.null(target)) {
    gain <- linear_gain_bound(g, w, con, multipliers, refine = FALSE)
    allowed <- if (cw > 0) {
      if (crit == "D") -log(target) else (1 - target) * (1 / k$value + cw * sum(con$cost * w))
    } else if (crit == "D") -p * log(target) else (1 - target) * k$value
    if (is.na(gain) || (gain > allowed && gain <= within * allowed))
      gain <- linear_gain_bound(g, w, con, multipliers)
  } else {
    gain <- linear_gain_bound(g, w, con, multipliers)
  }
  if (is.na(gain)) return(c(out, list(bound = gain, progress = NA_real_)))
  if (cw > 0) {
    # (A: the gap relative to the sizes of both terms, 1 / Phi and the
    # cost's; the first tends to 0 where the cost's price drives the
    # design towards a singular one)
    progress <- if (crit == "D") exp(-gain)
                else max(0, 1 - gain / (1 / k$value + cw * sum(con$cost * w)))
    bound <- no_bound(paste0("the objective includes the cost (the criterion less cost_weight ",
                             "times the average cost); the returned weights' objective is ",
                             "certified within ", format(gain, digits = 3),
                             " of its optimum over all ", dim(G)[1], " candidates"))
    return(c(out, list(bound = bound, progress = progress, objective_gap = gain)))
  }
  bound <- if (crit == "D") exp(-gain / p) else max(0, 1 - gain / k$value)
  c(out, list(bound = min(1, bound), progress = min(1, bound)))
}

# Phase one: the analytic centre of {v > lo, v < up, c'v < B} on the
# affine set C'(v - v0) = r, by the infeasible-start Newton method with a
# line search on the norm of the primal and dual residuals (Boyd and
# Vandenberghe 2004, sec. 10.3.2, algorithm 10.2: it converges from any
# start inside the barriers' domain when a strictly feasible point exists,
# the barrier being self-concordant). It stops at the first point that meets
# the equalities; NULL when none is reached.
analytic_centre <- function(v, C, r, lo, up = NULL, cost = NULL, B = NULL) {
  n <- length(v)
  v0 <- v
  nu <- numeric(ncol(C))
  inside <- function(v) all(v > lo) && (is.null(up) || all(v < up)) &&
    (is.null(cost) || sum(cost * v) < B)
  gradient <- function(v) -1 / (v - lo) + (if (!is.null(up)) 1 / (up - v) else 0) +
    (if (!is.null(cost)) cost / (B - sum(cost * v)) else 0)
  primal <- function(v) drop(crossprod(C, v - v0)) - r
  norm_r <- function(v, nu) sqrt(sum((gradient(v) + drop(C %*% nu))^2) + sum(primal(v)^2))
  scale <- max(1, max(abs(r)))
  for (it in seq_len(200)) {
    rp <- primal(v)
    if (max(abs(rp)) <= 1e-13 * scale) return(v)
    H <- diag(1 / (v - lo)^2, n)
    if (!is.null(up)) H <- H + diag(1 / (up - v)^2, n)
    if (!is.null(cost)) H <- H + tcrossprod(cost) / (B - sum(cost * v))^2
    rd <- gradient(v) + drop(C %*% nu)
    K <- rbind(cbind(H, C), cbind(t(C), matrix(0, ncol(C), ncol(C))))
    step <- solve_equilibrated(K, -c(rd, rp))
    if (is.null(step)) return(NULL)
    dv <- step[seq_len(n)]
    dnu <- step[n + seq_len(ncol(C))]
    t <- 1
    while (t > 1e-14 && !inside(v + t * dv)) t <- t / 2
    base <- norm_r(v, nu)
    while (t > 1e-14 && norm_r(v + t * dv, nu + t * dnu) > (1 - 0.01 * t) * base) t <- t / 2
    if (t <= 1e-14) return(NULL)
    v <- v + t * dv
    nu <- nu + t * dnu
  }
  NULL
}

# Phase one of the cones (Boyd and Vandenberghe 2004, sec. 11.4.1): the
# least s with every (t_k + s, x_k) in the second-order cone, u(v) = U'v +
# u0 = (t, x), by the same barrier Newton method over (v, s) (log barriers
# of the bounds, the budget and the shifted cones, the linear rows C kept),
# from s above every |x_k| - t_k; it stops at the first v with s < 0, then
# strictly inside every cone. NULL when s stays >= 0 (no such design found).
cone_phase_one <- function(v, U, u0, C, lo, up = NULL, cost = NULL, B = NULL) {
  n <- length(v)
  nc <- ncol(U) %/% 3L
  cone <- function(v, s) {
    u <- matrix(u0 + drop(crossprod(U, v)), 3)
    u[1, ] <- u[1, ] + s
    u
  }
  q_of <- function(u) u[1, ]^2 - colSums(u[2:3, , drop = FALSE]^2)
  u <- cone(v, 0)
  size <- max(1, abs(u))
  s <- max(sqrt(colSums(u[2:3, , drop = FALSE]^2)) - u[1, ]) + 0.1 * size
  srow <- rep(c(1, 0, 0), nc)
  Ut <- rbind(U, srow)  # d u / d (v, s)
  Cz <- rbind(C, 0)
  inside <- function(v, s) {
    u <- cone(v, s)
    all(v > lo) && (is.null(up) || all(v < up)) && (is.null(cost) || sum(cost * v) < B) &&
      all(u[1, ] > 0 & q_of(u) > 0)
  }
  F <- function(v, s, mu) {
    if (!inside(v, s)) return(-Inf)
    -s + mu * (sum(log(v - lo)) + (if (!is.null(up)) sum(log(up - v)) else 0) +
                 (if (!is.null(cost)) log(B - sum(cost * v)) else 0) + sum(log(q_of(cone(v, s)))))
  }
  mu <- size
  for (outer in seq_len(14)) {
    for (it in seq_len(50)) {
      if (s < 0) {
        u <- cone(v, 0)
        if (all(u[1, ] > 0 & q_of(u) > 0)) return(v)
      }
      u <- cone(v, s)
      qk <- q_of(u)
      Ju <- u * c(1, -1, -1)
      gc <- as.vector(2 * Ju / rep(qk, each = 3L))
      g <- c(mu * (1 / (v - lo) - (if (!is.null(up)) 1 / (up - v) else 0) -
                     (if (!is.null(cost)) cost / (B - sum(cost * v)) else 0)), -1) +
        mu * drop(Ut %*% gc)
      H <- -mu * diag(c(1 / (v - lo)^2 + (if (!is.null(up)) 1 / (up - v)^2 else 0), 0), n + 1)
      if (!is.null(cost)) H[seq_len(n), seq_len(n)] <- H[seq_len(n), seq_len(n)] -
        mu * tcrossprod(cost) / (B - sum(cost * v))^2
      D <- matrix(0, 3L * nc, 3L * nc)
      for (k in seq_len(nc)) {
        at <- 3L * k - 2:0
        D[at, at] <- 2 * diag(c(1, -1, -1)) / qk[k] - 4 * tcrossprod(Ju[, k]) / qk[k]^2
      }
      H <- H + mu * Ut %*% D %*% t(Ut)
      K <- rbind(cbind(H, Cz), cbind(t(Cz), matrix(0, ncol(Cz), ncol(Cz))))
      step <- solve_equilibrated(K, c(-g, rep(0, ncol(Cz))))
      if (is.null(step)) return(NULL)
      dz <- step[seq_len(n + 1L)]
      decrement <- -sum(dz * (H %*% dz))
      if (!is.finite(decrement) || decrement < 1e-10) break
      t <- 1
      f0 <- F(v, s, mu)
      slope <- sum(g * dz)
      while (t > 1e-12 && !(F(v + t * dz[seq_len(n)], s + t * dz[n + 1L], mu) >= f0 + 0.25 * t * slope))
        t <- t / 2
      if (t <= 1e-12) break
      v <- v + t * dz[seq_len(n)]
      s <- s + t * dz[n + 1L]
    }
    mu <- mu / 10
  }
  u <- cone(v, 0)
  if (all(u[1, ] > 0 & q_of(u) > 0)) v else NULL
}

# Whether w is strictly inside every cone u(w) = U'w + u0 of the
# correlation limits of `con` (on its working set; TRUE without cones).
cones_hold <- function(con, w) {
  if (is.null(con$U) || !ncol(con$U)) return(TRUE)
  u <- matrix(con$u0 + drop(crossprod(con$U, w)), 3)
  all(u[1, ] > 0 & u[1, ]^2 - colSums(u[2:3, , drop = FALSE]^2) > 0)
}

# A start for both barrier methods (constrained_barrier(), maximin_barrier()
# of model-maximin.R) on the side's equality rows, strictly inside its
# bounds and budget and inside the cones of `con`: the analytic centre's
# Newton method from the infeasible start w (off the cones, with their
# pairs orthogonal on every draw, `con$start_A`), and where there is no
# such orthogonal design, the cones' own phase one from w. The point
# reached, which the caller checks (it may still miss the rows or cones).
side_cone_start <- function(side, w, con) {
  free <- side$free
  fixed <- side$fixed
  off_cones <- !cones_hold(con, w)
  start_w <- w
  found <- if (off_cones)
             side_phase_one(side, w, con$start_A[free, , drop = FALSE],
                            con$start_b - drop(crossprod(con$start_A, w)))
           else side_phase_one(side, w)
  if (!is.null(found)) w <- found
  if (!cones_hold(con, w) && (!side$q || side$on_rows(w))) {
    # no orthogonal design: the cones' own phase one from the given start
    if (is.null(found) || !side$on_rows(w)) w <- start_w
    v <- cone_phase_one(w[free], con$U[free, , drop = FALSE],
                        con$u0 + drop(crossprod(con$U[fixed, , drop = FALSE], w[fixed])),
                        cbind(side$E, side$A), side$lo, side$up, side$cost, side$budget_left(w))
    if (!is.null(v)) w[free] <- v
  }
  w
}

# The smooth part of the barrier's objective (maximised), at a unit scale,
# with its gradient and Hessian from the kernel's sensitivities d and
# curvature C (the Hessian of Phi is -C for D, +C for A), `level` its size
# for the barrier's gap and `back` the factor that takes the gradient to
# that of the objective the certificate reads:
#   D:  Phi                                 (gradient d)
#   A: -Phi / Phi0                          (Phi0 the value at the start)
# and with a price of cost cw (cost_weight, the locally optimal route's
# meaning: the criterion value, for D its logarithm, less cw times the
# average cost c'w):
#   D:  F = Phi / p - cw c'w                (gradient d / p - cw c)
#   A:  F = 1 / Phi - cw c'w, scaled by Phi0 (gradient d / Phi^2 - cw c);
# 1 / Phi is concave, the harmonic mean of the concave 1 / tr (M_s + P)^-1.
barrier_objective <- function(crit, p, start_value, con) {
  cw <- con$cost_weight %||% 0
  if (!(cw > 0)) {
    scale <- if (crit == "D") 1 else start_value
    sign <- if (crit == "D") 1 else -1
    return(list(value = function(k, w) sign * k$value / scale,
                gradient = function(k) k$sensitivity / scale,
                hessian = function(k, free) -k$curvature[free, free, drop = FALSE] / scale,
                level = if (crit == "D") p else 1, back = scale))
  }
  cost <- con$cost_user
  if (crit == "D")
    return(list(value = function(k, w) k$value / p - cw * sum(cost * w),
                gradient = function(k) k$sensitivity / p - cw * cost,
                hessian = function(k, free) -k$curvature[free, free, drop = FALSE] / p,
                level = 1, back = 1))
  f0 <- start_value
  list(value = function(k, w) f0 * (1 / k$value - cw * sum(cost * w)),
       gradient = function(k) f0 * (k$sensitivity / k$value^2 - cw * cost),
       hessian = function(k, free) {
         d <- k$sensitivity[free]
         f0 * (-k$curvature[free, free, drop = FALSE] / k$value^2 + 2 * tcrossprod(d) / k$value^3)
       },
       level = 1, back = 1 / f0)
}

# Maximises the objective of barrier_objective() + mu * (sum log(w - l)
# + sum log(u - w) + log(B - c'w)) over the free weights, the group totals and the side
# equalities kept by equality rows in the Newton system; mu is lowered
# until the barrier's duality gap (mu times the number of barrier terms) is
# below `gap` relative to the level of the criterion (p for D, 1 for A at
# unit scale). A start off the side equalities is taken to them by the
# infeasible-start Newton method (Boyd and Vandenberghe 2004, sec. 10.3.2):
# the step solves the equalities' residual as well, so a step of length t
# leaves (1 - t) of it; the first full step meets them, and every later step
# keeps them (up to rounding, which the residual in the right-hand side
# removes as it goes).
constrained_barrier <- function(G, pi, crit, w, free, P, con, gap, control, added = NULL) {
  n <- length(free)
  p <- dim(G)[3]
  kernel <- draw_kernel(G, pi, crit, added)
  smooth <- barrier_objective(crit, p, kernel(w)$value, con)
  # the bounds, the budget and the equality rows (shared with the maximin
  # barrier)
  side <- polytope_side(P, con)
  fixed <- side$fixed
  E <- side$E
  q <- side$q
  used <- side$used
  on_rows <- side$on_rows
  residual <- side$residual
  Au <- side$A
  # the cones of correlation limits, u(w) = U'w + u0, (t, x) with t > |x|
  nc <- if (is.null(con$U)) 0L else ncol(con$U) %/% 3L
  Uf <- if (nc) con$U[free, , drop = FALSE]
  cone_u <- function(w) matrix(con$u0 + drop(crossprod(con$U, w)), 3)
  in_cones <- function(w) {
    if (!nc) return(TRUE)
    u <- cone_u(w)
    all(u[1, ] > 0 & cone_q(u) > 0)
  }
  if ((q && !on_rows(w)) || !in_cones(w)) {
    w <- side_cone_start(side, w, con)
    if (!in_cones(w))
      return(list(w = w, steps = 0L, finished = TRUE, feasible = FALSE,
                  multipliers = list()))
  }
  terms <- side$terms + 2L * nc
  level <- smooth$level
  final <- gap * level / terms
  mu <- 0.1 * level / max(1, n)
  mu <- max(mu, final)
  objective <- function(w, mu) {
    barrier <- side$value(w)
    if (!is.finite(barrier) || !in_cones(w)) return(-Inf)
    k <- kernel(w)
    if (k$singular > 0) return(-Inf)
    smooth$value(k, w) + mu * (barrier + (if (nc) sum(log(cone_q(cone_u(w)))) else 0))
  }
  steps <- 0L
  finished <- FALSE
  nu <- numeric()
  repeat {
    last <- mu <= final
    for (it in seq_len(60)) {
      k <- kernel(w, curvature = TRUE)
      if (k$singular > 0) break
      feasible <- on_rows(w)
      sd <- side$derivatives(w)
      g <- smooth$gradient(k)[free] + mu * sd$g
      H <- smooth$hessian(k, free) + mu * sd$H
      if (nc) {
        cb <- cone_barrier_derivatives(Uf, cone_u(w))
        g <- g + mu * cb$g
        H <- H + mu * cb$H
      }
      C <- cbind(E, Au)
      ne <- ncol(C)
      K <- rbind(cbind(H, C), cbind(t(C), matrix(0, ne, ne)))
      sol <- solve_equilibrated(K, c(-g, rep(0, ncol(E)), residual(w)))
      if (is.null(sol)) break
      step <- sol[seq_len(n)]
      nu <- numeric(q)
      nu[used] <- sol[n + ncol(E) + seq_along(used)]
      steps <- steps + 1L
      decrement <- -sum(step * (H %*% step))
      if (feasible && (!is.finite(decrement) || decrement < (if (last) 1e-14 else 1e-6) * level))
        break
      t <- min(1, 0.99 * side$room(w, step))
      trial <- function(t) { x <- w; x[free] <- x[free] + t * step; x }
      if (feasible) {
        f0 <- objective(w, mu)
        slope <- sum(g * step)
        while (t > 1e-12 && !(objective(trial(t), mu) >= f0 + 0.25 * t * slope)) t <- t / 2
      } else {
        # off the equalities: any step inside the barriers' domain cuts the
        # residual by t
        while (t > 1e-12 && !is.finite(objective(trial(t), mu))) t <- t / 2
      }
      if (t <= 1e-12) break
      w <- trial(t)
    }
    if (last) { finished <- TRUE; break }
    if (elapsed_seconds() > control$deadline) break
    mu <- max(final, mu / 20)
  }
  # the multipliers at the barrier's optimum, in the units of the
  # sensitivities d: the budget's (cost in units of its mean) and the side
  # equalities' (rows at unit size, d - A y constant per group): starting
  # points only
  # (a cone's: z = cone (t, -x) / t, from the barrier's 2 mu J u / q)
  price <- side$budget_price(w)
  mult <- list(budget = if (!is.null(price)) smooth$back * mu * price,
               side = if (q && length(nu) == q) -smooth$back * nu,
               cone = if (nc) {
                 u <- cone_u(w)
                 smooth$back * mu * 2 * u[1, ] / cone_q(u)
               })
  list(w = w, steps = steps, finished = finished, feasible = on_rows(w) && in_cones(w),
       multipliers = mult)
}

# The constraint terms of both barrier methods (constrained_barrier() here,
# maximin_barrier() of model-maximin.R): the log barrier of the weights'
# polytope on a working set, the free weights (those a tight group does not
# fix) kept strictly inside their bounds and the budget, and the equality
# rows E of the Newton system: the group totals and the independent side
# equalities A (whole-number rows, moment targets, orthogonal pairs at unit
# size, the fixed weights moved to the right). Its value (-Inf outside),
# gradient and Hessian in the free weights, the change of its value along a
# step as sums of log ratios (exact where the value itself rounds), the
# largest step that stays inside, the number of its terms (for the
# barrier's duality gap), the side equalities' residual, and a start on
# them by phase one. The plain simplex (sum w = 1, w > 0) is the polytope
# with lower bounds 0 and one group.
polytope_side <- function(P, con) {
  free <- which(is.na(P$fixed))
  fixed <- which(!is.na(P$fixed))
  n <- length(free)
  lo <- P$lower[free]
  up <- P$upper[free]
  upper_on <- P$upper[1] < 1
  budget_on <- !is.null(con$budget)
  cost <- if (budget_on) con$cost / con$unit
  B <- if (budget_on) con$budget / con$unit
  slack_b <- function(w) if (budget_on) B - sum(cost * w) else 1
  E <- outer(P$index[free], sort(unique(P$index[free])), "==") * 1
  # the side equalities on the free weights, the fixed ones moved to the right
  q <- if (is.null(con$A)) 0L else ncol(con$A)
  Af <- if (q) con$A[free, , drop = FALSE] else matrix(0, n, 0)
  bf <- if (q) con$b - drop(crossprod(con$A[fixed, , drop = FALSE], P$fixed[fixed])) else numeric()
  residual_all <- function(w) if (q) bf - drop(crossprod(Af, w[free])) else numeric()
  # rows that depend on the totals' rows and on each other (the same
  # orthogonal pair at equal draws, say) leave the Newton system singular:
  # only independent ones enter it (all are checked by on_rows())
  used <- seq_len(q)
  if (q) {
    rank <- qr(cbind(E, Af), tol = 1e-10)
    used <- sort(rank$pivot[seq_len(rank$rank)])
    used <- used[used > ncol(E)] - ncol(E)
  }
  inside <- function(w) {
    v <- w[free]
    all(v - lo > 0) && (!upper_on || all(up - v > 0)) && slack_b(w) > 0
  }
  list(
    free = free, fixed = fixed, lo = lo, up = if (upper_on) up,
    cost = if (budget_on) cost[free],
    budget_left = function(w) if (budget_on) B - sum(cost[fixed] * w[fixed]),
    E = E, A = Af[, used, drop = FALSE], q = q, used = used,
    residual = function(w) residual_all(w)[used],
    on_rows = function(w) !q || max(abs(residual_all(w))) <= 1e-11,
    terms = n * (1 + upper_on) + budget_on,
    inside = inside,
    value = function(w) {
      if (!inside(w)) return(-Inf)
      v <- w[free]
      sum(log(v - lo)) + (if (upper_on) sum(log(up - v)) else 0) +
        (if (budget_on) log(slack_b(w)) else 0)
    },
    change = function(w, dw) {
      v <- w[free]
      dv <- dw[free]
      sum(log1p(dv / (v - lo))) + (if (upper_on) sum(log1p(-dv / (up - v))) else 0) +
        (if (budget_on) log1p(-sum(cost * dw) / slack_b(w)) else 0)
    },
    derivatives = function(w) {
      v <- w[free]
      g <- 1 / (v - lo)
      H <- diag(-1 / (v - lo)^2, n)
      if (upper_on) {
        g <- g - 1 / (up - v)
        diag(H) <- diag(H) - 1 / (up - v)^2
      }
      if (budget_on) {
        cf <- cost[free]
        s <- slack_b(w)
        g <- g - cf / s
        H <- H - tcrossprod(cf) / s^2
      }
      list(g = g, H = H)
    },
    room = function(w, step) {
      v <- w[free]
      ratio <- function(room, dir) {
        neg <- dir < 0
        if (any(neg)) min(-room[neg] / dir[neg]) else Inf
      }
      a <- ratio(v - lo, step)
      if (upper_on) a <- min(a, ratio(up - v, -step))
      if (budget_on) {
        dc <- sum(cost[free] * step)
        if (dc > 0) a <- min(a, slack_b(w) / dc)
      }
      a
    },
    # the budget's multiplier mu / (B - c'w) of the barrier's optimum
    budget_price = function(w) if (budget_on) 1 / slack_b(w))
}

# A start on the side's equality rows strictly inside its bounds and budget:
# the analytic centre's Newton method from the infeasible start w (extra
# rows Cx'(v - v) = rx may join them); w itself when it is on them, NULL
# when none is found.
side_phase_one <- function(side, w, Cx = NULL, rx = numeric()) {
  if (side$on_rows(w) && is.null(Cx)) return(w)
  Cs <- cbind(side$E, side$A, Cx)
  rs <- c(rep(0, ncol(side$E)), side$residual(w), rx)
  if (!is.null(Cx)) {
    ind <- qr(Cs, tol = 1e-10)
    ind <- sort(ind$pivot[seq_len(ind$rank)])
    Cs <- Cs[, ind, drop = FALSE]
    rs <- rs[ind]
  }
  v <- analytic_centre(w[side$free], Cs, rs, side$lo, side$up, side$cost, side$budget_left(w))
  if (is.null(v)) return(NULL)
  w[side$free] <- v
  w
}
