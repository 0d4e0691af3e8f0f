# The exchange search of exact designs: the problem as the loop sees it, the
# starts, one run from a start to convergence, the tables of exchanges, the
# candidate screen and the exchange made.

# The problem as the exchange loop sees it. `score` is the criterion of the
# total information matrix on the scale of the kernels: log det (D),
# trace(W M^-1) (A, I), 1 / max variance (G), the mean absolute
# correlation (alias); `larger` says which way is better.

exchange_problem <- function(X, n, crit, groups, eta, control, limits = NULL) {
  # The D, alias and G criteria do not change when a column is rescaled
  # (D's log det moves by a constant), so their search runs on columns of
  # unit length: the native measures then never meet diagonals below their
  # floors (columns at 1e-8), and a model in any units takes the same
  # exchanges. `log_scale` maps D's score back to the user's units.
  log_scale <- 0
  if (crit$name %in% c("D", "alias", "G")) {
    lengths <- sqrt(colSums(X^2))
    X <- X / rep(lengths, each = nrow(X))
    log_scale <- 2 * sum(log(lengths))
  }
  pb <- list(X = X, N = nrow(X), p = ncol(X), n = n, crit = crit, control = control,
             log_scale = log_scale,
             larger = crit$name %in% c("D", "G"), grouped = !is.null(groups),
             W = if (crit$name %in% c("A", "I")) crit$W,
             screened = control$screen && is.null(groups) && crit$name %in% c("D", "A", "I"))
  pb$kernel <- if (pb$grouped) "grouped" else switch(crit$name, D = "d", G = "g",
                                                       alias = "alias", "trace")
  pb$ec <- limits
  pb$limits <- native_limits(limits)
  if (pb$grouped) pb <- grouped_problem(pb, groups, eta)
  if (pb$screened) pb <- screening_layout(pb)
  pb
}

# Clusters of about ten nearby candidates and their centres, through
# which the screen bounds the exchange gains (see screened_table).
screening_layout <- function(pb) {
  cluster <- .Call(candidate_clusters, pb$X, 16L)
  size <- tabulate(cluster)
  pb$clusters <- list(rows = order(cluster), start = c(0L, cumsum(size)),
                      centres = rowsum(pb$X, cluster, reorder = TRUE) / size)
  pb
}

score_value <- function(pb, score) {
  switch(pb$crit$name,
         D = exp((score + pb$log_scale) / pb$p) / pb$n,
         A = , I = 1 / (pb$n * score),
         G = score / pb$n,
         alias = 1 - score)
}

# Relative improvement of score `new` over `old`.
improvement <- function(pb, new, old) {
  if (pb$crit$name == "D") return(new - old)
  scale <- max(abs(old), .Machine$double.xmin)
  if (pb$larger) (new - old) / scale else (old - new) / scale
}

# The factor of M scaled to unit diagonal, or NULL when M is singular or
# too close to it. Scaled, the test judges columns in any units (1e-8 next
# to 1e8) alike.
scaled_cholesky <- function(M) {
  on_diagonal <- seq.int(1L, by = nrow(M) + 1L, length.out = nrow(M))
  d <- sqrt(M[on_diagonal])
  if (!all(is.finite(d) & d > 0)) return(NULL)
  R <- tryCatch(chol(M / tcrossprod(d)), error = function(e) NULL)
  if (is.null(R) || !(min(R[on_diagonal]) >= 1e-7)) return(NULL)
  list(R = R, scale = d, diagonal = R[on_diagonal])
}

inverse_or_null <- function(M) {
  f <- scaled_cholesky(M)
  if (is.null(f)) return(NULL)
  chol2inv(f$R) / tcrossprod(f$scale)
}

