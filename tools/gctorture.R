# make gctorture: one small call of each .Call routine, and a few calls that
# stop with an R error, run again under gctorture(TRUE). Every allocation
# then collects garbage first, so an R object that a routine left
# unprotected is reclaimed while still in use; the result must be the one
# computed without torture, and R must not crash. Exits non-zero on a
# difference. (An R built without the strict write barrier, as Debian's,
# leaves a reclaimed object's contents in place until the memory is handed
# out again, so a missing protection can still pass unseen here.)
source("tests/testthat/fuzz-harness.R")
invisible(compiler::enableJIT(0))  # compiling R code under torture would take most of the time
suppressPackageStartupMessages(library(quorvel))

bases <- fuzz_bases()
first_of_each <- bases[!duplicated(vapply(bases, `[[`, "", 1))]
solve_base <- bases[[1]][[3]]
error_calls <- list(
  list("R_scs_solve", "error: NaN cost", utils::modifyList(solve_base, list(cost = c(1, NaN, 1, 1, 1)))),
  list("R_scs_solve", "error: unknown code", utils::modifyList(solve_base, list(int_opts = c(9L, solve_base$int_opts[-1])))),
  list("d_delta", "error: index", list(idx = 99L, X = diag(2), Minv = diag(2))),
  list("cone_program_impl", "error: cones", utils::modifyList(fuzz_cone_bases()[[1]][[3]],
                                                              list(cones = c(3L, 2L)))),
  list("delta_eta", "error: weights", utils::modifyList(fuzz_grouped_args(), list(weights = list()))),
  # stops in its checks, with a scratch array already allocated
  list("screen_candidates", "error: clusters", local({
    args <- bases[[which(vapply(bases, `[[`, "", 1) == "screen_candidates")[1]]][[3]]
    args$clusters$rows[2] <- args$clusters$rows[1]
    args
  })))

# Solver results carry set-up and solve times; the weights and the
# criterion value are what must not change.
comparable <- function(x) {
  if (inherits(x, "try-error")) return(conditionMessage(attr(x, "condition")))
  if (is.list(x) && !is.null(x$w)) return(x[c("w", "crit_val", "info_int", "info_chr")])
  # the general conic program: its solution and status, not its times
  if (is.list(x) && !is.null(x$status_val)) return(x[c("x", "y", "s", "status_val", "status", "iter")])
  # branch and bound: its design, bound and nodes, not its seconds
  if (is.list(x) && !is.null(x$seconds)) x$seconds <- NULL
  x
}

run_call <- function(routine, args)
  try(do.call(.Call, c(list(routine), unname(args), PACKAGE = "quorvel")), silent = TRUE)

differ <- 0
for (b in c(first_of_each, error_calls)) {
  capture.output(out <- run_call(b[[1]], b[[3]]))
  expected <- comparable(out)
  started <- proc.time()[["elapsed"]]
  capture.output({
    gctorture(TRUE)
    got <- run_call(b[[1]], b[[3]])
    gctorture(FALSE)
  })
  same <- identical(comparable(got), expected)
  if (!same) differ <- differ + 1
  cat(sprintf("  %-21s %-22s %-8s %5.1f s\n", b[[1]], b[[2]], if (same) "same" else "DIFFERS",
              proc.time()[["elapsed"]] - started))
}
cat(sprintf("gctorture: %d calls, %d with a different result\n",
            length(first_of_each) + length(error_calls), differ))
quit(save = "no", status = if (differ > 0) 1 else 0)
