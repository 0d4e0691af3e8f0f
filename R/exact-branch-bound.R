# Exact designs proven optimal: branch and bound over the runs' counts, each
# node bounded by the equivalence-theorem certificate of its relaxation
# (Welch 1982; Ahipasaoglu 2021, Statistics and Computing). The node loop
# and the bound are native (src/branch_bound.cpp); here: the checks, the
# counts' limits from max_repeats and design_constraints(), the first
# incumbent from the exchange search, and the result with its claim.

#' Settings for exact designs proven optimal by branch and bound
#'
#' Used by \code{\link{exact_design}} with \code{method =
#' "branch-and-bound"}.
#'
#' @param gap the relative gap at which the search stops with a proof: the
#'   design is optimal within \code{gap} when its criterion value is at least
#'   \code{1 - gap} times a proven upper bound on the value of every exact
#'   design of the same size under the same limits.
#' @param time_limit seconds after which the search stops and returns the
#'   best design found with its proven gap (status \code{"time limit"}).
#' @param node_limit the largest number of nodes solved.
#' @param constraints resource limits made by \code{\link{design_constraints}}:
#'   \code{cost} with \code{budget} (the largest average cost per run, so
#'   that the n runs cost at most \code{n * budget}), \code{max_weight} and
#'   \code{min_weight} (at most \code{floor(max_weight * n)} and at least
#'   \code{ceiling(min_weight * n)} runs at a candidate), \code{groups} with
#'   \code{group_totals} (the runs of each group, \code{group_totals * n},
#'   which must be whole numbers). Other side constraints are refused.
#'
#'   With runs already made (\code{exact_design(fixed = )}), n counts the
#'   new runs: the budget and the group totals are those of the n new runs
#'   (a fixed run costs nothing now and belongs to no group total), while
#'   the caps (\code{max_repeats}, \code{max_weight}) and the least counts
#'   (\code{min_weight}) hold all the runs at a candidate, fixed ones
#'   included. The fixed runs join the candidates as rows of their own whose
#'   counts are pinned (lower = upper bound) in a group of their own, at no
#'   cost; every node's relaxation is then the approximate design problem
#'   over the weights of all \code{n + f} runs within the node's bounds,
#'   which contains every exact design of the node, so its certified bound
#'   bounds them all. The criterion, the \code{value}, the
#'   \code{upper_bound} and the \code{gap} are those of the information
#'   matrix of all the runs per run; the first incumbent comes from the
#'   exchange of the new runs within the same limits (none with
#'   \code{min_weight}).
#' @param exchange settings of the exchange search that gives the first
#'   incumbent (\code{\link{exchange_control}}).
#' @param verbose print the search's progress every 1000 nodes.
#' @return A list of class \code{"bnb_control"}.
#' @examples
#' bnb_control(gap = 1e-6, time_limit = 10)
#' # 8 runs of a full quadratic on the 3 x 3 grid, proven D-optimal, with a
#' # cost that grows with x1 and at most 2 runs at a point
#' cand <- candidate_grid(x1 = 3, x2 = 3)
#' d <- exact_design(~ (x1 + x2)^2 + I(x1^2) + I(x2^2), cand, n = 8, max_repeats = 2,
#'                   method = "branch-and-bound", restarts = 2,
#'                   control = bnb_control(constraints = design_constraints(
#'                     cost = 2 + cand$x1, budget = 1.9)))
#' d
#' c(d$upper_bound, d$gap)
#' @export
bnb_control <- function(gap = 1e-4, time_limit = 60, node_limit = 1e7, constraints = NULL,
                        exchange = exchange_control(), verbose = FALSE) {
  if (!is.null(constraints) && !inherits(constraints, "design_constraints"))
    stop_arg("constraints", "must be NULL or made by design_constraints(), not ",
             describe(constraints))
  structure(list(gap = check_number(gap, "gap", 0, 1, upper_open = TRUE),
                 time_limit = check_number(time_limit, "time_limit", 0, Inf, lower_open = TRUE,
                                           finite = FALSE),
                 node_limit = check_number(node_limit, "node_limit", 1, Inf, finite = FALSE),
                 constraints = constraints,
                 exchange = check_exchange_control(exchange),
                 verbose = check_flag(verbose, "verbose")),
            class = "bnb_control")
}

