# Exact designs against a plain-R Fedorov exchange (bench/fedorov.R) from
# the same starts: n = 20 runs of the three-factor quadratic model (p = 10)
# on the 21^3 grid, 10 starts, D and A; then the time of one exchange step
# (kernel call and updates) at N = 10^4 and 10^5; then many runs on 11
# candidates.
source("bench/fedorov.R", local = TRUE)

grid <- candidate_grid(x1 = 21, x2 = 21, x3 = 21)
model <- ~ (x1 + x2 + x3)^2 + I(x1^2) + I(x2^2) + I(x3^2)
X <- model_matrix(model, grid)
n <- 20L
restarts <- 10L
seed <- 2024

# exact_design() draws start r with quorvel:::random_start on the r-th of
# its per-start random streams (quorvel:::start_streams) and nothing else
# from the generator, so the same seed gives the yardstick the same starts.
same_starts <- function(X, n, restarts, seed) {
  set.seed(seed)
  pb <- list(X = X, N = nrow(X), p = ncol(X), n = n)
  streams <- quorvel:::start_streams(restarts)
  lapply(seq_len(restarts), function(r)
    quorvel:::with_stream(streams[[r]], quorvel:::random_start(pb)))
}

repeated_runs <- function(rows) sum(duplicated(rows))

# Elapsed and processor seconds of an expression; on a machine shared with
# other work the processor time is the steadier of the two.
timed <- function(expr) {
  t <- system.time(expr)
  c(elapsed = t[["elapsed"]], cpu = t[["user.self"]] + t[["sys.self"]])
}

starts <- same_starts(X, n, restarts, seed)
rows <- list()
for (criterion in c("D", "A")) {
  set.seed(seed)
  ours_time <- timed(d <- exact_design(X, grid, n = n, criterion = criterion,
                                       restarts = restarts))
  plain <- vector("list", restarts)
  plain_time <- timed(for (r in seq_len(restarts))
    plain[[r]] <- fedorov_r(X, starts[[r]], criterion))
  plain_values <- vapply(plain, `[[`, numeric(1), "value")
  best_plain <- plain[[which.max(plain_values)]]
  rows[[criterion]] <- data.frame(
    criterion = criterion,
    quorvel_s_per_start = ours_time[["elapsed"]] / restarts,
    plain_R_s_per_start = plain_time[["elapsed"]] / restarts,
    ratio = ours_time[["elapsed"]] / plain_time[["elapsed"]],
    cpu_ratio = ours_time[["cpu"]] / plain_time[["cpu"]],
    starts_equal_or_better = sum(d$restart_values >= plain_values * (1 - 1e-9)),
    quorvel_best = d$value, plain_R_best = best_plain$value,
    repeated_runs = repeated_runs(d$rows),
    exchanges_best = d$exchanges)
}
cat(sprintf("n = %d runs, p = %d, N = %d candidates (21^3 grid), %d starts, Fedorov with screening\n",
            n, ncol(X), nrow(X), restarts))
print(do.call(rbind, rows), row.names = FALSE, digits = 5)

# One exchange step at larger N: random candidates, a random 20-run
# design; quorvel's step is its screen and kernel call(s) plus the
# information matrix and its inverse computed afresh and the updates of the
# screen's per-candidate terms, with and without
# screening, the yardstick's the full delta matrix and the same updates of
# the inverse. Each time is the median of three, each the mean of enough
# repetitions to be well above the clock's resolution.
per_step <- function(reps, expr) {
  expr <- substitute(expr)
  env <- parent.frame()
  median(vapply(1:3, function(r)
    system.time(for (i in seq_len(reps)) eval(expr, env))[["elapsed"]] / reps, numeric(1)))
}

step_times <- function(N, criterion) {
  set.seed(N)
  X <- matrix(rnorm(N * 10), N, 10)
  rows <- sample.int(N, n)
  times <- c()
  for (screen in c(TRUE, FALSE)) {
    pb <- quorvel:::exchange_problem(X, n, criterion_setup_for(criterion, X), NULL, 0,
                                     exchange_control(screen = screen))
    s <- quorvel:::new_state(pb, rows)
    times[[if (screen) "screened" else "full kernel"]] <- per_step(if (screen) 20 else 2, {
      quorvel:::make_exchange(pb, s, seq_len(n))
    })
  }
  Minv <- solve(crossprod(X[rows, ]))
  deltas <- if (criterion == "D") fedorov_deltas_d else fedorov_deltas_a
  plain <- per_step(2, {
    delta <- deltas(X, rows, Minv)
    best <- which.max(delta)
    sherman_morrison(sherman_morrison(Minv, X[1, ], 1), X[rows[1], ], -1)
  })
  data.frame(N = N, criterion = criterion, quorvel_screened_ms = 1000 * times[["screened"]],
             quorvel_full_kernel_ms = 1000 * times[["full kernel"]], plain_R_ms = 1000 * plain)
}
criterion_setup_for <- function(criterion, X) quorvel:::criterion_setup(criterion, list(), X, "bench")

cat("\nOne exchange step from a random 20-run design (p = 10, random candidates), median ms\n")
print(do.call(rbind, lapply(c(1e4, 1e5), function(N)
  do.call(rbind, lapply(c("D", "A"), function(cr) step_times(N, cr))))), row.names = FALSE, digits = 4)

# Many runs on few candidates: quadratic regression on 11 points of
# [-1, 1], n runs from one random start (the same for both screen
# settings), and n = 1e5 from the rounded approximate design and from a
# random start stopped after 2000 exchanges. Every step works on the
# distinct points of the design, so the time per exchange should not grow
# with n.
line <- data.frame(x = seq(-1, 1, length.out = 11))
many_runs <- function(n, screen, start = NULL, max_exchanges = 10000) {
  set.seed(n)
  t <- timed(d <- suppressWarnings(exact_design(
    ~ x + I(x^2), line, n = n, start = start, restarts = 1,
    control = exchange_control(screen = screen, max_exchanges = max_exchanges))))
  data.frame(n = n, start = if (is.null(start)) "random" else start, screen = screen,
             seconds = t[["elapsed"]], cpu_seconds = t[["cpu"]], exchanges = d$exchanges,
             ms_per_exchange = 1000 * t[["cpu"]] / max(1, d$exchanges),
             status = d$status, D_value = d$value)
}
cases <- rbind(
  do.call(rbind, lapply(c(1000, 3000), function(n)
    do.call(rbind, lapply(c(TRUE, FALSE), function(screen) many_runs(n, screen))))),
  many_runs(1e5, TRUE, "approx"),
  many_runs(1e5, TRUE, max_exchanges = 2000),
  many_runs(1e5, FALSE, max_exchanges = 2000))
cat("\nn runs on 11 candidates (quadratic regression, D; optimum 0.52913 as n grows), one start\n")
print(cases, row.names = FALSE, digits = 4)
