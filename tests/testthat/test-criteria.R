crit <- function(M, X = NULL, W = NULL, code, flag = FALSE)
  .Call("crit_impl", M, X, W, as.integer(code), flag, PACKAGE = "quorvel")

random_spd <- function(p, seed) {
  set.seed(seed)
  A <- matrix(rnorm(p * p), p)
  crossprod(A) + diag(p) * 0.5
}

# Independent values of every criterion, in the raw and the larger-is-better form.
alias_mean <- function(M, thresholds = NULL) {
  p <- nrow(M)
  C <- abs(M) / sqrt(outer(diag(M), diag(M)))
  pairs <- which(lower.tri(M), arr.ind = TRUE)
  r <- C[pairs]
  if (!is.null(thresholds)) {
    t <- thresholds[pairs]
    r <- ifelse(is.infinite(t) & t > 0, 0, pmax(r - t, 0))
  }
  sum(r) / (p * (p - 1) / 2)
}

reference <- function(code, M, X, W, flag) {
  p <- nrow(M)
  Minv <- solve(M)
  raw <- switch(code + 1,
    sum(diag(Minv)),
    sum(diag(Minv %*% W)) / nrow(X),
    log(det(M)) / p,
    1 / max(rowSums((X %*% Minv) * X)),
    alias_mean(M, W))
  if (!flag) return(raw)
  switch(code + 1, 1 / raw, 1 / raw, det(M)^(1 / p), raw, 1 - raw)
}

test_that("every criterion agrees with independent arithmetic", {
  for (p in c(1, 2, 4, 7)) {
    M <- random_spd(p, seed = p)
    set.seed(100 + p)
    X <- matrix(rnorm(9 * p), 9, p)
    W <- random_spd(p, seed = 200 + p)
    for (code in 0:4) for (flag in c(FALSE, TRUE)) {
      if (code == 4 && p == 1) next  # no pairs: see the edge cases below
      Wc <- if (code == 4) NULL else W
      got <- crit(M, X, Wc, code, flag)
      want <- reference(code, M, X, Wc, flag)
      expect_equal(got, want, tolerance = 1e-10,
                   info = sprintf("p = %d, code = %d, flag = %s", p, code, flag))
    }
  }
})

test_that("the alias measure honours thresholds below the diagonal", {
  M <- random_spd(4, seed = 9)
  Tm <- matrix(0, 4, 4)
  Tm[lower.tri(Tm)] <- c(0.05, Inf, 0.9, 0.2, Inf, 0.01)
  Tm[upper.tri(Tm)] <- -5  # never read
  expect_equal(crit(M, W = Tm, code = 4), alias_mean(M, Tm), tolerance = 1e-12)
  expect_equal(crit(M, W = Tm, code = 4, flag = TRUE), 1 - alias_mean(M, Tm),
               tolerance = 1e-12)
  all_skipped <- matrix(Inf, 4, 4)
  expect_identical(crit(M, W = all_skipped, code = 4), 0)
})

test_that("the identity matrix gives the textbook values", {
  I3 <- diag(3)
  cases <- data.frame(
    code = c(0, 0, 2, 2, 1, 3, 4, 4),
    flag = c(FALSE, TRUE, FALSE, TRUE, FALSE, FALSE, FALSE, TRUE),
    want = c(3, 1 / 3, 0, 1, 1, 1, 0, 1))
  for (r in seq_len(nrow(cases)))
    expect_equal(crit(I3, I3, I3, cases$code[r], cases$flag[r]), cases$want[r],
                 info = paste("code", cases$code[r], "flag", cases$flag[r]))
})

test_that("a singular matrix gives each criterion's substitute value", {
  Z <- matrix(0, 3, 3)
  I3 <- diag(3)
  cases <- data.frame(
    code = c(0, 0, 1, 1, 2, 2, 3, 4, 4),
    flag = c(FALSE, TRUE, FALSE, TRUE, FALSE, TRUE, FALSE, FALSE, TRUE),
    want = c(Inf, 0, Inf, 0, -Inf, 0, 0, Inf, Inf))
  for (r in seq_len(nrow(cases)))
    expect_identical(crit(Z, I3, I3, cases$code[r], cases$flag[r]), cases$want[r],
                     info = paste("code", cases$code[r], "flag", cases$flag[r]))
  # rank deficient rather than zero: same substitutes
  x <- c(1, 2, 3)
  expect_identical(crit(tcrossprod(x), code = 2), -Inf)
})

