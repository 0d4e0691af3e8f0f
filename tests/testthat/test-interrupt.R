# Interrupts: SIGINT sent to a child R in the middle of a long solve or a
# long exchange kernel. The solve returns its result with the solver's
# status -5; the kernel unwinds as an R interrupt; either way the child R
# goes on and runs one more command. Each child is signalled after a short
# delay; a child that does not answer within a minute fails the test.

long_solve_lines <- function() c(
  "set.seed(1)",
  "X <- matrix(runif(5000 * 10, -1, 1), 5000, 10)",
  "int_opts <- c(2L, 1000000L, 0L, 1L, 10L, 10L, 1L, 0L)",
  "real_opts <- c(1e-9, 1e-9, 1e-9, 1.5, 1e-6, 0.1, 0, 0, 0, 0, 1)")

long_solve_call <- c(
  "r <- .Call('R_scs_solve', X, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL,",
  "           NULL, int_opts, real_opts, PACKAGE = 'quorvel')")

# Runs `setup`, then `call` in a child R, sends SIGINT `delay` seconds after
# the call started and expects the child to go on to its next command.
# Returns the child, to be read and stopped by the caller.
signal_during <- function(setup, call, delay) {
  child <- start_child(c(setup, "mark('started')", call, "mark('alive', as.character(sum(1:10)))"))
  pid <- child_pid(child)
  expect_true(wait_for(child, "started", 60))
  Sys.sleep(delay)
  tools::pskill(pid, tools::SIGINT)
  expect_true(wait_for(child, "alive", 60), info = child_log(child))
  expect_identical(readLines(child_file(child, "alive")), "55")
  child
}

# Child lines that run `call` and mark 'outcome' as "finished" or
# "interrupted".
outcome_of <- function(call) c(
  "outcome <- tryCatch({",
  paste0("  ", call),
  "  'finished'",
  "}, interrupt = function(e) 'interrupted')",
  "mark('outcome', outcome)")

test_that("SIGINT during a long solve returns the result with status -5 and R goes on", {
  skip_without_solver()
  skip_on_os("windows")
  # 3 s: past building and set-up (well under a second), into the iterations
  child <- signal_during(long_solve_lines(), c(long_solve_call,
    "saveRDS(list(status = r$info_int[2], text = r$info_chr[1], iter = r$info_int[1], w = r$w),",
    "        file.path(child_dir, 'result.rds'))"), delay = 3)
  on.exit(stop_child(child))
  r <- readRDS(child_file(child, "result.rds"))
  expect_identical(r$status, -5L)
  expect_identical(r$text, "interrupted")
  expect_lt(r$iter, 1000000L)
  expect_length(r$w, 5000)
})

test_that("SIGINT while a large program is built or set up is not lost", {
  # The solver listens only while it sets up and while it iterates, and
  # forgets at the start of its iterations what it heard while setting up;
  # a lost interrupt would leave this solve running for many minutes. The
  # set-up of 20,000 candidates takes seconds; the signal comes after 0.5 s.
  skip_without_solver()
  skip_on_os("windows")
  child <- signal_during(gsub("5000", "20000", long_solve_lines()), c(
    "outcome <- tryCatch({",
    long_solve_call,
    "  paste('status', r$info_int[2])",
    "}, interrupt = function(e) 'R interrupt')",
    "mark('outcome', outcome)"), delay = 0.5)
  on.exit(stop_child(child))
  expect_true(readLines(child_file(child, "outcome")) %in% c("R interrupt", "status -5"))
})

test_that("SIGINT during a long general conic program returns status -5 and R goes on", {
  skip_without_solver()
  skip_on_os("windows")
  # Elfving's program of 5000 candidates, 10 parameters, H of 3 columns, at
  # an accuracy it does not reach: it iterates until the interrupt
  child <- signal_during(c(
    "set.seed(2); X <- matrix(runif(5000 * 10, -1, 1), 5000, 10); F <- matrix(rnorm(30), 10)",
    "control <- list(max_iter = 1e7, verbose = FALSE, time_limit = Inf)"), c(
    "r <- quorvel:::elfving_program(X, F, control, 1e-14)",
    "saveRDS(list(status = r$status_val, iter = r$iter), file.path(child_dir, 'result.rds'))"),
    delay = 3)
  on.exit(stop_child(child))
  r <- readRDS(child_file(child, "result.rds"))
  expect_identical(r$status, -5L)
  expect_lt(r$iter, 1e7)
})

