X4 <- cbind(1, c(-1, -0.5, 0.5, 1))

# svec of a symmetric matrix: lower triangle column by column, off-diagonal
# entries times sqrt(2).
svec <- function(S) {
  p <- nrow(S)
  unname(unlist(lapply(seq_len(p), function(i)
    S[i:p, i] * ifelse(seq(i, p) > i, sqrt(2), 1))))
}

test_that("the D program of four points on a line is laid out as on paper", {
  prog <- build_program(solve_args(X4))
  expect_identical(prog$formulation, "D")
  expect_identical(c(prog$m, prog$n, prog$nnz), c(11L, 6L, 23L))
  expect_identical(c(prog$z, prog$l, prog$qsize, prog$d, prog$dsize), c(2L, 4L, 0L, 2L, 1L))
  expect_identical(prog$c, c(0, 0, 0, 0, 0.5, 0))
  expect_identical(prog$b, c(1, 1, rep(0, 9)))
  expect_identical(prog$Ap, c(0L, 5L, 10L, 15L, 20L, 21L, 23L))
  A <- dense_A(prog)
  expect_equal(A[9:11, 1:4], rbind(c(-1, -1, -1, -1),
                                   sqrt(2) * c(1, 0.5, -0.5, -1),
                                   -c(1, 0.25, 0.25, 1)), tolerance = 0)
  expect_identical(A[1, ], c(1, 1, 1, 1, 0, 0))             # sum to one
  expect_identical(A[2, ], c(0, 0, 0, 0, 0, 1))             # v = 1
  expect_identical(A[3:6, 1:4], -diag(4))                   # w >= 0
  expect_identical(A[7:8, 5:6], -diag(2))                   # t and v rows
})

test_that("upper bounds follow the lower bounds and push the cone down", {
  prog <- build_program(solve_args(X4, max_weight = 0.4))
  expect_identical(c(prog$m, prog$nnz, prog$l), c(15L, 27L, 8L))
  A <- dense_A(prog)
  expect_identical(A[7:10, 1:4], diag(4))
  expect_identical(prog$b[7:10], rep(0.4, 4))
  expect_identical(A[11:12, 5:6], -diag(2))                 # the cone starts at row 10
  # exactly 1, or NaN, builds no upper bounds
  for (mw in c(1, NaN)) expect_identical(build_program(solve_args(X4, max_weight = mw))$m, 11L)
})

test_that("a prior factor and a ridge shift the matrix rows' right-hand side", {
  Z <- matrix(c(1, 2), 2, 1)
  for (extra in list(list(), list(ref_design = rep(0.25, 4), ref_factor = 0.5, max_weight = 0.6))) {
    prog <- build_program(do.call(solve_args, c(list(X4, prior = Z, diag_shift = 0.1), extra)))
    expect_equal(tail(prog$b, 3), c(0.9, 2 * sqrt(2), 3.9), tolerance = 1e-15)
  }
})

test_that("one parameter gives a cone of dimension one", {
  X <- matrix(c(-1, 0.5, 2), 3, 1)
  prog <- build_program(solve_args(X))
  expect_identical(c(prog$d, prog$m, prog$n), c(1L, 3L + 1L + 1L + 3L, 5L))
  expect_identical(dense_A(prog)[prog$m, 1:3], -X[, 1]^2)
  expect_identical(prog$c[4], 1)
})

test_that("the cost term enters the objective only with a positive weight", {
  cost <- c(1, 2, 3, 4)
  expect_identical(build_program(solve_args(X4, cost = cost, cost_weight = 0.5))$c,
                   c(0.5, 1, 1.5, 2, 0.5, 0))
  for (cw in c(0, -1, NaN))
    expect_identical(build_program(solve_args(X4, cost = cost, cost_weight = cw))$c[1:4], rep(0, 4))
})