#' @export
print.bnb_control <- function(x, ...) {
  cat("Branch-and-bound settings: gap ", format(x$gap), ", time limit ", format(x$time_limit),
      " s, node limit ", format(x$node_limit),
      if (!is.null(x$constraints)) ", with resource limits", "\n", sep = "")
  invisible(x)
}

exact_methods <- c("exchange", "branch-and-bound")

# The hook of exact_design(): every argument the branch and bound does not
# take is refused by name.
branch_bound_design <- function(method, model, candidates, n, criterion, dots, restarts,
                                max_repeats, constraints, control, call, unsupported) {
  check_string(method, "method", exact_methods)
  fixed <- unsupported$fixed
  unsupported$fixed <- NULL
  given <- names(Filter(Negate(is.null), unsupported))
  if (length(given))
    stop_arg(given[1], "is not available with method = \"branch-and-bound\"")
  if (inherits(candidates, "factor_space"))
    stop_arg("candidates", "must be a candidate set (not a factor space) for branch and bound")
  if (inherits(control, "exchange_control")) control <- bnb_control(exchange = control)
  if (!inherits(control, "bnb_control"))
    stop_arg("control", "must be made by bnb_control() for branch and bound, not ",
             describe(control))
  control$constraints <- one_constraints(constraints, control$constraints)
  problem <- design_problem(model, candidates)
  X <- problem$X
  crit <- criterion_setup(criterion, dots, X, "exact_design")
  if (!crit$name %in% c("D", "A", "I"))
    stop_arg("criterion", "must be \"D\", \"A\" or \"I\" for branch and bound, not \"",
             crit$name, "\"")
  if (is.null(n)) stop_arg("n", "(the number of runs) must be given")
  n <- check_run_memory(check_count(n, "n", upper = .Machine$integer.max), "n", X,
                        problem$candidates)
  fixed <- fixed_runs(fixed, problem, problem$model)
  if (!is.null(fixed$labels))
    stop_arg("fixed", "has a '", fixed$label_column, "' column, but branch and bound makes ",
             "designs without blocks or whole plots")
  f <- if (is.null(fixed)) 0L else nrow(fixed$X)
  if (n + f < ncol(X))
    stop_arg("n", "must be at least the number of parameters p = ", ncol(X),
             if (f > 0) paste0(" less the ", f, " fixed runs"),
             " (fewer runs cannot estimate the model), not ", n)
  restarts <- check_count(restarts, "restarts", lower = 0)
  check_full_rank(X)
  limits <- count_limits(X, n, crit, control$constraints,
                         repeat_caps(max_repeats, nrow(X), n, fixed),
                         if (!is.null(fixed)) fixed_counts_of(fixed, nrow(X)))
  started <- elapsed_seconds()
  reason <- infeasible_reason(limits, n)
  if (!is.null(reason)) return(infeasible_design(problem, crit, n, reason, control, call))
  incumbent <- if (is.null(fixed))
    exchange_incumbent(model, candidates, n, criterion, dots, restarts, limits, control)
  else pinned_incumbent(X, fixed$X, n, crit, restarts, limits, control)
  search <- run_branch_bound(X, crit, n, limits, incumbent$counts, control,
                             control$time_limit - (elapsed_seconds() - started),
                             if (!is.null(fixed)) fixed$X)
  if (search$status == "infeasible")
    return(infeasible_design(problem, crit, n, paste0(
      "no ", n, "-run design within the limits",
      if (f > 0) paste0(" next to the ", f, " fixed runs"),
      " has a nonsingular information matrix"), control, call))
  if (!any(search$all_counts > 0))
    return(no_design_found(problem, crit, n, search, control, call))
  proven_design(problem, crit, n, search, incumbent, limits, control, call, fixed)
}

