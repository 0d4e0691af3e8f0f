# g_delta at scale. It looks for the largest variance after each exchange
# among the candidates whose variance before it could still reach the
# running maximum, and computes x_j' Minv x_i in panels of candidates. Its
# values must be those of the plain evaluation over every candidate: checked
# against R rebuilding and solving each exchanged information matrix, and,
# on data where every product is exact, bit for bit against the closed form
# evaluated over all candidates in R.

call_g <- function(idx, X, Minv) .Call("g_delta", idx, X, NULL, Minv, PACKAGE = "quorvel")

# 1 / max_j x_j' M_new^-1 x_j - 1 / max_j x_j' M^-1 x_j for every exchange,
# M_new = M - x_t x_t' + x_i x_i'.
g_by_solve <- function(idx, X, M) {
  g_value <- function(B) 1 / max(colSums(t(X) * solve(B, t(X))))
  base <- g_value(M)
  out <- matrix(NA_real_, length(idx), nrow(X))
  for (t in seq_along(idx))
    for (i in seq_len(nrow(X)))
      out[t, i] <- g_value(M - tcrossprod(X[idx[t], ]) + tcrossprod(X[i, ])) - base
  out
}

# The value a running maximum over j = 1, 2, ... takes: NaN when the first
# value is, else the first value that equals the largest one (NaNs after the
# first are passed over).
running_max <- function(A) {
  if (is.na(A[1])) return(A[1])
  A[which(A == max(A, na.rm = TRUE))[1]]
}

# The closed form over all candidates j, for the exchanges with the
# candidates in `cols`: variances after removing x_t, then after adding x_i,
# with the leverage guard, in the routine's order of operations, so that on
# exact products R rounds exactly as C does.
g_dense <- function(idx, X, Minv, cols = seq_len(nrow(X))) {
  C <- X %*% Minv
  h <- rowSums(C * X)
  O <- C[idx, , drop = FALSE] %*% t(X)       # O[t, j] = x_t' Minv x_j
  G <- C %*% t(X[cols, , drop = FALSE])      # G[j, c] = x_j' Minv x_cols[c]
  guard <- function(s) if (abs(s - 1) < 1e-8) 0.99999999 else s
  c0 <- 1 / running_max(h)
  out <- matrix(NA_real_, length(idx), length(cols))
  for (t in seq_along(idx)) {
    o <- O[t, ]
    a <- 1 - guard(h[idx[t]])
    w <- o / a
    v <- w * o + h
    E <- outer(w, o[cols]) + G                        # w_j o_i + g_ji
    A <- v - E * E / rep(v[cols] + 1, each = nrow(X))  # A[j, c]: exchange cols[c]
    out[t, ] <- 1 / apply(A, 2, running_max) - c0
  }
  out
}

# Entries on a grid of 2^-bits. With X on a grid of 1/4 (|x| <= 2) and Minv
# on one of 2^-20 (|entry| <= 2^6), every x_j' Minv x_i needs fewer than 53
# bits, so it is exact in whatever order BLAS or R adds it up.
on_grid <- function(x, bits) round(x * 2^bits) / 2^bits
grid_rows <- function(N, m) on_grid(pmin(pmax(matrix(rnorm(N * m), N, m), -2), 2), 2)
grid_inverse <- function(X, idx) {
  Minv <- solve(crossprod(X[idx, , drop = FALSE]))
  on_grid((Minv + t(Minv)) / 2, 20)
}

test_that("g_delta equals the G values of the solved exchanged matrices", {
  shapes <- list(
    c(N = 1, m = 1, k = 2, seed = 11),     # one candidate: its variance alone
    c(N = 25, m = 3, k = 6, seed = 12),
    c(N = 70, m = 2, k = 4, seed = 13),    # several panels
    c(N = 150, m = 5, k = 9, seed = 14)
  )
  for (shape in shapes) {
    set.seed(shape[["seed"]])
    N <- shape[["N"]]; m <- shape[["m"]]; k <- shape[["k"]]
    X <- matrix(rnorm(N * m), N, m)
    idx <- sample.int(N, k, replace = TRUE)
    while (qr(X[idx, , drop = FALSE])$rank < m) idx <- sample.int(N, k, replace = TRUE)
    M <- crossprod(X[idx, , drop = FALSE])
    Minv <- solve(M)
    expect_equal(call_g(idx, X, (Minv + t(Minv)) / 2), g_by_solve(idx, X, M),
                 tolerance = 1e-10, info = paste(names(shape), shape, collapse = " "))
  }
})

