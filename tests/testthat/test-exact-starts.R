# The starts run on independent random streams: the same seed gives the
# same design with or without future, whatever the plan.

searches <- list(
  grid = function() exact_design(~ x1 * x2 + I(x1^2), candidate_grid(x1 = 7, x2 = 7), n = 8,
                                 restarts = 4),
  space = function() exact_design(~ x1 * x2 + I(x1^2),
                                  factor_space(x1 = c(-1, 1), x2 = c(0, 10)), n = 8,
                                  restarts = 4))

run_with <- function(search, seed, future_on) {
  old <- options(quorvel.future = future_on)
  on.exit(options(old))
  set.seed(seed)
  d <- search()
  # the caller's next draw: its generator is left as a sequential run leaves it
  list(design = d$design, values = d$restart_values, next_draw = runif(1))
}

test_that("the same seed gives the same design, and the streams differ between starts", {
  for (search in searches) {
    a <- run_with(search, 11, FALSE)
    b <- run_with(search, 11, FALSE)
    expect_identical(a, b)
    expect_gt(length(unique(round(a$values, 12))) + length(unique(a$design[[2]])), 2)
  }
})

test_that("the caller's generator keeps its kind and advances by one draw", {
  RNGkind("Mersenne-Twister")
  set.seed(5)
  invisible(quorvel:::start_streams(3))
  after <- runif(1)
  set.seed(5)
  invisible(sample.int(.Machine$integer.max, 1L))
  expect_identical(after, runif(1))
  expect_identical(RNGkind()[1], "Mersenne-Twister")
  streams <- quorvel:::start_streams(3)
  expect_identical(streams[[2]], parallel::nextRNGStream(streams[[1]]))
})

test_that("sequential, future sequential and two multisession workers agree", {
  skip_if_not_installed("future")
  skip_if_not_installed("future.apply")
  old_plan <- future::plan()
  on.exit(future::plan(old_plan), add = TRUE)
  for (search in searches) {
    plain <- run_with(search, 21, FALSE)
    future::plan(future::sequential)
    expect_identical(run_with(search, 21, TRUE), plain)
    future::plan(future::multisession, workers = 2)
    expect_identical(run_with(search, 21, TRUE), plain)
    future::plan(future::sequential)
  }
})

test_that("a progress bar changes nothing in the result", {
  skip_if_not_installed("progressr")
  plain <- lapply(searches, run_with, seed = 31, future_on = FALSE)
  old <- options(quorvel.progress = TRUE, progressr.handlers = list(progressr::handler_void))
  on.exit(options(old))
  shown <- lapply(searches, run_with, seed = 31, future_on = FALSE)
  expect_identical(shown, plain)
  expect_false({ options(quorvel.progress = FALSE); quorvel:::show_progress() })
})

test_that("a seeded call advances the caller's generator by the one draw of its seed", {
  skip_if_not_installed("future")
  old_plan <- future::plan()
  on.exit(future::plan(old_plan), add = TRUE)
  set.seed(41)
  invisible(sample.int(.Machine$integer.max, 1L))
  expected <- runif(1)
  for (workers in c(1, 2)) {
    if (workers == 1) future::plan(future::sequential)
    else future::plan(future::multisession, workers = workers)
    for (search in searches) for (future_on in c(FALSE, TRUE))
      expect_identical(run_with(search, 41, future_on)$next_draw, expected)
  }
  future::plan(future::sequential)
})
