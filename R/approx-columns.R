# Column generation for the conic programs. Most candidates of a large
# problem end with weight 0, so the program is solved on a working set of
# candidates; every other candidate is priced from the restricted solution
# and the most violating ones join the set, until none violates.
#
# The price of candidate k is its reduced cost in the solver's minimisation
# form: the derivative of the objective with respect to w_k, plus the
# coefficients of w_k in the shared side-constraint rows weighted by the
# solver's dual values of those rows. A candidate outside the set with a
# negative price would enter the optimal design. The criterion part is the
# analytic gradient for D, A and I, and the duals of the alias cones for
# alias; the row positions follow the layout of each conic program.
#
# Not priced (the full program is solved instead): the G criterion with a
# cost, whose program has variables per pair of candidates.

# Candidate count from which the conic route works on a working set.
column_generation_threshold <- 2000L

uses_column_generation <- function(X, crit, con, control, cost_weight) {
  if (identical(control$column_generation, FALSE)) return(FALSE)
  g_program <- crit$name == "G" && cost_weight > 0
  if (g_program) return(FALSE)
  isTRUE(control$column_generation) || nrow(X) > column_generation_threshold
}

# Per-candidate inputs of the constraints, restricted to the working set S.
restrict_constraints <- function(con, S) {
  sub <- con
  sub$N <- length(S)
  if (!is.null(con$cost)) sub$cost <- con$cost[S]
  if (!is.null(con$min_weight)) sub$min_weight <- con$min_weight[S]
  if (!is.null(con$groups)) sub$groups$index <- con$groups$index[S]
  if (!is.null(con$int_coefs)) sub$int_coefs <- con$int_coefs[S, , drop = FALSE]
  sub
}

# A first working set that makes the restricted program feasible where the
# constraints can be seen to need it, and that holds the points a design
# for the criterion is likely to use: the extreme points (largest variance
# under the uniform design) and an even spread of the rest.
initial_working_set <- function(X, con, size) {
  N <- nrow(X)
  d <- leverage_order(X)
  keep <- c(d[seq_len(ceiling(size / 2))], round(seq(1, N, length.out = ceiling(size / 2))))
  keep <- c(keep, apply(X, 2, which.min), apply(X, 2, which.max))
  if (!is.null(con$min_weight)) keep <- c(keep, which(con$min_weight > 0))
  if (!is.null(con$cost)) keep <- c(keep, which.min(con$cost))
  if (!is.null(con$int_coefs))
    keep <- c(keep, apply(con$int_coefs, 2, which.min), apply(con$int_coefs, 2, which.max))
  keep <- c(keep, enough_for_bounds(con, d, ceiling(1 / con$max_weight) + 1))
  sort(unique(keep))
}

# Candidates by decreasing variance under the uniform design.
leverage_order <- function(X) {
  R <- chol(crossprod(X) / nrow(X) + diag(1e-12, ncol(X)))
  order(colSums(backsolve(R, t(X), transpose = TRUE)^2), decreasing = TRUE)
}

# Enough members of every group (and of the whole set) for its total to fit
# under the upper bound on the weights.
enough_for_bounds <- function(con, by_leverage, overall) {
  if (is.null(con$groups)) return(by_leverage[seq_len(min(length(by_leverage), overall))])
  index <- con$groups$index[by_leverage]
  need <- ceiling(con$groups$totals / con$max_weight) + 1
  picked <- lapply(seq_along(need), function(g) by_leverage[index == g][seq_len(need[g])])
  stats::na.omit(unlist(picked))
}

# The rows of the restricted program that every candidate shares, as 0-based
# rows in the solver's order, from the layout the native solve reports (the
# first row of each block, as its builder emitted it) and the constraint
# rows' counts. Only the side-constraint rows (and for alias its cones) are
# needed.
shared_rows <- function(layout, con, p) {
  pairs <- classified_pairs(con$corr_bounds, p)
  rows <- con$rows
  block <- function(name, count) if (count && !is.na(layout[[name]])) layout[[name]] + seq_len(count) - 1L
  n_groups <- if (is.null(con$groups)) 0L else length(con$groups$totals)
  int_cols <- if (is.null(con$int_targets)) integer() else which(!is.na(con$int_targets))
  alias <- block("alias", 4L * nrow(pairs))
  list(sum = layout[["sum"]],
       ortho = block("ortho", sum(rows$kind == "orthogonal")),
       groups = block("groups", n_groups),
       int = block("integer", length(int_cols)), int_cols = int_cols,
       moments = block("moments", sum(rows$kind == "moment")),
       corr = block("corr", 3L * nrow(rows$cones$pairs)),
       alias = alias, alias_pairs = if (!is.null(alias)) pairs)
}

