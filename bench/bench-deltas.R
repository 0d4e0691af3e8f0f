# Exchange deltas against the time R takes for the same BLAS products: the
# native routines should add little beyond those products. g_delta's own
# products are those of X Minv and of its design rows by X'; beyond them it
# ranks and searches candidates, and its growth with N (time and peak
# memory, against the N x N evaluation it replaced) has a table of its own.
# alias_delta has no large products and is timed against R recomputing the
# same deltas vectorised over the candidates.
call_delta <- function(routine, ...) .Call(routine, ..., PACKAGE = "quorvel")

# Elapsed seconds per evaluation of each function in `fns`, the median over
# `reps` samples. The functions take turns within every sample, so that a
# slow spell of the machine hits them alike; each runs `batch` times per
# sample, so that short calls are measured above the clock's resolution.
median_times <- function(fns, reps, batch) {
  seconds <- matrix(NA_real_, reps, length(fns))
  for (r in seq_len(reps))
    for (f in seq_along(fns))
      seconds[r, f] <- system.time(for (b in seq_len(batch)) fns[[f]](),
                                   gcFirst = TRUE)[["elapsed"]]
  apply(seconds, 2, median) / batch
}

set.seed(42)
N <- 20000L; m <- 20L; k <- 40L
X <- matrix(rnorm(N * m), N, m)
idx <- sample.int(N, k)
M <- crossprod(X[idx, ])
Minv <- solve(M); Minv <- (Minv + t(Minv)) / 2
W <- crossprod(matrix(rnorm(m * m), m, m)) + diag(m)
D <- X[idx, ]

# What each routine multiplies, written as R would. With tcp = TRUE the
# products with X' go through tcrossprod, the same dgemm ("N", "T") that the
# routines call; %*% t(X) instead transposes X and multiplies ("N", "N").
times_xt <- function(A, B, tcp) if (tcp) tcrossprod(A, B) else A %*% t(B)
r_products <- list(
  d_delta = function(tcp) {
    C <- X %*% Minv
    H <- times_xt(D %*% Minv, X, tcp)
  },
  a_delta = function(tcp) {
    Q <- Minv %*% Minv
    E <- X %*% Minv; F <- X %*% Q
    H1 <- times_xt(D %*% Minv, X, tcp); H2 <- times_xt(D %*% Q, X, tcp)
  },
  i_delta = function(tcp) {
    Xt <- t(X)
    P <- Minv %*% Xt; Q <- W %*% P
    F <- t(P[, idx])
    H1 <- times_xt(D %*% Minv, X, tcp); H2 <- (F %*% W) %*% P
  },
  g_delta = function(tcp) {
    C <- X %*% Minv
    O <- times_xt(C[idx, ], X, tcp)
  }
)

# R's own vectorised alias deltas, one design point at a time: each pair of
# parameters is a column, each candidate a row.
alias_deltas_r <- function(X, idx, R) {
  pairs <- which(lower.tri(R), arr.ind = TRUE)
  a <- pairs[, 1]; b <- pairs[, 2]
  cross <- X[, a] * X[, b]
  square <- X * X
  measure <- function(B) mean(abs(B[lower.tri(B)]) / sqrt(diag(B)[a] * diag(B)[b]))
  base <- measure(R)
  out <- matrix(0, length(idx), nrow(X))
  for (t in seq_along(idx)) {
    x <- X[idx[t], ]
    off <- sweep(cross, 2, R[lower.tri(R)] - x[a] * x[b], "+")
    dia <- sweep(square, 2, diag(R) - x * x, "+")
    out[t, ] <- base - rowMeans(abs(off) / sqrt(dia[, a] * dia[, b]))
  }
  out
}

runs <- list(
  list(name = "d_delta", N = N, reps = 11,
       call = function() call_delta("d_delta", idx, X, Minv)),
  list(name = "a_delta", N = N, reps = 11,
       call = function() call_delta("a_delta", idx, X, Minv)),
  list(name = "i_delta", N = N, reps = 11,
       call = function() call_delta("i_delta", idx, X, W, NULL, Minv)),
  list(name = "g_delta", N = N, reps = 3,
       call = function() call_delta("g_delta", idx, X, NULL, Minv)),
  list(name = "alias_delta", N = N, reps = 3,
       call = function() call_delta("alias_delta", idx, X, M, NULL))
)

# The R baseline of alias_delta must compute the same numbers.
stopifnot(isTRUE(all.equal(runs[[5]]$call(), alias_deltas_r(X, idx, M))))

