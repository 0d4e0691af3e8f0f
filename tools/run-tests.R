# Runs the whole testthat suite against the installed package and ends with
# the line "N passed, N failed, N skipped"; exits non-zero on any failure.
suppressPackageStartupMessages(library(testthat))
library(quorvel)
# FILTER (a regular expression on test file names) runs a part of the suite.
filter <- Sys.getenv("FILTER")
results <- testthat::test_dir("tests/testthat", package = "quorvel",
                              filter = if (nzchar(filter)) filter else NULL,
                              load_package = "installed",
                              reporter = testthat::ProgressReporter$new(show_praise = FALSE),
                              stop_on_failure = FALSE)
df <- as.data.frame(results)
failed <- sum(df$failed) + sum(df$error)
skipped <- sum(df$skipped)
passed <- sum(df$nb) - sum(df$failed) - sum(df$skipped)
cat(sprintf("\n%d passed, %d failed, %d skipped\n", passed, failed, skipped))
quit(save = "no", status = if (failed > 0) 1 else 0)