# The score of M computed afresh and the inverse it comes with, or NULL
# when M is singular: no design that cannot estimate the model is ever
# scored, whatever its criterion (the alias measure of a singular M can
# look good).
fresh_score <- function(pb, M) {
  f <- scaled_cholesky(M)
  if (is.null(f)) return(NULL)
  Minv <- chol2inv(f$R) / tcrossprod(f$scale)
  score <- switch(pb$crit$name,
                  D = 2 * sum(log(f$diagonal)) + 2 * sum(log(f$scale)),
                  A = , I = sum(pb$W * Minv),
                  G = .Call(crit_impl, M, pb$X, NULL, 3L, FALSE),
                  alias = .Call(crit_impl, M, NULL, NULL, 4L, FALSE))
  list(score = score, Minv = Minv)
}

score_of_matrix <- function(pb, M) {
  fresh <- fresh_score(pb, M)
  if (is.null(fresh)) if (pb$larger) -Inf else Inf else fresh$score
}

# The total information matrix of the runs `rows`, from the distinct points
# and their counts: its cost grows with the number of distinct points, not
# with n.
information_of <- function(pb, rows, counts = tabulate(rows, pb$N)) {
  used <- which(counts > 0)
  crossprod(pb$X[used, , drop = FALSE] * sqrt(counts[used]))
}

# ---------------------------------------------------------------------------
# Starts.

start_rows <- function(start, approx, pb) {
  if (is.null(start)) return(NULL)
  if (is.character(start)) {
    check_string(start, "start", "approx")
    rows <- efficient_rounding(approx$weights, pb$n, pb$X)
    if (!is.null(pb$ec) && !meets_limits(pb$ec, rows)) {
      warning("the rounded approximate design breaks the limits (",
              meets_limits(pb$ec, rows, why = TRUE), "); the first start is random instead",
              call. = FALSE)
      return(NULL)
    }
    if (nonsingular_rows(pb, rows)) return(rows)
    warning("the rounded approximate design of n = ", pb$n, " runs cannot estimate the ",
            "model's p = ", pb$p, " parameters; the first start is random instead", call. = FALSE)
    return(NULL)
  }
  rows <- check_vector(start, "start", length = per(pb$n, "run"), lower = 1, upper = pb$N,
                       integer = TRUE)
  rows <- as.integer(rows)
  if (!nonsingular_rows(pb, rows))
    stop_arg("start", "gives a design whose information matrix is singular")
  if (!is.null(pb$ec) && !meets_limits(pb$ec, rows))
    stop_arg("start", "breaks the limits: ", meets_limits(pb$ec, rows, why = TRUE))
  rows
}

# Whether the runs estimate the model: the same test as every exchange's.
nonsingular_rows <- function(pb, rows) !is.null(scaled_cholesky(information_of(pb, rows)))

# n distinct rows (with repeats only when n > N) with a nonsingular
# information matrix; after a few unlucky draws, p independent rows taken in
# random order complete by random rows.
random_start <- function(pb) {
  if (!is.null(pb$ec)) return(random_limited_start(pb))
  for (attempt in 1:10) {
    rows <- sample.int(pb$N, pb$n, replace = pb$n > pb$N)
    if (nonsingular_rows(pb, rows)) return(rows)
  }
  order <- sample.int(pb$N)
  basis <- order[qr(t(pb$X[order, , drop = FALSE]), tol = 1e-9)$pivot[seq_len(pb$p)]]
  c(basis, sample.int(pb$N, pb$n - pb$p, replace = TRUE))
}

random_limited_start <- function(pb) {
  rows <- limited_start(pb, function(rows) nonsingular_rows(pb, rows))
  if (is.null(rows)) {
    if (!is.null(pb$pinned))
      stop("no random start of n = ", pb$n - pb$pinned, " new runs within the limits estimates ",
           "the model with the ", pb$pinned, " fixed runs (20 draws)", call. = FALSE)
    stop("no random start of n = ", pb$n, " runs within the limits estimates the model ",
         "(20 draws); give one with 'start'", call. = FALSE)
  }
  rows
}

# ---------------------------------------------------------------------------
# The search: every restart runs the exchange to convergence; the best
# final design is kept.

