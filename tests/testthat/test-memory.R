# One thousand solves, half of them ending in each kind of R error that
# R_scs_solve raises, must not make the process grow: every record on the
# C heap is freed on the normal path and on every error path. The failing
# calls build programs of 5,000 candidates, so that losing their records
# 100 times would be tens of megabytes. The calls run in a fresh child R,
# whose resident memory is not clouded by the test session's own. There
# every block of 64 KiB or more is mapped on its own and unmapped when
# freed: otherwise the C library raises that threshold as large blocks come
# and go, serves them from its heap instead, and the heap can stay grown
# by tens of megabytes at one step without anything being lost.

resident_mb <- function() {
  status <- readLines("/proc/self/status")
  as.numeric(sub("[^0-9]*([0-9]+).*", "\\1", grep("^VmRSS:", status, value = TRUE))) / 1024
}

mem_solve <- function(X, code, crit_matrix = NULL, cost = NULL, int = c(200L, 0L, 1L, 10L, 10L, 1L, 0L),
                      real = c(1e-5, 1e-5, 1e-5, 1.5, 1e-6, 0.1, 0, 0, 0, 0, 1))
  .Call("R_scs_solve", X, cost, NULL, NULL, NULL, NULL, NULL, NULL, NULL, crit_matrix, NULL, NULL,
        c(as.integer(code), int), real, PACKAGE = "quorvel")

# `rounds` times: five small solves that succeed and five calls that fail,
# one for each kind of error. Returns the counts of both.
memory_workload <- function(rounds) {
  small <- quadratic_candidates(200)
  large <- quadratic_candidates(5000)
  huge <- large
  huge[2, 2] <- 1e200  # the program's last check refuses it after everything is built
  cheap_g <- c(1e-5, 1e-5, 1e-5, 1.5, 1e-6, 0.1, 0, 0.1, 0, 0, 1)
  good <- list(function() mem_solve(small, 2L),
               function() mem_solve(small, 0L, crit_matrix = diag(3)),
               function() mem_solve(small, 4L),
               # the G program grows with the square of N: 20 candidates
               function() mem_solve(small[seq(1, 200, length.out = 20), ], 3L, cost = rep(1, 20), real = cheap_g),
               function() mem_solve(small, 1L, crit_matrix = crossprod(small) / 200))
  bad <- list(
    argument = function() mem_solve(large, 2L, cost = c(1, NaN)),
    unknown_code = function() mem_solve(large, 9L),
    too_large = function() mem_solve(cbind(1, seq(-1, 1, length.out = 50000)), 3L, cost = rep(1, 50000),
                                      real = c(1e-5, 1e-5, 1e-5, 1.5, 1e-6, 0.1, 0, 1, 0, 0, 1)),
    program_value = function() mem_solve(huge, 2L),
    solver_refusal = function() mem_solve(large, 2L, real = c(1e-5, 1e-5, 1e-5, 2.5, 1e-6, 0.1, 0, 0, 0, 0, 1)))
  solved <- failed <- 0L
  capture.output(for (r in seq_len(rounds)) {
    for (f in good) solved <- solved + is.numeric(f()$w)
    for (f in bad) failed <- failed + inherits(try(f(), silent = TRUE), "try-error")
  }, type = "output")
  c(solved = solved, failed = failed)
}

test_that("1,000 solves, half of them failing, leave the resident memory within 20 MB", {
  skip_without_solver()
  skip_if_not(file.exists("/proc/self/status"), "no /proc/self/status to read the resident memory from")
  # AddressSanitizer holds freed memory back on purpose (make sanitize);
  # leaks there are valgrind's to find (make valgrind).
  skip_if(grepl("libasan", Sys.getenv("LD_PRELOAD"), fixed = TRUE), "freed memory is quarantined by the sanitizer")
  define <- function(name) paste(c(paste(name, "<-"), deparse(get(name))), collapse = "\n")
  child <- start_child(c(
    vapply(c("resident_mb", "mem_solve", "quadratic_candidates", "memory_workload"), define, ""),
    "memory_workload(5)  # what R and the allocator keep for good is taken here",
    "invisible(gc()); before <- resident_mb()",
    "counts <- memory_workload(100)",
    "invisible(gc())",
    "saveRDS(list(counts = counts, growth = resident_mb() - before), file.path(child_dir, 'result.rds'))",
    "mark('done')"), env = "MALLOC_MMAP_THRESHOLD_=65536")
  on.exit(stop_child(child))
  child_pid(child)
  expect_true(wait_for(child, "done", 180), info = child_log(child))
  r <- readRDS(child_file(child, "result.rds"))
  expect_identical(r$counts, c(solved = 500L, failed = 500L))
  expect_lt(r$growth, 20)
})
