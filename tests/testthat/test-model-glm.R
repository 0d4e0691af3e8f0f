# Locally optimal designs for generalised linear models: published optima
# (two-parameter logistic, Poisson log-linear), brute force for exact
# designs, the equivalence theorem recomputed in plain R, and the errors.

test_that("the rows of a GLM are sqrt(lambda) f(x) for the family's link and variance", {
  x <- c(-2, 0, 0.5, 3)
  cand <- data.frame(x = x)
  p <- pnorm(0.3 + 0.8 * x)
  cases <- list(
    list(glm_model(~ x, binomial(), c(0.3, 0.8)), logistic_rows(x, 0.3, 0.8)),
    list(glm_model(~ x, binomial(link = "probit"), c(0.3, 0.8)),
         dnorm(0.3 + 0.8 * x) / sqrt(p * (1 - p)) * cbind(1, x)),
    list(glm_model(~ x, binomial(link = "cloglog"), c(0.3, 0.8)), {
      eta <- 0.3 + 0.8 * x; mu <- 1 - exp(-exp(eta))
      exp(eta - exp(eta)) / sqrt(mu * (1 - mu)) * cbind(1, x) }),
    list(glm_model(~ x, "poisson", c(0.3, -0.8)), exp((0.3 - 0.8 * x) / 2) * cbind(1, x)),
    list(glm_model(~ x, Gamma(link = "log"), c(0.3, -0.8)), cbind(1, x)))
  for (case in cases)
    expect_equal(unname(information_rows(case[[1]], cand)), unname(case[[2]]), tolerance = 1e-7)
})

test_that("the two-parameter logistic D-optimal design sits where the predictor is +-1.5434", {
  # c maximises c^2 lambda(c)^2 (the determinant of a symmetric two-point
  # design), computed here on its own
  c_opt <- optimize(function(c) c * plogis(c) * (1 - plogis(c)), c(0, 5), maximum = TRUE,
                    tol = 1e-12)$maximum
  expect_equal(c_opt, 1.5434, tolerance = 1e-4)
  # raw units, badly scaled: eta = -3 + 0.02 dose (doses in the hundreds)
  a <- -3; b <- 0.02
  support <- (c(-c_opt, c_opt) - a) / b
  dose <- sort(c(seq(0, 400, length.out = 401), support))
  d <- approx_design(glm_model(~ dose, binomial(), c(a, b)), data.frame(dose = dose),
                     control = tight_control())
  expect_equal(weights_near(d, dose, support, step = 1), c(0.5, 0.5), tolerance = 1e-6)
  expect_true(d$optimal)
  X <- logistic_rows(dose, a, b)
  expect_lte(max_sensitivity(X, d$weights), 2 * (1 + 1e-6))
  # G-optimal design = D-optimal design (Kiefer and Wolfowitz 1960)
  g <- approx_design(glm_model(~ dose, binomial(), c(a, b)), data.frame(dose = dose), "G")
  expect_equal(g$value, 1 / 2, tolerance = 1e-5)
})

test_that("a region that cuts the logistic support: one point at the bound, weights 1/2", {
  # on [0.5, 3] with eta = x the symmetric support -1.54 is cut off; the
  # two-point design {0.5, x2} maximises lambda(0.5) lambda(x2) (x2 - 0.5)^2
  lam <- function(x) plogis(x) * (1 - plogis(x))
  x2 <- optimize(function(x) lam(x) * (x - 0.5)^2, c(0.5, 3), maximum = TRUE, tol = 1e-12)$maximum
  x <- sort(c(seq(0.5, 3, length.out = 251), x2))
  d <- approx_design(glm_model(~ x, binomial(), c(0, 1)), data.frame(x = x),
                     control = tight_control())
  expect_equal(weights_near(d, x, c(0.5, x2), step = 0.01), c(0.5, 0.5), tolerance = 1e-6)
  expect_true(d$optimal)
  # the equivalence theorem on a fine grid of the whole region, for the
  # returned weights
  fine <- seq(0.5, 3, length.out = 20001)
  M <- crossprod(logistic_rows(x, 0, 1) * sqrt(d$weights))
  Xf <- logistic_rows(fine, 0, 1)
  expect_lte(max(rowSums((Xf %*% solve(M)) * Xf)), 2 * (1 + 1e-6))
})

