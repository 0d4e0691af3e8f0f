# D, A and I designs under linear side constraints by the native
# primal-dual interior-point method, on a working set of candidates that
# grows by column generation.
#
# The problem in the solver's minimisation form:
#   minimise f(w) = -log det M(w)  (D)   or   trace(W M(w)^-1)  (A, I),
#   M(w) = sum_k w_k x_k x_k' + prior + ridge I,
#   subject to  lower <= w <= upper,  A w = b,  G w <= h,
# where the rows of A are the sum to one, the group totals, the equalities
# with whole-number coefficients, the moments sum_k w_k x_kj = t_j and the
# orthogonal pairs sum_k w_k x_ki x_kj = -prior_ij (M_ij = 0), all from the
# constraint rows (constraint_rows()); the one row of G is the budget
# sum_k w_k c_k <= B. A working set S is solved at a time; every other
# candidate is priced with the exact multipliers of the restricted solution,
#   price_k = df/dw_k + sum_i A_ik nu_i + sum_j G_jk mu_j,
# and those with a negative price (they would improve the design) enter,
# until none is left: then w is optimal over all candidates (the KKT
# conditions hold with lower-bound multiplier price_k >= 0 off the set).
#
# The result's `multipliers` (original units, for f as written above):
#   list(rows = data frame (kind, name, value) of the equality rows with
#        their multipliers nu, in the order above,
#        budget = mu of the budget row (0 when slack; NULL without one),
#        lower, upper = per-candidate multipliers of the weight bounds,
#        price = the reduced price of every candidate (df/dw_k + A_k' nu +
#        G_k' mu; equal to lower - upper at the optimum),
#        objective = "-log det M" or "trace(W M^-1)")
# so that  df/dw + A' nu + G' mu - lower + upper = 0  on every candidate.

# Side constraints that are linear rows of the weights (and the additions
# to M that keep the problem smooth).
interior_point_constraints <- c("budget", "max_weight", "min_weight", "groups",
                                "equalities", "moments", "orthogonal", "ridge", "prior")

# Which side constraints are active, with orthogonality told apart from
# correlation limits as the constraint rows judge it (is_orthogonal()).
linear_constraint_kinds <- function(con) {
  kinds <- setdiff(con$active, "correlation")
  if ("correlation" %in% con$active)
    kinds <- c(kinds, if (any(con$rows$kind == "orthogonal")) "orthogonal",
               if (nrow(con$rows$cones$pairs)) "correlation")
  kinds
}

interior_point_serves <- function(crit, con) {
  crit$name %in% c("D", "A", "I") &&
    all(linear_constraint_kinds(con) %in% interior_point_constraints) ||
    g_minimax_serves(crit, con)
}

# Candidate count up to which the whole problem is one working set.
interior_point_full_size <- 300L

# The linear rows on all N candidates from the constraint rows, each at unit
# size (so that raw units do not reach the solver): a list with the m x N
# matrix A (one row per equality: the sum, the group totals, the side
# equalities), its targets b, `scale` (a row at unit size is the row in
# original units times it), the row labels, and the budget row at unit size
# (or NULL).
linear_rows <- function(con) {
  rows <- con$rows
  eq <- equality_rows(rows, with_sum = TRUE)
  budget <- if (!is.null(rows$budget)) {
    cs <- 1 / max(rows$budget$cost)
    list(g = rows$budget$cost * cs, h = rows$budget$bound * cs, scale = cs)
  }
  list(A = t(eq$A), b = eq$b, scale = 1 / eq$size, kind = eq$kind, label = eq$label,
       budget = budget)
}

# Model matrix columns scaled to unit size, and the criterion factor and
# added information in the same units; for A and I the objective is also
# divided by its value at equal weights, so that it is of order 1.
scaled_problem <- function(X, crit, con) {
  p <- ncol(X)
  s <- apply(abs(X), 2, max)
  s[!(s > 0)] <- 1
  Xs <- sweep(X, 2, s, "/")
  Q <- added_information(con, p) / tcrossprod(s)
  if (max(abs(Q)) == 0) Q <- NULL
  C <- NULL
  f_scale <- 1
  if (crit$name != "D") {
    C <- criterion_factor(crit$W / tcrossprod(s))
    M0 <- crossprod(Xs) / nrow(Xs) + (if (is.null(Q)) 0 else Q)
    f0 <- tryCatch(sum(diag(solve(M0, tcrossprod(C)))), error = function(e) NA_real_)
    if (is.finite(f0) && f0 > 0) f_scale <- f0
    C <- C / sqrt(f_scale)
  }
  list(X = Xs, Xt = t(Xs), C = C, Q = Q, f_scale = f_scale, col_scale = s)
}

