# Exact designs next to runs already made (fixed runs) under resource limits,
# by the exchange search and by branch and bound, against complete
# enumeration of every multiset of new runs of tiny problems. The values are
# those of the information of all runs (fixed and new) per run, by det() and
# solve(); the limits are judged here on the new runs: the budget and the
# group totals are those of the new runs, a cap holds every run at its
# candidate (fixed ones included).

fixed_x <- seq(-1, 1, length.out = 7)
fixed_cand <- data.frame(x = fixed_x)
fixed_model <- ~ x + I(x^2)
rows_of <- function(x) cbind(1, x, x^2)
fixed_X <- rows_of(fixed_x)

# Every multiset of n of the rows 1..N, one per row.
new_multisets <- function(N, n)
  t(utils::combn(N + n - 1, n)) - rep(0:(n - 1), each = choose(N + n - 1, n))

# The criterion value per run of all the runs: D det(M)^(1/p), A 1/trace(M^-1),
# I 1/trace(W M^-1) with W the candidates' mean x x'; NA when singular.
total_value <- function(X, Xf, rows, criterion) {
  R <- rbind(Xf, X[rows, , drop = FALSE])
  M <- crossprod(R) / nrow(R)
  d <- sqrt(diag(M))
  if (rcond(M / tcrossprod(d)) < 1e-10) return(NA_real_)
  Minv <- solve(M / tcrossprod(d)) / tcrossprod(d)
  switch(criterion, D = det(M)^(1 / ncol(X)), A = 1 / sum(diag(Minv)),
         I = 1 / sum(crossprod(X) / nrow(X) * Minv))
}

# Whether new runs meet the limits, judged from the stated numbers.
new_runs_ok <- function(rows, N, fixed_at = integer(), cost = NULL, budget = Inf, cap = Inf,
                        group = NULL, counts = NULL) {
  n <- length(rows)
  (is.null(cost) || sum(cost[rows]) <= budget * n * (1 + 1e-12)) &&
    all(tabulate(rows, N) + tabulate(fixed_at, N) <= cap) &&
    (is.null(group) || all(tabulate(group[rows], length(counts)) == counts))
}

# The best value over every multiset of n new runs within the limits (NA: none).
brute_fixed <- function(X, Xf, n, criterion, limits) {
  runs <- new_multisets(nrow(X), n)
  ok <- apply(runs, 1, function(r) do.call(new_runs_ok, c(list(rows = r, N = nrow(X)), limits)))
  if (!any(ok)) return(NA_real_)
  values <- apply(runs[ok, , drop = FALSE], 1, function(r) total_value(X, Xf, r, criterion))
  if (all(is.na(values))) NA_real_ else max(values, na.rm = TRUE)
}

fixed_cost <- c(4, 1, 2, 1, 2, 1, 4)
# fixed: candidate rows, or (off) runs away from the candidates
fixed_cases <- list(
  plain = list(n = 2, fixed = c(1, 1), limits = list()),
  repeats_only = list(n = 3, fixed = c(4, 7), max_repeats = 1, limits = list(cap = 1)),
  budget = list(n = 3, fixed = c(1, 7), con = design_constraints(cost = fixed_cost, budget = 5 / 3),
                limits = list(cost = fixed_cost, budget = 5 / 3)),
  budget_n2 = list(n = 2, fixed = c(1, 4), con = design_constraints(cost = fixed_cost, budget = 2),
                   limits = list(cost = fixed_cost, budget = 2)),
  repeats = list(n = 4, fixed = c(1, 4, 4), max_repeats = 2,
                 con = design_constraints(cost = fixed_cost, budget = 2.5),
                 limits = list(cost = fixed_cost, budget = 2.5, cap = 2)),
  max_weight = list(n = 4, fixed = c(7, 7), con = design_constraints(max_weight = 0.5),
                    limits = list(cap = 2)),
  groups = list(n = 3, fixed = c(2, 6),
                con = design_constraints(groups = c(1, 1, 1, 2, 2, 2, 2),
                                         group_totals = c(1 / 3, 2 / 3)),
                limits = list(group = c(1, 1, 1, 2, 2, 2, 2), counts = c(1, 2))),
  off = list(n = 3, fixed = data.frame(x = c(0.5, -0.2, 0.5)),
             con = design_constraints(cost = fixed_cost, budget = 2),
             limits = list(cost = fixed_cost, budget = 2)),
  off_groups = list(n = 4, fixed = data.frame(x = c(0.9, -0.9)), max_repeats = 1,
                    con = design_constraints(groups = rep(1:2, c(4, 3)), group_totals = c(0.5, 0.5),
                                             cost = fixed_cost, budget = 2.5),
                    limits = list(group = rep(1:2, c(4, 3)), counts = c(2, 2), cap = 1,
                                  cost = fixed_cost, budget = 2.5)))

