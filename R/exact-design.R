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
#' A search stopped by Ctrl-C returns the best design found so far with status
#' \code{"interrupted"} (and a warning); a design in blocks or whole plots
#' whose information matrix is singular has status \code{"singular"}.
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
#' On a \code{\link{factor_space}} the runs are improved by coordinate
#' exchange; a \code{\link{glm_model}} or \code{\link{nonlinear_model}} at
#' a single guess or with a pseudo-Bayesian prior goes there too, each
#' coordinate searched on a grid with local refinement, and its status says
#' that no move among the points checked improves the criterion (see
#' \code{\link{factor_space}} and \code{\link{glm_model}}).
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
#'   in another. The information matrix is that of all the runs, fixed and
#'   new, and the criterion value is that of all the runs per run. With
#'   \code{constraints} (and with \code{method = "branch-and-bound"}) the
#'   limits are those of the new runs: the budget and the group totals count
#'   the n new runs only (a run already made costs nothing now and belongs
#'   to no group total), while a cap (\code{max_repeats},
#'   \code{max_weight}) holds every run at a candidate, the fixed runs there
#'   included, so the new runs have the room the fixed ones leave (fixed
#'   runs away from the candidates take none). The exchange then moves the
#'   new runs only, within the limits; branch and bound pins the fixed runs'
#'   counts (see \code{\link{bnb_control}}).
#' @param max_repeats the largest number of runs at one candidate: one
#'   number or one per candidate (\code{Inf}: no cap); 1 gives a design
#'   without repeated points. Fixed runs at a candidate count against its
#'   cap. Without blocks, whole plots and fixed runs (or with fixed runs and
#'   \code{constraints}), the caps are limits of the exchange (as with
#'   \code{constraints}), whose settings apply, and the result holds them
#'   as \code{max_repeats}.
#' @param constraints resource limits made by \code{\link{design_constraints}}:
#'   \code{cost} (one per candidate) with \code{budget}, the largest
#'   average cost of a run, as for approximate designs (so the n runs
#'   together cost at most \code{n * budget});
#'   \code{groups} with \code{group_totals}, the shares of the n runs in
#'   each group (each times n a whole number); \code{max_weight}, at most
#'   \code{floor(max_weight * n)} runs at one candidate (with
#'   \code{max_repeats}, the smaller cap holds). Every start meets the limits
#'   and no exchange that breaks one is made; when no n-run design can meet
#'   them (the cheapest within the group totals and caps costs more than the
#'   budget, or the caps leave too little room), the result has status
#'   \code{"infeasible"}, no runs and the \code{reason}, with a warning. Not
#'   with \code{groups}, \code{blocks} or whole plots. With \code{fixed},
#'   the limits are those of the n new runs (see \code{fixed}), judged on
#'   the new runs the result returns, and \code{start} must be \code{NULL}.
#'   The result then holds \code{limits} and \code{cost} (the new runs'
#'   total cost). Branch and bound reads the same limits (see
#'   \code{\link{bnb_control}}).
#' @param control exchange settings made by \code{\link{exchange_control}}
#'   (for branch and bound: \code{\link{bnb_control}}).
#' @param method \code{"exchange"} (default) or \code{"branch-and-bound"}:
#'   the design proven optimal within \code{bnb_control()$gap} by branch and
#'   bound (D, A and I; see \code{\link{bnb_control}}), with
#'   \code{max_repeats}, \code{constraints} and \code{fixed} (without a
#'   \code{block} or \code{whole_plot} column) as for the exchange; its
#'   result also has \code{upper_bound}, \code{gap}, \code{nodes} and
#'   \code{optimal}.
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
#'   with fixed runs (caps alongside), have one row per run in \code{design} with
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
#' # the same 5 new runs when the axial points cost twice as much as the centre
#' # and the 5 may cost at most 8
#' set.seed(3)
#' ccd_budget <- exact_design(~ (x1 + x2)^2 + I(x1^2) + I(x2^2), rbind(factorial, ccd_points),
#'                            n = 5, fixed = factorial, max_repeats = 2, restarts = 2,
#'                            constraints = design_constraints(
#'                              cost = c(1, 1, 1, 1, 2, 2, 2, 2, 1), budget = 8 / 5))
#' ccd_budget$design
#' ccd_budget$cost
#' @export
exact_design <- function(model, candidates = NULL, n, criterion = "D", ..., start = NULL,
                         restarts = 10, groups = NULL, eta = 1, blocks = NULL,
                         block_effects = NULL, whole_plots = NULL, whole_plot_sizes = NULL,
                         hard_to_change = NULL, fixed = NULL, max_repeats = NULL,
                         constraints = NULL, control = exchange_control(), method = "exchange") {
  call <- match.call()
  if (!identical(method, "exchange"))
    return(branch_bound_design(method, model, candidates, if (!missing(n)) n, criterion,
                               list(...), restarts, max_repeats, constraints, control, call,
                               list(start = start, groups = groups, blocks = blocks,
                                    block_effects = block_effects, whole_plots = whole_plots,
                                    whole_plot_sizes = whole_plot_sizes,
                                    hard_to_change = hard_to_change, fixed = fixed)))
  if (inherits(candidates, "factor_space")) {
    refuse_on_space(list(blocks = blocks, block_effects = block_effects,
                         whole_plots = whole_plots, whole_plot_sizes = whole_plot_sizes,
                         hard_to_change = hard_to_change, fixed = fixed,
                         max_repeats = max_repeats, constraints = constraints))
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
  # Caps on a plain design, and resource limits, are limits of the exchange.
  limits <- NULL
  caps_only <- !is.null(max_repeats) && is.null(groups) &&
    !structured_requested(blocks, whole_plots, whole_plot_sizes, fixed, NULL)
  if (!is.null(constraints) || caps_only) {
    if (!is.null(constraints)) refuse_limits_with(groups, blocks, whole_plots, whole_plot_sizes)
    if (!is.null(fixed))
      return(fixed_limits_design(problem, crit, n, fixed, max_repeats, constraints, restarts,
                                 control, start, call))
    limits <- exact_constraints(constraints, X, n, max_repeats)
    if (!is.null(limits$infeasible))
      return(infeasible_exact_design(limits$infeasible, n, crit, limits, call))
    max_repeats <- NULL
  }
  if (structured_requested(blocks, whole_plots, whole_plot_sizes, fixed, max_repeats)) {
    if (!is.null(groups)) stop_arg("groups", "cannot be combined with 'fixed' or 'max_repeats'")
    return(layout_design(problem, crit, n, restarts, control, call, start,
                         check_number(eta, "eta", 0, Inf), blocks, block_effects, whole_plots,
                         whole_plot_sizes, hard_to_change, fixed, max_repeats))
  }
  pb <- exchange_problem(X, n, crit, check_groups(groups, nrow(X)),
                         check_number(eta, "eta", 0, Inf), control, limits)
  approx <- if (identical(start, "approx")) approx_reference(problem, crit)
  first <- start_rows(start, approx, pb)
  search <- exchange_search(pb, first, restarts)
  design <- new_exact_design(search$best$rows, problem, crit, pb, call)
  if (!is.null(limits)) design <- with_limits(design, limits)
  design <- with_search_report(design, search, pb, restarts, control)
  design$eta <- if (!is.null(groups)) pb$eta
  if (!is.null(approx) && crit$name %in% c("D", "A", "I", "G"))
    design$efficiency <- certified_ratio(efficiency(design, approx), approx)
  warn_search_end(search, control)
  design
}

# What the exchange search did, on the design it returned.
with_search_report <- function(design, search, pb, restarts, control) {
  design$status <- search_status(search$best)
  design$exchanges <- search$best$exchanges
  design$trace <- score_value(pb, search$best$trace)
  design$restarts <- restarts
  design$restart_values <- score_value(pb, ifelse(is.finite(search$scores), search$scores, NA))
  design$control <- control
  design
}

warn_search_end <- function(search, control) {
  if (isTRUE(search$best$interrupted))
    warning("the search was interrupted: the design is the best found so far", call. = FALSE)
  else if (!search$best$converged)
    warning("the best start stopped at max_exchanges = ", control$max_exchanges,
            " before its exchanges converged", call. = FALSE)
}

refuse_limits_with <- function(groups, blocks, whole_plots, whole_plot_sizes) {
  given <- c(groups = !is.null(groups), blocks = !is.null(blocks),
             whole_plots = !is.null(whole_plots) || !is.null(whole_plot_sizes))
  if (any(given))
    stop_arg("constraints", "cannot be combined with '", names(given)[given][1], "'")
}

# Runs already made next to n new runs under resource limits: the exchange
# of the new runs only, the fixed runs pinned (see pinned_exchange()), the
# limits those of the new runs (see limits_with_fixed()). The result has the
# form of every design with fixed runs (new_layout_design()).
fixed_limits_design <- function(problem, crit, n, fixed, max_repeats, constraints, restarts,
                                control, start, call) {
  if (!is.null(start))
    stop_arg("start", "must be NULL for designs with fixed runs (their starts are random and ",
             "respect the limits)")
  fixed <- fixed_runs(fixed, problem, problem$model)
  layout <- structured_layout(n, problem, fixed, NULL, NULL, NULL, NULL, NULL, NULL)
  X <- problem$X
  total <- n + nrow(fixed$X)
  if (total < ncol(X))
    stop_arg("n", "gives ", total, " runs in all, fewer than the ", ncol(X), " parameters")
  limits <- limits_with_fixed(exact_constraints(constraints, X, n, max_repeats), fixed)
  if (!is.null(limits$infeasible))
    return(infeasible_exact_design(limits$infeasible, n, crit, limits, call))
  room <- limits
  room$cap <- pmax(limits$cap - limits$fixed_counts, 0)
  run <- pinned_exchange(X, fixed$X, n, crit, room, control, restarts)
  search <- run$search
  rows <- search$best$rows
  sp <- list(layout = layout, Xf = fixed$X, n = n, crit = crit, p = ncol(X), caps = NULL)
  design <- new_layout_design(sp, list(rows = rows[rows <= nrow(X)]), problem, fixed, call)
  design <- with_limits(design, limits)
  design <- with_search_report(design, search, run$pb, restarts, control)
  warn_search_end(search, control)
  design
}

# The limits judged on the returned runs themselves; a design that broke
# one would be a fault of the search, never a result.
with_limits <- function(design, limits) {
  broken <- meets_limits(limits, design$rows, why = TRUE)
  if (!is.null(broken)) stop("the search ended on a design that breaks the limits (", broken,
                             "); please report this", call. = FALSE)
  design$limits <- limits
  design$cost <- if (!is.null(limits$cost)) sum(limits$cost[design$rows])
  if (any(is.finite(limits$cap))) design$max_repeats <- limits$cap
  design
}

search_status <- function(best) {
  if (best$converged) "converged"
  else if (isTRUE(best$interrupted)) "interrupted"
  else "exchange limit reached"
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
