# Candidate matrix of polynomial regression on N equispaced points in [-1, 1].
poly_X <- function(N, p) outer(seq(-1, 1, length.out = N), seq_len(p) - 1, `^`)

alias_program <- function(X, ..., extra_nnz = 0L) {
  build_program(solve_args(X, code = 4L, ...), extra_nnz)
}

# Parameter pairs (1-based) in the order of the pair blocks: upper triangle
# column by column.
pair_order <- function(p) {
  ij <- which(upper.tri(diag(p)), arr.ind = TRUE)
  unname(ij[order(ij[, 2], ij[, 1]), , drop = FALSE])
}

# Column (1-based) of each pair's variable, pairs in block order: the pair
# variables follow the weights row by row of the upper triangle.
pair_columns <- function(p, N) {
  ij <- pair_order(p)
  N + order(order(ij[, 1], ij[, 2]))
}

test_that("sizes and cones of the alias program follow the number of pairs", {
  cases <- data.frame(
    N  = c(3L, 4L, 4L, 3L, 5L),
    p  = c(2L, 3L, 3L, 1L, 4L),
    mw = c(1, 1, 0.5, 1, 1),
    n  = c(4L, 7L, 7L, 3L, 11L),
    m  = c(9L, 20L, 24L, 4L, 36L),
    nnz = c(17L, 50L, 54L, 6L, 112L),
    z  = 1L,
    l  = c(4L, 7L, 11L, 3L, 11L),
    qsize = c(1L, 3L, 3L, 0L, 6L))
  for (r in seq_len(nrow(cases))) {
    cs <- cases[r, ]
    prog <- alias_program(poly_X(cs$N, cs$p), max_weight = cs$mw)
    expect_identical(prog$formulation, "alias")
    expect_identical(c(prog$n, prog$m, prog$nnz, prog$z, prog$l, prog$qsize),
                     c(cs$n, cs$m, cs$nnz, cs$z, cs$l, cs$qsize), label = paste("case", r))
    expect_identical(prog$q, rep(4L, cs$qsize))
    expect_identical(c(prog$dsize, length(prog$d)), c(0L, 0L))
    expect_true(rows_ascend_in_columns(prog))
  }
})

test_that("three parameters on four points are laid out as on paper", {
  X <- poly_X(4, 3)
  prog <- alias_program(X)
  expect_identical(prog$c, c(0, 0, 0, 0, -1 / 3, -1 / 3, -1 / 3))
  expect_identical(prog$b, c(1, rep(0, 19)))
  expect_identical(prog$Ap, c(0L, 11L, 22L, 33L, 44L, 46L, 48L, 50L))
  A <- dense_A(prog)
  expect_identical(A[1, ], c(1, 1, 1, 1, 0, 0, 0))         # sum to one
  expect_identical(A[2:5, ], cbind(-diag(4), 0, 0, 0))      # w >= 0
  expect_identical(A[6:8, ], cbind(matrix(0, 3, 4), -diag(3)))  # r >= 0
  # the cone of pair (0, 1)
  expect_equal(A[9:12, 1:4], rbind(-(X[, 2]^2 + X[, 1]^2), -2 * X[, 2] * X[, 1],
                                   -(X[, 2]^2 - X[, 1]^2), 0), tolerance = 0)
  expect_identical(A[9:12, 5:7], rbind(0, 0, 0, c(-2, 0, 0)))
  # the cones of pairs (0, 2) and (1, 2) end on r_02 and r_12
  expect_identical(A[c(16, 20), 5:7], rbind(c(0, -2, 0), c(0, 0, -2)))
})

test_that("two parameters: one pair variable with objective -1", {
  X <- poly_X(3, 2)
  prog <- alias_program(X)
  expect_identical(prog$c, c(0, 0, 0, -1))
  A <- dense_A(prog)
  expect_identical(A[5, ], c(0, 0, 0, -1))
  expect_equal(A[6:9, ], cbind(rbind(-(X[, 2]^2 + X[, 1]^2), -2 * X[, 2] * X[, 1],
                                     -(X[, 2]^2 - X[, 1]^2), 0), c(0, 0, 0, -2)),
               tolerance = 0)
})

test_that("one parameter: no pairs, no cones, only the cost in the objective", {
  X <- matrix(c(-1, 0.5, 2), 3, 1)
  prog <- alias_program(X)
  expect_identical(c(prog$qsize, length(prog$q)), c(0L, 0L))
  expect_identical(prog$c, rep(0, 3))
  expect_identical(dense_A(prog), rbind(1, -diag(3)))
  expect_identical(alias_program(X, cost = c(1, 2, 3), cost_weight = 0.5)$c, c(0.5, 1, 1.5))
})

