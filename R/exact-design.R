# Exact designs: n runs at candidate points, repeats allowed, improved by
# exchanging one run for one candidate at a time.

#' Settings for exact designs
#'
#' The exchange algorithm behind \code{\link{exact_design}} and its stopping
#' rule.
#'
#' @param method \code{"fedorov"} (default): every step makes the best
#'   exchange over all pairs of a run and a candidate; \code{"modified"}: the
#'   runs are taken in turn, each exchanged for its best candidate when that
#'   improves the design (modified Fedorov); \code{"kexchange"}: every step
#'   makes the best exchange among the \code{k} runs of smallest prediction
#'   variance. Every method ends with a check over all runs and candidates.
#' @param tolerance an exchange is made only when it improves the criterion
#'   by more than this relative amount (for D, of the determinant).
#' @param max_exchanges largest number of exchanges from one start.
#' @param refresh the inverse information matrix is updated by rank-one
#'   steps and recomputed from the runs after this many exchanges, to keep
#'   rounding errors from building up.
#' @param k for \code{"kexchange"}, the number of runs considered for removal
#'   (default: a quarter of the runs, at least one).
#' @param screen for D, A and I: pass to the exchange kernel only the
#'   candidates that can still beat the best exchange found so far (by an
#'   upper bound on each candidate's gain). The exchange made is the same;
#'   only the time changes.
#' @param verbose print the progress: each restart's exchanges and criterion.
#' @return A list of class \code{"exchange_control"}.
#' @examples
#' exchange_control(method = "modified", verbose = TRUE)
#' @export
exchange_control <- function(method = "fedorov", tolerance = 1e-9, max_exchanges = 10000,
                             refresh = 25, k = NULL, screen = TRUE, verbose = FALSE) {
  structure(list(
    method = check_string(method, "method", c("fedorov", "modified", "kexchange")),
    tolerance = check_number(tolerance, "tolerance", 0, 1, upper_open = TRUE),
    max_exchanges = check_count(max_exchanges, "max_exchanges", lower = 0),
    refresh = check_count(refresh, "refresh"),
    k = if (!is.null(k)) check_count(k, "k"),
    screen = check_flag(screen, "screen"),
    verbose = check_flag(verbose, "verbose")),
    class = "exchange_control")
}

check_exchange_control <- function(control) {
  if (!inherits(control, "exchange_control"))
    stop_arg("control", "must be made by exchange_control(), not ", describe(control))
  control
}

#' @export
print.exchange_control <- function(x, ...) {
  cat("Exchange settings\n")
  shown <- x
  shown$k <- x$k %||% "a quarter of the runs"
  str(unclass(shown), no.list = TRUE, give.head = FALSE)
  invisible(x)
}

