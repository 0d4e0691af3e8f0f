# approx_design() against the analytic optima and the equivalence theorem.

line <- candidate_grid(x = 21)
quadratic <- ~ x + I(x^2)
ends_and_middle <- c(1, 11, 21)

test_that("quadratic regression on [-1, 1]: D, A, G optima and their values", {
  cases <- list(
    D = list(weights = c(1, 1, 1) / 3, value = (4 / 27)^(1 / 3)),
    A = list(weights = c(0.25, 0.5, 0.25), value = 1 / 8),
    G = list(weights = c(1, 1, 1) / 3, value = 1 / 3))
  for (crit in names(cases)) {
    d <- approx_design(quadratic, line, crit)
    expect_s3_class(d, "approx_design")
    expect_equal(d$weights[ends_and_middle], cases[[crit]]$weights, tolerance = 1e-4, info = crit)
    expect_equal(sum(d$weights), 1)
    expect_true(all(d$weights >= 0))
    expect_equal(d$value, cases[[crit]]$value, tolerance = 1e-5, info = crit)
    expect_equal(d$support$row, ends_and_middle, info = crit)
    expect_true(d$optimal)
    expect_gte(d$efficiency_bound, 0.999)
  }
})

test_that("the reported value is that of the returned weights, by independent arithmetic", {
  d <- approx_design(quadratic, line, "A")
  M <- crossprod(d$X, d$X * d$weights)
  expect_equal(d$value, 1 / sum(diag(solve(M))))
  expect_equal(d$loss, sum(diag(solve(M))))
  d <- approx_design(quadratic, line, "D")
  M <- crossprod(d$X, d$X * d$weights)
  expect_equal(d$value, det(M)^(1 / 3))
})

# Two-factor quadratic model: the equivalence theorem for D, A and I.
plane <- candidate_grid(x1 = 9, x2 = 9)
full_quadratic <- ~ (x1 + x2)^2 + I(x1^2) + I(x2^2)

test_that("D, A and I designs satisfy the equivalence theorem on a two-factor quadratic model", {
  X <- model_matrix(full_quadratic, plane)
  region <- crossprod(X) / nrow(X)
  for (crit in c("D", "A", "I")) {
    d <- approx_design(full_quadratic, plane, crit, control = solver_control(tolerance = 1e-8))
    Minv <- solve(crossprod(X, X * d$weights))
    W <- switch(crit, D = NULL, A = diag(6), I = region)
    if (crit == "D") {
      s <- rowSums((X %*% Minv) * X)
      bound <- 6
    } else {
      s <- rowSums((X %*% Minv %*% W %*% Minv) * X)
      bound <- sum(diag(W %*% Minv))
    }
    expect_lt(max(s) / bound - 1, 1e-4)                                  # nowhere above
    expect_equal(s[d$weights > 1e-3], rep(bound, sum(d$weights > 1e-3)),  # equal on the support
                 tolerance = 1e-4, info = crit)
    expect_equal(d$efficiency_bound, min(1, bound / max(s)), tolerance = 1e-6, info = crit)
  }
})

test_that("c- and L-optimality through H, and I with its own region", {
  # c-optimal for the slope: weight 1/2 at each end, the design singular
  c_opt <- approx_design(quadratic, line, "A", H = c(0, 1, 0))
  expect_equal(c_opt$weights[c(1, 21)], c(0.5, 0.5), tolerance = 1e-4)
  expect_equal(c_opt$loss, 1, tolerance = 1e-5)  # var of the slope estimate: 1 / sum w x^2
  # L-optimality with H = I equals A
  L <- approx_design(quadratic, line, "A", H = diag(3))
  expect_equal(L$weights[ends_and_middle], c(0.25, 0.5, 0.25), tolerance = 1e-4)
  # I with the moments of the uniform distribution on [-1, 1]
  region <- matrix(c(1, 0, 1 / 3, 0, 1 / 3, 0, 1 / 3, 0, 1 / 5), 3)
  i <- approx_design(quadratic, line, "I", region = region)
  Minv <- solve(information_matrix(i))
  expect_equal(i$loss, sum(diag(region %*% Minv)), tolerance = 1e-8)
  expect_gte(i$efficiency_bound, 0.999)
})

test_that("alias-optimal straight line: half the weight at each end", {
  d <- approx_design(~ x, line, "alias")
  expect_equal(d$weights[c(1, 21)], c(0.5, 0.5), tolerance = 1e-4)
  expect_equal(d$value, 1, tolerance = 1e-6)
  expect_true(is.na(d$efficiency_bound))
})

test_that("a model matrix works like a formula, and the result carries what it reports", {
  X <- model_matrix(quadratic, line)
  a <- approx_design(X, criterion = "D")
  b <- approx_design(quadratic, line, "D")
  expect_equal(a$weights, b$weights, tolerance = 1e-6)
  expect_named(b$support, c("row", "x", "weight"))
  expect_equal(b$support$x, c(-1, 0, 1))
  expect_identical(b$method, "first-order")
  expect_identical(b$status, "first-order algorithm converged")
  expect_named(b$residuals, c("primal", "dual", "gap"))
  expect_true(is.call(b$call))
  expect_identical(dim(b$X), c(21L, 3L))
})

