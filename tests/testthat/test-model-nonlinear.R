# Locally D-optimal designs for nonlinear mean functions against their
# closed forms (Emax, Michaelis-Menten, exponential decay), gradients
# against finite differences, exact designs against brute force, errors.

test_that("gradients by deriv() agree with central differences computed here", {
  m <- nonlinear_model(~ e0 + emax * dose^h / (ed50^h + dose^h),
                       c(e0 = 0.2, emax = 1.5, ed50 = 30, h = 1.7))
  cand <- data.frame(dose = c(1, 10, 30, 80, 200))
  mean_at <- function(th) th[1] + th[2] * cand$dose^th[4] / (th[3]^th[4] + cand$dose^th[4])
  th <- c(0.2, 1.5, 30, 1.7)
  fd <- sapply(1:4, function(j) {
    h <- 1e-6 * max(1, abs(th[j])); up <- dn <- th; up[j] <- up[j] + h; dn[j] <- dn[j] - h
    (mean_at(up) - mean_at(dn)) / (2 * h) })
  expect_equal(unname(information_rows(m, cand)), fd, tolerance = 1e-7)
})

test_that("locally D-optimal designs reach their closed forms, certified", {
  tight <- tight_control()
  # Emax on [0, D]: {0, ed50 D / (2 ed50 + D), D}, weights 1/3 (Dette, Kiss,
  # Bevanda and Bretz 2010)
  ed50 <- 25; D <- 150
  x_mid <- ed50 * D / (2 * ed50 + D)
  emax <- nonlinear_model(~ e0 + emax * dose / (ed50 + dose), c(e0 = 2, emax = 10, ed50 = ed50))
  dose <- sort(c(seq(0, D, by = 1), x_mid))
  d <- approx_design(emax, data.frame(dose = dose), control = tight)
  expect_equal(weights_near(d, dose, c(0, x_mid, D), step = 1), rep(1 / 3, 3), tolerance = 1e-6)
  expect_true(d$optimal)
  # Michaelis-Menten V x / (K + x) on (0, x_max]: {K x_max / (2K + x_max), x_max},
  # weights 1/2 (Bates and Watts 1988; Dette and Wong 1999), in molar units
  # (K = 2e-6 M: columns of very different sizes)
  K <- 2e-6; x_max <- 2e-5
  x_low <- K * x_max / (2 * K + x_max)
  mm <- nonlinear_model(~ V * x / (K + x), c(V = 3e-3, K = K))
  x <- sort(c(seq(x_max / 200, x_max, length.out = 200), x_low))
  d <- approx_design(mm, data.frame(x = x), control = tight)
  expect_equal(weights_near(d, x, c(x_low, x_max), step = x_max / 200), c(0.5, 0.5),
               tolerance = 1e-6)
  expect_true(d$optimal)
  # exponential decay a exp(-b t) on [0, T], T >= 1/b: {0, 1/b}, weights 1/2
  b <- 0.25
  ex <- nonlinear_model(~ a * exp(-b * t), c(a = 5, b = b))
  tt <- seq(0, 12, by = 0.01)
  d <- approx_design(ex, data.frame(t = tt), control = tight)
  expect_equal(weights_near(d, tt, c(0, 1 / b), step = 0.01), c(0.5, 0.5), tolerance = 1e-6)
  # the equivalence theorem on a fine grid, here, with the gradient by hand,
  # for the returned weights
  t <- seq(0, 12, length.out = 12001)
  grad <- function(t) cbind(exp(-b * t), -5 * t * exp(-b * t))
  M <- crossprod(grad(tt) * sqrt(d$weights))
  expect_lte(max(rowSums((grad(t) %*% solve(M)) * grad(t))), 2 * (1 + 1e-6))
})

test_that("an exact Emax design equals brute force over every design", {
  emax <- nonlinear_model(~ e0 + emax * dose / (ed50 + dose), c(e0 = 0, emax = 1, ed50 = 10))
  cand <- data.frame(dose = c(0, 2, 5, 10, 20, 40, 80))
  X <- information_rows(emax, cand)
  runs <- unique(t(apply(as.matrix(expand.grid(rep(list(1:7), 4))), 1, sort)))
  best <- max(apply(runs, 1, function(r) determinant(crossprod(X[r, ]))$modulus))
  e <- exact_design(emax, cand, n = 4, restarts = 20)
  expect_equal(as.numeric(determinant(crossprod(X[e$rows, ]))$modulus), best, tolerance = 1e-10)
  # efficiency(e) is a proven lower bound: the ratio against a fresh optimal
  # design times that design's certified bound (about 1 - 1e-6), so it lies
  # at or just below the plain ratio, not equal to it to 1e-8
  plain <- efficiency(e, approx_design(emax, cand))
  expect_lte(efficiency(e), plain * (1 + 1e-9))
  expect_gte(efficiency(e), plain * (1 - 1e-5))
})

test_that("nonlinear models are refused with a clear error naming the argument", {
  cand <- data.frame(dose = 0:10)
  f <- ~ e0 + emax * dose / (ed50 + dose)
  expect_error(nonlinear_model(f, c(0, 1, 2)), "'parameters' must be named by parameter")
  expect_error(nonlinear_model(f, c(e0 = 0, emax = NA, ed50 = 2)),
               "'parameters' has a missing or non-finite value \\('emax'")
  expect_error(nonlinear_model(f, c(e0 = 0, emax = 1, ed50 = 2, k = 3)),
               "'parameters' names 'k', which the formula does not use")
  expect_error(approx_design(nonlinear_model(f, c(e0 = 0, emax = 0, ed50 = 2)), cand),
               "'parameters' give a gradient of the mean in 'ed50' that vanishes")
  expect_error(nonlinear_model(~ a * undefined_fun(dose), c(a = 1)),
               "'formula' cannot be differentiated by deriv\\(\\)")
  expect_error(approx_design(nonlinear_model(~ a * exp(-b * time), c(a = 1, b = 1)), cand),
               "'formula' uses 'time', which is neither a parameter nor a column")
  expect_error(approx_design(nonlinear_model(~ a * log(b - dose), c(a = 1, b = 3)), cand),
               "'formula' gives a non-finite regression value")
})