# The parameter pairs i < j in the programs' order (j ascending, then i),
# with the kind of bound each has and, for alias, the scale of its cone.
classified_pairs <- function(F, p) {
  all <- if (p >= 2) {
    ij <- do.call(rbind, lapply(2:p, function(j) cbind(i = seq_len(j - 1), j = j)))
    data.frame(i = ij[, "i"], j = ij[, "j"])
  } else data.frame(i = integer(), j = integer())
  f <- if (is.null(F)) rep(Inf, nrow(all)) else F[cbind(all$i, all$j)]
  kind <- ifelse(is.infinite(f) & f > 0, "free", ifelse(is_orthogonal(f), "ortho", "corr"))
  scale <- rep(1, nrow(all))
  if (any(kind == "corr")) {
    below <- F[cbind(all$j, all$i)]
    scale <- ifelse(is.finite(below) & !is_orthogonal(below), below, 1)
  }
  cbind(all, f = f, scale = scale, kind = kind, stringsAsFactors = FALSE)
}

# Reduced cost of every candidate from a restricted solution (weights w on
# all N candidates, zeros outside the working set, and the solver's duals y).
# The coefficients of the side rows come from the constraint rows, in the
# units of the columns at unit size, which are those of the equilibrated
# program (its pinned columns are only divided by their sizes).
candidate_prices <- function(X, crit, con, w, y, rows, cost_weight) {
  gradient <- criterion_gradient(X, crit, con, w)
  price <- gradient + if (cost_weight > 0) cost_weight * con$cost else 0
  add <- function(coef, r) price <<- price + coef * y[r + 1L]
  add(1, rows$sum)
  side <- rows_in_unit_columns(con$rows)
  ortho <- which(con$rows$kind == "orthogonal")
  for (k in seq_along(rows$ortho)) add(side$A[, ortho[k]], rows$ortho[k])
  for (g in seq_along(rows$groups)) add(as.numeric(con$groups$index == g), rows$groups[g])
  for (k in seq_along(rows$int)) add(con$int_coefs[, rows$int_cols[k]], rows$int[k])
  moments <- which(con$rows$kind == "moment")
  for (k in seq_along(rows$moments)) add(side$A[, moments[k]], rows$moments[k])
  # a cone row enters the program as -u(w)
  U <- con$rows$cones$U
  for (k in seq_along(rows$corr)) add(-U[, k], rows$corr[k])
  if (!is.null(rows$alias))
    for (k in seq_len(nrow(rows$alias_pairs))) {
      pr <- rows$alias_pairs[k, ]
      add_pair_cone(add, X, pr$i, pr$j, pr$scale, rows$alias[4L * (k - 1L) + 1:3])
    }
  # the size of the gradient on the design (1 for D, the criterion value for
  # A and I, by homogeneity), against which a price counts as negative
  attr(price, "scale") <- if (crit$name == "alias") 1 else abs(sum(w * gradient))
  price
}

add_pair_cone <- function(add, X, i, j, f, r) {
  add(-f * (X[, j]^2 + X[, i]^2), r[1])
  add(-2 * X[, j] * X[, i], r[2])
  add(-f * (X[, j]^2 - X[, i]^2), r[3])
}

# The derivative of the criterion part of the minimised objective: D
# (also G through the D program): -(1/p) log det; A and I: -1 / trace(W M^-1).
criterion_gradient <- function(X, crit, con, w) {
  if (crit$name == "alias") return(numeric(nrow(X)))
  M <- weighted_information(X, w) + added_information(con, ncol(X))
  sens <- sensitivity(X, M, crit)
  if (is.null(sens)) return(rep(-Inf, nrow(X)))
  if (crit$name %in% c("D", "G")) -sens$s / ncol(X) else -sens$g
}

