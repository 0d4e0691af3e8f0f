# The native exchange loop (exchange_impl) on its own: what it claims when
# it stops, checked against every single swap computed here with det() and
# solve(); its limits; and its argument checks.

exchange_call <- function(X, rows, code, method = 0L, k = 1L, max_exchanges = 1000L,
                          tolerance = 1e-9, W = NULL, limits = NULL, refresh = 25L)
  .Call(quorvel:::exchange_impl, X, as.integer(rows),
        as.integer(c(code, method, k, max_exchanges, refresh)), tolerance, W, NULL, limits)

# Scores on the scale of the loop: log det (D), trace(W M^-1) (A, I),
# 1 / largest variance over the candidates (G), mean absolute correlation
# (alias); NA when singular.
swap_score <- function(X, rows, code, W) {
  M <- crossprod(X[rows, , drop = FALSE])
  if (qr(X[unique(rows), , drop = FALSE], tol = 1e-9)$rank < ncol(X)) return(NA_real_)
  Minv <- solve(M)
  switch(as.character(code),
         "2" = as.numeric(determinant(M)$modulus),
         "0" = , "1" = sum(W * Minv),
         "3" = 1 / max(rowSums((X %*% Minv) * X)),
         "4" = { C <- abs(cov2cor(M)); mean(C[upper.tri(C)]) })
}

# The largest relative gain of any single swap that keeps `feasible(rows)`.
largest_swap_gain <- function(X, rows, code, W, feasible = function(rows) TRUE) {
  old <- swap_score(X, rows, code, W)
  gains <- -Inf
  for (t in unique(rows)) for (i in setdiff(seq_len(nrow(X)), t)) {
    new_rows <- rows
    new_rows[match(t, rows)] <- i
    if (!feasible(new_rows)) next
    new <- swap_score(X, new_rows, code, W)
    if (is.na(new)) next
    gains <- max(gains, switch(as.character(code), "2" = new - old,
                               "3" = (new - old) / abs(old), (old - new) / abs(old)))
  }
  gains
}

test_that("every criterion and method stops only where no single swap improves, its trace rising", {
  set.seed(3)
  x <- seq(-1, 1, length.out = 9)
  X <- cbind(1, x, x^2, x^3)
  X <- X / rep(sqrt(colSums(X^2)), each = nrow(X))
  W <- crossprod(X) / nrow(X)
  cases <- expand.grid(code = 0:4, method = 0:2)
  for (r in seq_len(nrow(cases))) {
    code <- cases$code[r]
    method <- cases$method[r]
    Wc <- if (code == 0) diag(4) else if (code == 1) W
    start <- c(1L, 3L, 5L, 7L, 9L, 2L, 2L)
    out <- exchange_call(X, start, code, method, k = 3L, W = Wc)
    info <- paste("code", code, "method", method)
    expect_identical(out$stop, 0L, info = info)
    expect_length(out$rows, length(start))
    expect_identical(out$rows, sort(out$rows), info = info)
    expect_equal(out$score, swap_score(X, out$rows, code, Wc), tolerance = 1e-10, info = info)
    expect_length(out$trace, out$exchanges + 1L)
    steps <- diff(out$trace)
    if (code %in% c(2, 3)) expect_true(all(steps > 0), info = info)
    else expect_true(all(steps < 0), info = info)
    if (code != 4)  # the alias measure has local optima no single swap leaves
      expect_lte(largest_swap_gain(X, out$rows, code, Wc), 1e-8)
  }
})

test_that("many runs on few points: the loop works on the distinct points and their counts", {
  x <- seq(-1, 1, length.out = 11)
  X <- cbind(1, x, x^2)
  X <- X / rep(sqrt(colSums(X^2)), each = nrow(X))
  set.seed(1)
  out <- exchange_call(X, sample.int(11, 3000, replace = TRUE), 2L, max_exchanges = 10000L)
  expect_identical(out$stop, 0L)
  counts <- tabulate(out$rows, 11)
  # the D-optimal design for quadratic regression: a third of the runs at -1, 0, 1
  expect_identical(which(counts > 0), c(1L, 6L, 11L))
  expect_true(all(counts[c(1, 6, 11)] == 1000L))
})

