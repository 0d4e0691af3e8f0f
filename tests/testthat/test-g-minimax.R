# G-optimal designs under linear side constraints through the minimax form
# (the interior-point route at the least favourable region), against the
# pairwise conic program and against plain-R arithmetic on the returned
# weights.

g_line <- data.frame(x = seq(-1, 1, length.out = 21))

# The largest variance x' M^-1 x over the candidates, by solve().
g_max_variance <- function(d) {
  X <- d$X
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
