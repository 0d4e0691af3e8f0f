# Exact designs under resource limits (a budget on the average cost of a run, group
# totals as counts, caps), against complete enumeration of every multiset
# of runs of small problems, with the limits checked here on the runs.

# Every multiset of n of the rows 1..N, one per row (stars and bars: the
# n-subsets of 1..(N + n - 1), less 0, 1, ..., n - 1).
all_multisets <- function(N, n) t(utils::combn(N + n - 1, n)) - rep(0:(n - 1), each = choose(N + n - 1, n))

# The criterion value per run; the rank and the inverse are taken on the
# columns at unit size, so that columns at 1e-8 and 1e8 are judged alike.
value_of_runs <- function(X, rows, criterion) {
  M <- crossprod(X[rows, , drop = FALSE]) / length(rows)
  unit <- X / rep(sqrt(colSums(X^2)), each = nrow(X))
  if (qr(unit[unique(rows), , drop = FALSE], tol = 1e-9)$rank < ncol(X)) return(NA_real_)
  d <- sqrt(diag(M))
  switch(criterion, D = det(M)^(1 / ncol(X)),
         A = 1 / sum(diag(solve(M / tcrossprod(d))) / d^2))
}

# The limits judged here, from the stated numbers.
within_limits <- function(rows, N, cost = NULL, budget = NULL, group = NULL, counts = NULL,
                          cap = Inf) {
  (is.null(budget) || sum(cost[rows]) <= budget * (1 + 1e-12)) &&
    all(tabulate(rows, N) <= cap) &&
    (is.null(group) || all(tabulate(group[rows], length(counts)) == counts))
}

x <- seq(-1, 1, length.out = 7)
quadratic <- cbind(1, x, x^2)
cost <- c(4, 1, 2, 1, 2, 1, 4)
cases <- list(
  budget = list(n = 4, con = design_constraints(cost = cost, budget = 9 / 4), cap = Inf,
                limits = list(cost = cost, budget = 9)),
  budget_5 = list(n = 5, con = design_constraints(cost = cost, budget = 11 / 5), cap = Inf,
                  limits = list(cost = cost, budget = 11)),
  groups_caps = list(n = 6, con = design_constraints(groups = c(1, 1, 1, 2, 2, 2, 2),
                                                     group_totals = c(1 / 3, 2 / 3),
                                                     max_weight = 1 / 3),
                     cap = 2, limits = list(group = c(1, 1, 1, 2, 2, 2, 2), counts = c(2, 4))),
  budget_repeats = list(n = 5, con = design_constraints(cost = cost, budget = 14 / 5), cap = 1,
                        max_repeats = 1, limits = list(cost = cost, budget = 14)))

test_that("under every kind of limit the best of several starts is the enumerated optimum, and it meets the limits", {
  for (scaled in c(FALSE, TRUE)) for (name in names(cases)) for (criterion in c("D", "A")) {
    if (scaled && name != "budget") next
    case <- cases[[name]]
    X <- if (scaled) quadratic * rep(c(1e-8, 1e8, 1), each = 7) else quadratic
    runs <- all_multisets(7, case$n)
    feasible <- apply(runs, 1, function(r)
      do.call(within_limits, c(list(rows = r, N = 7, cap = case$cap), case$limits)))
    values <- apply(runs[feasible, , drop = FALSE], 1, function(r) value_of_runs(X, r, criterion))
    best <- max(values, na.rm = TRUE)
    set.seed(7)
    d <- exact_design(X, n = case$n, criterion = criterion, restarts = 8,
                      constraints = case$con, max_repeats = case$max_repeats)
    info <- paste(name, criterion, if (scaled) "scaled")
    expect_identical(d$status, "converged", info = info)
    expect_true(do.call(within_limits, c(list(rows = d$rows, N = 7, cap = case$cap),
                                         case$limits)), info = info)
    expect_equal(value_of_runs(X, d$rows, criterion), best, tolerance = 1e-9, info = info)
    expect_equal(d$value, best, tolerance = 1e-9, info = info)
    if (!is.null(case$limits$cost)) expect_equal(d$cost, sum(cost[d$rows]), info = info)
  }
})

test_that("each start meets the limits and the search never leaves them, whatever the method", {
  for (method in c("fedorov", "modified", "kexchange")) for (criterion in c("D", "I", "G")) {
    set.seed(3)
    d <- exact_design(quadratic, n = 5, criterion = criterion, restarts = 4,
                      constraints = design_constraints(cost = cost, budget = 9 / 5),
                      control = exchange_control(method = method))
    expect_lte(sum(cost[d$rows]), 9)
    expect_identical(d$status, "converged", info = paste(method, criterion))
  }
})

test_that("limits no design can meet give status 'infeasible' with the reason, never runs", {
  infeasible <- list(
    list(design_constraints(cost = cost, budget = 3.5 / 4), 4, "costs 4, more than the budget 3.5"),
    list(design_constraints(cost = cost, budget = 4.5 / 4, max_weight = 0.25), 4,
         "within the group totals and caps costs 5,"),
    list(design_constraints(groups = c(1, 2, 2, 2, 2, 2, 2), group_totals = c(0.5, 0.5),
                            max_weight = 0.25), 4, "group '1' needs 2 runs"))
  for (case in infeasible) {
    expect_warning(d <- exact_design(quadratic, n = case[[2]], constraints = case[[1]]),
                   case[[3]])
    expect_identical(d$status, "infeasible")
    expect_length(d$rows, 0)
    expect_match(d$reason, case[[3]], fixed = TRUE)
    expect_output(print(d), "infeasible")
  }
})

test_that("limits are checked and refused by name", {
  con <- design_constraints(cost = cost, budget = 9 / 4)
  expect_error(exact_design(quadratic, n = 4, constraints = con, blocks = 2), "'constraints'")
  expect_error(exact_design(quadratic, n = 4, constraints = "budget"), "design_constraints")
  expect_error(exact_design(quadratic, n = 4, constraints = design_constraints(min_weight = 0.1)),
               "'min_weight' is not available")
  expect_error(exact_design(quadratic, n = 4, constraints = design_constraints(cost = 1:3, budget = 9)),
               "'cost'")
  expect_error(exact_design(quadratic, n = 5, constraints = design_constraints(
    groups = c(1, 1, 1, 2, 2, 2, 2), group_totals = c(0.5, 0.5))), "whole numbers")
  expect_error(exact_design(quadratic, n = 4, constraints = con, start = c(1L, 1L, 7L, 4L)),
               "'start' breaks the limits")
  space <- factor_space(x = c(-1, 1))
  expect_error(exact_design(~ x + I(x^2), space, n = 4, constraints = con), "'constraints'")
})
