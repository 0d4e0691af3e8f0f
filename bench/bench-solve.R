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

# Each solve runs in a fresh R process, which reports its times, the
# solver's report and its peak resident memory.
solve_in_child <- function(expr_text) {
  script <- tempfile(fileext = ".R")
  writeLines(c("suppressPackageStartupMessages(library(quorvel))",
               "source(file.path('tests', 'testthat', 'helper-solve.R'))",
               expr_text,
               "hwm <- grep('^VmHWM', readLines('/proc/self/status'), value = TRUE)",
               "cat(elapsed, r$info_dbl[9], r$info_dbl[10], r$info_int[1], r$info_int[2],",
               "    r$info_dbl[3], r$info_dbl[4], r$info_dbl[5], r$crit_val,",
               "    as.numeric(gsub('[^0-9]', '', hwm)) / 1024, '\\n')"), script)
  out <- system2(file.path(R.home("bin"), "Rscript"), script, stdout = TRUE, stderr = FALSE)
  v <- as.numeric(strsplit(trimws(tail(out, 1)), " +")[[1]])
  names(v) <- c("total", "setup_ms", "solve_ms", "iters", "status", "res_pri",
                "res_dual", "gap", "crit_val", "peak_MiB")
  v
}

if (!solver_built()) {
  cat("\nsolving: skipped (quorvel was configured without the SCS solver)\n")
} else {
  cat("\nD-optimal design, two-factor quadratic model on a 100 x 100 grid (N = 10,000):",
      "\nbuilding the program against solving it (eps 1e-6)\n\n")
  X <- quadratic_2(10000L)
  build_s <- if (have_builders) best_of(3, function() build_program(solve_args(X, code = 2L))) else NA
  v <- solve_in_child(paste(
    "side <- 100; g <- expand.grid(a = seq(-1, 1, length.out = side), b = seq(-1, 1, length.out = side))",
    "X <- cbind(1, g$a, g$b, g$a^2, g$b^2, g$a * g$b)",
    "elapsed <- system.time(r <- scs_solve(X, 2L, eps = 1e-6))[['elapsed']]", sep = "\n"))
  print(data.frame(N = 10000L, build_s = build_s, setup_s = v[["setup_ms"]] / 1000,
                   solve_s = v[["solve_ms"]] / 1000, total_s = v[["total"]],
                   build_share = build_s / v[["total"]], iters = v[["iters"]],
                   status = v[["status"]], peak_MiB = v[["peak_MiB"]]),
        digits = 3, row.names = FALSE)

  cat("\nA, I, G and alias designs, quadratic regression on [-1, 1], N = 1,000 (eps 1e-6).",
      "\nG has a cost term (weight 0.01) and so its own program with N^2 cones; it is",
      "\ncapped at 60 s (status 2: inaccurate at the limit), with N = 100 for scale.\n\n")
  rows <- list()
  add_row <- function(label, N, call) {
    v <- solve_in_child(paste0("X <- quadratic_candidates(", N, ")\n",
                               "Wu <- matrix(c(1, 0, 1/3, 0, 1/3, 0, 1/3, 0, 1/5), 3)\n",
                               "elapsed <- system.time(r <- ", call, ")[['elapsed']]"))
    rows[[length(rows) + 1]] <<- data.frame(criterion = label, N = N, total_s = v[["total"]],
      setup_s = v[["setup_ms"]] / 1000, solve_s = v[["solve_ms"]] / 1000,
      iters = v[["iters"]], status = v[["status"]], res_pri = v[["res_pri"]],
      res_dual = v[["res_dual"]], gap = v[["gap"]], crit_val = v[["crit_val"]],
      peak_MiB = v[["peak_MiB"]])
  }
  add_row("A", 1000L, "scs_solve(X, 0L, crit_matrix = diag(3), eps = 1e-6)")
  add_row("I", 1000L, "scs_solve(X, 1L, crit_matrix = t(chol(Wu)), eps = 1e-6)")
  add_row("alias", 1000L, "scs_solve(X, 4L, eps = 1e-6)")
  g_call <- function(N) sprintf(paste0(
    ".Call('R_scs_solve', X, rep(1, %d), NULL, NULL, NULL, NULL, NULL, NULL, NULL,",
    " NULL, NULL, NULL, c(3L, 100000L, 0L, 1L, 10L, 10L, 1L, 0L),",
    " c(1e-6, 1e-6, 1e-6, 1.5, 1e-6, 0.1, 60, 0.01, 0, 0, 1), PACKAGE = 'quorvel')"), N)
  add_row("G, cost 0.01", 100L, g_call(100L))
  add_row("G, cost 0.01", 1000L, g_call(1000L))
  print(do.call(rbind, rows), digits = 3, row.names = FALSE)
}
