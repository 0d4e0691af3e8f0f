# Optimal approximate designs.

#' Optimal approximate design
#'
#' Finds the weights on the candidate points that optimise the chosen
#' criterion of the information matrix, subject to optional side
#' constraints. The plain D, A and I criteria (no side constraints, a
#' positive definite criterion matrix) are solved by a first-order
#' randomized exchange algorithm (Harman, Filova and Richtarik 2020) until the certified
#' efficiency reaches \code{control$efficiency}; everything else is solved
#' as a conic program with the SCS solver, for large candidate sets on a
#' working set of candidates that grows by column generation (the G
#' criterion with a cost is always solved on all candidates).
#'
#' A and I with a singular criterion matrix \eqn{W = H H'} (c-optimality,
#' a subset of the parameters, an \code{H} of rank below p, a singular
#' \code{region}) and no side constraints are solved by Elfving's program:
#' the criterion is read through the range of H,
#' \eqn{trace(H' M^- H)} when the columns of H lie in the range of M (the
#' optimum's M is often singular, e.g. weight 1/2 at each end of the line
#' for the slope of a quadratic), and solved as the second-order cone
#' program of Sagnol (2011), for one column of H the linear program of
#' Harman and Jurik (2008) behind Elfving's theorem. Its certificate is the
#' dual bound \eqn{trace(H'Z)^2 / (\max_x |Z'x|^2 \, trace(H' M^- H))},
#' valid for every p x r matrix Z and evaluated on the returned weights
#' (Pukelsheim 1993, ch. 7). An H that no design can estimate (outside the
#' span of the model's rows) is an error.
#'
#' @param model a one-sided model formula evaluated on \code{candidates}
#'   (see \code{\link{model_matrix}}), or the N x p model matrix itself.
#' @param candidates a data frame of candidate points (see
#'   \code{\link{candidate_grid}}); optional when \code{model} is a matrix;
#'   or a \code{\link{factor_space}}, for a model formula, or a
#'   \code{\link{glm_model}} or \code{\link{nonlinear_model}} at a single
#'   guess or with a pseudo-Bayesian prior, and for \code{approx_design()}
#'   as a standardized maximin D design too (its certificate then relative
#'   to the points searched; see \code{\link{factor_space}} and
#'   \code{\link{glm_model}}).
#' @param criterion \code{"D"} (maximise \eqn{\det M}), \code{"A"} (minimise
#'   \eqn{trace(H' M^{-1} H)}, by default \eqn{trace(M^{-1})}), \code{"I"}
#'   (minimise the average prediction variance over a region), \code{"G"}
#'   (minimise the largest prediction variance over the candidates) or
#'   \code{"alias"} (minimise the mean over the parameter pairs of
#'   \eqn{|M_{ij}| / \sqrt{M_{ii} M_{jj}}}, the absolute correlation between
#'   the columns of the information matrix M, not between the parameter
#'   estimates).
#' @param ... \code{H} for \code{"A"}: a p x r matrix or a p-vector (c- and
#'   L-optimality); \code{region} for \code{"I"}: the p x p moment matrix
#'   \eqn{\int x x' d\mu} of the region (default the average of \eqn{x x'}
#'   over the candidates), or \code{"uniform"}: the exact moments of the
#'   uniform distribution over the candidates' box (numeric factors over
#'   their range, categorical levels with equal chance) or over a factor
#'   space (boxes and whole mixture simplices exactly; where constraints
#'   cut the space, the average over a feasible grid), for a model formula
#'   that is a polynomial in the factors.
#' @param constraints side constraints made by
#'   \code{\link{design_constraints}}. A pseudo-Bayesian model (several rows
#'   of parameter values, \code{combine = "average"}; see
#'   \code{\link{glm_model}}) takes a cost with a budget or a cost weight,
#'   weight bounds, group totals, whole-number equalities, moments (of its
#'   rows of information averaged over the rows of parameter values), a
#'   ridge and a prior matrix (added at every row of parameter values),
#'   orthogonal pairs and correlation limits (on the information matrix at
#'   every row of parameter values), with the certificate of its averaged
#'   criterion under them. A standardized maximin model (\code{combine =
#'   "maximin"}) takes a cost with a budget, weight bounds, group totals,
#'   whole-number equalities, moments (of the rows of information averaged
#'   over the rows of parameter values with equal weights), a ridge and a
#'   prior matrix (added at every row), orthogonal pairs and correlation
#'   limits (on the information matrix at every row), and standardizes each
#'   row against its locally D-optimal design under the same constraints.
#' @param method \code{"auto"} (the first-order randomized exchange algorithm
#'   where it applies, else Elfving's program for A and I with a singular
#'   criterion matrix and no side constraints, else the interior-point
#'   method for D, A and I under linear side constraints, else the conic
#'   program), \code{"first-order"}, \code{"interior-point"},
#'   \code{"conic"} or \code{"elfving"} (A and I without side constraints)
#'   to force one. The
#'   interior-point method (a primal-dual barrier Newton method on a working
#'   set of candidates grown by pricing) takes the budget, weight bounds,
#'   groups, equalities, moments, orthogonal pairs, ridge and prior; it
#'   returns the multipliers of the constraints as \code{multipliers}. For
#'   G under those constraints it minimises the largest variance directly:
#'   a barrier method on the epigraph form (every candidate's variance at
#'   most t, a matrix inequality each) on a working set grown by the
#'   variances and prices of all candidates (Nesterov and Nemirovski 1994;
#'   Boyd and Vandenberghe 2004, ch. 11), with cutting planes on the least
#'   favourable region as its fallback.
#' @param control solver settings made by \code{\link{solver_control}}.
#' @return An object of class \code{"approx_design"}: a list with
#'   \code{weights} (one per candidate), \code{support} (a data frame of the
#'   candidates with positive weight, their factor values and weights),
#'   \code{criterion}, \code{value} and \code{loss} (see
#'   \code{\link{criterion_value}}), \code{efficiency_bound} (a certified
#'   lower bound on the efficiency from the equivalence theorem, \code{NA}
#'   where none can be had, with the reason in \code{bound_note}),
#'   \code{max_violation} (the largest relative violation of a constraint
#'   by the returned weights, checked on them; \code{violated} names the
#'   constraint), \code{status}, \code{optimal} (\code{TRUE} only for a
#'   solved program whose weights meet every constraint to 1e-6 and whose
#'   certified bound reaches \code{control$min_efficiency}; \code{NA} when
#'   no certificate can be had, as for the alias criterion; \code{FALSE}
#'   otherwise), the solver's report
#'   (\code{iterations}, \code{residuals}, \code{time}), the model matrix
#'   \code{X}, the \code{candidates}, the checked \code{constraints} and the
#'   \code{call}. A solve that ends without an optimum (infeasible,
#'   unbounded, interrupted, at a limit) gives a warning; infeasible and
#'   unbounded problems have \code{NA} weights.
#' @references Elfving, G. (1952). Optimum allocation in linear regression
#'   theory. \emph{Ann. Math. Statist.} 23, 255--262.
#'
#'   Harman, R. and Jurik, T. (2008). Computing c-optimal experimental
#'   designs using the simplex method of linear programming.
#'   \emph{Comput. Statist. Data Anal.} 53, 247--254.
#'
#'   Pukelsheim, F. (1993). \emph{Optimal Design of Experiments}. Wiley.
#'
#'   Sagnol, G. (2011). Computing optimal designs of multiresponse
#'   experiments reduces to second-order cone programming. \emph{J. Statist.
#'   Plann. Inference} 141, 1684--1708.
#' @seealso \code{\link{summary.approx_design}}, \code{\link{plot.approx_design}}
#' @examples
#' cand <- candidate_grid(x1 = 11, x2 = 11)
#' d <- approx_design(~ (x1 + x2)^2 + I(x1^2) + I(x2^2), cand)
#' d
#' summary(d)
#' # c-optimal for the slope of a quadratic: a singular optimum, certified
#' dc <- approx_design(~ x + I(x^2), candidate_grid(x = 101), "A", H = c(0, 1, 0))
#' dc$support
#' # a cost that grows with x1, and a budget below the unconstrained design's cost
#' cost <- 1 + (cand$x1 + 1) / 2
#' db <- approx_design(~ (x1 + x2)^2 + I(x1^2) + I(x2^2), cand,
#'                     constraints = design_constraints(cost = cost, budget = 1.4))
#' plot(db)
#' @export
approx_design <- function(model, candidates = NULL, criterion = "D", ...,
                          constraints = NULL, method = "auto", control = solver_control()) {
  call <- match.call()
  # (a robust model on a factor space goes to the refinement of the space)
  if (is_robust_model(model) && !inherits(candidates, "factor_space"))
    return(robust_approx_design(model, candidates, criterion, list(...), constraints, method,
                                control, call))
  if (inherits(candidates, "factor_space"))
    return(space_approx_design(model, candidates, criterion, list(...), constraints, method,
                               control, call))
  started <- elapsed_seconds()
  check_candidate_values(model, candidates)
  problem <- design_problem(model, candidates)
  problem$X <- name_columns(problem$X)
  X <- problem$X
  check_candidate_rows(problem)
  crit <- criterion_setup(criterion, uniform_region(list(...), model, candidates), X, "approx_design")
  con <- resolve_constraints(constraints, X, crit$name)
  control <- check_control(control)
  control$deadline <- started + control$time_limit
  method <- choose_method(check_string(method, "method",
                                       c("auto", "first-order", "interior-point", "conic",
                                         "elfving")),
                          crit, con)
  # (the first-order algorithm finds a rank deficiency itself on its first
  # pass, so a large X is not read once more for it beforehand)
  # (the Elfving program asks only that H be estimable, which it checks)
  rank_needed <- is.null(con$prior) && con$ridge == 0 && crit$name != "alias" &&
    method != "elfving"
  if (rank_needed && !(method == "first-order" && nrow(X) > 1e5)) check_full_rank(X)
  if (crit$name == "alias" && ncol(X) < 2)
    stop("the alias criterion needs a model with at least two parameters", call. = FALSE)
  if (method == "conic") check_g_program_size(X, crit, con)
  warm <- check_warm_start(control$warm_start, X, crit, con)
  sol <- if (method == "first-order") {
    # D's algorithm does not depend on the columns' scale; A and I take W in
    # the columns' units, so columns of very different sizes (and any near
    # the limits of doubles) are brought to unit size first
    eq <- if (needs_unit_columns(X, crit)) equilibrate(X, crit, con) else list(X = X, crit = crit)
    tryCatch(solve_first_order(eq$X, eq$crit, control), error = function(e) {
      if (rank_needed) check_full_rank(X)  # names the dependent columns
      stop(e)
    })
  } else if (method == "elfving") {
    solve_elfving(X, crit, con, control)
  } else if (method == "interior-point") {
    if (crit$name == "G") {
      # correlation limits the barrier method could not take: the conic program
      sol <- solve_g_minimax(X, crit, con, control)
      if (is.null(sol)) {
        method <- "conic"
        check_g_program_size(X, crit, con)
        sol <- solve_conic(X, crit, con, control, warm)
      }
      sol
    } else solve_interior_point(X, crit, con, control)
  } else {
    solve_conic(X, crit, con, control, warm)
  }
  design <- new_approx_design(sol, problem, crit, con, control, call, method)
  warn_if_not_optimal(design)
  design
}