exchange_search <- function(pb, first, restarts) {
  # After an interrupt the starts not yet begun are skipped, and the best
  # design so far is returned.
  stopped <- new.env()
  stopped$yes <- FALSE
  run_one <- function(r) {
    if (stopped$yes) return(skipped_start(pb))
    # a later start interrupted while it draws its runs is skipped like
    # the ones after it (the first has no design to fall back on)
    rows <- if (r == 1 && !is.null(first)) first
            else if (r == 1) random_start(pb)
            else tryCatch(random_start(pb), interrupt = function(e) NULL)
    if (is.null(rows)) {
      stopped$yes <- TRUE
      return(skipped_start(pb))
    }
    run <- exchange_run(pb, rows, r)
    if (isTRUE(run$interrupted)) stopped$yes <- TRUE
    run
  }
  best_of_starts(restarts, run_one,
                 better = function(a, b) isTRUE(improvement(pb, a, b) > 0),
                 value_of = function(score) score_value(pb, score),
                 crit_name = pb$crit$name, verbose = pb$control$verbose, label = "exchange starts")
}

skipped_start <- function(pb)
  list(rows = NULL, score = if (pb$larger) -Inf else Inf, trace = numeric(), exchanges = 0L,
       converged = FALSE, interrupted = TRUE, skipped = TRUE)

# One start. Every exchange made changes the multiset of runs, keeps the
# design nonsingular and improves the criterion computed afresh by more
# than the tolerance (relative to the criterion's size), so no exchange is
# ever undone and the search cannot cycle. It ends with the full check:
# every run against every candidate, from matrices computed afresh;
# `converged` is TRUE exactly when that check found no such exchange.
exchange_run <- function(pb, rows, restart) {
  if (pb$grouped) exchange_run_r(pb, rows, restart) else native_exchange_run(pb, rows)
}

# The same start in native code (src/exchange.cpp), which proposes and makes
# the exchanges under the same rules. The native loop ends (stop 0) only
# after the full check, every run against every candidate from matrices and
# per-candidate terms it computed afresh from the runs, found no exchange.
# When it stops for another reason (max_exchanges) the full check is made
# here, on matrices computed afresh from the runs; when that finds an
# exchange, it is made and the native loop goes on from there.
native_exchange_run <- function(pb, rows) {
  trace <- numeric()
  exchanges <- 0L
  converged <- interrupted <- FALSE
  s <- NULL
  out <- NULL
  # The runs, exchanges and trace of the last native call, taken once.
  take_native <- function() {
    if (is.null(out)) return(invisible())
    trace <<- c(trace, if (length(trace)) out$trace[-1] else out$trace)
    exchanges <<- exchanges + out$exchanges
    rows <<- out$rows
    out <<- NULL
  }
  # The native loop answers an interrupt itself; one that arrives in the R
  # code between its calls ends the start the same way, on the runs of the
  # last native call (taken after the handler when the interrupt came
  # before they were: a start that converged just before it keeps its work).
  tryCatch(repeat {
    out <- .Call(exchange_impl, pb$X, as.integer(rows),
                 native_settings(pb, pb$control$max_exchanges - exchanges),
                 pb$control$tolerance, pb$W, pb$clusters, pb$limits)
    stop_code <- out$stop
    take_native()
    s <- NULL
    if (stop_code == 0L) {
      s <- new_state(pb, rows, gains = FALSE)
      converged <- TRUE
      break
    }
    s <- new_state(pb, rows)
    if (stop_code == 2L) { interrupted <- TRUE; break }
    s_new <- make_exchange(pb, s, seq_len(pb$n))
    if (is.null(s_new)) { converged <- TRUE; break }
    if (exchanges >= pb$control$max_exchanges) break
    rows <- s_new$rows
    exchanges <- exchanges + 1L
    trace <- c(trace, s_new$score)
  }, interrupt = function(e) interrupted <<- TRUE)
  take_native()
  if (is.null(s)) s <- new_state(pb, rows)
  if (length(trace) == 0L) trace <- s$score
  trace[length(trace)] <- s$score
  list(rows = sort(s$rows), score = s$score, trace = trace, exchanges = exchanges,
       converged = converged, interrupted = interrupted)
}

