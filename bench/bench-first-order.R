# The native first-order algorithm (first_order_design) against the plain R
# implementation of REX in bench/rex.R, both run in this session to the same
# efficiency bound 1 - 1e-6 from the same start, on full quadratic models
# over cubic grids of [-1, 1]^k; and, where it is cheap, the conic route
# through R_scs_solve (eps 1e-6). Times are medians of `reps` timed batches (one
# conic run). Goal: native / yardstick <= 0.5 at N = 9,261 and 68,921.
#
#   make bench BENCH=first-order
source(file.path("bench", "rex.R"))
source(file.path("tests", "testthat", "helper-solve.R"))
first_order_design <- quorvel:::first_order_design

target <- 1 - 1e-6
reps <- 3

quadratic_grid <- function(side, factors) {
  g <- as.matrix(expand.grid(rep(list(seq(-1, 1, length.out = side)), factors)))
  pairs <- combn(factors, 2)
  cbind(1, g, g^2, apply(pairs, 2, function(j) g[, j[1]] * g[, j[2]]))
}

# The equivalence theorem's efficiency bound of weights w (used for the
# conic solution, whose weights are clipped and renormalised first).
efficiency_bound <- function(X, w, criterion, W) {
  w <- pmax(w, 0)
  w <- w / sum(w)
  Minv <- solve(crossprod(X * sqrt(w)))
  if (criterion == "D") return(ncol(X) / max(rowSums((X %*% Minv) * X)))
  sum(diag(W %*% Minv)) / max(rowSums((X %*% Minv %*% W %*% Minv) * X))
}

timed <- function(f) {
  elapsed <- system.time(r <- f(), gcFirst = TRUE)[["elapsed"]]
  list(result = r, seconds = elapsed)
}

# Seconds per run: the median over `reps` batches, each batch long enough
# (about 0.1 s) for the timer's resolution; the result is the last run's.
median_run <- function(f) {
  set.seed(1)
  first <- timed(f)
  batch <- max(1, ceiling(0.1 / max(first$seconds, 1e-3)))
  secs <- numeric(reps)
  for (i in seq_len(reps)) {
    set.seed(i)
    secs[i] <- system.time(for (b in seq_len(batch)) r <- f(), gcFirst = TRUE)[["elapsed"]] / batch
  }
  list(result = r, seconds = median(secs))
}

conic_run <- function(X, criterion, W) {
  code <- c(A = 0L, I = 1L, D = 2L)[[criterion]]
  H <- if (criterion != "D") t(chol(W))
  run <- timed(function() scs_solve(X, code, crit_matrix = H, eps = 1e-6))
  c(conic_s = run$seconds, conic_eff = efficiency_bound(X, run$result$w, criterion, W))
}

problems <- list(
  list(factors = 2, side = 31, criterion = "D", conic = TRUE),
  list(factors = 2, side = 31, criterion = "A", conic = TRUE),
  list(factors = 2, side = 31, criterion = "I", conic = TRUE),
  list(factors = 3, side = 21, criterion = "D", conic = TRUE),
  list(factors = 3, side = 21, criterion = "A", conic = FALSE),
  list(factors = 3, side = 21, criterion = "I", conic = FALSE),
  list(factors = 3, side = 41, criterion = "D", conic = FALSE),
  list(factors = 3, side = 41, criterion = "A", conic = FALSE),
  list(factors = 3, side = 41, criterion = "I", conic = FALSE))

cat("Plain D, A and I designs to an efficiency bound of 1 - 1e-6; full quadratic model",
    "\nin 2 factors (p = 6) or 3 factors (p = 10) on a cubic grid of [-1, 1]^k.",
    "\nnative: first_order_design(); rex_R: bench/rex.R in this session (median of",
    reps, "timed batches each);\nconic: R_scs_solve at eps 1e-6, one run, where cheap.",
    "I: W = the average of x x' over the candidates.\n\n")
rows <- list()
for (pr in problems) {
  X <- quadratic_grid(pr$side, pr$factors)
  W <- switch(pr$criterion, D = NULL, A = diag(ncol(X)), I = crossprod(X) / nrow(X))
  native <- median_run(function() first_order_design(X, pr$criterion, W = W, efficiency = target))
  yard <- median_run(function() rex(X, pr$criterion, W = W, efficiency = target))
  conic <- if (pr$conic && solver_built()) conic_run(X, pr$criterion, W) else c(NA, NA)
  rows[[length(rows) + 1]] <- data.frame(
    problem = sprintf("%s, k = %d", pr$criterion, pr$factors), N = nrow(X), p = ncol(X),
    native_s = native$seconds, rex_R_s = yard$seconds, ratio = native$seconds / yard$seconds,
    eff_native = native$result$efficiency, eff_rex_R = yard$result$efficiency,
    supp_native = sum(native$result$weights > 0), supp_rex_R = sum(yard$result$weights > 0),
    iter_native = native$result$iterations, iter_rex_R = yard$result$iterations,
    conic_s = unname(conic[1]), eff_conic = unname(conic[2]))
}
table <- do.call(rbind, rows)
shown <- table
for (col in c("native_s", "rex_R_s", "conic_s")) shown[[col]] <- signif(shown[[col]], 3)
shown$ratio <- signif(shown$ratio, 3)
for (col in c("eff_native", "eff_rex_R", "eff_conic"))
  shown[[col]] <- ifelse(is.na(shown[[col]]), NA, sprintf("%.8f", shown[[col]]))
print(shown, row.names = FALSE)
big <- table$N >= 9261
cat(sprintf("\nratio native / rex_R at N >= 9,261: max %.3f (goal <= 0.5)\n", max(table$ratio[big])))
