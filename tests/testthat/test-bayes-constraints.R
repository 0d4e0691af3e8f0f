# Pseudo-Bayesian D and A designs under a budget, weight bounds and group
# totals: optima of three-candidate problems found in plain R by nested
# one-dimensional searches (the partial maximum of a concave function is
# concave), criterion values and certificates recomputed here with R's
# det() / solve() on the returned weights.

# the averaged criterion in plain R: D sum pi log det M_s (maximised), A sum
# pi tr M_s^-1 (minimised), for logistic rows at x with the rows `scale`d
bayes_phi <- function(w, x, prior, pi, crit, scale = c(1, 1)) {
  sum(vapply(seq_len(nrow(prior)), function(s) {
    # M = S M0 S with S = diag(scale), M0 that of the unscaled rows
    M0 <- crossprod(logistic_rows(x, prior[s, 1], prior[s, 2]) * sqrt(w))
    pi[s] * if (crit == "D") as.numeric(determinant(M0)$modulus) + 2 * sum(log(scale))
            else sum(diag(solve(M0)) / scale^2)
  }, 0))
}

# efficiency of w against the optimum value: D exp((phi - phi*) / p), A phi* / phi
bayes_efficiency <- function(phi, best, crit) if (crit == "D") exp((phi - best) / 2) else best / phi

# The optimum over three weights with w_k in [lower, upper], sum 1, and
# sum(cost * w) <= budget: the feasible w1 range from the vertices of the
# polygon in (w1, w2), then the best w2 for each w1.
three_point_optimum <- function(x, prior, pi, crit, cost = c(0, 0, 0), budget = 1,
                                lower = 0, upper = 1, scale = c(1, 1)) {
  # rows a'(w1, w2) <= b
  A <- rbind(c(-1, 0), c(1, 0), c(0, -1), c(0, 1), c(1, 1), c(-1, -1),
             c(cost[1] - cost[3], cost[2] - cost[3]))
  b <- c(-lower, upper, -lower, upper, 1 - lower, upper - 1, budget - cost[3])
  tol <- 1e-12
  vert <- NULL
  for (i in 1:6) for (j in (i + 1):7) {
    Q <- A[c(i, j), ]
    if (abs(det(Q)) < 1e-14) next
    v <- solve(Q, b[c(i, j)])
    if (all(A %*% v <= b + tol)) vert <- rbind(vert, v)
  }
  sgn <- if (crit == "D") 1 else -1
  f <- function(w1, w2) sgn * bayes_phi(c(w1, w2, 1 - w1 - w2), x, prior, pi, crit, scale)
  inner <- function(w1) {
    lo <- -Inf; hi <- Inf
    for (k in seq_len(nrow(A))) {
      if (A[k, 2] > 0) hi <- min(hi, (b[k] - A[k, 1] * w1) / A[k, 2])
      else if (A[k, 2] < 0) lo <- max(lo, (b[k] - A[k, 1] * w1) / A[k, 2])
    }
    if (hi - lo < 1e-13) return(list(w2 = lo, value = f(w1, lo)))
    o <- optimize(function(w2) f(w1, w2), c(lo, hi), maximum = TRUE, tol = 1e-13)
    list(w2 = o$maximum, value = o$objective)
  }
  o <- optimize(function(w1) inner(w1)$value, range(vert[, 1]), maximum = TRUE, tol = 1e-13)
  w2 <- inner(o$maximum)$w2
  w <- c(o$maximum, w2, 1 - o$maximum - w2)
  list(w = w, phi = bayes_phi(w, x, prior, pi, crit, scale))
}

bc_prior <- rbind(c(0, 1), c(0.5, 2), c(-0.5, 1.5))
bc_pi <- c(0.5, 0.3, 0.2)
bc_x <- c(-2, 0.5, 2.5)
bc_cost <- c(4, 2, 1)

