# Child R sessions, for the tests that signal a session or watch a whole
# one. The child loads quorvel from this session's library, writes its
# process id to <dir>/pid and can drop marker files with mark(name); a test
# waits for the markers with a generous deadline, so that a hang fails the
# test instead of blocking the suite.

# `env`: further environment settings of the child, as "NAME=value".
start_child <- function(lines, env = character()) {
  dir <- tempfile("child")
  dir.create(dir)
  script <- file.path(dir, "child.R")
  writeLines(c(sprintf(".libPaths(%s)", paste(deparse(.libPaths()), collapse = "")),
               "suppressPackageStartupMessages(library(quorvel))",
               sprintf("child_dir <- %s", deparse(dir)),
               "mark <- function(name, text = name) {",
               "  writeLines(text, file.path(child_dir, paste0(name, '.tmp')))",
               "  file.rename(file.path(child_dir, paste0(name, '.tmp')), file.path(child_dir, name))",
               "}",
               "mark('pid', as.character(Sys.getpid()))",
               lines), script)
  log <- file.path(dir, "log")
  system2(file.path(R.home("bin"), "Rscript"), shQuote(script), wait = FALSE,
          stdout = log, stderr = log, env = c("OPENBLAS_NUM_THREADS=1", env))
  list(dir = dir)
}

child_file <- function(child, name) file.path(child$dir, name)

wait_for <- function(child, name, seconds) {
  deadline <- Sys.time() + seconds
  while (!file.exists(child_file(child, name))) {
    if (Sys.time() > deadline) return(FALSE)
    Sys.sleep(0.05)
  }
  TRUE
}

child_pid <- function(child) {
  if (!wait_for(child, "pid", 60)) stop("the child R did not start:\n", child_log(child))
  as.integer(readLines(child_file(child, "pid")))
}

child_log <- function(child)
  paste(if (file.exists(child_file(child, "log"))) readLines(child_file(child, "log")), collapse = "\n")

# Kills the child if it still runs (a test that failed midway) and removes
# its folder.
stop_child <- function(child) {
  if (file.exists(child_file(child, "pid")))
    tools::pskill(as.integer(readLines(child_file(child, "pid"))), tools::SIGKILL)
  unlink(child$dir, recursive = TRUE)
}
