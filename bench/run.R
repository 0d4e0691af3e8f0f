# Runs every bench/bench-*.R script against the installed package; each
# prints its results as a table.
suppressPackageStartupMessages(library(quorvel))
options(width = 150)
scripts <- sort(list.files("bench", pattern = "^bench-.*\\.R$", full.names = TRUE))
only <- Sys.getenv("BENCH")
if (nzchar(only)) scripts <- scripts[grepl(only, basename(scripts))]
for (script in scripts) {
  cat("\n==", basename(script), "==\n")
  source(script, local = new.env())
}
