# Exact designs proven optimal by branch and bound (make bench BENCH=proven).
#
# 1. Correctness: small problems against the brute-force optimum over every
#    multiset of runs (values by det() and solve()).
# 2. Speed on instances drawn like the literature's (Ahipasaoglu 2021): 120
#    candidates with rows from a standard normal (independent; correlated:
#    N(0, S) with S_ij = 0.5^|i - j|), 12 parameters, 18 runs, at most one
#    run per candidate, five seeds each, gap 1e-4. The time is the whole
#    call: one exchange start for the first incumbent, then the search. Published means of the
#    free branch-and-bound codes: 13 s (D, correlated), 86 s (D, independent),
#    210 to 1,565 s (A); the goal is a median of at most half of those. Each
#    instance runs with half the published mean as its time limit, so an
#    instance proven within it meets the goal.
# 3. 500 candidates, 10 parameters, 15 to 40 runs, at most one run each:
#    goal at most 1 s each.
# 4. How often the exchange search's best of 10 starts is proven optimal
#    (on the instances of section 2).
# BENCH_PROVEN_SEEDS (default 5) sets the seeds per family.

seeds <- seq_len(as.integer(Sys.getenv("BENCH_PROVEN_SEEDS", "5")))

all_counts <- function(N, n, caps) {
  bars <- utils::combn(N + n - 1, n)
  counts <- apply(bars, 2, function(b) tabulate(b - (seq_len(n) - 1), N))
  counts[, colSums(counts <= caps) == N, drop = FALSE]
}
plain_value <- function(X, counts, criterion) {
  M <- crossprod(X * sqrt(counts)) / sum(counts)
  if (rcond(M) < 1e-12) return(0)
  W <- switch(criterion, D = NULL, A = diag(ncol(X)), I = crossprod(X) / nrow(X))
  if (criterion == "D") det(M)^(1 / ncol(X)) else 1 / sum(diag(W %*% solve(M)))
}

line <- function(N) { x <- seq(-1, 1, length.out = N); cbind(1, x, x^2) }
grid <- expand.grid(a = -1:1, b = -1:1)
problems <- list(
  `quadratic, 7 points` = list(X = line(7), n = 3:6),
  `quadratic, 11 points` = list(X = line(11), n = 3:6),
  `3 x 3 grid, full quadratic` = list(X = cbind(1, grid$a, grid$b, grid$a * grid$b, grid$a^2,
                                                 grid$b^2), n = 6:8),
  `random 12 x 4` = list(X = { set.seed(7); matrix(round(rnorm(48), 2), 12) }, n = 4:6))
rows <- list()
for (name in names(problems)) for (n in problems[[name]]$n) for (crit in c("D", "A", "I"))
  for (limit in c("none", "max_repeats = 1", "budget")) {
    X <- problems[[name]]$X
    N <- nrow(X)
    if (limit == "max_repeats = 1" && n > N) next
    caps <- if (limit == "max_repeats = 1") rep(1, N) else rep(n, N)
    cost <- if (limit == "budget") 1 + abs(X[, 2]) + (seq_len(N) %% 3)
    budget <- if (limit == "budget") stats::median(cost) else Inf
    counts <- all_counts(N, n, caps)
    if (!is.null(cost)) counts <- counts[, colSums(counts * cost) <= budget * n + 1e-9, drop = FALSE]
    best <- max(apply(counts, 2, function(k) plain_value(X, k, crit)))
    d <- exact_design(X, n = n, criterion = crit, method = "branch-and-bound", restarts = 2,
                      max_repeats = if (limit == "max_repeats = 1") 1,
                      control = bnb_control(gap = 1e-9, constraints = if (!is.null(cost))
                        design_constraints(cost = cost, budget = budget)))
    rows[[length(rows) + 1]] <- data.frame(
      problem = name, n = n, criterion = crit, limit = limit, brute_force = best,
      branch_bound = d$value, upper_bound = d$upper_bound,
      equal = abs(d$value - best) <= 1e-7 * best, bound_holds = d$upper_bound >= best * (1 - 1e-9),
      nodes = d$nodes)
  }
