# Evaluation of designs for GLMs and nonlinear models: standard errors and
# the delta method against R's solve() on rows written by hand, power by
# simulation against the normal approximation and its seed, efficiencies
# under a prior against the averaged criterion computed here.

test_that("standard errors, correlations and the delta method match plain R", {
  cand <- data.frame(dose = c(0, 10, 25, 60, 150))
  runs <- data.frame(dose = c(0, 0, 25, 25, 150, 150, 60))
  m <- nonlinear_model(~ e0 + emax * dose / (ed50 + dose), c(e0 = 1, emax = 2, ed50 = 25))
  g <- function(d) cbind(1, d / (25 + d), -2 * d / (25 + d)^2)
  V <- solve(crossprod(g(runs$dose))) * 0.3^2
  ev <- evaluate_model_design(runs, m, sigma = 0.3, functions = list(ratio = ~ emax / ed50))
  expect_equal(ev$parameters$se, sqrt(diag(V)), tolerance = 1e-10)
  expect_equal(unname(ev$correlation), unname(cov2cor(V)), tolerance = 1e-10)
  grad <- c(0, 1 / 25, -2 / 25^2)
  expect_equal(ev$functions$se, sqrt(drop(grad %*% V %*% grad)), tolerance = 1e-10)
  # an approximate design stands for n runs spread by its weights
  d <- approx_design(m, cand)
  ev2 <- evaluate_design(d, n = 30)
  M <- 30 * crossprod(g(cand$dose) * sqrt(d$weights))
  expect_equal(ev2$parameters$se, sqrt(diag(solve(M))), tolerance = 1e-8)
})

test_that("the power of a GLM's Wald tests by simulation is reproducible and near theory", {
  m <- glm_model(~ x, binomial(), c(0, 0.8))
  runs <- data.frame(x = rep(c(-2, 2), 40))
  a <- evaluate_model_design(runs, m, nsim = 300, seed = 7)
  b <- evaluate_model_design(runs, m, nsim = 300, seed = 7)
  expect_identical(a$parameters$power, b$parameters$power)
  z <- 0.8 / a$parameters$se[2]
  theory <- pnorm(z - qnorm(0.975)) + pnorm(-z - qnorm(0.975))
  expect_lt(abs(a$parameters$power[2] - theory), 0.08)
  # the caller's random numbers are left alone
  set.seed(3); u <- runif(1); set.seed(3)
  evaluate_model_design(runs, m, nsim = 5)
  expect_identical(runif(1), u)
  expect_error(evaluate_model_design(runs, nonlinear_model(~ a * x, c(a = 1)), nsim = 5),
               "'nsim' \\(power by simulation\\) is for GLMs only")
  expect_error(evaluate_model_design(runs, m, functions = list(f = ~ zz * 2)),
               "'functions' entry 'f' uses 'zz'")
})

test_that("efficiencies under a prior are ratios of the averaged criterion computed here", {
  set.seed(4)
  x <- seq(-3, 3, by = 0.1)
  prior <- data.frame(a = rnorm(30, 0, 0.5), b = runif(30, 0.5, 2))
  bayes <- approx_design(glm_model(~ x, binomial(), prior), data.frame(x = x))
  local <- approx_design(glm_model(~ x, binomial(), c(0, 1)), data.frame(x = x))
  phi <- function(w) mean(vapply(1:30, function(s)
    log(det(crossprod(logistic_rows(x, prior$a[s], prior$b[s]) * sqrt(w)))), 0))
  expect_equal(efficiency(local, bayes), exp((phi(local$weights) - phi(bayes$weights)) / 2),
               tolerance = 1e-8)
  expect_lte(efficiency(local, bayes), 1)
  expect_equal(efficiency(bayes, local), 1 / efficiency(local, bayes), tolerance = 1e-10)
  expect_error(efficiency(bayes), "'reference' must be given")
  # two robust designs are compared under the reference's criterion: under
  # its own prior the certified pseudo-Bayesian design is not beaten
  mm <- approx_design(glm_model(~ x, binomial(), rbind(c(0, 0.5), c(0, 2)), combine = "maximin"),
                      data.frame(x = x))
  expect_equal(efficiency(mm, bayes), exp((phi(mm$weights) - phi(bayes$weights)) / 2),
               tolerance = 1e-8)
  expect_lte(efficiency(mm, bayes), 1)
})

