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
# orthogonal pairs sum_k w_k x_ki x_kj = 0; the one row of G is the budget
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
# correlation limits (0 in the bound matrix against a finite positive limit).
linear_constraint_kinds <- function(con) {
  kinds <- setdiff(con$active, "correlation")
  if ("correlation" %in% con$active) {
    F <- con$corr_bounds
    off <- F[row(F) != col(F)]
    kinds <- c(kinds, if (any(off == 0)) "orthogonal",
               if (any(is.finite(off) & off > 0)) "correlation")
  }
  kinds
}

interior_point_serves <- function(crit, con) {
  crit$name %in% c("D", "A", "I") &&
    all(linear_constraint_kinds(con) %in% interior_point_constraints) ||
    g_minimax_serves(crit, con)
}

# Candidate count up to which the whole problem is one working set.
interior_point_full_size <- 300L

# The linear rows on all N candidates, in original units: a list with the
# m x N matrix A (one row per equality), its targets b and row labels, and
# the budget row (or NULL).
linear_rows <- function(X, con) {
  N <- nrow(X)
  rows <- list(rep(1, N))
  target <- 1
  kind <- "sum"
  label <- "sum"
  add <- function(coef, t, k, l) {
    rows[[length(rows) + 1L]] <<- as.numeric(coef)
    target <<- c(target, t)
    kind <<- c(kind, k)
    label <<- c(label, l)
  }
  if (!is.null(con$groups))
    for (g in seq_along(con$groups$totals))
      add(con$groups$index == g, con$groups$totals[g], "group", as.character(con$groups$levels[g]))
  if (!is.null(con$int_targets))
    for (j in which(!is.na(con$int_targets)))
      add(con$int_coefs[, j], con$int_targets[j], "equality", paste0("equality ", j))
  if (!is.null(con$moments))
    for (j in which(!is.na(con$moments)))
      add(X[, j], con$moments[j], "moment", colnames(X)[j] %||% paste0("column ", j))
  if (!is.null(con$corr_bounds)) {
    F <- con$corr_bounds
    for (j in seq_len(ncol(X))) for (i in seq_len(j - 1L))
      if (F[i, j] == 0)
        add(X[, i] * X[, j], 0, "orthogonal",
            paste(colnames(X)[c(i, j)] %||% c(i, j), collapse = ":"))
  }
  A <- do.call(rbind, rows)
  # rows scaled to unit size, so that raw units do not reach the solver
  row_scale <- 1 / pmax(apply(abs(A), 1, max), .Machine$double.xmin)
  budget <- if (!is.null(con$budget)) {
    cs <- 1 / max(con$cost)
    list(g = con$cost * cs, h = con$budget * cs, scale = cs)
  }
  list(A = A * row_scale, b = target * row_scale, scale = row_scale,
       kind = kind, label = label, budget = budget)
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

# Weights at or within rounding of their lower bound set to it, and the
# equality rows (and the budget when it binds) restored exactly by the
# smallest change of the other weights.
polish_interior_weights <- function(w, S, rows, con, r) {
  lower <- r$lower_bound
  upper <- r$upper_bound
  ws <- w[S]
  at_lower <- ws - lower <= 1e-9 * max(ws) & r$lower > 0
  ws[at_lower] <- lower[at_lower]
  at_upper <- is.finite(upper) & upper - ws <= 1e-9 * max(ws) & r$upper > 0
  ws[at_upper] <- upper[at_upper]
  A <- rows$A[r$keep, S, drop = FALSE]
  b <- rows$b[r$keep]
  if (!is.null(rows$budget)) {
    g <- rows$budget$g[S]
    binds <- length(r$mu) == 1 && r$mu > 0 && rows$budget$h - sum(g * ws) <= 1e-8 * rows$budget$h
    if (binds) {
      # met a hair inside, so that rounding cannot put it over
      A <- rbind(A, g)
      b <- c(b, rows$budget$h * (1 - 1e-14))
    }
  }
  free <- !(at_lower | at_upper)
  for (pass in 1:3) {
    resid <- b - drop(A %*% ws)
    if (max(abs(resid)) == 0 || !any(free)) break
    q <- qr(t(A[, free, drop = FALSE]), tol = 1e-12)
    k <- seq_len(q$rank)
    if (!length(k)) break
    y <- backsolve(qr.R(q)[k, k, drop = FALSE], resid[q$pivot[k]], transpose = TRUE)
    step <- drop(qr.Q(q)[, k, drop = FALSE] %*% y)
    cand <- ws
    cand[free] <- cand[free] + step
    if (any(cand < lower) || any(cand > upper)) {
      # a weight pushed through its bound is fixed there and the rest redone
      out <- cand < lower | cand > upper
      ws[out & free] <- pmin(pmax(ws[out & free], lower[out & free]), upper[out & free])
      free <- free & !out
      next
    }
    ws <- cand
  }
  w[S] <- ws
  w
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

# The design on all candidates through restricted solves and pricing.
solve_interior_point <- function(X, crit, con, control, max_rounds = 50L) {
  t0 <- proc.time()[["elapsed"]]
  N <- nrow(X)
  sp <- scaled_problem(X, crit, con)
  sp$crit <- crit$name
  rows <- linear_rows(X, con)
  columns <- interior_point_uses_columns(N, control)
  S <- interior_point_start_set(X, con, columns)
  start <- NULL
  mu_factor <- 0.1
  total_iter <- 0L
  w <- numeric(N)
  r <- NULL
  price <- NULL
  for (round in seq_len(max_rounds)) {
    remaining <- control$time_limit - (proc.time()[["elapsed"]] - t0)
    # no new round after the deadline (a fast solve may end inside it)
    if (round > 1L && remaining <= 0) { r$status <- "time limit"; round <- round - 1L; break }
    settings <- c(1e-10, min(control$max_iter, 500), if (is.finite(remaining)) max(remaining, 1e-3) else 0,
                  as.numeric(control$verbose), mu_factor)
    r <- interior_point_once(sp, rows, con, S, start, settings)
    total_iter <- total_iter + r$iterations
    if (r$status != "solved") {
      if (length(S) < N && r$status %in% c("infeasible", "numerical failure") &&
          r$primal %||% Inf > 1e-6) {
        # the set may be too small for the rows: take in more candidates
        S <- sort(unique(c(S, round(seq(1, N, length.out = min(N, 2L * length(S)))))))
        start <- NULL
        mu_factor <- 0.1
        next
      }
      break
    }
    w <- numeric(N)
    w[S] <- r$w
    price <- candidate_prices_ip(X, crit, con, rows, r, w, sp)
    if (is.null(price)) break
    tol <- 1e-9 * attr(price, "scale")
    in_set <- logical(N)
    in_set[S] <- TRUE
    violating <- which(!in_set & price < -tol)
    if (!length(violating)) break
    entering <- violating[order(price[violating])]
    entering <- entering[seq_len(min(length(entering), max(50L, 5L * ncol(X))))]
    start <- numeric(N)
    start[S] <- r$w
    S <- sort(c(S, entering))
    start <- warm_weights(start[S], if (is.null(con$min_weight)) 0 else con$min_weight[S],
                          if (con$max_weight < 1) con$max_weight else Inf)
    mu_factor <- 0.01
  }
  sol <- finish_interior_point(X, crit, con, rows, sp, S, r, w, price, round, total_iter,
                               proc.time()[["elapsed"]] - t0)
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
                                  seconds) {
  N <- nrow(X)
  status <- r$status
  code <- switch(status, solved = 1L, infeasible = -2L, interrupted = -5L, 2L)
  if (status == "solved" && !is.null(price) && rounds > 0) {
    outside <- setdiff(seq_len(N), S)
    if (length(outside) && any(price[outside] < -1e-9 * attr(price, "scale"))) {
      status <- "round limit"
      code <- 2L
    }
  }
  if (code != -2L && status != "solved" && r$primal %||% Inf > 1e-6 &&
      infeasibility_certified(rows, con)) {
    status <- "infeasible"
    code <- -2L
  }
  multipliers <- NULL
  if (code %in% c(1L, 2L, -5L) && length(r$w) == length(S) && all(is.finite(r$w))) {
    w <- numeric(N)
    w[S] <- r$w
    w <- polish_interior_weights(w, S, rows, con, r)
    if (code == 1L) multipliers <- interior_multipliers(X, crit, con, rows, r, S, w, sp)
  } else {
    w <- rep(NA_real_, N)
  }
  violation <- if (anyNA(w)) NA_real_ else linear_violation(w, rows, con)
  reason <- r$reason %||% ""
  list(w = w, status = if (nzchar(reason) && code != 1L) paste0(status, ": ", reason) else status,
       status_code = code, iterations = iterations, solves = rounds,
       residuals = c(primal = violation,
                     dual = if (is.null(multipliers)) NA_real_
                            else max(0, -multipliers$lower) / attr(multipliers, "scale"),
                     gap = if (is.null(multipliers)) NA_real_ else attr(multipliers, "gap")),
       time = c(setup = 0, solve = seconds), solution = NULL,
       rounds = rounds, working_set = length(S), multipliers = multipliers)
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