test_that("a budget or bound that does not bind gives the unconstrained design", {
  x <- seq(-3, 3, length.out = 25)
  m <- glm_model(~ x, binomial(), bc_prior, weights = bc_pi)
  cost <- 1 + (x + 3)
  for (crit in c("D", "A")) {
    free <- approx_design(m, data.frame(x = x), crit)
    spend <- sum(free$weights * cost)
    for (con in list(design_constraints(cost = cost, budget = spend * 1.2),
                     design_constraints(max_weight = max(free$weights) * 1.3))) {
      d <- approx_design(m, data.frame(x = x), crit, constraints = con)
      expect_true(d$optimal)
      expect_equal(d$weights, free$weights, tolerance = 1e-3)
      phi <- bayes_phi(d$weights, x, bc_prior, bc_pi, crit)
      best <- bayes_phi(free$weights, x, bc_prior, bc_pi, crit)
      expect_gt(bayes_efficiency(phi, best, crit), 1 - 1e-6)
    }
  }
})

# the constraints of the three-candidate problems, with the same constraints
# for the reference optimum
bc_cases <- list(
  list(con = design_constraints(cost = bc_cost, budget = 1.8), ref = list(cost = bc_cost, budget = 1.8)),
  list(con = design_constraints(cost = bc_cost, budget = 2.6), ref = list(cost = bc_cost, budget = 2.6)),
  list(con = design_constraints(max_weight = 0.4), ref = list(upper = 0.4)),
  list(con = design_constraints(min_weight = 0.2), ref = list(lower = 0.2)),
  list(con = design_constraints(cost = bc_cost, budget = 2.2, max_weight = 0.55),
       ref = list(cost = bc_cost, budget = 2.2, upper = 0.55)),
  # cost in units of 1e8
  list(con = design_constraints(cost = bc_cost * 1e8, budget = 1.8e8),
       ref = list(cost = bc_cost, budget = 1.8)))

test_that("constrained pseudo-Bayesian designs reach the optimum found in plain R", {
  m <- glm_model(~ x, binomial(), bc_prior, weights = bc_pi)
  for (case in bc_cases) for (crit in c("D", "A")) {
    ref <- do.call(three_point_optimum, c(list(bc_x, bc_prior, bc_pi, crit), case$ref))
    d <- approx_design(m, data.frame(x = bc_x), crit, constraints = case$con)
    expect_true(d$optimal)
    w <- d$weights
    # the constraints met on the returned weights
    expect_equal(sum(w), 1, tolerance = 1e-12)
    expect_true(all(w >= (case$ref$lower %||% 0) - 1e-12))
    expect_true(all(w <= (case$ref$upper %||% 1) + 1e-12))
    if (!is.null(case$ref$budget)) {
      expect_lte(sum(w * bc_cost), case$ref$budget * (1 + 1e-12))
      expect_equal(d$cost, sum(w * case$con$cost))
    }
    expect_lte(d$max_violation, 1e-9)
    phi <- bayes_phi(w, bc_x, bc_prior, bc_pi, crit)
    expect_equal(phi, ref$phi, tolerance = 1e-6)
    eff <- bayes_efficiency(phi, ref$phi, crit)
    # the design is no worse than the reference by more than its bound says
    expect_gte(eff, d$efficiency_bound - 1e-9)
    expect_gt(d$efficiency_bound, 1 - 1e-5)
  }
})

test_that("the budget binds where the unconstrained design costs more", {
  m <- glm_model(~ x, binomial(), bc_prior, weights = bc_pi)
  for (crit in c("D", "A")) {
    free <- three_point_optimum(bc_x, bc_prior, bc_pi, crit)
    expect_gt(sum(free$w * bc_cost), 1.8)
    d <- approx_design(m, data.frame(x = bc_x), crit,
                       constraints = design_constraints(cost = bc_cost, budget = 1.8))
    expect_equal(sum(d$weights * bc_cost), 1.8, tolerance = 1e-6)
  }
})

