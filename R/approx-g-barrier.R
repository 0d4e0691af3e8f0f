# G-optimal approximate designs under linear side constraints by a barrier
# method on the epigraph form of the criterion, on a working set of
# candidates.
#
# With d_k(w) = x_k' M(w)^-1 x_k, the problem
#   minimise t  subject to  d_k(w) <= t for every candidate k,
#   lower <= w <= upper,  A w = b,  g'w <= h
# is convex: each d_k is convex in w (the constraint is the linear matrix
# inequality [M(w) x_k; x_k' t] >= 0, whose Schur complement is t - d_k).
# The barrier of the k-th inequality is that of its matrix inequality,
#   -log det [M x_k; x_k' t] = -log det M - log(t - d_k(w)),
# self-concordant with parameter p + 1 (-log(t - d_k) alone is convex but
# not self-concordant, and Newton's method stalls against it). With the
# barriers of the weight bounds and of the budget's slack it gives the
# central path  minimise tau t + barrier(w, t)  on A w = b, followed by
# Newton's method with equality constraints (the infeasible-start method
# for the first steps) and tau raised by a constant factor after each
# centring. At a central point the duality gap is m / tau, m the sum of
# the barriers' parameters, and lambda_k = 1 / (tau (t - d_k)) are the
# multipliers of the variance constraints, a probability vector
# (Nesterov and Nemirovski, Interior-Point Polynomial Algorithms in Convex
# Programming, SIAM 1994; Boyd and Vandenberghe, Convex Optimization, 2004,
# sections 10.3 and 11.2-11.6).
#
# The derivatives in closed form: with K = X M^-1 X' on the working set,
#   dd_k/dw_j = -K_kj^2,   d2 d_k / dw_i dw_j = 2 K_ki K_kj K_ij,
#   d(-log det M)/dw_j = -K_jj,   d2(-log det M)/dw_i dw_j = K_ij^2,
# so the Hessian over the weights is, with s_k = t - d_k, E = K o K (o
# the elementwise product) and n constraints,
#   2 K o (K' diag(1/s) K) + E' diag(1/s^2) E + n E + diag(bounds).
#
# Correlation limits |M_ij| <= f sqrt(M_ii M_jj) are second-order cones in
# the weights, u(w) = u0 + U'w = (t, x) with t >= |x| (constraint_rows()).
# Each gets the logarithmic barrier of the cone, -log(t^2 - |x|^2), with
# parameter 2 (Nesterov and Nemirovski 1994, sec. 5.4.6; Boyd and
# Vandenberghe 2004, sec. 11.6.2): with q = u'Ju, J = diag(1, -1, -1),
#   gradient -2 U J u / q,   Hessian U (-2 J / q + 4 J u u'J / q^2) U',
# and at a central point z = 2 J u / (tau q) is the cone's multiplier (in
# the dual cone). The start must lie strictly inside every cone: the
# cones' phase one (cone_phase_one()) from the start inside the bounds.

# The working set U carries both the weights that may move and the variance
# constraints that are imposed; a candidate outside it stays at its lower
# bound. After each solve on U, candidates enter when their variance exceeds
# t (constraint generation) or when their reduced price
#   price_j = -sum_k lambda_k K_kj^2 + a_j' nu + g_j nu_b
# is negative (column generation): with neither, the design is optimal over
# all candidates up to the barrier's gap. That is the loop's own test; the
# claim is the G certificate on the returned weights (g_efficiency_bound),
# which starts from lambda.

# The barrier's settings: tau grows by g_mu after each centring, until the
# gap m / tau is below g_final times t; a Newton step keeps at least g_frac
# of every variance constraint's slack; the first working set holds the
# D design's support and the g_start_size * p candidates of largest
# variance, and each round adds up to g_take * p candidates of each kind.
g_mu <- 50
g_frac <- 0.3
g_start_size <- 3L
g_take <- 4L
g_final <- 1e-8

