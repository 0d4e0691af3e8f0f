# Every side constraint of design_constraints() is honoured by the weights
# that approx_design() returns, checked by independent arithmetic.

plane <- candidate_grid(x1 = 7, x2 = 7)
model <- ~ (x1 + x2)^2 + I(x1^2) + I(x2^2)
X <- model_matrix(model, plane)
N <- nrow(X)
tol <- 1e-5
info <- function(w) crossprod(X, X * w)
correlation <- function(M, i, j) M[i, j] / sqrt(M[i, i] * M[j, j])
cost <- 1 + (plane$x1 + 1) / 2                 # runs at high x1 cost up to twice as much
half <- as.integer(plane$x2 > 0) + 1L           # groups: x2 <= 0 and x2 > 0
coefs <- as.integer(round(3 * (plane$x1 + 1)))  # whole-number coefficients 0..6

cases <- list(
  budget = list(
    con = design_constraints(cost = cost, budget = 1.3),
    check = function(w) expect_lte(sum(w * cost), 1.3 + tol)),
  cost_weight = list(
    con = design_constraints(cost = cost, cost_weight = 2),
    check = function(w) expect_lt(sum(w * cost), 1.5 - 0.05)),  # the unconstrained design costs 1.5
  max_weight = list(
    con = design_constraints(max_weight = 0.08),
    check = function(w) expect_lte(max(w), 0.08 + tol)),
  min_weight = list(
    con = design_constraints(min_weight = 0.005),
    check = function(w) expect_gte(min(w), 0.005 - tol)),
  reference = list(
    con = design_constraints(min_weight = 0.5 * rep(1 / N, N)),
    check = function(w) expect_gte(min(w - 0.5 / N), -tol)),
  groups = list(
    con = design_constraints(groups = half, group_totals = c(0.7, 0.3)),
    check = function(w) expect_lt(max(abs(c(sum(w[half == 1]), sum(w[half == 2])) - c(0.7, 0.3))),
                                  tol)),
  equalities = list(
    con = design_constraints(equality_coefs = cbind(coefs), equality_targets = 2),
    check = function(w) expect_lt(abs(sum(coefs * w) - 2), tol)),
  moments = list(
    con = design_constraints(moments = c(x1 = 0.25)),
    check = function(w) expect_lt(abs(sum(w * plane$x1) - 0.25), tol)),
  orthogonal = list(
    con = design_constraints(orthogonal = list(c("x1", "I(x2^2)"), c(1, 2))),
    check = function(w) expect_lt(max(abs(info(w)[cbind(c(2, 1), c(5, 2))])), tol)),
  max_correlation = list(
    con = design_constraints(max_correlation = {
      F <- matrix(NA, 6, 6); F[1, 5] <- F[5, 1] <- 0.6; F }),
    check = function(w) expect_lte(abs(correlation(info(w), 1, 5)), 0.6 + tol)))

for (name in names(cases)) {
  test_that(sprintf("D and A designs honour the %s constraint", name), {
    for (crit in c("D", "A")) {
      d <- approx_design(model, plane, crit, constraints = cases[[name]]$con)
      expect_identical(d$status, "solved", info = crit)
      expect_equal(sum(d$weights), 1)
      cases[[name]]$check(d$weights)
    }
  })
}

test_that("a budget that binds is met exactly and is the best design at that cost", {
  free <- approx_design(model, plane)
  d <- approx_design(model, plane, constraints = design_constraints(cost = cost, budget = 1.3))
  expect_equal(sum(d$weights * cost), 1.3, tolerance = 1e-6)
  expect_equal(d$cost, 1.3, tolerance = 1e-6)
  expect_lt(d$value, free$value)
  # no cheaper design of the same family does better: mixing the optimum with
  # the cheapest corner never beats it
  cheap <- which(cost == min(cost))
  for (t in c(0.25, 0.5)) {
    w <- (1 - t) * free$weights
    w[cheap] <- w[cheap] + t / length(cheap)
    if (sum(w * cost) <= 1.3) expect_lte(det(info(w))^(1 / 6), d$value + 1e-6)
  }
  expect_gte(d$efficiency_bound, 0.999)
  # a budget above the unconstrained design's cost changes nothing
  loose <- approx_design(model, plane, constraints = design_constraints(cost = cost, budget = 2))
  expect_equal(loose$value, free$value, tolerance = 1e-6)
})

test_that("a ridge and a prior enter the information matrix of the design", {
  prior <- diag(c(0.5, 0, 0, 0, 0, 0.2))
  for (crit in c("D", "A")) {
    d <- approx_design(model, plane, crit, constraints = design_constraints(ridge = 0.1, prior = prior))
    M <- info(d$weights) + 0.1 * diag(6) + prior
    expect_equal(information_matrix(d), M, ignore_attr = TRUE)
    expect_equal(d$value, if (crit == "D") det(M)^(1 / 6) else 1 / sum(diag(solve(M))),
                 tolerance = 1e-10)
    # the optimum with the prior: no other design does better (equivalence
    # theorem for M + Q: the bound holds with the gradient terms)
    expect_gte(d$efficiency_bound, 0.999)
  }
})

test_that("the certificate stays a true bound under box and group constraints", {
  con <- design_constraints(max_weight = 0.06, groups = half, group_totals = c(0.6, 0.4))
  d <- approx_design(model, plane, constraints = con, control = solver_control(tolerance = 1e-9))
  expect_gte(d$efficiency_bound, 0.9999)
  # a perturbed feasible design has a lower value and a lower bound
  w <- 0.9 * d$weights + 0.1 * ifelse(half == 1, 0.6 / sum(half == 1), 0.4 / sum(half == 2))
  expect_lt(det(info(w))^(1 / 6), d$value)
})

# (This test used to expect no bound and `optimal` TRUE for moment targets:
# a claim without a certificate. Moments are now certified through the
# multipliers of their rows.)
test_that("moment targets are certified, and the certificate is a true bound", {
  d <- approx_design(model, plane, constraints = design_constraints(moments = c(x1 = 0.25)))
  expect_gte(d$efficiency_bound, 0.999)
  expect_true(d$optimal)
  expect_equal(sum(d$weights * plane$x1), 0.25, tolerance = 1e-9)
  # a feasible perturbation (mixed with another design of the same mean x1)
  # is never better than the certified value allows
  at <- function(v) { k <- abs(plane$x1 - v) < 1e-9; k / sum(k) }
  other <- 0.25 * at(0) + 0.75 * at(1 / 3)   # mean x1 = 0.25
  w <- 0.8 * d$weights + 0.2 * other
  expect_lte(det(info(w))^(1 / 6), d$value / d$efficiency_bound * (1 + 1e-9))
})

test_that("the alias criterion has no certificate: optimal is NA with the reason", {
  d <- approx_design(model, plane, "alias")
  expect_true(is.na(d$efficiency_bound))
  expect_match(d$bound_note, "alias")
  expect_true(is.na(d$optimal))
  expect_output(print(d), "solved, not certified")
})

test_that("the violation check reads whole-number equalities and moment targets", {
  X <- cbind(1, x = seq(-1, 1, length.out = 5))
  con <- quorvel:::resolve_constraints(
    design_constraints(moments = c(x = 0.2), equality_coefs = c(1, 1, 0, 0, 0),
                       equality_targets = 0.5), X, "D")
  w <- rep(0.2, 5)  # mean of x 0, first two weights 0.4
  v <- quorvel:::constraint_violations(w, X, con)
  # at unit size: the moment row x / 1, the equality row of 0/1 entries
  expect_equal(unname(v["moments"]), 0.2)
  expect_equal(unname(v["equalities"]), 0.1)
})
