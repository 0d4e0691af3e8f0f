# Exact designs: n runs at candidate points, repeats allowed, improved by
# exchanging one run for one candidate at a time.

#' Settings for exact designs
#'
#' The exchange algorithm behind \code{\link{exact_design}} and its stopping
#' rule.
#'
#' @param method \code{"fedorov"} (default): every step makes the best
#'   exchange over all pairs of a run and a candidate; \code{"modified"}: the
#'   design's distinct points are taken in turn, a run at each exchanged for
#'   its best candidate when that improves the design (modified Fedorov); \code{"kexchange"}: every step
#'   makes the best exchange among the \code{k} runs of smallest prediction
#'   variance. Every method ends with a check over all runs and candidates,
#'   from matrices computed afresh; a start has converged when that check
#'   finds no exchange that improves the design by more than
#'   \code{tolerance}.
#' @param tolerance an exchange is made only when it changes the runs (a run
#'   at its own point is no exchange), leaves the information matrix
#'   nonsingular and improves the criterion, computed afresh from the runs,
#'   by more than this amount relative to the criterion's own size (for D,
#'   of the determinant). When the best exchange by the kernel fails this,
#'   the next best is tried.
#' @param max_exchanges largest number of exchanges from one start.
#' @param refresh the screen's per-candidate terms are updated by rank-two
#'   steps and recomputed from the runs after this many exchanges, to keep
#'   rounding errors from building up (the information matrix, its inverse
#'   and the criterion are computed afresh at every exchange).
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
    max_exchanges = check_memory(check_count(max_exchanges, "max_exchanges", lower = 0),
                                 "max_exchanges", 8 * (max_exchanges + 1)),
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
#' Every step works on the distinct points of the design and their counts,
#' so many runs on few candidates (n = 100000 on 11 candidates) cost little
#' more per step than few runs. \code{n} and \code{restarts} are checked
#' against the free memory before anything is allocated. The status is
#' \code{"converged"} only when the final check over every run and every
#' candidate found no improving exchange.
#'
#' Groups (\code{groups}): \code{groups} gives one label per candidate, and
#' all the runs at candidates with the same label share one random effect,
#' whose variance is \code{eta} times the error variance. With the label of
#' a candidate taken from the level of a hard-to-change factor, all runs at
#' that level form one group, however many runs the design puts there: the
#' groups are fixed by the candidates, not chosen by the search (the design
#' does not split a level into several whole plots). A group with
#' \eqn{n_g} runs \eqn{X_g} adds \eqn{X_g' V_g^{-1} X_g} to the
#' information matrix, \eqn{V_g = I + \eta J}.
#'
#' @inheritParams approx_design
#' @param n the number of runs, at least the number of parameters p.
#' @param start \code{NULL} (random starts of n distinct rows with a
#'   nonsingular information matrix), \code{"approx"} (the first start
#'   rounds the optimal approximate design with \code{\link{round_design}};
#'   a random start instead, with a warning, when that cannot estimate the
#'   model) or a vector of n candidate rows for the first start; the other
#'   restarts are random.
#' @param restarts the number of starts.
#' @param groups for designs in groups: one group label per candidate; all
#'   runs at candidates of one label share one random effect.
#' @param eta the ratio of the group (random block, whole-plot) variance to
#'   the error variance (0: independent runs).
#' @param blocks for a design in blocks: the number of blocks (the runs
#'   shared out as evenly as possible) or the block sizes, which add up to
#'   \code{n}. Runs are positions in blocks: the search moves a run's point
#'   within its block and swaps points between blocks.
#' @param block_effects \code{"fixed"} (default for blocks): one parameter
#'   per block beyond the first joins the model, whose intercept stays;
#'   the block effects sum to zero, so the intercept is the average
#'   block's level, and the information of the model's p parameters
#'   (\code{information}, \code{value}, efficiencies) is
#'   \eqn{X'(I - P_C)X} for the sum-to-zero block columns C (see
#'   \code{\link{summary.exact_design}}); the search compares designs by
#'   \eqn{X'X - \sum_{b \ge 2} X_b' 1 1' X_b / n_b}, the same information
#'   with the intercept at the first block's level, which adds up over the
#'   blocks and orders designs alike under D (under A, I and G the
#'   \code{trace} and \code{restart_values} are on that scale);
#'   \code{"random"}: each block has a random effect of variance
#'   \code{eta} times the error variance, and the information is
#'   \eqn{\sum_b X_b' (I + \eta J)^{-1} X_b}.
#' @param whole_plots,whole_plot_sizes for a split-plot design: the number
#'   of whole plots (runs shared out as evenly as possible) or their sizes,
#'   which add up to \code{n}. Within a whole plot the factors
#'   \code{hard_to_change} keep one setting; each whole plot has its own
#'   random effect (variance \code{eta} times the error variance), so two
#'   whole plots at the same setting are two independent plots. The search
#'   alternates changes of a whole plot's setting (all its runs move
#'   together, keeping their other factors), changes of single runs within
#'   their plot, and swaps of runs' easy-to-change settings between plots.
#' @param hard_to_change the names of the hard-to-change factors (columns
#'   of \code{candidates}) of a split-plot design.
#' @param fixed runs already made, which enter the information matrix but
#'   are never exchanged: candidate rows, or a data frame of runs with the
#'   factor columns of \code{candidates} (for a model given as a matrix
#'   without candidates: its columns), whose points need not be candidates.
#'   A column \code{block} (designs in blocks) or \code{whole_plot}
#'   (split-plot designs) places them: a label of a new block or plot
#'   (\code{1}, \code{2}, ...) puts them in it, other labels make blocks
#'   or plots of their own. Without that column, fixed runs form one block
#'   of their own (labelled 0), or each its own whole plot. \code{n} counts
#'   the new runs. The columns \code{row}, \code{fixed} and \code{run} of a
#'   design's own run table are ignored, so runs of one design can be fixed
#'   in another.
#' @param max_repeats the largest number of runs at one candidate: one
#'   number or one per candidate (\code{Inf}: no cap); 1 gives a design
#'   without repeated points. Fixed runs at a candidate count against its
#'   cap.
#' @param control exchange settings made by \code{\link{exchange_control}}
#'   (for branch and bound: \code{\link{bnb_control}}).
#' @param method \code{"exchange"} (default) or \code{"branch-and-bound"}:
#'   the design proven optimal within \code{bnb_control()$gap} by branch and
#'   bound (D, A and I; see \code{\link{bnb_control}}); its result also has
#'   \code{upper_bound}, \code{gap}, \code{nodes} and \code{optimal}.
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
#'   \code{control} and \code{call}. Designs in blocks or whole plots, or
#'   with fixed runs or caps, have one row per run in \code{design} with
#'   a column \code{block} or \code{whole_plot} and, with fixed runs, a
#'   logical column \code{fixed} (the candidate row is \code{NA} for fixed
#'   runs away from the candidates); \code{n} counts all runs, of which
#'   \code{n_new} are new and \code{n_fixed} fixed; \code{rows} are the
#'   candidate rows of the new runs; \code{run_X} the model rows of the
#'   runs in the order of \code{design}; \code{block_effects}
#'   (\code{"fixed"} or \code{"random"}, \code{NULL} without blocks) and
#'   \code{eta} (the variance ratio used, \code{NULL} when there is no
#'   random effect) say how the information was computed. For these designs
#'   the \code{control} settings \code{method}, \code{k}, \code{refresh}
#'   and \code{screen} do not apply (the search is the one described
#'   above), and \code{start} must be \code{NULL}.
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
#' # the runs at each of the three levels of x1 share one random effect
#' # (one group per level of x1, whatever the number of runs there)
#' split <- exact_design(~ x1 + x2 + I(x2^2), candidate_grid(x1 = 3, x2 = 5), n = 12,
#'                       groups = rep(1:3, times = 5), eta = 1)
#' split$design
#' # a two-level screening design for four factors in two blocks (days) of 4 runs
#' set.seed(2)
#' days <- exact_design(~ x1 + x2 + x3 + x4,
#'                      candidate_grid(x1 = 2, x2 = 2, x3 = 2, x4 = 2), n = 8, blocks = 2)
#' days$design
#' # a response surface in temperature (hard to change), pressure and time:
#' # 6 whole plots (oven settings) of 4 runs each
#' oven <- candidate_grid(temp = 3, pressure = 3, time = 3)
#' rs <- exact_design(~ (temp + pressure + time)^2 + I(temp^2) + I(pressure^2) + I(time^2),
#'                    oven, n = 24, whole_plots = 6, hard_to_change = "temp", eta = 1,
#'                    restarts = 3)
#' summary(rs)
#' # a 2^2 factorial already run, augmented by 5 runs to a central composite design
#' factorial <- data.frame(x1 = c(-1, 1, -1, 1), x2 = c(-1, -1, 1, 1))
#' ccd_points <- data.frame(x1 = c(-1.414, 1.414, 0, 0, 0), x2 = c(0, 0, -1.414, 1.414, 0))
#' ccd <- exact_design(~ (x1 + x2)^2 + I(x1^2) + I(x2^2), rbind(factorial, ccd_points),
#'                     n = 5, fixed = factorial, max_repeats = 1, restarts = 2)
#' ccd$design
#' @export
exact_design <- function(model, candidates = NULL, n, criterion = "D", ..., start = NULL,
                         restarts = 10, groups = NULL, eta = 1, blocks = NULL,
                         block_effects = NULL, whole_plots = NULL, whole_plot_sizes = NULL,
                         hard_to_change = NULL, fixed = NULL, max_repeats = NULL,
                         control = exchange_control(), method = "exchange") {
  call <- match.call()
  if (!identical(method, "exchange")) return(branch_bound_design(method, model, candidates, if (!missing(n)) n, criterion, list(...), restarts, max_repeats, control, call, list(start = start, groups = groups, blocks = blocks, block_effects = block_effects, whole_plots = whole_plots, whole_plot_sizes = whole_plot_sizes, hard_to_change = hard_to_change, fixed = fixed)))
  if (inherits(candidates, "factor_space")) {
    refuse_on_space(list(blocks = blocks, block_effects = block_effects,
                         whole_plots = whole_plots, whole_plot_sizes = whole_plot_sizes,
                         hard_to_change = hard_to_change, fixed = fixed,
                         max_repeats = max_repeats))
    return(coordinate_design(model, candidates, if (!missing(n)) n, criterion,
                             uniform_region(list(...), model, candidates),
                             start, restarts, groups, control, call))
  }
  problem <- design_problem(model, candidates)
  X <- problem$X
  crit <- criterion_setup(criterion, uniform_region(list(...), model, candidates), X, "exact_design")
  if (missing(n)) stop_arg("n", "(the number of runs) must be given")
  n <- check_run_memory(check_count(n, "n"), "n", X, problem$candidates)
  if (n < ncol(X) && is.null(fixed))
    stop_arg("n", "must be at least the number of parameters p = ", ncol(X),
             " (fewer runs cannot estimate the model), not ", n)
  restarts <- check_memory(check_count(restarts, "restarts"), "restarts", 16 * restarts)
  control <- check_exchange_control(control)
  check_full_rank(X)
  if (crit$name == "alias" && ncol(X) < 2)
    stop("the alias criterion needs a model with at least two parameters", call. = FALSE)
  check_layout_arguments(groups, blocks, whole_plots, whole_plot_sizes, hard_to_change,
                         block_effects, !missing(eta), start)
  if (structured_requested(blocks, whole_plots, whole_plot_sizes, fixed, max_repeats)) {
    if (!is.null(groups)) stop_arg("groups", "cannot be combined with 'fixed' or 'max_repeats'")
    return(layout_design(problem, crit, n, restarts, control, call, start,
                         check_number(eta, "eta", 0, Inf), blocks, block_effects, whole_plots,
                         whole_plot_sizes, hard_to_change, fixed, max_repeats))
  }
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
  design$eta <- if (!is.null(groups)) pb$eta
  if (!is.null(approx) && crit$name %in% c("D", "A", "I", "G"))
    design$efficiency <- certified_ratio(efficiency(design, approx), approx)
  if (!search$best$converged)
    warning("the best start stopped at max_exchanges = ", control$max_exchanges,
            " before its exchanges converged", call. = FALSE)
  design
}

