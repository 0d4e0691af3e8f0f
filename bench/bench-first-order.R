# Section 1, a million candidates: plain D on N = 1,048,576 candidates (full
# quadratic in 4 factors on 32 levels, p = 15; in 5 factors on 16 levels,
# p = 21), each in a child R (bench/first-order-million.R) with R's BLAS as
# installed and, when Debian's OpenBLAS (libopenblas0-pthread) is on the
# machine, in a child with it preloaded, one thread. The certificate is
# recomputed in the child over all N with chol()/backsolve(). Goals: p = 15
# in <= 1 s and p = 21 in <= 2 s with the reference BLAS, certificate
# >= 1 - 1e-6; and the whole approx_design() call (the certificate over all
# N included) on p = 15 in <= 1 s ("call" columns: its median elapsed and
# CPU seconds, the bound it reports and the bound recomputed in the child). Seconds are medians of 3 runs, elapsed and CPU; the load
# average is the machine's at the end of the child (other work shares the
# cores, and elapsed seconds grow with it).
#
# Section 2: the native first-order algorithm (first_order_design) against the plain R
# implementation of REX in bench/rex.R, both run in this session to the same
# efficiency bound 1 - 1e-6 from the same start, on full quadratic models
# over cubic grids of [-1, 1]^k; and, where it is cheap, the conic route
# through R_scs_solve (eps 1e-6). Times are medians of `reps` timed batches (one
# conic run). Goal: native / yardstick <= 0.5 at N = 9,261 and 68,921.
#
#   make bench BENCH=first-order
openblas_dir <- function() {
  dirs <- c(Sys.getenv("QUORVEL_OPENBLAS_DIR"), "/usr/lib/x86_64-linux-gnu/openblas-pthread")
  dirs <- dirs[nzchar(dirs) & file.exists(file.path(dirs, "libblas.so.3"))]
  if (length(dirs)) dirs[1] else NA_character_
}

million_run <- function(side, factors, blas_dir = NA_character_, reps = 3) {
  env <- c(OPENBLAS_NUM_THREADS = "1", OMP_NUM_THREADS = "1")
  if (!is.na(blas_dir))
    env <- c(env, LD_PRELOAD = paste(file.path(blas_dir, c("libblas.so.3", "liblapack.so.3")),
                                     collapse = " "))
  out <- system2(file.path(R.home("bin"), "Rscript"),
                 c(file.path("bench", "first-order-million.R"), side, factors, reps),
                 env = paste0(names(env), "=", shQuote(env)), stdout = TRUE)
  as.data.frame(eval(parse(text = out)))
}

million <- list(list(side = 32, factors = 4, goal = 1), list(side = 16, factors = 5, goal = 2))
ob <- openblas_dir()
rows <- list()
for (m in million) {
  for (blas in unique(c(NA_character_, ob))) {
    r <- million_run(m$side, m$factors, blas)
    r$design <- sprintf("%d factors, %d levels", m$factors, m$side)
    r$blas_dir <- blas
    r$goal_s <- if (is.na(blas)) m$goal else NA
    rows[[length(rows) + 1]] <- r
  }
}
table <- do.call(rbind, rows)
table$met <- ifelse(is.na(table$goal_s), "",
                    ifelse(table$seconds <= table$goal_s & table$certified >= 1 - 1e-6, "yes", "NO"))
table$call_goal_s <- ifelse(table$p == 15 & is.na(table$blas_dir), 1, NA)
table$call_met <- ifelse(is.na(table$call_goal_s), "",
                         ifelse(table$call_seconds <= table$call_goal_s &
                                  table$call_certified >= 1 - 1e-6, "yes", "NO"))
for (col in c("reported", "certified", "call_bound", "call_certified"))
  table[[col]] <- sprintf("%.8f", table[[col]])
table$native <- signif(table$native, 3)
cat("A million candidates (N = 1,048,576), plain D to an efficiency bound of 1 - 1e-6",
    "
(seconds: median elapsed of 3 runs of first_order_design(); cpu: user + system;",
    "
native: the routine's own clock; certified: recomputed over all N in R).

")
print(table[c("design", "p", "blas", "seconds", "cpu", "native", "goal_s", "met",
              "reported", "certified", "iterations", "support", "status", "load")],
      row.names = FALSE)
cat("\nThe whole approx_design() call on the same candidates (median of 3; call_bound: the",
    "\nbound the result reports; call_certified: recomputed in the child over all N).\n\n")
print(table[c("design", "p", "blas", "call_seconds", "call_cpu", "call_goal_s", "call_met",
              "call_bound", "call_certified", "load")], row.names = FALSE)
if (is.na(ob)) cat("
OpenBLAS (libopenblas0-pthread) is not installed: its rows are left out.
")
cat("
")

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