fixed_counts_of <- function(fixed, N) tabulate(fixed$rows[!is.na(fixed$rows)], N)

# Integer bounds on the counts, the groups' run totals and the budget of the
# n runs, from max_repeats and the design constraints. With runs already
# made at the candidates (`fixed_counts`), the caps (max_repeats,
# max_weight) and the least counts (min_weight) hold all the runs at a
# candidate, so the bounds on the new runs' counts are what the fixed runs
# leave; the budget and the group totals are those of the n new runs.
count_limits <- function(X, n, crit, constraints, caps, fixed_counts = NULL) {
  N <- nrow(X)
  # The approximate designs' resolver refuses a budget below every cost up
  # front; for n runs that is a problem without a design, which
  # infeasible_reason() reports as the status "infeasible".
  budget <- if (inherits(constraints, "design_constraints")) constraints$budget
  cost <- if (!is.null(budget)) constraints$cost
  if (is.numeric(cost) && length(cost) && !anyNA(cost) && is.numeric(budget))
    constraints$budget <- max(budget, min(cost))
  con <- resolve_constraints(constraints, X, crit$name)
  if (!is.null(con$budget)) con$budget <- budget
  other <- setdiff(con$active, c("budget", "max_weight", "min_weight", "groups"))
  if (length(other))
    stop_arg("constraints", "may hold only cost with budget, max_weight, min_weight and ",
             "groups for branch and bound, not ", paste(other, collapse = ", "))
  cap <- rep(Inf, N)
  if (!is.null(caps)) cap <- pmin(cap, caps)
  if ("max_weight" %in% con$active) cap <- pmin(cap, floor(con$max_weight * n + 1e-9))
  lower <- if (is.null(con$min_weight)) rep(0, N) else ceiling(con$min_weight * n - 1e-9)
  used <- fixed_counts %||% integer(N)
  upper <- pmin(n, pmax(cap - used, 0))
  lower <- pmax(lower - used, 0)
  group <- rep(0L, N)
  totals <- n
  if (!is.null(con$groups)) {
    runs <- con$groups$totals * n
    if (any(abs(runs - round(runs)) > 1e-9 * n))
      stop_arg("constraints", "group totals times n = ", n, " must be whole numbers of runs, not ",
               paste(format(runs), collapse = ", "))
    group <- con$groups$index - 1L
    totals <- round(runs)
  }
  list(lower = as.integer(lower), upper = as.integer(pmax(lower, upper)),
       group = as.integer(group), totals = as.integer(totals),
       cost = con$cost, budget = if (!is.null(con$budget)) con$budget * n,
       caps_only = !length(setdiff(con$active, "max_weight")), cap = cap,
       fixed_counts = fixed_counts)
}

# Which limit the counts break (the bounds on each count, the groups' run
# totals, the budget), or NULL when they meet every one.
broken_limit <- function(counts, limits) {
  if (any(counts < limits$lower) || any(counts > limits$upper))
    return("a count outside its bounds")
  by_group <- as.vector(rowsum(as.numeric(counts), limits$group, reorder = TRUE))
  if (any(by_group != limits$totals)) return("the runs' group totals")
  if (!is.null(limits$budget) &&
      sum(limits$cost * counts) > limits$budget * (1 + 4 * sum(counts) * .Machine$double.eps))
    return("the budget")
  NULL
}