rows <- lapply(runs, function(run) {
  batch <- if (run$reps > 3) 5 else 1  # the fast routines, in batches of 5
  if (run$name == "alias_delta") {
    r_vectorised <- function() alias_deltas_r(X, idx, M)
    times <- c(median_times(list(run$call, r_vectorised), run$reps, batch), NA)
  } else {
    products <- r_products[[run$name]]
    times <- median_times(list(run$call, function() products(FALSE),
                               function() products(TRUE)), run$reps, batch)
  }
  data.frame(routine = run$name, N = run$N, runs = run$reps * batch,
             `R %*% t(X)` = times[2], `R tcrossprod` = times[3],
             native = times[1], ratio = round(times[1] / times[2], 2),
             `ratio tcp` = round(times[1] / times[3], 2), check.names = FALSE)
})
cat(sprintf("m = %d, k = %d; median elapsed seconds per call; ratio = native / R %%*%% t(X),\n", m, k))
cat("ratio tcp = native / R tcrossprod. alias_delta has no large products:\n")
cat("its R column is R computing the same deltas vectorised over candidates.\n\n")
print(do.call(rbind, rows), row.names = FALSE, digits = 3)

# g_delta at scale. Every measurement runs in a fresh R process
# (g-delta-child.R), which reports its peak resident memory: "inputs" only
# builds the design, so the routines' own share is the peak above it. The
# dense baseline (g-delta-dense.c) is the N x N evaluation g_delta did
# before; it runs at N = 5,000 only, as its matrix alone is 3.2 GB at
# N = 20,000. Sizes above 5,000 run once, the machine being shared.
dense_library <- function() {
  dir <- tempfile("g-delta-dense")
  dir.create(dir)
  file.copy(file.path("bench", "g-delta-dense.c"), dir)
  writeLines("PKG_LIBS = $(BLAS_LIBS) $(FLIBS)", file.path(dir, "Makevars"))
  old <- setwd(dir)
  on.exit(setwd(old))
  log <- system2(file.path(R.home("bin"), "R"), c("CMD", "SHLIB", "g-delta-dense.c"),
                 stdout = TRUE, stderr = TRUE)
  so <- file.path(dir, paste0("g-delta-dense", .Platform$dynlib.ext))
  if (!file.exists(so)) stop("building the dense baseline failed:\n",
                             paste(log, collapse = "\n"), call. = FALSE)
  so
}
dense_so <- dense_library()

# c(seconds, peak MiB) of one child process.
measure_g <- function(N, routine, reps, save_to = "") {
  out <- system2(file.path(R.home("bin"), "Rscript"),
                 c(file.path("bench", "g-delta-child.R"), N, routine, reps, dense_so,
                   save_to), stdout = TRUE)
  result <- suppressWarnings(as.numeric(strsplit(tail(c("", out), 1), " ")[[1]]))
  if (length(result) != 2 || anyNA(result))
    stop("the g_delta child process failed (N = ", N, ", ", routine, ")", call. = FALSE)
  result
}

saved <- c(dense = tempfile(fileext = ".rds"), panels = tempfile(fileext = ".rds"))
sizes <- c(5000L, 20000L, 100000L)
plan <- data.frame(N = c(5000L, 5000L, 20000L, 100000L),
                   routine = c("dense", "panels", "panels", "panels"),
                   reps = c(3L, 3L, 1L, 1L))
inputs_mib <- vapply(sizes, function(N) measure_g(N, "inputs", 1L)[2], numeric(1))
names(inputs_mib) <- sizes
scaling <- do.call(rbind, lapply(seq_len(nrow(plan)), function(r) {
  run <- plan[r, ]
  save_to <- if (run$N == 5000L) saved[[run$routine]] else ""
  result <- measure_g(run$N, run$routine, run$reps, save_to)
  inputs <- inputs_mib[[as.character(run$N)]]
  data.frame(N = run$N, routine = run$routine, runs = run$reps, seconds = result[1],
             `peak MiB` = result[2], `inputs MiB` = inputs,
             `above inputs MiB` = result[2] - inputs, check.names = FALSE)
}))
dense <- readRDS(saved[["dense"]]); panels <- readRDS(saved[["panels"]])
small <- scaling[scaling$N == 5000L, ]
cat(sprintf("\ng_delta by N (m = %d, k = %d), each in a fresh R process; seconds: median elapsed\n",
            m, k))
cat("per call; peak MiB: the process's VmHWM; inputs MiB: the same process without the call.\n\n")
print(scaling, row.names = FALSE, digits = 3)
cat(sprintf(paste0("\nAt N = 5000, dense / panels: %.1f times the time, %.1f times the peak",
                   " memory (%.1f times above the inputs)\n"),
            small$seconds[1] / small$seconds[2], small$`peak MiB`[1] / small$`peak MiB`[2],
            small$`above inputs MiB`[1] / small$`above inputs MiB`[2]))
cat(sprintf("  the same values: identical %s, largest relative difference %.3g\n",
            identical(dense, panels), max(abs(dense - panels) / pmax(abs(dense), 1e-300))))
