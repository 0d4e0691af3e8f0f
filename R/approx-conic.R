# The conic solver: the fourteen arguments of the native solve from a
# checked problem, the solve itself, and the solver's report.

# SCS status codes: 1 solved, 2 solved inaccurately (also at the iteration
# or time limit), -1 unbounded, -2 infeasible, -3 indeterminate, -4 failed,
# -5 interrupted, -6 / -7 unbounded / infeasible inaccurately.
status_has_weights <- function(code) code %in% c(1L, 2L, -5L)

# Every loop of solves ends at once when the user interrupts one (SCS hears
# Ctrl-C itself and returns with status -5).
interrupted <- function(sol) sol$status_code == -5L

#' Version of the SCS solver this installation was built with
#'
#' @return A character string such as \code{"3.3.1"}, or \code{"none"} for
#'   an installation configured without the solver.
#' @examples
#' scs_version()
#' @export
scs_version <- function() {
  f <- system.file("SCS_VERSION", package = "quorvel")
  if (!nzchar(f)) return("unknown")
  readLines(f, warn = FALSE)[1]
}

# The prior factor Z (Z Z' = prior) that the native programs take, with
# the ridge folded in for the D program, which subtracts its own shift.
prior_factor <- function(con, p, with_ridge) {
  Z <- NULL
  if (!is.null(con$prior)) {
    e <- eigen(con$prior, symmetric = TRUE)
    keep <- e$values > 1e-12 * max(e$values, 0)
    if (any(keep))
      Z <- e$vectors[, keep, drop = FALSE] %*% diag(sqrt(e$values[keep]), sum(keep))
  }
  if (with_ridge && con$ridge > 0) Z <- cbind(Z, diag(sqrt(con$ridge), p))
  Z
}

scs_arguments <- function(X, crit, con, control, cost_weight, warm) {
  p <- ncol(X)
  d_program <- crit$name == "D" || crit$name == "G" && !(cost_weight > 0)
  shift <- if (d_program) 0 else con$ridge
  int_opts <- c(crit$code, control$max_iter, as.integer(control$verbose),
                as.integer(control$normalize), if (control$acceleration) 10L else 0L,
                10L, as.integer(control$adaptive_scale), 1L)
  real_opts <- c(control$tolerance, control$tolerance, control$infeasibility_tolerance,
                 control$alpha, control$rho_x, control$scale,
                 if (is.finite(control$time_limit)) control$time_limit else 0,
                 cost_weight, shift, if (is.null(con$min_weight)) 0 else 0.5,
                 con$max_weight)
  list(X = X,
       cost = if (cost_weight > 0) con$cost,
       corr_bounds = con$corr_bounds,
       groups = if (!is.null(con$groups))
         list(as.integer(con$groups$index - 1L), as.numeric(con$groups$totals)),
       int_targets = con$int_targets, int_coefs = con$int_coefs,
       moment_targets = con$moments, unused = NULL,
       ref_design = if (!is.null(con$min_weight)) 2 * con$min_weight,  # w >= (1 - 0.5) * ref
       crit_matrix = if (crit$name %in% c("A", "I")) criterion_factor(crit$W),
       prior = if (crit$name %in% c("D", "A", "I")) prior_factor(con, p, d_program),
       warm_start = warm,
       int_opts = as.integer(int_opts), real_opts = as.numeric(real_opts))
}

# One solve of the conic program. Returns the raw weights and the report.
scs_solve_once <- function(X, crit, con, control, cost_weight = 0, warm = NULL) {
  args <- scs_arguments(X, crit, con, control, cost_weight, warm)
  r <- do.call(.Call, c(list(R_scs_solve), unname(args)))
  list(w = r$w, status = r$info_chr[1], status_code = r$info_int[2],
       iterations = r$info_int[1],
       residuals = c(primal = r$info_dbl[3], dual = r$info_dbl[4], gap = r$info_dbl[5]),
       objective = c(primal = r$info_dbl[1], dual = r$info_dbl[2]),
       time = c(setup = r$info_dbl[9], solve = r$info_dbl[10]) / 1000,
       solution = r$scs_solution, solves = 1L)
}

