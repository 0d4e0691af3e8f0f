# G-optimal approximate designs under linear side constraints through the
# minimax form of the criterion, without the program with two variables
# per pair of candidates.
#
# With d_k(w) = x_k' M(w)^-1 x_k, the largest variance is a maximum over
# probability vectors u on the candidates,
#   max_k d_k(w) = max_u sum_k u_k d_k(w) = max_u trace(W_u M(w)^-1),
#   W_u = X' diag(u) X,
# a function convex in w and linear in u. Over the convex feasible set C
# of the weights, the minimax theorem (Sion 1958) gives
#   min_{w in C} max_k d_k(w) = max_u V(u),  V(u) = min_{w in C} trace(W_u M(w)^-1),
# so G-optimality is the I criterion at the least favourable region u
# (Kiefer 1974, Ann. Statist. 2, on the minimax character of G; Pukelsheim
# 1993, Optimal Design of Experiments, ch. 7 on the I criterion). V is
# concave, and every weight vector w_j in C gives V(u) <= d(w_j)'u for every
# u. The outer loop is Kelley's cutting-plane method (J. SIAM 8, 1960) on u:
# the designs w_j found so far are the rows of a matrix game with the
# candidates as columns; its value bounds the optimum from above (the
# mixture sum_j alpha_j w_j of the designs, alpha the designer's optimal
# strategy, is in C and its variances are at most sum_j alpha_j d(w_j) by
# convexity of d), and its other strategy u is the next region, whose I
# design (the interior-point route) adds a row. V(u_j) = d(w_j)'u_j bounds
# it from below; the loop stops when the two meet. The design returned is
# the mixture, certified afterwards like any other (g_efficiency_bound, on
# the returned weights).
#
# The route first tries the barrier method on the epigraph form of the
# criterion (approx-g-barrier.R), which solves the same problem directly
# in a few hundred Newton steps on a small working set; the cutting planes
# below serve when it breaks down.

# Whether the minimax route serves the problem: G with linear side
# constraints (the interior-point route's kinds) and correlation limits
# (the barrier method's cones; the conic program when it breaks down), the
# cost as a budget only.
g_minimax_serves <- function(crit, con) {
  crit$name == "G" && length(con$active) > 0 && con$cost_weight == 0 &&
    all(linear_constraint_kinds(con) %in% c(interior_point_constraints, "correlation"))
}

# Whether the problem has correlation limits as cones (which only the
# barrier method on the epigraph form, not the cutting planes, handles).
g_has_cones <- function(con) !is.null(con$rows$cones) && ncol(con$rows$cones$U) > 0

# The design on all candidates, reported like the other routes' solves.
solve_g_minimax <- function(X, crit, con, control, max_rounds = 200L) {
  t0 <- elapsed_seconds()
  N <- nrow(X)
  s <- column_sizes(X)
  s[!(s > 0)] <- 1
  Xs <- scale_columns(X, 1 / s)
  Q <- added_information(con, ncol(X)) / tcrossprod(s)
  # (the interior-point route brings the columns to unit size itself; the
  # variances here are computed at unit size, where they are the same)
  # each inner solve reads the call's one deadline (remaining_time())
  inner <- function(crit_inner) solve_interior_point(X, crit_inner, con, control)
  first <- inner(list(name = "D"))
  iterations <- first$iterations
  if (first$state != "solved" || anyNA(first$w))
    return(g_minimax_result(first$w, first$state, first$status, iterations, 1L, t0))
  # the barrier method on the epigraph form first (approx-g-barrier.R); the
  # cutting planes below when it breaks down
  direct <- solve_g_barrier(X, con, control, first, t0)
  if (!is.null(direct)) {
    direct$iterations <- direct$iterations + iterations
    return(direct)
  }
  # (the cutting planes' I designs know no cones: the caller goes on with
  # the conic program)
  if (g_has_cones(con)) return(NULL)
  designs <- list(first$w)
  dmat <- matrix(g_variances(Xs, first$w, Q), 1)
  # the G-optimal region is the D-optimal design without side constraints
  center <- first$w
  lower <- -Inf
  upper <- max(dmat)
  w_best <- first$w
  game_u <- center
  use_kkt <- FALSE
  state <- "inexact"
  status <- "iteration limit"
  for (round in seq_len(max_rounds)) {
    if (out_of_time(control)) { state <- status <- "time limit"; break }
    # the query between the best region so far and the game's (Wentges,
    # Comput. Optim. Appl. 8, 1997): Kelley's iterates jump between vertices,
    # and a region on few points makes the I problem singular
    u <- if (round == 1L) center
         else if (use_kkt) kkt_region(Xs, w_best, con, Q, center)
         else 0.5 * center + 0.5 * game_u
    if (is.null(u)) u <- 0.5 * center + 0.5 * game_u
    # W_u in the user's units, which the interior-point route takes
    W <- crossprod(Xs, Xs * u) * tcrossprod(s)
    r <- inner(list(name = "I", W = W / max(abs(W))))
    iterations <- iterations + r$iterations
    if (r$state == "interrupted") { state <- status <- "interrupted"; break }
    if ((r$state != "solved" || anyNA(r$w)) && use_kkt && round > 1L) {
      use_kkt <- FALSE
      next
    }
    if (r$state != "solved" || anyNA(r$w)) {
      status <- paste("numerical failure: the I design of a region ended with status",
                      dQuote(r$status, FALSE))
      break
    }
    d <- g_variances(Xs, r$w, Q)
    value <- sum(u * d)
    # the region from the optimality conditions of the best design is
    # tried while it raises the lower bound
    use_kkt <- round == 1L || value > lower
    if (value > lower) {
      lower <- value
      center <- u
    }
    designs[[length(designs) + 1L]] <- r$w
    dmat <- rbind(dmat, d)
    if (max(d) < upper) {
      upper <- max(d)
      w_best <- r$w
    }
    # the game on the candidates that carry a large variance in some design
    cols <- which(apply(dmat >= 0.5 * apply(dmat, 1, max), 2, any))
    game <- matrix_game(dmat[, cols, drop = FALSE])
    game_u <- numeric(N)
    game_u[cols] <- game$u
    w_mix <- drop(crossprod(game$alpha, do.call(rbind, designs)))
    top <- max(g_variances(Xs, w_mix, Q))
    if (top < upper) {
      upper <- top
      w_best <- w_mix
    }
    if (control$verbose)
      message(sprintf("minimax round %d: lower %.10g upper %.10g game %.10g", round, lower,
                      upper, game$value))
    if (lower >= upper * control$efficiency) {
      state <- status <- "solved"
      break
    }
  }
  # the least favourable region found, for the certificate to start from
  g_minimax_result(w_best, state, status, iterations, length(designs), t0,
                   gap = if (is.finite(upper) && is.finite(lower)) upper - lower else NA_real_,
                   certificate_multipliers = list(lambda = center))
}

