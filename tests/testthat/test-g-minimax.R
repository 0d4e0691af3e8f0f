# G-optimal designs under linear side constraints through the minimax form
# (the interior-point route at the least favourable region), against the
# pairwise conic program and against plain-R arithmetic on the returned
# weights.

g_line <- data.frame(x = seq(-1, 1, length.out = 21))

# The largest variance x' M^-1 x over the candidates, by solve() (on the
# columns divided by their largest entries, which leaves the variances as
# they are).
g_max_variance <- function(d) {
  X <- d$X
  X <- sweep(X, 2, apply(abs(X), 2, max), "/")
  max(rowSums((X %*% solve(crossprod(X, X * d$weights))) * X))
}

test_that("G under each linear side constraint: certified, and as good as the pairwise program", {
  cost <- 1 + g_line$x^2
  cases <- list(
    budget = design_constraints(cost = cost, budget = 1.4),
    max_weight = design_constraints(max_weight = 0.2),
    min_weight = design_constraints(min_weight = 0.01),
    groups = design_constraints(groups = as.integer(g_line$x > 0), group_totals = c(0.6, 0.4)),
    moments = design_constraints(moments = c(x = 0.2)))
  for (kind in names(cases)) {
    d <- approx_design(~ x + I(x^2), g_line, "G", constraints = cases[[kind]])
    expect_identical(d$method, "interior-point", info = kind)
    expect_identical(d$status, "solved", info = kind)
    expect_true(d$optimal, info = kind)
    expect_lte(d$max_violation, 1e-9, label = kind)
    ref <- suppressWarnings(approx_design(~ x + I(x^2), g_line, "G", constraints = cases[[kind]],
                                          method = "conic",
                                          control = solver_control(tolerance = 1e-9)))
    # the minimax design's largest variance is no worse than the program's
    expect_lte(g_max_variance(d), g_max_variance(ref) * (1 + 1e-5), label = kind)
    # and its certificate is a true lower bound: the efficiency against the
    # better of the two is at least the bound
    best <- min(g_max_variance(d), g_max_variance(ref))
    expect_gte(best / g_max_variance(d), d$efficiency_bound - 1e-9, label = kind)
  }
})

test_that("a floor that leaves the unconstrained G design feasible gives it back", {
  # quadratic regression: G-optimal = D-optimal, 1/3 at -1, 0, 1 (Kiefer and
  # Wolfowitz 1960); a floor of 0.001 on each of 21 points only moves 0.021
  # of the mass, and the maximum variance is then 3 / (1 - 0.021) or less
  d <- approx_design(~ x + I(x^2), g_line, "G", constraints = design_constraints(min_weight = 0.001))
  expect_true(d$optimal)
  expect_lte(g_max_variance(d), 3 / (1 - 0.021))
  expect_gte(g_max_variance(d), 3)
})

test_that("the matrix game's strategies are optimal (a 2 x 2 game in closed form)", {
  # payoff [[3, 1], [2, 4]] (rows minimise): value 2.5, rows (1/2, 1/2),
  # columns (3/4, 1/4)
  g <- quorvel:::matrix_game(matrix(c(3, 2, 1, 4), 2))
  expect_equal(g$value, 2.5, tolerance = 1e-12)
  expect_equal(g$alpha, c(0.5, 0.5), tolerance = 1e-12)
  expect_equal(g$u, c(0.75, 0.25), tolerance = 1e-12)
})

test_that("G under an equality and under an orthogonal pair: certified, as good as the pairwise program", {
  # an asymmetric line, so that x and x^2 are correlated in the unconstrained
  # optimum and the orthogonal pair binds
  short <- data.frame(x = seq(-1, 0.6, length.out = 17))
  cases <- list(
    equality = list(g_line, design_constraints(equality_coefs = matrix(as.integer(g_line$x > 0.5), ncol = 1),
                                               equality_targets = 0.3)),
    orthogonal = list(short, design_constraints(orthogonal = c("x", "I(x^2)"))))
  for (kind in names(cases)) {
    cand <- cases[[kind]][[1]]
    con <- cases[[kind]][[2]]
    d <- approx_design(~ x + I(x^2), cand, "G", constraints = con)
    expect_identical(d$status, "solved", info = kind)
    expect_true(d$optimal, info = kind)
    expect_lte(d$max_violation, 1e-9, label = kind)
    ref <- suppressWarnings(approx_design(~ x + I(x^2), cand, "G", constraints = con,
                                          method = "conic",
                                          control = solver_control(tolerance = 1e-9)))
    expect_identical(ref$method, "conic", info = kind)
    expect_lte(ref$max_violation, 1e-6, label = kind)
    expect_lte(g_max_variance(d), g_max_variance(ref) * (1 + 1e-5), label = kind)
  }
})

