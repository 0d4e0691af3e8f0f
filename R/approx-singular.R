# c- and L-optimality with a singular criterion matrix W = H H' (the slope
# of a quadratic, a subset of the parameters, an I criterion whose region
# matrix is singular): the optimum often has a singular information matrix
# M, where the first-order algorithm and the barrier methods, which need
# M^-1, break down. Here the criterion is read through the range of H,
#   Phi(w) = trace(H' M(w)^- H)  when the columns of H lie in range(M(w)),
#   Phi(w) = Inf                 otherwise,
# which does not depend on the generalised inverse chosen (Pukelsheim 1993,
# Optimal Design of Experiments, ch. 3 and 7; Silvey 1980, Optimal Design).
#
# Solving: Sagnol (2011, J. Statist. Plann. Inference 141, "Computing
# optimal designs of multiresponse experiments reduces to second-order cone
# programming") shows that this problem is the second-order cone program
#   min sum_i mu_i  s.t.  sum_i x_i z_i' = H (z_i in R^r),  |z_i| <= mu_i,
# whose optimum gives w_i = mu_i / sum(mu) and Phi = (sum mu)^2; for r = 1
# it is the linear program of Harman and Jurik (2008, "Computing c-optimal
# experimental designs using the simplex method of linear programming"),
# the computational form of Elfving's theorem (Elfving 1952). Its dual,
#   max trace(H'Z)  s.t.  |Z' x_i| <= 1 for every candidate,
# gives the certificate: for every p x r matrix Z and every design,
#   trace(H'Z)^2 <= Phi(w) trace(Z' M(w) Z) <= Phi(w) max_i |Z' x_i|^2
# (Cauchy-Schwarz with H in range(M)), so the efficiency of any weights w
# is at least trace(H'Z)^2 / (max_i |Z' x_i|^2 Phi(w)). The bound is
# evaluated on the returned weights (elfving_bound()), whatever Z is.
#
# Large candidate sets are solved on a working set that grows by pricing
# with the dual Z: a candidate with |Z' x_i| > 1 violates the dual and enters.

# The route serves A and I without side constraints (no ridge or prior
# either, which enter M).
elfving_serves <- function(crit, con) {
  crit$name %in% c("A", "I") && length(con$active) == 0
}

# A p x r factor F of W with F F' = W and r = rank(W) (full column rank),
# scaled to largest entry 1 (the size of W does not change the design).
# W is factored at unit diagonal, W = D Wn D, F = D Fn: the rows of a W in
# the units of badly scaled columns (entries 1e-16 next to 1e16) keep
# their digits.
elfving_factor <- function(W) {
  W <- (W + t(W)) / 2
  d <- sqrt(pmax(diag(W), 0))
  d[!(d > 0)] <- 1
  e <- eigen(W / outer(d, d), symmetric = TRUE)
  keep <- e$values > 1e-12 * max(e$values)
  F <- d * e$vectors[, keep, drop = FALSE] %*% diag(sqrt(e$values[keep]), sum(keep))
  F / max(abs(F))
}

# Candidate count up to which every candidate enters the program at once.
elfving_full_size <- 3000L

solve_elfving <- function(X, crit, con, control) {
  started <- elapsed_seconds()
  eq <- equilibrate(X, crit, con)
  Xe <- eq$X
  F <- elfving_factor(eq$crit$W)
  check_estimable(Xe, F, crit)
  N <- nrow(Xe)
  working <- if (N <= elfving_full_size) seq_len(N) else elfving_start_set(Xe)
  rounds <- iterations <- 0L
  sol <- NULL
  # the route's own test is the certificate on the polished weights; where
  # the solver's accuracy leaves it short, the program is solved again,
  # tighter, from the working set reached
  last <- NULL
  for (eps in control$tolerance * c(1, 1e-2, 1e-4)) {
    fit <- elfving_working_set(Xe, F, control, eps, working)
    rounds <- rounds + fit$rounds
    iterations <- iterations + fit$iterations
    last <- fit$sol
    if (is.null(last)) break
    working <- last$working
    tries <- elfving_weights(Xe[working, , drop = FALSE], F, last)
    if (!length(tries)) break
    bounds <- vapply(tries, function(wk) {
      w <- numeric(N)
      w[working] <- wk
      elfving_bound(Xe, w, list(W = tcrossprod(F)), list(H = F, Z = last$Z))
    }, numeric(1))
    # the fewest support points among the certified, else the best bound
    good <- which(bounds >= control$efficiency)
    pick <- if (length(good)) good[which.min(vapply(tries[good], function(wk) sum(wk > 0), 0))]
            else which.max(bounds)
    last$w <- tries[[pick]]
    last$bound <- bounds[pick]
    if (is.null(sol) || last$bound >= sol$bound) sol <- last
    if (sol$bound >= control$efficiency || out_of_time(control) ||
        last$status_val %in% c(-5L, -2L, -7L)) break
  }
  # a solve without weights reports its own status
  if (is.null(sol)) sol <- last
  elfving_result(sol, Xe, F, eq$transform, N, control, rounds, iterations,
                 elapsed_seconds() - started)
}