# The design on all candidates, or NULL when the method breaks down (the
# caller then goes on with the cutting planes). `first` is the route's D
# design under the same constraints: its support starts the working set.
solve_g_barrier <- function(X, con, control, first, t0 = elapsed_seconds()) {
  N <- nrow(X)
  p <- ncol(X)
  sp <- scaled_problem(X, list(name = "D"), con)
  Xs <- sp$X
  Q <- sp$Q %||% matrix(0, p, p)
  rows <- linear_rows(con)
  cones <- con$rows$cones
  if (!is.null(cones) && !ncol(cones$U)) cones <- NULL
  lower <- if (is.null(con$min_weight)) numeric(N) else as.numeric(con$min_weight)
  upper <- rep(if (con$max_weight < 1) con$max_weight else Inf, N)
  # weight bounds that leave the sum or a group total no room (every weight
  # at a bound, as with floors summing to 1 or a cap of 1/N) leave the
  # barrier no interior: the cutting planes take those
  if (!g_bounds_leave_room(lower, upper, con)) return(NULL)
  w <- first$w
  d <- g_variances(Xs, w, Q)
  U <- sort(unique(c(which(w > lower + 1e-6 * max(w)),
                     order(d, decreasing = TRUE)[seq_len(min(N, g_start_size * p))])))
  iterations <- 0L
  last <- NULL
  state <- "inexact"
  status <- "round limit"
  for (round in seq_len(50L)) {
    if (out_of_time(control)) { state <- status <- "time limit"; break }
    out <- setdiff(seq_len(N), U)
    fixed <- Q + if (length(out) && any(lower[out] > 0)) crossprod(Xs[out, , drop = FALSE], Xs[out, , drop = FALSE] * lower[out]) else 0
    b <- rows$b - if (length(out)) drop(rows$A[, out, drop = FALSE] %*% lower[out]) else 0
    keep <- independent_rows(rows$A[, U, drop = FALSE], b)
    if (is.null(keep)) return(NULL)
    budget <- if (!is.null(rows$budget))
      list(g = rows$budget$g[U], h = rows$budget$h - sum(rows$budget$g[out] * lower[out]))
    cones_U <- if (!is.null(cones))
      list(U = cones$U[U, , drop = FALSE],
           u0 = cones$u0 + if (length(out)) drop(crossprod(cones$U[out, , drop = FALSE], lower[out])) else 0)
    r <- g_barrier_centre_path(Xs[U, , drop = FALSE], fixed, lower[U], upper[U],
                               rows$A[keep, U, drop = FALSE], b[keep], budget, w[U], control,
                               cones_U)
    iterations <- iterations + r$iterations
    if (r$status == "time limit") {
      state <- status <- r$status
      break
    }
    if (r$status != "solved") return(NULL)
    w <- lower
    w[U] <- r$w
    last <- r
    last$U <- U
    last$fixed <- fixed
    last$A <- rows$A[keep, U, drop = FALSE]
    last$budget_g <- budget$g
    last$cone_Uz <- if (!is.null(cones)) drop(cones$U[U, , drop = FALSE] %*% r$cone_z)
    # every candidate's variance and reduced price at the solution on U
    R <- chol(fixed + crossprod(Xs[U, , drop = FALSE], Xs[U, , drop = FALSE] * r$w))
    B <- backsolve(R, t(Xs), transpose = TRUE)
    d <- colSums(B^2)
    KU <- crossprod(B[, U, drop = FALSE], B)
    nu <- numeric(nrow(rows$A))
    nu[keep] <- r$nu
    # (the matrix inequalities' duals add -(|U| / tau) d_j, part of the gap)
    price <- -drop(crossprod(r$lambda, KU^2)) - length(U) / r$tau * d + drop(crossprod(rows$A, nu)) +
      if (!is.null(rows$budget)) r$nu_budget * rows$budget$g else 0
    # (the cones' barriers add -U z, z their multipliers)
    if (!is.null(cones)) price <- price - drop(cones$U %*% r$cone_z)
    outside <- !(seq_len(N) %in% U)
    over <- which(outside & d > r$t * (1 + 1e-8))
    cheap <- which(outside & price < -1e-7 * r$t)
    if (!length(over) && !length(cheap)) {
      state <- status <- "solved"
      break
    }
    take <- g_take * p
    U <- sort(unique(c(U, over[order(d[over], decreasing = TRUE)][seq_len(min(length(over), take))],
                       cheap[order(price[cheap])][seq_len(min(length(cheap), take))])))
  }
  # out of time before the first solve on a working set ended: the D
  # design, which meets the constraints, without a claim
  if (is.null(last)) return(g_minimax_result(first$w, state, status, iterations, round, t0))
  lambda <- numeric(N)
  lambda[last$U] <- last$lambda
  sharp <- numeric(N)
  sharp[last$U] <- g_sharpen_lambda(Xs[last$U, , drop = FALSE], last$fixed, last$w, lower[last$U],
                                    upper[last$U], last$A, last$budget_g, last)
  g_minimax_result(w, state, status, iterations, round, t0,
                   gap = last$gap, certificate_multipliers = list(lambda = list(sharp, lambda),
                                                                  cone = last$cone_mu))
}

