# The G program is built for criterion code 3 when a cost term is present.
X3 <- cbind(1, c(-1, 0, 1))
g_args <- function(X, ..., cost = seq_len(nrow(X)) + 0) {
  solve_args(X, cost = cost, cost_weight = 2, code = 3L, ...)
}

# Entries of one row of the dense matrix, as (column -> value), 1-based.
row_entries <- function(prog, r) {
  hits <- which(prog$Ai == r - 1)
  cols <- findInterval(hits - 1, prog$Ap)
  setNames(prog$Ax[hits], cols)
}

test_that("the G program sizes follow the number of points", {
  cases <- list(
    # N, p, diag_shift, max_weight -> n, m, nnz, z, l, cones
    list(N = 3, p = 2, delta = 0, mw = 1, want = c(22, 49, 108, 7, 15, 9)),
    list(N = 3, p = 2, delta = 0, mw = 0.5, want = c(22, 52, 111, 7, 18, 9)),
    list(N = 4, p = 2, delta = 0.5, mw = 1, want = c(77, 167, 362, 13, 46, 36)),
    list(N = 2, p = 3, delta = 0.5, mw = 1, want = c(53, 123, 244, 16, 32, 25))
  )
  for (cs in cases) {
    X <- matrix(seq_len(cs$N * cs$p) / 7, cs$N, cs$p)
    prog <- build_program(g_args(X, diag_shift = cs$delta, max_weight = cs$mw))
    expect_identical(prog$formulation, "G")
    expect_identical(c(prog$n, prog$m, prog$nnz, prog$z, prog$l, prog$qsize),
                     as.integer(cs$want))
    expect_identical(prog$q, rep(3L, cs$want[6]))
  }
})

test_that("three candidates on a line give the G program as on paper", {
  prog <- build_program(g_args(X3))
  K <- 3
  expect_identical(prog$c, c(2, 4, 6, rep(0, 18), -1))
  expect_identical(prog$b, c(1, rep(0, 48)))
  # each weight: sum row, lower bound and two rows in each of its K cones;
  # each z: p point rows and one cone row; each T: p point rows, its bound,
  # its minimum row and two cone rows; t: the K minimum rows
  expect_identical(prog$Ap, as.integer(c(0, cumsum(c(rep(2 + 2 * K, 3), rep(2 + 1, 9),
                                                     rep(2 + 1 + 1 + 2, 9), K)))))
  A <- dense_A(prog)
  z_cols <- 4:12
  T_cols <- 13:21
  expect_identical(A[1, ], c(1, 1, 1, rep(0, 19)))
  # point rows (k, i): sum_j X[j, i] z_kj - X[k, i] sum_j T_kj
  expect_identical(A[2:7, z_cols], kronecker(diag(K), t(X3)))
  expect_identical(A[2:7, T_cols], -as.vector(t(X3)) * kronecker(diag(K), matrix(1, 2, K)))
  expect_true(all(A[2:7, c(1:3, 22)] == 0))
  expect_identical(A[8:10, 1:3], -diag(3))                  # w >= 0
  expect_identical(A[11:19, T_cols], -diag(9))              # T >= 0
  expect_identical(A[20:22, T_cols], -kronecker(diag(K), t(rep(1, K))))
  expect_identical(A[20:22, 22], rep(1, 3))                 # t <= sum_j T_kj
  # cone (1, 2), counted from 0: rows 38..40
  cone <- A[23 + 3 * (1 * K + 2) + 0:2, ]
  expect_identical(cone[, 3], c(-1, 0, 1))
  expect_identical(cone[, 4 + 1 * K + 2], c(0, -2, 0))
  expect_identical(cone[, 13 + 1 * K + 2], c(-1, 0, -1))
  expect_identical(sum(cone != 0), 5L)
})