fixed_rows_of <- function(case)
  if (is.data.frame(case$fixed)) rows_of(case$fixed$x) else fixed_X[case$fixed, , drop = FALSE]
fixed_at_of <- function(case) if (is.data.frame(case$fixed)) integer() else case$fixed
new_rows_of <- function(d) d$design$row[!d$design$fixed]

test_that("branch and bound next to fixed runs proves the enumerated optimum under every kind of limit", {
  for (name in names(fixed_cases)) for (criterion in c("D", "A", "I")) {
    case <- fixed_cases[[name]]
    Xf <- fixed_rows_of(case)
    limits <- c(case$limits, list(fixed_at = fixed_at_of(case)))
    best <- brute_fixed(fixed_X, Xf, case$n, criterion, limits)
    d <- exact_design(fixed_model, fixed_cand, n = case$n, criterion = criterion,
                      fixed = case$fixed, max_repeats = case$max_repeats, constraints = case$con,
                      method = "branch-and-bound", restarts = 2, control = bnb_control(gap = 1e-9))
    info <- paste(name, criterion)
    expect_true(is.finite(best), info = info)
    expect_true(d$optimal, info = info)
    expect_identical(d$status, "optimal", info = info)
    expect_equal(d$value, best, tolerance = 1e-8, info = info)
    expect_gte(d$upper_bound, best * (1 - 1e-9))
    # the design is the fixed runs and n new runs that meet the limits
    expect_equal(sum(d$design$fixed), nrow(Xf), info = info)
    expect_equal(d$n_new, case$n, info = info)
    new <- new_rows_of(d)
    expect_equal(sort(new), d$rows, info = info)
    expect_true(do.call(new_runs_ok, c(list(rows = new, N = 7), limits)), info = info)
    expect_equal(total_value(fixed_X, Xf, new, criterion), d$value, tolerance = 1e-9, info = info)
    if (!is.null(case$limits$cost)) expect_equal(d$cost, sum(fixed_cost[new]), info = info)
  }
})

test_that("the exchange next to fixed runs keeps every limit on the new runs and finds the enumerated optimum", {
  for (name in names(fixed_cases)) for (criterion in c("D", "A", "I")) {
    case <- fixed_cases[[name]]
    Xf <- fixed_rows_of(case)
    limits <- c(case$limits, list(fixed_at = fixed_at_of(case)))
    best <- brute_fixed(fixed_X, Xf, case$n, criterion, limits)
    set.seed(11)
    d <- exact_design(fixed_model, fixed_cand, n = case$n, criterion = criterion,
                      fixed = case$fixed, max_repeats = case$max_repeats, constraints = case$con,
                      restarts = 10)
    info <- paste(name, criterion)
    expect_identical(d$status, "converged", info = info)
    new <- new_rows_of(d)
    expect_length(new, case$n)
    expect_equal(sort(new), d$rows, info = info)
    expect_equal(sum(d$design$fixed), nrow(Xf), info = info)
    expect_true(do.call(new_runs_ok, c(list(rows = new, N = 7), limits)), info = info)
    expect_equal(d$value, total_value(fixed_X, Xf, new, criterion), tolerance = 1e-9, info = info)
    expect_equal(d$value, best, tolerance = 1e-9, info = info)
    expect_equal(max(d$restart_values, na.rm = TRUE), d$value, tolerance = 1e-9, info = info)
    if (!is.null(case$limits$cost)) expect_equal(d$cost, sum(fixed_cost[new]), info = info)
    # the fixed runs themselves are the ones given
    fixed_x_out <- d$design$x[d$design$fixed]
    expect_equal(sort(fixed_x_out), sort(Xf[, 2]), info = info)
  }
})