test_that("SIGINT during a long exchange kernel unwinds to R, which goes on", {
  # alias_delta updates and measures an m x m matrix for every pair of
  # design point and candidate: 400 x 400,000 pairs take seconds. (g_delta
  # prunes its exchanges and ends too soon at any size that fits memory.)
  skip_on_os("windows")
  child <- signal_during(c(
    "set.seed(3); X <- matrix(rnorm(400000 * 6), 400000, 6); idx <- sample.int(400000, 400)",
    "M <- crossprod(X[idx, ])"),
    outcome_of(".Call('alias_delta', idx, X, M, NULL, PACKAGE = 'quorvel')"), delay = 1.5)
  on.exit(stop_child(child))
  expect_identical(readLines(child_file(child, "outcome")), "interrupted")
})

test_that("the time limit ends a solve at the limit with its status", {
  skip_without_solver()
  eval(parse(text = long_solve_lines()))
  real_opts[7] <- 0.5  # time_limit_secs
  eval(parse(text = long_solve_call))
  expect_match(r$info_chr[1], "reached time_limit_secs", fixed = TRUE)
  expect_lt(r$info_int[1], 1000000L)
  expect_true(all(is.finite(r$w)))
  expect_equal(sum(r$w), 1, tolerance = 1e-3)
})

test_that("a candidate matrix without full column rank ends its D solve", {
  # Every information matrix is singular; the log-det cone's projection once
  # backtracked forever on such a problem, inside one solver iteration.
  skip_without_solver()
  skip_on_os("windows")
  child <- start_child(c(
    "t <- seq(-1, 1, length.out = 5); X <- cbind(1, t, t^2, 1)",
    "r <- .Call('R_scs_solve', X, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL,",
    "           NULL, c(2L, 20000L, 0L, 1L, 10L, 10L, 1L, 0L),",
    "           c(1e-6, 1e-6, 1e-6, 1.5, 1e-6, 0.1, 0, 0, 0, 0, 1), PACKAGE = 'quorvel')",
    "mark('alive', as.character(r$info_int[1]))"))
  on.exit(stop_child(child))
  child_pid(child)
  expect_true(wait_for(child, "alive", 60), info = child_log(child))
})

test_that("SIGINT during branch and bound returns the best design so far, without a claim", {
  skip_on_os("windows")
  # a hard instance with a tiny gap (A: D's proof of it takes about 4 s now):
  # the search is still running after 3 s
  child <- signal_during(c("set.seed(1)", "X <- matrix(rnorm(120 * 12), 120)"), c(
    "d <- exact_design(X, n = 18, criterion = 'A', max_repeats = 1, restarts = 0,",
    "                  method = 'branch-and-bound',",
    "                  control = bnb_control(gap = 1e-12, time_limit = 300))",
    "saveRDS(list(status = d$status, optimal = d$optimal, runs = tabulate(d$rows, 120),",
    "             gap = d$gap), file.path(child_dir, 'result.rds'))"), delay = 3)
  on.exit(stop_child(child))
  r <- readRDS(child_file(child, "result.rds"))
  expect_identical(r$status, "interrupted")
  expect_false(r$optimal)
  expect_equal(sum(r$runs), 18)
  expect_true(all(r$runs <= 1))
  expect_gt(r$gap, 0)
})

test_that("SIGINT during starts on multisession workers stops the workers too", {
  # Two starts that would each keep a worker busy for two minutes. After the
  # interrupt, a small design on the same plan must finish within the
  # child's minute: it would wait for the abandoned starts if their workers
  # went on computing (and they end by themselves after two minutes, so a
  # failing run leaves nothing behind).
  skip_on_os("windows")
  skip_if_not_installed("future")
  child <- signal_during(c(
    "future::plan(future::multisession, workers = 2)",
    "invisible(future::value(future::future(1)))",
    "busy <- function(r, progress) {",
    "  t0 <- Sys.time()",
    "  while (as.numeric(difftime(Sys.time(), t0, units = 'secs')) < 120) NULL",
    "  r",
    "}"), c(
    outcome_of("quorvel:::run_starts(2, busy)"),
    "set.seed(1)",
    "d <- exact_design(~ x, factor_space(x = c(-1, 1)), n = 2, restarts = 2)",
    "mark('after', format(d$value))"), delay = 3)
  on.exit(stop_child(child))
  expect_identical(readLines(child_file(child, "outcome")), "interrupted")
  expect_equal(as.numeric(readLines(child_file(child, "after"))), 1)
})