# Equality rows without the ones that depend on others (group totals that
# add up to the sum row, for instance); NULL when the kept rows cannot be
# met together (a dropped row contradicts them).
independent_rows <- function(A, b) {
  q <- qr(t(A), tol = 1e-10)
  keep <- sort(q$pivot[seq_len(q$rank)])
  drop <- setdiff(seq_len(nrow(A)), keep)
  if (length(drop)) {
    coef <- qr.coef(qr(t(A[keep, , drop = FALSE])), t(A[drop, , drop = FALSE]))
    coef[is.na(coef)] <- 0
    implied <- drop(crossprod(coef, b[keep]))
    if (any(abs(implied - b[drop]) > 1e-9 * (1 + abs(b[drop])))) return(NULL)
  }
  keep
}

ip_codes <- c(A = 0L, I = 1L, D = 2L)

# One native solve on the working set S (indices into the candidates).
interior_point_once <- function(sp, rows, con, S, start, settings) {
  A <- rows$A[, S, drop = FALSE]
  keep <- independent_rows(A, rows$b)
  if (is.null(keep))
    return(list(status = "infeasible", reason = "the equality rows contradict each other on the working set",
                iterations = 0L, keep = integer()))
  lower <- if (is.null(con$min_weight)) rep(0, length(S)) else con$min_weight[S]
  upper <- rep(if (con$max_weight < 1) con$max_weight else Inf, length(S))
  r <- .Call(interior_point_impl, sp$X[S, , drop = FALSE], ip_codes[[sp$crit]], sp$C, sp$Q,
             as.numeric(lower), as.numeric(upper), A[keep, , drop = FALSE], rows$b[keep],
             if (!is.null(rows$budget)) matrix(rows$budget$g[S], 1),
             if (!is.null(rows$budget)) rows$budget$h,
             start, settings)
  r$keep <- keep
  r$lower_bound <- lower
  r$upper_bound <- upper
  r
}

# The derivative of f at weights w (all N), computed in the scaled units
# (where M is well conditioned; f and its derivative are the same there,
# up to the objective's scale for A and I).
objective_gradient <- function(sp, w) {
  M <- weighted_information(sp$X, w) + (if (is.null(sp$Q)) 0 else sp$Q)
  R <- tryCatch(chol(M), error = function(e) NULL)
  if (is.null(R)) return(NULL)
  p <- ncol(M)
  # one product with the p x N transposed candidates: D: ||R^-T x||^2,
  # A and I: ||C' M^-1 x||^2
  if (sp$crit == "D") return(-colSums((backsolve(R, diag(p), transpose = TRUE) %*% sp$Xt)^2))
  G <- backsolve(R, backsolve(R, sp$C, transpose = TRUE))  # M^-1 C
  -colSums(crossprod(G, sp$Xt)^2) * sp$f_scale
}

# The weight in the interior of the bounds that a warm start begins from:
# the last weights mixed with equal weights.
warm_weights <- function(w, lower, upper) {
  n <- length(w)
  w0 <- 0.9 * w + 0.1 / n
  pmin(pmax(w0, lower + 1e-3 * pmin(1 / n, (upper - lower) / 2)),
       upper - 1e-3 * pmin(1 / n, (upper - lower) / 2))
}

# Largest violation of the linear rows by weights w (all N), relative to
# the size of each row: equalities, budget, bounds.
linear_violation <- function(w, rows, con) {
  eq <- abs(drop(rows$A %*% w) - rows$b)
  budget <- if (is.null(rows$budget)) 0 else max(0, sum(rows$budget$g * w) - rows$budget$h)
  lower <- if (is.null(con$min_weight)) 0 else max(0, con$min_weight - w)
  upper <- max(0, w - con$max_weight)
  max(eq, budget, lower, upper, max(0, -w))
}