test_that("least counts in branch and bound count the fixed runs at a candidate", {
  # a run at least at candidates 1 and 6: the fixed run at 1 is one, so one
  # new run goes to 6 and the other anywhere
  d <- exact_design(fixed_model, fixed_cand, n = 2, fixed = c(1, 4), method = "branch-and-bound",
                    control = bnb_control(gap = 1e-9, constraints = design_constraints(
                      min_weight = c(0.5, 0, 0, 0, 0, 0.5, 0))))
  values <- vapply(1:7, function(k) total_value(fixed_X, fixed_X[c(1, 4), ], c(6, k), "D"),
                   numeric(1))
  expect_true(d$optimal)
  expect_true(6 %in% d$rows)
  expect_equal(d$value, max(values), tolerance = 1e-9)
})

test_that("every exchange method keeps the limits next to fixed runs", {
  con <- design_constraints(cost = fixed_cost, budget = 2)
  for (method in c("fedorov", "modified", "kexchange")) for (criterion in c("D", "I", "G")) {
    set.seed(3)
    d <- exact_design(fixed_model, fixed_cand, n = 4, criterion = criterion, fixed = c(1, 7),
                      constraints = con, restarts = 3,
                      control = exchange_control(method = method))
    info <- paste(method, criterion)
    expect_identical(d$status, "converged", info = info)
    expect_lte(sum(fixed_cost[new_rows_of(d)]), 8 * (1 + 1e-12))
    expect_equal(d$design$row[d$design$fixed], c(1, 7), info = info)
  }
})

test_that("limits no n new runs can meet next to the fixed runs give status 'infeasible', never runs", {
  cheap <- design_constraints(cost = fixed_cost, budget = 1)
  capped <- design_constraints(max_weight = 1 / 3)             # one run a candidate
  cases <- list(
    # at most one run a candidate: 6 is the only one at cost 1 the fixed runs leave
    list(fixed = c(2, 4), con = cheap, max_repeats = 1, reason = "costs 5, more than the budget 3"),
    # the fixed runs fill candidates 2, 4 and 6, the only ones within the budget
    list(fixed = c(2, 4, 6), con = design_constraints(cost = fixed_cost, budget = 1.5),
         max_repeats = 1, reason = "more than the budget"),
    list(fixed = 1:5, con = capped, max_repeats = NULL, reason = "room for 2 runs"))
  for (case in cases) {
    expect_warning(d <- exact_design(fixed_model, fixed_cand, n = 3, fixed = case$fixed,
                                     constraints = case$con, max_repeats = case$max_repeats),
                   "no design of n = 3 runs meets the limits")
    expect_identical(d$status, "infeasible")
    expect_length(d$rows, 0)
    expect_match(d$reason, case$reason)
    b <- exact_design(fixed_model, fixed_cand, n = 3, fixed = case$fixed, constraints = case$con,
                      max_repeats = case$max_repeats, method = "branch-and-bound")
    expect_identical(b$status, "infeasible")
    expect_false(b$optimal)
    expect_length(b$rows, 0)
  }
})