test_that("g_delta is the full evaluation to the last bit on adversarial designs", {
  set.seed(21)
  factorial <- cbind(1, as.matrix(expand.grid(c(-1, 1), c(-1, 1), c(-1, 1))))
  dimnames(factorial) <- NULL
  ties <- grid_rows(40, 3)
  ties[c(5, 9, 17), ] <- rep(ties[1, ], each = 3)  # copies of candidate 1
  ties[23, ] <- -ties[1, ]                         # the same variance
  ties[30, ] <- 0                                  # a zero candidate
  ties_idx <- c(1L, 5L, 2L, 3L, 3L, 4L, 6L)
  far <- rbind(c(2, 0, 2), grid_rows(39, 3))  # alone with the largest variance
  far_idx <- c(2L, 3L, 4L, 4L, 6L, 9L)
  saturated <- rbind(2 * diag(3), grid_rows(20, 3))
  crowd <- rbind(matrix(c(2, 2, -2), 1100, 3, byrow = TRUE), grid_rows(3900, 3))
  crowd_idx <- 1100L + c(1L, 2L, 3L, 4L, 5L, 7L)
  crowd_cols <- c(1:5, 1096:1105, sample(1106:5000, 40), 5000)
  wide <- grid_rows(700, 6)
  wide_idx <- sample.int(700, 15)
  cases <- list(
    # Every candidate has variance 1/4; the design is run twice.
    "equal variances" = list(X = factorial, idx = rep(1:8, 2), Minv = diag(4) / 16),
    # Candidates tied with candidate 1 (the first row, where the running
    # maximum starts), a design point present twice, a zero candidate.
    "ties and duplicates" = list(X = ties, idx = ties_idx, Minv = grid_inverse(ties, ties_idx)),
    # m distinct points: every design variance is 1, taken as 0.99999999.
    "saturated design" = list(X = saturated, idx = 1:3, Minv = diag(3) / 4),
    # Inverses that belong to no design: some exchanges have v_ti + 1 <= 0,
    # where only reading every j in order is right; often the maximum is at
    # the first candidate.
    "indefinite Minv" = list(X = far, idx = far_idx, Minv = diag(c(1, -1, 1))),
    "negative Minv" = list(X = ties, idx = ties_idx, Minv = -grid_inverse(ties, ties_idx)),
    # 1100 copies, the first candidate among them, share the largest variance:
    # every search passes them all, beyond the part of the ranking sorted at
    # first. Checked on some of the 5000 exchanges of each design point.
    "crowded maximum" = list(X = crowd, idx = crowd_idx, Minv = grid_inverse(crowd, crowd_idx),
                             cols = crowd_cols),
    "many panels" = list(X = wide, idx = wide_idx, Minv = grid_inverse(wide, wide_idx))
  )
  for (name in names(cases)) {
    case <- cases[[name]]
    cols <- if (is.null(case$cols)) seq_len(nrow(case$X)) else case$cols
    expect_identical(call_g(case$idx, case$X, case$Minv)[, cols, drop = FALSE],
                     g_dense(case$idx, case$X, case$Minv, cols), info = name)
  }
})

test_that("g_delta holds no N x N matrix: N beyond 46341 on one parameter", {
  # With m = 1 every variance is x^2 / M, so the entry is
  # (x_i^2 - x_t^2) / max_j x_j^2. One candidate far out holds the largest
  # variance after every exchange, so each search stops after a few.
  set.seed(31)
  N <- 50000L
  X <- matrix(c(10, runif(N - 1, -1, 1)), N, 1)
  idx <- c(17L, 4242L, 49999L)
  Minv <- matrix(1 / sum(X[idx]^2), 1, 1)
  expected <- outer(X[idx]^2, X[, 1]^2, function(xt, xi) xi - xt) / max(X^2)
  expect_equal(call_g(idx, X, Minv), expected, tolerance = 1e-12)
})
