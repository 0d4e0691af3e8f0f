# Exchange deltas: entry [t, i] is the change of a criterion when design
# point t is replaced by candidate i. Each routine is checked against the
# criterion recomputed from scratch on the exchanged information matrix.

call_delta <- function(routine, ...) .Call(routine, ..., PACKAGE = "quorvel")

# A random exact design with repeated points, and its information matrix.
design_case <- function(N, m, k, seed) {
  stopifnot(k >= m + 2)  # m distinct points at least, so M is invertible
  set.seed(seed)
  X <- matrix(rnorm(N * m), N, m)
  idx <- sample.int(N, k - 2L)
  idx <- sample(c(idx, idx[1:2]))  # two points appear twice
  M <- crossprod(X[idx, , drop = FALSE])
  Minv <- solve(M)
  list(X = X, idx = idx, M = M, Minv = (Minv + t(Minv)) / 2)
}

random_spd <- function(m) {
  A <- matrix(rnorm(m * m), m, m)
  crossprod(A) + diag(m)
}

# Criterion values, written from their definitions.
trace_inv <- function(M, W = diag(nrow(M))) sum(diag(W %*% solve(M)))
g_value <- function(M, X) 1 / max(rowSums((X %*% solve(M)) * X))
alias_value <- function(B, Tm = NULL) {
  if (any(diag(B) < 2^-52)) return(Inf)
  lower <- lower.tri(B)
  r <- abs(cov2cor(B))[lower]
  if (is.null(Tm)) return(mean(r))
  excess <- r - Tm[lower]
  sum(excess[Tm[lower] != Inf & excess > 0]) / sum(lower)
}

# change(M_new) for every exchange, M_new = M - x_t x_t' + x_i x_i'.
brute_force <- function(case, change) {
  X <- case$X
  out <- matrix(NA_real_, length(case$idx), nrow(X))
  for (t in seq_along(case$idx)) {
    for (i in seq_len(nrow(X))) {
      M_new <- case$M - tcrossprod(X[case$idx[t], ]) + tcrossprod(X[i, ])
      out[t, i] <- change(M_new)
    }
  }
  out
}

test_that("every delta equals the recomputed change of its criterion", {
  for (shape in list(c(N = 12, m = 3, k = 7, seed = 1), c(N = 9, m = 4, k = 8, seed = 2))) {
    case <- do.call(design_case, as.list(shape))
    X <- case$X; idx <- case$idx; M <- case$M; Minv <- case$Minv
    m <- ncol(X)
    W <- random_spd(m)
    Tm <- matrix(runif(m * m, 0, 0.3), m, m)
    Tm[2, 1] <- Inf

    d <- call_delta("d_delta", idx, X, Minv)
    expect_identical(attributes(d), list(dim = c(length(idx), nrow(X))))
    expect_equal(d, brute_force(case, function(B) det(B) / det(M) - 1))
    expect_equal(call_delta("a_delta", idx, X, Minv),
                 brute_force(case, function(B) trace_inv(M) - trace_inv(B)))
    expect_equal(call_delta("i_delta", idx, X, W, "not read", Minv),
                 brute_force(case, function(B) trace_inv(M, W) - trace_inv(B, W)))
    expect_equal(call_delta("g_delta", idx, X, "not read", Minv),
                 brute_force(case, function(B) g_value(B, X) - g_value(M, X)))
    expect_equal(call_delta("alias_delta", idx, X, M, NULL),
                 brute_force(case, function(B) alias_value(M) - alias_value(B)))
    expect_equal(call_delta("alias_delta", idx, X, M, Tm),
                 brute_force(case, function(B) alias_value(M, Tm) - alias_value(B, Tm)))
  }
})

test_that("exchanging a point for its own row changes nothing", {
  case <- design_case(N = 10, m = 3, k = 6, seed = 3)
  X <- case$X; idx <- case$idx; Minv <- case$Minv
  own <- cbind(seq_along(idx), idx)
  results <- list(
    d = call_delta("d_delta", idx, X, Minv),
    a = call_delta("a_delta", idx, X, Minv),
    i = call_delta("i_delta", idx, X, random_spd(3), NULL, Minv),
    g = call_delta("g_delta", idx, X, NULL, Minv),
    alias = call_delta("alias_delta", idx, X, case$M, NULL)
  )
  for (name in names(results))
    expect_equal(results[[name]][own], rep(0, length(idx)), info = name)
})

test_that("i_delta with the identity weight is a_delta", {
  case <- design_case(N = 10, m = 3, k = 6, seed = 4)
  expect_equal(call_delta("i_delta", case$idx, case$X, diag(3), NULL, case$Minv),
               call_delta("a_delta", case$idx, case$X, case$Minv))
})