# A program with every side constraint active, checked through its slacks
# s = b - A x at a random point: each block must express its constraint.
test_that("every side constraint means what it says in the D program", {
  set.seed(3)
  N <- 6L
  t <- seq(-1, 1, length.out = N)
  X <- cbind(1, t, t^2)
  p <- 3
  F <- matrix(Inf, p, p)
  F[1, 2] <- 0       # orthogonality of parameters 1 and 2
  F[1, 3] <- 0.5     # correlation of parameters 1 and 3 at most 0.5
  F[2, 3] <- 1e-4    # exactly 1e-4 is a correlation bound
  F[3, 1] <- -9      # below the diagonal: never read
  groups <- list(c(0L, 0L, 1L, 1L, 2L, 2L), c(0.2, 0.5, 0.3))
  int_targets <- c(NA, 2, NA)
  int_coefs <- matrix(sample(0:3, N * 2, TRUE), N, 2)
  moments <- c(NA, NA, 0.4)
  ref <- rep(1 / N, N)
  Z <- matrix(rnorm(p * 2), p, 2)
  prog <- build_program(solve_args(X, cost = as.numeric(1:N), corr_bounds = F, groups = groups,
                                   int_targets = int_targets, int_coefs = int_coefs,
                                   moment_targets = moments, ref_design = ref,
                                   prior = Z, cost_weight = 2, diag_shift = 0.05,
                                   ref_factor = 0.25, max_weight = 0.7))
  expect_identical(prog$counts[c("n_groups", "n_ortho", "n_corr", "n_int_rows", "n_moment_rows")],
                   c(n_groups = 3L, n_ortho = 1L, n_corr = 2L, n_int_rows = 1L, n_moment_rows = 1L))
  z <- 2L + 1L + 3L + 1L + 1L
  expect_identical(c(prog$z, prog$l, prog$q, prog$qsize), c(z, 2L * N, 3L, 3L, 2L))
  expect_identical(prog$m, z + 2L * N + 6L + 2L + 6L)
  expect_identical(prog$c, c(2 * (1:N), 1 / 3, 0))

  w <- runif(N)
  tv <- c(0.7, 1.3)
  s <- prog$b - dense_A(prog) %*% c(w, tv)
  M <- crossprod(X * sqrt(w))
  rows <- cumsum(c(1, 1, 1, 1, 3, 1, 1, N, N, 3, 3, 2))  # first row of each block
  at <- function(b) seq(rows[b], rows[b + 1] - 1)
  expect_equal(s[at(1)], 1 - sum(w))
  expect_equal(s[at(2)], 1 - tv[2])
  expect_equal(s[at(3)], -M[1, 2])
  expect_equal(s[at(4)], groups[[2]] - tapply(w, groups[[1]], sum), ignore_attr = TRUE)
  expect_equal(s[at(5)], 2 - sum(int_coefs[, 2] * w))
  expect_equal(s[at(6)], 0.4 - sum(X[, 3] * w))
  expect_equal(s[at(7)], w - 0.75 * ref)
  expect_equal(s[at(8)], 0.7 - w)
  expect_equal(s[at(9)], c(0.5 * (M[3, 3] + M[1, 1]), 2 * M[1, 3], 0.5 * (M[3, 3] - M[1, 1])))
  expect_equal(s[at(10)], c(1e-4 * (M[3, 3] + M[2, 2]), 2 * M[2, 3], 1e-4 * (M[3, 3] - M[2, 2])))
  expect_equal(s[at(11)], tv)
  expect_equal(s[seq(rows[12], prog$m)], svec(M + tcrossprod(Z) - 0.05 * diag(p)))

  expect_true(rows_ascend_in_columns(prog))
})

test_that("bounds that ask for nothing change no size", {
  base <- build_program(solve_args(X4))
  free <- build_program(solve_args(X4, corr_bounds = matrix(Inf, 2, 2)))
  expect_identical(free[c("m", "n", "nnz")], base[c("m", "n", "nnz")])
  one <- build_program(solve_args(matrix(1:3 + 0, 3, 1), corr_bounds = matrix(0, 1, 1)))
  expect_identical(one$counts[["n_ortho"]] + one$counts[["n_corr"]], 0L)
  targets_na <- build_program(solve_args(X4, int_targets = c(NA_real_, NA_real_)))
  expect_identical(targets_na[c("m", "nnz")], base[c("m", "nnz")])
  # a NaN target that is not NA has no meaning and never becomes a row
  expect_error(build_program(solve_args(X4, moment_targets = c(NaN, NA))),
               "'moment_targets' entry 1 is NaN", fixed = TRUE)
})

test_that("bound classification: 0.5e-4 is orthogonality, 1e-4 a cone, NaN refused", {
  F <- function(f) { m <- matrix(Inf, 2, 2); m[1, 2] <- f; m }
  counts <- function(f) build_program(solve_args(X4, corr_bounds = F(f)))$counts[c("n_ortho", "n_corr")]
  expect_identical(unname(counts(0.5e-4)), c(1L, 0L))
  expect_identical(unname(counts(-Inf)), c(1L, 0L))
  expect_identical(unname(counts(1e-4)), c(0L, 1L))
  expect_error(build_program(solve_args(X4, corr_bounds = F(NaN))),
               "'corr_bounds' entry [1, 2] is NaN", fixed = TRUE)
})

test_that("codes 2 and 3 build the same D program unless G has a cost term", {
  Z <- matrix(c(1, 0), 2, 1)
  variants <- list(list(), list(cost = 1:4 + 0), list(cost = 1:4 + 0, cost_weight = 0),
                   list(cost = 1:4 + 0, cost_weight = -1), list(cost = 1:4 + 0, cost_weight = NaN),
                   list(cost = 1:4 + 0, cost_weight = 1, prior = Z))
  for (v in variants) {
    d <- build_program(do.call(solve_args, c(list(X4, code = 2L), v)))
    g <- build_program(do.call(solve_args, c(list(X4, code = 3L), v)))
    expect_identical(g, d)
  }
})

test_that("the entry count is checked while emitting and at the end", {
  expect_error(build_program(solve_args(X4), extra_nnz = -3L),
               "nonzero enty mismatch (21 written, 20 allocated)", fixed = TRUE)
  expect_error(build_program(solve_args(X4), extra_nnz = 2L),
               "nonzero enty mismatch (23 written, 25 allocated)", fixed = TRUE)
})
