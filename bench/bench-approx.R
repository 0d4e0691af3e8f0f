# Approximate designs through the public API, on the full quadratic models
# of two and three factors over cubic grids of [-1, 1]^k.
#
# 1. Plain D, A and I: approx_design() with its default method (the native
#    first-order algorithm, to a certified efficiency of 1 - 1e-6), the
#    conic route (column generation over SCS), and the plain R REX of
#    bench/rex.R run in the same session to the same bound. Goal: the
#    default at most 0.5 x REX at N = 9,261 and 68,921.
# 2. Side constraints at N = 68,921: the conic route with column generation
#    against the full program (capped at `full_limit` seconds). Goal: at
#    most 1/10 of the full program's time, the same optimum.
#
#   make bench BENCH=approx
source(file.path("bench", "rex.R"))
suppressPackageStartupMessages(library(quorvel))

full_limit <- 300
`%||%` <- function(a, b) if (is.null(a)) b else a
reps <- 3

cube <- function(side, factors) {
  names <- paste0("x", seq_len(factors))
  do.call(candidate_grid, stats::setNames(rep(list(side), factors), names))
}
quadratic_model <- function(factors) {
  x <- paste0("x", seq_len(factors))
  stats::as.formula(paste("~ (", paste(x, collapse = " + "), ")^2 +",
                          paste0("I(", x, "^2)", collapse = " + ")))
}

seconds <- function(f, times = reps) {
  out <- NULL
  secs <- vapply(seq_len(times), function(i) {
    set.seed(i)
    system.time(out <<- f(), gcFirst = TRUE)[["elapsed"]]
  }, numeric(1))
  list(value = out, seconds = stats::median(secs))
}

cat("Plain criteria (times: median of", reps, "runs; conic and REX once at N = 68,921)\n\n")
rows <- list()
for (problem in list(list(2, 31), list(3, 21), list(3, 41))) {
  cand <- cube(problem[[2]], problem[[1]])
  model <- quadratic_model(problem[[1]])
  X <- model_matrix(model, cand)
  big <- nrow(X) > 50000
  for (crit in c("D", "A", "I")) {
    auto <- seconds(function() approx_design(model, cand, crit))
    conic <- seconds(function() suppressWarnings(approx_design(model, cand, crit, method = "conic")),
                     if (big) 1 else reps)
    yard <- seconds(function() rex(X, crit), if (big) 1 else reps)
    rows[[length(rows) + 1]] <- data.frame(
      criterion = crit, N = nrow(X), p = ncol(X),
      default_s = auto$seconds, default_eff = auto$value$efficiency_bound,
      support = nrow(auto$value$support),
      conic_s = conic$seconds, conic_eff = conic$value$efficiency_bound,
      conic_rounds = conic$value$rounds %||% NA, rex_s = yard$seconds,
      rex_eff = yard$value$efficiency, default_over_rex = auto$seconds / yard$seconds)
  }
}
print(do.call(rbind, rows), digits = 4, row.names = FALSE)

cat("\nSide constraints, N = 68,921, p = 10 (full program capped at", full_limit, "s)\n\n")
cand <- cube(41, 3)
model <- quadratic_model(3)
cost <- 1 + (cand$x1 + 1) / 2
cases <- list(
  list("D, cost budget 1.3", "D", design_constraints(cost = cost, budget = 1.3), full = FALSE),
  list("D, cost weight 0.5", "D", design_constraints(cost = cost, cost_weight = 0.5), full = TRUE),
  list("D, max_weight 0.02", "D", design_constraints(max_weight = 0.02), full = TRUE),
  list("A, max_weight 0.02", "A", design_constraints(max_weight = 0.02), full = TRUE))
rows <- list()
for (case in cases) {
  cg <- seconds(function() approx_design(model, cand, case[[2]], constraints = case[[3]],
                                         control = solver_control(column_generation = TRUE)), 1)
  full <- if (case$full) seconds(function() suppressWarnings(approx_design(
    model, cand, case[[2]], constraints = case[[3]],
    control = solver_control(column_generation = FALSE, time_limit = full_limit))), 1)
  rows[[length(rows) + 1]] <- data.frame(
    problem = case[[1]], cg_s = cg$seconds, cg_eff = cg$value$efficiency_bound,
    support = nrow(cg$value$support), rounds = cg$value$rounds,
    working_set = cg$value$working_set, solves = cg$value$solves,
    full_s = if (case$full) full$seconds else NA,
    full_status = if (case$full) full$value$status else "not run",
    value_cg = cg$value$value, value_full = if (case$full) full$value$value else NA,
    cg_over_full = if (case$full) cg$seconds / full$seconds else NA)
}
print(do.call(rbind, rows), digits = 4, row.names = FALSE)