# The working-set loop that both working-set routes (the conic programs and
# the interior-point method) run: solve on the set S, price every candidate
# from that solve, add the most violating ones, until none is left, the
# rounds run out or the call's deadline (control$deadline, see
# remaining_time()) passes. The route supplies two functions:
#   solve_on(S, last)  solves on S (`last`: the previous accepted step, or
#     NULL) and returns list(result, verdict), verdict one of "priced" (a
#     solve with weights: price it), "too small" (the set may be too small
#     for the rows: grow it and solve again), "no time" (no time was left
#     for this round: keep the last step) or "stop" (end with this result);
#   entering(result, S)  the candidates to add (none: the set is complete).
# Returns list(result, S (the set of the result), rounds, timed_out,
# complete: the last pricing found no candidate to add).
grow_working_set <- function(N, S, control, solve_on, entering, max_rounds = 50L) {
  last <- NULL
  timed_out <- complete <- FALSE
  round <- 0L
  for (round in seq_len(max_rounds)) {
    if (!is.null(last) && out_of_time(control)) { timed_out <- TRUE; break }
    step <- solve_on(S, last)
    if (step$verdict == "no time" && !is.null(last)) { timed_out <- TRUE; break }
    last <- list(result = step$result, S = S)
    if (step$verdict == "too small" && length(S) < N) {
      S <- spread_working_set(S, N)
      next
    }
    if (step$verdict != "priced") break
    more <- entering(step$result, S)
    if (!length(more)) { complete <- TRUE; break }
    S <- sort(c(S, more))
  }
  list(result = last$result, S = last$S, rounds = round, timed_out = timed_out,
       complete = complete)
}

# The set doubled by an even spread over all candidates.
spread_working_set <- function(S, N)
  sort(unique(c(S, round(seq(1, N, length.out = min(N, 2L * length(S)))))))

# The conic program solved on a growing working set.
solve_by_columns <- function(X, crit, con, control, cost_weight, max_rounds = 50L) {
  N <- nrow(X)
  size <- min(N, max(100L, 10L * ncol(X)))
  total <- NULL
  solve_on <- function(S, last) {
    sol <- scs_solve_once(X[S, , drop = FALSE], crit, restrict_constraints(con, S),
                          control, cost_weight)
    total <<- accumulate_solves(total, sol)
    weights <- has_weights(sol$state)
    verdict <- if (anyNA(sol$w) && weights) "no time"
               else if (sol$state == "infeasible") "too small"
               else if (!weights || interrupted(sol) || anyNA(sol$w)) "stop"
               else "priced"
    list(result = sol, verdict = verdict)
  }
  entering <- function(sol, S) {
    w <- numeric(N)
    w[S] <- clean_weights(sol$w)
    rows <- shared_rows(sol$layout, con, ncol(X))
    price <- candidate_prices(X, crit, con, w, sol$solution$y, rows, cost_weight)
    entering_candidates(price, S, crit, ncol(X))
  }
  run <- grow_working_set(N, initial_working_set(X, con, size), control, solve_on, entering,
                          max_rounds)
  sol <- run$result
  # a restricted solution is feasible for the full problem
  if (run$timed_out) sol <- mark_time_limit(sol)
  full <- numeric(N)
  full[run$S] <- sol$w
  sol$w <- if (has_weights(sol$state) && !anyNA(sol$w)) full else rep(NA_real_, N)
  sol$solution <- NULL  # duals of a restricted program cannot warm-start the full one
  sol$iterations <- total$iterations
  sol$solves <- total$solves
  sol$time <- total$time
  sol$rounds <- run$rounds
  sol$working_set <- length(run$S)
  sol
}

# Iterations, solves and time of a sequence of solves (a solve may itself
# report several, as column generation does).
accumulate_solves <- function(total, sol) {
  solves <- sol$solves %||% 1L
  if (is.null(total)) return(list(iterations = sol$iterations, solves = solves, time = sol$time))
  list(iterations = total$iterations + sol$iterations, solves = total$solves + solves,
       time = total$time + sol$time)
}

# The most violating candidates outside the set: a negative price beyond
# the solver's accuracy, relative to the scale of the criterion's gradient.
entering_candidates <- function(price, S, crit, p) {
  outside <- setdiff(seq_along(price), S)
  tol <- 1e-5 * attr(price, "scale")
  violating <- outside[price[outside] < -tol]
  if (!length(violating)) return(integer())
  utils::head(violating[order(price[violating])], max(20L, 2L * p))
}