# Whether the weight bounds leave room inside them for the sum to one and
# every group total.
g_bounds_leave_room <- function(lower, upper, con) {
  group <- if (is.null(con$groups)) rep(1L, length(lower)) else con$groups$index
  totals <- if (is.null(con$groups)) 1 else con$groups$totals
  lo <- vapply(split(lower, group), sum, numeric(1))
  hi <- vapply(split(pmin(upper, 1), group), sum, numeric(1))
  tol <- 1e-9 * max(totals, 1e-300)
  all(lo < totals - tol & totals < hi - tol)
}

# The barrier method on one working set: Xu its candidates (unit columns),
# `fixed` the information of everything else, bounds lo < up, the equality
# rows A w = b, the budget list(g, h) (or NULL), w0 a start (need not be
# feasible). Returns the weights, t, the multipliers lambda of the variance
# constraints and nu of the rows (nu_budget of the budget), the gap m / tau.
g_barrier_centre_path <- function(Xu, fixed, lo, up, A, b, budget, w0, control, cones = NULL) {
  n <- nrow(Xu)
  nc <- if (is.null(cones)) 0L else ncol(cones$U) %/% 3L
  fin <- is.finite(up)
  has_b <- !is.null(budget)
  # the variables z = (w, t, slack of the budget); rows [A 0 0; g' 0 1]
  Aeq <- cbind(A, 0, if (has_b) 0)
  beq <- b
  if (has_b) {
    Aeq <- rbind(Aeq, c(budget$g, 0, 1))
    beq <- c(beq, budget$h)
  }
  nz <- n + 1L + has_b
  prob <- list(Xu = Xu, fixed = fixed, lo = lo, up = up, fin = fin, has_b = has_b, n = n, nz = nz,
               cones = cones)
  eval_at <- function(z, tau, derivs = FALSE, t_ref = 0) g_barrier_eval(prob, z, tau, derivs, t_ref)
  # a start strictly inside the bounds that keeps the rows w0 meets
  v <- seq_len(nz)[-(n + 1L)]
  z <- numeric(nz)
  z[v] <- interior_start(c(pmax(w0, lo), if (has_b) max(0, budget$h - sum(budget$g * w0))),
                         c(lo, if (has_b) 0), c(up, if (has_b) Inf), Aeq[, v, drop = FALSE])
  w <- z[seq_len(n)]
  if (nc && !g_in_cones(cones, w)) {
    # the cones' phase one from the start inside the bounds (it keeps the rows)
    v <- cone_phase_one(w, cones$U, cones$u0, t(A), lo, if (all(fin)) up,
                        budget$g, budget$h)
    if (is.null(v) || !g_in_cones(cones, v))
      return(list(status = "failed", reason = "no start inside the cones", iterations = 0L))
    w <- v
    z[seq_len(n)] <- w
    if (has_b) z[nz] <- budget$h - sum(budget$g * w)
  }
  st <- eval_at(c(w, Inf, if (has_b) 1), 0)
  if (is.null(st)) return(list(status = "failed", reason = "no start inside the domain", iterations = 0L))
  z[n + 1L] <- 2 * max(st$d) + 1
  # the barrier's parameter: p + 1 per matrix inequality, 1 per bound
  m <- n * (ncol(Xu) + 1) + n + sum(fin) + has_b + 2 * nc
  # (each working set from the start of the path: a start near the end of
  # the last path sits next to the bounds and Newton's method crawls)
  tau <- m / z[n + 1L]
  nu <- numeric(nrow(Aeq))
  iterations <- 0L
  feasible <- FALSE
  repeat {
    # centring: Newton's method with equality constraints
    for (it in seq_len(60L)) {
      iterations <- iterations + 1L
      if (out_of_time(control)) return(list(status = "time limit", iterations = iterations))
      st <- eval_at(z, tau, derivs = TRUE, t_ref = z[n + 1L])
      if (is.null(st)) return(list(status = "failed", reason = "left the domain", iterations = iterations))
      rp <- drop(Aeq %*% z) - beq
      if (feasible) rp[] <- 0
      step <- g_barrier_newton(st$H, Aeq, st$grad, rp)
      if (is.null(step)) return(list(status = "failed", reason = "singular Newton system", iterations = iterations))
      dz <- step$dz
      # the largest step that keeps the bounds, then backtracking
      alpha <- 1
      w <- z[seq_len(n)]
      dw <- dz[seq_len(n)]
      neg <- dw < 0
      if (any(neg)) alpha <- min(alpha, 0.99 * min((lo[neg] - w[neg]) / dw[neg]))
      pos <- dw > 0 & fin
      if (any(pos)) alpha <- min(alpha, 0.99 * min((up[pos] - w[pos]) / dw[pos]))
      if (has_b && dz[nz] < 0) alpha <- min(alpha, 0.99 * (-z[nz] / dz[nz]))
      if (!feasible) {
        # the infeasible-start method: the residual norm decreases
        res0 <- sqrt(sum((st$grad + drop(crossprod(Aeq, nu)))^2) + sum(rp^2))
        dnu <- step$nu - nu
        repeat {
          st1 <- eval_at(z + alpha * dz, tau, derivs = TRUE)
          if (!is.null(st1)) {
            nu1 <- nu + alpha * dnu
            res1 <- sqrt(sum((st1$grad + drop(crossprod(Aeq, nu1)))^2) +
                           sum((drop(Aeq %*% (z + alpha * dz)) - beq)^2))
            if (res1 <= (1 - 0.01 * alpha) * res0) break
          }
          alpha <- alpha / 2
          if (alpha < 1e-12) return(list(status = "failed", reason = "no step reduced the residual", iterations = iterations))
        }
        z <- z + alpha * dz
        nu <- nu1
        # a full step meets the rows (to rounding); from there on the
        # steps keep them
        feasible <- max(abs(drop(Aeq %*% z) - beq)) <= 1e-12 * (1 + max(abs(beq)))
        next
      }
      dec <- step$dec
      if (dec / 2 <= 1e-7) { nu <- step$nu; break }
      repeat {
        st1 <- eval_at(z + alpha * dz, tau, t_ref = z[n + 1L])
        # (every variance constraint keeps g_frac of its slack in one step:
        # a point jammed against one moves along it in tiny steps)
        if (!is.null(st1) && st1$f <= st$f - 0.01 * alpha * dec && all(st1$s >= g_frac * st$s)) break
        alpha <- alpha / 2
        if (alpha < 1e-14) break
      }
      if (alpha < 1e-14) { nu <- step$nu; break }
      z <- z + alpha * dz
      nu <- step$nu
    }
    if (!feasible) return(list(status = "failed", reason = "the rows not met", iterations = iterations))
    if (m / tau <= g_final * z[n + 1L]) break
    tau <- tau * g_mu
  }
  st <- eval_at(z, tau)
  w <- z[seq_len(n)]
  cz <- if (nc) {
    u <- g_cone_u(cones, w)
    q <- u[1, ]^2 - colSums(u[2:3, , drop = FALSE]^2)
    list(z = as.vector(2 * (u * c(1, -1, -1)) / rep(tau * q, each = 3L)), mu = 2 * u[1, ] / (tau * q))
  }
  list(cone_z = cz$z, cone_mu = cz$mu, status = "solved", iterations = iterations, w = w, t = max(st$d),
       lambda = 1 / (tau * st$s),
       # the rows' multipliers of the problem in t (the barrier's over tau)
       nu = nu[seq_len(nrow(A))] / tau,
       nu_budget = if (has_b) nu[nrow(Aeq)] / tau,
       gap = m / tau, tau = tau)
}