# Sizes are checked against the memory the machine has before anything is
# allocated: an absurd n fails at once, naming the argument, instead of
# after minutes of work.
check_memory <- function(value, name, bytes) {
  force(value)  # its own checks come first
  available <- available_memory()
  if (bytes > available)
    stop_arg(name, "= ", format(value, big.mark = ",", scientific = FALSE), " would need about ",
             format_bytes(bytes), " of memory, more than the ", format_bytes(available),
             " available")
  value
}

# What n runs need: their rows, the rows of the result's data frame and,
# at the largest, a run by column matrix of the runs (for the rounding's
# and the summaries' model matrices).
check_run_memory <- function(n, name, X, candidates) {
  columns <- ncol(X) + (if (is.null(candidates)) 0 else ncol(candidates)) + 4
  check_memory(n, name, 8 * as.numeric(n) * columns)
}

# Free memory in bytes (Linux: MemAvailable of /proc/meminfo), Inf where
# the system does not say.
available_memory <- function() {
  info <- tryCatch(suppressWarnings(readLines("/proc/meminfo", n = 10L)),
                   error = function(e) character())
  line <- grep("^MemAvailable:", info, value = TRUE)
  kb <- suppressWarnings(as.numeric(sub("^MemAvailable:[[:space:]]*([0-9]+).*", "\\1", line)))
  if (length(kb) == 1 && is.finite(kb) && kb > 0) kb * 1024 else Inf
}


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
  rows
}

