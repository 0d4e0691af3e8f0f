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

test_that("constraints on a maximin design, unknown columns and budgets no design meets are refused", {
  cand <- data.frame(x = bc_x)
  m <- glm_model(~ x, binomial(), bc_prior)
  # (maximin designs take the bounds, budget, groups, equalities, moments,
  # ridge and prior: test-maximin.R)
  expect_error(approx_design(glm_model(~ x, binomial(), bc_prior, combine = "maximin"), cand,
                             constraints = design_constraints(cost = bc_cost, cost_weight = 1)),
               "'cost_weight' is not available for standardized maximin designs")
  expect_error(approx_design(m, cand, constraints = design_constraints(moments = c(b = 0))),
               "'moments' names 'b', not columns of the model matrix \\(\\(Intercept\\), x\\)")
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

# ---------------------------------------------------------------------------
# Side equalities (whole-number rows, moment targets) and added information
# (ridge, prior matrix), against a plain-R optimum: constrOptim's adaptive
# log barrier (Lange 1994) over w = w0 + Z u, Z a basis of the null space of
# the equality rows (the sum among them), with the gradient from R's solve().
# A moment target is the weighted mean of a column of the rows of
# information averaged over the draws.

# criterion and gradient in plain R, P added to each draw's information,
# the rows' columns times `scale` (P in those units): computed on the
# unscaled rows, M = S M0 S with S = diag(scale)
kb_rows <- function(x, prior, s, scale) logistic_rows(x, prior[s, 1], prior[s, 2]) * rep(scale, each = length(x))
kb_phi <- function(w, x, prior, pi, crit, P = 0, scale = c(1, 1)) {
  if (any(w < 0)) return(NaN)
  sum(vapply(seq_len(nrow(prior)), function(s) {
    M0 <- crossprod(kb_rows(x, prior, s, c(1, 1)) * sqrt(w)) + P / outer(scale, scale)
    pi[s] * if (crit == "D") as.numeric(determinant(M0)$modulus) + 2 * sum(log(scale))
            else sum(diag(solve(M0)) / scale^2)
  }, 0))
}
kb_grad <- function(w, x, prior, pi, crit, P = 0, scale = c(1, 1)) {
  g <- 0
  for (s in seq_len(nrow(prior))) {
    R <- kb_rows(x, prior, s, c(1, 1))
    Mi <- solve(crossprod(R * sqrt(w)) + P / outer(scale, scale))
    g <- g + pi[s] * if (crit == "D") rowSums((R %*% Mi) * R)
                     else -rowSums((R %*% Mi %*% diag(1 / scale^2) %*% Mi) * R)
  }
  g
}
# the objective minimised: -Phi (D) or Phi (A); with a price cw of the
# cost, minus the criterion value (D: Phi / p, A: 1 / Phi) less cw c'w
kb_objective <- function(w, x, prior, pi, crit, P, scale, cw, cost) {
  phi <- kb_phi(w, x, prior, pi, crit, P, scale)
  if (!(cw > 0)) return(if (crit == "D") -phi else phi)
  -((if (crit == "D") phi / 2 else 1 / phi) - cw * sum(cost * w))
}
kb_objective_grad <- function(w, x, prior, pi, crit, P, scale, cw, cost) {
  g <- kb_grad(w, x, prior, pi, crit, P, scale)
  if (!(cw > 0)) return(if (crit == "D") -g else g)
  phi <- kb_phi(w, x, prior, pi, crit, P, scale)
  -((if (crit == "D") g / 2 else -g / phi^2) - cw * cost)
}
kb_reference <- function(x, prior, pi, crit, A = NULL, w0, P = 0, upper = 1, scale = c(1, 1),
                         cw = 0, cost = 0) {
  A <- cbind(rep(1, length(x)), A)
  Z <- qr.Q(qr(A), complete = TRUE)[, -seq_len(qr(A)$rank), drop = FALSE]
  level <- abs(kb_objective(w0, x, prior, pi, crit, P, scale, cw, cost))
  at <- function(u) w0 + drop(Z %*% u)
  f <- function(u, mu) {
    w <- at(u)
    if (any(w <= 0) || any(w >= upper)) return(Inf)
    kb_objective(w, x, prior, pi, crit, P, scale, cw, cost) -
      mu * level * (sum(log(w)) + if (upper < 1) sum(log(upper - w)) else 0)
  }
  gr <- function(u, mu) {
    w <- at(u)
    drop(crossprod(Z, kb_objective_grad(w, x, prior, pi, crit, P, scale, cw, cost) -
                        mu * level * (1 / w - if (upper < 1) 1 / (upper - w) else 0)))
  }
  # a log barrier lowered stage by stage, each solved by BFGS from the last
  u <- numeric(ncol(Z))
  for (mu in 10^-(2:12))
    u <- optim(u, f, gr, mu = mu, method = "BFGS", control = list(reltol = 1e-15, maxit = 5000))$par
  w <- at(u)
  list(w = w, phi = kb_phi(w, x, prior, pi, crit, P, scale), Z = Z,
       objective = -kb_objective(w, x, prior, pi, crit, P, scale, cw, cost))
}

# alternating projections onto the rows' affine set and {w >= eps}
# (von Neumann): a point of the intersection, which meets the rows exactly
kb_interior <- function(A, b, eps = 0.005, start = rep(1 / nrow(A), nrow(A))) {
  A <- cbind(1, A); b <- c(1, b)
  w <- start
  for (it in 1:50000) {
    w <- w + drop(A %*% solve(crossprod(A), b - drop(crossprod(A, w))))
    if (all(w >= 0.9 * eps)) break
    w <- pmax(w, eps)
  }
  w
}
kb_x <- seq(-3, 3, length.out = 12)

# Poor feasible designs: random steps from w0 within the rows' null space
# (ref$Z), kept where `feasible` holds; the certificate of each must stay
# below its true efficiency against the plain-R optimum ref$phi.
kb_check_poor_designs <- function(G, con, crit, ref, w0, prior, P, sd, count, feasible,
                                  below_one = FALSE) {
  tried <- 0
  for (attempt in 1:1000) {
    if (tried == count) break
    w <- w0 + drop(ref$Z %*% rnorm(ncol(ref$Z), sd = sd))
    if (!feasible(w)) next
    tried <- tried + 1
    cert <- quorvel:::constrained_averaged_certificate(G, w, bc_pi, crit, con)
    eff <- bayes_efficiency(kb_phi(w, kb_x, prior, bc_pi, crit, P), ref$phi, crit)
    expect_lte(cert$bound, eff + 1e-9)
    if (below_one) expect_lt(eff, 1)
  }
  expect_equal(tried, count)
}
kb_mean_rows <- Reduce(`+`, lapply(1:3, function(s) bc_pi[s] * kb_rows(kb_x, bc_prior, s, c(1, 1))))
# an interior design whose moments and subset totals are the targets: the
# feasible set has an interior
kb_w0 <- local({ set.seed(11); w <- runif(12) + 0.5; w / sum(w) })
kb_P <- matrix(c(0.4, 0.1, 0.1, 0.2), 2)
kb_sub <- as.numeric(kb_x > 0.5)
kb_cases <- list(
  moment = list(con = design_constraints(moments = c(x = sum(kb_w0 * kb_mean_rows[, 2]))),
                A = kb_mean_rows[, 2, drop = FALSE]),
  moments2 = list(con = design_constraints(moments = sum(kb_w0 * kb_mean_rows[, 1]) * c(1, NA)),
                  A = kb_mean_rows[, 1, drop = FALSE]),
  equality = list(con = design_constraints(equality_coefs = cbind(kb_sub, 2 * (kb_x < -1)),
                                           equality_targets = c(sum(kb_w0 * kb_sub),
                                                                2 * sum(kb_w0[kb_x < -1]))),
                  A = cbind(kb_sub, 2 * (kb_x < -1))),
  ridge = list(con = design_constraints(ridge = 0.3), P = diag(0.3, 2)),
  prior = list(con = design_constraints(prior = kb_P), P = kb_P),
  mixed = list(con = design_constraints(moments = c(x = sum(kb_w0 * kb_mean_rows[, 2])),
                                        prior = kb_P, ridge = 0.1, max_weight = 0.3),
               A = kb_mean_rows[, 2, drop = FALSE], P = kb_P + diag(0.1, 2), upper = 0.3))

test_that("equalities, moments, ridge and prior reach the plain-R optimum, constraints met", {
  m <- glm_model(~ x, binomial(), bc_prior, weights = bc_pi)
  for (case in kb_cases) for (crit in c("D", "A")) {
    P <- case$P %||% 0
    ref <- kb_reference(kb_x, bc_prior, bc_pi, crit, case$A, kb_w0, P, case$upper %||% 1)
    d <- approx_design(m, data.frame(x = kb_x), crit, constraints = case$con)
    w <- d$weights
    expect_true(d$optimal)
    expect_equal(sum(w), 1, tolerance = 1e-12)
    expect_true(all(w >= 0 & w <= (case$upper %||% 1) + 1e-12))
    if (!is.null(case$A)) expect_equal(drop(crossprod(case$A, w)), drop(crossprod(case$A, kb_w0)),
                                       tolerance = 1e-10)
    expect_lte(d$max_violation, 1e-9)
    phi <- kb_phi(w, kb_x, bc_prior, bc_pi, crit, P)
    expect_equal(phi, ref$phi, tolerance = 1e-6)
    expect_equal(d$value, phi, tolerance = 1e-10)
    # the reference is no better than the bound allows
    expect_gte(bayes_efficiency(phi, ref$phi, crit), d$efficiency_bound - 1e-9)
  }
})

test_that("a prior of equal rows gives the locally optimal design under the same constraints", {
  guess <- c(0.5, 2)
  local <- glm_model(~ x, binomial(), guess)
  same <- glm_model(~ x, binomial(), rbind(guess, guess, guess), weights = c(0.2, 0.3, 0.5))
  cand <- data.frame(x = kb_x)
  rows <- logistic_rows(kb_x, guess[1], guess[2])
  for (nm in names(kb_cases)) for (crit in c("D", "A")) {
    case <- kb_cases[[nm]]
    con <- case$con
    # the moment targets of the local rows (those of the prior's mean rows
    # above are for another model)
    if (!is.null(con$moments)) con$moments[] <- sum(kb_w0 * rows[, 2])
    if (nm == "moments2") con$moments <- c(sum(kb_w0 * rows[, 1]), NA)
    a <- approx_design(local, cand, crit, constraints = con)
    b <- approx_design(same, cand, crit, constraints = con)
    expect_true(a$optimal)
    expect_true(b$optimal)
    f <- function(w) {
      M <- crossprod(rows * sqrt(w)) + (case$P %||% 0)
      if (crit == "D") as.numeric(determinant(M)$modulus) else sum(diag(solve(M)))
    }
    expect_equal(f(b$weights), f(a$weights), tolerance = 1e-6)
    expect_lte(b$max_violation, 1e-9)
  }
})

test_that("the certificate of poor feasible designs under equalities and a prior is a true bound", {
  m <- glm_model(~ x, binomial(), bc_prior, weights = bc_pi)
  G <- quorvel:::model_row_array(m, data.frame(x = kb_x))
  set.seed(7)
  for (nm in c("moment", "equality", "prior", "mixed")) for (crit in c("D", "A")) {
    case <- kb_cases[[nm]]
    P <- case$P %||% 0
    ref <- kb_reference(kb_x, bc_prior, bc_pi, crit, case$A, kb_w0, P, case$upper %||% 1)
    con <- quorvel:::resolve_robust_constraints(case$con, G, m)
    # random steps within the equalities from the interior design
    kb_check_poor_designs(G, con, crit, ref, kb_w0, bc_prior, P, 0.03, 5,
                          function(w) all(w >= 0) && all(w <= (case$upper %||% 1)),
                          below_one = TRUE)
  }
})

test_that("columns at 1e-8 and 1e8: moments and a prior in the user's units", {
  # x at scale f with slope b / f: the rows' second column times f, the
  # moment of that column times f, the prior S P S with S = diag(1, f)
  for (f in c(1e-8, 1e8)) for (crit in c("D", "A")) {
    prior <- cbind(bc_prior[, 1], bc_prior[, 2] / f)
    m <- glm_model(~ z, binomial(), prior, weights = bc_pi)
    S <- diag(c(1, f))
    con <- design_constraints(moments = c(z = f * sum(kb_w0 * kb_mean_rows[, 2])),
                              prior = S %*% kb_P %*% S, max_weight = 0.3)
    d <- approx_design(m, data.frame(z = kb_x * f), crit, constraints = con)
    expect_true(d$optimal)
    # the reference in the user's units (A is not invariant to the
    # columns' scale: its optimum is that of the scaled problem)
    ref <- kb_reference(kb_x, bc_prior, bc_pi, crit, kb_mean_rows[, 2, drop = FALSE], kb_w0,
                        S %*% kb_P %*% S, 0.3, scale = c(1, f))
    phi <- kb_phi(d$weights, kb_x, bc_prior, bc_pi, crit, S %*% kb_P %*% S, scale = c(1, f))
    expect_equal(phi, ref$phi, tolerance = 1e-6)
    expect_gte(bayes_efficiency(phi, ref$phi, crit), d$efficiency_bound - 1e-9)
    expect_equal(sum(d$weights * kb_mean_rows[, 2]), sum(kb_w0 * kb_mean_rows[, 2]),
                 tolerance = 1e-9)
    expect_lte(max(d$weights), 0.3 + 1e-12)
    expect_equal(d$value, phi, tolerance = 1e-8)
  }
})

test_that("moments on 121 candidates: the working set reaches the target, certificate honest", {
  x <- seq(-3, 3, length.out = 121)
  m <- glm_model(~ x, binomial(), bc_prior, weights = bc_pi)
  mean_rows <- Reduce(`+`, lapply(1:3, function(s) bc_pi[s] * kb_rows(x, bc_prior, s, c(1, 1))))
  target <- 0.35 * max(mean_rows[, 2])
  con <- design_constraints(moments = c(x = target), ridge = 0.05,
                            groups = x > 1, group_totals = c(`FALSE` = 0.8, `TRUE` = 0.2))
  set.seed(9)
  for (crit in c("D", "A")) {
    d <- approx_design(m, data.frame(x = x), crit, constraints = con)
    expect_true(d$optimal)
    w <- d$weights
    expect_equal(sum(w * mean_rows[, 2]), target, tolerance = 1e-9)
    expect_equal(sum(w[x > 1]), 0.2, tolerance = 1e-10)
    phi <- kb_phi(w, x, bc_prior, bc_pi, crit, diag(0.05, 2))
    # mixtures with random designs that meet the constraints: none beats
    # the bound
    A <- cbind(as.numeric(x > 1), mean_rows[, 2])
    checked <- 0
    for (k in 1:10) {
      r <- runif(121)
      o <- kb_interior(A, c(0.2, target), eps = 1e-4, start = r / sum(r))
      if (any(o < 0) || max(abs(crossprod(A, o) - c(0.2, target))) > 1e-12) next
      t <- runif(1, 0.05, 0.5)
      v <- (1 - t) * w + t * o
      checked <- checked + 1
      e <- bayes_efficiency(phi, kb_phi(v, x, bc_prior, bc_pi, crit, diag(0.05, 2)), crit)
      expect_gte(e, d$efficiency_bound - 1e-9)
    }
    expect_gte(checked, 8)
  }
})

test_that("side equalities no weights meet within the bounds are reported, not certified", {
  m <- glm_model(~ x, binomial(), bc_prior, weights = bc_pi)
  # the last candidate alone must carry 0.5, above max_weight
  con <- design_constraints(equality_coefs = as.numeric(seq_along(kb_x) == 12),
                            equality_targets = 0.5, max_weight = 0.3)
  expect_warning(d <- approx_design(m, data.frame(x = kb_x), constraints = con),
                 "no weights meeting the side equalities")
  expect_false(d$optimal)
  expect_gt(d$max_violation, 1e-3)
  expect_equal(d$max_violation, abs(d$weights[12] - 0.5), tolerance = 1e-9)
})

test_that("a price of cost: the plain-R optimum of the criterion less cost_weight times the cost", {
  # the locally optimal route's meaning: D (1/p) sum pi log det - cw c'w,
  # A 1 / sum pi tr M^-1 - cw c'w; no efficiency, the objective's gap certified
  m <- glm_model(~ x, binomial(), bc_prior, weights = bc_pi)
  cost <- 1 + (kb_x + 3) / 2
  cases <- list(list(cw = 0.05), list(cw = 0.4),
                list(cw = 0.2, con = list(moments = c(x = sum(kb_w0 * kb_mean_rows[, 2])),
                                          ridge = 0.1, max_weight = 0.4),
                     A = kb_mean_rows[, 2, drop = FALSE], P = diag(0.1, 2), upper = 0.4))
  for (case in cases) for (crit in c("D", "A")) {
    con <- do.call(design_constraints, c(list(cost = cost, cost_weight = case$cw), case$con))
    d <- approx_design(m, data.frame(x = kb_x), crit, constraints = con)
    P <- case$P %||% 0
    ref <- kb_reference(kb_x, bc_prior, bc_pi, crit, case$A, kb_w0, P, case$upper %||% 1,
                        cw = case$cw, cost = cost)
    F <- -kb_objective(d$weights, kb_x, bc_prior, bc_pi, crit, P, c(1, 1), case$cw, cost)
    # within 1e-6 of the terms' size
    size <- if (crit == "D") 1 else 1 / ref$phi + case$cw * sum(cost * ref$w)
    expect_lte(abs(F - ref$objective), 1e-6 * size)
    expect_identical(d$status, "pseudo-Bayesian converged")
    expect_true(is.na(d$efficiency_bound) && is.na(d$optimal))
    expect_match(d$bound_note, "the objective includes the cost")
    gap <- as.numeric(sub(".*certified within ([^ ]+) of.*", "\\1", d$bound_note))
    expect_lte(ref$objective - F, gap * (1 + 1e-6) + 1e-12)
    expect_lte(d$max_violation, 1e-9)
    expect_equal(d$cost, sum(d$weights * cost))
  }
  # one row: the locally optimal design's objective
  guess <- c(0.5, 2)
  rows <- logistic_rows(kb_x, guess[1], guess[2])
  for (crit in c("D", "A")) {
    con <- design_constraints(cost = cost, cost_weight = 0.2, ridge = 0.1)
    a <- approx_design(glm_model(~ x, binomial(), guess), data.frame(x = kb_x), crit,
                       constraints = con)
    b <- approx_design(glm_model(~ x, binomial(), rbind(guess, guess)), data.frame(x = kb_x),
                       crit, constraints = con)
    F <- function(w) {
      M <- crossprod(rows * sqrt(w)) + diag(0.1, 2)
      (if (crit == "D") as.numeric(determinant(M)$modulus) / 2 else 1 / sum(diag(solve(M)))) -
        0.2 * sum(cost * w)
    }
    expect_lte(abs(F(b$weights) - F(a$weights)), 1e-6)
  }
})

# Orthogonal pairs on every draw: sum_k w_k g_ski g_skj = -P_ij for each
# draw s, against the plain-R optimum under those S rows, from an interior
# design that meets them (the least-norm correction of equal weights).
kb_ortho_prior <- rbind(c(0.5, 1), c(-0.3, 2), c(0.2, 1.5))
# A design under correlation limits `limit` on every row (0: orthogonal):
# optimal, within the limits and the rows on the returned weights, its value
# the plain-R optimum ref$phi, its bound at most its true efficiency; and
# poor feasible designs' certificates below their efficiency.
kb_check_limited_design <- function(m, cand, crit, con, limit, ref, w0, P, seed, feasible) {
  d <- approx_design(m, cand, crit, constraints = con)
  expect_true(d$optimal)
  expect_lte(max(kb_correlations(d$weights, kb_x, kb_ortho_prior, P)), limit + 1e-9)
  expect_lte(d$max_violation, 1e-9)
  phi <- kb_phi(d$weights, kb_x, kb_ortho_prior, bc_pi, crit, P)
  expect_equal(phi, ref$phi, tolerance = 1e-6)
  expect_gte(bayes_efficiency(phi, ref$phi, crit), d$efficiency_bound - 1e-9)
  G <- quorvel:::model_row_array(m, cand)
  rc <- quorvel:::resolve_robust_constraints(con, G, m)
  set.seed(seed)
  kb_check_poor_designs(G, rc, crit, ref, w0, kb_ortho_prior, P, 0.003, 4, feasible)
}

kb_ortho_rows <- function(x, prior, P = 0) {
  A <- sapply(seq_len(nrow(prior)), function(s) {
    R <- kb_rows(x, prior, s, c(1, 1))
    R[, 1] * R[, 2]
  })
  A
}
kb_correlations <- function(w, x, prior, P = 0) {
  vapply(seq_len(nrow(prior)), function(s) {
    M <- crossprod(kb_rows(x, prior, s, c(1, 1)) * sqrt(w)) + P
    abs(M[1, 2]) / sqrt(M[1, 1] * M[2, 2])
  }, 0)
}

test_that("orthogonal pairs hold on every draw and reach the plain-R optimum", {
  m <- glm_model(~ x, binomial(), kb_ortho_prior, weights = bc_pi)
  cand <- data.frame(x = kb_x)
  A <- kb_ortho_rows(kb_x, kb_ortho_prior)
  for (P in list(0, matrix(c(0.3, 0.01, 0.01, 0.2), 2))) for (crit in c("D", "A")) {
    b <- rep(-if (is.matrix(P)) P[1, 2] else 0, 3)
    w0 <- kb_interior(A, b)
    # (an interior design on the rows: the problem is feasible)
    expect_true(all(w0 > 0))
    expect_lte(max(abs(crossprod(A, w0) - b)), 1e-12)
    con <- if (is.matrix(P)) design_constraints(orthogonal = list(c("(Intercept)", "x")), prior = P)
           else design_constraints(max_correlation = 5e-5)  # below 1e-4: orthogonality
    ref <- kb_reference(kb_x, kb_ortho_prior, bc_pi, crit, A, w0, P)
    # (poor designs within the rows)
    kb_check_limited_design(m, cand, crit, con, 0, ref, w0, P, seed = 2,
                            feasible = function(w) all(w >= 0))
  }
})

test_that("orthogonality: equal rows give the local design; a violating design is reported", {
  guess <- c(0.4, 1.3)
  cand <- data.frame(x = kb_x)
  rows <- logistic_rows(kb_x, guess[1], guess[2])
  con <- design_constraints(orthogonal = c(1, 2), ridge = 0.1)
  for (crit in c("D", "A")) {
    a <- approx_design(glm_model(~ x, binomial(), guess), cand, crit, constraints = con)
    b <- approx_design(glm_model(~ x, binomial(), rbind(guess, guess)), cand, crit,
                       constraints = con)
    expect_true(b$optimal)
    f <- function(w) {
      M <- crossprod(rows * sqrt(w)) + diag(0.1, 2)
      if (crit == "D") as.numeric(determinant(M)$modulus) else sum(diag(solve(M)))
    }
    expect_equal(f(b$weights), f(a$weights), tolerance = 1e-6)
  }
  # the check reads every draw: equal weights are far from orthogonal
  m <- glm_model(~ x, binomial(), kb_ortho_prior)
  G <- quorvel:::model_row_array(m, cand)
  rc <- quorvel:::resolve_robust_constraints(design_constraints(orthogonal = c(1, 2)), G, m)
  w <- rep(1 / 12, 12)
  v <- quorvel:::robust_violations(w, rc, G, rep(1 / 3, 3))
  expect_equal(unname(v["orthogonal"]), max(kb_correlations(w, kb_x, kb_ortho_prior)))
})

test_that("orthogonality with columns at 1e-8 and 1e8: the D optimum of the unscaled problem", {
  A <- kb_ortho_rows(kb_x, kb_ortho_prior)
  w0 <- kb_interior(A, rep(0, 3))
  ref <- kb_reference(kb_x, kb_ortho_prior, bc_pi, "D", A, w0)
  for (f in c(1e-8, 1e8)) {
    prior <- cbind(kb_ortho_prior[, 1], kb_ortho_prior[, 2] / f)
    m <- glm_model(~ z, binomial(), prior, weights = bc_pi)
    d <- approx_design(m, data.frame(z = kb_x * f), "D",
                       constraints = design_constraints(orthogonal = c(1, 2)))
    expect_true(d$optimal)
    # D and orthogonality do not depend on the columns' scale
    expect_equal(kb_phi(d$weights, kb_x, kb_ortho_prior, bc_pi, "D"), ref$phi, tolerance = 1e-6)
    expect_lte(max(kb_correlations(d$weights, kb_x, kb_ortho_prior)), 1e-9)
  }
})

# Correlation limits on every draw, |M_s,12 + P_12| <= f sqrt(...), against
# a plain-R optimum with a log barrier on f^2 M_11 M_22 - M_12^2 per draw
# (the same BFGS stages as kb_reference()), from a design orthogonal on
# every draw (strictly inside every limit).
kb_corr_reference <- function(x, prior, pi, crit, f, w0, P = 0) {
  Z <- qr.Q(qr(cbind(rep(1, length(x)))), complete = TRUE)[, -1, drop = FALSE]
  level <- abs(kb_phi(w0, x, prior, pi, crit, P))
  sgn <- if (crit == "D") -1 else 1
  rows <- lapply(seq_len(nrow(prior)), function(s) kb_rows(x, prior, s, c(1, 1)))
  slack <- function(w) vapply(rows, function(R) {
    M <- crossprod(R * sqrt(w)) + P
    f^2 * M[1, 1] * M[2, 2] - M[1, 2]^2
  }, 0)
  slack_grad <- function(w) vapply(rows, function(R) {
    M <- crossprod(R * sqrt(w)) + P
    f^2 * (R[, 1]^2 * M[2, 2] + M[1, 1] * R[, 2]^2) - 2 * M[1, 2] * R[, 1] * R[, 2]
  }, numeric(length(w)))
  at <- function(u) w0 + drop(Z %*% u)
  fn <- function(u, mu) {
    w <- at(u)
    if (any(w <= 0)) return(Inf)
    q <- slack(w)
    if (any(q <= 0)) return(Inf)
    sgn * kb_phi(w, x, prior, pi, crit, P) - mu * level * (sum(log(w)) + sum(log(q)))
  }
  gr <- function(u, mu) {
    w <- at(u)
    q <- slack(w)
    drop(crossprod(Z, sgn * kb_grad(w, x, prior, pi, crit, P) -
                        mu * level * (1 / w + drop(slack_grad(w) %*% (1 / q)))))
  }
  u <- numeric(ncol(Z))
  for (mu in 10^-(2:12))
    u <- optim(u, fn, gr, mu = mu, method = "BFGS", control = list(reltol = 1e-15, maxit = 5000))$par
  w <- at(u)
  list(w = w, phi = kb_phi(w, x, prior, pi, crit, P), Z = Z, slack = slack)
}

test_that("correlation limits hold on every draw and reach the plain-R optimum", {
  m <- glm_model(~ x, binomial(), kb_ortho_prior, weights = bc_pi)
  cand <- data.frame(x = kb_x)
  A <- kb_ortho_rows(kb_x, kb_ortho_prior)
  for (case in list(list(f = 0.1, P = 0), list(f = 0.3, P = matrix(c(0.3, 0.01, 0.01, 0.2), 2))))
    for (crit in c("D", "A")) {
      P <- case$P
      w0 <- kb_interior(A, rep(-if (is.matrix(P)) P[1, 2] else 0, 3))
      expect_true(all(w0 > 0))
      con <- if (is.matrix(P)) design_constraints(max_correlation = case$f, prior = P)
             else design_constraints(max_correlation = case$f)
      ref <- kb_corr_reference(kb_x, kb_ortho_prior, bc_pi, crit, case$f, w0, P)
      # (poor designs inside the limits)
      kb_check_limited_design(m, cand, crit, con, case$f, ref, w0, P, seed = 4,
                              feasible = function(w) all(w >= 0) && all(ref$slack(w) > 0))
    }
})

test_that("correlation limits: equal rows give the local design; 1e-8 / 1e8 columns; 151 candidates", {
  guess <- c(0.4, 1.3)
  cand <- data.frame(x = kb_x)
  rows <- logistic_rows(kb_x, guess[1], guess[2])
  for (lim in c(0.05, 0.2)) for (crit in c("D", "A")) {
    con <- design_constraints(max_correlation = lim)
    a <- approx_design(glm_model(~ x, binomial(), guess), cand, crit, constraints = con)
    b <- approx_design(glm_model(~ x, binomial(), rbind(guess, guess)), cand, crit,
                       constraints = con)
    expect_true(a$optimal && b$optimal)
    f <- function(w) {
      M <- crossprod(rows * sqrt(w))
      if (crit == "D") as.numeric(determinant(M)$modulus) else sum(diag(solve(M)))
    }
    expect_equal(f(b$weights), f(a$weights), tolerance = 1e-6)
  }
  # D and correlations do not depend on the columns' scale
  A <- kb_ortho_rows(kb_x, kb_ortho_prior)
  ref <- kb_corr_reference(kb_x, kb_ortho_prior, bc_pi, "D", 0.1, kb_interior(A, rep(0, 3)))
  for (f in c(1e-8, 1e8)) {
    prior <- cbind(kb_ortho_prior[, 1], kb_ortho_prior[, 2] / f)
    m <- glm_model(~ z, binomial(), prior, weights = bc_pi)
    d <- approx_design(m, data.frame(z = kb_x * f), "D",
                       constraints = design_constraints(max_correlation = 0.1))
    expect_true(d$optimal)
    expect_equal(kb_phi(d$weights, kb_x, kb_ortho_prior, bc_pi, "D"), ref$phi, tolerance = 1e-6)
    expect_lte(max(kb_correlations(d$weights, kb_x, kb_ortho_prior)), 0.1 + 1e-9)
  }
  # the working set: limits met on every draw, no random design within
  # them beats the bound
  x <- seq(-3, 3, length.out = 151)
  m <- glm_model(~ x, binomial(), kb_ortho_prior, weights = bc_pi)
  d <- approx_design(m, data.frame(x = x), "D",
                     constraints = design_constraints(max_correlation = 0.1, max_weight = 0.3))
  expect_true(d$optimal)
  expect_lte(max(kb_correlations(d$weights, x, kb_ortho_prior)), 0.1 + 1e-9)
  expect_lte(max(d$weights), 0.3 + 1e-12)
  phi <- kb_phi(d$weights, x, kb_ortho_prior, bc_pi, "D")
  # mixtures with random designs orthogonal on every draw (inside the
  # limits, whose cones are convex)
  A <- kb_ortho_rows(x, kb_ortho_prior)
  set.seed(8)
  checked <- 0
  for (k in 1:15) {
    r <- runif(151)
    o <- kb_interior(A, rep(0, 3), eps = 1e-4, start = r / sum(r))
    v <- (1 - runif(1, 0.05, 0.5)) * d$weights
    v <- v + (1 - sum(v)) * o
    if (any(v < 0) || max(v) > 0.3 || max(kb_correlations(v, x, kb_ortho_prior)) > 0.1) next
    checked <- checked + 1
    expect_gte(bayes_efficiency(phi, kb_phi(v, x, kb_ortho_prior, bc_pi, "D"), "D"),
               d$efficiency_bound - 1e-9)
  }
  expect_gte(checked, 10)
})

test_that("correlation limits where no design is orthogonal: the cones' phase one", {
  # x > 0: M_12 > 0 on every draw, so no design is orthogonal; equal
  # weights are outside the limit 0.5, the two end points inside it
  x <- seq(0.1, 3, length.out = 12)
  m <- glm_model(~ x, binomial(), kb_ortho_prior, weights = bc_pi)
  ends <- c(0.5, rep(0, 10), 0.5)
  expect_gt(min(kb_correlations(rep(1 / 12, 12), x, kb_ortho_prior)), 0.5)
  w0 <- 0.95 * ends + 0.05 / 12
  expect_lt(max(kb_correlations(w0, x, kb_ortho_prior)), 0.5)
  for (crit in c("D", "A")) {
    d <- approx_design(m, data.frame(x = x), crit,
                       constraints = design_constraints(max_correlation = 0.5))
    expect_true(d$optimal)
    expect_lte(max(kb_correlations(d$weights, x, kb_ortho_prior)), 0.5 + 1e-9)
    ref <- kb_corr_reference(x, kb_ortho_prior, bc_pi, crit, 0.5, w0)
    phi <- kb_phi(d$weights, x, kb_ortho_prior, bc_pi, crit)
    expect_equal(phi, ref$phi, tolerance = 1e-6)
    expect_gte(bayes_efficiency(phi, ref$phi, crit), d$efficiency_bound - 1e-9)
  }
  # orthogonality itself cannot be met: reported, not certified
  expect_warning(o <- approx_design(m, data.frame(x = x),
                                    constraints = design_constraints(orthogonal = c(1, 2))),
                 "no weights meeting the side equalities")
  expect_false(o$optimal)
  expect_equal(o$max_violation, max(kb_correlations(o$weights, x, kb_ortho_prior)),
               tolerance = 1e-9)
})

test_that("a design made with a ridge or prior reports the values and efficiencies of that criterion", {
  # plain R: sum_s pi_s log det(M_s(w) + P) over p, the rows of information
  # of the logistic model at each row of coefficients
  x <- seq(-3, 3, length.out = 13)
  cand <- data.frame(x = x)
  m <- glm_model(~ x, binomial(), bc_prior, weights = bc_pi)
  plain_log <- function(w, P) sum(vapply(seq_along(bc_pi), function(s) {
    R <- logistic_rows(x, bc_prior[s, 1], bc_prior[s, 2])
    bc_pi[s] * determinant(crossprod(R * sqrt(w)) + P, logarithm = TRUE)$modulus[[1]]
  }, 0)) / 2
  plain_a <- function(w, P) sum(vapply(seq_along(bc_pi), function(s) {
    R <- logistic_rows(x, bc_prior[s, 1], bc_prior[s, 2])
    bc_pi[s] * sum(diag(solve(crossprod(R * sqrt(w)) + P)))
  }, 0))
  P <- matrix(c(0.6, 0.1, 0.1, 0.3), 2)
  cases <- list(ridge = list(con = design_constraints(ridge = 0.5), P = diag(0.5, 2)),
                prior = list(con = design_constraints(prior = P), P = P))
  for (case in cases) {
    plain <- approx_design(m, cand, "D")
    made <- approx_design(m, cand, "D", constraints = case$con)
    expect_equal(criterion_value(made)[[1]], exp(plain_log(made$weights, case$P)),
                 tolerance = 1e-9)
    # the plain design judged by the criterion with P: at most 1, by plain R
    e <- efficiency(plain, made)
    expect_equal(e, exp(plain_log(plain$weights, case$P) - plain_log(made$weights, case$P)),
                 tolerance = 1e-9)
    expect_lte(e, 1 + 1e-9)
    # and the other way round, by the plain criterion
    expect_equal(efficiency(made, plain),
                 exp(plain_log(made$weights, 0 * P) - plain_log(plain$weights, 0 * P)),
                 tolerance = 1e-9)
    r <- round_design(made, 10)
    expect_equal(criterion_value(r)[[1]], exp(plain_log(tabulate(r$rows, 13) / 10, case$P)),
                 tolerance = 1e-9)
    a <- approx_design(m, cand, "A", constraints = case$con)
    expect_equal(criterion_value(a)[[1]], 1 / plain_a(a$weights, case$P), tolerance = 1e-9)
  }
})