# The multipliers of the variance constraints made consistent with the
# optimality conditions at the returned weights. A barrier method's duals
# 1 / (tau s_k) are accurate only to its centring, measured in the norm of
# the Hessian, which the constraints near their bound make very large
# (their relative error can be far above the gap). At the optimum, on the
# weights strictly inside their bounds,
#   sum_k lambda_k K_kj^2 = a_j' y + g_j y_b  (y the rows', y_b the budget's
# multiplier when it binds),  sum_k lambda_k = 1,
# over the constraints with lambda_k > 0: the smallest change of the
# barrier's (lambda, y) that meets these equations (a least-norm
# correction), lambda then kept >= 0. Only a start for the certificate,
# which evaluates whatever it is given.
g_sharpen_lambda <- function(Xu, fixed, w, lo, up, A, g, r) {
  B <- backsolve(chol(fixed + crossprod(Xu, Xu * w)), t(Xu), transpose = TRUE)
  E <- crossprod(B)^2
  size <- max(w - lo)
  inside <- which(w - lo > 1e-6 * size & up - w > 1e-6 * size)
  active <- which(r$lambda > 1e-8 * max(r$lambda))
  if (!length(inside) || !length(active)) return(r$lambda)
  binds <- !is.null(g) && length(r$nu_budget) && r$nu_budget > 0 && r$gap > 0 &&
    r$nu_budget > 1e-6 * max(abs(r$nu), 1)
  J <- cbind(t(E[active, inside, drop = FALSE]), -t(A[, inside, drop = FALSE]),
             if (binds) -g[inside])
  J <- rbind(J, c(rep(1, length(active)), numeric(ncol(J) - length(active))))
  theta0 <- c(r$lambda[active], r$nu, if (binds) r$nu_budget)
  # (the cones' terms U z, at the barrier's multipliers, stay as they are)
  cone_part <- if (!is.null(r$cone_Uz)) -r$cone_Uz[inside] else numeric(length(inside))
  res <- c(cone_part, 1) - drop(J %*% theta0)
  # least-norm correction by the SVD (J may be wide and rank deficient)
  sv <- svd(J)
  keep <- sv$d > 1e-12 * max(sv$d)
  delta <- drop(sv$v[, keep, drop = FALSE] %*% (crossprod(sv$u[, keep, drop = FALSE], res) / sv$d[keep]))
  lambda <- r$lambda
  lambda[active] <- pmax(lambda[active] + delta[seq_along(active)], 0)
  if (!(sum(lambda) > 0) || !all(is.finite(lambda))) return(r$lambda)
  lambda / sum(lambda)
}

