# Split-plot exact designs: the three-factor quadratic model (p = 10) on the
# 5^3 grid, x1 hard to change, 8 whole plots of 4 runs (n = 32), 10 starts;
# time per start, and the D-efficiency against the unrestricted exact
# design of 32 runs (10 starts, independent runs) computed in the same run.
# D_eff_vs_unrestricted: the split-plot design's information X'V^-1X
# (V = I + eta J per plot) against the unrestricted design's X'X;
# runs_D_eff_vs_unrestricted: the split-plot runs' X'X against it (the cost
# of the restriction alone, without the whole-plot variance).
grid <- candidate_grid(x1 = 5, x2 = 5, x3 = 5)
model <- ~ (x1 + x2 + x3)^2 + I(x1^2) + I(x2^2) + I(x3^2)
n <- 32L
restarts <- 10L
seed <- 2024

timed <- function(expr) {
  t <- system.time(expr)
  c(elapsed = t[["elapsed"]], cpu = t[["user.self"]] + t[["sys.self"]])
}

set.seed(seed)
free_time <- timed(free <- exact_design(model, grid, n = n, restarts = restarts))
rows <- list()
for (eta in c(0.1, 1, 10)) {
  set.seed(seed)
  split_time <- timed(split <- exact_design(model, grid, n = n, whole_plots = 8,
                                             hard_to_change = "x1", eta = eta,
                                             restarts = restarts))
  rows[[length(rows) + 1]] <- data.frame(
    eta = eta,
    s_per_start = split_time[["elapsed"]] / restarts,
    cpu_s_per_start = split_time[["cpu"]] / restarts,
    moves_best = split$exchanges,
    converged = split$status == "converged",
    D_eff_vs_unrestricted = split$value / free$value,
    runs_D_eff_vs_unrestricted = split$value / free$value /
      summary(split, efficiency = FALSE)$unblocked_efficiency,
    x1_settings_used = length(unique(split$design$x1)),
    starts_within_1pct = sum(split$restart_values >= 0.99 * max(split$restart_values)))
}
cat(sprintf(paste0("split-plot: n = %d runs in 8 whole plots of 4, x1 hard to change, p = 10, ",
                   "N = %d (5^3 grid), %d starts\n"), n, nrow(grid), restarts))
cat(sprintf("unrestricted exact design: %.3f s per start, D value %.6g\n",
            free_time[["elapsed"]] / restarts, free$value))
print(do.call(rbind, rows), row.names = FALSE, digits = 4)

# Structured searches at many runs, one start each: caps on 9 candidates
# (n = 1,000), two blocks of the quadratic model on the 5^3 grid
# (n = 1,000), and a split-plot design of 200 runs in 40 whole plots (x1
# hard to change; under D, and under A, whose point moves and swaps take
# the trace branch of the native scoring). Goals: <= 2 s per start at
# n = 1,000, <= 1 s for the split-plot design.
structured <- list(
  caps = function() exact_design(~ x1 + x2 + I(x1^2) + I(x2^2) + x1:x2,
                                 candidate_grid(x1 = 3, x2 = 3), n = 1000, max_repeats = 150,
                                 restarts = 1),
  blocks = function() exact_design(model, grid, n = 1000, blocks = 2, restarts = 1),
  whole_plots = function() exact_design(model, grid, n = 200, whole_plots = 40,
                                        hard_to_change = "x1", restarts = 1),
  whole_plots_A = function() exact_design(model, grid, n = 200, whole_plots = 40,
                                          hard_to_change = "x1", criterion = "A", restarts = 1))
big <- do.call(rbind, lapply(names(structured), function(name) {
  set.seed(seed)
  t <- timed(d <- structured[[name]]())
  data.frame(search = name, n = d$n, s_per_start = t[["elapsed"]], cpu_s_per_start = t[["cpu"]],
             moves = d$exchanges, status = d$status, criterion = d$criterion$name,
             value = d$value)
}))
cat("\nstructured searches, one start each\n")
print(big, row.names = FALSE, digits = 4)
