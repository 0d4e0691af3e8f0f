# c- and L-optimal designs with a singular criterion matrix by Elfving's
# program (method "auto"): the slope of a quadratic on grids of 21 to
# 1,000,000 points (goal: weight 1/2 at each end to 1e-6, certified, in
# well under a second up to 100,000 points), extrapolation of a cubic,
# and subsets of the parameters of a full quadratic in 2 and 3 factors.
#
#   make bench BENCH=singular
suppressPackageStartupMessages(library(quorvel))
source(file.path("bench", "grids.R"))

row_of <- function(label, N, f) {
  secs <- system.time(d <- suppressWarnings(f()), gcFirst = TRUE)[["elapsed"]]
  data.frame(problem = label, N = N, method = d$method, seconds = round(secs, 2),
             solves = d$solves, working_set = d$working_set, support = nrow(d$support),
             loss = signif(d$loss, 10), bound = signif(d$efficiency_bound, 10),
             optimal = d$optimal)
}
rows <- list()
add <- function(r) {
  rows[[length(rows) + 1]] <<- r
  print(r, row.names = FALSE)
}
for (N in c(21, 201, 1001, 10001, 100001, 1000001)) {
  line <- candidate_grid(x = N)
  add(row_of("slope of a quadratic", N, function()
    approx_design(~ x + I(x^2), line, "A", H = c(0, 1, 0))))
}
line <- candidate_grid(x = 100001)
add(row_of("cubic at x = 3", 100001, function()
  approx_design(~ x + I(x^2) + I(x^3), line, "A", H = c(1, 3, 9, 27))))
for (k in 2:3) {
  cand <- cube(if (k == 2) 51 else 21, k)
  p <- 1 + k + k * (k + 1) / 2
  add(row_of(paste0("linear terms, ", k, " factors"), nrow(cand), function()
    approx_design(quadratic_model(k), cand, "A", H = diag(p)[, 1 + seq_len(k), drop = FALSE])))
}
print(do.call(rbind, rows), row.names = FALSE)