test_that("with four parameters the pair blocks run in pair order over row-major columns", {
  N <- 5L
  X <- poly_X(N, 4)
  prog <- alias_program(X)
  A <- dense_A(prog)
  ij <- pair_order(4)
  expect_equal(ij, cbind(c(1, 1, 2, 1, 2, 3), c(2, 3, 3, 4, 4, 4)))
  cols <- pair_columns(4, N)
  expect_equal(cols - N - 1, c(0, 1, 3, 2, 4, 5))
  bound_rows <- 1 + N + 1:6
  for (e in 1:6) {
    expect_identical(which(A[bound_rows[e], ] != 0), cols[e])
    cone <- 1 + N + 6 + 4 * (e - 1) + 1:4
    i <- ij[e, 1]
    j <- ij[e, 2]
    expect_equal(A[cone[1:3], 1:N], rbind(-(X[, j]^2 + X[, i]^2), -2 * X[, j] * X[, i],
                                          -(X[, j]^2 - X[, i]^2)), tolerance = 0)
    expect_identical(which(A[cone[4], ] != 0), cols[e])
    expect_identical(A[cone[4], cols[e]], -2)
  }
})

test_that("a correlation bound scales its pair's cone and adds nothing", {
  X <- poly_X(4, 3)
  base <- alias_program(X)
  F <- matrix(Inf, 3, 3)
  F[1, 3] <- F[3, 1] <- 0.5
  F[1, 2] <- F[2, 1] <- 0
  diag(F) <- 1
  prog <- alias_program(X, corr_bounds = F)
  expect_identical(prog$counts[c("n_ortho", "n_corr")], c(n_ortho = 1L, n_corr = 1L))
  expect_identical(c(prog$m, prog$nnz, prog$qsize, prog$z, prog$l),
                   c(base$m + 1L, base$nnz + 4L, 3L, 2L, 7L))
  A <- dense_A(prog)
  expect_equal(A[2, 1:4], X[, 1] * X[, 2], tolerance = 0)  # M[0, 1] = 0
  cone_rows <- function(e) 1 + 1 + 4 + 3 + 4 * (e - 1) + 1:3
  scale <- c(1, 0.5, 1)  # pairs (0, 1), (0, 2), (1, 2)
  ij <- pair_order(3)
  for (e in 1:3) {
    i <- ij[e, 1]
    j <- ij[e, 2]
    expect_equal(A[cone_rows(e), 1:4],
                 rbind(-scale[e] * (X[, j]^2 + X[, i]^2), -2 * X[, j] * X[, i],
                       -scale[e] * (X[, j]^2 - X[, i]^2)), tolerance = 0)
  }
  # a bound counted as a correlation bound adds no rows, entries or cones
  only_corr <- alias_program(X, corr_bounds = replace(matrix(Inf, 3, 3), c(7, 3), 0.5))
  expect_identical(only_corr$counts[["n_corr"]], 1L)
  expect_identical(only_corr[c("m", "n", "nnz", "z", "l", "q", "qsize")],
                   base[c("m", "n", "nnz", "z", "l", "q", "qsize")])
})

test_that("the scale is read below the diagonal, and only when a pair has a correlation bound", {
  X <- poly_X(4, 3)
  first_row_of_cone_02 <- function(F) dense_A(alias_program(X, corr_bounds = F))[1 + 4 + 3 + 4 + 1, 1:4]
  unscaled <- -(X[, 3]^2 + X[, 1]^2)
  # n_corr = 1 (F[0, 2] = 0.5 above); the entry below decides the scale
  below <- list(list(0.25, 0.25), list(Inf, 1), list(0.5e-4, 1), list(1e-4, 1e-4),
                list(-2, 1), list(NaN, 1))
  for (case in below) {
    F <- matrix(Inf, 3, 3)
    F[1, 3] <- 0.5
    F[3, 1] <- case[[1]]
    expect_equal(first_row_of_cone_02(F), case[[2]] * unscaled, tolerance = 0,
                 label = paste("below-diagonal entry", case[[1]]))
  }
  # n_corr = 0: whatever lies below the diagonal is never read
  reference <- alias_program(X, corr_bounds = replace(matrix(Inf, 3, 3), 4, 0))
  for (garbage in c(0.3, NaN, -1, 1e-4)) {
    F <- matrix(garbage, 3, 3)
    F[upper.tri(F)] <- c(0, Inf, Inf)
    prog <- alias_program(X, corr_bounds = F)
    expect_identical(prog$counts[["n_corr"]], 0L)
    expect_identical(prog, reference)
  }
})