#' Optimal exact design
#'
#' Finds n runs at candidate points (repeats allowed) that optimise the
#' criterion, by an exchange algorithm: from a start, the run and the
#' candidate whose exchange improves the criterion most are swapped, until
#' no exchange improves it by more than \code{control$tolerance}. The
#' changes of the criterion for all pairs come from the package's native
#' exchange kernels in one pass; the inverse information matrix follows by
#' rank-one updates. Several starts are tried and the best design is kept.
#'
#' The search is random (the starts), so call \code{set.seed()} first to
#' get the same design again; the function draws from R's random number
#' generator and leaves its kind and the seed otherwise alone. Long
#' searches can be interrupted with Ctrl-C.
#'
#' Designs in groups (\code{groups}): the runs at candidates of one group
#' share a random effect (for example a whole plot of hard-to-change
#' factors) whose variance is \code{eta} times the error variance. A group
#' with \eqn{n_g} runs \eqn{X_g} then adds \eqn{X_g' V_g^{-1} X_g} to the
#' information matrix, \eqn{V_g = I + \eta J}.
#'
#' @inheritParams approx_design
#' @param n the number of runs, at least the number of parameters p.
#' @param start \code{NULL} (random starts of n distinct rows with a
#'   nonsingular information matrix), \code{"approx"} (the first start
#'   rounds the optimal approximate design with \code{\link{round_design}})
#'   or a vector of n candidate rows for the first start; the other
#'   restarts are random.
#' @param restarts the number of starts.
#' @param groups for designs in groups: one group label per candidate.
#' @param eta the ratio of the group variance to the error variance (0:
#'   independent runs).
#' @param control exchange settings made by \code{\link{exchange_control}}.
#' @return An object of class \code{"exact_design"}: a list with
#'   \code{rows} (the n candidate rows of the runs, sorted, repeats
#'   allowed), \code{n}, \code{design} (a data frame of the runs: candidate
#'   row, factor values and, for groups, the group), \code{support} (the
#'   distinct rows with their factor values and counts), \code{criterion},
#'   \code{value} and \code{loss} (of the information matrix per run, see
#'   \code{\link{criterion_value}}), \code{information} (the total
#'   information matrix), \code{efficiency} (relative to the optimal
#'   approximate design when that was computed, i.e. with
#'   \code{start = "approx"}; else \code{NA}, and \code{summary()} computes
#'   it), \code{exchanges} and \code{trace} (the exchanges of the best start
#'   and the criterion value after each), \code{restarts},
#'   \code{restart_values}, \code{status}, \code{X}, \code{candidates},
#'   \code{control} and \code{call}.
#' @seealso \code{\link{summary.exact_design}}, \code{\link{round_design}}
#' @examples
#' cand <- candidate_grid(x = 21)
#' set.seed(1)
#' d <- exact_design(~ x + I(x^2), cand, n = 4)
#' d$design
#' cand3 <- candidate_grid(x1 = 5, x2 = 5, x3 = 5)
#' d3 <- exact_design(~ (x1 + x2 + x3)^2 + I(x1^2) + I(x2^2) + I(x3^2), cand3,
#'                    n = 14, restarts = 3)
#' summary(d3)
#' # two whole plots of the hard-to-change factor x1 in each of its levels
#' split <- exact_design(~ x1 + x2 + I(x2^2), candidate_grid(x1 = 3, x2 = 5), n = 12,
#'                       groups = rep(1:3, times = 5), eta = 1)
#' split$design
#' @export
exact_design <- function(model, candidates = NULL, n, criterion = "D", ..., start = NULL,
                         restarts = 10, groups = NULL, eta = 1,
                         control = exchange_control()) {
  call <- match.call()
  if (inherits(candidates, "factor_space"))
    return(coordinate_design(model, candidates, if (!missing(n)) n, criterion, list(...),
                             start, restarts, groups, control, call))
  problem <- design_problem(model, candidates)
  X <- problem$X
  crit <- criterion_setup(criterion, list(...), X, "exact_design")
  if (missing(n)) stop_arg("n", "(the number of runs) must be given")
  n <- check_count(n, "n")
  if (n < ncol(X))
    stop_arg("n", "must be at least the number of parameters p = ", ncol(X),
             " (fewer runs cannot estimate the model), not ", n)
  restarts <- check_count(restarts, "restarts")
  control <- check_exchange_control(control)
  check_full_rank(X)
  if (crit$name == "alias" && ncol(X) < 2)
    stop("the alias criterion needs a model with at least two parameters", call. = FALSE)
  pb <- exchange_problem(X, n, crit, check_groups(groups, nrow(X)),
                         check_number(eta, "eta", 0, Inf), control)
  approx <- if (identical(start, "approx")) approx_reference(problem, crit)
  first <- start_rows(start, approx, pb)
  search <- exchange_search(pb, first, restarts)
  design <- new_exact_design(search$best$rows, problem, crit, pb, call)
  design$status <- if (search$best$converged) "converged" else "exchange limit reached"
  design$exchanges <- search$best$exchanges
  design$trace <- score_value(pb, search$best$trace)
  design$restarts <- restarts
  design$restart_values <- score_value(pb, search$scores)
  design$control <- control
  if (!is.null(approx) && crit$name %in% c("D", "A", "I", "G"))
    design$efficiency <- efficiency(design, approx)
  if (!search$best$converged)
    warning("the best start stopped at max_exchanges = ", control$max_exchanges,
            " before its exchanges converged", call. = FALSE)
  design
}