# Every design on a grid of the 3-simplex (steps of 1/120) of four
# candidates for the straight line a + b x, and the largest variance of
# each in closed form, (m2 - 2 m1 x + x^2) / (m2 - m1^2) with m1, m2 the
# design's moments of x.
g_simplex_grid <- function(x, steps = 120) {
  g <- expand.grid(a = 0:steps, b = 0:steps, c = 0:steps)
  g <- g[g$a + g$b + g$c <= steps, ]
  W <- cbind(g$a, g$b, g$c, steps - g$a - g$b - g$c) / steps
  m1 <- drop(W %*% x)
  m2 <- drop(W %*% x^2)
  det <- m2 - m1^2
  worst <- do.call(pmax, lapply(x, function(xk) (m2 - 2 * m1 * xk + xk^2) / det))
  list(W = W[det > 1e-12, ], worst = worst[det > 1e-12])
}

test_that("G on four candidates: the minimax design is at least as good as every design on a fine grid", {
  four <- data.frame(x = c(-1, -1 / 3, 1 / 3, 1))
  cost <- c(1, 1, 2, 3)
  tol <- 1e-9
  cases <- list(
    budget = list(design_constraints(cost = cost, budget = 1.6),
                  function(W) drop(W %*% cost) <= 1.6 + tol),
    max_weight = list(design_constraints(max_weight = 0.3), function(W) apply(W, 1, max) <= 0.3 + tol),
    min_weight = list(design_constraints(min_weight = 0.15), function(W) apply(W, 1, min) >= 0.15 - tol),
    groups = list(design_constraints(groups = c(1, 1, 2, 2), group_totals = c(0.7, 0.3)),
                  function(W) abs(W[, 1] + W[, 2] - 0.7) <= tol),
    moments = list(design_constraints(moments = c(x = 0.2)), function(W) abs(drop(W %*% four$x) - 0.2) <= tol),
    equality = list(design_constraints(equality_coefs = matrix(c(1L, 0L, 0L, 1L), ncol = 1),
                                       equality_targets = 0.35),
                    function(W) abs(W[, 1] + W[, 4] - 0.35) <= tol))
  grid <- g_simplex_grid(four$x)
  for (kind in names(cases)) {
    d <- approx_design(~ x, four, "G", constraints = cases[[kind]][[1]])
    expect_true(d$optimal, info = kind)
    expect_lte(d$max_violation, 1e-9, label = kind)
    best <- min(grid$worst[cases[[kind]][[2]](grid$W)])
    # no grid design does better, and the grid comes close (its steps of
    # 1/120 move the largest variance by well under 1 % here)
    expect_lte(g_max_variance(d), best * (1 + 1e-7), label = kind)
    expect_gte(g_max_variance(d), best * (1 - 0.01), label = kind)
  }
})

test_that("the G certificate never exceeds the true efficiency of a poor feasible design", {
  cost <- 1 + g_line$x^2
  cases <- list(
    budget = design_constraints(cost = cost, budget = 1.4),
    max_weight = design_constraints(max_weight = 0.2),
    groups = design_constraints(groups = as.integer(g_line$x > 0), group_totals = c(0.6, 0.4)),
    moments = design_constraints(moments = c(x = 0.2)))
  set.seed(11)
  for (kind in names(cases)) {
    con <- cases[[kind]]
    opt <- approx_design(~ x + I(x^2), g_line, "G", constraints = con)
    ref <- suppressWarnings(approx_design(~ x + I(x^2), g_line, "G", constraints = con,
                                          method = "conic", control = solver_control(tolerance = 1e-9)))
    least <- min(g_max_variance(opt), g_max_variance(ref))
    # a feasible design that is not G-optimal: equal weights within the
    # budget, the D-optimal design under the other constraints
    poor <- approx_design(~ x + I(x^2), g_line, "D", constraints = con)
    if (kind == "budget") poor$weights <- rep(1 / nrow(g_line), nrow(g_line))
    expect_lte(max(quorvel:::constraint_violations(poor$weights, poor$X,
                   quorvel:::resolve_constraints(con, poor$X, "G"))), 1e-9, label = kind)
    truth <- least / g_max_variance(poor)
    expect_lt(truth, 0.999, label = kind)
    X <- poor$X
    rc <- quorvel:::resolve_constraints(con, X, "G")
    # without multipliers, with the optimum's, and with arbitrary ones (any
    # distribution gives a valid bound)
    given <- list(NULL, list(lambda = rep(1, nrow(X))),
                  list(lambda = list(stats::rexp(nrow(X)), c(1, numeric(nrow(X) - 1)))),
                  list(lambda = opt$weights))
    for (m in given) {
      b <- quorvel:::efficiency_bound(X, poor$weights, list(name = "G"), rc, m)
      expect_lte(as.numeric(b), truth + 1e-9, label = kind)
    }
  }
})