# Whether the runs estimate the model: the same test as every exchange's.
nonsingular_rows <- function(pb, rows) !is.null(scaled_cholesky(information_of(pb, rows)))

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
  best_of_starts(restarts,
                 function(r) exchange_run(pb, if (r == 1 && !is.null(first)) first else random_start(pb), r),
                 better = function(a, b) improvement(pb, a, b) > 0,
                 value_of = function(score) score_value(pb, score),
                 crit_name = pb$crit$name, verbose = pb$control$verbose, label = "exchange starts")
}

# One start. Every exchange made changes the multiset of runs, keeps the
# design nonsingular and improves the criterion computed afresh by more
# than the tolerance (relative to the criterion's size), so no exchange is
# ever undone and the search cannot cycle. It ends with the full check:
# every run against every candidate, from matrices computed afresh;
# `converged` is TRUE exactly when that check found no such exchange.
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

new_state <- function(pb, rows) {
  if (pb$grouped) return(grouped_state(pb, rows))
  s <- with_points(pb, list(rows = rows))
  s$M <- information_of(pb, rows, s$counts)
  fresh <- fresh_score(pb, s$M)
  if (is.null(fresh)) stop("the start has a singular information matrix", call. = FALSE)
  s$Minv <- fresh$Minv
  s$score <- fresh$score
  with_gains(pb, s)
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
  s <- c(with_points(pb, list(rows = rows)), group_parts(pb, rows, pb$Xk))
  s$score <- switch(pb$crit$name,
                    A = , I = {
                      Minv <- inverse_or_null(s$M)
                      if (is.null(Minv)) Inf else sum(diag(Minv))
                    },
                    score_of_matrix(pb, s$M))
  s
}

grouped_apply <- function(pb, s, ex) {
  rows <- s$rows
  rows[ex$t] <- ex$i
  new <- grouped_state(pb, rows)
  if (is.null(scaled_cholesky(new$M)) ||
      !(improvement(pb, new$score, s$score) > pb$control$tolerance)) return(NULL)
  new
}

# ---------------------------------------------------------------------------
# The result.

new_exact_design <- function(rows, problem, crit, pb, call) {
  rows <- sort(as.integer(rows))
  X <- problem$X
  grouped <- !is.null(pb) && pb$grouped
  M <- if (grouped) group_parts(pb, rows, X)$M else information_of(list(X = X, N = nrow(X)), rows)
  dimnames(M) <- list(colnames(X), colnames(X))
  values <- if (crit$name == "alias") {
    # Invariant to the columns' scales: evaluated as a correlation matrix.
    d <- sqrt(diag(M))
    values_of_matrix(M / tcrossprod(d) / length(rows), crit, X)
  } else values_of_matrix(M / length(rows), crit, X)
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
