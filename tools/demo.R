# A tour of the package on real problems, run by `make demo`.
library(quorvel)
options(digits = 5)
cat("quorvel with SCS", scs_version(), "\n\n")

cat("== Quadratic regression on [-1, 1]: the D-optimal design ==\n\n")
line <- candidate_grid(x = 21)
d <- approx_design(~ x + I(x^2), line, "D")
print(as.data.frame(d), row.names = FALSE)
cat("\ncriterion value det(M)^(1/3) =", format(d$value, digits = 7),
    "  (4/27)^(1/3) =", format((4 / 27)^(1 / 3), digits = 7), "\n\n")

cat("== Two factors, full quadratic model, 11 x 11 grid, with a cost budget ==\n\n")
cand <- candidate_grid(x1 = 11, x2 = 11)
model <- ~ (x1 + x2)^2 + I(x1^2) + I(x2^2)
cost <- 1 + (cand$x1 + 1) / 2          # a run at x1 = 1 costs twice one at x1 = -1
free <- approx_design(model, cand)
cat("unconstrained: average cost", format(sum(free$weights * cost)), "\n")
budget <- approx_design(model, cand, constraints = design_constraints(cost = cost, budget = 1.3))
print(summary(budget))
cat("\nD-efficiency of the budget design against the unconstrained one:",
    format(efficiency(budget, free)), "\n")
png_file <- file.path(Sys.getenv("QUORVEL_DEMO_DIR", "."), "quorvel-demo-budget.png")
grDevices::png(png_file, width = 1000, height = 500)
plot(budget)
invisible(grDevices::dev.off())
cat("plot written to", png_file, "\n\n")

cat("== The same candidates under the other criteria ==\n\n")
for (crit in c("A", "I", "G")) {
  r <- approx_design(model, cand, crit)
  cat(sprintf("%-2s value %.6g, support %d points, efficiency >= %.6f, %s\n", crit, r$value,
              nrow(r$support), r$efficiency_bound, r$status))
}
r <- approx_design(~ x1 + x2 + x1:x2, cand, "alias")
cat(sprintf("alias (first-order model with interaction) value %.6g, support %d points\n",
            r$value, nrow(r$support)))

cat("\n== Exact designs: 20 runs, three factors, full quadratic model, 21^3 grid ==\n\n")
cube <- candidate_grid(x1 = 21, x2 = 21, x3 = 21)
set.seed(2024)
exact <- exact_design(~ (x1 + x2 + x3)^2 + I(x1^2) + I(x2^2) + I(x3^2), cube, n = 20)
exact_summary <- summary(exact)     # solves the approximate problem for the efficiency
print(exact_summary)
cat("\nD-efficiency against the optimal approximate design:",
    format(exact_summary$design$efficiency, digits = 5), "\n")

cat("\n== Evaluating designs: power, correlations, aliasing, prediction variance ==\n\n")
demo_png <- function(name, draw, width = 900, height = 650) {
  file <- file.path(Sys.getenv("QUORVEL_DEMO_DIR", "."), paste0("quorvel-demo-", name, ".png"))
  grDevices::png(file, width = width, height = height, res = 110)
  on.exit(grDevices::dev.off())
  draw()
  file
}
quad3 <- ~ (x1 + x2 + x3)^2 + I(x1^2) + I(x2^2) + I(x3^2)
evaluation <- evaluate_design(exact, quad3)
print(summary(evaluation))
# a textbook alternative: the 20-run central composite design (faces, 6 centre runs)
ccd <- rbind(expand.grid(x1 = c(-1, 1), x2 = c(-1, 1), x3 = c(-1, 1)),
             data.frame(x1 = c(-1, 1, 0, 0, 0, 0), x2 = c(0, 0, -1, 1, 0, 0),
                        x3 = c(0, 0, 0, 0, -1, 1)),
             data.frame(x1 = rep(0, 6), x2 = 0, x3 = 0))
comparison <- compare_designs(list("D-optimal (20)" = evaluation,
                                   "face-centred CCD (20)" = ccd),
                              model = quad3, region = cube)
print(comparison)
written <- c(
  demo_png("correlation", function() plot(evaluation, "correlation"), 850, 800),
  demo_png("power", function() plot(evaluation, "power"), 850, 750),
  demo_png("fds", function() plot(comparison, "fds")),
  demo_png("power-comparison", function() plot(comparison, "power"), 1000, 650),
  demo_png("exact-pairs", function() plot(exact), 1300, 700),
  demo_png("approx-pairs", function() plot(approx_design(quad3, candidate_grid(x1 = 5, x2 = 5, x3 = 5))),
           1300, 700))
cat("\nplots written to", written, sep = "\n  ")
cat("\n")
