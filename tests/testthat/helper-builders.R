# The conic programs that R_scs_solve would hand to the solver, built by the
# package's own builder sources compiled with a test-only inspection entry
# point (builders/probe.cpp) into a separate shared object. The shipped
# routine table stays as it is.

builder_sources <- function() {
  built <- Sys.getenv("QUORVEL_BUILT_SRC")  # set by `make test`: configured sources
  if (nzchar(built) && dir.exists(built)) return(built)
  checkout <- normalizePath(file.path(testthat::test_path(), "..", "..", "src"),
                            mustWork = FALSE)
  if (file.exists(file.path(checkout, "plan.cpp"))) return(checkout)
  ""
}

builder_lib <- local({
  loaded <- NULL
  function() {
    if (!is.null(loaded)) return(loaded)
    src <- builder_sources()
    testthat::skip_if(!nzchar(src), "the package's builder sources are not available")
    dir <- tempfile("quorvel-builders")
    dir.create(dir)
    units <- c("args.cpp", "assembly.cpp", "plan.cpp", "criteria.cpp", "d_opt.cpp",
               "a_opt.cpp", "g_opt.cpp", "alias_opt.cpp", "result.cpp")
    file.copy(c(file.path(src, units), list.files(src, "\\.h$", full.names = TRUE),
                testthat::test_path("builders", "probe.cpp")), dir)
    # The same preprocessor flags as the package build (the solver's headers
    # when it has them).
    cppflags <- ""
    if (file.exists(file.path(src, "Makevars"))) {
      line <- grep("^PKG_CPPFLAGS", readLines(file.path(src, "Makevars")), value = TRUE)
      if (length(line)) cppflags <- sub("^PKG_CPPFLAGS *= *", "", line[1])
    }
    writeLines(c("CXX_STD = CXX17", paste("PKG_CPPFLAGS =", cppflags),
                 "PKG_LIBS = $(LAPACK_LIBS) $(BLAS_LIBS) $(FLIBS)"),
               file.path(dir, "Makevars"))
    so <- file.path(dir, paste0("quorvel_builders", .Platform$dynlib.ext))
    old <- setwd(dir)
    on.exit(setwd(old))
    log <- system2(file.path(R.home("bin"), "R"),
                   c("CMD", "SHLIB", "-o", basename(so), c(units, "probe.cpp")),
                   stdout = TRUE, stderr = TRUE)
    if (!file.exists(so)) stop("building the inspection library failed:\n",
                               paste(log, collapse = "\n"))
    loaded <<- dyn.load(so)
    loaded
  }
})

# The fourteen solve arguments, with the defaults of an unconstrained problem.
solve_args <- function(X, cost = NULL, corr_bounds = NULL, groups = NULL,
                       int_targets = NULL, int_coefs = NULL, moment_targets = NULL,
                       ref_design = NULL, crit_matrix = NULL, prior = NULL,
                       warm_start = NULL, code = 2L, cost_weight = 0,
                       diag_shift = 0, ref_factor = 0, max_weight = 1) {
  int_opts <- c(as.integer(code), 1000L, 0L, 1L, 10L, 10L, 1L, 0L)
  real_opts <- c(1e-7, 1e-7, 1e-7, 1.5, 1e-6, 0.1, 0, cost_weight, diag_shift,
                 ref_factor, max_weight)
  list(X, cost, corr_bounds, groups, int_targets, int_coefs, moment_targets, NULL,
       ref_design, crit_matrix, prior, warm_start, int_opts, real_opts)
}

build_program <- function(args, extra_nnz = 0L) {
  lib <- builder_lib()
  .Call(getNativeSymbolInfo("inspect_problem", lib), args, as.integer(extra_nnz))
}

# The criterion value a solve of `args` reports for the primal solution x.
reported_value <- function(args, x) {
  lib <- builder_lib()
  .Call(getNativeSymbolInfo("inspect_value", lib), args, as.numeric(x))
}

# Whether the row numbers rise strictly within every column of A, as the
# blocks are emitted in row order.
rows_ascend_in_columns <- function(prog) {
  all(vapply(seq_len(prog$n), function(j) {
    r <- prog$Ai[seq(prog$Ap[j] + 1, length.out = prog$Ap[j + 1] - prog$Ap[j])]
    all(diff(r) > 0)
  }, logical(1)))
}

# The constraint matrix as a dense m x n matrix, from its compressed columns.
dense_A <- function(prog) {
  A <- matrix(0, prog$m, prog$n)
  for (j in seq_len(prog$n)) {
    span <- seq_len(prog$Ap[j + 1] - prog$Ap[j])
    if (length(span)) {
      at <- prog$Ap[j] + span
      A[prog$Ai[at] + 1, j] <- prog$Ax[at]
    }
  }
  A
}
