# Resource limits of exact designs, stated with the design_constraints() of
# approximate designs: a cost per candidate with a budget on the average
# cost of a run (as for the weights of an approximate design, so the n runs
# cost at most n * budget), group totals (shares of the runs, so counts n * total),
# and caps on the runs at one candidate (max_weight * n, max_repeats).
# exact_constraints() resolves them once per call against the candidates;
# every search of exact designs (the exchange, branch and bound) reads the
# result, and meets_limits() judges a design against it.

# The limits of n runs on the candidates X, or NULL without constraints.
# Returns list(N, n, cost, budget, group (candidate's group number or NULL),
# group_counts, group_levels, cap (per candidate, Inf: none), active (the
# names of the limits in force), infeasible (NULL, or why no n-run design
# can meet the limits)).
exact_constraints <- function(constraints, X, n, max_repeats = NULL) {
  if (is.null(constraints) && is.null(max_repeats)) return(NULL)
  con <- constraints %||% design_constraints()
  if (!inherits(con, "design_constraints"))
    stop_arg("constraints", "must be NULL or made by design_constraints(), not ", describe(con))
  refuse_unsupported_limits(con)
  N <- nrow(X)
  out <- list(N = N, n = n, cost = NULL, budget = NULL, group = NULL, group_counts = NULL,
              group_levels = NULL, cap = rep(Inf, N), active = character(), infeasible = NULL)
  if (!is.null(con$cost)) {
    out$cost <- check_length(con$cost, "cost", N)
    out$budget <- con$budget * n  # the same average cost per run as the weights n_i / n
    out$active <- "budget"
  }
  if (!is.null(con$max_weight)) {
    out$cap <- rep(floor(con$max_weight * n + 1e-9), N)
    out$active <- c(out$active, "max_weight")
  }
  if (!is.null(max_repeats)) {
    out$cap <- pmin(out$cap, repeat_caps(max_repeats, N, n, NULL))
    out$active <- c(out$active, "max_repeats")
  }
  if (!is.null(con$groups)) out <- group_counts(out, con, N, n)
  out$infeasible <- limits_infeasibility(out)
  out
}

refuse_unsupported_limits <- function(con) {
  kinds <- c(cost_weight = !is.null(con$cost_weight), min_weight = !is.null(con$min_weight),
             equality_coefs = !is.null(con$equality_coefs), moments = !is.null(con$moments),
             orthogonal = !is.null(con$orthogonal),
             max_correlation = !is.null(con$max_correlation), ridge = con$ridge > 0,
             prior = !is.null(con$prior))
  if (any(kinds))
    stop_arg("constraints", "of exact designs may hold a cost with a budget, group totals and ",
             "max_weight; '", names(kinds)[kinds][1], "' is not available for them")
}

# Group totals are shares of the runs: each times n must be a whole number.
group_counts <- function(out, con, N, n) {
  resolved <- resolve_groups(list(max_weight = 1, min_weight = NULL, active = character()),
                             con, N)$groups
  counts <- resolved$totals * n
  whole <- round(counts)
  if (any(abs(counts - whole) > 1e-9 * n))
    stop_arg("group_totals", "times n = ", n, " must give whole numbers of runs, not ",
             paste(format(counts), collapse = ", "))
  out$group <- resolved$index
  out$group_counts <- as.integer(whole)
  out$group_levels <- resolved$levels
  out$active <- c(out$active, "groups")
  out
}

# Why no n-run design can meet the limits, or NULL when the cheapest one
# does: per group (all candidates form one group without groups) the
# cheapest runs within the caps.
limits_infeasibility <- function(lim) {
  group <- lim$group %||% rep(1L, lim$N)
  counts <- lim$group_counts %||% lim$n
  cost <- lim$cost %||% numeric(lim$N)
  cheapest <- 0
  for (g in seq_along(counts)) {
    members <- which(group == g)
    room <- sum(lim$cap[members])
    if (room < counts[g])
      return(if (is.null(lim$group)) sprintf("the caps leave room for %s runs, fewer than n = %d",
                                             format(room), lim$n)
             else sprintf("group '%s' needs %d runs but its caps leave room for %s",
                          lim$group_levels[g], counts[g], format(room)))
    cheapest <- cheapest + cheapest_fill(cost[members], lim$cap[members], counts[g])
  }
  if (!is.null(lim$budget) && cheapest > budget_limit(lim))
    return(sprintf("the cheapest design of %d runs%s costs %s, more than the budget %s", lim$n,
                   if (is.null(lim$group) && all(is.infinite(lim$cap))) ""
                   else " within the group totals and caps",
                   format(cheapest), format(lim$budget)))
  NULL
}