# The optimal approximate design of the same problem, the reference of the
# efficiencies and the source of the "approx" start.
check_groups <- function(groups, N) {
  if (is.null(groups)) return(NULL)
  if (!is.atomic(groups) || is.matrix(groups) || length(groups) != N)
    stop_arg("groups", "must be a vector with one group label per candidate (", N,
             "), not ", describe(groups))
  if (anyNA(groups)) stop_arg("groups", "must not contain NA (entry ", which(is.na(groups))[1], ")")
  labels <- unique(groups)
  list(labels = groups, index = match(groups, labels), count = length(labels))
}

# ---------------------------------------------------------------------------
# The problem as the exchange loop sees it. `score` is the criterion of the
# total information matrix on the scale of the kernels: log det (D),
# trace(W M^-1) (A, I), 1 / max variance (G), the mean absolute
# correlation (alias); `larger` says which way is better.

exchange_problem <- function(X, n, crit, groups, eta, control) {
  pb <- list(X = X, N = nrow(X), p = ncol(X), n = n, crit = crit, control = control,
             larger = crit$name %in% c("D", "G"), grouped = !is.null(groups),
             W = if (crit$name %in% c("A", "I")) crit$W,
             screened = control$screen && is.null(groups) && crit$name %in% c("D", "A", "I"))
  pb$kernel <- if (pb$grouped) "grouped" else switch(crit$name, D = "d", G = "g",
                                                       alias = "alias", "trace")
  if (pb$grouped) pb <- grouped_problem(pb, groups, eta)
  if (pb$screened) pb <- screening_layout(pb)
  pb
}

# Clusters of about ten nearby candidates and their centres, through
# which the screen bounds the exchange gains (see screened_exchange).
screening_layout <- function(pb) {
  cluster <- .Call(candidate_clusters, pb$X, 16L)
  size <- tabulate(cluster)
  pb$clusters <- list(rows = order(cluster), start = c(0L, cumsum(size)),
                      centres = rowsum(pb$X, cluster, reorder = TRUE) / size)
  pb
}