# Why no n-run design can meet the limits, or NULL when that does not show
# before the search.
infeasible_reason <- function(limits, n) {
  lower <- limits$lower
  upper <- limits$upper
  by_group <- function(v) as.vector(rowsum(as.numeric(v), limits$group, reorder = TRUE))
  if (any(lower > upper))
    return(paste0("min_weight asks for more runs than max_weight allows at candidate ",
                  which(lower > upper)[1]))
  if (any(by_group(lower) > limits$totals))
    return(paste0("the smallest counts add up to more than the ", n, " runs"))
  if (any(by_group(upper) < limits$totals))
    return(paste0("the caps leave room for ", sum(upper), " runs, fewer than n = ", n))
  if (!is.null(limits$budget)) {
    cheapest <- cheapest_cost(limits)
    if (cheapest > limits$budget * (1 + 1e-12))
      return(paste0("the cheapest ", n, "-run design within the limits costs ",
                    format(signif(cheapest, 7)), ", more than the budget of ",
                    format(signif(limits$budget, 7)), " (", n, " runs at ",
                    format(signif(limits$budget / n, 7)), " each)"))
  }
  NULL
}

# The smallest total cost of counts within the bounds and group totals:
# the lower counts, then the cheapest candidates of each group filled first.
cheapest_cost <- function(limits) {
  cost <- limits$cost
  total <- sum(cost * limits$lower)
  for (g in seq_along(limits$totals)) {
    members <- which(limits$group == g - 1L)
    rest <- limits$totals[g] - sum(limits$lower[members])
    for (k in members[order(cost[members])]) {
      add <- min(rest, limits$upper[k] - limits$lower[k])
      total <- total + add * cost[k]
      rest <- rest - add
    }
  }
  total
}

# The exchange search's best design, when it searches the same set of
# designs (limits that are caps only); else none. Its counts start the
# branch and bound as the incumbent.
exchange_incumbent <- function(model, candidates, n, criterion, dots, restarts, limits, control) {
  if (!limits$caps_only || restarts == 0) return(list(counts = NULL, value = NA_real_))
  caps <- if (any(limits$upper < n)) limits$upper
  design <- tryCatch(suppressWarnings(do.call(exact_design, c(
    list(model, candidates, n = n, criterion = criterion), dots,
    list(restarts = restarts, max_repeats = caps, control = control$exchange)))),
    error = function(e) NULL)
  if (is.null(design)) return(list(counts = NULL, value = NA_real_))
  list(counts = tabulate(design$rows, nrow(design$X)), value = design$value)
}

# Columns at unit size: D's value changes by a constant, A's and I's not
# when W is scaled with them, so the proof is the same in any units.
#
# Runs already made (their rows Xf) join the candidates as rows of their
# own, one per distinct point, whose counts are pinned at their numbers of
# runs (lower = upper) in a group of their own with a total of nrow(Xf) runs
# and a cost of 0: every exact design of the tree then holds them, the
# information is that of all n + f runs and the criterion is of the weights
# counts / (n + f). Each
# node's relaxation is the approximate design problem over those weights
# within the same bounds, group totals and budget, so it contains every
# exact design of the node and its certified bound (the equivalence
# theorem's linear bound, which holds at any weights) stays an upper bound
# on all of them. `counts` are those of the new runs on the candidates;
# `all_counts` include the pinned rows.
run_branch_bound <- function(X, crit, n, limits, start, control, time_left, Xf = NULL) {
  f <- if (is.null(Xf)) 0L else nrow(Xf)
  N <- nrow(X)
  pinned <- integer()
  if (f > 0) {
    rows <- pinned_rows(Xf)
    X <- rbind(X, rows$X)
    pinned <- as.integer(rows$count)
  }
  s <- column_sizes(X)
  Xs <- scale_columns(X, 1 / s)
  F <- if (crit$name != "D") criterion_factor(crit$W / outer(s, s))
  code <- criterion_code[[crit$name]]
  G <- length(limits$totals)
  cost <- limits$cost
  if (!is.null(cost)) cost <- c(as.numeric(cost), numeric(length(pinned)))
  out <- .Call(branch_bound_impl, Xs, code, F, as.integer(n + f), c(limits$lower, pinned),
               c(limits$upper, pinned), c(limits$group, rep(as.integer(G), length(pinned))),
               c(limits$totals, if (f > 0) as.integer(f)), cost, limits$budget %||% 0,
               if (!is.null(start)) as.integer(c(start, pinned)),
               c(control$gap, max(time_left, 1e-3), control$node_limit, 1e5,
                 as.numeric(control$verbose)))
  out$status <- c("optimal", "time limit", "node limit", "interrupted", "infeasible")[out$status + 1L]
  out$all_counts <- out$counts
  out$counts <- out$counts[seq_len(N)]
  out$Xs <- Xs
  out$F <- F
  out
}

