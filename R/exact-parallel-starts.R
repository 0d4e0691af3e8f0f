# The starts of an exact-design search, on any parallel backend.
#
# Each start r draws its random numbers from its own L'Ecuyer-CMRG stream
# (L'Ecuyer, Simard, Chen and Kelton 2002), the r-th after a seed drawn once
# from the caller's generator (parallel::nextRNGStream). With the future
# package installed and a parallel plan each start is one future, so that
# future::plan() chooses where it runs (on the cores of this machine, on a
# cluster), and lapply() runs them otherwise (under the sequential plan
# too: there a future adds only its own set-up); the streams are the same
# either way, so set.seed() gives the same design whatever the plan, and
# the caller's generator is left as a sequential run leaves it (advanced by
# the one draw of the seed). options(quorvel.future = FALSE) turns future
# off. An interrupt (or an error) abandons the starts still running: their
# workers are stopped, so the next call does not wait for them.
#
# With the progressr package installed and an interactive session, a
# progress bar follows the starts (and the task's own messages, such as
# coordinate-exchange passes); otherwise nothing is shown.
# options(quorvel.progress = FALSE) turns it off, TRUE on in any session.

run_starts <- function(count, task, label = "starts") {
  force(task)  # a promise would reach the workers unevaluated, in the caller's frame
  streams <- start_streams(count)
  caller <- save_rng()
  on.exit(restore_rng(caller))
  use_future <- futures_wanted()
  body <- function(progress) {
    one <- function(r) {
      out <- with_stream(streams[[r]], task(r, progress))
      if (!is.null(progress)) progress(message = sprintf("%s: %d of %d", label, r, count))
      out
    }
    if (use_future) starts_on_futures(count, one, streams) else lapply(seq_len(count), one)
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

# Whether the starts go to futures: not when turned off, and not under the
# sequential plan, where a future would run each start right here as
# lapply() does, from the same stream, only at the cost of setting up a
# future per start. Without future loaded and without a plan named in
# option future.plan or R_FUTURE_PLAN, the plan is the default sequential
# one, which is taken as such without loading future.
futures_wanted <- function() {
  if (isFALSE(getOption("quorvel.future"))) return(FALSE)
  if (!isNamespaceLoaded("future") && is.null(getOption("future.plan")) &&
      !nzchar(Sys.getenv("R_FUTURE_PLAN")))
    return(FALSE)
  requireNamespace("future", quietly = TRUE) && !inherits(future::plan(), "sequential")
}

# One future per start, each with its own stream as its seed; the values in
# the order of the starts. Leaving early (an interrupt, an error) abandons
# the futures not yet resolved.
starts_on_futures <- function(count, one, streams) {
  futures <- vector("list", count)
  finished <- FALSE
  on.exit(if (!finished) abandon_futures(futures))
  for (r in seq_len(count))
    futures[[r]] <- future::future(one(r), seed = streams[[r]], packages = "quorvel",
                                   globals = list(one = one, r = r))
  values <- lapply(futures, future::value)
  finished <- TRUE
  values
}

# Stops the work of futures that are still running. future (>= 1.40) has
# cancel(), which interrupts their workers. With an older future, a local
# worker process of a running future is sent SIGINT (it drops its task and
# waits; a forked worker is ended), and the plan is set up afresh, so that
# its new workers do not wait for results that will never come.
abandon_futures <- function(futures) {
  futures <- Filter(Negate(is.null), futures)
  running <- futures[!vapply(futures, function(f) isTRUE(tryCatch(future::resolved(f),
                                                                  error = function(e) TRUE)), TRUE)]
  if (!length(running)) return(invisible())
  if ("cancel" %in% getNamespaceExports("future")) {
    cancel <- getExportedValue("future", "cancel")
    try(cancel(running, interrupt = TRUE), silent = TRUE)
    return(invisible())
  }
  stopped <- vapply(running, stop_worker, TRUE)
  if (any(stopped)) {
    stack <- future::plan("list")
    try(future::plan(stack), silent = TRUE)
  }
  invisible()
}

# The local process behind a running future: SIGINT for a worker of a
# cluster (it survives, idle), SIGTERM for a forked one. FALSE when the
# future runs nowhere this session can signal.
stop_worker <- function(f) {
  pid <- NULL
  signal <- tools::SIGINT
  if (inherits(f, "ClusterFuture")) {
    node <- tryCatch(f$workers[[f$node]], error = function(e) NULL)
    local <- isTRUE(node$host %in% c("localhost", "127.0.0.1", Sys.info()[["nodename"]]))
    if (local) pid <- node$session_info$process$pid
  } else if (inherits(f, "MulticoreFuture")) {
    pid <- f$job$pid
    signal <- tools::SIGTERM
  }
  if (!is.numeric(pid) || length(pid) != 1 || is.na(pid)) return(FALSE)
  isTRUE(tools::pskill(pid, signal))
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