elapsed_seconds <- function() proc.time()[["elapsed"]]

# Columns whose size (or whose squares) a double could not hold, or, for
# the A and I criteria, of sizes more than 1e4 apart.
# D's algorithm does not depend on the columns' sizes, only on squares
# staying within a double's range: on a large X the largest squared row
# length is read over all rows in place (the certificate's pass with G = I)
# and the sizes on an even spread of 65,536 rows (a column below 1e-100 in
# root mean square over all rows is below 4e-100 on them), instead of
# squaring all of X.
needs_unit_columns <- function(X, crit) {
  if (crit$name == "D" && nrow(X) > 65536L) {
    # a squared row length is at most p max|x_ij|^2, which max() and min()
    # read in place (range() and abs() would copy X); the exact pass only
    # when that is too large
    top <- max(max(X), -min(X))
    if (!(ncol(X) * top^2 < 1e200) &&
        !(.Call(largest_quadratic_row, X, diag(ncol(X)), TRUE) < 1e200)) return(TRUE)
    X <- X[round(seq(1, nrow(X), length.out = 65536L)), , drop = FALSE]
  }
  s <- sqrt(colSums(X^2) / nrow(X))
  if (!all(is.finite(s) & (s == 0 | (s > 1e-100 & s < 1e100)))) return(TRUE)
  s <- s[s > 0]
  crit$name != "D" && length(s) && max(s) > 1e4 * min(s)
}

