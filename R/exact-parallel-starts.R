# The starts of an exact-design search, on any parallel backend.
#
# Each start r draws its random numbers from its own L'Ecuyer-CMRG stream
# (L'Ecuyer, Simard, Chen and Kelton 2002), the r-th after a seed drawn once
# from the caller's generator (parallel::nextRNGStream). The starts run
# through future.apply::future_lapply() when the future.apply package is
# installed, so that future::plan() chooses where (sequentially, on the
# cores of this machine, on a cluster), and through lapply() otherwise; the
# streams are the same either way, so set.seed() gives the same design
# whatever the plan. options(quorvel.future = FALSE) turns future off.
#
# With the progressr package installed and an interactive session, a
# progress bar follows the starts (and the task's own messages, such as
# coordinate-exchange passes); otherwise nothing is shown.
# options(quorvel.progress = FALSE) turns it off, TRUE on in any session.

run_starts <- function(count, task, label = "starts") {
  streams <- start_streams(count)
  use_future <- !isFALSE(getOption("quorvel.future")) &&
    requireNamespace("future.apply", quietly = TRUE)
  body <- function(progress) {
    one <- function(r) {
      out <- with_stream(streams[[r]], task(r, progress))
      if (!is.null(progress)) progress(message = sprintf("%s: %d of %d", label, r, count))
      out
    }
    if (use_future) future.apply::future_lapply(seq_len(count), one, future.seed = streams)
    else lapply(seq_len(count), one)
  }
  if (show_progress()) {
    progressr::with_progress(enable = TRUE, {
      progress <- progressr::progressor(steps = count)
      body(progress)
    })
  } else {
    body(NULL)
  }
}

# Runs `restarts` starts through run_starts() and keeps the best: `run_one(r)`
# gives a list with `score` and `exchanges`, `better(a, b)` is TRUE when
# score a beats score b, `value_of(score)` is the value reported per run.
best_of_starts <- function(restarts, run_one, better, value_of, crit_name, verbose, label) {
  runs <- run_starts(restarts, function(r, progress) run_one(r), label = label)
  best <- NULL
  scores <- numeric(restarts)
  for (r in seq_len(restarts)) {
    run <- runs[[r]]
    scores[r] <- run$score
    if (is.null(best) || better(run$score, best$score)) best <- run
    if (verbose)
      message(sprintf("restart %d/%d: %d exchanges, %s value %.8g (best %.8g)", r, restarts,
                      run$exchanges, crit_name, value_of(run$score), value_of(best$score)))
  }
  list(best = best, scores = scores)
}

# options(quorvel.progress = TRUE / FALSE) forces the bar on or off.
show_progress <- function() {
  wanted <- getOption("quorvel.progress")
  (if (is.logical(wanted) && length(wanted) == 1 && !is.na(wanted)) wanted else interactive()) &&
    requireNamespace("progressr", quietly = TRUE)
}

# `count` consecutive L'Ecuyer-CMRG streams after a seed drawn from the
# caller's generator (which advances by that one draw and keeps its kind).
start_streams <- function(count) {
  seed <- sample.int(.Machine$integer.max, 1L)
  saved <- save_rng()
  on.exit(restore_rng(saved))
  set.seed(seed, kind = "L'Ecuyer-CMRG")
  stream <- get(".Random.seed", envir = globalenv())
  streams <- vector("list", count)
  for (r in seq_len(count)) {
    streams[[r]] <- stream
    stream <- parallel::nextRNGStream(stream)
  }
  streams
}

# Evaluates `expr` with the generator set to `stream`; the caller's
# generator (kind and state) is put back afterwards.
with_stream <- function(stream, expr) {
  saved <- save_rng()
  on.exit(restore_rng(saved))
  assign(".Random.seed", stream, envir = globalenv())
  force(expr)
}

save_rng <- function() {
  if (exists(".Random.seed", envir = globalenv(), inherits = FALSE))
    list(seed = get(".Random.seed", envir = globalenv(), inherits = FALSE))
  else list(seed = NULL)
}

restore_rng <- function(saved) {
  if (is.null(saved$seed)) {
    if (exists(".Random.seed", envir = globalenv(), inherits = FALSE))
      rm(".Random.seed", envir = globalenv())
  } else {
    assign(".Random.seed", saved$seed, envir = globalenv())
  }
}
