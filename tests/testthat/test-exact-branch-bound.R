# Branch and bound for exact designs: the design it proves optimal is the
# best of every multiset of runs (brute force, values by solve() and det()),
# its upper bound is never below that best, and its limits hold on the runs.

# Every vector of counts of n runs over N candidates within the caps.
all_counts <- function(N, n, caps = rep(n, N)) {
  bars <- utils::combn(N + n - 1, n)
  counts <- apply(bars, 2, function(b) tabulate(b - (seq_len(n) - 1), N))
  counts[, colSums(counts <= caps) == N, drop = FALSE]
}

# The criterion value per run of counts, by plain arithmetic: det(M/n)^(1/p)
# for D, 1 / trace(W (M/n)^-1) for A (W = I) and I (W = X'X / N).
brute_value <- function(X, counts, criterion) {
  n <- sum(counts)
  M <- crossprod(X * sqrt(counts)) / n
  if (rcond(M) < 1e-12) return(0)
  W <- switch(criterion, D = NULL, A = diag(ncol(X)), I = crossprod(X) / nrow(X))
  if (criterion == "D") det(M)^(1 / ncol(X)) else 1 / sum(diag(W %*% solve(M)))
}

brute_best <- function(X, n, criterion, caps = rep(n, nrow(X)), cost = NULL, budget = Inf) {
  counts <- all_counts(nrow(X), n, caps)
  if (!is.null(cost)) counts <- counts[, colSums(counts * cost) <= budget * n + 1e-9, drop = FALSE]
  if (!ncol(counts)) return(NA_real_)
  max(apply(counts, 2, function(k) brute_value(X, k, criterion)))
}

quadratic_line <- function(N) { x <- seq(-1, 1, length.out = N); cbind(1, x, x^2) }
grid_3x3 <- function() {
  g <- expand.grid(a = -1:1, b = -1:1)
  cbind(1, g$a, g$b, g$a * g$b, g$a^2, g$b^2)
}
random_12x4 <- function() { set.seed(7); matrix(round(rnorm(48), 2), 12) }

test_that("branch and bound finds the brute-force optimum of D, A and I, with caps and budgets", {
  cases <- list(
    list(X = quadratic_line(7), n = 3:6, crit = c("D", "A", "I")),
    list(X = quadratic_line(11), n = 3:5, crit = c("D", "I")),
    list(X = grid_3x3(), n = 6:8, crit = c("D", "A")),
    list(X = random_12x4(), n = 4:6, crit = c("D", "A", "I")))
  for (case in cases) for (n in case$n) for (crit in case$crit) for (limit in c("none", "cap", "budget")) {
    X <- case$X
    N <- nrow(X)
    caps <- if (limit == "cap") rep(1L, N) else rep(n, N)
    if (limit == "cap" && n > N) next
    cost <- if (limit == "budget") 1 + abs(X[, 2]) + (seq_len(N) %% 3)
    budget <- if (limit == "budget") stats::median(cost) else Inf
    best <- brute_best(X, n, crit, caps, cost, budget)
    con <- if (limit == "budget") design_constraints(cost = cost, budget = budget)
    d <- exact_design(X, n = n, criterion = crit, method = "branch-and-bound", restarts = 2,
                      max_repeats = if (limit == "cap") 1,
                      control = bnb_control(gap = 1e-9, constraints = con))
    label <- paste(nrow(X), "x", ncol(X), crit, "n =", n, limit)
    expect_true(d$optimal, label = label)
    expect_equal(d$value, best, tolerance = 1e-7, label = label)
    expect_gte(d$upper_bound, best * (1 - 1e-9), label = label)
    counts <- tabulate(d$rows, N)
    expect_equal(sum(counts), n)
    expect_true(all(counts <= caps), label = label)
    if (!is.null(cost)) expect_lte(sum(counts * cost), budget * n + 1e-9, label = label)
    expect_equal(d$value, brute_value(X, counts, crit), tolerance = 1e-9, label = label)
  }
})

