# The equivalence-theorem certificate of an approximate design: a lower
# bound on its efficiency that holds whatever algorithm produced it, checked
# on the returned weights alone.
#
# For a concave information function Phi (D: det(M)^(1/p); A and I:
# 1 / trace(W M^-1)) and any design xi in the feasible set,
#   Phi(xi) <= Phi(w) + sum_k (xi_k - w_k) g_k,   g_k = dPhi/dw_k at w,
# so Phi(w) / Phi(opt) >= Phi(w) / (Phi(w) + max_xi g'xi - g'w)
# (Kiefer and Wolfowitz 1960; Pukelsheim, Optimal Design of Experiments,
# 1993, ch. 7 and the Lagrangian duality of its side-constraint chapters).
#
# The feasible set is the simplex with bounds on the weights and group
# totals (the polytope P, where the largest g'xi has a greedy closed form)
# cut by side rows: linear equalities A xi = b (integer equalities, moment
# targets, orthogonal pairs), a budget c'xi <= B, and for correlation limits
# second-order cones u(xi) = U xi + u0 in the cone K. For any multipliers y
# (free for equalities, >= 0 for the budget) and z in K (self-dual),
#   max_{xi feasible} g'xi <= b'y + u0'z + max_{xi in P} (g - A'y + U'z)'xi,
# since the added terms are >= 0 on the feasible set. The bound is valid
# for every admissible (y, z): they are estimated from the returned
# weights (least squares on the KKT conditions of the support, or the
# multipliers a solver reports), then lowered by a few direct-search steps,
# and the bound is evaluated exactly at the final multipliers.
#
# Multipliers a solver may hand over (sol$certificate_multipliers, optional,
# in this convention; the interior-point route reports its own, for its
# objective, as the result's `multipliers`): a named
# list with `equality` (one value per row of certificate_rows()$A, in its order:
# integer equalities, moments, orthogonal pairs), `budget` (one value >= 0)
# and `cone` (one value >= 0 per limited pair, in certificate_rows()$pairs order: the
# multiplier z = cone * (t, -x) / t of the pair whose cone row is u(w) = (t, x)), in
# the sign convention above (Lagrangian g'xi - y'(A xi - b) + z'u(xi)).
# They only serve as a starting point; the bound is evaluated here. The
# Elfving route (approx-singular.R) hands over `elfving`: list(H, Z), the
# factor of W and the dual matrix Z of its program in the user's units,
# one more Z for the dual bound of a singular W (elfving_bound()).
#
# Everything is computed on the equilibrated problem (equilibrate()), whose
# efficiencies are those of the user's problem, so that the bound holds at
# any column scale.

# The directional derivatives g_k and the sensitivity function that the
# equivalence theorem compares with its bound (D: d(x) against p; A, I:
# x' M^-1 W M^-1 x against trace(W M^-1)).
sensitivity <- function(X, M, crit) {
  R <- tryCatch(chol(M), error = function(e) NULL)
  if (is.null(R)) return(NULL)
  B <- backsolve(R, t(X), transpose = TRUE)  # R^-T X'
  if (crit$name %in% c("D", "G")) {
    d <- colSums(B^2)
    p <- ncol(X)
    phi <- exp(2 * sum(log(diag(R))) / p)
    return(list(phi = phi, s = d, bound = p, g = phi * d / p))
  }
  Minv_W <- backsolve(R, backsolve(R, crit$W, transpose = TRUE))  # M^-1 W
  trace <- sum(diag(Minv_W))
  # x' M^-1 W M^-1 x = || C' R^-T x ||^2 with C C' = W
  C <- criterion_factor(crit$W)
  s <- colSums(crossprod(C, backsolve(R, B))^2)
  list(phi = 1 / trace, s = s, bound = trace, g = s / trace^2)
}

# The certified lower bound on the efficiency of weights w, or NA with the
# reason when none can be had.
efficiency_bound <- function(X, w, crit, con, multipliers = NULL) {
  if (crit$name == "alias") return(no_bound("none for the alias criterion"))
  if (con$cost_weight > 0) return(no_bound("the objective includes the cost"))
  if (anyNA(w)) return(no_bound("no weights"))
  if (crit$name %in% c("A", "I") && !length(con$active) && !positive_definite(crit$W))
    return(elfving_bound(X, w, crit, multipliers$elfving))
  if (crit$name %in% c("D", "A", "I") && !length(con$active)) return(plain_bound(X, w, crit))
  eq <- equilibrate(X, crit, con)
  if (crit$name == "G") return(g_efficiency_bound(eq$X, w, eq$con, multipliers))
  M <- weighted_information(eq$X, w) + added_information(eq$con, ncol(X))
  sens <- sensitivity(eq$X, M, eq$crit)
  if (is.null(sens)) return(no_bound("singular information matrix"))
  gap <- linear_gain_bound(sens$g, w, eq$con, multipliers)
  if (is.na(gap)) return(no_bound(attr(gap, "reason")))
  min(1, sens$phi / (sens$phi + gap))
}