test_that("edge cases of the individual criteria", {
  # D floors each Cholesky diagonal entry at 2^-52
  tiny <- diag(c(1, 1e-40))
  expect_equal(crit(tiny, code = 2), (2 * log(2^-52)) / 2)
  # alias: a negative or tiny diagonal entry gives +Inf, whatever the flag
  neg <- diag(c(1, -1, 1))
  expect_identical(crit(neg, code = 4), Inf)
  expect_identical(crit(neg, code = 4, flag = TRUE), Inf)
  # alias with p = 1 has no pairs: 0 / 0
  expect_true(is.nan(crit(matrix(2), code = 4)))
  # G with no candidate rows
  expect_identical(crit(diag(2), X = matrix(0, 0, 2), code = 3), Inf)
  # unknown codes give -Inf and do not read the flag
  for (code in c(-1L, 5L, .Machine$integer.max))
    expect_identical(.Call("crit_impl", diag(2), NULL, NULL, code, "not read",
                           PACKAGE = "quorvel"), -Inf)
  # G ignores the flag argument altogether
  expect_identical(.Call("crit_impl", diag(2), diag(2), NULL, 3L, NULL,
                         PACKAGE = "quorvel"), 1)
  # NA as the flag counts as set
  expect_equal(crit(diag(c(2, 2)), code = 0, flag = NA), 1)
  # empty information matrix: G has nothing to maximise over
  expect_identical(crit(matrix(0, 0, 0), X = matrix(0, 3, 0), code = 3), Inf)
})

test_that("the result is a bare length-one double", {
  v <- crit(diag(2), code = 2, flag = TRUE)
  expect_identical(v, 1)
  expect_null(attributes(v))
})

test_that("malformed arguments are refused with an R error", {
  M <- diag(3)
  X <- matrix(1, 5, 3)
  cases <- list(
    list(M = 1:9, X = NULL, W = NULL, code = 2L, flag = TRUE, msg = "'M' must be a double matrix"),
    list(M = matrix(1, 2, 3), X = NULL, W = NULL, code = 2L, flag = TRUE, msg = "square"),
    list(M = "a", X = NULL, W = NULL, code = 0L, flag = TRUE, msg = "'M' must be a double matrix"),
    list(M = M, X = NULL, W = NULL, code = 2, flag = TRUE, msg = "'code' must be an integer"),
    list(M = M, X = NULL, W = NULL, code = integer(0), flag = TRUE, msg = "'code' must be an integer"),
    list(M = M, X = NULL, W = NULL, code = 2L, flag = 1, msg = "'flag' must be a logical"),
    list(M = M, X = NULL, W = NULL, code = 0L, flag = logical(0), msg = "'flag' must be a logical"),
    list(M = M, X = NULL, W = M, code = 1L, flag = TRUE, msg = "'X' must be a double matrix"),
    list(M = M, X = X, W = NULL, code = 1L, flag = TRUE, msg = "'W' must be a double matrix"),
    list(M = M, X = X, W = diag(2), code = 1L, flag = TRUE, msg = "'W' must be a 3 x 3 matrix"),
    list(M = M, X = matrix(1, 5, 2), W = M, code = 1L, flag = TRUE, msg = "'X' must be a matrix with 3 columns"),
    list(M = M, X = NULL, W = NULL, code = 3L, flag = TRUE, msg = "'X' must be a double matrix"),
    list(M = M, X = matrix(1L, 5, 3), W = NULL, code = 3L, flag = TRUE, msg = "'X' must be a double matrix"),
    list(M = M, X = t(X), W = NULL, code = 3L, flag = TRUE, msg = "'X' must be a matrix with 3 columns"),
    list(M = M, X = NULL, W = diag(4), code = 4L, flag = TRUE, msg = "'W' must be a 3 x 3 matrix"),
    list(M = M, X = NULL, W = list(), code = 4L, flag = TRUE, msg = "'W' must be a double matrix"))
  for (case in cases)
    expect_error(.Call("crit_impl", case$M, case$X, case$W, case$code, case$flag,
                       PACKAGE = "quorvel"), case$msg, fixed = TRUE)
})