test_that("at max_exchanges the loop stops with its state so far", {
  x <- seq(-1, 1, length.out = 21)
  X <- cbind(1, x, x^2, x^3) / 3
  out <- exchange_call(X, c(2, 3, 4, 5, 6, 7), 2L, max_exchanges = 2L)
  expect_identical(out$stop, 1L)
  expect_identical(out$exchanges, 2L)
  expect_equal(out$score, swap_score(X, out$rows, 2, NULL), tolerance = 1e-10)
  none <- exchange_call(X, c(2, 3, 4, 5, 6, 7), 2L, max_exchanges = 0L)
  expect_identical(none$rows, 2:7)
  expect_identical(none$stop, 1L)
})

test_that("the loop refuses malformed arguments and singular starts", {
  X <- cbind(1, seq(-1, 1, length.out = 5))
  good <- list(X = X, rows = 1:3, settings = c(2L, 0L, 1L, 10L, 25L), tolerance = 1e-9,
               W = NULL, clusters = NULL, limits = NULL)
  call_with <- function(...) {
    args <- utils::modifyList(good, list(...), keep.null = TRUE)
    do.call(.Call, c(list(quorvel:::exchange_impl), unname(args)))
  }
  expect_type(call_with(), "list")
  bad <- list(
    list(list(X = "a"), "X"),
    list(list(X = X[0, , drop = FALSE]), "at least one row"),
    list(list(rows = c(1L, 9L)), "rows"),
    list(list(rows = integer()), "at least one run"),
    list(list(settings = c(9L, 0L, 1L, 10L, 25L)), "criterion code"),
    list(list(settings = c(2L, 5L, 1L, 10L, 25L)), "method code"),
    list(list(settings = c(2L, 0L, 0L, 10L, 25L)), "k >= 1"),
    list(list(settings = 1:3), "settings"),
    list(list(tolerance = 1), "tolerance"),
    list(list(tolerance = NA_real_), "tolerance"),
    list(list(settings = c(1L, 0L, 1L, 10L, 25L)), "W"),
    list(list(W = diag(3)), "W"),
    list(list(rows = c(1L, 1L, 1L)), "singular"),
    list(list(limits = list(1)), "limits"),
    list(list(limits = list(c(1, 1, 1, 1, 1), 1, NULL, NULL)), "costs more than the budget"),
    list(list(limits = list(NULL, NULL, NULL, c(1, 1, 0, 1, 1))), "cap"),
    list(list(limits = list(NULL, NULL, 1:2, NULL)), "group"))
  for (case in bad)
    expect_error(do.call(call_with, case[[1]]), case[[2]], info = case[[2]])
})

test_that("SIGINT during the exchange returns the best design so far, marked 'interrupted'", {
  skip_on_os("windows")
  # The signal must come after the first exchanges and within the first
  # start, whose length varies tenfold between machines and builds (about
  # 8 s here, 50 s under the sanitizers). So the child first times a start
  # cut at 50 exchanges (0.4 s here; a whole start takes about twenty times
  # as long), and the signal comes after three times that, 2 s at the least.
  child <- start_child(c(
    "set.seed(1); X <- matrix(rnorm(100000 * 16), ncol = 16)",
    "probe <- system.time(suppressWarnings(exact_design(X, n = 3000, restarts = 1,",
    "  control = exchange_control(max_exchanges = 50))))[['elapsed']]",
    "set.seed(2)",
    "mark('started', format(probe))",
    "d <- suppressWarnings(exact_design(X, n = 3000, restarts = 3,",
    "                                  control = exchange_control(max_exchanges = 1e6)))",
    "saveRDS(list(status = d$status, rows = d$rows, values = d$restart_values,",
    "             exchanges = d$exchanges), file.path(child_dir, 'result.rds'))",
    "mark('done')"))
  on.exit(stop_child(child))
  pid <- child_pid(child)
  expect_true(wait_for(child, "started", 120))
  probe <- as.numeric(readLines(child_file(child, "started")))
  Sys.sleep(max(2, 3 * probe))
  tools::pskill(pid, tools::SIGINT)
  expect_true(wait_for(child, "done", 120), info = child_log(child))
  r <- readRDS(child_file(child, "result.rds"))
  expect_identical(r$status, "interrupted")
  expect_length(r$rows, 3000)
  expect_gt(r$exchanges, 0L)
  expect_true(all(is.na(r$values[-1])))  # the starts after the interrupt are skipped
})