# A point strictly inside the bounds lo < x < up near x (lo <= x <= up) that
# keeps the rows A x: the coordinates at a bound move inside by a little,
# and those inside make up for it in the rows by a weighted least-squares
# correction (weights the squared room to their bounds), scaled back so
# that none of them uses more than half its room.
interior_start <- function(x, lo, up, A) {
  room <- pmin(x - lo, up - x)
  size <- max(x[is.finite(x)], 1) / length(x)
  edge <- room <= 1e-2 * size
  step <- numeric(length(x))
  step[edge] <- ifelse(x[edge] - lo[edge] <= up[edge] - x[edge], 1, -1) *
    pmax(pmin(1e-2 * size, (up[edge] - lo[edge]) / 4) - room[edge], 0)
  if (!any(edge)) return(x)
  inside <- which(!edge)
  if (length(inside) && nrow(A)) {
    Ai <- A[, inside, drop = FALSE]
    D <- room[inside]^2
    S <- Ai %*% (t(Ai) * D)
    rhs <- -drop(A[, edge, drop = FALSE] %*% step[edge])
    y <- tryCatch(solve(S + diag(1e-14 * max(abs(diag(S)), 1e-300), nrow(S)), rhs),
                  error = function(e) NULL)
    if (!is.null(y)) {
      corr <- D * drop(crossprod(Ai, y))
      scale <- max(1, max(abs(corr) / (0.5 * room[inside])))
      step[inside] <- corr
      step <- step / scale
    }
  }
  x + step
}