# The program on a working set that grows by pricing until no candidate
# outside it violates the dual by more than 1e-7.
elfving_working_set <- function(Xe, F, control, eps, working) {
  N <- nrow(Xe)
  rounds <- iterations <- 0L
  sol <- NULL
  repeat {
    if (out_of_time(control)) break
    rounds <- rounds + 1L
    fit <- elfving_program(Xe[working, , drop = FALSE], F, control, eps)
    iterations <- iterations + fit$iter
    sol <- fit
    sol$working <- working
    if (is.null(fit$Z) || length(working) == N || rounds >= 50L) break
    reach <- sqrt(rowSums((Xe %*% fit$Z)^2))
    reach[working] <- 0
    out <- which(reach > 1 + 1e-7)
    if (!length(out)) break
    take <- min(length(out), max(200L, length(working) %/% 2))
    working <- sort(c(working, out[order(reach[out], decreasing = TRUE)][seq_len(take)]))
  }
  list(sol = sol, rounds = rounds, iterations = iterations)
}

# A start for the working set: rows that span the row space of X (pivoted
# QR of X'), and an even spread of the rest.
elfving_start_set <- function(X) {
  q <- qr(t(X), LAPACK = TRUE)
  d <- abs(diag(qr.R(q)))
  basis <- q$pivot[seq_len(sum(d > 1e-10 * max(d)))]
  spread <- round(seq(1, nrow(X), length.out = 1000L))
  sort(unique(c(basis, spread)))
}

# Columns of H outside the row space of X: no design estimates H'beta.
check_estimable <- function(X, F, crit) {
  G <- crossprod(X) / nrow(X)
  e <- eigen(G, symmetric = TRUE)
  keep <- e$values > 1e-12 * max(e$values)
  V <- e$vectors[, keep, drop = FALSE]
  miss <- F - V %*% crossprod(V, F)
  if (max(abs(miss)) > 1e-8 * max(abs(F))) {
    what <- if (crit$name == "A") "H" else "region"
    stop_arg(what, "asks for combinations H'beta that no design on these candidates can ",
             "estimate: its columns are not in the span of the model's rows (a column of ",
             "the model matrix that is zero, or columns that are collinear, against a ",
             "nonzero entry of ", what, ")")
  }
  invisible()
}

# The program on the rows Xw (n x p) and the factor F (p x r): variables
# (mu_i, z_i) per candidate; rows: p r equalities sum_i x_i z_i' = F, then
# one cone (mu_i, z_i) per candidate. Returns the weights on the rows, the
# dual Z and the solver's report.
elfving_program <- function(Xw, F, control, eps) {
  n <- nrow(Xw)
  p <- ncol(Xw)
  r <- ncol(F)
  q <- r + 1L
  eq_rows <- p * r
  # the entries of the z columns: x_ik at row (j - 1) p + k, then -1 in the cone
  nz <- Xw != 0
  col_len <- integer(n * q)
  rows_i <- vector("list", n)
  for (i in seq_len(n)) {
    idx <- which(nz[i, ]) - 1L
    cone_row <- eq_rows + (i - 1L) * q
    rr <- c(cone_row, unlist(lapply(seq_len(r), function(j) c((j - 1L) * p + idx, cone_row + j))))
    vv <- c(-1, rep(c(Xw[i, idx + 1L], -1), r))
    rows_i[[i]] <- list(rr, vv)
    col_len[(i - 1L) * q + 1L] <- 1L
    col_len[(i - 1L) * q + 1L + seq_len(r)] <- length(idx) + 1L
  }
  Ai <- as.integer(unlist(lapply(rows_i, `[[`, 1L)))
  Ax <- as.numeric(unlist(lapply(rows_i, `[[`, 2L)))
  Ap <- c(0L, cumsum(col_len))
  b <- c(as.vector(F), numeric(n * q))
  cc <- rep(c(1, numeric(r)), n)
  cones <- c(eq_rows, rep(q, n))
  time <- remaining_time(control)
  settings <- c(min(control$max_iter, 1e8), eps, eps,
                if (is.finite(time)) max(time, 1e-3) else 0, as.numeric(control$verbose))
  out <- .Call(cone_program_impl, Ax, Ai, as.integer(Ap), b, cc, as.integer(cones), settings)
  x <- matrix(out$x, q)
  ok <- all(is.finite(out$x)) && all(is.finite(out$y))
  Z <- if (ok) -matrix(out$y[seq_len(eq_rows)], p, r)
  list(mu = if (ok) pmax(x[1, ], 0), z = if (ok) t(x[-1, , drop = FALSE]), Z = Z,
       status_val = out$status_val, status = out$status, iter = out$iter,
       residuals = c(primal = out$info[3], dual = out$info[4], gap = out$info[5]))
}