test_that("upper bounds sit between the lower bounds and the pair bounds", {
  N <- 4L
  prog <- alias_program(poly_X(N, 3), max_weight = 0.5)
  A <- dense_A(prog)
  expect_identical(A[1 + N + 1:N, ], cbind(diag(N), matrix(0, N, 3)))
  expect_identical(prog$b, c(1, rep(0, N), rep(0.5, N), rep(0, 3 + 12)))
  expect_identical(A[1 + 2 * N + 1:3, ], cbind(matrix(0, 3, N), -diag(3)))
})

# Every side constraint active, four parameters so that pair order and column
# order differ; each block is checked through its slacks s = b - A x.
test_that("every block means what it says in the alias program", {
  set.seed(5)
  N <- 6L
  p <- 4L
  X <- poly_X(N, p)
  F <- matrix(Inf, p, p)
  F[1, 2] <- F[2, 1] <- 0        # orthogonality of parameters 1 and 2
  F[1, 3] <- F[3, 1] <- 0.5      # correlation of parameters 1 and 3 at most 0.5
  F[2, 4] <- F[4, 2] <- 1e-4     # exactly 1e-4 is a bound, and a scale
  groups <- list(c(0L, 0L, 1L, 1L, 2L, 2L), c(0.2, 0.5, 0.3))
  int_targets <- c(NA, 2, NA, NA)
  int_coefs <- matrix(sample(0:3, N * 2, TRUE), N, 2)
  moments <- c(NA, NA, 0.4, NA)
  ref <- rep(1 / N, N)
  prog <- alias_program(X, cost = as.numeric(1:N), corr_bounds = F, groups = groups,
                        int_targets = int_targets, int_coefs = int_coefs,
                        moment_targets = moments, ref_design = ref, cost_weight = 2,
                        ref_factor = 0.25, max_weight = 0.7)
  expect_identical(prog$counts[c("n_groups", "n_ortho", "n_corr", "n_int_rows", "n_moment_rows")],
                   c(n_groups = 3L, n_ortho = 1L, n_corr = 2L, n_int_rows = 1L, n_moment_rows = 1L))
  P <- 6L
  z <- 1L + 1L + 3L + 1L + 1L
  expect_identical(c(prog$n, prog$z, prog$l, prog$qsize), c(N + P, z, 2L * N + P, P))
  expect_identical(prog$q, rep(4L, P))
  expect_identical(prog$m, z + 2L * N + 5L * P)
  expect_identical(prog$nnz, (3L * N + 2L) * P + 2L * N + N + N + N * 3L)
  expect_identical(prog$c, c(2 * (1:N), rep(-1 / 6, P)))

  w <- runif(N)
  r <- runif(P)                      # in column order of the pair variables
  s <- prog$b - dense_A(prog) %*% c(w, r)
  M <- crossprod(X * sqrt(w))
  rows <- cumsum(c(1, 1, 1, 3, 1, 1, N, N, P, rep(4, P)))  # first row of each block
  at <- function(b) seq(rows[b], rows[b + 1] - 1)
  expect_equal(s[at(1)], 1 - sum(w))
  expect_equal(s[at(2)], -M[1, 2])
  expect_equal(s[at(3)], groups[[2]] - tapply(w, groups[[1]], sum), ignore_attr = TRUE)
  expect_equal(s[at(4)], 2 - sum(int_coefs[, 2] * w))
  expect_equal(s[at(5)], 0.4 - sum(X[, 3] * w))
  expect_equal(s[at(6)], w - 0.75 * ref)
  expect_equal(s[at(7)], 0.7 - w)
  ij <- pair_order(p)
  r_pair <- r[pair_columns(p, N) - N]  # pair variables in pair order
  expect_equal(s[at(8)], r_pair)
  for (e in seq_len(P)) {
    i <- ij[e, 1]
    j <- ij[e, 2]
    f <- if (is.finite(F[j, i]) && F[j, i] >= 1e-4) F[j, i] else 1
    expect_equal(s[at(8 + e)], c(f * (M[i, i] + M[j, j]), 2 * M[i, j],
                                 f * (M[j, j] - M[i, i]), 2 * r_pair[e]),
                 label = paste("cone of pair", i, j))
  }
  # the cone's norm condition is r^2 + M[i, j]^2 <= f^2 M[i, i] M[j, j]
  cone <- s[at(9)]
  expect_equal(cone[1]^2 - sum(cone[2:4]^2),
               4 * (M[1, 1] * M[2, 2] - M[1, 2]^2 - r_pair[1]^2))
  expect_true(rows_ascend_in_columns(prog))
})

test_that("the entry count is checked", {
  expect_error(alias_program(poly_X(3, 2), extra_nnz = -1L),
               "nonzero enty mismatch (17 written, 16 allocated)", fixed = TRUE)
  expect_error(alias_program(poly_X(3, 2), extra_nnz = 1L),
               "nonzero enty mismatch (17 written, 18 allocated)", fixed = TRUE)
})