test_that("the certificate of a poor feasible design is below its true efficiency", {
  m <- glm_model(~ x, binomial(), bc_prior, weights = bc_pi)
  G <- quorvel:::model_row_array(m, data.frame(x = bc_x))
  set.seed(3)
  for (case in bc_cases[c(1, 3, 5)]) for (crit in c("D", "A")) {
    ref <- do.call(three_point_optimum, c(list(bc_x, bc_prior, bc_pi, crit), case$ref))
    con <- quorvel:::resolve_robust_constraints(case$con, G, m)
    tried <- 0
    for (attempt in 1:2000) {
      if (tried == 6) break
      w <- runif(3); w <- w / sum(w)
      if (any(w > (case$ref$upper %||% 1)) ||
          (!is.null(case$ref$budget) && sum(w * bc_cost) > case$ref$budget)) next
      tried <- tried + 1
      cert <- quorvel:::constrained_averaged_certificate(G, w, bc_pi, crit, con)
      eff <- bayes_efficiency(bayes_phi(w, bc_x, bc_prior, bc_pi, crit), ref$phi, crit)
      expect_lte(cert$bound, eff + 1e-9)
      expect_lt(eff, 1)
    }
    expect_equal(tried, 6)
  }
})

test_that("max_weight and group totals are met on 121 candidates, with the certificate honest", {
  # (121 candidates: the working set grown by pricing)
  x <- seq(-3, 3, length.out = 121)
  cand <- data.frame(x = x)
  m <- glm_model(~ x, binomial(), bc_prior, weights = bc_pi)
  groups <- ifelse(x < 0, "low", "high")
  cases <- list(design_constraints(max_weight = 0.1),
                design_constraints(groups = groups, group_totals = c(high = 0.3, low = 0.7)),
                design_constraints(groups = groups, group_totals = c(high = 0.3, low = 0.7),
                                   max_weight = 0.15, cost = 1 + x^2, budget = 3))
  set.seed(5)
  for (con in cases) for (crit in c("D", "A")) {
    d <- approx_design(m, cand, crit, constraints = con)
    expect_true(d$optimal)
    w <- d$weights
    expect_equal(sum(w), 1, tolerance = 1e-12)
    expect_true(all(w >= 0))
    if (!is.null(con$max_weight)) expect_true(all(w <= con$max_weight + 1e-12))
    if (!is.null(con$groups)) {
      expect_equal(sum(w[x >= 0]), 0.3, tolerance = 1e-10)
      expect_equal(sum(w[x < 0]), 0.7, tolerance = 1e-10)
    }
    if (!is.null(con$budget)) expect_lte(sum(w * con$cost), con$budget * (1 + 1e-12))
    # no feasible design met by a random search beats it by more than its bound allows
    phi <- bayes_phi(w, x, bc_prior, bc_pi, crit)
    for (k in 1:20) {
      v <- w * exp(rnorm(length(x), sd = 0.3)) + 1e-3
      if (!is.null(con$groups)) {
        v[x >= 0] <- 0.3 * v[x >= 0] / sum(v[x >= 0]); v[x < 0] <- 0.7 * v[x < 0] / sum(v[x < 0])
      } else v <- v / sum(v)
      if (!is.null(con$max_weight) && any(v > con$max_weight)) next
      if (!is.null(con$budget) && sum(v * con$cost) > con$budget) next
      e <- bayes_efficiency(phi, bayes_phi(v, x, bc_prior, bc_pi, crit), crit)
      expect_gte(e, d$efficiency_bound - 1e-9)
    }
  }
})