native_settings <- function(pb, max_exchanges) {
  k <- min(pb$n, pb$control$k %||% max(1L, pb$n %/% 4L))
  c(criterion_code[[pb$crit$name]], match(pb$control$method, exchange_methods) - 1L,
    as.integer(k), as.integer(max_exchanges), as.integer(pb$control$refresh))
}

exchange_methods <- c("fedorov", "modified", "kexchange")

# The exchange loop in R, for designs in groups.
exchange_run_r <- function(pb, rows, restart) {
  s <- new_state(pb, rows)
  trace <- numeric(pb$control$max_exchanges + 1)
  trace[1] <- s$score
  exchanges <- 0L
  idle <- 0L
  converged <- FALSE
  step <- 0L
  while (exchanges < pb$control$max_exchanges) {
    step <- step + 1L
    s_new <- make_exchange(pb, s, rows_to_try(pb, s, step))
    if (is.null(s_new)) {
      idle <- idle + 1L
      if (idle < length_of_round(pb, s)) next
      s <- refresh_state(pb, s)
      s_new <- make_exchange(pb, s, seq_len(pb$n))
      if (is.null(s_new)) { converged <- TRUE; break }
    }
    idle <- 0L
    s <- s_new
    exchanges <- exchanges + 1L
    trace[exchanges + 1L] <- s$score
    if (exchanges %% pb$control$refresh == 0) s <- refresh_state(pb, s)
    if (pb$control$verbose && exchanges %% 100 == 0)
      message(sprintf("restart %d: %d exchanges, %s value %.8g", restart, exchanges,
                      pb$crit$name, score_value(pb, s$score)))
  }
  if (!converged) converged <- is.null(make_exchange(pb, refresh_state(pb, s), seq_len(pb$n)))
  list(rows = sort(s$rows), score = s$score, trace = trace[seq_len(exchanges + 1L)],
       exchanges = exchanges, converged = converged)
}

# The runs whose removal a step considers: all (Fedorov), the runs at one
# distinct point after another (modified Fedorov), or the k of smallest
# prediction variance. Runs at one point have the same exchanges, so only
# the first run at each point is passed on (see make_exchange).
rows_to_try <- function(pb, s, step) {
  switch(pb$control$method,
         fedorov = seq_len(pb$n),
         modified = {
           points <- design_points(pb, s)
           s$first[points[(step - 1L) %% length(points) + 1L]]
         },
         kexchange = {
           k <- min(pb$n, pb$control$k %||% max(1L, pb$n %/% 4L))
           points <- design_points(pb, s)
           counts <- s$counts[points]
           ranked <- order(point_variances(pb, s, points))
           # The k runs of smallest variance lie at the first points of the
           # ranking whose counts reach k.
           taken <- ranked[seq_len(which(cumsum(counts[ranked]) >= k)[1])]
           s$first[points[taken]]
         })
}

design_points <- function(pb, s) which(s$counts > 0)

# Where the runs are: `counts` (runs at each candidate) and `first` (the
# position of one run at each candidate, 0 for none), so that a step finds
# the design's distinct points without going through all n runs.
with_points <- function(pb, s) {
  s$counts <- tabulate(s$rows, pb$N)
  s$first <- integer(pb$N)
  s$first[s$rows[length(s$rows):1]] <- length(s$rows):1
  s
}

# The same after run t moved from candidate `out` to candidate `into`.
moved_points <- function(s, old, t, out, into) {
  s$counts <- old$counts
  s$counts[out] <- s$counts[out] - 1L
  s$counts[into] <- s$counts[into] + 1L
  s$first <- old$first
  if (s$first[into] == 0L) s$first[into] <- t
  if (s$first[out] == t) s$first[out] <- if (s$counts[out] > 0L) which.max(s$rows == out) else 0L
  s
}

# The positions among T of one run per distinct point (all runs: one per
# point of the design, in the order of the candidates).
distinct_positions <- function(pb, s, T) {
  if (length(T) == pb$n) return(s$first[s$first > 0L])
  T[!duplicated(s$rows[T])]
}