test_that("likelihood-ratio power matches its chi-squared theory and the Wald power", {
  # two groups of 40 at x = -2, 2: the LR and Wald tests of the slope have
  # the same local power against the normal approximation
  m <- glm_model(~ x, binomial(), c(0, 0.4))
  runs <- data.frame(x = rep(c(-2, 2), 40))
  lr <- evaluate_model_design(runs, m, nsim = 400, seed = 2, test = "lr")
  z <- 0.4 / lr$parameters$se[2]
  theory <- pnorm(z - qnorm(0.975)) + pnorm(-z - qnorm(0.975))
  expect_lt(abs(lr$parameters$power[2] - theory), 0.08)
  # the intercept is 0: both tests hold their level
  expect_lt(abs(lr$parameters$power[1] - 0.05), 0.04)
  wald <- evaluate_model_design(runs, m, nsim = 400, seed = 2, test = "wald")
  expect_lt(abs(lr$parameters$power[2] - wald$parameters$power[2]), 0.06)
  expect_error(evaluate_model_design(runs, m, nsim = 5, test = "score"),
               "'test' must be one of \"wald\", \"lr\"")
})

test_that("simulated power is the same whatever the future plan, and leaves the caller's stream", {
  skip_if_not_installed("future.apply")
  m <- glm_model(~ x, poisson(), c(0.5, 0.3))
  runs <- data.frame(x = rep(c(-1, 0, 1), 6))
  # 250 experiments: chunks of 100, 100, 50 on their own streams
  saved <- options(quorvel.future = FALSE)
  no_future <- evaluate_model_design(runs, m, nsim = 250, seed = 9, test = "lr")
  options(saved)
  # the progress bar (when progressr is installed) changes no number
  if (requireNamespace("progressr", quietly = TRUE)) {
    saved <- options(quorvel.future = FALSE, quorvel.progress = TRUE)
    with_bar <- evaluate_model_design(runs, m, nsim = 250, seed = 9, test = "lr")
    options(saved)
    expect_identical(with_bar$parameters$power, no_future$parameters$power)
  }
  old <- future::plan(future::multisession, workers = 2)
  on.exit(future::plan(old), add = TRUE)
  set.seed(5); u <- runif(2); set.seed(5)
  on_workers <- evaluate_model_design(runs, m, nsim = 250, seed = 9, test = "lr")
  expect_identical(runif(2), u)
  expect_identical(on_workers$parameters$power, no_future$parameters$power)
  # the first chunk by hand: 100 responses on the first L'Ecuyer-CMRG
  # stream after the seed, each tested by glm() and drop1()
  first <- evaluate_model_design(runs, m, nsim = 100, seed = 9, test = "lr")
  saved <- if (exists(".Random.seed", globalenv())) get(".Random.seed", globalenv())
  set.seed(9, kind = "Mersenne-Twister", normal.kind = "Inversion", sample.kind = "Rejection")
  set.seed(sample.int(.Machine$integer.max, 1L), kind = "L'Ecuyer-CMRG")
  mu <- exp(0.5 + 0.3 * runs$x)
  p <- mean(vapply(1:100, function(i) {
    y <- rpois(18, mu)
    drop1(glm(y ~ x, poisson(), data = runs), test = "LRT")[2, "Pr(>Chi)"] < 0.05
  }, logical(1)))
  RNGkind("Mersenne-Twister", "Inversion", "Rejection")
  if (!is.null(saved)) assign(".Random.seed", saved, globalenv())
  expect_equal(first$parameters$power[2], p)
})