no_bound <- function(reason) structure(NA_real_, reason = reason)

# Without side constraints the bound has the closed form of the equivalence
# theorem: p / max_x d(x) for D, trace(W M^-1) / max_x x'M^-1 W M^-1 x for A
# and I. M is factored with the columns at unit size on the support; the
# pass over all candidates is the native largest_quadratic_row(), which
# reads X in place (a million candidates cost no copy of X).
plain_bound <- function(X, w, crit) {
  on <- which(w > 0)
  # the columns' sizes on the support: any positive sizes give the same
  # bound, and a column that is 0 on the support leaves M singular anyway
  s <- column_sizes(X[on, , drop = FALSE])
  Xs <- scale_columns(X[on, , drop = FALSE], 1 / s)
  R <- tryCatch(chol(crossprod(Xs, Xs * w[on])), error = function(e) NULL)
  if (is.null(R)) return(no_bound("singular information matrix"))
  p <- ncol(X)
  Rinv <- backsolve(R, diag(p))
  if (crit$name == "D") {
    # d(x) = |x' S^-1 R^-1|^2, S = diag(s): the factor stays upper triangular
    top <- .Call(largest_quadratic_row, X, Rinv / s, TRUE)
    return(min(1, p / top))
  }
  Ws <- crit$W / outer(s, s)
  Minv <- tcrossprod(Rinv)
  level <- sum(Minv * Ws)  # trace(Ws M^-1)
  # x' M^-1 W M^-1 x = |x' S^-1 M^-1 K|^2 with K K' = Ws (K is p x p)
  G <- (Minv %*% criterion_factor(Ws)) / s
  top <- .Call(largest_quadratic_row, X, G, FALSE)
  min(1, level / top)
}

# An upper bound on max_{xi feasible} g'(xi - w) by the Lagrangian bound above.
linear_gain_bound <- function(g, w, con, multipliers = NULL, refine = TRUE) {
  rows <- certificate_rows(con)
  q <- length(rows$b)
  m <- nrow(rows$pairs)
  budget_dual <- !is.null(rows$budget) && rows$bounded
  inner <- function(h) {
    if (!is.null(rows$budget) && !budget_dual) best_under_budget(h, rows$cost, rows$budget)
    else best_in_polytope(h, con)
  }
  # multipliers: y (q equalities), yb (budget), z (3 per limited pair)
  n_y <- q + budget_dual
  # a cone's multiplier lies on the ray complementary to u(w): z = mu (t, -x)
  # for u(w) = (t, x), mu >= 0 (in the dual cone whenever |x| <= t)
  ray <- cone_rays(rows, w)
  gap_at <- function(theta) {
    y <- theta[seq_len(q)]
    yb <- if (budget_dual) max(0, theta[q + 1L]) else 0
    z <- as.vector(ray %*% diag(pmax(theta[n_y + seq_len(m)], 0), m))
    h <- g
    if (q) h <- h - drop(rows$A %*% y)
    if (budget_dual) h <- h - yb * rows$cost
    if (m) h <- h + drop(rows$U %*% z)
    const <- (if (q) sum(y * (rows$b - drop(crossprod(rows$A, w)))) else 0) +
      (if (budget_dual) yb * (rows$budget - sum(rows$cost * w)) else 0) +
      (if (m) sum(z * (rows$u0 + drop(crossprod(rows$U, w)))) else 0)
    # max_P h'xi - h'w + (the rows' slack at w): exactly b'y + u0'z + max_P h'xi - g'w
    inner(h) - sum(h * w) + const
  }
  n <- n_y + m
  if (n == 0) return(max(0, gap_at(numeric())))
  start <- kkt_multipliers(g, w, con, rows, budget_dual, ray)
  given <- multipliers_vector(multipliers, q, budget_dual, m)
  # cone multipliers handed over alone: the equalities' and the budget's
  # from the estimate beside them
  mixed <- if (!is.null(multipliers$cone) && is.null(multipliers$equality) &&
               length(start) == n && length(multipliers$cone) == m)
    c(start[seq_len(n_y)], multipliers$cone)
  candidates <- Filter(function(t) length(t) == n && all(is.finite(t)),
                       list(start, given, mixed, numeric(n)))
  values <- vapply(candidates, gap_at, numeric(1))
  theta <- candidates[[which.min(values)]]
  best <- min(values)
  # (sum(g w) is Phi(w) itself: below 1e-7 of it the bound is 1 - 1e-7 already)
  if (refine && best > 1e-7 * abs(sum(g * w)))
    best <- min(best, refine_multipliers(gap_at, theta, max(abs(g))))
  if (!is.finite(best)) return(no_bound("the side constraints' multipliers could not be estimated"))
  max(0, best)
}

