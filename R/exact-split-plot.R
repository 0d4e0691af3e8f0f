# The exchange search for exact designs with a layout: blocks, whole plots
# of hard-to-change factors, fixed runs and caps on repeats.
#
# The runs are positions in groups (blocks or whole plots), and three kinds
# of move improve the design, as in the split-plot exchange algorithm of
# Goos and Vandebroek (2003, Technometrics 45:235-245; blocked designs:
# Goos and Vandebroek 2001, Statistics and Computing 11:179-186), with the
# whole-plot moves of the coordinate exchange of Jones and Goos (2007,
# Journal of Quality Technology 39:340-357):
#   point:   a run takes another candidate point within its group (in a
#            whole plot: among the candidates at the plot's setting of the
#            hard-to-change factors);
#   level:   a whole plot takes another setting of the hard-to-change
#            factors, all its runs moving together and keeping their
#            easy-to-change settings;
#   swap:    two runs of different groups trade their points (in whole
#            plots: their easy-to-change settings).
# Every step makes the best move of the first kind that has an improving
# one, in that order; the search has converged when none of the three kinds
# has a move that improves the criterion by more than the tolerance. The
# point moves of a group come from the grouped exchange kernel delta_eta in
# one call; fixed runs sit in their groups' design matrices and are never
# moved. Every state is computed afresh from its runs.

layout_problem <- function(problem, crit, control, n, layout, fixed, caps) {
  X <- problem$X
  p <- ncol(X)
  Xf <- if (is.null(fixed)) X[0, , drop = FALSE] else fixed$X
  sp <- list(X = X, N = nrow(X), p = p, n = n, crit = crit, control = control,
             larger = crit$name %in% c("D", "G"), layout = layout, Xf = Xf,
             caps = caps, code = criterion_code[[crit$name]], Xk = X, Xfk = Xf,
             fixed_at = if (is.null(fixed)) integer(0) else fixed$rows)
  if (crit$name %in% c("A", "I")) {
    # trace(W M^-1) = trace(M~^-1) for the rows x~ = R^-T x, W = R'R
    R <- tryCatch(chol(crit$W), error = function(e) NULL)
    if (is.null(R))
      stop("designs with blocks, whole plots, fixed runs or caps under the ", crit$name,
           " criterion need a positive definite ",
           if (crit$name == "A") "H H'" else "'region'", call. = FALSE)
    Rinv <- backsolve(R, diag(p))
    sp$Xk <- X %*% Rinv
    sp$Xfk <- Xf %*% Rinv
    sp$code <- 0L
  }
  if (crit$name %in% c("D", "G", "alias")) {
    # These criteria do not change (D: but for a constant) when a column of
    # X is scaled, so the search works on columns of unit size: the
    # kernel's Cholesky factors then keep their accuracy for models in raw
    # units, with columns at 1e8 and 1e-8.
    scale <- sqrt(colSums(X^2) / nrow(X))
    scale[!(scale > 0)] <- 1
    sp$Xk <- sweep(X, 2, scale, `/`)
    sp$Xfk <- sweep(Xf, 2, scale, `/`)
    if (crit$name == "D") sp$score_shift <- 2 * sum(log(scale))
  }
  sp$fixed_counts <- tabulate(sp$fixed_at[!is.na(sp$fixed_at)], sp$N)
  sp$slots <- lapply(seq_len(layout$G), function(g) which(layout$slot_group == g))
  sp$fixed_in <- vapply(seq_len(layout$G), function(g) sum(layout$fixed_group == g), integer(1))
  if (layout$kind == "split-plot") sp <- split_plot_settings(sp, problem, fixed)
  sp
}

