# make fuzz: every registered .Call routine called with thousands of malformed
# arguments, each batch of calls in a child R with a time cap. Prints the
# outcomes per routine and every fault (crash, abort, time-out) with the
# command that replays its exact call; exits non-zero on any fault.
#
#   Rscript tools/fuzz.R [--random N] [--seed S] [--jobs J] [--out DIR]
#   Rscript tools/fuzz.R --replay ID [--random N] [--seed S]
# The replay runs the call in this process, so that gdb or valgrind can
# watch it: R -d gdb -f tools/fuzz.R --args --replay ID
option <- function(name, default) {
  args <- commandArgs(trailingOnly = TRUE)
  at <- match(paste0("--", name), args)
  if (is.na(at)) default else args[at + 1]
}
harness <- normalizePath("tests/testthat/fuzz-harness.R")
source(harness)
n_random <- as.integer(option("random", "1500"))
seed <- as.integer(option("seed", "20261213"))
calls <- fuzz_calls(n_random, seed)

replay <- option("replay", NA)
if (!is.na(replay)) {
  call <- calls[[as.integer(replay)]]
  cat("call", call$id, ":", call$label, "\n")
  str(call$args, max.level = 1, list.len = 20, vec.len = 3)
  suppressPackageStartupMessages(library(quorvel))
  cat("outcome:", fuzz_run_one(call), "\n")
  quit(save = "no")
}

out <- option("out", file.path(tempdir(), "fuzz"))
jobs <- as.integer(option("jobs", "2"))
started <- Sys.time()
cat(sprintf("fuzz: %d calls (seed %d), %d children at a time\n", length(calls), seed, jobs))
results <- fuzz_run(calls, harness, dir = out, jobs = jobs, progress = TRUE)
elapsed <- as.numeric(difftime(Sys.time(), started, units = "secs"))

kind <- ifelse(results$outcome == "value", "value",
               ifelse(startsWith(results$outcome, "error"), "R error", "fault"))
tab <- table(factor(results$routine, levels = unique(results$routine)),
             factor(kind, levels = c("value", "R error", "fault")))
tab <- cbind(calls = rowSums(tab), tab)
print(rbind(tab, total = colSums(tab)))
cat(sprintf("\n%d calls in %.0f s\n", nrow(results), elapsed))

faults <- fuzz_faults(results)
saveRDS(results, file.path(out, "results.rds"))
if (nrow(faults)) {
  saveRDS(calls[faults$id], file.path(out, "faults.rds"))
  cat("\nFAULTS (calls saved in", file.path(out, "faults.rds"), "):\n")
  for (i in seq_len(nrow(faults)))
    cat(sprintf("  #%d %s\n    %s\n    replay: Rscript tools/fuzz.R --replay %d --random %d --seed %d\n",
                faults$id[i], faults$label[i], faults$outcome[i], faults$id[i], n_random, seed))
}
cat(sprintf("%d crashes, %d aborts, %d time-outs\n",
            sum(grepl("crash", faults$outcome)), sum(grepl("abort", faults$outcome)),
            sum(grepl("time-out", faults$outcome))))
quit(save = "no", status = if (nrow(faults)) 1 else 0)
