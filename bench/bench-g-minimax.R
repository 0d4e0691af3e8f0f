# G-optimal designs under linear side constraints through the minimax form
# (method "auto": the interior-point route at the least favourable region),
# certified by the G certificate on the returned weights: each kind at
# N = 121 (goal: certified in <= 1 s) and N = 1,331 (<= 5 s), and G with a
# cost (a budget) at N = 600 without the pairwise program.
#
#   make bench BENCH=g-minimax
suppressPackageStartupMessages(library(quorvel))
source(file.path("bench", "grids.R"))

kinds <- function(cand) {
  cost <- 1 + (cand$x1 + 1) / 2
  list(budget = design_constraints(cost = cost, budget = 1.3),
       max_weight = design_constraints(max_weight = 4 / nrow(cand) * 2.5),
       min_weight = design_constraints(min_weight = 0.2 / nrow(cand)),
       groups = design_constraints(groups = as.integer(cand$x2 > 0) + 1L, group_totals = c(0.6, 0.4)),
       moments = design_constraints(moments = c(x1 = 0.2)),
       equality = design_constraints(equality_coefs = matrix(as.integer(cand$x1 > 0.5), ncol = 1),
                                     equality_targets = 0.3),
       orthogonal = design_constraints(orthogonal = c("x1", "I(x1^2)")),
       correlation = design_constraints(max_correlation = 0.3))
}
row_of <- function(label, N, f) {
  secs <- system.time(d <- suppressWarnings(f()), gcFirst = TRUE)[["elapsed"]]
  data.frame(problem = label, N = N, method = d$method, seconds = round(secs, 2),
             solves = d$solves, bound = signif(d$efficiency_bound, 8), optimal = d$optimal,
             violation = signif(d$max_violation, 2), status = d$status)
}
rows <- list()
for (grid in list(list(cube(11, 2), quadratic_model(2)), list(cube(11, 3), quadratic_model(3)))) {
  cand <- grid[[1]]
  for (kind in names(kinds(cand))) {
    con <- kinds(cand)[[kind]]
    rows[[length(rows) + 1]] <- row_of(paste("G", kind), nrow(cand),
                                       function() approx_design(grid[[2]], cand, "G", constraints = con))
    print(rows[[length(rows)]], row.names = FALSE)
  }
}
line <- data.frame(x = seq(-1, 1, length.out = 600))
rows[[length(rows) + 1]] <- row_of("G cost + budget", 600, function() approx_design(
  ~ x + I(x^2), line, "G", constraints = design_constraints(cost = 1 + line$x^2, budget = 1.4)))
table <- do.call(rbind, rows)
cat("\n")
print(table, row.names = FALSE)
cat("\ncertified within the goal:", sum(table$optimal %in% TRUE &
    table$seconds <= ifelse(table$N <= 121, 1, 5)), "of", nrow(table), "rows\n")