# The settings of the hard-to-change factors (levels) and of the others
# (easy) of every candidate, the candidate at each pair of them, and the
# level of the whole plots that hold fixed runs.
split_plot_settings <- function(sp, problem, fixed) {
  cand <- problem$candidates
  htc <- sp$layout$hard_to_change
  hard <- row_keys(cand[htc])
  easy <- row_keys(cand[setdiff(names(cand), htc)])
  sp$level_keys <- unique(hard)
  sp$level_of <- match(hard, sp$level_keys)
  sp$easy_of <- match(easy, unique(easy))
  sp$cand_at <- matrix(NA_integer_, length(sp$level_keys), max(sp$easy_of))
  first <- !duplicated(cbind(sp$level_of, sp$easy_of))
  sp$cand_at[cbind(sp$level_of, sp$easy_of)[first, , drop = FALSE]] <- which(first)
  sp$locked <- rep(NA_integer_, sp$layout$G)
  if (!is.null(fixed)) {
    fixed_level <- match(row_keys(fixed$values[htc]), sp$level_keys)
    for (g in unique(sp$layout$fixed_group)) {
      lv <- unique(fixed_level[sp$layout$fixed_group == g])
      key <- unique(row_keys(fixed$values[sp$layout$fixed_group == g, htc, drop = FALSE]))
      if (length(key) > 1)
        stop_arg("fixed", "puts runs with different settings of the hard-to-change factors ",
                 "in whole plot ", sp$layout$labels[g])
      if (length(sp$slots[[g]]) && is.na(lv))
        stop_arg("fixed", "sets whole plot ", sp$layout$labels[g], " to a setting of the ",
                 "hard-to-change factors that no candidate has, so its new runs have no points")
      sp$locked[g] <- lv
    }
  }
  sp
}

# The whole-plot parameters: the rank of the model's columns that depend
# on the hard-to-change factors alone (constant over the candidates of each
# setting of them). Their rows repeat within a whole plot, so a design with
# fewer whole plots than this rank cannot estimate the model.
whole_plot_parameters <- function(sp) {
  Z <- sp$X / rep(pmax(sqrt(colSums(sp$X^2)), .Machine$double.xmin), each = sp$N)
  first <- match(seq_along(sp$level_keys), sp$level_of)
  spread <- abs(Z - Z[first[sp$level_of], , drop = FALSE])
  by_level <- apply(spread, 2, max) <= 1e-9 * pmax(apply(abs(Z), 2, max), .Machine$double.xmin)
  if (!any(by_level)) return(0L)
  qr(Z[first, by_level, drop = FALSE], tol = 1e-9)$rank
}

check_whole_plot_count <- function(sp, name) {
  needed <- whole_plot_parameters(sp)
  if (sp$layout$G < needed)
    stop_arg(name, "gives ", sp$layout$G, " whole plots, fewer than the ", needed,
             " parameters of the model's terms in the hard-to-change factors (",
             paste(sp$layout$hard_to_change, collapse = ", "), ") alone, which need a whole ",
             "plot each: use at least ", needed, " whole plots")
}

# ---------------------------------------------------------------------------
# States.

layout_state <- function(sp, rows, level = NULL) {
  parts <- layout_information(sp$layout, rows, sp$Xk, sp$Xfk)
  s <- c(list(rows = rows, level = level, counts = tabulate(rows, sp$N) + sp$fixed_counts),
         parts)
  s$score <- layout_score(sp, s$M)
  s
}

# The criterion on the kernel's scale: log det (D), trace(M~^-1) (A, I),
# 1 / largest variance (G), mean absolute correlation (alias).
layout_score <- function(sp, M) {
  if (sp$crit$name == "D") return(.Call(crit_impl, M, NULL, NULL, 2L, FALSE) * sp$p)
  f <- scaled_cholesky(M)
  switch(sp$crit$name,
         A = , I = if (is.null(f)) Inf else sum(diag(chol2inv(f$R)) / f$scale^2),
         G = if (is.null(f)) 0 else .Call(crit_impl, M, sp$Xk, NULL, 3L, FALSE),
         alias = if (is.null(f)) Inf else .Call(crit_impl, M, NULL, NULL, 4L, FALSE))
}

layout_improvement <- function(sp, new, old) {
  if (!is.finite(new)) return(-Inf)
  if (!is.finite(old)) return(Inf)
  improvement(sp, new, old)
}

# The score after replacing the shares of groups `changed` by those of the
# new rows.
score_with_groups <- function(sp, s, rows, changed) {
  M <- s$M
  for (g in changed) {
    D <- group_design(sp$layout, rows, g, sp$Xk, sp$Xfk)
    M <- M - s$shares[[g]] + group_share(sp$layout, g, D)
  }
  layout_score(sp, M)
}

caps_allow <- function(sp, s, old, new) {
  if (is.null(sp$caps)) return(TRUE)
  u <- unique(new)
  counts <- s$counts[u] - tabulate(match(old, u), length(u)) + tabulate(match(new, u), length(u))
  all(counts <= sp$caps[u])
}

# ---------------------------------------------------------------------------
# Random starts: every whole plot a random setting (fixed runs keep
# theirs), every run a random candidate that the layout and the caps allow.