# The weights from the program, and polished forms of them: on a support,
# with the directions u_i = Z'x_i / |Z'x_i| of the dual (complementary
# slackness: z_i = mu_i u_i), sum_i mu_i x_i u_i' = F is a linear system in
# mu; where its solution is positive and exact, it gives weights free of
# the solver's noise. Supports tried: every point the solver weighted, and
# the heaviest points that keep the system's columns independent (a basic
# solution: at most p r points, where the solver spreads weight over the
# neighbours of a support point of a fine grid). A list of weight vectors
# on the rows of Xw, the solver's own first; the caller keeps the best
# certified.
elfving_weights <- function(Xw, F, sol) {
  mu <- sol$mu
  if (is.null(mu) || !(sum(mu) > 0)) return(list())
  out <- list(mu / sum(mu))
  on <- which(mu > 1e-6 * max(mu))
  on <- on[order(mu[on], decreasing = TRUE)]
  U <- Xw[on, , drop = FALSE] %*% sol$Z
  len <- sqrt(rowSums(U^2))
  if (!all(len > 0)) return(out)
  U <- U / len
  # column k: vec(x_k u_k')
  A <- matrix(vapply(seq_along(on), function(k) as.vector(tcrossprod(Xw[on[k], ], U[k, ])),
                     numeric(length(F))), length(F))
  solve_on <- function(cols) {
    fit <- tryCatch(qr(A[, cols, drop = FALSE]), error = function(e) NULL)
    if (is.null(fit) || fit$rank < length(cols)) return(NULL)
    m <- qr.coef(fit, as.vector(F))
    resid <- max(abs(A[, cols, drop = FALSE] %*% m - as.vector(F)))
    if (!all(is.finite(m)) || !all(m > 0) || resid > 1e-12 * max(abs(F))) return(NULL)
    w <- numeric(length(mu))
    w[on[cols]] <- m / sum(m)
    w
  }
  # the first independent columns in the order of weight (R's default
  # pivoting moves only the dependent columns back); at the looser
  # tolerances a neighbour of a heavier point counts as dependent
  bases <- lapply(c(1e-9, 1e-6, 1e-3), function(tol) tryCatch({
    q <- qr(A, tol = tol)
    sort(q$pivot[seq_len(q$rank)])
  }, error = function(e) NULL))
  tries <- unique(Filter(Negate(is.null), c(list(seq_along(on)), bases)))
  c(out, Filter(Negate(is.null), lapply(tries, solve_on)))
}

