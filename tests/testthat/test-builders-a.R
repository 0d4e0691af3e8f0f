X3 <- cbind(1, c(-1, 0, 1))
H3 <- matrix(c(2, -1, 0.5, 3), 2, 2)  # not symmetric: H[i, j] must not be read as H[j, i]

a_program <- function(X = X3, H = H3, ..., extra_nnz = 0L) {
  build_program(solve_args(X, crit_matrix = H, code = 0L, ...), extra_nnz)
}

# The criterion rows, one per entry (i, j) of the p x p equation (i fastest),
# hold X[k, i] on z_k[j], whose columns run k fastest: blockwise t(X).
z_block <- function(X) kronecker(diag(ncol(X)), t(X))
# -H[i, j] on each of `count` epigraph variables.
minus_h <- function(H, count) matrix(-as.vector(H), length(H), count)
# Two cones of size 4 over two 2-vectors stored entry by entry (vector e's
# entry j in column j * 2 + e): -2 on the vector's entries in the middle rows.
two_vectors_in_cones <- rbind(0, c(-2, 0, 0, 0), c(0, 0, -2, 0), 0,
                              0, c(0, -2, 0, 0), c(0, 0, 0, -2), 0)

test_that("the A program of three points on a line is laid out as on paper", {
  prog <- a_program()
  expect_identical(prog$formulation, "A")
  expect_identical(c(prog$n, prog$m, prog$nnz), c(12L, 23L, 51L))
  expect_identical(c(prog$z, prog$l, prog$qsize), c(5L, 6L, 3L))
  expect_identical(prog$q, c(4L, 4L, 4L))
  expect_identical(prog$b, c(1, rep(0, 22)))
  expect_identical(prog$c, c(rep(0, 9), -1, -1, -1))
  # w: sum to one, lower bound, first and last cone row; z: p criterion rows
  # and one cone row; u: p^2 criterion rows, its bound, first and last cone row
  expect_identical(prog$Ap, as.integer(cumsum(c(0, rep(4, 3), rep(3, 6), rep(7, 3)))))
  A <- dense_A(prog)
  expect_identical(A[1, ], c(1, 1, 1, rep(0, 9)))
  crit <- 2:5
  expect_identical(A[crit, 4:9], z_block(X3))
  expect_identical(A[crit, 10:12], minus_h(H3, 3))
  expect_identical(A[crit, 1:3], matrix(0, 4, 3))
  expect_identical(A[6:8, 1:3], -diag(3))                      # w >= 0
  expect_identical(A[9:11, 10:12], -diag(3))                   # u >= 0
  for (k in 1:3) {
    rows <- 11 + 4 * (k - 1) + 1:4
    cone <- matrix(0, 4, 12)
    cone[1, c(k, 9 + k)] <- c(-1, -1)
    cone[2, 3 + k] <- -2                                        # z_k[0]
    cone[3, 6 + k] <- -2                                        # z_k[1]
    cone[4, c(k, 9 + k)] <- c(1, -1)
    expect_identical(A[rows, ], cone)
  }
})

test_that("upper bounds sit between the lower bounds and the epigraph bounds", {
  prog <- a_program(max_weight = 0.4)
  expect_identical(c(prog$m, prog$nnz, prog$l), c(26L, 54L, 9L))
  A <- dense_A(prog)
  expect_identical(A[9:11, 1:3], diag(3))
  expect_identical(prog$b[9:11], rep(0.4, 3))
  expect_identical(A[12:14, 10:12], -diag(3))
  expect_identical(A[15, c(1, 10)], c(-1, -1))                  # the cones start at row 14
})

test_that("a ridge adds the unit vectors as points of fixed weight", {
  prog <- a_program(diag_shift = 0.7)
  expect_identical(c(prog$n, prog$m, prog$nnz), c(18L, 33L, 73L))
  expect_identical(c(prog$z, prog$l), c(5L, 8L))
  expect_identical(prog$q, rep(4L, 5))
  expect_identical(prog$c, c(rep(0, 9), rep(-1, 3), rep(0, 4), -1, -1))
  A <- dense_A(prog)
  y <- 13:16; v <- 17:18; crit <- 2:5
  expect_identical(A[crit, 4:12], cbind(z_block(X3), minus_h(H3, 3)))
  expect_identical(A[crit, y], diag(4))     # +1 on y_i[j], columns (i, j) i fastest
  expect_identical(A[crit, v], minus_h(H3, 2))
  expect_identical(A[12:13, v], -diag(2))   # v >= 0 after u >= 0
  ridge <- 26:33
  expect_identical(prog$b[ridge], c(0.7, 0, 0, -0.7, 0.7, 0, 0, -0.7))
  expect_identical(A[ridge, 1:12], matrix(0, 8, 12))
  expect_identical(A[ridge, v], cbind(c(-1, 0, 0, -1, 0, 0, 0, 0), c(0, 0, 0, 0, -1, 0, 0, -1)))
  expect_identical(A[ridge, y], two_vectors_in_cones)
  expect_identical(A[14:25, y], matrix(0, 12, 4))
})

