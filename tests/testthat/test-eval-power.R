# evaluate_design(): power of parameters and terms against the noncentral
# t and F distributions computed by hand.

factorial3 <- expand.grid(x1 = c(-1, 1), x2 = c(-1, 1), x3 = c(-1, 1))

# Two-sided t test power and F test power, written out from the definitions.
t_power_by_hand <- function(ncp, df, alpha = 0.05) {
  q <- qt(1 - alpha / 2, df)
  1 - pt(q, df, ncp = ncp) + pt(-q, df, ncp = ncp)
}
f_power_by_hand <- function(ncp, df1, df2, alpha = 0.05)
  1 - pf(qf(1 - alpha, df1, df2), df1, df2, ncp = ncp)

test_that("the 2^3 factorial's main effects have the closed-form power", {
  ev <- evaluate_design(factorial3, ~ x1 + x2 + x3)
  closed <- 1 - pt(qt(0.975, 4), 4, ncp = 1 / sqrt(1 / 8)) + pt(-qt(0.975, 4), 4, ncp = 1 / sqrt(1 / 8))
  main <- ev$parameters[ev$parameters$term %in% c("x1", "x2", "x3"), ]
  expect_equal(main$power, rep(closed, 3), tolerance = 1e-12)
  expect_equal(main$variance, rep(1 / 8, 3), tolerance = 1e-14)
  expect_equal(main$df, rep(4, 3))
  # one parameter per term: the F test is the squared t test
  expect_equal(ev$terms$power[ev$terms$term %in% c("x1", "x2", "x3")], rep(closed, 3),
               tolerance = 1e-8)  # pf with ncp is accurate to about 1e-9
})

test_that("power follows alpha, effect_size, sigma and the coefficients", {
  cases <- list(
    list(args = list(alpha = 0.1), ncp = 2 * sqrt(2), alpha = 0.1),
    list(args = list(effect_size = 3), ncp = 1.5 * sqrt(8), alpha = 0.05),
    list(args = list(effect_size = 1), ncp = 0.5 * sqrt(8), alpha = 0.05),
    list(args = list(coefficients = c(0, 2, 2, 2), sigma = 4), ncp = 0.5 * sqrt(8), alpha = 0.05))
  for (case in cases) {
    ev <- do.call(evaluate_design, c(list(factorial3, ~ x1 + x2 + x3), case$args))
    expect_equal(ev$parameters$power[2:4], rep(t_power_by_hand(case$ncp, 4, case$alpha), 3),
                 tolerance = 1e-12, info = deparse(case$args))
  }
  named <- evaluate_design(factorial3, ~ x1 + x2 + x3,
                           coefficients = c(x3 = 0.5, x1 = 1, x2 = 0, "(Intercept)" = 0))
  expect_equal(named$parameters$power[2:4],
               c(t_power_by_hand(sqrt(8), 4), alpha <- 0.05, t_power_by_hand(0.5 * sqrt(8), 4)),
               tolerance = 1e-12)
})

test_that("a categorical factor's effect power is the noncentral F with the term's df", {
  runs <- data.frame(temp = c(150, 200, 150, 200, 175, 150, 200, 175, 150, 200),
                     catalyst = c("A", "A", "B", "B", "B", "C", "C", "C", "A", "C"))
  ev <- evaluate_design(runs, ~ temp + catalyst)
  coded <- transform(runs, temp = (temp - 175) / 25)
  X <- model.matrix(~ temp + catalyst, coded)
  V <- solve(crossprod(X))
  j <- 3:4
  # the default effect: catalysts B and C each effect_size = 2 above A
  beta <- c(2, 2)
  ncp <- drop(t(beta) %*% solve(V[j, j], beta))
  row <- ev$terms[ev$terms$term == "catalyst", ]
  expect_identical(row$df1, 2L)
  expect_equal(row$df2, 10 - 4)
  expect_equal(row$power, f_power_by_hand(ncp, 2, 6), tolerance = 1e-12)
  # with anticipated coefficients: catalyst B and C shift the response by 0.5 and -1
  ev2 <- evaluate_design(runs, ~ temp + catalyst, coefficients = c(0, 0.3, 0.5, -1))
  ncp2 <- drop(t(c(0.5, -1)) %*% solve(V[j, j], c(0.5, -1)))
  expect_equal(ev2$terms$power[ev2$terms$term == "catalyst"], f_power_by_hand(ncp2, 2, 6),
               tolerance = 1e-12)
  expect_equal(ev2$parameters$power[2], t_power_by_hand(0.3 / sqrt(V[2, 2]), 6),
               tolerance = 1e-12)
})

test_that("a design with one run fewer has lower power", {
  designs <- list(
    list(runs = factorial3, model = ~ x1 + x2 + x3),
    list(runs = rbind(factorial3, factorial3[1:3, ]), model = ~ x1 * x2),
    list(runs = expand.grid(a = c(-1, 0, 1), b = c(-1, 0, 1)), model = ~ a + b + I(a^2)))
  for (d in designs) {
    n <- nrow(d$runs)
    full <- evaluate_design(d$runs, d$model)
    for (drop in c(1, n)) {
      fewer <- evaluate_design(d$runs[-drop, ], d$model)
      expect_true(all(fewer$parameters$power < full$parameters$power),
                  info = paste(deparse(d$model), "without run", drop))
      expect_true(all(fewer$terms$power < full$terms$power))
    }
  }
})

test_that("a saturated design has no power to claim: NA, not a number", {
  runs <- factorial3[c(1, 2, 3, 5), ]
  ev <- evaluate_design(runs, ~ x1 + x2 + x3)
  expect_true(all(is.na(ev$parameters$power)))
  expect_true(all(is.na(ev$terms$power)))
  expect_equal(ev$parameters$df, rep(0, 4))
  expect_output(print(ev), "no degrees of freedom")
})

