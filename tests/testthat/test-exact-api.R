# exact_design(), round_design() and their results through the R API.

line <- candidate_grid(x = 21)          # x = -1, -0.9, ..., 1: rows 1, 11, 21 are -1, 0, 1
quadratic <- ~ x + I(x^2)

test_that("the 3-run D-optimal design for quadratic regression is {-1, 0, 1}", {
  set.seed(1)
  d <- exact_design(quadratic, line, n = 3)
  expect_identical(d$rows, c(1L, 11L, 21L))
  expect_equal(d$value, (4 / 27)^(1 / 3), tolerance = 1e-12)
  expect_equal(d$design$x, c(-1, 0, 1))
  expect_s3_class(d, "exact_design")
})

test_that("with 4 runs it repeats one of -1, 0, 1", {
  set.seed(2)
  d <- exact_design(quadratic, line, n = 4)
  expect_setequal(unique(d$rows), c(1L, 11L, 21L))
  expect_identical(sort(d$support$count), c(1L, 1L, 2L))
  M <- crossprod(cbind(1, line$x, line$x^2)[d$rows, ]) / 4
  expect_equal(d$value, det(M)^(1 / 3), tolerance = 1e-12)
  expect_equal(d$value, (4 * 2 * 1 * 1 / 4^3)^(1 / 3) * 1, tolerance = 1e-12)
})

test_that("the result holds the documented parts", {
  cand <- candidate_grid(x1 = 5, x2 = 5)
  set.seed(3)
  d <- exact_design(~ x1 + x2 + x1:x2 + I(x1^2), cand, n = 7, restarts = 3)
  X <- model_matrix(~ x1 + x2 + x1:x2 + I(x1^2), cand)
  expect_identical(d$n, 7L)
  expect_identical(d$rows, sort(d$rows))
  expect_equal(unname(d$information), unname(crossprod(X[d$rows, ])))
  expect_equal(information_matrix(d), d$information / 7)
  expect_equal(d$loss, 1 / d$value)
  expect_equal(criterion_value(d)[["value"]], d$value)
  expect_identical(nrow(d$design), 7L)
  expect_identical(d$design$row, d$rows)
  expect_equal(d$design[, c("x1", "x2")], cand[d$rows, ], ignore_attr = TRUE)
  expect_identical(sum(d$support$count), 7L)
  expect_identical(d$restarts, 3L)
  expect_length(d$restart_values, 3)
  expect_equal(max(d$restart_values), d$value, tolerance = 1e-12)
  expect_length(d$trace, d$exchanges + 1)
  expect_equal(d$trace[length(d$trace)], d$value, tolerance = 1e-10)
  expect_identical(d$status, "converged")
  expect_true(is.na(d$efficiency))
  expect_identical(as.data.frame(d), d$design)
  expect_identical(as.data.frame(d, distinct = TRUE), d$support)
})

test_that("the criterion never gets worse over the exchanges", {
  cand <- candidate_grid(x1 = 9, x2 = 9)
  f <- ~ (x1 + x2)^2 + I(x1^2) + I(x2^2)
  for (criterion in c("D", "A", "I", "G", "alias")) for (method in c("fedorov", "modified")) {
    set.seed(5)
    d <- exact_design(f, cand, n = 10, criterion = criterion, restarts = 2,
                      control = exchange_control(method = method, refresh = 4))
    info <- paste(criterion, method)
    expect_gt(d$exchanges, 0)
    expect_true(all(diff(d$trace) >= -1e-12 * abs(d$value)), info = info)
    expect_equal(d$trace[length(d$trace)], d$value, tolerance = 1e-9, info = info)
  }
})

test_that("the same seed gives the same design", {
  cand <- candidate_grid(x1 = 7, x2 = 7)
  run <- function() exact_design(~ x1 * x2 + I(x1^2), cand, n = 8, restarts = 3)
  set.seed(9); a <- run()
  set.seed(9); b <- run()
  expect_identical(a$rows, b$rows)
  expect_identical(a$trace, b$trace)
})

test_that("a given start and the rounded approximate design are used", {
  d <- exact_design(quadratic, line, n = 3, start = c(2, 12, 20), restarts = 1)
  expect_identical(d$rows, c(1L, 11L, 21L))
  M0 <- crossprod(cbind(1, line$x, line$x^2)[c(2, 12, 20), ]) / 3
  expect_equal(d$trace[1], det(M0)^(1 / 3), tolerance = 1e-12)
  a <- exact_design(quadratic, line, n = 6, start = "approx", restarts = 1)
  expect_identical(a$rows, c(1L, 1L, 11L, 11L, 21L, 21L))
  expect_identical(a$exchanges, 0L)
  expect_equal(a$efficiency, 1, tolerance = 1e-5)
})