# A few direct-search steps on the convex, piecewise-linear bound from the
# starting multipliers (golden section for one multiplier, Nelder-Mead in
# units of the start for more); the bound at the end is evaluated again.
refine_multipliers <- function(gap_at, theta, size) {
  n <- length(theta)
  if (n == 1) {
    width <- 4 * max(abs(theta), size)
    fit <- stats::optimize(gap_at, theta + c(-1, 1) * width, tol = 1e-10 * width)
    return(gap_at(fit$minimum))
  }
  unit <- pmax(abs(theta), 1e-3 * max(abs(theta), size * 1e-6))
  fit <- tryCatch(stats::optim(theta / unit, function(t) gap_at(t * unit),
                               control = list(maxit = 200L * n, reltol = 1e-12)),
                  error = function(e) NULL)
  if (is.null(fit) || !is.finite(fit$value)) return(Inf)
  gap_at(fit$par * unit)
}

# The side rows as the bound reads them, from the constraint rows (see
# constraint_rows()): the equalities and the cones in the units of the
# model's columns at unit size (those of the equilibrated problem), the
# budget's cost in units of its mean.
certificate_rows <- function(con) {
  rows <- con$rows
  eq <- rows_in_unit_columns(rows)
  budget <- rows$budget
  list(A = eq$A, b = eq$b, U = rows$cones$U, u0 = rows$cones$u0, pairs = rows$cones$pairs,
       cost = if (!is.null(budget)) budget$cost / budget$unit,
       budget = if (!is.null(budget)) budget$bound / budget$unit,
       bounded = rows$bounded)
}

project_soc <- function(z) {
  if (!length(z)) return(z)
  z <- matrix(z, 3)
  for (k in seq_len(ncol(z))) {
    t <- z[1, k]
    r <- sqrt(z[2, k]^2 + z[3, k]^2)
    if (r <= t) next
    if (r <= -t) { z[, k] <- 0; next }
    a <- (t + r) / 2
    z[, k] <- c(a, a * z[2:3, k] / r)
  }
  as.vector(z)
}

multipliers_vector <- function(mult, q, budget_dual, m) {
  if (is.null(mult)) return(NULL)
  y <- mult$equality %||% numeric(q)
  yb <- if (budget_dual) mult$budget %||% 0
  mu <- mult$cone %||% numeric(m)
  if (length(y) != q || length(mu) != m) return(NULL)
  c(y, yb, mu)
}

# U z for z = mu_k ray_k per pair: one column per pair.
cone_columns <- function(U, ray) {
  m <- ncol(ray)
  if (!m) return(matrix(0, nrow(U), 0))
  vapply(seq_len(m), function(k) drop(U[, 3L * k - 2:0, drop = FALSE] %*% ray[, k]),
         numeric(nrow(U)))
}

# The 3 x m matrix of the rays (t, -x), one column per limited pair, from
# u(w) = (t, x); a pair far inside its cone gets the ray 0 (its multiplier
# is 0 at an optimum).
cone_rays <- function(rows, w) {
  m <- nrow(rows$pairs)
  if (!m) return(matrix(0, 3, 0))
  u <- matrix(rows$u0 + drop(crossprod(rows$U, w)), 3)
  ray <- matrix(0, 3, m)
  for (k in seq_len(m)) {
    t <- u[1, k]
    x <- u[2:3, k]
    r <- sqrt(sum(x^2))
    if (r >= t * (1 - 1e-3) && t > 0) ray[, k] <- c(max(t, r), -x) / max(t, r)
  }
  ray
}