correct <- do.call(rbind, rows)
cat("\n1. Correctness against brute force (gap 1e-9)\n")
print(aggregate(cbind(cases = 1, equal = equal, bound_holds = bound_holds, nodes = nodes) ~
                  problem + criterion, correct, sum), row.names = FALSE)
cat("all equal to the brute-force optimum:", all(correct$equal),
    "  upper bound never below it:", all(correct$bound_holds), "\n")

draw <- function(m, p, correlated) {
  Z <- matrix(stats::rnorm(m * p), m)
  if (!correlated) return(Z)
  S <- 0.5^abs(outer(seq_len(p), seq_len(p), "-"))
  Z %*% chol(S)
}

# The proof runs with one exchange start as its first incumbent (the rest
# of the incumbents come from rounding the nodes' relaxations); the exchange
# search's best of 10 starts runs apart, for section 4.
run_instance <- function(X, n, crit, limit, restarts = 1, compare = TRUE) {
  took <- system.time(d <- exact_design(X, n = n, criterion = crit, max_repeats = 1,
                                        method = "branch-and-bound", restarts = restarts,
                                        control = bnb_control(gap = 1e-4, time_limit = limit)))
  exchange <- if (compare) exact_design(X, n = n, criterion = crit, max_repeats = 1, restarts = 10)
              else list(value = NA_real_)
  data.frame(nodes = d$nodes, search_s = round(d$seconds, 2), total_s = round(took[["elapsed"]], 2),
             gap = signif(d$gap, 3), optimal = d$optimal,
             exchange_proven = exchange$value >= (1 - 1e-4) * d$upper_bound,
             exchange_miss = signif(max(0, 1 - exchange$value / d$value), 3))
}

cat("\n2. m = 120, p = 12, n = 18, at most one run per candidate, gap 1e-4\n")
families <- list(
  list(crit = "D", correlated = TRUE, published = 13),
  list(crit = "D", correlated = FALSE, published = 86),
  list(crit = "A", correlated = TRUE, published = 210),
  list(crit = "A", correlated = FALSE, published = 210))
speed <- list()
for (f in families) for (seed in seeds) {
  # (D is invariant to X -> X A: rows from N(0, S) give the designs of
  # independent rows of the same draw, so the correlated family of D is
  # drawn from its own seeds)
  set.seed(1000 * (1 + f$correlated) + seed)
  X <- draw(120, 12, f$correlated)
  set.seed(seed)
  r <- run_instance(X, 18, f$crit, f$published / 2)
  speed[[length(speed) + 1]] <- cbind(data.frame(
    criterion = f$crit, rows = if (f$correlated) "correlated" else "independent",
    seed = seed, goal_s = f$published / 2), r)
}
speed <- do.call(rbind, speed)
print(speed, row.names = FALSE)
summary_rows <- aggregate(cbind(median_total_s = total_s, median_nodes = nodes) ~ criterion + rows,
                          speed, stats::median)
summary_rows$proven <- aggregate(optimal ~ criterion + rows, speed, sum)$optimal
summary_rows$goal_s <- aggregate(goal_s ~ criterion + rows, speed, max)$goal_s
print(summary_rows, row.names = FALSE)

# (with 500 candidates and a cap the exchange search takes tens of seconds a
# start: the incumbents here come from rounding the nodes' relaxations only)
cat("\n3. m = 500, p = 10, at most one run per candidate, gap 1e-4 (goal: 1 s each)\n")
large <- list()
for (n in c(15, 20, 30, 40)) {
  set.seed(2000 + n)
  X <- draw(500, 10, FALSE)
  set.seed(n)
  large[[length(large) + 1]] <- cbind(data.frame(criterion = "D", n = n),
                                      run_instance(X, n, "D", 60, restarts = 0,
                                                   compare = FALSE))
}
large <- do.call(rbind, large)
print(large, row.names = FALSE)

cat("\n4. The exchange search's best of 10 starts against the proof\n")
both <- speed[, c("optimal", "exchange_proven", "exchange_miss")]
cat("proven optimal (gap 1e-4) in", sum(both$exchange_proven), "of", nrow(both),
    "instances; largest miss", format(max(both$exchange_miss)),
    "of the criterion value\n")