# A modified Fedorov round has converged only when none of the design's
# distinct points moved.
length_of_round <- function(pb, s)
  if (pb$control$method == "modified") length(design_points(pb, s)) else 1L

point_variances <- function(pb, s, points) {
  D <- (if (pb$grouped) pb$Xk else pb$X)[points, , drop = FALSE]
  Minv <- s$Minv %||% inverse_or_null(s$M)
  rowSums((D %*% Minv) * D)
}

# ---------------------------------------------------------------------------
# The state of one exchange run: the rows, the total information matrix M,
# its inverse, the score and, when the candidates are screened, `terms`:
# each candidate's variance d and (A, I) x' M^-1 W M^-1 x, updated by
# rank-two steps after each exchange and recomputed every `refresh`
# exchanges.

new_state <- function(pb, rows, gains = TRUE) {
  if (pb$grouped) return(grouped_state(pb, rows))
  s <- with_points(pb, list(rows = rows))
  s$M <- information_of(pb, rows, s$counts)
  fresh <- fresh_score(pb, s$M)
  if (is.null(fresh)) stop("the start has a singular information matrix", call. = FALSE)
  s$Minv <- fresh$Minv
  s$score <- fresh$score
  if (gains) with_gains(pb, s) else s
}

with_gains <- function(pb, s) {
  if (!pb$screened) return(s)
  s$terms <- .Call(variance_terms, pb$X, s$Minv, if (pb$crit$name != "D") pb$W)
  s
}

refresh_state <- function(pb, s) {
  if (pb$grouped) return(s)
  M <- information_of(pb, s$rows, s$counts)
  fresh <- fresh_score(pb, M)
  if (is.null(fresh)) return(s)
  with_gains(pb, list(rows = s$rows, counts = s$counts, first = s$first, M = M,
                      Minv = fresh$Minv, score = fresh$score))
}

# The kernel's change of the criterion for every run in `idx` (rows of X)
# and every candidate (row of X); positive is better.
kernel_values <- function(pb, s, idx, X) {
  switch(pb$kernel,
         d = .Call(d_delta, idx, X, s$Minv),
         trace = if (pb$crit$name == "A" && is.null(pb$crit$H)) .Call(a_delta, idx, X, s$Minv)
                 else .Call(i_delta, idx, X, pb$W, NULL, s$Minv),
         g = .Call(g_delta, idx, X, NULL, s$Minv),
         alias = .Call(alias_delta, idx, X, s$M, NULL))
}

# ---------------------------------------------------------------------------
# Exchanges as tables: the runs T (positions in the design, one per
# distinct point), the candidate rows `cand`, and for every pair (column
# major, runs within candidates) its `key`: the kernel's value, which rises
# with the pair's improvement (grouped designs: the criterion after the
# exchange, negated when smaller is better). A pair of a run and its own
# point leaves the multiset of runs as it is: whatever the kernel rounds
# its value to, it is no exchange, and its key is -Inf. A value that is not
# a number (NA, NaN) is passed over. The score and improvement of a pair
# are computed only for the pairs looked at (see pair_gain).

exchange_table <- function(pb, s, T, cand, values, after = FALSE) {
  key <- if (after && !pb$larger) -values else values
  if (!identical(dim(key), c(length(T), length(cand)))) dim(key) <- c(length(T), length(cand))
  own <- match(s$rows[T], cand)
  own <- cbind(seq_along(T), own)[!is.na(own), , drop = FALSE]
  key[own] <- -Inf
  allowed <- allowed_pairs(pb$ec, s, T, cand)
  if (!is.null(allowed)) key[!allowed] <- -Inf
  list(T = T, cand = cand, key = key, after = after)
}

# The score that entries j of a table lead to, and their improvement.
pair_score <- function(pb, s, tab, j) {
  v <- tab$key[j]
  if (tab$after) return(if (pb$larger) v else -v)
  switch(pb$crit$name, D = s$score + log1p(pmax(v, -1)), G = s$score + v, s$score - v)
}
pair_gain <- function(pb, s, tab, j) {
  gain <- improvement(pb, pair_score(pb, s, tab, j), s$score)
  gain[is.na(gain) | tab$key[j] == -Inf] <- -Inf
  gain
}

