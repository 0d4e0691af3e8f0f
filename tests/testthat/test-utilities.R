dist_c <- function(A, B, skip) .Call("dist_impl", A, B, skip, PACKAGE = "quorvel")
delta_min_c <- function(D, s) .Call("delta_min_impl", D, s, PACKAGE = "quorvel")
rank1_c <- function(Minv, x, a) .Call("rank1_update", Minv, x, a, PACKAGE = "quorvel")

# --- dist_impl -------------------------------------------------------------

test_that("dist_impl gives Euclidean distances, with each own row exactly 0", {
  A <- rbind(c(0, 0), c(1, 2), c(-1, 0.5))
  B <- cbind(rbind(c(3, 4), c(1, 2), c(0, 1), c(2, -1), c(-1, 0.5)), 99)
  skip <- c(1L, 3L, 9L)  # 9 names no row of B: nothing is skipped for row 3

  brute <- as.matrix(dist(rbind(A, B[, 1:2])))[1:3, 3 + 1:5]
  dimnames(brute) <- NULL
  expected <- brute
  expected[1, 1] <- 0  # own row, at distance 5
  expected[2, 3] <- 0

  got <- dist_c(A, B, skip)
  expect_equal(got, expected, tolerance = 1e-14)
  expect_identical(got[1, 1], 0)
  expect_null(dimnames(got))
  # Identical rows elsewhere come out 0 by arithmetic; the extra column of B
  # is not read.
  expect_identical(got[2, 2], 0)
  expect_identical(got[3, 5], 0)
})

test_that("dist_impl accepts skip entries that match no row, and empty shapes", {
  A <- rbind(c(1, 1), c(2, 0))
  B <- rbind(c(1, 1), c(0, 0))
  brute <- unname(as.matrix(dist(rbind(A, B)))[1:2, 3:4])
  expect_equal(dist_c(A, B, c(NA_integer_, 0L, 5L)), brute, tolerance = 1e-14)
  expect_identical(dist_c(matrix(0, 2, 0), matrix(0, 3, 0), 1:2), matrix(0, 2, 3))
  expect_identical(dist_c(matrix(0, 0, 2), B, integer(0)), matrix(0, 0, 2))
})

# --- delta_min_impl --------------------------------------------------------

test_that("delta_min_impl handles a unique and a shared minimum", {
  D <- cbind(c(3, 1, 2), c(1, 1, 2))
  expect_identical(delta_min_c(D, 10), cbind(c(1, 2, 1), c(12, 12, 1)))
  # A single row has no other row to fall back on.
  expect_identical(delta_min_c(matrix(c(4, 7), 1), 10), matrix(Inf, 1, 2))
})

test_that("delta_min_impl gives the nearest distance over the other rows", {
  set.seed(11)
  D <- matrix(runif(5 * 4), 5, 4)
  brute <- outer(1:5, 1:4, Vectorize(function(r, j) min(D[-r, j])))
  expect_identical(delta_min_c(D, 10), brute)

  # Within 1e-8 of the minimum counts as a tie; the penalty scales with s.
  tied <- cbind(c(0.5, 0.5 + 5e-9, 0.9, 2))
  expect_equal(delta_min_c(tied, 2), cbind(c(0.5 + 2.2, 0.5 + 2.2, 0.5, 0.5)))
})

# --- rank1_update ----------------------------------------------------------

test_that("rank1_update follows the worked examples", {
  I2 <- diag(2)
  expect_null(rank1_c(I2, c(1, 0), -1))
  expect_equal(rank1_c(I2, c(1, 0), 1), diag(c(0.5, 1)))
  M <- matrix(c(2, 0.3, 0.3, 1), 2)
  expect_identical(rank1_c(M, c(0.4, -1), 0), M)
})

test_that("rank1_update gives the inverse of M + a x x'", {
  set.seed(3)
  Z <- matrix(rnorm(24), 8, 3)
  M <- crossprod(Z)
  x <- c(0.5, -1, 2)
  for (a in c(1, -0.05, 2.5)) {
    got <- rank1_c(solve(M), x, a)
    expect_equal(got, solve(M + a * tcrossprod(x)), tolerance = 1e-10)
    expect_identical(names(attributes(got)), "dim")
  }
  expect_equal(rank1_c(solve(M), x, 1L), solve(M + tcrossprod(x)), tolerance = 1e-10)
  expect_identical(rank1_c(matrix(0, 0, 0), numeric(0), 1), matrix(0, 0, 0))
})

# --- malformed arguments ---------------------------------------------------

test_that("malformed arguments of the utilities give R errors", {
  A <- matrix(1, 2, 2)
  B <- matrix(1, 3, 2)
  cases <- list(
    list("dist_impl", list(1:4, B, 1:2), "'A' must be a double matrix"),
    list("dist_impl", list(A, c(1, 2), 1:2), "'B' must be a double matrix"),
    list("dist_impl", list(A, matrix(1, 3, 1), 1:2), "at least the 2 columns"),
    list("dist_impl", list(A, B, 1L), "'skip' must have at least 2 entries"),
    list("dist_impl", list(A, B, c(1, 2)), "'skip' must be an integer vector"),
    list("delta_min_impl", list(1:3, 1), "'D' must be a double matrix"),
    list("delta_min_impl", list(A, 1L), "'s' must be a double vector"),
    list("delta_min_impl", list(A, numeric(0)), "'s' must be a double vector"),
    list("rank1_update", list(matrix(1, 2, 3), c(1, 1), 1), "'Minv' must be a square"),
    list("rank1_update", list(diag(2), c(1, 1, 1), 1), "'x' must have 2 entries"),
    list("rank1_update", list(diag(2), 1:2, 1), "'x' must be a double vector"),
    list("rank1_update", list("a", c(1, 1), 1), "'Minv' must be a double matrix")
  )
  for (case in cases) {
    expect_error(do.call(.Call, c(case[[1]], case[[2]], PACKAGE = "quorvel")),
                 case[[3]], label = paste(case[[1]], case[[3]]))
  }
})