layout_start <- function(sp, attempts = 100L) {
  for (attempt in seq_len(attempts)) {
    level <- NULL
    if (sp$layout$kind == "split-plot") {
      level <- sp$locked
      free <- is.na(level)
      level[free] <- sample.int(length(sp$level_keys), sum(free), replace = TRUE)
    }
    rows <- random_layout_rows(sp, level)
    if (is.null(rows)) next
    s <- layout_state(sp, rows, level)
    if (!is.null(scaled_cholesky(s$M))) return(s)
  }
  stop("no random start among ", attempts, " gave a nonsingular information matrix",
       " within the layout (blocks, whole plots, caps); use more runs or fewer constraints",
       call. = FALSE)
}

random_layout_rows <- function(sp, level) {
  counts <- sp$fixed_counts
  rows <- integer(sp$n)
  for (t in sample.int(sp$n)) {
    allowed <- if (is.null(level)) rep(TRUE, sp$N)
               else sp$level_of == level[sp$layout$slot_group[t]]
    if (!is.null(sp$caps)) allowed <- allowed & counts < sp$caps
    options <- which(allowed)
    if (length(options) == 0) return(NULL)
    rows[t] <- options[sample.int(length(options), 1L)]
    counts[rows[t]] <- counts[rows[t]] + 1L
  }
  rows
}

# ---------------------------------------------------------------------------
# The moves. Each returns the best move of its kind as a new state, or
# NULL when none improves the score by more than the tolerance.

acceptable_move <- function(sp, s, new) {
  layout_improvement(sp, new, s$score) > sp$control$tolerance
}

# The best point move: the kernel's criterion values after exchanging each
# run of a group for each candidate, the group's weights unchanged.
best_point_move <- function(sp, s) {
  if (sp$crit$name %in% c("D", "A", "I")) {
    fast <- native_point_move(sp, s)
    if (!identical(fast, "singular")) return(fast)
  }
  best <- NULL
  worst <- if (sp$larger) -Inf else Inf
  for (g in seq_len(sp$layout$G)) {
    # Runs of one group at one point have the same moves (A_g treats the
    # group's runs alike): one run per distinct point is enough.
    T <- sp$slots[[g]]
    at <- sp$fixed_in[g] + which(!duplicated(s$rows[T]))
    T <- T[!duplicated(s$rows[T])]
    if (length(T) == 0) next
    # The kernel sees only the candidates a run of the group may take (its
    # own points among them); for G it needs all, whose largest variance
    # it takes.
    open <- rep(TRUE, sp$N)
    if (!is.null(s$level)) open <- open & sp$level_of == s$level[g]
    if (!is.null(sp$caps)) open <- open & s$counts < sp$caps
    cand <- if (sp$crit$name == "G") seq_len(sp$N) else sort(union(which(open), s$rows[T]))
    values <- .Call(delta_eta, match(s$rows[T], cand), sp$Xk[cand, , drop = FALSE], s$M,
                    at, sp$code, s$score, rep(1L, length(cand)),
                    list(group_weight(sp$layout, g, nrow(s$designs[[g]])), NULL, NULL),
                    list(s$designs[[g]]),
                    list(s$shares[[g]]))
    allowed <- matrix(open[cand], length(T), length(cand), byrow = TRUE)
    allowed[cbind(seq_along(T), match(s$rows[T], cand))] <- FALSE
    values[!allowed | is.na(values)] <- worst
    j <- if (sp$larger) which.max(values) else which.min(values)
    if (!acceptable_move(sp, s, values[j])) next
    if (is.null(best) || layout_improvement(sp, values[j], best$value) > 0)
      best <- list(value = values[j], t = T[(j - 1L) %% length(T) + 1L],
                   i = cand[(j - 1L) %/% length(T) + 1L])
  }
  if (is.null(best)) return(NULL)
  rows <- s$rows
  rows[best$t] <- best$i
  checked_state(sp, s, rows, s$level)
}