test_that("the Poisson log-linear D-optimal design is {0, 2/|b|} with weights 1/2", {
  # Ford, Torsney and Wu (1992): mu = exp(a + b x), b < 0, x >= 0
  b <- -0.4
  x <- seq(0, 20, by = 0.05)
  d <- approx_design(glm_model(~ x, poisson(), c(1.2, b)), data.frame(x = x),
                     control = tight_control())
  expect_equal(weights_near(d, x, c(0, 2 / abs(b)), step = 0.05), c(0.5, 0.5), tolerance = 1e-6)
  expect_true(d$optimal)
})

test_that("exact designs for a GLM equal brute force over every design of a small problem", {
  cand <- expand.grid(x = seq(-3, 3, by = 1.5), z = c(0, 1))
  m <- glm_model(~ x + z, binomial(link = "probit"), c(0.2, 0.9, -0.5))
  X <- information_rows(m, cand)
  for (n in c(3, 4)) {
    runs <- as.matrix(expand.grid(rep(list(seq_len(nrow(X))), n)))
    runs <- unique(t(apply(runs, 1, sort)))
    logdet <- apply(runs, 1, function(r) {
      v <- determinant(crossprod(X[r, , drop = FALSE]))
      if (v$sign > 0) v$modulus else -Inf })
    e <- exact_design(m, cand, n = n, restarts = 20)
    got <- determinant(crossprod(X[e$rows, , drop = FALSE]))$modulus
    expect_equal(as.numeric(got), max(logdet), tolerance = 1e-10)
  }
})

test_that("A, I, c and G designs of a GLM carry true certificates", {
  x <- seq(-4, 4, length.out = 161)
  m <- glm_model(~ x + I(x^2), binomial(), c(0.5, 1, -0.4))
  X <- information_rows(m, data.frame(x = x))
  for (crit in c("A", "I", "G")) {
    d <- approx_design(m, data.frame(x = x), crit)
    expect_true(d$optimal, info = crit)
  }
  # c-optimal for the slope (conic route: the optimum is singular): its
  # loss is c' M^+ c, the variance of the slope's estimate, and no larger
  # than that of the D-optimal design
  cvec <- c(0, 1, 0)
  dc <- approx_design(m, data.frame(x = x), "A", H = cvec, method = "conic")
  M <- crossprod(X * sqrt(dc$weights))
  e <- eigen(M, symmetric = TRUE)
  keep <- e$values > 1e-9 * e$values[1]
  pinv <- e$vectors[, keep] %*% (t(e$vectors[, keep]) / e$values[keep])
  expect_equal(dc$loss, drop(crossprod(cvec, pinv %*% cvec)), tolerance = 1e-5)
  dd <- approx_design(m, data.frame(x = x))
  expect_lt(dc$loss, drop(crossprod(cvec, solve(crossprod(X * sqrt(dd$weights)), cvec))))
})

test_that("GLM models are refused with a clear error naming the argument", {
  cand <- data.frame(x = seq(-1, 1, length.out = 11))
  expect_error(approx_design(glm_model(~ x, binomial(), c(0, 1, 2)), cand),
               "'coefficients' has 3 values per row, but the model has 2 parameters")
  expect_error(glm_model(~ x, binomial(), c(0, NA)), "'coefficients' has a missing")
  expect_error(glm_model(~ x, binomial(), data.frame(a = c(0, 1), b = c(1, NA))),
               "'coefficients' has a missing or non-finite value \\(row 2, 'b'")
  expect_error(glm_model(~ x, "nofamily", c(0, 1)), "'family' names no family function")
  expect_error(glm_model(~ x, list(family = "x"), c(0, 1)), "'family' must be a family object")
  expect_error(glm_model(~ x, structure(list(family = "odd", link = "x"), class = "family"),
                         c(0, 1)), "'family' \\(odd\\) is not supported")
  expect_error(approx_design(glm_model(~ x, binomial(link = "log"), c(0, 1)), cand),
               "'coefficients' give, with the binomial family and its 'log' link")
  expect_error(glm_model(y ~ x, binomial(), c(0, 1)), "'formula' must be a one-sided formula")
  expect_error(glm_model(~ x, binomial()), "'coefficients'.*must be given")
  expect_error(approx_design(glm_model(~ x, binomial(), c(z = 0, x = 1)), cand),
               "'coefficients' must name the model's 2 parameters")
  expect_error(exact_design(glm_model(~ x, binomial(), rbind(c(0, 1), c(0, 2))), cand, n = 3),
               "'model' has 2 rows of parameter values")
})