test_that("G under side constraints with columns at 1e-8 and 1e8: the same design, certified", {
  base <- approx_design(~ x + I(x^2), g_line, "G",
                        constraints = design_constraints(cost = 1 + g_line$x^2, budget = 1.4))
  for (scales in list(c(1e-8, 1e8), c(1e8, 1e-8))) {
    f <- stats::as.formula(sprintf("~ I(%g * x) + I(%g * x^2)", scales[1], scales[2]))
    for (con in list(design_constraints(cost = 1 + g_line$x^2, budget = 1.4),
                     design_constraints(max_weight = 0.2))) {
      d <- approx_design(f, g_line, "G", constraints = con)
      expect_identical(d$status, "solved")
      expect_true(d$optimal)
      expect_lte(d$max_violation, 1e-9)
      # the largest variance does not depend on the columns' units
      ref <- approx_design(~ x + I(x^2), g_line, "G", constraints = con)
      expect_equal(g_max_variance(d), g_max_variance(ref), tolerance = 1e-6)
    }
  }
  expect_true(base$optimal)
})

test_that("a time limit ends the G route without a claim, with feasible weights or none", {
  grid <- expand.grid(x1 = seq(-1, 1, length.out = 11), x2 = seq(-1, 1, length.out = 11),
                      x3 = seq(-1, 1, length.out = 11))
  model <- ~ (x1 + x2 + x3)^2 + I(x1^2) + I(x2^2) + I(x3^2)
  for (limit in c(1e-4, 0.05)) {
    d <- NULL
    expect_warning(d <- approx_design(model, grid, "G",
                                      constraints = design_constraints(cost = 1 + (grid$x1 + 1) / 2,
                                                                       budget = 1.3),
                                      control = solver_control(time_limit = limit)),
                   "not certified optimal")
    expect_identical(d$status, "time limit")
    expect_false(isTRUE(d$optimal))
    if (!anyNA(d$weights)) expect_lte(d$max_violation, 1e-9)
  }
})

test_that("G when the constraints leave no room or little: every weight fixed, equal weights, many small groups", {
  n <- nrow(g_line)
  # every weight at its floor (floors summing to 1), and a cap of 1/N: the
  # only feasible design is equal weights
  for (con in list(design_constraints(min_weight = rep(1 / n, n)),
                   design_constraints(max_weight = 1 / n))) {
    d <- approx_design(~ x + I(x^2), g_line, "G", constraints = con)
    expect_true(d$optimal)
    expect_equal(d$weights, rep(1 / n, n), tolerance = 1e-9)
  }
  # seven groups of three neighbours, each with total 1/7 (several rows
  # that bind on a small working set), against the pairwise program
  con <- design_constraints(groups = rep(1:7, each = 3), group_totals = rep(1 / 7, 7))
  d <- approx_design(~ x + I(x^2), g_line, "G", constraints = con)
  expect_true(d$optimal)
  expect_lte(d$max_violation, 1e-9)
  ref <- suppressWarnings(approx_design(~ x + I(x^2), g_line, "G", constraints = con, method = "conic",
                                        control = solver_control(tolerance = 1e-9)))
  expect_lte(g_max_variance(d), g_max_variance(ref) * (1 + 1e-5))
})