# Multipliers from the KKT conditions on the support: for weights strictly
# inside their bounds, g_k - a_k'y - yb c_k + u_k'z is the same within each
# group (the multiplier of the group's total). Least squares on those rows,
# columns scaled to unit size.
kkt_multipliers <- function(g, w, con, rows, budget_dual, ray) {
  lower <- con$min_weight %||% numeric(length(w))
  # weights below 1e-4 of the largest are solver noise more often than support
  tol <- 1e-4 * max(w)
  inside <- which(w > lower + tol & w < con$max_weight - tol)
  if (length(inside) < 1) inside <- which(w > tol)
  group <- if (is.null(con$groups)) rep(1L, length(w)) else con$groups$index
  G <- outer(group[inside], sort(unique(group[inside])), "==") * 1
  D <- cbind(-rows$A[inside, , drop = FALSE],
             if (budget_dual) -rows$cost[inside],
             cone_columns(rows$U[inside, , drop = FALSE], ray))
  n <- ncol(D)
  if (n == 0) return(numeric())
  Z <- cbind(D, -G)
  size <- sqrt(colSums(Z^2))
  size[!(size > 0)] <- 1
  fit <- tryCatch(qr.coef(qr(sweep(Z, 2, size, "/")), -g[inside]), error = function(e) NULL)
  if (is.null(fit)) return(numeric(n))
  fit[is.na(fit)] <- 0
  theta <- (fit / size)[seq_len(n)]
  # D theta - G c = -g  <=>  g - A'y - yb c + U'z = c per group
  theta
}

# max h'xi over the simplex with the weight bounds and group totals.
best_in_polytope <- function(h, con) {
  lower <- con$min_weight %||% numeric(length(h))
  upper <- rep(con$max_weight, length(h))
  if (is.null(con$groups)) return(best_in_box(h, lower, upper, 1))
  idx <- split(seq_along(h), con$groups$index)
  sum(vapply(seq_along(idx), function(k) {
    i <- idx[[k]]
    best_in_box(h[i], lower[i], upper[i], con$groups$totals[as.integer(names(idx)[k])])
  }, numeric(1)))
}

# Greedy: start from the lower bounds and give the rest of the total to the
# largest g first, each up to its upper bound.
best_in_box <- function(g, lower, upper, total) {
  xi <- lower
  rest <- total - sum(lower)
  for (k in order(g, decreasing = TRUE)) {
    if (rest <= 0) break
    add <- min(upper[k] - lower[k], rest)
    xi[k] <- xi[k] + add
    rest <- rest - add
  }
  sum(xi * g)
}

# The largest average of g with average cost at most `budget`: the upper
# concave envelope of the points (cost_k, g_k) at the budget, or the largest
# g among the candidates within the budget when that is higher.
best_under_budget <- function(g, cost, budget) {
  within <- cost <= budget
  best <- if (any(within)) max(g[within]) else -Inf
  above <- which(!within)
  below <- which(within)
  if (length(above) && length(below)) {
    # for each expensive point j the best cheap partner i, mixing on the
    # budget line: g_i + (g_j - g_i) (budget - c_i) / (c_j - c_i)
    hull_below <- below[grDevices::chull(cost[below], g[below])]
    hull_above <- above[grDevices::chull(cost[above], g[above])]
    for (j in hull_above) {
      t <- (budget - cost[hull_below]) / (cost[j] - cost[hull_below])
      best <- max(best, g[hull_below] + (g[j] - g[hull_below]) * t)
    }
  }
  best
}