# Missing factor values are named as such (the model matrix would only
# show a non-finite regression value).
check_candidate_values <- function(model, candidates) {
  if (!is.data.frame(candidates) || !inherits(model, "formula")) return(invisible())
  for (v in intersect(all.vars(model), names(candidates))) {
    bad <- which(is.na(candidates[[v]]))
    if (length(bad))
      stop_arg("candidates", "has a missing value in column '", v, "' (row ", bad[1], ")")
  }
  invisible()
}

# Columns without a name (cbind(1, x) leaves "") get x1, x2, ... by
# position, so that messages, moments and orthogonal pairs can name them.
name_columns <- function(X) {
  nm <- colnames(X)
  if (is.null(nm)) nm <- rep("", ncol(X))
  empty <- is.na(nm) | !nzchar(nm)
  if (any(empty)) {
    nm[empty] <- paste0("x", which(empty))
    colnames(X) <- make.unique(nm)
  }
  X
}

# A formula whose variables come from the workspace can give a model matrix
# with another row count than the candidates.
check_candidate_rows <- function(problem) {
  if (nrow(problem$X) != nrow(problem$candidates))
    stop_arg("model", "gives ", nrow(problem$X), " rows (its variables are not all columns of ",
             "'candidates'?), but 'candidates' has ", nrow(problem$candidates),
             ": one row of the model matrix per candidate is needed")
  invisible()
}