elfving_result <- function(sol, Xe, F, T, N, control, rounds, iterations, seconds) {
  w <- rep(NA_real_, N)
  state <- if (is.null(sol)) "time limit" else elfving_state(sol$status_val)
  # (sol[["w"]]: `$` would match the working set's `working` by its prefix)
  if (!is.null(sol[["w"]])) {
    w <- numeric(N)
    w[sol$working] <- sol[["w"]]
    # the route's test: the certificate on the polished weights (checked
    # again by the caller on the returned ones)
    if (state %in% c("solved", "inexact"))
      state <- if (isTRUE(sol$bound >= control$efficiency)) "solved"
               else if (out_of_time(control)) "time limit"
               else "inexact"
  } else if (has_weights(state)) {
    state <- "failed"
  }
  # the dual in the user's units: Z'x_e = (T Z)'x, and the factor of W
  # that it pairs with, T^-T F (trace(H'Z) is unchanged)
  pair <- if (!is.null(sol$Z)) list(H = solve(t(T), F, tol = 0), Z = T %*% sol$Z)
  status <- if (is.null(sol)) "time limit"
            else paste0("second-order cone program (Elfving): ", sol$status)
  route_result(w, state, status = status, iterations = iterations, solves = rounds,
               residuals = sol$residuals %||% c(primal = NA_real_, dual = NA_real_, gap = NA_real_),
               time = c(setup = 0, solve = seconds), rounds = rounds,
               working_set = length(sol$working),
               certificate_multipliers = list(elfving = pair))
}

# SCS's status values: 1 solved, 2 solved inaccurately, -1/-2 unbounded and
# infeasible (and their inaccurate forms -6/-7), -3 indeterminate, -4 failed,
# -5 interrupted, 0 unfinished, -8... time or iteration limit.
elfving_state <- function(code) {
  if (code == 1L) "solved"
  else if (code == 2L) "inexact"
  else if (code == -5L) "interrupted"
  else if (code %in% c(-2L, -7L)) "infeasible"
  else if (code == 0L || code == -8L || code == -9L) "inexact"
  else "failed"
}

# ---------------------------------------------------------------------------
# The value and the certificate on the returned weights.

# Phi(w) = trace(H' M(w)^- H) from the support's rows at unit column size:
# B = diag(sqrt(w)) X S^-1 = U D V', so M_s = V D^2 V', H in range(M_s)
# when V V' H_s = H_s, and Phi = |D^-1 V' H_s|^2. On this square-root scale
# a direction with no information comes out near 1e-16 of the largest
# singular value (the rows' rounding); singular values below 1e-13 of the
# largest count as zero, and H must then lie in the range of the others to
# 1e-12 of its size (else Phi = Inf). An eigenvalue cut on M itself would
# have to sit near 1e-26 to say as much.
support_range <- function(X, w) {
  on <- which(w > 0)
  s <- column_sizes(X[on, , drop = FALSE])
  B <- scale_columns(X[on, , drop = FALSE], 1 / s) * sqrt(w[on])
  sv <- svd(B, nu = 0)
  keep <- sv$d > 1e-13 * max(sv$d)
  list(V = sv$v[, keep, drop = FALSE], d = sv$d[keep], s = s)
}

support_linear_loss <- function(X, w, H, range = NULL) {
  if (!any(w > 0)) return(Inf)
  range <- range %||% support_range(X, w)
  if (!length(range$d) || !(max(range$d) > 0)) return(Inf)
  Hs <- H / range$s
  coef <- crossprod(range$V, Hs)
  miss <- Hs - range$V %*% coef
  if (sqrt(sum(miss^2)) > 1e-12 * sqrt(sum(Hs^2))) return(Inf)
  sum((coef / range$d)^2)
}

# The certified efficiency of w for trace(H' M^- H) (W = H H'), by the dual
# bound above, at the best of: Z = M^+ H (the equivalence theorem's Z), the
# route's Z (given, paired with its own factor), and the route's Z with its
# part in range(M) replaced by M^+ H (Z moves freely along the null space
# of M, where it reaches the optimum's bound at a singular M).
elfving_bound <- function(X, w, crit, given = NULL) {
  if (anyNA(w)) return(no_bound("no weights"))
  if (!any(w > 0)) return(no_bound_zero())
  range <- support_range(X, w)
  pairs <- list(list(H = elfving_factor(crit$W)))
  if (!is.null(given$H) && !is.null(given$Z) && all(is.finite(given$Z)) &&
      all(is.finite(given$H)))
    pairs[[2]] <- given
  V <- range$V
  best <- 0
  for (pair in pairs) {
    H <- pair$H / max(abs(pair$H))
    phi <- support_linear_loss(X, w, H, range)
    if (!is.finite(phi)) return(no_bound_zero())
    # M_s^+ H_s from the support's rows at unit column size
    Hs <- H / range$s
    Z0 <- V %*% (crossprod(V, Hs) / range$d^2)
    Zs <- list(Z0)
    if (!is.null(pair$Z)) {
      Zg <- pair$Z * range$s
      Zs <- c(Zs, list(Zg, Z0 + Zg - V %*% crossprod(V, Zg)))
    }
    for (Z in Zs) best <- max(best, dual_bound(X, Hs, Z, range$s, phi))
    # short of the goal: Z moved along the null space of M to its best
    if (best < 1 - 1e-9 && ncol(V) < ncol(X)) {
      Z <- null_space_move(X, Z0, V, range$s)
      if (!is.null(Z)) best <- max(best, dual_bound(X, Hs, Z, range$s, phi))
    }
  }
  min(1, best)
}