# Every run of T against every candidate (grouped designs: the kernel gives
# the criterion after each exchange).
full_table <- function(pb, s, T) {
  if (pb$grouped) {
    values <- .Call(delta_eta, s$rows[T], pb$Xk, s$M, s$pos[T], pb$code, s$score, pb$grp,
                    s$weights, s$designs, s$shares)
    return(exchange_table(pb, s, T, seq_len(pb$N), values, after = TRUE))
  }
  exchange_table(pb, s, T, seq_len(pb$N), kernel_values(pb, s, s$rows[T], pb$X))
}

# The runs T against the candidate rows `cand` only: the kernel sees the
# points of those runs followed by the candidates, never all n runs.
table_among <- function(pb, s, T, cand) {
  X <- pb$X[c(s$rows[T], cand), , drop = FALSE]
  values <- kernel_values(pb, s, seq_along(T), X)[, length(T) + seq_along(cand), drop = FALSE]
  exchange_table(pb, s, T, cand, values)
}

# The best pair of a table, or NULL when none improves by more than the
# tolerance. Keys within rounding (1e-12, relative) of the best count as
# equal, and of equal ones the lowest candidate row, then the first run, is
# taken: the kernel's values of one pair differ in their last digits from
# call to call (blocked products), and the exchange made must not depend
# on which candidates a call saw.
best_entry <- function(pb, s, tab) {
  top <- suppressWarnings(max(tab$key, na.rm = TRUE))
  if (!(top > -Inf)) return(NULL)
  j <- which(tab$key >= top - 1e-12 * abs(top))[1]
  if (pair_gain(pb, s, tab, j) > pb$control$tolerance) j
}

# The pairs that improve by more than the tolerance, best first.
passing_entries <- function(pb, s, tab) {
  j <- which(tab$key > -Inf)
  gain <- pair_gain(pb, s, tab, j)
  keep <- gain > pb$control$tolerance
  j <- j[keep]
  j[order(-gain[keep], j)]
}

table_entry <- function(pb, s, tab, j) {
  k <- length(tab$T)
  list(t = tab$T[(j - 1L) %% k + 1L], i = tab$cand[(j - 1L) %/% k + 1L],
       value = tab$key[j], score = pair_score(pb, s, tab, j), gain = pair_gain(pb, s, tab, j))
}

# The best exchange the kernel finds for the runs T (screened: the same
# one, from fewer kernel values); NULL when none improves by more than the
# tolerance. Kept for callers that look at one step.
best_exchange <- function(pb, s, T) {
  T <- distinct_positions(pb, s, T)
  tab <- if (pb$screened) screened_table(pb, s, T) else full_table(pb, s, T)
  j <- best_entry(pb, s, tab)
  if (is.null(j)) NULL else table_entry(pb, s, tab, j)
}

# The state after the best exchange for the runs T that holds up on the
# updated design, or NULL when there is none. The kernel's best is tried
# first; when the design it leads to is singular or not better after all
# (a gain of rounding size), the next best in turn, over every run of T
# and every candidate, until one holds or none is left.
make_exchange <- function(pb, s, T) {
  T <- distinct_positions(pb, s, T)
  tab <- if (pb$screened) screened_table(pb, s, T) else full_table(pb, s, T)
  j <- best_entry(pb, s, tab)
  if (is.null(j)) return(NULL)
  tried <- table_entry(pb, s, tab, j)
  s_new <- apply_exchange(pb, s, tried)
  if (!is.null(s_new)) return(s_new)
  if (pb$screened) tab <- full_table(pb, s, T)
  for (j in passing_entries(pb, s, tab)) {
    ex <- table_entry(pb, s, tab, j)
    if (ex$t == tried$t && ex$i == tried$i) next
    s_new <- apply_exchange(pb, s, ex)
    if (!is.null(s_new)) return(s_new)
  }
  NULL
}