# The barrier function at z = (w, t, slack) for parameter tau (NULL
# outside its domain), with its gradient and Hessian when `derivs`.
g_barrier_eval <- function(prob, z, tau, derivs = FALSE, t_ref = 0) {
  Xu <- prob$Xu
  lo <- prob$lo
  up <- prob$up
  fin <- prob$fin
  has_b <- prob$has_b
  n <- prob$n
  nz <- prob$nz
  w <- z[seq_len(n)]
  t <- z[n + 1L]
  if (any(w <= lo) || any(w[fin] >= up[fin])) return(NULL)
  if (has_b && !(z[nz] > 0)) return(NULL)
  R <- tryCatch(chol(prob$fixed + crossprod(Xu, Xu * w)), error = function(e) NULL)
  if (is.null(R)) return(NULL)
  B <- backsolve(R, t(Xu), transpose = TRUE)
  d <- colSums(B^2)
  s <- t - d
  if (any(s <= 0)) return(NULL)
  # each constraint's barrier is that of its matrix inequality,
  # -log det M - log(t - d_k), which is self-concordant (-log(t - d_k) alone
  # is not, and Newton's method stalls against it)
  # (tau (t - t_ref): at large tau, tau t alone would leave the line
  # search only rounding to compare)
  cones <- prob$cones
  if (!is.null(cones)) {
    u <- g_cone_u(cones, w)
    q <- u[1, ]^2 - colSums(u[2:3, , drop = FALSE]^2)
    if (any(u[1, ] <= 0) || any(q <= 0)) return(NULL)
  }
  f <- tau * (t - t_ref) - sum(log(s)) - n * 2 * sum(log(diag(R))) - sum(log(w - lo)) -
    sum(log(up[fin] - w[fin])) - (if (has_b) log(z[nz]) else 0) -
    (if (!is.null(cones)) sum(log(q)) else 0)
  out <- list(f = f, d = d, s = s)
  if (!derivs) return(out)
  # E = K o K = C'C with C the p(p+1)/2 x n products b_a b_b of the
  # columns of B (off-diagonal pairs times sqrt 2), and K' diag(si) K =
  # B' (B diag(si) B') B: every product below costs n^2 times p(p+1)/2 or
  # p, not n^3
  si <- 1 / s
  C <- pair_products(B)
  gw <- -drop(crossprod(C, C %*% si)) - n * d - 1 / (w - lo)
  hb <- 1 / (w - lo)^2
  gw[fin] <- gw[fin] + 1 / (up[fin] - w[fin])
  hb[fin] <- hb[fin] + 1 / (up[fin] - w[fin])^2
  H <- matrix(0, nz, nz)
  P <- tcrossprod(B * rep(si, each = nrow(B)), B)
  G <- tcrossprod(C * rep(si^2, each = nrow(C)), C)
  diag(G) <- diag(G) + n
  H[seq_len(n), seq_len(n)] <- 2 * crossprod(B) * crossprod(B, P %*% B) + crossprod(C, G %*% C)
  diag(H)[seq_len(n)] <- diag(H)[seq_len(n)] + hb
  Ht <- drop(crossprod(C, C %*% si^2))
  H[seq_len(n), n + 1L] <- Ht
  H[n + 1L, seq_len(n)] <- Ht
  H[n + 1L, n + 1L] <- sum(si^2)
  if (!is.null(cones)) {
    # the cones' barriers: gradient -2 U J u / q, Hessian U D U' with the
    # 3 x 3 blocks D_k = -2 J / q_k + 4 (J u_k)(J u_k)' / q_k^2
    Ju <- u * c(1, -1, -1)
    gw <- gw - 2 * drop(cones$U %*% as.vector(Ju / rep(q, each = 3L)))
    nc <- length(q)
    D <- matrix(0, 3L * nc, 3L * nc)
    for (k in seq_len(nc)) {
      at <- 3L * k - 2:0
      D[at, at] <- -2 * diag(c(1, -1, -1)) / q[k] + 4 * tcrossprod(Ju[, k]) / q[k]^2
    }
    H[seq_len(n), seq_len(n)] <- H[seq_len(n), seq_len(n)] + cones$U %*% D %*% t(cones$U)
  }
  grad <- c(gw, tau - sum(si))
  if (has_b) {
    grad <- c(grad, -1 / z[nz])
    H[nz, nz] <- 1 / z[nz]^2
  }
  c(out, list(grad = grad, H = H))
}