# The region that the optimality conditions of w point to: on the
# candidates of largest variance, lambda such that w is an I design for
# W_lambda (the certificate's estimate, g_kkt_lambda), mixed with a little
# of the region `center`; NULL when none.
kkt_region <- function(X, w, con, Q, center) {
  R <- tryCatch(chol(weighted_information(X, w) + Q), error = function(e) NULL)
  if (is.null(R)) return(NULL)
  B <- backsolve(R, t(X), transpose = TRUE)
  d <- colSums(B^2)
  top <- max(d)
  active <- order(d, decreasing = TRUE)[seq_len(min(length(d), max(3L * ncol(X), 10L)))]
  active <- active[d[active] >= 0.5 * top]
  lambda <- g_kkt_lambda(X, w, con, B, d, active, top)
  if (!all(is.finite(lambda)) || !(sum(lambda) > 0)) return(NULL)
  u <- numeric(nrow(X))
  u[active] <- lambda / sum(lambda)
  # a little of the last region keeps W_u nonsingular
  0.95 * u + 0.05 * center
}

g_minimax_result <- function(w, state, status, iterations, rounds, t0, gap = NA_real_, ...) {
  route_result(w, state, status = status, iterations = iterations, solves = rounds,
               residuals = c(primal = NA_real_, dual = NA_real_, gap = gap),
               time = c(setup = 0, solve = elapsed_seconds() - t0), rounds = rounds, ...)
}

# Variances x_k' M^-1 x_k of every candidate under weights w (plus Q).
g_variances <- function(X, w, Q) {
  R <- chol(weighted_information(X, w) + Q)
  colSums(backsolve(R, t(X), transpose = TRUE)^2)
}

# The value and optimal strategies of the zero-sum game with payoff A
# (J x K, entries > 0): the row player (the designs) minimises, the column
# player (the candidates) maximises. With A scaled to largest entry 1, the
# column player's program is  min 1'y  s.t.  A y >= 1, y >= 0  (value
# 1 / 1'y, u = y / 1'y), solved by the dual simplex method (Lemke, Naval
# Res. Logist. Q. 1, 1954) from the surplus basis: the rows -A y + s = -1
# with s basic are dual feasible at the start (costs 1 >= 0). The row
# player's program is its dual; its x (alpha = x / 1'x) is read off the
# surplus columns' reduced costs. The tableau has a row per design, not
# per candidate (the designs are few, the candidates many).
matrix_game <- function(A) {
  a <- max(A)
  A <- A / a
  J <- nrow(A)
  K <- ncol(A)
  T <- cbind(-A, diag(J))
  rhs <- rep(-1, J)
  reduced <- c(rep(1, K), rep(0, J))
  basis <- K + seq_len(J)
  for (it in seq_len(50L * (J + K))) {
    leave <- which.min(rhs)
    if (rhs[leave] >= -1e-12) break
    row <- T[leave, ]
    ok <- which(row < -1e-12)
    if (!length(ok)) break  # an empty feasible set: cannot happen with A > 0
    # the ratio test keeps every reduced cost >= 0
    enter <- ok[which.min(reduced[ok] / -row[ok])]
    piv <- row / row[enter]
    rp <- rhs[leave] / row[enter]
    col <- T[, enter]
    T <- T - outer(col, piv)
    rhs <- rhs - col * rp
    T[leave, ] <- piv
    rhs[leave] <- rp
    reduced <- reduced - reduced[enter] * piv
    basis[leave] <- enter
  }
  y <- numeric(K + J)
  y[basis] <- pmax(rhs, 0)
  y <- y[seq_len(K)]
  x <- pmax(reduced[K + seq_len(J)], 0)
  list(value = a / sum(y), alpha = x / sum(x), u = y / sum(y))
}
