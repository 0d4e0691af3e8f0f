# Child of bench-first-order.R: one plain D design on a million candidates
# (a full quadratic model on a cubic grid of [-1, 1]^k) in this R, whose
# BLAS the parent chose. Prints one line of dput() output: the median
# seconds of `reps` runs (elapsed and CPU), the run's own report, and the
# efficiency bound recomputed here over all N candidates with chol() and
# backsolve() in blocks, independently of the algorithm; then the same for
# the whole approx_design() call (checks, the algorithm, the polish, the
# violation check, the certificate over all N and the result object).
#
#   Rscript bench/first-order-million.R SIDE FACTORS REPS
suppressPackageStartupMessages(library(quorvel))
args <- as.integer(commandArgs(TRUE))
side <- args[1]
factors <- args[2]
reps <- args[3]

g <- as.matrix(expand.grid(rep(list(seq(-1, 1, length.out = side)), factors)))
pairs <- combn(factors, 2)
X <- cbind(1, g, g^2, apply(pairs, 2, function(j) g[, j[1]] * g[, j[2]]))
rm(g)

runs <- lapply(seq_len(reps), function(i) {
  set.seed(i)
  t <- system.time(r <- quorvel:::first_order_design(X, "D", efficiency = 1 - 1e-6),
                   gcFirst = TRUE)
  list(result = r, elapsed = t[["elapsed"]], cpu = t[["user.self"]] + t[["sys.self"]])
})
elapsed <- vapply(runs, `[[`, 0, "elapsed")
last <- runs[[reps]]$result

calls <- lapply(seq_len(reps), function(i) {
  set.seed(i)
  t <- system.time(d <- approx_design(X), gcFirst = TRUE)
  list(design = d, elapsed = t[["elapsed"]], cpu = t[["user.self"]] + t[["sys.self"]])
})
design <- calls[[reps]]$design

# p / max_x x' M^-1 x over all N, with M = R'R: x' M^-1 x = |R^-T x|^2.
certificate <- function(X, w) {
  support <- which(w > 0)
  R <- chol(crossprod(X[support, , drop = FALSE] * sqrt(w[support])))
  d_max <- 0
  for (start in seq(1, nrow(X), by = 65536)) {
    rows <- start:min(nrow(X), start + 65535)
    z <- backsolve(R, t(X[rows, , drop = FALSE]), transpose = TRUE)
    d_max <- max(d_max, colSums(z^2))
  }
  ncol(X) / d_max
}

blas <- sessionInfo()$BLAS
blas <- file.path(basename(dirname(blas)), basename(blas))
dput(list(N = nrow(X), p = ncol(X), seconds = median(elapsed),
          cpu = median(vapply(runs, `[[`, 0, "cpu")), native = last$seconds,
          reported = last$efficiency, certified = certificate(X, last$weights),
          iterations = last$iterations, support = sum(last$weights > 0),
          status = last$status, blas = blas,
          call_seconds = median(vapply(calls, `[[`, 0, "elapsed")),
          call_cpu = median(vapply(calls, `[[`, 0, "cpu")),
          call_bound = design$efficiency_bound,
          call_certified = certificate(X, design$weights),
          load = as.numeric(strsplit(readLines("/proc/loadavg"), " ")[[1]][1])))