# The cones' rows u(w) = u0 + U'w, one column (t, x) per limited pair, and
# whether w lies strictly inside every cone.
g_cone_u <- function(cones, w) matrix(cones$u0 + drop(crossprod(cones$U, w)), 3)
g_in_cones <- function(cones, w) {
  u <- g_cone_u(cones, w)
  all(u[1, ] > 0 & u[1, ]^2 - colSums(u[2:3, , drop = FALSE]^2) > 0)
}

# The products b_a b_b of the rows of B (a <= b), the off-diagonal ones
# times sqrt(2): crossprod(C) is crossprod(B)^2.
pair_products <- function(B) {
  p <- nrow(B)
  ij <- which(upper.tri(diag(p), diag = TRUE), arr.ind = TRUE)
  B[ij[, 1], , drop = FALSE] * B[ij[, 2], , drop = FALSE] * ifelse(ij[, 1] == ij[, 2], 1, sqrt(2))
}

# The Newton step with equality constraints: [H A'; A 0] (dz, nu) =
# -(grad, rp), by the Cholesky factor of H at unit diagonal (the bounds'
# barriers make its diagonal range over many orders of magnitude) and the
# Schur complement of the rows. H is singular along the weights that leave
# M unchanged, up to the bounds' barriers; a relative shift of 1e-13 keeps
# the factor stable there (those directions change neither t nor the
# variances).
g_barrier_newton <- function(H, A, grad, rp) {
  nz <- length(grad)
  dg <- sqrt(pmax(diag(H), .Machine$double.eps))
  Hs <- H / tcrossprod(dg)
  As <- A / rep(dg, each = nrow(A))
  gs <- grad / dg
  L <- NULL
  for (shift in c(1e-13, 1e-10, 1e-7)) {
    L <- tryCatch(chol(Hs + diag(shift, nz)), error = function(e) NULL)
    if (!is.null(L)) break
  }
  if (is.null(L)) return(NULL)
  inv <- function(v) backsolve(L, backsolve(L, v, transpose = TRUE))
  x <- inv(gs)
  Y <- inv(t(As))
  S <- As %*% Y
  # (rows nearly dependent on the working set, e.g. a group whose members
  # all sit at their bounds, leave S nearly singular: its pseudo-inverse)
  rhs <- rp - drop(As %*% x)
  nu <- tryCatch(solve(S, rhs), error = function(e) {
    sv <- svd(S)
    keep <- sv$d > 1e-13 * max(sv$d)
    drop(sv$v[, keep, drop = FALSE] %*% (crossprod(sv$u[, keep, drop = FALSE], rhs) / sv$d[keep]))
  })
  if (is.null(nu) || !all(is.finite(nu))) return(NULL)
  dzs <- -(x + drop(Y %*% nu))
  list(dz = dzs / dg, nu = nu, dec = sum(dzs * drop(Hs %*% dzs)))
}