# The first incumbent next to fixed runs: the exchange of the new runs with
# the fixed ones pinned (pinned_exchange()) within the same caps, group
# totals and budget; none when least counts (min_weight) are asked for, which
# the exchange does not hold, or without restarts.
pinned_incumbent <- function(X, Xf, n, crit, restarts, limits, control) {
  none <- list(counts = NULL, value = NA_real_)
  if (restarts == 0 || any(limits$lower > 0)) return(none)
  G <- length(limits$totals)
  lim <- list(N = nrow(X), n = n, cost = limits$cost, budget = limits$budget,
              group = if (G > 1) limits$group + 1L,
              group_counts = if (G > 1) as.integer(limits$totals),
              cap = as.numeric(limits$upper), active = character(), infeasible = NULL)
  run <- tryCatch(suppressWarnings(
    pinned_exchange(X, Xf, n, crit, lim, control$exchange, restarts)),
    error = function(e) NULL)
  if (is.null(run) || is.null(run$search$best$rows)) return(none)
  rows <- run$search$best$rows
  list(counts = tabulate(rows[rows <= nrow(X)], nrow(X)),
       value = score_value(run$pb, run$search$best$score))
}

# log Phi of counts on the unit columns, computed afresh in R.
log_value_of_counts <- function(Xs, counts, crit, F) {
  on <- counts > 0
  M <- crossprod(Xs[on, , drop = FALSE] * sqrt(counts[on] / sum(counts)))
  R <- tryCatch(chol(M), error = function(e) NULL)
  if (is.null(R)) return(-Inf)
  if (crit$name == "D") return(2 * sum(log(diag(R))) / ncol(M))
  -log(sum(backsolve(R, F, transpose = TRUE)^2))
}

proven_design <- function(problem, crit, n, search, incumbent, limits, control, call,
                          fixed = NULL) {
  counts <- search$counts
  rows <- rep.int(seq_along(counts), counts)
  design <- if (is.null(fixed)) new_exact_design(rows, problem, crit, NULL, call)
  else fixed_runs_design(problem, crit, n, rows, fixed, call)
  # the gap between the returned runs (fixed ones included), evaluated here,
  # and the native bound
  ratio <- exp(search$bound - log_value_of_counts(search$Xs, search$all_counts, crit, search$F))
  if (!is.finite(ratio)) ratio <- Inf
  ratio <- max(ratio, 1)
  design$upper_bound <- design$value * ratio
  design$gap <- 1 - 1 / ratio
  design$optimal <- search$status == "optimal" && design$gap <= control$gap
  design$status <- if (search$status == "optimal" && !design$optimal) "gap not closed" else search$status
  broken <- broken_limit(counts, limits)
  if (!is.null(broken)) {
    # never returned as a proof: the limits are judged here on the returned counts
    design$optimal <- FALSE
    design$status <- paste("limits not met:", broken)
    warning("the design found by branch and bound breaks its limits (", broken, ")",
            call. = FALSE)
  }
  design$requested_gap <- control$gap
  design$nodes <- search$nodes
  design$seconds <- search$seconds
  design$exchange_value <- incumbent$value
  design$max_repeats <- if (is.null(fixed)) { if (any(limits$upper < n)) limits$upper }
                        else if (any(is.finite(limits$cap))) limits$cap
  design$budget <- limits$budget
  design$cost <- if (!is.null(limits$cost)) sum(limits$cost * counts)
  design$control <- control
  design$method <- "branch-and-bound"
  class(design) <- c("exact_bnb", class(design))
  design
}

