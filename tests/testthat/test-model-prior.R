# prior_quadrature(): Gauss-Hermite and Gauss-Legendre rules against their
# tabulated three-point nodes and weights and against the known moments of
# the normal and uniform distributions, the product rule against
# independence, and its use as a prior of a pseudo-Bayesian design.

test_that("three-point rules are the tabulated ones", {
  # probabilists' Gauss-Hermite: 0, +-sqrt(3), weights 2/3, 1/6, 1/6;
  # Gauss-Legendre on [-1, 1]: 0, +-sqrt(3/5), weights (8/9, 5/9, 5/9) / 2
  h <- prior_quadrature(list(a = c(0, 1)), nodes = 3)
  expect_equal(h$a, c(-sqrt(3), 0, sqrt(3)), tolerance = 1e-12)
  expect_equal(attr(h, "weights"), c(1, 4, 1) / 6, tolerance = 1e-12)
  l <- prior_quadrature(list(a = c(-1, 1)), nodes = 3, type = "uniform")
  expect_equal(l$a, c(-sqrt(3 / 5), 0, sqrt(3 / 5)), tolerance = 1e-12)
  expect_equal(attr(l, "weights"), c(5, 8, 5) / 18, tolerance = 1e-12)
})

test_that("m-node rules give the moments up to degree 2m - 1 exactly", {
  # normal: E (mu + s Z)^k from E Z^2 = 1, E Z^4 = 3, E Z^6 = 15, odd zero
  z <- c(1, 0, 1, 0, 3, 0, 15, 0)
  cases <- expand.grid(m = c(1, 2, 4, 8), mu = c(-2, 25, 3e6), s = c(1e-3, 5, 2e5))
  for (i in seq_len(nrow(cases))) {
    m <- cases$m[i]; mu <- cases$mu[i]; s <- cases$s[i]
    q <- prior_quadrature(list(t = c(mu, s)), nodes = m)
    w <- attr(q, "weights")
    for (k in 0:min(7, 2 * m - 1)) {
      exact <- sum(choose(k, 0:k) * mu^(k - 0:k) * s^(0:k) * z[0:k + 1])
      # relative to the size of the terms (|mu| + s)^k that cancel
      expect_lte(abs(sum(w * q$t^k) - exact), 1e-12 * (abs(mu) + s)^k, label = paste(m, mu, s, k))
    }
  }
  # uniform on [a, b]: E X^k = (b^(k+1) - a^(k+1)) / ((k + 1) (b - a)),
  # written as sum_j a^j b^(k-j) / (k + 1) to avoid the cancellation
  for (ab in list(c(0, 1), c(-3, 7), c(1e-8, 3e-8), c(1e6, 1e6 + 10))) {
    for (m in c(1, 3, 6)) {
      q <- prior_quadrature(list(t = ab), nodes = m, type = "uniform")
      w <- attr(q, "weights")
      for (k in 0:(2 * m - 1))
        expect_equal(sum(w * q$t^k), sum(ab[1]^(0:k) * ab[2]^(k:0)) / (k + 1),
                     tolerance = 1e-12, label = paste(ab[1], m, k))
    }
  }
  # more nodes converge on a smooth non-polynomial moment: E exp(X)
  q <- prior_quadrature(list(t = c(0.5, 0.3)), nodes = 10)
  expect_equal(sum(attr(q, "weights") * exp(q$t)), exp(0.5 + 0.3^2 / 2), tolerance = 1e-12)
})

test_that("the product rule over parameters has the product moments", {
  q <- prior_quadrature(list(a = c(1, 2), b = c(0, 4), c = 7), nodes = c(3, 4, 9),
                        type = c("normal", "uniform", "normal"))
  w <- attr(q, "weights")
  expect_equal(nrow(q), 12)
  expect_equal(names(q), c("a", "b", "c"))
  expect_equal(sum(w), 1)
  expect_equal(sum(w * q$a^2 * q$b^3 * q$c), (1 + 4) * 4^3 / 4 * 7, tolerance = 1e-12)
  expect_equal(sum(w * q$a * q$b), 1 * 2, tolerance = 1e-12)
})

test_that("a quadrature prior is a pseudo-Bayesian design's prior with its weights", {
  q <- prior_quadrature(list(a = c(0, 0.5), b = c(0.5, 2)), nodes = 3,
                        type = c("normal", "uniform"))
  x <- seq(-4, 4, by = 0.25)
  m <- glm_model(~ x, binomial(), q)
  expect_equal(m$weights, attr(q, "weights"))
  d <- approx_design(m, data.frame(x = x))
  w <- attr(q, "weights")
  phi <- function(v) sum(w * vapply(seq_len(nrow(q)), function(s)
    log(det(crossprod(logistic_rows(x, q$a[s], q$b[s]) * sqrt(v)))), 0))
  expect_equal(criterion_value(d)[["value"]], exp(phi(d$weights) / 2), tolerance = 1e-8)
  # the equivalence theorem of the weighted average, recomputed here
  sens <- Reduce(`+`, lapply(seq_len(nrow(q)), function(s) {
    X <- logistic_rows(x, q$a[s], q$b[s])
    w[s] * rowSums((X %*% solve(crossprod(X * sqrt(d$weights)))) * X)
  }))
  expect_gte(exp(-(max(sens) - 2) / 2), 1 - 1e-6)
  nl <- nonlinear_model(~ e0 + emax * dose / (ed50 + dose),
                        prior_quadrature(list(e0 = 0, emax = 1, ed50 = c(25, 5)), nodes = 4))
  expect_equal(nrow(nl$values), 4)
  expect_equal(sum(nl$weights * nl$values[, "ed50"]^2), 25^2 + 5^2, tolerance = 1e-12)
})

test_that("bad rules are refused naming the argument", {
  expect_error(prior_quadrature(list(c(0, 1))), "'parameters' must be a named list")
  expect_error(prior_quadrature(list(a = c(0, -1))), "'parameters\\$a' must have a positive standard deviation")
  expect_error(prior_quadrature(list(a = c(2, 1)), type = "uniform"), "'parameters\\$a' must have lower < upper")
  expect_error(prior_quadrature(list(a = c(0, NA))), "'parameters\\$a' must be c\\(mean, sd\\)")
  expect_error(prior_quadrature(list(a = c(0, 1)), nodes = 2.5), "'nodes' must be whole numbers")
  expect_error(prior_quadrature(list(a = c(0, 1), b = 1), nodes = 1:3), "'nodes' must be whole numbers")
  expect_error(prior_quadrature(list(a = c(0, 1)), type = "gamma"), "'type' must be one of")
})