# The program on all candidates, or on a working set grown by pricing.
solve_program <- function(X, crit, con, control, cost_weight, warm = NULL) {
  if (uses_column_generation(X, crit, con, control, cost_weight))
    return(solve_by_columns(X, crit, con, control, cost_weight))
  scs_solve_once(X, crit, con, control, cost_weight, warm)
}

average_cost <- function(sol, cost) sum(pmax(sol$w, 0) * cost) / sum(pmax(sol$w, 0))

# The budget sum_k w_k c_k <= B through the cost-weighted programs: the
# weight of the cost is bracketed and bisected until the average cost of
# the solution meets the budget, and the two bracketing solutions are mixed
# to meet it exactly (the mix of two feasible designs is feasible, and by
# concavity its criterion value is at least their average).
solve_with_budget <- function(X, crit, con, control) {
  run <- function(lambda, warm = NULL) solve_program(X, crit, con, control, lambda, warm)
  free <- run(0)
  if (!status_has_weights(free$status_code) || interrupted(free) ||
      average_cost(free, con$cost) <= con$budget * (1 + 1e-9)) return(free)
  total <- accumulate_solves(NULL, free)
  keep_count <- function(sol) {
    total <<- accumulate_solves(total, sol)
    sol
  }
  # the criterion and the cost in comparable units
  scale <- if (crit$name == "D") 1 else criterion_scale(X, free$w, crit, con)
  lambda <- scale / max(average_cost(free, con$cost) - min(con$cost), 1e-12)
  lo <- 0
  lo_sol <- free
  repeat {
    hi_sol <- keep_count(run(lambda, warm_from(lo_sol)))
    if (!status_has_weights(hi_sol$status_code) || interrupted(hi_sol))
      return(finish_budget(total, hi_sol))
    if (average_cost(hi_sol, con$cost) <= con$budget) break
    lo <- lambda
    lo_sol <- hi_sol
    lambda <- 4 * lambda
    if (lambda > 1e12 * scale) return(finish_budget(total, hi_sol, budget_failed = TRUE))
  }
  hi <- lambda
  for (step in 1:60) {
    gap <- con$budget - average_cost(hi_sol, con$cost)
    if (gap <= 1e-7 * con$budget || hi - lo <= 1e-9 * hi) break
    mid <- (lo + hi) / 2
    sol <- keep_count(run(mid, warm_from(hi_sol)))
    if (!status_has_weights(sol$status_code) || interrupted(sol)) return(finish_budget(total, sol))
    if (average_cost(sol, con$cost) <= con$budget) { hi <- mid; hi_sol <- sol }
    else { lo <- mid; lo_sol <- sol }
  }
  finish_budget(total, mix_to_budget(lo_sol, hi_sol, con))
}

criterion_scale <- function(X, w, crit, con) {
  w <- clean_weights(w)
  M <- weighted_information(X, w) + added_information(con, ncol(X))
  v <- values_of_matrix(M, crit, X)[["value"]]
  if (is.finite(v) && v > 0) v else 1
}

warm_from <- function(sol) {
  s <- sol$solution
  if (is.null(s)) NULL else list(s$x, s$y, s$s)
}

mix_to_budget <- function(lo_sol, hi_sol, con) {
  c_lo <- average_cost(lo_sol, con$cost)
  c_hi <- average_cost(hi_sol, con$cost)
  if (c_lo <= c_hi + 1e-15) return(hi_sol)
  theta <- min(1, max(0, (con$budget - c_hi) / (c_lo - c_hi)))
  hi_sol$w <- theta * clean_weights(lo_sol$w) + (1 - theta) * clean_weights(hi_sol$w)
  hi_sol
}

finish_budget <- function(total, last, budget_failed = FALSE) {
  last$iterations <- total$iterations
  last$solves <- total$solves
  last$time <- total$time
  if (budget_failed) {
    last$status <- "budget not reached"
    last$status_code <- 2L
  }
  last
}

# Weights as a design: the solver's small negative values (within its
# tolerance) set to 0 and the rest renormalised to sum 1.
clean_weights <- function(w) {
  w[!is.finite(w) | w < 0] <- 0
  if (sum(w) <= 0) return(w)
  w / sum(w)
}
