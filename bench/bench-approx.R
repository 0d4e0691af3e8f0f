# Approximate designs through the public API, on the full quadratic models
# of two and three factors over cubic grids of [-1, 1]^k.
#
# 1. Plain D, A and I: approx_design() with its default method (the native
#    first-order algorithm, to a certified efficiency of 1 - 1e-6), the
#    conic route (column generation over SCS), and the plain R REX of
#    bench/rex.R run in the same session to the same bound. Goal: the
#    default at most 0.5 x REX at N = 9,261 and 68,921.
# (Side constraints: bench-columns.R.)
#
#   make bench BENCH=approx
source(file.path("bench", "rex.R"))
suppressPackageStartupMessages(library(quorvel))
source(file.path("bench", "grids.R"))

`%||%` <- function(a, b) if (is.null(a)) b else a
reps <- 3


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
    auto <- seconds(function() approx_design(X, cand, crit))  # REX is given X too
    conic <- seconds(function() suppressWarnings(approx_design(X, cand, crit, method = "conic")),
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
table <- do.call(rbind, rows)
for (col in c("default_eff", "conic_eff", "rex_eff")) table[[col]] <- sprintf("%.7f", table[[col]])
print(table, digits = 4, row.names = FALSE)