# A proof that no weights within the bounds meet the rows: the rows'
# least-squares residual over the box (by accelerated projected gradient)
# gives y with y'rhs > max over the box of y' E z. Returns TRUE only when
# that inequality holds on the numbers.
infeasibility_certified <- function(rows, con) {
  N <- ncol(rows$A)
  E <- rows$A
  rhs <- rows$b
  lo <- if (is.null(con$min_weight)) rep(0, N) else con$min_weight
  hi <- rep(min(1, con$max_weight), N)
  if (!is.null(rows$budget)) {
    g <- rows$budget$g
    E <- rbind(cbind(E, 0), c(g, 1))
    rhs <- c(rhs, rows$budget$h)
    # the slack of the budget row is at most h - min over the box of g'w
    lo <- c(lo, 0)
    hi <- c(hi, max(0, rows$budget$h - sum(g * lo[seq_len(N)])))
  }
  step <- 1 / max(sum(E^2), 1e-300)
  project <- function(z) pmin(pmax(z, lo), hi)
  z <- project(rep(1 / N, length(lo)))
  v <- z
  t <- 1
  for (it in 1:5000) {
    r <- drop(E %*% v) - rhs
    z_new <- project(v - step * drop(crossprod(E, r)))
    t_new <- (1 + sqrt(1 + 4 * t^2)) / 2
    v <- z_new + (t - 1) / t_new * (z_new - z)
    z <- z_new
    t <- t_new
    if (it %% 100 == 0) {
      y <- -(drop(E %*% z) - rhs)
      coef <- drop(crossprod(E, y))
      best <- sum(ifelse(coef > 0, coef * hi, coef * lo))
      if (sum(y * rhs) - best > 1e-9 * max(1, abs(rhs)) * sqrt(sum(y^2))) return(TRUE)
    }
  }
  FALSE
}

# Largest set of candidates the native solver takes at once (its Hessian
# is dense).
interior_point_max_set <- 5000L

# Whether to work on a growing working set: as control$column_generation
# says, by size when it is NA, and always beyond what one solve takes.
interior_point_uses_columns <- function(N, control) {
  if (N > interior_point_max_set) return(TRUE)
  if (is.na(control$column_generation)) N > interior_point_full_size
  else control$column_generation
}

# The first working set: every candidate, or the column-generation start
# of the conic route.
interior_point_start_set <- function(X, con, columns) {
  N <- nrow(X)
  if (!columns) return(seq_len(N))
  initial_working_set(X, con, min(N, max(60L, 6L * ncol(X))))
}

# The design on all candidates through restricted solves and pricing (the
# working-set loop of grow_working_set()).
solve_interior_point <- function(X, crit, con, control, max_rounds = 50L) {
  t0 <- elapsed_seconds()
  N <- nrow(X)
  sp <- scaled_problem(X, crit, con)
  sp$crit <- crit$name
  rows <- linear_rows(con)
  columns <- interior_point_uses_columns(N, control)
  total_iter <- 0L
  solve_on <- function(S, last) {
    # warm from the last solve when the set only grew by pricing
    start <- NULL
    mu_factor <- 0.1
    if (!is.null(last) && last$result$status == "solved") {
      w <- numeric(N)
      w[last$S] <- last$result$w
      start <- warm_weights(w[S], if (is.null(con$min_weight)) 0 else con$min_weight[S],
                            if (con$max_weight < 1) con$max_weight else Inf)
      mu_factor <- 0.01
    }
    remaining <- remaining_time(control)
    settings <- c(1e-10, min(control$max_iter, 500),
                  if (is.finite(remaining)) max(remaining, 1e-3) else 0,
                  as.numeric(control$verbose), mu_factor)
    r <- interior_point_once(sp, rows, con, S, start, settings)
    total_iter <<- total_iter + r$iterations
    verdict <- if (r$status == "solved") "priced"
               else if (r$status %in% c("infeasible", "numerical failure") &&
                        r$primal %||% Inf > 1e-6) "too small"
               else "stop"
    list(result = r, verdict = verdict)
  }
  price <- NULL
  entering <- function(r, S) {
    w <- numeric(N)
    w[S] <- r$w
    price <<- candidate_prices_ip(X, crit, con, rows, r, w, sp)
    if (is.null(price)) return(integer())
    tol <- 1e-9 * attr(price, "scale")
    in_set <- logical(N)
    in_set[S] <- TRUE
    violating <- which(!in_set & price < -tol)
    violating <- violating[order(price[violating])]
    violating[seq_len(min(length(violating), max(50L, 5L * ncol(X))))]
  }
  run <- grow_working_set(N, interior_point_start_set(X, con, columns), control, solve_on,
                          entering, max_rounds)
  r <- run$result
  w <- numeric(N)
  if (r$status == "solved") w[run$S] <- r$w
  sol <- finish_interior_point(X, crit, con, rows, sp, run$S, r, w,
                               if (r$status == "solved") price, run$rounds, total_iter,
                               elapsed_seconds() - t0, run$timed_out)
  if (!columns) sol$rounds <- sol$working_set <- NULL
  sol
}

