# Exchange deltas against the time R takes for the same BLAS products: the
# native routines should add little beyond those products. g_delta holds an
# N x N matrix and does O(k N^2) work per call, so it is timed at a smaller N
# and its memory is reported; alias_delta has no large products and is timed
# against R recomputing the same deltas vectorised over the candidates.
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
N <- 20000L; m <- 20L; k <- 40L; N_g <- 2000L
X <- matrix(rnorm(N * m), N, m)
idx <- sample.int(N, k)
M <- crossprod(X[idx, ])
Minv <- solve(M); Minv <- (Minv + t(Minv)) / 2
W <- crossprod(matrix(rnorm(m * m), m, m)) + diag(m)
D <- X[idx, ]
Xg <- X[seq_len(N_g), ]
idx_g <- sample.int(N_g, k)
Minv_g <- solve(crossprod(Xg[idx_g, ])); Minv_g <- (Minv_g + t(Minv_g)) / 2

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
    G <- times_xt(Xg %*% Minv_g, Xg, tcp)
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
  list(name = "g_delta", N = N_g, reps = 3,
       call = function() call_delta("g_delta", idx_g, Xg, NULL, Minv_g)),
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

# g_delta memory in bytes: what the routine allocates (G: N^2 doubles; C: N m;
# the k x N result and block of G's design rows; three vectors of N and one
# of k) and its inputs X and Minv.
g_alloc <- function(N) 8 * (N^2 + N * m + 2 * k * N + 3 * N + k)
g_total <- function(N) g_alloc(N) + 8 * (N * m + m^2)
gib <- 2^30
fits <- uniroot(function(N) g_total(N) - 8 * gib, c(1, 1e6))$root
fits <- min(floor(fits), floor(sqrt(.Machine$integer.max)))  # G must be int-sized
gc(reset = TRUE)
before <- gc()[2, "max used"]
invisible(call_delta("g_delta", idx_g, Xg, NULL, Minv_g))
peak <- (gc()[2, "max used"] - before) * 8  # R counts 8-byte cells
cat(sprintf("\ng_delta memory: 8 N^2 + 8 N (m + 2 k + 3) + 8 k bytes, plus X and Minv\n"))
cat(sprintf("  N = %5d: allocates %.1f MiB by that count, %.1f MiB measured by R's gc\n",
            N_g, g_alloc(N_g) / 2^20, peak / 2^20))
cat(sprintf("  N = %5d: %.2f GiB with its inputs\n", N, g_total(N) / gib))
cat(sprintf("  largest N within 8 GiB with its inputs: %d (%.3f GiB)\n",
            fits, g_total(fits) / gib))