test_that("round_design rounds efficiently", {
  a <- approx_design(quadratic, line)
  r <- round_design(a, 7)
  # (7 - 3/2) / 3 rounded up is 2 per point; the extra run goes to a
  # point of smallest n_k / w_k (the weights are 1/3 to the solver's accuracy).
  expect_identical(unique(r$rows), c(1L, 11L, 21L))
  expect_identical(sort(tabulate(r$rows)[c(1, 11, 21)]), c(2L, 2L, 3L))
  expect_identical(r$status, "rounded")
  expect_equal(r$efficiency, (det(crossprod(cbind(1, line$x, line$x^2)[r$rows, ]) / 7) /
                                (4 / 27))^(1 / 3), tolerance = 1e-5)
  expect_identical(quorvel:::efficient_rounding(c(0.5, 0.3, 0.2), 10), c(1L, 1L, 1L, 1L, 1L, 2L, 2L, 2L, 3L, 3L))
  # ceiling((2 - 3/2) w) gives one run per support point; the tie for the
  # run to remove, (n_k - 1) / w_k = 0 at both quarter weights, goes to the first.
  expect_identical(quorvel:::efficient_rounding(c(0.25, 0, 0.25, 0.5), 2), c(3L, 4L))
})

test_that("summary computes the efficiency against the approximate optimum", {
  set.seed(6)
  d <- exact_design(quadratic, line, n = 4, restarts = 2)
  s <- summary(d)
  expect_equal(s$design$efficiency, d$value / (4 / 27)^(1 / 3), tolerance = 1e-5)
  out <- capture.output(print(s))
  expect_match(out[1], "Exact D-optimal design on 21 candidates, 3 parameters: 4 runs at 3 distinct points")
  expect_true(any(grepl("efficiency:", out)))
  expect_true(any(grepl("Runs \\(3 distinct points\\)", out)))
  expect_true(is.na(summary(d, efficiency = FALSE)$design$efficiency))
  expect_output(print(d), "criterion value")
})

test_that("plot draws the runs and the trace", {
  set.seed(7)
  d <- exact_design(~ x1 + x2 + I(x1^2), candidate_grid(x1 = 5, x2 = 5), n = 5, restarts = 1)
  file <- tempfile(fileext = ".pdf")
  grDevices::pdf(file)
  on.exit({ grDevices::dev.off(); unlink(file) })
  expect_identical(plot(d), d)
  r <- round_design(approx_design(quadratic, line), 5)
  expect_identical(plot(r), r)
})

test_that("verbose settings report the progress, quiet ones nothing", {
  set.seed(8)
  expect_message(exact_design(quadratic, line, n = 4, restarts = 2,
                              control = exchange_control(verbose = TRUE)),
                 "restart 2/2: [0-9]+ exchanges, D value")
  expect_silent(exact_design(quadratic, line, n = 4, restarts = 2))
})

test_that("arguments are checked before any search", {
  cases <- list(
    list(quote(exact_design(quadratic, line)), "'n' \\(the number of runs\\) must be given"),
    list(quote(exact_design(quadratic, line, n = 2)),
         "'n' must be at least the number of parameters p = 3 \\(fewer runs cannot estimate the model\\), not 2"),
    list(quote(exact_design(quadratic, line, n = 3.5)), "'n' must be a whole number"),
    list(quote(exact_design(quadratic, line, n = 4, restarts = 0)), "'restarts' must be in \\[1"),
    list(quote(exact_design(~ x + I(x^2) + I(2 * x), line, n = 4)), "the model matrix has rank 3 < 4"),
    list(quote(exact_design(quadratic, line, n = 4, start = c(1, 2, 3))),
         "'start' must have 4 entries \\(one per run\\), not 3"),
    list(quote(exact_design(quadratic, line, n = 3, start = c(1, 2, 22))),
         "'start' must have entries in \\[1, 21\\] \\(entry 3 is 22\\)"),
    list(quote(exact_design(quadratic, line, n = 3, start = c(1, 2, NA))), "'start' must not contain NA"),
    list(quote(exact_design(quadratic, line, n = 3, start = c(1, 1, 2))),
         "'start' gives a design whose information matrix is singular"),
    list(quote(exact_design(quadratic, line, n = 3, start = "round")), "'start' must be one of \"approx\""),
    list(quote(exact_design(quadratic, line, n = 3, criterion = "E")), "'criterion' must be one of"),
    list(quote(exact_design(quadratic, line, n = 3, region = diag(3))), "unknown argument to exact_design\\(\\): 'region'"),
    list(quote(exact_design(quadratic, line, n = 3, control = list())), "'control' must be made by exchange_control\\(\\)"),
    list(quote(exchange_control(method = "greedy")), "'method' must be one of \"fedorov\", \"modified\", \"kexchange\""),
    list(quote(exchange_control(tolerance = -1)), "'tolerance' must be in \\[0, 1\\)"),
    list(quote(exchange_control(refresh = 0)), "'refresh' must be in \\[1"),
    list(quote(exchange_control(k = 1.5)), "'k' must be a whole number"),
    list(quote(exchange_control(verbose = NA)), "'verbose' must be TRUE or FALSE"),
    list(quote(round_design(list(), 4)), "'approx' must be a result of approx_design\\(\\)"),
    list(quote(round_design(approx_design(quadratic, line), 2)),
         "'n' must be at least the number of parameters p = 3")
  )
  for (case in cases) expect_error(eval(case[[1]]), case[[2]], info = deparse(case[[1]]))
})

test_that("a randomised run order of a plain design is a permutation of its runs", {
  set.seed(3)
  d <- exact_design(~ x + I(x^2), candidate_grid(x = 11), n = 6, restarts = 2)
  set.seed(4)
  r <- as.data.frame(d, randomize = TRUE)
  expect_setequal(r$row, d$design$row)
  expect_equal(sort(r$row), sort(d$rows))
  expect_equal(nrow(r), d$n)
})