# The conic route: every program runs on the equilibrated problem (see
# equilibrate()); the weights are the same in both units.
solve_conic <- function(X, crit, con, control, warm) {
  eq <- equilibrate(X, crit, con)
  if (crit$name == "G" && is.null(con$cost) && length(con$active))
    return(solve_g_constrained(eq$X, eq$crit, eq$con, control))
  if (is.null(con$budget)) solve_program(eq$X, eq$crit, eq$con, control, eq$con$cost_weight, warm)
  else solve_with_budget(eq$X, eq$crit, eq$con, control)
}

# The first-order algorithm serves the D, A and I criteria without side
# constraints and with a positive definite criterion matrix W.
first_order_applies <- function(crit, con) {
  crit$name %in% c("D", "A", "I") && length(con$active) == 0 &&
    (crit$name == "D" || positive_definite(crit$W))
}

# Whether W is positive definite, judged with its rows and columns at unit
# diagonal (W of columns in any units, e.g. the region of a model at 1e-8
# next to 1e8).
positive_definite <- function(W) {
  d <- sqrt(diag(W))
  if (!all(is.finite(d) & d > 0)) return(FALSE)
  min(eigen(W / outer(d, d), symmetric = TRUE, only.values = TRUE)$values) > 1e-10
}

choose_method <- function(method, crit, con) {
  applies <- first_order_applies(crit, con)
  if (method == "first-order" && !applies)
    stop_arg("method", "\"first-order\" serves the D, A and I criteria without side constraints",
             " and with a nonsingular criterion matrix; use \"conic\" or \"auto\"")
  if (method == "interior-point" && !interior_point_serves(crit, con))
    stop_arg("method", "\"interior-point\" serves the D, A and I criteria with linear side",
             " constraints only (budget, weight bounds, groups, equalities, moments, orthogonal",
             " pairs, ridge, prior), and G with those, correlation limits and a cost only as a",
             " budget; use \"conic\" or \"auto\"")
  if (method == "elfving" && !elfving_serves(crit, con))
    stop_arg("method", "\"elfving\" serves the A and I criteria without side constraints;",
             " use \"conic\" or \"auto\"")
  if (method == "auto")
    return(if (applies) "first-order"
           else if (elfving_serves(crit, con)) "elfving"
           else if (interior_point_serves(crit, con)) "interior-point"
           else "conic")
  method
}

# The first-order randomized exchange algorithm, reported like a solve.
solve_first_order <- function(X, crit, control) {
  # the size of W does not change the design; at unit size it passes the
  # routine's checks at any scale
  r <- first_order_design(X, crit$name, if (crit$name != "D") crit$W / max(abs(crit$W)),
                          efficiency = control$efficiency,
                          max_iter = control$max_iter,
                          time_limit = max(remaining_time(control), 1e-3),
                          verbose = control$verbose)
  state <- switch(r$status, converged = "solved", "time limit" = "time limit", "inexact")
  route_result(r$weights, state, status = paste("first-order algorithm", r$status),
               iterations = r$iterations, time = c(setup = 0, solve = r$seconds))
}

check_warm_start <- function(previous, X, crit, con) {
  if (is.null(previous)) return(NULL)
  same <- identical(dim(previous$X), dim(X)) && isTRUE(all.equal(previous$X, X)) &&
    identical(previous$criterion$name, crit$name)
  if (!same)
    stop_arg("warm_start", "comes from a problem with other candidates or another criterion")
  s <- previous$solver$solution
  if (anyNA(previous$weights) || !all(is.finite(unlist(s))))
    stop_arg("warm_start", "comes from a solve that ended without a design (status \"",
             previous$status, "\"); it has no point to start from")
  if (is.null(s)) return(NULL)
  list(s$x, s$y, s$s)
}