test_that("a saturated design gives large finite values, not a division by zero", {
  set.seed(5)
  m <- 3
  X <- matrix(rnorm(8 * m), 8, m)
  idx <- 1:m  # m distinct points: every design variance is exactly 1
  Minv <- solve(crossprod(X[idx, ]))
  a <- call_delta("a_delta", idx, X, Minv)
  i <- call_delta("i_delta", idx, X, random_spd(m), NULL, Minv)
  g <- call_delta("g_delta", idx, X, NULL, Minv)
  for (delta in list(a, i, g)) expect_true(all(is.finite(delta)))
  # Replacing a point by a copy of another design point makes M singular.
  twin <- cbind(c(1, 1, 2, 2, 3, 3), c(2, 3, 1, 3, 1, 2))
  expect_true(all(a[twin] < -1e6))
  expect_true(all(i[twin] < -1e6))
  expect_equal(call_delta("d_delta", idx, X, Minv)[twin], rep(-1, 6))
})

test_that("alias_delta honours thresholds that skip every pair", {
  case <- design_case(N = 10, m = 3, k = 6, seed = 6)
  skip_all <- matrix(Inf, 3, 3)
  expect_equal(call_delta("alias_delta", case$idx, case$X, case$M, skip_all),
               matrix(0, 6, 10))
})

test_that("an empty design gives a 0 x N matrix", {
  case <- design_case(N = 5, m = 2, k = 4, seed = 7)
  X <- case$X; Minv <- case$Minv; none <- integer(0)
  empty <- matrix(0, 0, 5)
  expect_identical(call_delta("d_delta", none, X, Minv), empty)
  expect_identical(call_delta("a_delta", none, X, Minv), empty)
  expect_identical(call_delta("i_delta", none, X, diag(2), NULL, Minv), empty)
  expect_identical(call_delta("g_delta", none, X, NULL, Minv), empty)
  expect_identical(call_delta("alias_delta", none, X, case$M, NULL), empty)
})

test_that("malformed arguments stop with an R error", {
  case <- design_case(N = 6, m = 3, k = 5, seed = 8)
  X <- case$X; idx <- case$idx; Minv <- case$Minv
  good <- list(
    d_delta = list(idx = idx, X = X, Minv = Minv),
    a_delta = list(idx = idx, X = X, Minv = Minv),
    i_delta = list(idx = idx, X = X, W = diag(3), unused = NULL, Minv = Minv),
    g_delta = list(idx = idx, X = X, unused = NULL, Minv = Minv),
    alias_delta = list(idx = idx, X = X, R = case$M, T = NULL)
  )
  X_int <- matrix(1:18, 6, 3)
  bad <- list(
    list("idx", as.numeric(idx), "'idx' must be an integer vector"),
    list("idx", replace(idx, 2, 0L), "'idx' entry 2 is out of range"),
    list("idx", replace(idx, 2, 7L), "'idx' entry 2 is out of range"),
    list("idx", replace(idx, 2, NA), "'idx' entry 2 is NA"),
    list("X", X_int, "'X' must be a double matrix"),
    list("X", as.vector(X), "'X' must be a double matrix"),
    list("Minv", Minv[, 1:2], "'Minv' must be a 3 x 3 matrix, not 3 x 2"),
    list("Minv", NULL, "'Minv' must be a double matrix"),
    list("W", diag(2), "'W' must be a 3 x 3 matrix"),
    list("W", "a", "'W' must be a double matrix"),
    list("R", Minv[1:2, ], "'R' must be a 3 x 3 matrix"),
    list("T", matrix("a", 3, 3), "'T' must be a double matrix"),
    list("T", diag(4), "'T' must be a 3 x 3 matrix")
  )
  for (routine in names(good)) {
    for (case in bad) {
      args <- good[[routine]]
      if (!case[[1]] %in% names(args)) next
      args[case[[1]]] <- list(case[[2]])
      expect_error(do.call(call_delta, c(routine, unname(args))), case[[3]],
                   fixed = TRUE, info = paste(routine, case[[1]]))
    }
  }
})

test_that("sizes beyond what BLAS can index are refused", {
  X <- matrix(0, 46341, 0)  # 46341^2 > .Machine$integer.max
  expect_error(call_delta("d_delta", rep(1L, 46341), X, matrix(0, 0, 0)),
               "the k x N result", fixed = TRUE)
  # g_delta holds no N x N matrix (test-g-delta.R): only its result is limited.
  expect_error(call_delta("g_delta", rep(1L, 46341), X, NULL, matrix(0, 0, 0)),
               "the k x N result", fixed = TRUE)
})