# ---------------------------------------------------------------------------
# The G criterion. Phi_G(w) = 1 / max_k d_k(w), d_k = x_k' M^-1 x_k. For any
# distribution lambda on the candidates, max_k d_k(xi) >= sum_k lambda_k
# d_k(xi) = trace(W_lambda M(xi)^-1) with W_lambda = sum_k lambda_k x_k x_k',
# so over the feasible set
#   min_xi max_k d_k(xi) >= e_lambda * trace(W_lambda M(w)^-1),
# where e_lambda is the certified efficiency of w for the I criterion with
# region W_lambda (the bound above). The G efficiency of w is therefore at
# least e_lambda * sum_k lambda_k d_k(w) / max_k d_k(w) for every lambda
# (the minimax theorem makes it tight at the right lambda). lambda is
# estimated from the KKT conditions of w among the candidates of largest
# variance, and improved by direct search.
g_efficiency_bound <- function(X, w, con, multipliers = NULL) {
  M <- weighted_information(X, w) + added_information(con, ncol(X))
  R <- tryCatch(chol(M), error = function(e) NULL)
  if (is.null(R)) return(no_bound("singular information matrix"))
  B <- backsolve(R, t(X), transpose = TRUE)
  d <- colSums(B^2)
  top <- max(d)
  if (!length(con$active)) {
    # no side constraint: the equivalence theorem itself (lambda = w)
    return(min(1, ncol(X) / top))
  }
  active <- order(d, decreasing = TRUE)[seq_len(min(length(d), max(3L * ncol(X), 10L)))]
  active <- active[d[active] >= 0.5 * top]
  refine_inner <- FALSE
  # the bound at lambda on the candidates `at`
  bound_on <- function(at, lambda, cone = NULL) {
    lambda <- abs(lambda)
    if (!(sum(lambda) > 0)) return(0)
    lambda <- lambda / sum(lambda)
    W <- crossprod(X[at, , drop = FALSE], X[at, , drop = FALSE] * lambda)
    crit <- list(name = "I", W = W)
    sens <- sensitivity(X, M, crit)
    # a route's cone multipliers are those of min t (the variances' weights
    # summing to one); the I criterion 1 / trace(W M^-1) has gradient
    # phi^2 times that of -trace(W M^-1), and so its multipliers phi^2 times
    mult <- if (!is.null(cone)) list(cone = cone * sens$phi^2)
    gap <- linear_gain_bound(sens$g, w, con, multipliers = mult, refine = refine_inner)
    if (is.na(gap)) return(0)
    e <- sens$phi / (sens$phi + gap)
    e * sum(lambda * d[at]) / top
  }
  bound_at <- function(lambda) bound_on(active, lambda)
  start <- g_kkt_lambda(X, w, con, B, d, active, top)
  at_start <- bound_at(start)
  best <- at_start
  # a route's multipliers of the variance constraints (distributions on the
  # candidates, as the barrier method on the epigraph form reports them):
  # each evaluated on its own support, with the inner multipliers refined
  # (a route's lambda is usually close enough that the search below is not
  # needed); any lambda gives a valid bound
  given <- multipliers$lambda
  if (!is.list(given)) given <- list(given)
  for (l in given) {
    if (length(l) != length(d) || !all(is.finite(l)) || any(l < 0) || !(sum(l) > 0)) next
    at <- which(l > 1e-12 * max(l))
    refine_inner <- TRUE
    best <- max(best, bound_on(at, l[at], multipliers$cone))
    refine_inner <- FALSE
  }
  # the search over lambda on the few points of largest variance
  if (length(active) > 1 && best < 1 - 1e-6) {
    fit <- tryCatch(stats::optim(start, function(l) -bound_at(l),
                                 control = list(maxit = 20L * length(active))),
                    error = function(e) NULL)
    if (!is.null(fit) && -fit$value > at_start) start <- fit$par
  }
  # the inner multipliers refined once, at the final lambda
  refine_inner <- TRUE
  best <- max(best, bound_at(start))
  min(1, max(0, best))
}

# lambda from the KKT conditions of w for the criterion trace(W_lambda M^-1):
# with K = X M^-1 X', its gradient at candidate j is -sum_k lambda_k K_jk^2,
# which plus the side rows' terms is the same at every weight strictly
# inside its bounds. Least squares over lambda on the points of largest
# variance, the side multipliers and the group constants; negative lambda
# are dropped and the fit repeated.
g_kkt_lambda <- function(X, w, con, B, d, active, top) {
  near <- d[active] >= top * (1 - 1e-4)
  lambda <- ifelse(near, 1, 0)
  lower <- con$min_weight %||% numeric(length(w))
  tol <- 1e-4 * max(w)
  inside <- which(w > lower + tol & w < con$max_weight - tol)
  if (!length(inside)) return(lambda / sum(lambda))
  K2 <- crossprod(B[, inside, drop = FALSE], B[, active, drop = FALSE])^2
  rows <- certificate_rows(con)
  group <- if (is.null(con$groups)) rep(1L, length(w)) else con$groups$index
  G <- outer(group[inside], sort(unique(group[inside])), "==") * 1
  budget <- if (!is.null(rows$budget)) rows$cost[inside]
  other <- cbind(rows$A[inside, , drop = FALSE], budget, rows$U[inside, , drop = FALSE], G)
  use <- which(near)
  for (round in 1:10) {
    if (!length(use)) break
    Z <- cbind(K2[, use, drop = FALSE], -other)
    # sum_k lambda_k = 1 as an extra, heavily weighted row
    top_row <- c(rep(1, length(use)), rep(0, ncol(other))) * 10 * max(abs(K2))
    Z <- rbind(Z, top_row)
    rhs <- c(rep(0, length(inside)), 10 * max(abs(K2)))
    size <- sqrt(colSums(Z^2))
    size[!(size > 0)] <- 1
    fit <- tryCatch(qr.coef(qr(sweep(Z, 2, size, "/")), rhs), error = function(e) NULL)
    if (is.null(fit)) break
    fit[is.na(fit)] <- 0
    l <- (fit / size)[seq_along(use)]
    if (all(l >= 0)) {
      lambda <- numeric(length(active))
      lambda[use] <- l
      break
    }
    use <- use[l > 0]
  }
  if (!(sum(lambda) > 0)) lambda <- ifelse(near, 1, 0)
  lambda / sum(lambda)
}