test_that("raw units give the evaluation of coded factors, at any scale", {
  base <- expand.grid(a = c(-1, 0, 1), b = c(-1, 0, 1))[c(1:9, 1, 5), ]
  model <- ~ (a + b)^2 + I(a^2)
  ref <- evaluate_design(base, model)
  for (scale in list(c(1e8, 3e9), c(1e-8, -2e-8), c(273.15, 25))) {
    raw <- base
    raw$a <- scale[2] + scale[1] * base$a
    raw$b <- scale[2] + 1e-3 * scale[1] * base$b
    ev <- evaluate_design(raw, model)
    expect_equal(ev$parameters$variance, ref$parameters$variance, tolerance = 1e-9)
    expect_equal(ev$parameters$power, ref$parameters$power, tolerance = 1e-9)
    expect_equal(ev$prediction, ref$prediction, tolerance = 1e-9)
  }
})

test_that("uncoded columns at 1e8 and 1e-8 keep the variances accurate", {
  set.seed(11)
  runs <- data.frame(u = runif(12, 1, 3) * 1e8, v = runif(12, -1, 1) * 1e-8, w = runif(12))
  ev <- evaluate_design(runs, ~ u + v + w, coded = FALSE)
  X <- model.matrix(~ u + v + w, runs)
  R <- qr.R(qr(X))
  V <- chol2inv(R)                       # independent: Householder QR of X itself
  expect_equal(ev$parameters$variance / diag(V), rep(1, 4), tolerance = 1e-7)
  vr <- qr.solve(X, diag(12))            # also the pseudo-inverse route
  expect_equal(ev$parameters$variance / rowSums(vr^2), rep(1, 4), tolerance = 1e-7,
               ignore_attr = TRUE)
})

test_that("print, summary and as.data.frame show the same numbers as the result", {
  runs <- data.frame(x = c(-1, 1, -1, 1, 0, 0), f = c("a", "a", "b", "b", "c", "c"))
  ev <- evaluate_design(runs, ~ x + f)
  tab <- as.data.frame(ev)
  expect_identical(names(tab), c("term", "parameter", "variance", "vif", "df", "coefficient",
                                 "power", "effect_power"))
  expect_equal(tab$effect_power[tab$term == "f"], rep(ev$terms$power[ev$terms$term == "f"], 2))
  expect_output(print(ev), "effect_power")
  expect_output(print(ev), sprintf("%.3f", ev$terms$power[ev$terms$term == "f"]), fixed = TRUE)
  s <- summary(ev)
  C <- ev$correlation
  expect_equal(s$max_correlation, max(abs(C[upper.tri(C)])))
  expect_output(print(s), "Prediction variance over uniform sample of 5000 points")
  expect_output(print(s), "Efficiencies")
})

test_that("under the default effect size every factor makes the same change, whatever the contrasts", {
  # 12 runs: x numeric and g categorical, both 6/6; h categorical at three levels
  runs <- data.frame(x = rep(c(-1, 1), 6), g = rep(c("A", "A", "B", "B"), 3),
                     h = rep(c("p", "q", "r"), each = 4))
  model <- ~ x + g + h
  ev <- evaluate_design(runs, model)
  X <- model.matrix(model, runs)
  V <- solve(crossprod(X))
  df <- 12 - 5
  # x: a change of 2 across [-1, 1] is a slope of 1; g: level B 2 above A
  px <- t_power_by_hand(1 / sqrt(V["x", "x"]), df)
  pg <- t_power_by_hand(2 / sqrt(V["gB", "gB"]), df)
  expect_equal(px, pg, tolerance = 1e-12)
  power <- setNames(ev$parameters$power, ev$parameters$parameter)
  expect_equal(power[["x"]], px, tolerance = 1e-12)
  expect_equal(power[["gB"]], pg, tolerance = 1e-12)
  # h: level means (0, 2, 2), the F test of its two parameters
  j <- c("hq", "hr")
  ncp <- drop(t(c(2, 2)) %*% solve(V[j, j], c(2, 2)))
  ph <- f_power_by_hand(ncp, 2, df)
  expect_equal(ev$terms$power[ev$terms$term == "h"], ph, tolerance = 1e-10)
  # any contrasts: the same level means, so the same term powers; the
  # coefficients reproduce the level means
  for (contr in c("contr.sum", "contr.helmert")) {
    old <- options(contrasts = c(contr, "contr.poly"))
    other <- evaluate_design(runs, model)
    Xo <- model.matrix(model, runs)
    options(old)
    expect_equal(other$terms$power[-1], ev$terms$power[-1], tolerance = 1e-10, info = contr)
    b <- other$coefficients
    levels_h <- Xo[match(c("p", "q", "r"), runs$h), grep("^h", colnames(Xo))] %*%
      b[grep("^h", names(b))]
    expect_equal(unname(drop(levels_h) - levels_h[1]), c(0, 2, 2), tolerance = 1e-12,
                 info = contr)
    levels_g <- Xo[match(c("A", "B"), runs$g), grep("^g", colnames(Xo)), drop = FALSE] %*%
      b[grep("^g", names(b))]
    expect_equal(unname(diff(drop(levels_g))), 2, tolerance = 1e-12, info = contr)
  }
  expect_output(print(ev), "each factor changes the response by 2 sigma")
  # with effect_size 1 the changes halve
  half <- evaluate_design(runs, model, effect_size = 1)
  expect_equal(half$coefficients[c("x", "gB", "hq", "hr")], c(x = 0.5, gB = 1, hq = 1, hr = 1))
})