# Reduced prices of all candidates in original units (see the top of the
# file), with the scale of the gradient on the design as attribute.
candidate_prices_ip <- function(X, crit, con, rows, r, w, sp) {
  grad <- objective_gradient(sp, w)
  if (is.null(grad)) return(NULL)
  nu <- numeric(nrow(rows$A))
  nu[r$keep] <- r$nu * sp$f_scale
  nu <- nu * rows$scale  # multipliers of the rows in original units
  price <- grad + drop(crossprod(rows$A / rows$scale, nu))
  if (!is.null(rows$budget))
    price <- price + (r$mu * sp$f_scale * rows$budget$scale) * con$cost
  structure(price, scale = max(abs(sum(w * grad)), .Machine$double.eps), nu = nu,
            grad = grad)
}

finish_interior_point <- function(X, crit, con, rows, sp, S, r, w, price, rounds, iterations,
                                  seconds, timed_out = FALSE) {
  N <- nrow(X)
  status <- r$status
  state <- switch(status, solved = "solved", infeasible = "infeasible",
                  interrupted = "interrupted", "time limit" = "time limit", "inexact")
  if (status == "solved" && !is.null(price) && rounds > 0) {
    outside <- setdiff(seq_len(N), S)
    if (length(outside) && any(price[outside] < -1e-9 * attr(price, "scale"))) {
      status <- state <- if (timed_out) "time limit" else "round limit"
      if (!timed_out) state <- "inexact"
    }
  }
  if (state != "infeasible" && status != "solved" && r$primal %||% Inf > 1e-6 &&
      infeasibility_certified(rows, con)) {
    status <- state <- "infeasible"
  }
  multipliers <- NULL
  if (has_weights(state) && length(r$w) == length(S) && all(is.finite(r$w))) {
    w <- numeric(N)
    w[S] <- r$w
    w <- polish_weights(w, con$rows, budget_binds(rows, r, w))
    if (state == "solved") multipliers <- interior_multipliers(X, crit, con, rows, r, S, w, sp)
  } else {
    w <- rep(NA_real_, N)
    # a numerical failure that leaves no weights is the solver's breakdown
    if (state == "inexact") state <- "failed"
  }
  violation <- if (anyNA(w)) NA_real_ else linear_violation(w, rows, con)
  reason <- r$reason %||% ""
  route_result(w, state,
               status = if (nzchar(reason) && state != "solved") paste0(status, ": ", reason)
                        else status,
               iterations = iterations, solves = rounds,
               residuals = c(primal = violation,
                             dual = if (is.null(multipliers)) NA_real_
                                    else max(0, -multipliers$lower) / attr(multipliers, "scale"),
                             gap = if (is.null(multipliers)) NA_real_ else attr(multipliers, "gap")),
               time = c(setup = 0, solve = seconds),
               budget_binds = !anyNA(w) && budget_binds(rows, r, w),
               rounds = rounds, working_set = length(S), multipliers = multipliers)
}

# Whether the budget binds at the solve: its multiplier is positive and it
# is met to 1e-8 (relative).
budget_binds <- function(rows, r, w) {
  b <- rows$budget
  !is.null(b) && length(r$mu) == 1 && r$mu > 0 && b$h - sum(b$g * w) <= 1e-8 * b$h
}

# The multipliers at the polished weights, over all N candidates.
interior_multipliers <- function(X, crit, con, rows, r, S, w, sp) {
  price <- candidate_prices_ip(X, crit, con, rows, r, w, sp)
  if (is.null(price)) return(NULL)
  N <- nrow(X)
  upper <- numeric(N)
  upper[S] <- r$upper * sp$f_scale
  upper[!is.finite(upper)] <- 0
  lower <- price + upper  # so that price - lower + upper = 0 on every candidate
  lo <- if (is.null(con$min_weight)) numeric(N) else con$min_weight
  mu <- if (!is.null(rows$budget)) r$mu * sp$f_scale * rows$budget$scale
  # the complementarity left on the returned weights
  gap <- sum(lower * (w - lo)) + sum(upper * (con$max_weight - w)) +
    if (is.null(mu)) 0 else mu * (con$budget - sum(con$cost * w))
  structure(list(
    rows = data.frame(kind = rows$kind, name = rows$label, value = attr(price, "nu"),
                      stringsAsFactors = FALSE),
    budget = mu,
    lower = lower, upper = upper, price = as.numeric(price),
    objective = if (crit$name == "D") "-log det M" else "trace(W M^-1)"),
    scale = attr(price, "scale"), gap = gap)
}