# The design of the new runs `rows` next to the fixed runs, in the form of
# every design with fixed runs (see new_layout_design()).
fixed_runs_design <- function(problem, crit, n, rows, fixed, call) {
  layout <- structured_layout(n, problem, fixed, NULL, NULL, NULL, NULL, NULL, NULL)
  sp <- list(layout = layout, Xf = fixed$X, n = n, crit = crit, p = ncol(problem$X), caps = NULL)
  new_layout_design(sp, list(rows = rows), problem, fixed, call)
}

infeasible_design <- function(problem, crit, n, reason, control, call) {
  structure(list(rows = integer(), n = n, criterion = crit, value = NA_real_,
                 upper_bound = NA_real_, gap = NA_real_, nodes = 0, optimal = FALSE,
                 status = "infeasible", reason = reason, X = problem$X,
                 candidates = problem$candidates, control = control,
                 method = "branch-and-bound", call = call),
            class = c("exact_bnb", "exact_design"))
}

no_design_found <- function(problem, crit, n, search, control, call) {
  d <- infeasible_design(problem, crit, n, paste0("no design found before the search stopped (",
                                                  search$status, ")"), control, call)
  d$status <- search$status
  d$nodes <- search$nodes
  d
}

# The claim a result makes, in words.
proof_claim <- function(x) {
  if (x$status == "infeasible") return(paste("infeasible:", x$reason))
  if (is.na(x$value)) return(paste("no design:", x$reason))
  if (isTRUE(x$optimal))
    return(paste0("proven optimal (gap <= ", format(signif(x$requested_gap, 3)), ")"))
  if (is.finite(x$upper_bound) && x$gap < 1)
    return(paste0("within ", format(signif(100 * x$gap, 3)), "% of the best possible (",
                  x$status, ")"))
  paste0("best found; no proof (", x$status, ")")
}

#' @export
print.exact_bnb <- function(x, ...) {
  if (is.na(x$value)) {
    cat("Exact ", x$criterion$name, "-optimal design of ", x$n, " runs on ", nrow(x$X),
        " candidates: ", proof_claim(x), "\n", sep = "")
    return(invisible(x))
  }
  cat("Exact ", x$criterion$name, "-optimal design on ", nrow(x$X), " candidates, ",
      ncol(x$X), " parameters: ", describe_runs(x), "\n", sep = "")
  cat("  criterion value: ", format(signif(x$value, 7)), "   ", criterion_label(x$criterion),
      " per run\n", sep = "")
  cat("  upper bound:     ", format(signif(x$upper_bound, 7)),
      " (no exact design of these runs and limits does better)\n", sep = "")
  cat("  claim:           ", proof_claim(x), "\n", sep = "")
  cat("  search:          branch and bound, ", format(x$nodes, big.mark = ","), " nodes, ",
      format(signif(x$seconds, 3)), " s",
      if (!is.null(x$budget)) paste0("; cost ", format(signif(x$cost, 7)), " of a budget of ",
                                     format(signif(x$budget, 7))), "\n", sep = "")
  invisible(x)
}

# A design without runs (infeasible, or none found in time) has nothing to
# summarise beyond its claim.
#' @export
summary.exact_bnb <- function(object, ...) {
  if (is.na(object$value)) return(object)
  NextMethod()
}

# The limits come from exact_design()'s `constraints` (as for the exchange)
# or from bnb_control(constraints =), not from both.
one_constraints <- function(given, in_control) {
  if (!is.null(given) && !is.null(in_control))
    stop_arg("constraints", "is given both to exact_design() and to bnb_control(): give it once")
  if (!is.null(given) && !inherits(given, "design_constraints"))
    stop_arg("constraints", "must be NULL or made by design_constraints(), not ", describe(given))
  given %||% in_control
}