score_value <- function(pb, score) {
  switch(pb$crit$name,
         D = exp(score / pb$p) / pb$n,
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

score_of_matrix <- function(pb, M, Minv = NULL) {
  switch(pb$crit$name,
         D = {
           R <- tryCatch(chol(M), error = function(e) NULL)
           if (is.null(R)) -Inf else 2 * sum(log(diag(R)))
         },
         A = , I = if (is.null(Minv)) Inf else sum(pb$W * Minv),
         G = .Call(crit_impl, M, pb$X, NULL, 3L, FALSE),
         alias = .Call(crit_impl, M, NULL, NULL, 4L, FALSE))
}

inverse_or_null <- function(M) {
  R <- tryCatch(chol(M), error = function(e) NULL)
  if (is.null(R) || min(diag(R)) < 1e-7 * max(diag(R))) return(NULL)
  chol2inv(R)
}

# ---------------------------------------------------------------------------
# Starts.

start_rows <- function(start, approx, pb) {
  if (is.null(start)) return(NULL)
  if (is.character(start)) {
    check_string(start, "start", "approx")
    rows <- efficient_rounding(approx$weights, pb$n)
    if (!nonsingular_rows(pb, rows))
      stop("the rounded approximate design is singular; use another 'start'", call. = FALSE)
    return(rows)
  }
  rows <- check_vector(start, "start", length = per(pb$n, "run"), lower = 1, upper = pb$N,
                       integer = TRUE)
  rows <- as.integer(rows)
  if (!nonsingular_rows(pb, rows))
    stop_arg("start", "gives a design whose information matrix is singular")
  rows
}

nonsingular_rows <- function(pb, rows)
  qr(pb$X[rows, , drop = FALSE], tol = 1e-9)$rank == pb$p

# n distinct rows (with repeats only when n > N) with a nonsingular
# information matrix; after a few unlucky draws, p independent rows taken in
# random order complete by random rows.
random_start <- function(pb) {
  for (attempt in 1:10) {
    rows <- sample.int(pb$N, pb$n, replace = pb$n > pb$N)
    if (nonsingular_rows(pb, rows)) return(rows)
  }
  order <- sample.int(pb$N)
  basis <- order[qr(t(pb$X[order, , drop = FALSE]), tol = 1e-9)$pivot[seq_len(pb$p)]]
  c(basis, sample.int(pb$N, pb$n - pb$p, replace = TRUE))
}

# ---------------------------------------------------------------------------
# The search: every restart runs the exchange to convergence; the best
# final design is kept.

exchange_search <- function(pb, first, restarts) {
  runs <- run_starts(restarts, function(r, progress)
    exchange_run(pb, if (r == 1 && !is.null(first)) first else random_start(pb), r),
    label = "exchange starts")
  best <- NULL
  scores <- numeric(restarts)
  for (r in seq_len(restarts)) {
    run <- runs[[r]]
    scores[r] <- run$score
    if (is.null(best) || improvement(pb, run$score, best$score) > 0) best <- run
    if (pb$control$verbose)
      message(sprintf("restart %d/%d: %d exchanges, %s value %.8g (best %.8g)", r, restarts,
                      run$exchanges, pb$crit$name, score_value(pb, run$score),
                      score_value(pb, best$score)))
  }
  list(best = best, scores = scores)
}

exchange_run <- function(pb, rows, restart) {
  s <- new_state(pb, rows)
  trace <- numeric(pb$control$max_exchanges + 1)
  trace[1] <- s$score
  exchanges <- 0L
  idle <- 0L
  converged <- FALSE
  step <- 0L
  while (exchanges < pb$control$max_exchanges) {
    step <- step + 1L
    T <- rows_to_try(pb, s, step)
    ex <- best_exchange(pb, s, T)
    moved <- ex$acceptable && !is.null(s_new <- apply_exchange(pb, s, ex))
    if (!moved && (idle + 1L >= length_of_round(pb, T))) {
      # Nothing left for this round of runs. A step over every run with an
      # inverse that agrees with one computed afresh has decided already;
      # else a last pass over every run and every candidate from freshly
      # computed matrices decides (the screen is exact there: its bounds
      # come from those matrices too).
      if (length(T) == pb$n && accurate_state(pb, s)) { converged <- TRUE; break }
      s <- refresh_state(pb, s)
      ex <- best_exchange(pb, s, seq_len(pb$n))
      moved <- ex$acceptable && !is.null(s_new <- apply_exchange(pb, s, ex))
      if (!moved) { converged <- TRUE; break }
    }
    if (!moved) { idle <- idle + 1L; next }
    idle <- 0L
    s <- s_new
    exchanges <- exchanges + 1L
    trace[exchanges + 1L] <- s$score
    if (exchanges %% pb$control$refresh == 0) s <- refresh_state(pb, s)
    if (pb$control$verbose && exchanges %% 100 == 0)
      message(sprintf("restart %d: %d exchanges, %s value %.8g", restart, exchanges,
                      pb$crit$name, score_value(pb, s$score)))
  }
  if (!converged) converged <- !best_exchange(pb, refresh_state(pb, s), seq_len(pb$n))$acceptable
  list(rows = sort(s$rows), score = s$score, trace = trace[seq_len(exchanges + 1L)],
       exchanges = exchanges, converged = converged)
}

# The runs whose removal a step considers: all (Fedorov), one after another
# (modified Fedorov), or the k of smallest prediction variance.
rows_to_try <- function(pb, s, step) {
  switch(pb$control$method,
         fedorov = seq_len(pb$n),
         modified = (step - 1L) %% pb$n + 1L,
         kexchange = {
           k <- min(pb$n, pb$control$k %||% max(1L, pb$n %/% 4L))
           order(run_variances(pb, s))[seq_len(k)]
         })
}

# A modified Fedorov round has converged only when none of its n runs moved.
length_of_round <- function(pb, T) if (pb$control$method == "modified") pb$n else 1L

run_variances <- function(pb, s) {
  D <- pb$X[s$rows, , drop = FALSE]
  if (pb$grouped) D <- pb$Xk[s$rows, , drop = FALSE]
  Minv <- s$Minv %||% inverse_or_null(s$M)
  rowSums((D %*% Minv) * D)
}

# ---------------------------------------------------------------------------
# The state of one exchange run: the rows, the total information matrix M,
# its inverse (kept by rank-one updates), the score and, when the
# candidates are screened, `terms`: each candidate's variance d and (A, I)
# x' M^-1 W M^-1 x, updated from the same rank-one terms.

new_state <- function(pb, rows) {
  if (pb$grouped) return(grouped_state(pb, rows))
  M <- crossprod(pb$X[rows, , drop = FALSE])
  Minv <- inverse_or_null(M)
  if (is.null(Minv)) stop("the start has a singular information matrix", call. = FALSE)
  s <- list(rows = rows, M = M, Minv = Minv)
  s$score <- score_of_matrix(pb, M, Minv)
  with_gains(pb, s)
}

with_gains <- function(pb, s) {
  if (!pb$screened) return(s)
  s$terms <- .Call(variance_terms, pb$X, s$Minv, if (pb$crit$name != "D") pb$W)
  s
}

refresh_state <- function(pb, s) {
  if (pb$grouped) return(s)
  M <- crossprod(pb$X[s$rows, , drop = FALSE])
  Minv <- inverse_or_null(M)
  if (is.null(Minv)) return(s)
  with_gains(pb, list(rows = s$rows, M = M, Minv = Minv, score = score_of_matrix(pb, M, Minv)))
}

# Whether the rank-one updates have kept the inverse to within 1e-10 of
# one computed from the runs (the information matrix itself is summed
# afresh at every exchange).
accurate_state <- function(pb, s) {
  if (pb$grouped) return(TRUE)
  fresh <- inverse_or_null(s$M)
  !is.null(fresh) && max(abs(fresh - s$Minv)) <= 1e-10 * max(abs(fresh))
}

# The kernel's change of the criterion for every run in `idx` (rows of X)
# and every candidate (row of X); positive is better except for grouped
# designs, whose kernel gives the criterion after the exchange.
kernel_values <- function(pb, s, idx, X) {
  switch(pb$kernel,
         d = .Call(d_delta, idx, X, s$Minv),
         trace = if (pb$crit$name == "A" && is.null(pb$crit$H)) .Call(a_delta, idx, X, s$Minv)
                 else .Call(i_delta, idx, X, pb$W, NULL, s$Minv),
         g = .Call(g_delta, idx, X, NULL, s$Minv),
         alias = .Call(alias_delta, idx, X, s$M, NULL))
}

# The best entry of a kernel result over the runs T (positions in the
# design) and the candidate rows `cand`, with the score it leads to.
pick_exchange <- function(pb, s, values, T, cand, after = FALSE) {
  j <- if (after && !pb$larger) which.min(values) else which.max(values)
  if (length(j) == 0) return(list(acceptable = FALSE, gain = -Inf))
  gain <- values[j]
  new <- if (after) gain else switch(pb$crit$name, D = s$score + log1p(gain),
                                     G = s$score + gain, s$score - gain)
  list(t = T[(j - 1L) %% length(T) + 1L], i = cand[(j - 1L) %/% length(T) + 1L],
       gain = gain, score = new,
       acceptable = is.finite(new) && improvement(pb, new, s$score) > pb$control$tolerance)
}

best_exchange <- function(pb, s, T) {
  if (pb$grouped) return(grouped_exchange(pb, s, T))
  if (pb$screened) return(screened_exchange(pb, s, T))
  pick_exchange(pb, s, kernel_values(pb, s, s$rows[T], pb$X), T, seq_len(pb$N))
}

# Exchange values for the runs T against the candidate rows `cand` only:
# the kernel sees the design rows followed by those candidates.
exchange_among <- function(pb, s, T, cand) {
  rows <- c(s$rows, cand)
  pick_exchange(pb, s, kernel_values(pb, s, T, pb$X[rows, , drop = FALSE]), T, rows)
}

# Candidate screening. An exchange can only be the best one when it beats
# the best exchange found so far, so the kernel first scores the most
# promising candidate, then only the runs and candidates whose upper bound
# on the gain beats that exchange (or the tolerance): the best exchange is
# the one the full kernel would find, at a fraction of the kernel's work.
# The bounds (derived below) come from native code: coarse_gain_bound()
# from each candidate's own terms, screen_candidates() then also through
# clusters of nearby candidates.
screened_exchange <- function(pb, s, T) {
  runs <- run_terms(pb, s, T)
  coarse <- .Call(coarse_gain_bound, s$terms, runs$terms)
  top <- which.max(coarse)
  first <- exchange_among(pb, s, T, top)
  needed <- switch(pb$crit$name, D = expm1(pb$control$tolerance),
                   pb$control$tolerance * abs(s$score))
  floor <- max(first$gain, needed)
  # The kernel rounds terms of the size `scale`; the margin keeps every
  # candidate whose gain could reach the floor within that rounding.
  level <- floor - 1e-9 * max(abs(coarse[top]), abs(floor), runs$scale)
  chosen <- .Call(screen_candidates, s$terms, runs$terms, level, coarse, pb$X, s$Minv, pb$W,
                  pb$clusters, runs$directions)
  keep <- chosen[[1]][chosen[[1]] != top]
  if (length(chosen[[2]]) == 0 || length(keep) == 0) return(first)
  second <- exchange_among(pb, s, T[chosen[[2]]], keep)
  # Of equal gains the full kernel's pass takes the lower candidate row.
  if (second$gain > first$gain || (second$gain == first$gain && second$i < first$i)) second
  else first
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

# Makes the exchange, or returns NULL when the updated design turns out not
# to be better after all (rounding in the kernel's closed form near a
# singular design).
apply_exchange <- function(pb, s, ex) {
  if (pb$grouped) return(grouped_apply(pb, s, ex))
  rows <- s$rows
  rows[ex$t] <- ex$i
  x_in <- pb$X[ex$i, ]
  x_out <- pb$X[s$rows[ex$t], ]
  # Adding first keeps the intermediate matrix nonsingular.
  Minv1 <- .Call(rank1_update, s$Minv, x_in, 1)
  Minv <- if (!is.null(Minv1)) .Call(rank1_update, Minv1, x_out, -1)
  M <- crossprod(pb$X[rows, , drop = FALSE])
  fresh <- is.null(Minv)
  if (fresh) Minv <- inverse_or_null(M)
  if (is.null(Minv)) return(NULL)
  score <- switch(pb$crit$name, D = ex$score, A = , I = sum(pb$W * Minv),
                  score_of_matrix(pb, M))
  if (!(improvement(pb, score, s$score) > 0)) return(NULL)
  new <- list(rows = rows, M = M, Minv = Minv, score = score)
  if (!pb$screened) return(new)
  if (fresh) return(with_gains(pb, new))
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

# ---------------------------------------------------------------------------
# Designs in groups. Group g with n_g runs X_g adds X_g' V^-1 X_g with
# V^-1 = I - eta / (1 + n_g eta) J; the kernel gets V^-1 for the group's
# size, one more and one fewer. A and I run as A on the candidates
# transformed by a factor of W (trace(W M^-1) = trace(M~^-1) for
# x~ = R^-T x, W = R'R).

grouped_problem <- function(pb, groups, eta) {
  pb$grp <- groups$index
  pb$G <- groups$count
  pb$labels <- groups$labels
  pb$eta <- eta
  pb$vinv <- lapply(0:(pb$n + 1), function(size)
    diag(nrow = size) - eta / (1 + size * eta) * matrix(1, size, size))
  pb$code <- criterion_code[[pb$crit$name]]
  pb$Xk <- pb$X
  if (pb$crit$name %in% c("A", "I")) {
    R <- tryCatch(chol(pb$W), error = function(e) NULL)
    if (is.null(R))
      stop("designs in groups with the ", pb$crit$name, " criterion need a positive definite ",
           if (pb$crit$name == "A") "H H'" else "'region'", call. = FALSE)
    pb$Xk <- pb$X %*% backsolve(R, diag(pb$p))
    pb$code <- 0L
  }
  pb
}

# The group design matrices, their shares of the information matrix and
# the kernel's weight matrices, for the rows `rows` of X.
group_parts <- function(pb, rows, X) {
  n <- length(rows)
  h <- pb$grp[rows]
  members <- split(seq_len(n), factor(h, levels = seq_len(pb$G)))
  sizes <- lengths(members, use.names = FALSE)
  pos <- integer(n)
  pos[unlist(members, use.names = FALSE)] <- sequence(sizes)
  used <- which(sizes > 0)
  designs <- shares <- vector("list", pb$G)
  designs[used] <- lapply(members[used], function(m) X[rows[m], , drop = FALSE])
  shares[used] <- lapply(used, function(g)
    crossprod(designs[[g]], pb$vinv[[sizes[g] + 1]] %*% designs[[g]]))
  weights <- vector("list", 3 * pb$G)
  weights[3 * seq_len(pb$G) - 2] <- pb$vinv[sizes + 1]
  weights[3 * seq_len(pb$G) - 1] <- pb$vinv[sizes + 2]
  larger <- which(sizes > 1)
  weights[3 * larger] <- pb$vinv[sizes[larger]]
  list(pos = pos, designs = designs, shares = shares, weights = weights,
       M = Reduce(`+`, shares[used]))
}

grouped_state <- function(pb, rows) {
  s <- c(list(rows = rows), group_parts(pb, rows, pb$Xk))
  s$score <- switch(pb$crit$name,
                    A = , I = {
                      Minv <- inverse_or_null(s$M)
                      if (is.null(Minv)) Inf else sum(diag(Minv))
                    },
                    score_of_matrix(pb, s$M))
  s
}

grouped_exchange <- function(pb, s, T) {
  values <- .Call(delta_eta, s$rows[T], pb$Xk, s$M, s$pos[T], pb$code, s$score, pb$grp,
                  s$weights, s$designs, s$shares)
  pick_exchange(pb, s, values, T, seq_len(pb$N), after = TRUE)
}

grouped_apply <- function(pb, s, ex) {
  rows <- s$rows
  rows[ex$t] <- ex$i
  new <- grouped_state(pb, rows)
  if (!(improvement(pb, new$score, s$score) > 0)) return(NULL)
  new
}

group_information <- function(pb, rows) group_parts(pb, rows, pb$X)$M

# ---------------------------------------------------------------------------
# The result.

new_exact_design <- function(rows, problem, crit, pb, call) {
  rows <- sort(as.integer(rows))
  X <- problem$X
  grouped <- !is.null(pb) && pb$grouped
  M <- if (grouped) group_information(pb, rows) else crossprod(X[rows, , drop = FALSE])
  dimnames(M) <- list(colnames(X), colnames(X))
  values <- values_of_matrix(M / length(rows), crit, X)
  runs <- data.frame(row = rows, problem$candidates[rows, , drop = FALSE],
                     row.names = NULL, check.names = FALSE)
  if (grouped) {
    runs$group <- pb$labels[rows]
    runs <- runs[order(pb$grp[rows], rows), , drop = FALSE]
    rownames(runs) <- NULL
  }
  distinct <- sort(unique(rows))
  structure(list(
    rows = rows, n = length(rows), design = runs,
    support = data.frame(row = distinct, problem$candidates[distinct, , drop = FALSE],
                         count = tabulate(match(rows, distinct)),
                         row.names = NULL, check.names = FALSE),
    criterion = crit, value = values[["value"]], loss = values[["loss"]],
    information = M, efficiency = NA_real_,
    groups = if (grouped) list(labels = pb$labels, eta = pb$eta),
    exchanges = 0L, trace = values[["value"]], restarts = 0L,
    restart_values = numeric(), status = "rounded",
    X = X, candidates = problem$candidates, model = problem$model, call = call),
    class = "exact_design")
}