# Candidate screening. An exchange can only be the best one when it beats
# the best exchange found so far, so the kernel first scores the most
# promising candidate, then only the runs and candidates whose upper bound
# on the gain beats that exchange (or the tolerance): the best exchange is
# the one the full kernel would find, at a fraction of the kernel's work.
# The bounds (derived below) come from native code: coarse_gain_bound()
# from each candidate's own terms, screen_candidates() then also through
# clusters of nearby candidates. The runs T are one per distinct point, so
# the work grows with the number of distinct points, not with n.
screened_table <- function(pb, s, T) {
  runs <- run_terms(pb, s, T)
  coarse <- .Call(coarse_gain_bound, s$terms, runs$terms)
  top <- which.max(coarse)
  first <- table_among(pb, s, T, top)
  needed <- switch(pb$crit$name, D = expm1(pb$control$tolerance),
                   pb$control$tolerance * abs(s$score))
  floor <- max(first$key, needed, na.rm = TRUE)
  # The kernel rounds terms of the size `scale`; the margin keeps every
  # candidate whose gain could reach the floor within that rounding.
  level <- floor - 1e-9 * max(abs(coarse[top]), abs(floor), runs$scale)
  chosen <- .Call(screen_candidates, s$terms, runs$terms, level, coarse, pb$X, s$Minv, pb$W,
                  pb$clusters, runs$directions)
  keep <- chosen[[1]][chosen[[1]] != top]
  if (length(chosen[[2]]) == 0 || length(keep) == 0) return(first)
  second <- table_among(pb, s, T[chosen[[2]]], keep)
  # Both in one table over the runs T and the candidates seen (the pairs
  # not computed fall below every bound), so that best_entry() picks as it
  # does over the full kernel's table.
  cand <- sort(c(top, keep))
  values <- matrix(-Inf, length(T), length(cand))
  values[, match(top, cand)] <- first$key
  values[chosen[[2]], match(keep, cand)] <- second$key
  exchange_table(pb, s, T, cand, values)
}

# What the bounds need of the runs T: per run s_t = x_t'M^-1 x_t and (A, I)
# w_t = x_t'M^-1 W M^-1 x_t and kappa_t = x_t'M^-1 W M^-1 W M^-1 x_t; the
# rows (M^-1 x_t)' and (M^-1 W M^-1 x_t)'; and the size of the terms that
# the kernel rounds (D: the variances; A, I: the losses w_t / (1 - s_t)).
run_terms <- function(pb, s, T) {
  G <- pb$X[s$rows[T], , drop = FALSE] %*% s$Minv
  s_run <- s$terms[s$rows[T], 1]
  if (pb$crit$name == "D")
    return(list(terms = matrix(s_run), directions = G, scale = max(s$terms[, 1])))
  R <- G %*% pb$W          # rows (W M^-1 x_t)'
  G2 <- R %*% s$Minv       # rows (M^-1 W M^-1 x_t)'
  w_run <- s$terms[s$rows[T], 2]
  a <- 1 - s_run
  list(terms = cbind(s_run, w_run, rowSums(G2 * R)), directions = cbind(G, G2),
       scale = max(w_run[a >= 1e-6] / a[a >= 1e-6], 0))
}