# Z = Z0 + N Y (N a basis of the null space of M_s) with the least
# max_i |Z'x_i|: trace(H'Z) does not change (H lies in the range of M),
# so this Z gives the best bound along the null space (Pukelsheim 1993,
# ch. 7: the equivalence theorem with a generalised inverse). The second-
# order cone program min t s.t. |Z0'x_i + Y'N'x_i| <= t, on the candidates
# of largest |Z'x| and grown by the ones above t (a few rounds); any Y the
# solver returns is valid, since the caller evaluates the bound on all
# candidates. NULL where no program could be solved.
null_space_move <- function(X, Z0, V, s) {
  p <- ncol(X)
  r <- ncol(Z0)
  Nb <- qr.Q(qr(V), complete = TRUE)[, -seq_len(ncol(V)), drop = FALSE]
  k <- ncol(Nb)
  G0 <- Z0 / s  # Z0' x_s = (Z0 / s)' x in the user's units
  GN <- Nb / s
  A0 <- X %*% G0  # N x r
  AN <- X %*% GN  # N x k
  size <- sqrt(rowSums(A0^2))
  rows <- order(size, decreasing = TRUE)[seq_len(min(nrow(X), 200L))]
  Z <- NULL
  for (round in 1:5) {
    n <- length(rows)
    q <- r + 1L
    # variables: Y (k x r, by column), then t; rows: one cone (t, Z'x_i) per candidate
    cone_row <- (seq_len(n) - 1L) * q
    Ai <- c(unlist(lapply(seq_len(r), function(j) lapply(seq_len(k), function(l) cone_row + j))),
            cone_row)
    Ax <- c(unlist(lapply(seq_len(r), function(j) lapply(seq_len(k), function(l) -AN[rows, l]))),
            rep(-1, n))
    Ap <- c(0L, cumsum(rep(n, k * r + 1L)))
    b <- as.vector(rbind(0, t(A0[rows, , drop = FALSE])))
    cc <- c(numeric(k * r), 1)
    out <- tryCatch(.Call(cone_program_impl, as.numeric(Ax), as.integer(Ai), as.integer(Ap), b, cc,
                          as.integer(c(0L, rep(q, n))), c(5000, 1e-9, 1e-9, 0, 0)),
                    error = function(e) NULL)
    if (is.null(out) || !all(is.finite(out$x))) break
    Y <- matrix(out$x[seq_len(k * r)], k, r)
    Z <- Z0 + Nb %*% Y
    reach <- sqrt(rowSums((A0 + AN %*% Y)^2))
    level <- max(reach[rows])
    more <- setdiff(which(reach > level * (1 + 1e-9)), rows)
    if (!length(more)) break
    rows <- c(rows, more[order(reach[more], decreasing = TRUE)][seq_len(min(length(more), 200L))])
  }
  Z
}

# Phi(w) for the criterion matrix W itself (any factor F of W, F F' = k W,
# gives k Phi): the value of returned weights at a singular M.
linear_loss_of_weights <- function(X, w, W) {
  F <- elfving_factor(W)
  sum(diag(W)) / sum(F^2) * support_linear_loss(X, w, F)
}

# An H out of the range of M: Phi = Inf, efficiency 0, proven.
no_bound_zero <- function() 0

# trace(H_s'Z_s)^2 / (max_i |Z_s' x_i / s|^2 Phi) over all candidates; Z_s
# is p x r, padded to p x p for the candidates' pass.
dual_bound <- function(X, Hs, Z, s, phi) {
  p <- ncol(X)
  if (!all(is.finite(Z))) return(0)
  num <- sum(Hs * Z)^2
  G <- matrix(0, p, p)
  G[, seq_len(ncol(Z))] <- Z / s
  top <- .Call(largest_quadratic_row, X, G, FALSE)
  if (!(top > 0) || !is.finite(top)) return(0)
  num / (top * phi)
}