test_that("one run per candidate over many candidates: the proof keeps the brute-force optimum", {
  # enough nodes that the branching learns its pseudo-costs; the subsets of
  # 6 of 15 rows are enumerated in plain R
  set.seed(23)
  X <- matrix(rnorm(60), 15)
  subsets <- utils::combn(15, 6)
  # the value on columns scaled by s, from the unit columns' M0: M = S M0 S,
  # so det(M) = det(M0) prod(s)^2, trace(M^-1) = sum(diag(M0^-1) / s^2) and
  # I's trace(W M^-1) (W = X'X / N scales with M) is that of the unit columns
  scaled_value <- function(r, s, crit) {
    M0 <- crossprod(X[r, ]) / 6
    W0 <- crossprod(X) / 15
    switch(crit, D = (det(M0) * prod(s)^2)^(1 / 4), A = 1 / sum(diag(solve(M0)) / s^2),
           I = 1 / sum(diag(W0 %*% solve(M0))))
  }
  for (crit in c("D", "A", "I")) for (s in list(rep(1, 4), c(1e-8, 1, 1e8, 1))) {
    Xs <- X * rep(s, each = 15)
    best <- max(apply(subsets, 2, scaled_value, s = s, crit = crit))
    d <- exact_design(Xs, n = 6, criterion = crit, method = "branch-and-bound", restarts = 0,
                      max_repeats = 1, control = bnb_control(gap = 1e-9))
    label <- paste(crit, "columns at", paste(format(s), collapse = ", "))
    expect_true(d$optimal, label = label)
    expect_equal(d$value, best, tolerance = 1e-7, label = label)
    expect_equal(d$value, scaled_value(d$rows, s, crit), tolerance = 1e-7, label = label)
    expect_gte(d$upper_bound, best * (1 - 1e-9), label = label)
    expect_true(all(tabulate(d$rows, 15) <= 1), label = label)
  }
})

test_that("branch and bound finds the optimum that the exchange search misses from several starts", {
  set.seed(41)
  X <- matrix(round(rnorm(40), 1), 10)
  best <- brute_best(X, 6, "D")
  set.seed(141)
  exchange <- exact_design(X, n = 6, restarts = 3)
  proven <- exact_design(X, n = 6, method = "branch-and-bound", restarts = 3,
                         control = bnb_control(gap = 1e-9))
  expect_lt(exchange$value, best * (1 - 1e-4))
  expect_true(proven$optimal)
  expect_equal(proven$value, best, tolerance = 1e-9)
  expect_match(proof_claim(proven), "proven optimal")
  expect_output(print(proven), "proven optimal \\(gap <= 1e-09\\)")
})

test_that("a time limit stops a hard search within a few seconds, without a claim of optimality", {
  set.seed(1)
  X <- matrix(rnorm(120 * 12), 120)
  set.seed(2)
  took <- system.time(d <- exact_design(X, n = 18, max_repeats = 1, restarts = 1,
                                        method = "branch-and-bound",
                                        control = bnb_control(gap = 1e-8, time_limit = 1)))
  expect_lt(took[["elapsed"]], 15)
  expect_false(d$optimal)
  expect_equal(d$status, "time limit")
  expect_gt(d$gap, 1e-8)
  expect_gte(d$upper_bound, d$value)
  expect_equal(max(tabulate(d$rows, 120)), 1)
  expect_output(print(d), "within .* of the best possible \\(time limit\\)")
})

test_that("a budget that no n-run design meets gives status infeasible with the reason", {
  X <- quadratic_line(7)
  cost <- c(5, 4, 3, 3, 3, 4, 5)
  con <- design_constraints(cost = cost, budget = 3.5)
  d <- exact_design(X, n = 4, method = "branch-and-bound",
                    control = bnb_control(constraints = con, gap = 1e-9))
  # the cheapest designs of 4 runs cost 12 (within the budget of 14) but
  # need three distinct points to estimate the quadratic: 3 + 3 + 3 + 4 = 13
  expect_true(d$optimal)
  expect_lte(sum(tabulate(d$rows, 7) * cost), 14)
  capped <- exact_design(X, n = 4, method = "branch-and-bound", max_repeats = 1,
                         control = bnb_control(constraints = design_constraints(cost = cost,
                                                                                budget = 3.2)))
  expect_equal(capped$status, "infeasible")
  expect_false(capped$optimal)
  expect_match(capped$reason, "cheapest 4-run design .* costs 13, more than the budget of 12.8")
  expect_output(print(capped), "infeasible: the cheapest")
  # every cheap design is singular: three points at cost 3 and one at 4 only
  singular <- exact_design(X, n = 3, method = "branch-and-bound", max_repeats = 3,
                           control = bnb_control(constraints = design_constraints(
                             cost = c(9, 9, 3, 3, 9, 9, 9), budget = 3)))
  expect_equal(singular$status, "infeasible")
  expect_match(singular$reason, "nonsingular")
  # a budget below every candidate's cost: infeasible as well, not an error
  below <- exact_design(X, n = 4, method = "branch-and-bound",
                        control = bnb_control(constraints = design_constraints(cost = cost,
                                                                               budget = 2)))
  expect_equal(below$status, "infeasible")
  expect_length(below$rows, 0)
  expect_match(below$reason, "costs 12, more than the budget of 8")
})

