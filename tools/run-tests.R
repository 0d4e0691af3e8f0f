# Runs the whole testthat suite against the installed package and ends with
# the line "N passed, N failed, N skipped"; exits non-zero on any failure.
suppressPackageStartupMessages(library(testthat))
library(quorvel)
# FILTER (a regular expression on test file names) runs a part of the suite.
filter <- Sys.getenv("FILTER")
# Searches with random starts that a test runs without a seed of its own
# draw from this one, so that every run of the suite makes the same draws;
# QUORVEL_TEST_SEED runs it with others (the seed is printed with any
# failure).
seed <- Sys.getenv("QUORVEL_TEST_SEED")
seed <- if (nzchar(seed)) as.integer(seed) else 20261215L
set.seed(seed)
results <- testthat::test_dir("tests/testthat", package = "quorvel",
                              filter = if (nzchar(filter)) filter else NULL,
                              load_package = "installed",
                              reporter = testthat::ProgressReporter$new(show_praise = FALSE),
                              stop_on_failure = FALSE)
df <- as.data.frame(results)
failed <- sum(df$failed) + sum(df$error)
skipped <- sum(df$skipped)
passed <- sum(df$nb) - sum(df$failed) - sum(df$skipped)
# The failures again, a line or two each, right above the count: a log cut to
# its last lines still names what failed.
list_failures <- function(results) {
  for (test in results) {
    for (e in test$results) {
      if (!inherits(e, c("expectation_failure", "expectation_error"))) next
      first_line <- strsplit(conditionMessage(e), "\n", fixed = TRUE)[[1]][1]
      cat(sprintf("FAILED %s: %s\n  %s\n", test$file, test$test, first_line))
    }
  }
}
if (failed > 0) {
  cat("\n")
  list_failures(results)
  cat(sprintf("(to replay the run's random draws: QUORVEL_TEST_SEED=%d)\n", seed))
}
cat(sprintf("\n%d passed, %d failed, %d skipped\n", passed, failed, skipped))
quit(save = "no", status = if (failed > 0) 1 else 0)