test_that("print, summary, as.data.frame and plot work on a result", {
  d <- approx_design(full_quadratic, plane)
  expect_output(print(d), "D-optimal design on 81 candidates, 6 parameters")
  expect_output(print(d), "efficiency >=")
  s <- summary(d)
  expect_s3_class(s, "summary.approx_design")
  expect_equal(s$check[["bound"]], 6)
  expect_output(print(s), "Equivalence theorem: max variance function")
  expect_output(print(s), "Support \\(9 points\\)")
  df <- as.data.frame(d)
  expect_identical(names(df), c("row", "x1", "x2", "weight"))
  expect_equal(nrow(as.data.frame(d, all = TRUE)), 81)
  for (design in list(d, approx_design(quadratic, line), approx_design(~ x1 + x2, plane, "A"))) {
    file <- tempfile(fileext = ".png")
    grDevices::png(file)
    expect_silent(plot(design))
    grDevices::dev.off()
    expect_gt(file.size(file), 1000)
  }
})

test_that("a solve stopped by its iteration limit warns and is not called optimal", {
  expect_warning(d <- approx_design(full_quadratic, plane, "A", method = "conic",
                                    control = solver_control(max_iter = 20)),
                 "not certified optimal.*status")
  expect_false(d$optimal)
  expect_output(print(d), "NOT certified optimal")
})

test_that("a warm start from an earlier result solves the same problem faster", {
  cold <- approx_design(full_quadratic, plane, "A", method = "conic")
  warm <- approx_design(full_quadratic, plane, "A", method = "conic",
                        control = solver_control(warm_start = cold))
  expect_equal(warm$value, cold$value, tolerance = 1e-5)
  expect_lt(warm$iterations, cold$iterations)
  expect_error(approx_design(quadratic, line, "A", control = solver_control(warm_start = cold)),
               "'warm_start' comes from a problem with other candidates")
})

test_that("the first-order algorithm and the conic program find the same designs", {
  for (crit in c("D", "A", "I")) {
    fo <- approx_design(full_quadratic, plane, crit)
    cone <- approx_design(full_quadratic, plane, crit, method = "conic")
    expect_identical(fo$method, "first-order")
    expect_identical(cone$method, "conic")
    expect_equal(fo$value, cone$value, tolerance = 1e-6, info = crit)
    expect_gte(fo$efficiency_bound, 1 - 1e-6)
  }
  # linear side constraints go to the interior-point method, a singular H
  # without side constraints to Elfving's program, alias and G to the conic
  # program
  expect_identical(approx_design(full_quadratic, plane,
                                 constraints = design_constraints(max_weight = 0.1))$method,
                   "interior-point")
  expect_identical(approx_design(quadratic, line, "A", H = c(0, 1, 0))$method, "elfving")
  expect_identical(approx_design(quadratic, line, "G")$method, "conic")
  expect_error(approx_design(quadratic, line, "G", method = "first-order"),
               "'method' \"first-order\" serves the D, A and I criteria")
})

test_that("column generation reaches the full program's optimum under every side constraint", {
  big <- candidate_grid(x1 = 15, x2 = 15)
  N <- nrow(big)
  cost <- 1 + (big$x1 + 1) / 2
  limits <- matrix(NA, 6, 6)
  limits[2, 3] <- limits[3, 2] <- 0.3
  cases <- list(
    list("D", design_constraints(max_weight = 0.05)),
    list("D", design_constraints(min_weight = ifelse(big$x1 == 0 & big$x2 == 0, 0.1, 0))),
    list("D", design_constraints(cost = cost, cost_weight = 0.5)),
    list("D", design_constraints(cost = cost, budget = 1.3)),
    list("D", design_constraints(equality_coefs = cbind(as.integer(big$x1 > 0)),
                                 equality_targets = 0.3)),
    list("D", design_constraints(orthogonal = list(c("x1", "I(x2^2)")))),
    list("D", design_constraints(max_correlation = limits)),
    list("D", design_constraints(ridge = 0.05, prior = diag(c(1, 0, 0, 0, 0, 0)))),
    list("A", design_constraints(groups = as.integer(big$x2 > 0), group_totals = c(0.6, 0.4))),
    list("I", design_constraints(moments = c(x1 = 0.1))),
    list("alias", design_constraints(max_weight = 0.1)))
  for (case in cases) {
    cg <- approx_design(full_quadratic, big, case[[1]], constraints = case[[2]],
                        control = solver_control(column_generation = TRUE))
    full <- approx_design(full_quadratic, big, case[[1]], constraints = case[[2]],
                          control = solver_control(column_generation = FALSE))
    info <- paste(case[[1]], paste(full$constraints$active, collapse = ","))
    expect_equal(cg$value, full$value, tolerance = 1e-5, info = info)
    expect_lt(cg$working_set, N, label = info)
    expect_gte(cg$rounds, 1)
    expect_null(full$rounds)
  }
})

test_that("the certified efficiency bound never exceeds the true efficiency", {
  # designs stopped early, against the known optima of quadratic regression
  X <- model_matrix(quadratic, line)
  optimum <- list(D = (4 / 27)^(1 / 3), A = 1 / 8)
  for (crit in names(optimum)) for (iters in c(5, 10, 20, 40)) {
    d <- suppressWarnings(approx_design(quadratic, line, crit, method = "conic",
                                        control = solver_control(max_iter = iters)))
    if (anyNA(d$weights)) next
    true_efficiency <- d$value / optimum[[crit]]
    expect_lte(d$efficiency_bound, true_efficiency + 1e-12, label = paste(crit, iters))
  }
  # the bound is relative to the optimum under the same constraints: with
  # max_weight = 1/N the uniform design is the only one, and so optimal
  uniform <- approx_design(quadratic, line, constraints = design_constraints(max_weight = 1 / 21))
  expect_gt(uniform$efficiency_bound, 1 - 1e-6)
})
