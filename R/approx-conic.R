# The conic solver: the fourteen arguments of the native solve from a
# checked problem, the solve itself, and the solver's report.

# The state of an SCS solve from its status code: 1 solved, 2 solved
# inaccurately (also at the iteration or time limit), -1 unbounded, -2
# infeasible, -3 indeterminate, -4 failed, -5 interrupted (SCS hears Ctrl-C
# itself), -6 / -7 unbounded / infeasible inaccurately.
scs_state <- function(code, text) {
  if (code == 2L && grepl("time", text)) return("time limit")
  switch(as.character(code), "1" = "solved", "2" = "inexact", "-2" = , "-7" = "infeasible",
         "-5" = "interrupted", "failed")
}

# Every loop of solves ends at once when the user interrupts one.
interrupted <- function(sol) sol$state == "interrupted"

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
                 solve_time_limit(control),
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

# The time left for the next solve in SCS's convention (0: none).
solve_time_limit <- function(control) {
  left <- remaining_time(control)
  if (is.finite(left)) max(left, 1e-3) else 0
}

# A solve that did not run because the call's time was up.
time_out_solution <- function(N)
  route_result(rep(NA_real_, N), "time limit", solves = 0L,
               objective = c(primal = NA_real_, dual = NA_real_))

mark_time_limit <- function(sol) {
  sol$status <- sol$state <- "time limit"
  sol
}