# The best point move of all groups at once, in native code (D, A, I):
# the new state, NULL when no move improves by more than the tolerance, or
# "singular" when removing some run leaves a singular matrix (the kernel
# then takes over).
native_point_move <- function(sp, s) {
  entries <- lapply(seq_len(sp$layout$G), function(g) {
    T <- sp$slots[[g]]
    T <- T[!duplicated(s$rows[T])]
    if (length(T) == 0) return(NULL)
    D <- s$designs[[g]]
    list(T = T, sums = matrix(colSums(D), sp$p, length(T)),
         c = rep(group_c(sp$layout, g, nrow(D)), length(T)),
         class = rep(if (is.null(s$level)) 1L else s$level[g], length(T)))
  })
  entries <- entries[!vapply(entries, is.null, logical(1))]
  T <- unlist(lapply(entries, `[[`, "T"))
  room <- if (is.null(sp$caps)) rep(TRUE, sp$N) else s$counts < sp$caps
  class_of <- if (is.null(s$level)) rep(1L, sp$N) else as.integer(sp$level_of)
  best <- .Call(layout_point_move, sp$Xk, s$M, sp$crit$name != "D", as.integer(s$rows[T]),
                do.call(cbind, lapply(entries, `[[`, "sums")),
                unlist(lapply(entries, `[[`, "c")), class_of,
                as.integer(unlist(lapply(entries, `[[`, "class"))), room)
  if (is.null(best)) return("singular")
  if (is.na(best[1]) || !acceptable_move(sp, s, best[1])) return(NULL)
  rows <- s$rows
  rows[T[best[2]]] <- as.integer(best[3])
  checked_state(sp, s, rows, s$level)
}

# The best change of one whole plot's setting of the hard-to-change factors.
best_level_move <- function(sp, s) {
  if (is.null(s$level)) return(NULL)
  best <- NULL
  for (g in which(is.na(sp$locked))) {
    T <- sp$slots[[g]]
    if (length(T) == 0) next
    for (h in setdiff(seq_along(sp$level_keys), s$level[g])) {
      moved <- sp$cand_at[h, sp$easy_of[s$rows[T]]]
      if (anyNA(moved) || !caps_allow(sp, s, s$rows[T], moved)) next
      rows <- s$rows
      rows[T] <- moved
      value <- score_with_groups(sp, s, rows, g)
      if (acceptable_move(sp, s, value) &&
          (is.null(best) || layout_improvement(sp, value, best$value) > 0))
        best <- list(value = value, rows = rows, g = g, h = h)
    }
  }
  if (is.null(best)) return(NULL)
  level <- s$level
  level[best$g] <- best$h
  checked_state(sp, s, best$rows, level)
}

# The change of group g's share X'(I - cJ)X when one of its runs moves from
# candidate `from` to `to`: with C = X'X and the sum s of its rows,
# (C - x x' + y y') - c (s - x + y)(s - x + y)' less C - c s s', in O(p^2).
share_change <- function(sp, s, sums, g, from, to) {
  if (from == to) return(0)
  x <- sp$Xk[from, ]
  y <- sp$Xk[to, ]
  c <- group_c(sp$layout, g, nrow(s$designs[[g]]))
  moved <- sums[[g]] - x + y
  tcrossprod(y) - tcrossprod(x) - c * (tcrossprod(moved) - tcrossprod(sums[[g]]))
}

# The best swap of the points (in whole plots: the easy-to-change settings)
# of two runs in different groups. For D, A and I every swap is scored in
# native code (layout_swap_scores); the swaps that come within a hair of the
# best are scored again here as before, so the move chosen is the one the
# plain scoring chooses.
best_swap_move <- function(sp, s) {
  if (sp$layout$G < 2 || sp$n < 2) return(NULL)
  swaps <- candidate_swaps(sp, s)
  if (is.null(swaps)) return(NULL)
  sums <- lapply(s$designs, colSums)
  rescore <- function(k) {
    g <- swaps$groups[k, ]
    layout_score(sp, s$M + share_change(sp, s, sums, g[1], swaps$moves[k, 1], swaps$moves[k, 2]) +
                   share_change(sp, s, sums, g[2], swaps$moves[k, 3], swaps$moves[k, 4]))
  }
  keep <- seq_len(nrow(swaps$moves))
  if (sp$crit$name %in% c("D", "A", "I")) {
    c <- vapply(seq_len(sp$layout$G), function(g) group_c(sp$layout, g, nrow(s$designs[[g]])),
                numeric(1))
    fast <- .Call(layout_swap_scores, sp$Xk, s$M, sp$crit$name != "D", swaps$moves,
                  swaps$groups, do.call(cbind, sums), c)
    keep <- near_best(sp, fast)
  }
  best <- NULL
  for (k in keep) {
    value <- rescore(k)
    if (acceptable_move(sp, s, value) &&
        (is.null(best) || layout_improvement(sp, value, best$value) > 0))
      best <- list(value = value, k = k)
  }
  if (is.null(best)) return(NULL)
  rows <- s$rows
  rows[swaps$pairs[best$k, ]] <- swaps$moves[best$k, c(2, 4)]
  checked_state(sp, s, rows, s$level)
}