test_that("the matrix game's value and strategies are optimal on random payoffs (both players' guarantees)", {
  set.seed(5)
  for (dims in list(c(1, 7), c(6, 1), c(9, 40), c(25, 300))) {
    A <- matrix(stats::runif(prod(dims), 0.1, 10), dims[1], dims[2])
    g <- quorvel:::matrix_game(A)
    expect_equal(sum(g$alpha), 1, tolerance = 1e-12)
    expect_equal(sum(g$u), 1, tolerance = 1e-12)
    expect_true(all(g$alpha >= 0) && all(g$u >= 0))
    # the designs' mixture holds every column to the value, and the
    # columns' mixture holds every row to it: both are optimal
    expect_lte(max(drop(crossprod(g$alpha, A))), g$value * (1 + 1e-9))
    expect_gte(min(drop(A %*% g$u)), g$value * (1 - 1e-9))
  }
})

# The largest |correlation| of the limited pairs (every pair of parameters)
# from the information matrix of the returned weights, by plain arithmetic.
g_max_correlation <- function(d) {
  M <- crossprod(d$X, d$X * d$weights)
  C <- M / sqrt(tcrossprod(diag(M)))
  max(abs(C[upper.tri(C)]))
}

test_that("G under a correlation limit (alone and with a budget): certified, the limit met, as good as the conic program", {
  cost <- 1 + g_line$x^2
  cases <- list(alone = design_constraints(max_correlation = 0.3),
                budget = design_constraints(max_correlation = 0.3, cost = cost, budget = 1.5))
  for (kind in names(cases)) {
    con <- cases[[kind]]
    d <- approx_design(~ x + I(x^2), g_line, "G", constraints = con)
    expect_identical(d$method, "interior-point", info = kind)
    expect_identical(d$status, "solved", info = kind)
    expect_true(d$optimal, info = kind)
    expect_lte(g_max_correlation(d), 0.3 * (1 + 1e-6), label = kind)
    if (kind == "budget") expect_lte(sum(d$weights * cost), 1.5 * (1 + 1e-9), label = kind)
    ref <- suppressWarnings(approx_design(~ x + I(x^2), g_line, "G", constraints = con,
                                          method = "conic", control = solver_control(tolerance = 1e-9)))
    expect_lte(g_max_variance(d), g_max_variance(ref) * (1 + 1e-5), label = kind)
    # a feasible design that is not G-optimal (the mixture with a design
    # under a tighter limit stays in the convex feasible set): its bound
    # stays below its true efficiency
    if (kind == "budget") next
    other <- approx_design(~ x + I(x^2), g_line, "G",
                           constraints = design_constraints(max_correlation = 0.05))
    expect_lte(g_max_correlation(other), 0.05 * (1 + 1e-6))
    poor <- d
    poor$weights <- 0.5 * d$weights + 0.5 * other$weights
    expect_lte(g_max_correlation(poor), 0.3)
    truth <- min(g_max_variance(d), g_max_variance(ref)) / g_max_variance(poor)
    expect_lt(truth, 0.999)
    rc <- quorvel:::resolve_constraints(con, poor$X, "G")
    b <- quorvel:::efficiency_bound(poor$X, poor$weights, list(name = "G"), rc, NULL)
    expect_lte(as.numeric(b), truth + 1e-9)
  }
})

test_that("G under a correlation limit with columns at 1e-8 and 1e8: the same design, certified", {
  grid <- expand.grid(a = seq(-1, 1, length.out = 5), b = seq(-1, 1, length.out = 5))
  con <- design_constraints(max_correlation = 0.2)
  base <- approx_design(~ (a + b)^2, grid, "G", constraints = con)
  expect_true(base$optimal)
  for (scales in list(c(1e-8, 1e8), c(1e8, 1e-8))) {
    f <- stats::as.formula(sprintf("~ (I(%g * a) + I(%g * b))^2", scales[1], scales[2]))
    d <- approx_design(f, grid, "G", constraints = con)
    expect_true(d$optimal)
    expect_lte(g_max_correlation(d), 0.2 * (1 + 1e-6))
    expect_equal(g_max_variance(d), g_max_variance(base), tolerance = 1e-5)
  }
})

test_that("method = \"interior-point\" refuses G with a price of cost, saying what it serves", {
  cand <- data.frame(x = seq(-1, 1, length.out = 11))
  con <- design_constraints(cost = 1 + cand$x^2, cost_weight = 0.1)
  expect_error(approx_design(~ x + I(x^2), cand, "G", constraints = con, method = "interior-point"),
               "'method'.*and G with those, correlation limits and a cost only as a budget")
})