# One solve of the conic program. Returns the raw weights and the report.
scs_solve_once <- function(X, crit, con, control, cost_weight = 0, warm = NULL) {
  if (out_of_time(control)) return(time_out_solution(nrow(X)))
  args <- scs_arguments(X, crit, con, control, cost_weight, warm)
  r <- do.call(.Call, c(list(R_scs_solve), unname(args)))
  route_result(r$w, scs_state(r$info_int[2], r$info_chr[1]), status = r$info_chr[1],
               iterations = r$info_int[1],
               residuals = c(primal = r$info_dbl[3], dual = r$info_dbl[4], gap = r$info_dbl[5]),
               time = c(setup = r$info_dbl[9], solve = r$info_dbl[10]) / 1000,
               objective = c(primal = r$info_dbl[1], dual = r$info_dbl[2]),
               solution = r$scs_solution, layout = attr(r, "layout"))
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
  if (!has_weights(free$state) || interrupted(free) || anyNA(free$w) ||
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
    if (out_of_time(control)) return(finish_budget(total, mark_time_limit(lo_sol)))
    hi_sol <- keep_count(run(lambda, warm_from(lo_sol)))
    if (!has_weights(hi_sol$state) || interrupted(hi_sol) || anyNA(hi_sol$w))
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
    # the best design within the budget so far: the mix of the bracket
    if (out_of_time(control))
      return(finish_budget(total, mark_time_limit(mix_to_budget(lo_sol, hi_sol, con))))
    mid <- (lo + hi) / 2
    sol <- keep_count(run(mid, warm_from(hi_sol)))
    if (!has_weights(sol$state) || interrupted(sol) || anyNA(sol$w))
      return(finish_budget(total, if (anyNA(sol$w)) mark_time_limit(hi_sol) else sol))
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
    last$state <- "inexact"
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

# ---------------------------------------------------------------------------
# Equilibration. SCS works to absolute and relative tolerances on its own
# data, so a model matrix whose columns are far from unit size (X * 1e-6,
# raw temperatures 300-400 K and their squares) gives it a badly scaled
# program. Every conic program is therefore built on X T for an invertible
# p x p matrix T: M becomes T' M T, and each part of the problem follows.
#   D: det(T' M T) = det(M) det(T)^2, the same maximiser.
#   A, I, G: x' M^-1 x and trace(W M^-1) = trace(T' W T (T' M T)^-1) keep
#     their values with W -> T' W T (the G program's points are the rows).
#   prior P -> T' P T; the ridge r I -> r T' T, a prior in the new units
#     (the G program with a cost keeps a scalar ridge: T is then c I).
#   moments sum_k w_k x_kj = t_j, orthogonal pairs and correlation limits
#     name model-matrix columns, so the columns they use ("pinned") are only
#     divided by their size, which maps t_j to t_j / s_j and leaves
#     orthogonality and correlations unchanged. The alias criterion pins
#     every column (it is a function of the correlations).
#   When the columns, at unit size, are still nearly collinear (condition
#   number above 100; 1, T and T^2 for T in 300-400 K give 640), the other
#   columns are made orthogonal to the pinned ones and to each other (QR,
#   unit root mean square).
#   costs are divided by their mean (the budget too, the cost weight
#   multiplied by it: the programs' objectives are invariant or shift by a
#   constant under T).
# Weights are the same in both problems; every value reported is computed
# again on the user's model matrix.

column_sizes <- function(X) {
  # one pass when no square overflows (entries below about 1e154)
  s <- sqrt(colSums(X^2) / nrow(X))
  if (!all(is.finite(s))) {
    top <- apply(abs(X), 2, max)
    top[!(top > 0) | !is.finite(top)] <- 1
    s <- top * sqrt(colMeans(scale_columns(X, 1 / top)^2))
  }
  s[!(s > 0) | !is.finite(s)] <- 1
  s
}

# X with column j multiplied by f[j]: one pass, one copy.
scale_columns <- function(X, f) X * rep(f, each = nrow(X))

pinned_columns <- function(crit, con, p) {
  if (crit$name == "alias") return(seq_len(p))
  pin <- if (!is.null(con$moments)) which(!is.na(con$moments)) else integer()
  if (!is.null(con$corr_bounds)) {
    F <- con$corr_bounds
    limited <- which(is.finite(F) & row(F) != col(F), arr.ind = TRUE)
    pin <- c(pin, as.vector(limited))
  }
  sort(unique(pin))
}

equilibrating_transform <- function(X, crit, con) {
  p <- ncol(X)
  s <- column_sizes(X)
  if (crit$name == "G" && !is.null(con$cost) && con$ridge > 0) {
    return(diag(1 / exp(mean(log(s))), p))  # keeps the ridge a multiple of I
  }
  T <- diag(1 / s, p)
  pinned <- pinned_columns(crit, con, p)
  free <- setdiff(seq_len(p), pinned)
  if (!length(free)) return(T)
  ord <- c(pinned, free)
  R <- column_factor(scale_columns(X[, ord, drop = FALSE], 1 / s[ord]))
  if (is.null(R)) return(T)  # rank-deficient: sizes only
  d <- abs(diag(R))
  if (min(d) <= 1e-10 * max(d)) return(T)
  # columns of unit size that are far from collinear are left as they are:
  # the solver converges faster on them than on the rotated ones
  if (kappa(R, exact = TRUE) < 100) return(T)
  Rinv <- backsolve(R, diag(p))
  Tp <- diag(p)
  at <- length(pinned) + seq_along(free)
  Tp[, at] <- Rinv[, at, drop = FALSE] * sqrt(nrow(X))
  T[ord, ord] <- diag(1 / s[ord], p) %*% Tp
  T
}

# An R factor of the columns Y (Y = Q R): from the Gram matrix Y'Y, one pass
# over the rows, where it is accurate (columns far from collinear); from
# the QR decomposition of Y otherwise. NULL when Y is rank-deficient.
column_factor <- function(Y) {
  R <- tryCatch(chol(crossprod(Y)), error = function(e) NULL)
  if (!is.null(R) && min(abs(diag(R))) > 1e-6 * max(abs(diag(R)))) return(R)
  q <- qr(Y)
  if (q$rank < ncol(Y) || any(q$pivot != seq_len(ncol(Y)))) return(NULL)
  qr.R(q)
}

# The problem in equilibrated units: X T, the criterion matrix, the
# constraints and the cost weight transformed as described above.
equilibrate <- function(X, crit, con) {
  T <- equilibrating_transform(X, crit, con)
  p <- ncol(X)
  diagonal <- all(T[row(T) != col(T)] == 0)
  Xs <- if (diagonal) scale_columns(X, diag(T)) else X %*% T
  colnames(Xs) <- colnames(X)
  crit_s <- crit
  if (!is.null(crit$W)) {
    W <- crossprod(T, crit$W %*% T)
    W <- (W + t(W)) / 2
    # the size of W only scales the objective; with a cost weight it sets
    # the exchange rate with the cost, so it is kept there
    crit_s$W <- if (con$cost_weight > 0) W else W / max(abs(W))
  }
  con_s <- con
  if (!is.null(con$moments)) {
    # pinned columns: T[j, j] = 1 / s_j and the rest of column j is 0
    con_s$moments <- con$moments * diag(T)
  }
  scalar_ridge <- crit$name == "G" && !is.null(con$cost)
  prior <- NULL
  if (!is.null(con$prior)) prior <- crossprod(T, con$prior %*% T)
  if (con$ridge > 0) {
    if (scalar_ridge) {
      con_s$ridge <- con$ridge * T[1, 1]^2
    } else {
      prior <- (prior %||% 0) + con$ridge * crossprod(T)
      con_s$ridge <- 0
    }
  }
  if (!is.null(prior)) con_s$prior <- (prior + t(prior)) / 2
  if (!is.null(con$cost)) {
    unit <- mean(con$cost)
    if (!(unit > 0)) unit <- 1
    con_s$cost <- con$cost / unit
    if (!is.null(con$budget)) con_s$budget <- con$budget / unit
    con_s$cost_weight <- con$cost_weight * unit
  }
  list(X = Xs, crit = crit_s, con = con_s, transform = T)
}

# ---------------------------------------------------------------------------
# The G criterion with side constraints. The D-optimal design is G-optimal
# only without side constraints (Kiefer and Wolfowitz 1960), so this is
# solved as its own minimax program: the second-order-cone form of
# max_w min_k 1 / (x_k' M^-1 x_k) that also serves G with a cost, with a
# zero cost.
solve_g_constrained <- function(X, crit, con, control) {
  con$cost <- numeric(nrow(X))
  solve_program(X, crit, con, control, cost_weight = 1)
}

# The G program has two variables per pair of points (N^2 cones): refused
# up front when its solver would need more memory than is reasonable.
g_program_memory <- function(N, p, ridge) {
  K <- N + if (ridge > 0) p else 0
  nnz <- 5 * K^2 + (2 * p * N + 2 * N + 1) * K + 2 * N
  rows_cols <- 6 * K^2 + p * K + K + 2 * N
  # the solver's sparse factorisation and iterates, about 300 bytes per
  # stored entry measured on N = 1000, p = 3
  280 * nnz + 100 * rows_cols
}

check_g_program_size <- function(X, crit, con) {
  if (crit$name != "G" || is.null(con$cost) && !length(con$active)) return(invisible())
  bytes <- g_program_memory(nrow(X), ncol(X), con$ridge)
  # judged against the memory this machine has free (R/exact-design.R)
  g_program_limit <- available_memory()
  if (bytes > g_program_limit)
    stop("the G criterion with ", if (is.null(con$cost)) "side constraints" else "a cost",
         " is solved as a program with two variables per pair of candidates; for ",
         nrow(X), " candidates it would need about ", format_bytes(bytes),
         " of memory (", format_bytes(g_program_limit), " are available). ",
         "Use fewer candidates (about ",
         g_program_max_candidates(ncol(X), con$ridge, g_program_limit),
         " fit) or the D criterion.", call. = FALSE)
  invisible()
}

g_program_max_candidates <- function(p, ridge, limit) {
  N <- 10
  while (g_program_memory(N + 10, p, ridge) <= limit) N <- N + 10
  N
}