# The least total cost of `count` runs on candidates of these costs, at
# most cap[i] runs at candidate i.
cheapest_fill <- function(cost, cap, count) {
  total <- 0
  for (i in order(cost)) {
    take <- min(cap[i], count)
    total <- total + take * cost[i]
    count <- count - take
    if (count == 0) break
  }
  total
}

# The budget with room for the rounding of a sum of n costs.
budget_limit <- function(lim) lim$budget * (1 + 4 * lim$n * .Machine$double.eps)

# Whether the runs `rows` meet the limits; with `why`, the first limit
# broken (a string) or NULL.
meets_limits <- function(lim, rows, why = FALSE) {
  # a cap holds the runs at a candidate, those already made there included
  counts <- tabulate(rows, lim$N) + (lim$fixed_counts %||% 0L)
  reason <- if (any(counts > lim$cap)) {
    sprintf("candidate %d has %d runs, more than its cap", which(counts > lim$cap)[1],
            counts[counts > lim$cap][1])
  } else if (!is.null(lim$group) &&
             !identical(tabulate(lim$group[rows], length(lim$group_counts)), lim$group_counts)) {
    "the runs per group differ from the group totals"
  } else if (!is.null(lim$budget) && sum(lim$cost[rows]) > budget_limit(lim)) {
    sprintf("the runs cost %s, more than the budget %s", format(sum(lim$cost[rows])),
            format(lim$budget))
  }
  if (why) reason else is.null(reason)
}

# The limits as the native exchange reads them.
native_limits <- function(lim) {
  if (is.null(lim)) return(NULL)
  list(cost = lim$cost, budget = if (!is.null(lim$budget)) budget_limit(lim),
       group = lim$group, cap = if (any(is.finite(lim$cap))) as.numeric(lim$cap))
}

# Which pairs of the runs T (positions) and the candidates `cand` the limits
# allow: the candidate in the run's group, below its cap, and the budget
# kept. NULL when every pair is allowed.
allowed_pairs <- function(lim, s, T, cand) {
  if (is.null(lim)) return(NULL)
  out <- s$rows[T]
  ok <- matrix(TRUE, length(T), length(cand))
  if (!is.null(lim$group)) ok <- ok & outer(lim$group[out], lim$group[cand], `==`)
  room <- tabulate(s$rows, lim$N)[cand] + 1 <= lim$cap[cand]
  ok <- ok & rep(room, each = length(T))
  if (!is.null(lim$budget)) {
    total <- sum(lim$cost[s$rows])
    ok <- ok & outer(total - lim$cost[out], lim$cost[cand], `+`) <= budget_limit(lim)
  }
  ok
}

# A random start that meets the limits: per group its count of runs drawn
# from the group's candidates within their caps, then, while over budget,
# random runs moved to cheaper candidates of their group (each move lowers
# the cost, so this ends). NULL when the draws found no nonsingular start.
limited_start <- function(pb, nonsingular, attempts = 20) {
  lim <- pb$ec
  group <- lim$group %||% rep(1L, lim$N)
  counts <- lim$group_counts %||% lim$n
  for (attempt in seq_len(attempts)) {
    rows <- unlist(lapply(seq_along(counts), function(g)
      draw_within_caps(which(group == g), lim$cap, counts[g])), use.names = FALSE)
    if (!is.null(lim$budget)) rows <- cheaper_until_within_budget(lim, rows, group)
    if (!is.null(rows) && nonsingular(rows)) return(as.integer(rows))
  }
  NULL
}

draw_within_caps <- function(members, cap, count) {
  room <- pmin(cap[members], count)
  pool <- rep(members, room)
  pool[sample.int(length(pool), count)]
}