test_that("new runs that cannot estimate the model with the fixed ones are an error or infeasible, never a design", {
  # two runs at x = 0 and one more within the budget (x = 0 alone) leave the quadratic singular
  con <- design_constraints(cost = c(9, 9, 9, 1, 9, 9, 9), budget = 1)
  expect_error(exact_design(fixed_model, fixed_cand, n = 1, fixed = c(4, 4), constraints = con),
               "no random start of n = 1 new runs within the limits estimates the model with the 2 fixed runs")
  b <- exact_design(fixed_model, fixed_cand, n = 1, fixed = c(4, 4), constraints = con,
                    method = "branch-and-bound")
  expect_identical(b$status, "infeasible")
  expect_match(b$reason, "nonsingular")
  expect_false(b$optimal)
})

test_that("badly scaled columns give the same design and the same proof next to fixed runs", {
  X <- fixed_X
  colnames(X) <- c("a", "b", "c")
  fixed <- data.frame(a = 1, b = c(0.5, -0.2), c = c(0.25, 0.04))
  con <- design_constraints(cost = fixed_cost, budget = 2)
  # (D and I do not depend on the columns' units; A does)
  for (criterion in c("D", "I")) {
    base <- exact_design(X, n = 3, criterion = criterion, fixed = fixed, constraints = con,
                         method = "branch-and-bound", control = bnb_control(gap = 1e-9))
    best <- brute_fixed(fixed_X, as.matrix(fixed), 3, criterion,
                        list(cost = fixed_cost, budget = 2))
    expect_equal(base$value, best, tolerance = 1e-8)
    s <- c(1e-8, 1e8, 1)
    Xs <- X * rep(s, each = 7)
    fs <- fixed * rep(s, each = 2)
    scaled <- exact_design(Xs, n = 3, criterion = criterion, fixed = fs, constraints = con,
                           method = "branch-and-bound", control = bnb_control(gap = 1e-9))
    expect_true(scaled$optimal, label = criterion)
    expect_equal(total_value(fixed_X, as.matrix(fixed), scaled$rows, criterion), best,
                 tolerance = 1e-8, label = criterion)
    expect_equal(scaled$upper_bound / scaled$value, base$upper_bound / base$value,
                 tolerance = 1e-8)
    set.seed(5)
    exchange <- exact_design(Xs, n = 3, criterion = criterion, fixed = fs, constraints = con,
                             restarts = 6)
    expect_identical(exchange$status, "converged")
    expect_lte(sum(fixed_cost[exchange$rows]), 6 * (1 + 1e-12))
    expect_equal(total_value(fixed_X, as.matrix(fixed), exchange$rows, criterion), best,
                 tolerance = 1e-8, label = criterion)
  }
})

test_that("fixed runs with limits keep the arguments that do not go with them refused", {
  con <- design_constraints(cost = fixed_cost, budget = 2)
  expect_error(exact_design(fixed_model, fixed_cand, n = 3, fixed = 1, constraints = con,
                            blocks = 2), "'constraints' cannot be combined with 'blocks'")
  expect_error(exact_design(fixed_model, fixed_cand, n = 3, fixed = 1, constraints = con,
                            start = c(2, 3, 4)), "'start' must be NULL")
  expect_error(exact_design(fixed_model, fixed_cand, n = 3, constraints = con,
                            fixed = data.frame(x = 0, block = 1)), "'fixed' has a 'block' column")
  expect_error(exact_design(fixed_model, fixed_cand, n = 3, constraints = con,
                            fixed = data.frame(x = 0, block = 1), method = "branch-and-bound"),
               "'fixed' has a 'block' column")
  expect_error(exact_design(fixed_model, fixed_cand, n = 3, fixed = 9, constraints = con,
                            method = "branch-and-bound"), "'fixed'")
  expect_error(exact_design(fixed_model, fixed_cand, n = 1, fixed = 1,
                            method = "branch-and-bound"), "'n' must be at least")
})