test_that("a prior factor takes the last columns and its own bounds and cones", {
  Z <- matrix(c(1, 0, -2, 3), 2, 2)
  for (shift in c(0, 0.7)) {
    prog <- a_program(prior = Z, diag_shift = shift)
    ridge <- shift > 0
    expect_identical(prog$n, 12L + 6L * ridge + 6L)
    expect_identical(prog$m, 23L + 10L * ridge + 10L)
    expect_identical(prog$nnz, 51L + 22L * ridge + 26L)
    expect_identical(prog$l, 6L + 2L * ridge + 2L)
    expect_identical(prog$q, rep(4L, 5 + 2 * ridge))
    q <- prog$n - 5:2; vp <- prog$n - 1:0
    expect_identical(prog$c[vp], c(-1, -1))
    A <- dense_A(prog)
    crit <- 2:5
    expect_identical(A[crit, q], kronecker(diag(2), Z))   # Z[i, m] on q_m[j]
    expect_identical(A[crit, vp], minus_h(H3, 2))
    bounds <- 11 + 2 * ridge + 1:2
    expect_identical(A[bounds, vp], -diag(2))
    expect_identical(sum(A[bounds, ] != 0), 2L)
    prior <- prog$m - 7:0
    expect_identical(prog$b[prior], c(1, 0, 0, -1, 1, 0, 0, -1))
    expect_identical(A[prior, vp], cbind(c(-1, 0, 0, -1, 0, 0, 0, 0), c(0, 0, 0, 0, -1, 0, 0, -1)))
    expect_identical(A[prior, q], two_vectors_in_cones)
    expect_identical(sum(A[prior, ] != 0), 8L)
  }
})

test_that("zeros of H are stored: the pattern does not depend on its values", {
  dense <- a_program()
  sparse <- a_program(H = diag(c(1, 0)))
  zero <- a_program(H = matrix(0, 2, 2))
  for (prog in list(sparse, zero)) {
    expect_identical(prog$nnz, 51L)
    expect_identical(prog[c("Ap", "Ai")], dense[c("Ap", "Ai")])
  }
  expect_identical(dense_A(sparse)[2:5, 10:12], minus_h(diag(c(1, 0)), 3))
})

test_that("orthogonality rows come first and move the criterion rows down", {
  F <- matrix(Inf, 2, 2); F[1, 2] <- 0
  prog <- a_program(corr_bounds = F)
  expect_identical(c(prog$z, prog$m, prog$nnz), c(6L, 24L, 54L))
  A <- dense_A(prog)
  expect_identical(A[2, 1:3], X3[, 1] * X3[, 2])
  expect_identical(A[3:6, 4:12], cbind(z_block(X3), minus_h(H3, 3)))
  expect_identical(A[7:9, 1:3], -diag(3))
})

test_that("codes 0 and 1 build the same program", {
  Z <- matrix(c(0.5, 1), 2, 1)
  variants <- list(list(), list(max_weight = 0.5, diag_shift = 0.2),
                   list(prior = Z, cost = c(1, 2, 3), cost_weight = 0.5))
  for (v in variants) {
    a <- build_program(do.call(solve_args, c(list(X3, crit_matrix = H3, code = 0L), v)))
    i <- build_program(do.call(solve_args, c(list(X3, crit_matrix = H3, code = 1L), v)))
    expect_identical(i, a)
  }
})

test_that("the cost term enters the objective only with a positive weight", {
  cost <- c(1, 2, 3)
  expect_identical(a_program(cost = cost, cost_weight = 0.5)$c[1:3], c(0.5, 1, 1.5))
  for (cw in c(0, -1, NaN))
    expect_identical(a_program(cost = cost, cost_weight = cw)$c[1:3], rep(0, 3))
})