cheaper_until_within_budget <- function(lim, rows, group) {
  repeat {
    if (sum(lim$cost[rows]) <= budget_limit(lim)) return(rows)
    counts <- tabulate(rows, lim$N)
    room <- counts < lim$cap
    t <- sample.int(length(rows), length(rows))
    moved <- FALSE
    for (r in t) {
      cheaper <- which(group == group[rows[r]] & lim$cost < lim$cost[rows[r]] & room)
      if (length(cheaper) == 0) next
      rows[r] <- cheaper[sample.int(length(cheaper), 1)]
      moved <- TRUE
      break
    }
    if (!moved) return(NULL)
  }
}

# Runs already made (`fixed`, from fixed_runs()) under the limits of the n
# new runs. The budget and the group totals are those of the new runs: a
# run already made costs nothing now and belongs to no group total. A cap
# holds every run at its candidate, the fixed ones there included (as
# max_repeats does for every design with fixed runs), so the new runs have
# the room the fixed ones leave; fixed runs away from the candidates take
# no room. The infeasibility is judged again on that room.
limits_with_fixed <- function(lim, fixed) {
  lim$fixed_counts <- tabulate(fixed$rows[!is.na(fixed$rows)], lim$N)
  room <- lim
  room$cap <- pmax(lim$cap - lim$fixed_counts, 0)
  lim$infeasible <- limits_infeasibility(room)
  lim
}

# The fixed runs' distinct model rows (equal to the last bit) and the
# number of runs at each.
pinned_rows <- function(Xf) {
  key <- do.call(paste, lapply(seq_len(ncol(Xf)), function(j) sprintf("%a", Xf[, j] + 0)))
  first <- !duplicated(key)
  list(X = Xf[first, , drop = FALSE], count = tabulate(match(key, key[first])))
}

# The exchange of n new runs next to f fixed runs, as a plain exchange on
# the N candidates followed by the fixed runs' distinct rows: those rows
# form a group of their own with a total of f runs, each capped at its
# number of fixed runs, so every start holds each fixed run and no exchange
# moves a run into or out of them (an exchange stays in its group and
# within the caps), and they cost nothing. `lim` holds the limits of the
# new runs on the candidates, its caps being the room the fixed runs leave.
# The criterion is that of the total information, fixed runs included.
pinned_limits <- function(lim, count) {
  N <- lim$N
  m <- length(count)
  G <- length(lim$group_counts %||% 1L)
  list(N = N + m, n = lim$n,  # n: the budget's room for rounding is that of the n new runs
       cost = if (!is.null(lim$cost)) c(lim$cost, numeric(m)), budget = lim$budget,
       group = c(lim$group %||% rep(1L, N), rep(G + 1L, m)),
       group_counts = c(lim$group_counts %||% as.integer(lim$n), as.integer(sum(count))),
       group_levels = c(lim$group_levels %||% "new runs", "fixed runs"),
       cap = c(lim$cap, count), active = lim$active, infeasible = NULL)
}

# The best of `restarts` exchange searches for n new runs on the candidates
# X next to the fixed runs' rows Xf, within the limits `lim` of the new runs
# (caps: their room). Returns the search (see exchange_search()) and the
# problem; the best start's rows are on X followed by the distinct fixed
# rows, so the new runs are those at rows up to nrow(X).
pinned_exchange <- function(X, Xf, n, crit, lim, control, restarts) {
  pinned <- pinned_rows(Xf)
  pb <- exchange_problem(rbind(X, pinned$X), n + nrow(Xf), crit, NULL, 0, control,
                         pinned_limits(lim, pinned$count))
  pb$pinned <- nrow(Xf)
  list(search = exchange_search(pb, NULL, restarts), pb = pb)
}

# The result when no n-run design can meet the limits: no runs, the reason.
infeasible_exact_design <- function(reason, n, crit, lim, call) {
  warning("no design of n = ", n, " runs meets the limits: ", reason, call. = FALSE)
  structure(list(rows = integer(), n = n, criterion = crit, value = NA_real_,
                 status = "infeasible", reason = reason, limits = lim, call = call),
            class = c("infeasible_exact_design", "exact_design"))
}

#' @export
print.infeasible_exact_design <- function(x, ...) {
  cat("Exact design: infeasible\n")
  cat("  no design of n =", x$n, "runs meets the limits:", x$reason, "\n")
  invisible(x)
}

#' @export
summary.infeasible_exact_design <- function(object, ...) print(object, ...)