test_that("badly scaled columns and raw units give the same design and the same proof", {
  X <- grid_3x3()
  for (crit in c("D", "I")) {
    base <- exact_design(X, n = 7, criterion = crit, method = "branch-and-bound",
                         control = bnb_control(gap = 1e-9))
    for (s in list(c(1, 1e-8, 1e8, 1, 1e-8, 1e8), c(1, 273.15, 101325, 1e3, 1e-3, 7))) {
      scaled <- exact_design(X * rep(s, each = nrow(X)), n = 7, criterion = crit,
                             method = "branch-and-bound", control = bnb_control(gap = 1e-9))
      # (the grid's symmetries give several optimal designs: their values agree)
      expect_equal(brute_value(X, tabulate(scaled$rows, 9), crit), base$value, tolerance = 1e-8)
      expect_true(scaled$optimal)
      expect_equal(scaled$gap, base$gap, tolerance = 1e-6)
      expect_equal(scaled$upper_bound / scaled$value, base$upper_bound / base$value,
                   tolerance = 1e-8)
    }
  }
})

test_that("group totals and weight bounds are met as counts", {
  X <- grid_3x3()
  con <- design_constraints(groups = rep(1:3, each = 3), group_totals = c(0.25, 0.5, 0.25),
                            max_weight = 0.25)
  d <- exact_design(X, n = 8, method = "branch-and-bound", control = bnb_control(
    constraints = con, gap = 1e-9))
  counts <- tabulate(d$rows, 9)
  expect_equal(as.vector(rowsum(counts, rep(1:3, each = 3))), c(2, 4, 2))
  expect_true(all(counts <= 2))
  all <- all_counts(9, 8, rep(2, 9))
  ok <- all[, colSums(all[1:3, ]) == 2 & colSums(all[4:6, ]) == 4, drop = FALSE]
  expect_equal(d$value, max(apply(ok, 2, function(k) brute_value(X, k, "D"))), tolerance = 1e-8)
})

test_that("malformed arguments of branch and bound give clear errors", {
  X <- quadratic_line(7)
  bnb <- function(...) exact_design(X, n = 4, method = "branch-and-bound", ...)
  expect_error(exact_design(X, n = 4, method = "bnb"), "'method'")
  expect_error(bnb(criterion = "G"), "'criterion' must be \"D\", \"A\" or \"I\"")
  expect_error(bnb(control = list(gap = 1)), "'control' must be made by bnb_control")
  expect_error(bnb_control(gap = 1), "'gap'")
  expect_error(bnb_control(time_limit = -1), "'time_limit'")
  expect_error(bnb_control(constraints = list()), "'constraints'")
  expect_error(bnb(blocks = 2), "'blocks' is not available")
  expect_error(bnb(fixed = 8), "'fixed'")
  expect_error(exact_design(X, method = "branch-and-bound"), "'n'")
  expect_error(exact_design(X, n = 2, method = "branch-and-bound"), "'n' must be at least")
  expect_error(bnb(control = bnb_control(constraints = design_constraints(orthogonal = c(1, 2)))),
               "'constraints' may hold only")
  expect_error(bnb(control = bnb_control(constraints = design_constraints(
    groups = rep(1:2, c(3, 4)), group_totals = c(0.3, 0.7)))), "whole numbers")
  expect_error(bnb(max_repeats = 0), "'max_repeats'")
})

test_that("the native routine refuses malformed arguments", {
  X <- quadratic_line(7)
  call <- function(X = quadratic_line(7), lower = integer(7), upper = rep(4L, 7), totals = 4L,
                   settings = c(1e-4, 10, 1e5, 1e5, 0))
    .Call(quorvel:::branch_bound_impl, X, 2L, NULL, 4L, lower, upper, integer(7), totals, NULL,
          0, NULL, settings)
  expect_equal(call()$status, 0L)
  expect_error(call(X = "a"), "'X'")
  expect_error(call(lower = rep(5L, 7)), "'lower'")
  expect_error(call(totals = 3L), "'totals'")
  expect_error(call(settings = 1), "'settings'")
  expect_error(call(X = X * NA), "'X' must be finite")
})

test_that("counts that break a limit are named, so a result built on them is never a proof", {
  limits <- list(lower = c(0L, 1L, 0L), upper = c(2L, 2L, 1L), group = c(0L, 0L, 1L),
                 totals = c(3L, 1L), cost = c(1, 2, 4), budget = 9)
  broken <- quorvel:::broken_limit
  expect_null(broken(c(1L, 2L, 1L), limits))
  expect_identical(broken(c(3L, 0L, 1L), limits), "a count outside its bounds")
  expect_identical(broken(c(2L, 2L, 0L), limits), "the runs' group totals")
  limits$budget <- 8.5
  expect_identical(broken(c(1L, 2L, 1L), limits), "the budget")
})