# The bounds. D: the kernel's value d_i - s_t - (d_i s_t - h_ti^2), with
# h_ti = x_t'M^-1 x_i, is at most d_i - s_t, since h_ti^2 <= d_i s_t
# (Cauchy-Schwarz in the metric of M^-1).
#
# A and I, trace(W M^-1) with W positive semidefinite. Write u_i = x_i'M^-1 x_i,
# v_i = x_i'M^-1 W M^-1 x_i, for run t s_t = u, w_t = v, a_t = 1 - s_t, and
# h1 = x_t'M^-1 x_i, h2 = x_t'M^-1 W M^-1 x_i. Removing x_t and then adding
# x_i (two Sherman-Morrison steps) lowers the trace by
#
#   f = -w_t/a + (v_i + 2 h1 h2/a + h1^2 w_t/a^2) / (1 + u_i + h1^2/a)
#     = (v_i + (2 h1 h2 - w_t (1 + u_i)) / a) / (1 + u_i + h1^2/a),
#
# the h1^2 w_t/a^2 terms cancelling; this is the kernel's value for every
# a > 0. With P an upper bound on 2 h1 h2 and L a lower bound on h1^2, a
# positive f is therefore at most
#
#   (v_i + (P - w_t (1 + u_i)) / a) / (1 + u_i + L / a).
#
# Cauchy-Schwarz in the metrics of M^-1 and of W gives P = 2 sqrt(s_t u_i)
# sqrt(w_t v_i) and L = 0: the bound is then g_i + 2 c_t r_i - e_t with
# g_i = v_i / (1 + u_i) (the gain of adding x_i alone), r_i = sqrt(u_i v_i) /
# (1 + u_i), c_t = sqrt(s_t w_t) / a and e_t = w_t / a (the loss of removing
# x_t alone); its largest value over the runs is the upper envelope of
# their lines in r_i. Also f <= g_i for every h1, since with z = |h1| and
# 2 h1 h2 <= 2 z sqrt(w v)
#
#   g_i (1 + u + z^2/a) - (v + (2 z sqrt(w v) - w (1 + u)) / a)
#     >= (z sqrt(v) - sqrt(w) (1 + u))^2 / (a (1 + u)) >= 0.
#
# Unlike g_i alone, these bounds count the loss of the removed run, so they
# stay tight near the optimum. Tighter still: (h1, h2) lies on an ellipse
# that gives a smaller P (see the native code), and through the clusters
# (candidate i = centre c + offset o_i, h1 = x_t'M^-1 c + x_t'M^-1 o_i within
# sqrt(s_t o_i'M^-1 o_i) of the run's product with the centre, and likewise
# h2) the products of the runs with a few centres bound h1 and h2, and so
# P and L, far more tightly than the candidate's own terms can; the same
# holds for h_ti^2 in D.

# Makes the exchange, or returns NULL when the design it leads to is
# singular or does not improve the criterion, computed afresh from the
# runs, by more than the tolerance: kernel values of rounding size (the
# closed forms near a singular design) never make an exchange.
apply_exchange <- function(pb, s, ex) {
  if (pb$grouped) return(grouped_apply(pb, s, ex))
  rows <- s$rows
  out <- rows[ex$t]
  rows[ex$t] <- ex$i
  new <- moved_points(list(rows = rows), s, ex$t, out, ex$i)
  new$M <- information_of(pb, rows, new$counts)
  fresh <- fresh_score(pb, new$M)
  if (is.null(fresh) || !(improvement(pb, fresh$score, s$score) > pb$control$tolerance))
    return(NULL)
  new$Minv <- fresh$Minv
  new$score <- fresh$score
  if (!pb$screened) return(new)
  x_in <- pb$X[ex$i, ]
  x_out <- pb$X[s$rows[ex$t], ]
  # Adding first keeps the intermediate matrix nonsingular.
  Minv1 <- .Call(rank1_update, s$Minv, x_in, 1)
  if (is.null(Minv1)) return(with_gains(pb, new))
  updated_gains(pb, s, new, x_in, x_out, Minv1)
}

# With u1 = M^-1 x_in and u2 = M1^-1 x_out (M1 = M + x_in x_in'), the new
# inverse is M^-1 + B diag(g) B' for B = [u1 u2], g = (-c1, c2): the
# per-candidate terms change by O(N m) products instead of O(N m^2).
updated_gains <- function(pb, s, new, x_in, x_out, Minv1) {
  u1 <- drop(s$Minv %*% x_in)
  u2 <- drop(Minv1 %*% x_out)
  g <- c(-1 / (1 + sum(x_in * u1)), 1 / (1 - sum(x_out * u2)))
  trace <- pb$crit$name != "D"
  new$terms <- .Call(variance_terms_update, pb$X, s$terms, cbind(u1, u2), g,
                     if (trace) s$Minv, if (trace) pb$W)
  new
}
