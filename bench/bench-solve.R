# Conic programs: the time to build a program against its size, and the time
# and memory of solving it.
#
# Building is measured with the test-only inspection library (the package's
# own builder sources, compiled as in the tests); it should grow linearly
# with the number of entries of A. Solving needs the SCS solver and is
# skipped by an installation built without it.
source(file.path("tests", "testthat", "helper-builders.R"))
source(file.path("tests", "testthat", "helper-solve.R"))

quadratic_2 <- function(N) {  # the full quadratic model in two factors on a grid
  side <- ceiling(sqrt(N))
  g <- expand.grid(a = seq(-1, 1, length.out = side), b = seq(-1, 1, length.out = side))[seq_len(N), ]
  cbind(1, g$a, g$b, g$a^2, g$b^2, g$a * g$b)
}

best_of <- function(reps, f) min(replicate(reps, system.time(f(), gcFirst = TRUE)[["elapsed"]]))

have_builders <- nzchar(builder_sources())
if (have_builders) {
  cat("Building the conic program (best of 3, seconds)\n\n")
  rows <- list()
  for (N in c(2500L, 5000L, 10000L, 20000L)) {
    X <- quadratic_2(N)
    args <- solve_args(X, code = 2L)
    prog <- build_program(args)
    secs <- best_of(3, function() build_program(args))
    rows[[length(rows) + 1]] <- data.frame(program = "D", N = N, nnz = prog$nnz,
                                           build_s = secs, ns_per_entry = 1e9 * secs / prog$nnz)
  }
  for (N in c(50L, 100L, 200L)) {
    X <- quadratic_candidates(N)
    args <- solve_args(X, code = 3L, cost = rep(1, N), cost_weight = 0.1)
    prog <- build_program(args)
    secs <- best_of(3, function() build_program(args))
    rows[[length(rows) + 1]] <- data.frame(program = "G", N = N, nnz = prog$nnz,
                                           build_s = secs, ns_per_entry = 1e9 * secs / prog$nnz)
  }
  print(do.call(rbind, rows), digits = 3, row.names = FALSE)
} else {
  cat("building: skipped (the package's builder sources are not available)\n")
}

# Peak resident memory of a fresh R process that solves one problem. The G
# programs are capped at 5000 iterations: their K^2 cones make each one slow,
# and the status column says whether they converged.
solve_in_child <- function(expr_text) {
  script <- tempfile(fileext = ".R")
  writeLines(c("suppressPackageStartupMessages(library(quorvel))",
               "source(file.path('tests', 'testthat', 'helper-solve.R'))",
               expr_text,
               "hwm <- grep('^VmHWM', readLines('/proc/self/status'), value = TRUE)",
               "cat(elapsed, r$info_dbl[9], r$info_dbl[10], r$info_int[1], r$info_int[2],",
               "    as.numeric(gsub('[^0-9]', '', hwm)) / 1024, '\\n')"), script)
  out <- system2(file.path(R.home("bin"), "Rscript"), script, stdout = TRUE, stderr = FALSE)
  as.numeric(strsplit(trimws(tail(out, 1)), " +")[[1]])
}

cat("\nSolving (one fresh R process per row)\n\n")
if (!solver_state()[["any"]]) {
  cat("solving: skipped (this installation has no SCS solver)\n")
} else {
  rows <- list()
  add_row <- function(label, N, text) {
    v <- solve_in_child(text)
    rows[[length(rows) + 1]] <<- data.frame(problem = label, N = N, total_s = v[1],
      setup_s = v[2] / 1000, solve_s = v[3] / 1000,
      build_and_result_s = v[1] - (v[2] + v[3]) / 1000, iters = v[4], status = v[5],
      peak_MiB = v[6])
  }
  if (solver_state()[["logdet"]])
    add_row("D, 2-factor quadratic", 10000L, paste(
      "side <- 100; g <- expand.grid(a = seq(-1, 1, length.out = side), b = seq(-1, 1, length.out = side))",
      "X <- cbind(1, g$a, g$b, g$a^2, g$b^2, g$a * g$b)",
      "elapsed <- system.time(r <- scs_solve(X, 2L, eps = 1e-6))[['elapsed']]", sep = "\n"))
  for (N in c(50L, 100L, 200L))
    add_row("G with cost, quadratic", N, paste0(
      "X <- quadratic_candidates(", N, ")\n",
      "elapsed <- system.time(r <- scs_solve(X, 3L, cost = rep(1, ", N, "), cost_weight = 0.01, eps = 1e-6, max_iters = 5000L))[['elapsed']]"))
  print(do.call(rbind, rows), digits = 3, row.names = FALSE)
}