test_that("columns at 1e-8 and 1e8: the constrained optimum of the rescaled problem", {
  # x at scale f with slope b / f: the same probabilities, rows with the
  # second column times f
  for (f in c(1e-8, 1e8)) for (crit in c("D", "A")) {
    prior <- cbind(bc_prior[, 1], bc_prior[, 2] / f)
    m <- glm_model(~ z, binomial(), prior, weights = bc_pi)
    d <- approx_design(m, data.frame(z = bc_x * f), crit,
                       constraints = design_constraints(cost = bc_cost, budget = 1.8,
                                                        max_weight = 0.7))
    expect_true(d$optimal)
    phi <- function(w) bayes_phi(w, bc_x, bc_prior, bc_pi, crit, scale = c(1, f))
    # the reference in the user's units, the rows' second column times f
    ref <- three_point_optimum(bc_x, bc_prior, bc_pi, crit, cost = bc_cost, budget = 1.8,
                               upper = 0.7, scale = c(1, f))
    expect_equal(phi(d$weights), ref$phi, tolerance = 1e-6)
    expect_gte(bayes_efficiency(phi(d$weights), ref$phi, crit), d$efficiency_bound - 1e-9)
    expect_lte(sum(d$weights * bc_cost), 1.8 * (1 + 1e-12))
    expect_lte(max(d$weights), 0.7 + 1e-12)
  }
})

test_that("constraints the averaged criterion does not take are refused by name", {
  cand <- data.frame(x = bc_x)
  m <- glm_model(~ x, binomial(), bc_prior)
  # (maximin designs take the bounds, budget and groups: test-maximin.R)
  expect_error(approx_design(glm_model(~ x, binomial(), bc_prior, combine = "maximin"), cand,
                             constraints = design_constraints(moments = c(x = 0))),
               "'moments' is not available for standardized maximin designs")
  expect_error(approx_design(m, cand, constraints = design_constraints(moments = c(x = 0))),
               "'moments' is not available for pseudo-Bayesian designs")
  expect_error(approx_design(m, cand, constraints = design_constraints(cost = bc_cost,
                                                                       cost_weight = 1)),
               "'cost_weight' is not available for pseudo-Bayesian designs")
  expect_error(approx_design(m, cand, constraints = design_constraints(ridge = 1)),
               "'ridge' is not available")
  expect_error(approx_design(m, cand, constraints = design_constraints(cost = bc_cost, budget = 1,
                                                                       max_weight = 0.5)),
               "'budget' is below the least average cost")
  expect_error(approx_design(m, cand, constraints = design_constraints(cost = bc_cost, budget = 0.5)),
               "'budget' is below the cheapest candidate")
})

test_that("edge cases: every weight fixed, lower bounds on all, a budget just above the least cost", {
  x <- seq(-3, 3, length.out = 101)
  m <- glm_model(~ x, binomial(), bc_prior, weights = bc_pi)
  cost <- 1 + x^2
  cases <- list(
    list(con = design_constraints(max_weight = 1 / 101), lower = 0, upper = 1 / 101),
    list(con = design_constraints(min_weight = 0.005), lower = 0.005, upper = 1),
    list(con = design_constraints(min_weight = 0.002, max_weight = 0.2, cost = cost, budget = 2),
         lower = 0.002, upper = 0.2),
    list(con = design_constraints(cost = cost, budget = 1.0001), lower = 0, upper = 1),
    list(con = design_constraints(groups = rep(1:3, length.out = 101),
                                  group_totals = c(0.2, 0.3, 0.5), max_weight = 0.5 / 33),
         lower = 0, upper = 0.5 / 33))
  for (case in cases) for (crit in c("D", "A")) {
    d <- approx_design(m, data.frame(x = x), crit, constraints = case$con)
    w <- d$weights
    expect_true(d$optimal)
    expect_equal(sum(w), 1, tolerance = 1e-12)
    expect_true(all(w >= case$lower - 1e-12 & w <= case$upper + 1e-12))
    if (!is.null(case$con$budget)) expect_lte(sum(w * cost), case$con$budget * (1 + 1e-12))
    if (!is.null(case$con$groups))
      expect_equal(vapply(1:3, function(g) sum(w[rep(1:3, length.out = 101) == g]), 0),
                   c(0.2, 0.3, 0.5), tolerance = 1e-10)
  }
  # every weight at its bound: the equal design, and its certificate 1
  d <- approx_design(m, data.frame(x = x), constraints = design_constraints(max_weight = 1 / 101))
  expect_equal(d$weights, rep(1 / 101, 101))
  expect_equal(d$efficiency_bound, 1)
})