test_that("a zero in the candidate matrix still gives its entries", {
  prog <- build_program(g_args(X3))
  # X3[2, 2] = 0: coefficient of z_(k,1) in the row of parameter 1 of every
  # point k, and of T_(1,j) in the row of point 1, parameter 1
  for (k in 0:2) {
    col <- 3 + k * 3 + 1                                   # z_k1, counted from 0
    span <- seq(prog$Ap[col + 1] + 1, prog$Ap[col + 2])
    expect_identical(prog$Ai[span], as.integer(c(1 + 2 * k, 2 + 2 * k, 22 + 3 * (3 * k + 1) + 1)))
    expect_identical(prog$Ax[span], c(1, 0, -2))
  }
  point1_param1 <- row_entries(prog, 5)
  expect_length(point1_param1, 6L)                          # N + K entries
  expect_identical(unname(point1_param1[as.character(16:18)]), c(0, 0, 0))
})

test_that("unit-vector points join the program when the shift is positive", {
  X <- cbind(1, c(-1, -0.5, 0.5, 1))
  prog <- build_program(g_args(X, diag_shift = 0.5))
  N <- 4L; p <- 2L; K <- 6L
  A <- dense_A(prog)
  z_cols <- function(k) N + k * K + 1:K
  T_cols <- function(k) N + K^2 + k * K + 1:K
  # candidate point rows gain +1 on z_(k, N+i)
  expect_identical(A[2:3, z_cols(0)], cbind(t(X), diag(2)))
  expect_identical(A[2:3, T_cols(0)], -X[1, ] %o% rep(1, K))
  expect_identical(sapply(2:9, function(r) length(row_entries(prog, r))), rep(N + K + 1L, 8))
  # unit-vector points 4 and 5: rows 10..13; T only in their own parameter's row
  for (l in 0:1) {
    rows <- 10 + 2 * l + 0:1
    expect_identical(A[rows, z_cols(N + l)], cbind(t(X), diag(2)))
    expect_identical(A[rows, T_cols(N + l)], -diag(2)[, l + 1] %o% rep(1, K))
    expect_identical(sapply(rows, function(r) length(row_entries(prog, r))),
                     ifelse(0:1 == l, N + 1L + K, N + 1L))
  }
  expect_identical(prog$z, 13L)
  # cones of pairs (k, 4) and (k, 5) carry the shift in b; no weight in them
  cones <- prog$b[prog$z + prog$l + seq_len(3 * K^2)]
  expect_identical(cones, rep(c(rep(0, 3 * N), rep(c(0.5, 0, -0.5), 2)), K))
  expect_identical(prog$b[seq_len(prog$z + prog$l)], c(1, rep(0, prog$z + prog$l - 1)))
  first <- prog$z + prog$l + 3 * (2 * K + 5) + 1             # cone (2, 5)
  expect_identical(A[first + 0:2, T_cols(2)[6]], c(-1, 0, -1))
  expect_identical(A[first + 0:2, z_cols(2)[6]], c(0, -2, 0))
  expect_identical(sum(A[first + 0:2, ] != 0), 3L)
})

test_that("upper bounds and orthogonality rows shift the blocks that follow", {
  base <- dense_A(build_program(g_args(X3)))
  capped <- build_program(g_args(X3, max_weight = 0.4))
  A <- dense_A(capped)
  expect_identical(A[11:13, 1:3], diag(3))
  expect_identical(capped$b[11:13], rep(0.4, 3))
  expect_identical(A[14:25, ], base[11:22, ])               # T bounds, minimum rows
  expect_identical(A[26:52, ], base[23:49, ])               # point cones

  F <- matrix(Inf, 2, 2)
  F[1, 2] <- 0
  ortho <- build_program(g_args(X3, corr_bounds = F))
  A <- dense_A(ortho)
  expect_identical(ortho$z, 8L)
  expect_identical(A[2, ], c(X3[, 1] * X3[, 2], rep(0, 19)))
  expect_identical(A[3:8, ], base[2:7, ])                   # point rows moved down
  expect_identical(A[9:50, ], base[8:49, ])
})