# The swaps to score, in the order the search scans them: the runs' pairs,
# their old and new points (moves: old and new of the first run, then of
# the second) and groups; NULL when there are none.
candidate_swaps <- function(sp, s) {
  group <- sp$layout$slot_group
  # Runs with the same group and point make the same swaps: one of each.
  one <- which(!duplicated(cbind(group, s$rows)))
  pairs <- which(outer(group[one], group[one], "<"), arr.ind = TRUE)
  pairs[] <- one[pairs]
  t <- pairs[, 1]
  u <- pairs[, 2]
  old_t <- s$rows[t]
  old_u <- s$rows[u]
  if (is.null(s$level)) {
    new_t <- old_u
    new_u <- old_t
  } else {
    new_t <- sp$cand_at[cbind(s$level[group[t]], sp$easy_of[old_u])]
    new_u <- sp$cand_at[cbind(s$level[group[u]], sp$easy_of[old_t])]
  }
  ok <- !is.na(new_t) & !is.na(new_u) & !(new_t == old_t & new_u == old_u)
  if (!is.null(sp$caps))
    ok[ok] <- vapply(which(ok), function(k)
      caps_allow(sp, s, c(old_t[k], old_u[k]), c(new_t[k], new_u[k])), logical(1))
  if (!any(ok)) return(NULL)
  list(pairs = cbind(t, u)[ok, , drop = FALSE],
       moves = cbind(old_t, new_t, old_u, new_u)[ok, , drop = FALSE],
       groups = cbind(group[t], group[u])[ok, , drop = FALSE])
}

# The swaps whose natively computed score is within a relative 1e-8 of the
# best one (all of them when none is finite), in their order.
near_best <- function(sp, values) {
  finite <- is.finite(values)
  if (!any(finite)) return(integer(0))
  top <- if (sp$larger) max(values[finite]) else min(values[finite])
  margin <- 1e-8 * max(1, abs(top))
  which(finite & if (sp$larger) values >= top - margin else values <= top + margin)
}

# The new state, computed afresh; NULL when rounding made the move look
# better than it is.
checked_state <- function(sp, s, rows, level) {
  new <- layout_state(sp, rows, level)
  if (acceptable_move(sp, s, new$score)) new else NULL
}

next_move <- function(sp, s) {
  best_point_move(sp, s) %||% best_level_move(sp, s) %||% best_swap_move(sp, s)
}

# ---------------------------------------------------------------------------
# One start to convergence, and the best of several starts.

layout_run <- function(sp, s, restart) {
  limit <- sp$control$max_exchanges
  trace <- numeric(limit + 1)
  trace[1] <- s$score
  moves <- 0L
  converged <- FALSE
  repeat {
    if (moves >= limit) {
      converged <- is.null(next_move(sp, s))
      break
    }
    new <- next_move(sp, s)
    if (is.null(new)) { converged <- TRUE; break }
    s <- new
    moves <- moves + 1L
    trace[moves + 1L] <- s$score
    if (sp$control$verbose && moves %% 100 == 0)
      message(sprintf("restart %d: %d exchanges, %s value %.8g", restart, moves,
                      sp$crit$name, layout_value(sp, s$score)))
  }
  list(state = s, score = s$score, trace = trace[seq_len(moves + 1L)], exchanges = moves,
       converged = converged)
}

layout_search <- function(sp, restarts) {
  best_of_starts(restarts, function(r) layout_run(sp, layout_start(sp), r),
                 better = function(a, b) layout_improvement(sp, a, b) > 0,
                 value_of = function(score) layout_value(sp, score),
                 crit_name = sp$crit$name, verbose = sp$control$verbose, label = "layout starts")
}

# The score as a value per run (all runs, fixed ones included).
layout_value <- function(sp, score) {
  total <- sp$n + nrow(sp$Xf)
  switch(sp$crit$name,
         D = exp((score + (sp$score_shift %||% 0)) / sp$p) / total,
         A = , I = 1 / (total * score),
         G = score / total,
         alias = 1 - score)
}
