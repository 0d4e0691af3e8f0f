# Side constraints at N = 68,921 (three-factor full quadratic model on a
# 41^3 grid): the conic route with column generation against the full
# program, capped at `full_limit` seconds. Goal: at most 1/10 of the full
# program's time, the same optimum.
#
#   make bench BENCH=columns
suppressPackageStartupMessages(library(quorvel))
source(file.path("bench", "grids.R"))

full_limit <- 300
seconds <- function(f) {
  out <- NULL
  secs <- system.time(out <- f(), gcFirst = TRUE)[["elapsed"]]
  list(value = out, seconds = secs)
}

cat("Side constraints, N = 68,921, p = 10 (full program capped at", full_limit, "s)\n\n")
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
                                         control = solver_control(column_generation = TRUE)))
  full <- if (case$full) seconds(function() suppressWarnings(approx_design(
    model, cand, case[[2]], constraints = case[[3]],
    control = solver_control(column_generation = FALSE, time_limit = full_limit))))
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