test_that("the entry count of the G program is checked", {
  expect_error(build_program(g_args(X3), extra_nnz = -1L),
               "nonzero enty mismatch (108 written, 107 allocated)", fixed = TRUE)
  expect_error(build_program(g_args(X3), extra_nnz = 1L),
               "nonzero enty mismatch (108 written, 109 allocated)", fixed = TRUE)
})

# Every side constraint active, unit-vector points included, checked through
# the slacks s = b - A x at a random point.
test_that("every block of the G program means what it says", {
  set.seed(7)
  N <- 5L
  tt <- seq(-1, 1, length.out = N)
  X <- cbind(1, tt, tt^2)
  p <- 3L
  delta <- 0.3
  K <- N + p
  F <- matrix(Inf, p, p)
  F[1, 2] <- 0      # orthogonality of parameters 1 and 2
  F[1, 3] <- 0.5    # correlation of parameters 1 and 3 at most 0.5
  F[3, 1] <- -9     # below the diagonal: never read
  groups <- list(c(0L, 0L, 1L, 1L, 1L), c(0.4, 0.6))
  int_coefs <- matrix(sample(0:3, N * 2, TRUE), N, 2)
  ref <- rep(1 / N, N)
  prog <- build_program(g_args(X, corr_bounds = F, groups = groups,
                               int_targets = c(NA, 2, NA), int_coefs = int_coefs,
                               moment_targets = c(NA, NA, 0.4), ref_design = ref,
                               diag_shift = delta, ref_factor = 0.25, max_weight = 0.7))
  sizes <- c(1, 1, p * K, 2, 1, 1, N, N, K^2, K, 3 * K^2, 3)  # rows of each block
  rows <- cumsum(c(1, sizes))
  at <- function(b) seq(rows[b], rows[b + 1] - 1)
  expect_identical(c(prog$z, prog$l, prog$m), as.integer(c(sum(sizes[1:6]), sum(sizes[7:10]), sum(sizes))))
  expect_identical(c(prog$qsize, prog$n), as.integer(c(K^2 + 1, N + 2 * K^2 + 1)))
  expect_identical(prog$c, c(2 * (1:N), rep(0, 2 * K^2), -1))

  w <- runif(N)
  Zm <- matrix(rnorm(K^2), K, K)     # Zm[k, j] = z_kj
  Tm <- matrix(runif(K^2), K, K)
  t_min <- 0.8
  s <- prog$b - dense_A(prog) %*% c(w, as.vector(t(Zm)), as.vector(t(Tm)), t_min)
  M <- crossprod(X * sqrt(w))
  G <- rbind(X, diag(p))             # the points
  a <- c(w, rep(delta, p))           # their weights
  expect_equal(s[at(1)], 1 - sum(w))
  expect_equal(s[at(2)], -M[1, 2])
  expect_equal(s[at(3)], as.vector(t(G * rowSums(Tm) - Zm %*% G)))
  expect_equal(s[at(4)], groups[[2]] - tapply(w, groups[[1]], sum), ignore_attr = TRUE)
  expect_equal(s[at(5)], 2 - sum(int_coefs[, 2] * w))
  expect_equal(s[at(6)], 0.4 - sum(X[, 3] * w))
  expect_equal(s[at(7)], w - 0.75 * ref)
  expect_equal(s[at(8)], 0.7 - w)
  expect_equal(s[at(9)], as.vector(t(Tm)))
  expect_equal(s[at(10)], rowSums(Tm) - t_min)
  expect_equal(s[at(11)], as.vector(rbind(as.vector(t(Tm) + a), 2 * as.vector(t(Zm)),
                                          as.vector(t(Tm) - a))))
  expect_equal(s[at(12)], c(0.5 * (M[3, 3] + M[1, 1]), 2 * M[1, 3], 0.5 * (M[3, 3] - M[1, 1])))

  expect_true(rows_ascend_in_columns(prog))
})
