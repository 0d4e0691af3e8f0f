# One g_delta measurement in a fresh R process, for bench-deltas.R. Builds
# the benchmark's design with N candidates (m = 20, k = 40), calls the
# routine `reps` times and prints the median elapsed seconds and the peak
# resident memory of the process (VmHWM) in MiB. Routine "inputs" only
# builds the design; "dense" is the N x N baseline in the shared object
# given; `save_to`, when not empty, receives the last result.
args <- commandArgs(trailingOnly = TRUE)
N <- as.integer(args[1]); routine <- args[2]; reps <- as.integer(args[3])
dense_lib <- args[4]; save_to <- if (length(args) >= 5) args[5] else ""
suppressPackageStartupMessages(library(quorvel))

m <- 20L; k <- 40L
set.seed(42)
X <- matrix(rnorm(N * m), N, m)
idx <- sample.int(N, k)
Minv <- solve(crossprod(X[idx, ])); Minv <- (Minv + t(Minv)) / 2

call <- switch(routine,
  inputs = function() NULL,
  panels = function() .Call("g_delta", idx, X, NULL, Minv, PACKAGE = "quorvel"),
  dense = local({
    symbol <- getNativeSymbolInfo("g_delta_dense", dyn.load(dense_lib))
    function() .Call(symbol, idx, X, Minv)
  }))
seconds <- numeric(reps)
for (r in seq_len(reps)) seconds[r] <- system.time(value <- call())[["elapsed"]]
if (nzchar(save_to)) saveRDS(value, save_to)

status <- readLines("/proc/self/status")
peak_kib <- as.numeric(gsub("[^0-9]", "", grep("^VmHWM:", status, value = TRUE)))
cat(sprintf("%.6f %.1f\n", median(seconds), peak_kib / 1024))
