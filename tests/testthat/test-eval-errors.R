# evaluate_design() and compare_designs(): bad input is an R error that
# names the argument.

runs <- expand.grid(x1 = c(-1, 1), x2 = c(-1, 1), x3 = c(-1, 1))

test_that("bad arguments stop with a message naming the argument", {
  cases <- list(
    list(quote(evaluate_design(runs, ~ x1 + x4)), "'design' has no column 'x4'"),
    list(quote(evaluate_design(runs)), "'model'.*must be given"),
    list(quote(evaluate_design(runs, y ~ x1)), "'model' must be a one-sided formula"),
    list(quote(evaluate_design(runs, "x1")), "'model' must be a one-sided model formula"),
    list(quote(evaluate_design(runs, ~ x1, alpha = 0)), "'alpha' must be in \\(0, 1\\)"),
    list(quote(evaluate_design(runs, ~ x1, alpha = 1)), "'alpha' must be in \\(0, 1\\)"),
    list(quote(evaluate_design(runs, ~ x1, alpha = NA)), "'alpha' must be a single number, not logical NA"),
    list(quote(evaluate_design(runs, ~ x1, effect_size = 0)), "'effect_size' must be in"),
    list(quote(evaluate_design(runs, ~ x1, effect_size = -1)), "'effect_size' must be in"),
    list(quote(evaluate_design(runs, ~ x1, effect_size = c(1, 2))), "'effect_size' must be a single number"),
    list(quote(evaluate_design(runs, ~ x1, sigma = 0)), "'sigma' must be in"),
    list(quote(evaluate_design(runs, ~ x1, coefficients = 1:3)), "'coefficients' must have one entry per parameter"),
    list(quote(evaluate_design(runs, ~ x1, coefficients = c(x9 = 1, x1 = 1))), "'coefficients' names 'x9'"),
    list(quote(evaluate_design(runs, ~ x1, coefficients = c(x1 = 1))), "'coefficients' must give every parameter"),
    list(quote(evaluate_design(runs, ~ x1, coefficients = c(NA, 1))), "'coefficients' must not contain NA"),
    list(quote(evaluate_design(runs, ~ x1, alias_model = "x1:x2")), "'alias_model' must be a one-sided formula"),
    list(quote(evaluate_design(runs, ~ x1, alias_model = ~ x1:zz)), "'alias_model' has no column 'zz'"),
    list(quote(evaluate_design(runs, ~ x1, region = 1:3)), "'region' must be a data frame"),
    list(quote(evaluate_design(runs, ~ x1 + x2, region = data.frame(x1 = 0))), "'region' has no column 'x2'"),
    list(quote(evaluate_design(runs, ~ x1, blocks = 1:3)), "'blocks' must be a vector with one label per run \\(8\\)"),
    list(quote(evaluate_design(runs, ~ x1, whole_plots = c(1:7, NA))), "'whole_plots' must not contain NA"),
    list(quote(evaluate_design(runs, ~ x1, blocks = rep(1:2, 4), block_effects = "mixed")), "'block_effects' must be one of"),
    list(quote(evaluate_design(runs, ~ x1, whole_plots = rep(1:4, 2), eta = -1)), "'eta' must be in"),
    list(quote(evaluate_design(runs, ~ x1, n = 4)), "'n' is only for an approximate design"),
    list(quote(evaluate_design(runs, ~ x1, coded = NA)), "'coded' must be TRUE or FALSE"),
    list(quote(evaluate_design(as.matrix(runs), ~ x1)), "'design' must be a result of exact_design"),
    list(quote(evaluate_design(runs[0, ], ~ x1)), "'design' must have at least one run"),
    list(quote(evaluate_design(data.frame(x1 = c(1, NA, 2)), ~ x1)), "'design' has non-finite values of factor 'x1'"),
    list(quote(evaluate_design(runs, ~ x1, region = data.frame(x1 = c(0, Inf)))), "'region' has non-finite values of factor 'x1'"),
    list(quote(evaluate_design(runs, ~ x1, region = data.frame(x1 = "a"))), "'region' must have numeric values of factor 'x1'"),
    list(quote(evaluate_design(approx_design(~ x, candidate_grid(x = 5)))), "'n'.*must be given"),
    list(quote(evaluate_design(runs, ~ x1, blocks = rep(1:2, 4), block_effects = "random",
                               whole_plots = rep(1:4, 2))), "random blocks together with whole plots"),
    list(quote(compare_designs(runs)), "'designs' must be a named list"),
    list(quote(compare_designs(list(runs, runs), model = ~ x1)), "'designs' must be a list with distinct names"),
    list(quote(compare_designs(list(a = runs, b = runs[, 1:2]), model = ~ x1 + x3)), "design 'b' of 'designs': 'design' has no column 'x3'"))
  for (case in cases)
    expect_error(eval(case[[1]]), case[[2]], info = deparse(case[[1]]))
})

test_that("a design that cannot estimate the model names the rank deficiency and the terms", {
  half <- runs[runs$x1 * runs$x2 * runs$x3 == 1, ]
  cases <- list(
    list(half, ~ x1 + x2 + x3 + x1:x2, "rank 4 < 5 parameters \\(rank deficiency 1\\).*'x3', 'x1:x2'"),
    list(runs[c(1, 2, 1, 2), ], ~ x1 + x2, "rank 2 < 3 parameters.*'x2'"),
    list(data.frame(a = c(1, 2, 3, 4), b = c(2, 4, 6, 8) * 1e8), ~ a + b, "rank 2 < 3.*'a', 'b'"),
    list(data.frame(f = c("u", "v", "u", "v"), x = c(-1, 1, -1, 1)), ~ f + x, "involves '\\(Intercept\\)', 'fv', 'x'"))
  for (case in cases)
    expect_error(evaluate_design(case[[1]], case[[2]]),
                 paste0("cannot estimate the model: .*", case[[3]]), info = deparse(case[[2]]))
  # a factor level missing from the runs leaves its column at zero
  cand <- candidate_grid(f = c("a", "b", "c"), x = 3)
  d <- data.frame(f = factor(c("a", "a", "b", "b"), levels = c("a", "b", "c")), x = c(-1, 1, -1, 1))
  expect_error(evaluate_design(d, ~ f + x), "involves 'fc'")
})

test_that("an exact design carries its own blocks and whole plots", {
  d <- exact_design(~ x, candidate_grid(x = 5), n = 3, restarts = 1)
  expect_error(evaluate_design(d, blocks = 1:3), "'blocks' is taken from the design")
  expect_error(evaluate_design(d, whole_plots = 1:3), "'whole_plots' is taken from the design")
  expect_error(evaluate_design(d, ~ x + z), "'design' has no column 'z'")
})

test_that("plots refuse an unknown kind", {
  ev <- evaluate_design(runs, ~ x1 + x2 + x3)
  expect_error(plot(ev, "bars"), "'which' must be one of")
  expect_error(plot(ev, "fds", scaled = "yes"), "'scaled' must be TRUE or FALSE")
  expect_error(plot(compare_designs(list(a = ev)), "correlation"), "'which' must be one of")
})
