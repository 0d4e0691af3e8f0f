# Honest approximate designs: for each criterion x side constraint on a
# two-factor quadratic model (N = 121, p = 6), the call's time, the
# certified efficiency bound, the largest constraint violation of the
# returned weights and whether the design is claimed optimal; then the call
# time against `time_limit` for the budget search, column generation and
# the G criterion with a cost.
#
#   make bench BENCH=truth
suppressPackageStartupMessages(library(quorvel))
source(file.path("bench", "grids.R"))

timed <- function(f) {
  out <- NULL
  secs <- system.time(out <- tryCatch(suppressWarnings(f()), error = function(e) e),
                      gcFirst = TRUE)[["elapsed"]]
  list(value = out, seconds = secs)
}

cand <- cube(11, 2)
model <- quadratic_model(2)
N <- nrow(cand)
cost <- 1 + (cand$x1 + 1) / 2
cases <- list(
  none = design_constraints(),
  budget = design_constraints(cost = cost, budget = 1.3),
  max_weight = design_constraints(max_weight = 0.08),
  min_weight = design_constraints(min_weight = 0.002),
  groups = design_constraints(groups = as.integer(cand$x2 > 0) + 1L, group_totals = c(0.6, 0.4)),
  moments = design_constraints(moments = c(x1 = 0.2)),
  equality = design_constraints(equality_coefs = matrix(as.integer(cand$x1 > 0.5), ncol = 1),
                                equality_targets = 0.3),
  orthogonal = design_constraints(orthogonal = c("x1", "I(x1^2)")),
  correlation = design_constraints(max_correlation = 0.3),
  prior = design_constraints(prior = diag(c(0.1, 0, 0, 0.05, 0, 0))))

cat("Criterion x side constraint, N =", N, ", p = 6 (conic route)\n\n")
rows <- list()
for (crit in c("D", "A", "I", "G", "alias")) for (kind in names(cases)) {
  if (crit %in% c("G", "alias") && kind == "prior") next
  r <- timed(function() approx_design(model, cand, crit, constraints = cases[[kind]],
                                      method = "conic", control = solver_control(time_limit = 30)))
  d <- r$value
  rows[[length(rows) + 1]] <- if (inherits(d, "error")) {
    data.frame(criterion = crit, constraint = kind, seconds = r$seconds, bound = NA,
               violation = NA, optimal = NA, status = conditionMessage(d))
  } else {
    data.frame(criterion = crit, constraint = kind, seconds = round(r$seconds, 2),
               bound = signif(d$efficiency_bound, 7), violation = signif(d$max_violation, 2),
               optimal = d$optimal, status = d$status)
  }
}
print(do.call(rbind, rows), row.names = FALSE)

cat("\nCall time against time_limit\n\n")
big <- cube(41, 2)
bigmodel <- quadratic_model(2)
line <- data.frame(x = seq(-1, 1, length.out = 150))
limits <- list(
  list("D, budget, N = 1681", function(limit) approx_design(
    bigmodel, big, constraints = design_constraints(cost = 1 + (big$x1 + 1) / 2, budget = 1.2),
    control = solver_control(time_limit = limit, tolerance = 1e-9))),
  list("A, max_weight, column generation, N = 1681", function(limit) approx_design(
    bigmodel, big, "A", constraints = design_constraints(max_weight = 0.01),
    control = solver_control(time_limit = limit, column_generation = TRUE, tolerance = 1e-9))),
  list("G, cost and budget, N = 150", function(limit) approx_design(
    ~ x + I(x^2), line, "G",
    constraints = design_constraints(cost = 1 + line$x^2, budget = 1.4),
    control = solver_control(time_limit = limit))))
rows <- list()
for (case in limits) for (limit in c(0.5, 2)) {
  r <- timed(function() case[[2]](limit))
  d <- r$value
  rows[[length(rows) + 1]] <- data.frame(
    case = case[[1]], time_limit = limit, seconds = round(r$seconds, 2),
    ratio = round(r$seconds / limit, 2),
    status = if (inherits(d, "error")) conditionMessage(d) else d$status,
    violation = if (inherits(d, "error")) NA else signif(d$max_violation, 2))
}
print(do.call(rbind, rows), row.names = FALSE)
cat("\n(the ratio exceeds 1 by the last solve's own overrun and the work after it:",
    "polishing, verification and the certificate)\n")