new_approx_design <- function(sol, problem, crit, con, control, call, method) {
  X <- problem$X
  # an interrupted solve may leave no iterate at all (NaN weights)
  usable <- has_weights(sol$state) && all(is.finite(sol$w)) && sum(pmax(sol$w, 0)) > 0
  w <- if (usable) polish_weights(sol$w, con$rows, isTRUE(sol$budget_binds))
       else rep(NA_real_, nrow(X))
  violation <- largest_violation(w, X, con)
  feasible <- usable && violation <= feasibility_tolerance
  values <- if (usable) values_of_weights(X, w, crit, con)
            else c(value = NA_real_, loss = NA_real_)
  # computed here on the returned weights, whatever the route reported
  bound <- if (!usable) no_bound("no weights")
           else efficiency_bound(X, w, crit, con, sol$certificate_multipliers)
  optimal <- if (sol$state != "solved" || !feasible) FALSE
             else if (is.na(bound)) NA
             else bound >= control$min_efficiency
  structure(list(
    weights = w,
    support = support_table(w, problem$candidates),
    criterion = crit,
    value = values[["value"]], loss = values[["loss"]],
    efficiency_bound = as.numeric(bound),
    bound_note = attr(bound, "reason"),
    max_violation = as.numeric(violation),
    violated = if (usable) attr(violation, "constraint"),
    cost = if (!is.null(con$cost) && usable) sum(w * con$cost),
    # (status_code: the numeric code of the route's state, state_code())
    status = sol$status, status_code = state_code(sol$state), optimal = optimal,
    method = method,
    iterations = sol$iterations, solves = sol$solves,
    rounds = sol$rounds, working_set = sol$working_set,
    residuals = sol$residuals, time = sol$time, multipliers = sol$multipliers,
    solver = list(solution = sol$solution),
    X = X, candidates = problem$candidates, model = problem$model,
    constraints = con, control = control, call = call),
    class = "approx_design")
}

# Criterion values of weights, computed on X / c (c its largest entry) so
# that M does not overflow or underflow, and mapped back: D, A and I values
# scale with c^2, G and alias values do not change.
values_of_weights <- function(X, w, crit, con) {
  # D, A and I read M alone, which only the support makes: a million
  # candidates are not copied for it
  if (crit$name != "G") {
    on <- which(w > 0)
    X <- X[on, , drop = FALSE]
    w <- w[on]
  }
  # a singular W (c- and L-optimality) read through the range of H, from
  # the support's rows (see approx-singular.R): its optimum often leaves M
  # singular
  if (crit$name %in% c("A", "I") && elfving_serves(crit, con) && !positive_definite(crit$W)) {
    loss <- linear_loss_of_weights(X, w, crit$W)
    return(c(value = 1 / loss, loss = loss))
  }
  c <- max(abs(X))
  if (!(c > 0) || !is.finite(c)) c <- 1
  M <- weighted_information(X / c, w) + added_information(con, ncol(X)) / c^2
  v <- values_of_matrix(M, crit, X / c)
  if (crit$name %in% c("D", "A", "I")) v <- c(value = v[["value"]] * c^2, loss = v[["loss"]] / c^2)
  v
}

support_table <- function(w, candidates, threshold = 1e-5) {
  rows <- which(!is.na(w) & w > threshold)
  data.frame(row = rows, candidates[rows, , drop = FALSE], weight = w[rows],
             row.names = NULL, check.names = FALSE)
}

warn_if_not_optimal <- function(design) {
  if (!identical(design$optimal, FALSE)) return(invisible())
  reason <- if (design$status_code != 1L) {
    paste0("the solver ended with status \"", design$status, "\"",
           if (anyNA(design$weights)) " and no design" else "")
  } else if (isTRUE(design$max_violation > feasibility_tolerance)) {
    paste0("its weights violate the '", design$violated, "' constraint by ",
           signif(design$max_violation, 3), " (relative)")
  } else {
    paste0("its certified efficiency is only ", signif(design$efficiency_bound, 4),
           " (below min_efficiency = ", design$control$min_efficiency, ")")
  }
  advice <- if (design$status_code %in% c(1L, 2L))
    "; a tighter 'tolerance' or a larger 'max_iter' / 'time_limit' in solver_control() may help"
  else ""
  warning("the design is not certified optimal: ", reason, advice, call. = FALSE)
}
