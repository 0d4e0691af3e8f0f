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
  if (n < ncol(X))
    stop_arg("n", "must be at least the number of parameters p = ", ncol(X),
             " (fewer runs cannot estimate the model), not ", n)
  restarts <- check_count(restarts, "restarts", lower = 0)
  check_full_rank(X)
  limits <- count_limits(X, n, crit, control$constraints,
                         repeat_caps(max_repeats, nrow(X), n, NULL))
  started <- elapsed_seconds()
  reason <- infeasible_reason(limits, n)
  if (!is.null(reason)) return(infeasible_design(problem, crit, n, reason, control, call))
  incumbent <- exchange_incumbent(model, candidates, n, criterion, dots, restarts, limits,
                                  control)
  search <- run_branch_bound(X, crit, n, limits, incumbent$counts, control,
                             control$time_limit - (elapsed_seconds() - started))
  if (search$status == "infeasible")
    return(infeasible_design(problem, crit, n, paste(
      "no", n, "-run design within the limits has a nonsingular information matrix"),
      control, call))
  if (!any(search$counts > 0))
    return(no_design_found(problem, crit, n, search, control, call))
  proven_design(problem, crit, n, search, incumbent, limits, control, call)
}

# Integer bounds on the counts, the groups' run totals and the budget of the
# n runs, from max_repeats and the design constraints.
count_limits <- function(X, n, crit, constraints, caps) {
  N <- nrow(X)
  con <- resolve_constraints(constraints, X, crit$name)
  other <- setdiff(con$active, c("budget", "max_weight", "min_weight", "groups"))
  if (length(other))
    stop_arg("constraints", "may hold only cost with budget, max_weight, min_weight and ",
             "groups for branch and bound, not ", paste(other, collapse = ", "))
  upper <- rep(n, N)
  if (!is.null(caps)) upper <- pmin(upper, ifelse(is.finite(caps), caps, n))
  if ("max_weight" %in% con$active) upper <- pmin(upper, floor(con$max_weight * n + 1e-9))
  lower <- if (is.null(con$min_weight)) rep(0, N) else ceiling(con$min_weight * n - 1e-9)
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
       caps_only = !length(setdiff(con$active, "max_weight")))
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
run_branch_bound <- function(X, crit, n, limits, start, control, time_left) {
  s <- column_sizes(X)
  Xs <- scale_columns(X, 1 / s)
  F <- if (crit$name != "D") criterion_factor(crit$W / outer(s, s))
  code <- criterion_code[[crit$name]]
  out <- .Call(branch_bound_impl, Xs, code, F, as.integer(n), limits$lower, limits$upper,
               limits$group, limits$totals, limits$cost, limits$budget %||% 0,
               if (!is.null(start)) as.integer(start),
               c(control$gap, max(time_left, 1e-3), control$node_limit, 1e5,
                 as.numeric(control$verbose)))
  out$status <- c("optimal", "time limit", "node limit", "interrupted", "infeasible")[out$status + 1L]
  out$Xs <- Xs
  out$F <- F
  out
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

proven_design <- function(problem, crit, n, search, incumbent, limits, control, call) {
  counts <- search$counts
  rows <- rep.int(seq_along(counts), counts)
  design <- new_exact_design(rows, problem, crit, NULL, call)
  # the gap between the returned runs, evaluated here, and the native bound
  ratio <- exp(search$bound - log_value_of_counts(search$Xs, counts, crit, search$F))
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
  design$max_repeats <- if (any(limits$upper < n)) limits$upper
  design$budget <- limits$budget
  design$cost <- if (!is.null(limits$cost)) sum(limits$cost * counts)
  design$control <- control
  design$method <- "branch-and-bound"
  class(design) <- c("exact_bnb", class(design))
  design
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