# A program with every side constraint, a ridge and a prior factor, checked
# through its slacks s = b - A x at a random point: each block must express
# its constraint.
test_that("every block means what it says in the A program", {
  set.seed(7)
  N <- 6L
  t <- seq(-1, 1, length.out = N)
  X <- cbind(1, t, t^2)
  p <- 3L
  r <- 2L
  delta <- 0.05
  H <- matrix(rnorm(p * p), p, p)
  F <- matrix(Inf, p, p)
  F[1, 2] <- 0       # orthogonality of parameters 1 and 2
  F[1, 3] <- 0.5     # correlation of parameters 1 and 3 at most 0.5
  F[2, 3] <- 1e-4    # exactly 1e-4 is a correlation bound
  F[2, 2] <- 0       # on the diagonal: never read
  groups <- list(c(0L, 0L, 1L, 1L, 2L, 2L), c(0.2, 0.5, 0.3))
  int_targets <- c(NA, 2, NA)
  int_coefs <- matrix(sample(0:3, N * 2, TRUE), N, 2)
  moments <- c(NA, NA, 0.4)
  ref <- rep(1 / N, N)
  Z <- matrix(rnorm(p * r), p, r)
  prog <- build_program(solve_args(X, cost = as.numeric(1:N), corr_bounds = F, groups = groups,
                                   int_targets = int_targets, int_coefs = int_coefs,
                                   moment_targets = moments, ref_design = ref,
                                   crit_matrix = H, prior = Z, code = 0L, cost_weight = 2,
                                   diag_shift = delta, ref_factor = 0.25, max_weight = 0.7))
  expect_identical(prog$counts[c("n_groups", "n_ortho", "n_corr", "n_int_rows", "n_moment_rows", "n_prior")],
                   c(n_groups = 3L, n_ortho = 1L, n_corr = 2L, n_int_rows = 1L,
                     n_moment_rows = 1L, n_prior = r))
  z <- 1L + 1L + p * p + 3L + 1L + 1L
  l <- 3L * N + p + r
  expect_identical(c(prog$z, prog$l, prog$qsize), c(z, l, N + p + r + 2L))
  expect_identical(prog$q, c(rep(p + 2L, N + p + r), 3L, 3L))
  expect_identical(prog$m, z + l + (N + p + r) * (p + 2L) + 6L)
  expect_identical(prog$n, 2L * N + p * N + p * p + p + r * (p + 1L))

  # the variables in the order of the columns
  w <- runif(N)
  zv <- matrix(rnorm(N * p), N, p)   # zv[k, j] = z_k[j]
  u <- runif(N)
  Y <- matrix(rnorm(p * p), p, p)    # Y[i, j] = y_i[j]
  v <- runif(p)
  Q <- matrix(rnorm(r * p), r, p)    # Q[m, j] = q_m[j]
  vp <- runif(r)
  expect_identical(prog$c, c(2 * (1:N), rep(0, N * p), rep(-1, N), rep(0, p^2), rep(-1, p),
                             rep(0, r * p), rep(-1, r)))
  s <- prog$b - dense_A(prog) %*% c(w, zv, u, Y, v, Q, vp)
  M <- crossprod(X * sqrt(w))
  t_sum <- sum(u) + sum(v) + sum(vp)

  sizes <- c(1, 1, p^2, 3, 1, 1, N, N, N, p, r, N * (p + 2), p * (p + 2), r * (p + 2), 3, 3)
  rows <- cumsum(c(1, sizes))  # first row of each block
  at <- function(b) seq(rows[b], rows[b + 1] - 1)
  expect_equal(s[at(1)], 1 - sum(w))
  expect_equal(s[at(2)], -M[1, 2])
  expect_equal(s[at(3)], -as.vector(crossprod(X, zv) + Y + Z %*% Q - t_sum * H))
  expect_equal(s[at(4)], groups[[2]] - tapply(w, groups[[1]], sum), ignore_attr = TRUE)
  expect_equal(s[at(5)], 2 - sum(int_coefs[, 2] * w))
  expect_equal(s[at(6)], 0.4 - sum(X[, 3] * w))
  expect_equal(s[at(7)], w - 0.75 * ref)
  expect_equal(s[at(8)], 0.7 - w)
  expect_equal(s[at(9)], u)
  expect_equal(s[at(10)], v)
  expect_equal(s[at(11)], vp)
  cones <- function(weight, vectors, epigraph) {
    as.vector(rbind(weight + epigraph, 2 * t(vectors), epigraph - weight))
  }
  expect_equal(s[at(12)], cones(w, zv, u))
  expect_equal(s[at(13)], cones(delta, Y, v))
  expect_equal(s[at(14)], cones(1, Q, vp))
  expect_equal(s[at(15)], c(0.5 * (M[3, 3] + M[1, 1]), 2 * M[1, 3], 0.5 * (M[3, 3] - M[1, 1])))
  expect_equal(s[at(16)], c(1e-4 * (M[3, 3] + M[2, 2]), 2 * M[2, 3], 1e-4 * (M[3, 3] - M[2, 2])))
  expect_identical(rows[17], prog$m + 1)

  expect_true(rows_ascend_in_columns(prog))
})

test_that("the entry count is checked while emitting and at the end", {
  expect_error(a_program(extra_nnz = -1L),
               "nonzero enty mismatch (51 written, 50 allocated)", fixed = TRUE)
  expect_error(a_program(extra_nnz = 2L),
               "nonzero enty mismatch (51 written, 53 allocated)", fixed = TRUE)
})
