# Approximate designs whose claims hold on the returned numbers: the same
# design at any column scale, constraints met by the returned weights, a
# certificate under every side constraint checked against independent
# optima, limits that bound the call, values right at any scale.

z <- seq(-1, 1, length.out = 21)
Xq <- cbind(a = 1, b = z, c = z^2)
cost_z <- 1 + (z + 1) / 2
# the G program needs tens of thousands of solver iterations with a moment,
# an equality or a budget (see bench/bench-truth.R): those cases are left
# to the benchmark
g_slow <- c("budget", "moments", "equality", "prior")
constraint_cases <- list(
  none = design_constraints(),
  budget = design_constraints(cost = cost_z, budget = 1.3),
  max_weight = design_constraints(max_weight = 0.2),
  min_weight = design_constraints(min_weight = 0.02),
  groups = design_constraints(groups = rep(1:2, length.out = 21), group_totals = c(0.6, 0.4)),
  moments = design_constraints(moments = c(b = 0.2)),
  equality = design_constraints(equality_coefs = matrix(as.integer(z > 0.5), ncol = 1),
                                equality_targets = 0.25),
  orthogonal = design_constraints(orthogonal = c("a", "b")),
  correlation = design_constraints(max_correlation = 0.3),
  prior = design_constraints(prior = diag(c(0.1, 0, 0.05))))

# The same constraints for the model matrix Xq %*% L (columns mixed by L):
# moments follow the moment column, the prior P becomes L' P L.
transformed_constraints <- function(con, L, moment_column_scale) {
  if (!is.null(con$moments)) con$moments <- con$moments * moment_column_scale
  if (!is.null(con$prior)) con$prior <- crossprod(L, con$prior %*% L)
  con
}

# The criterion value of weights w on the unit-scale problem, by hand.
unit_value <- function(w, crit, con) {
  M <- crossprod(Xq, Xq * w) + if (is.null(con$prior)) 0 else con$prior
  switch(crit,
         D = det(M)^(1 / 3),
         A = 1 / sum(diag(solve(M))),
         I = 1 / sum(diag(solve(M, crossprod(Xq) / 21))),
         G = 1 / max(rowSums((Xq %*% solve(M)) * Xq)),
         alias = { C <- cov2cor(M); 1 - mean(abs(C[upper.tri(C)])) })
}

solve_case <- function(X, crit, con, H = NULL) {
  extra <- if (crit == "A" && !is.null(H)) list(H = H) else list()
  suppressWarnings(do.call(approx_design, c(list(X, criterion = crit, constraints = con,
                                                 method = "conic"), extra)))
}

test_that("every criterion and side constraint gives the unit-scale design at any column scale", {
  scales <- list(c(1e-12, 1e-12, 1e-12), c(1e-6, 1, 1e-6), c(1, 1e6, 1), c(1e8, 1e8, 1e8))
  for (crit in c("D", "A", "I", "G", "alias")) for (kind in names(constraint_cases)) {
    if (crit == "G" && kind %in% g_slow || crit == "alias" && kind == "prior") next
    con <- constraint_cases[[kind]]
    ref <- solve_case(Xq, crit, con)
    v_ref <- unit_value(ref$weights, crit, con)
    # G: one mixed scale, its program is the slowest
    for (s in if (crit == "G") scales[2] else scales) {
      L <- diag(s)
      XL <- Xq %*% L
      colnames(XL) <- colnames(Xq)
      d <- solve_case(XL, crit, transformed_constraints(con, L, s[2]), H = L)
      info <- paste(crit, kind, "scale", paste(format(s), collapse = "/"))
      expect_lte(d$max_violation, 1e-6, label = info)
      # (G: its program ends within 1e-5 in the value at the default tolerance)
      expect_equal(unit_value(d$weights, crit, con), v_ref,
                   tolerance = if (crit == "G") 1e-5 else 1e-6, info = info)
      # G-optimal designs need not be unique; the others are unique here
      # (alias with groups is flat near its optimum: its weights to 1e-4)
      if (crit != "G")
        expect_lte(max(abs(d$weights - ref$weights)),
                   if (crit == "alias" && kind == "groups") 1e-4 else 1e-5, label = info)
      if (crit == "alias") expect_true(is.na(d$optimal), info = info)
      else expect_true(isTRUE(d$optimal), info = info)
    }
  }
})

test_that("a quadratic in raw temperature (300-400 K) gives the design in coded units", {
  temp <- 350 + 50 * z
  X_raw <- cbind(a = 1, T = temp, T2 = temp^2)
  L <- solve(crossprod(Xq), crossprod(Xq, X_raw))   # X_raw = Xq L exactly
  expect_equal(Xq %*% L, X_raw, ignore_attr = TRUE)
  kinds <- c("none", "budget", "max_weight", "min_weight", "groups", "moments", "equality")
  for (crit in c("D", "A", "I", "G")) for (kind in kinds) {
    if (crit == "G" && !kind %in% c("none", "max_weight")) next  # the slowest program
    con <- constraint_cases[[kind]]
    con_raw <- con
    if (!is.null(con$moments)) con_raw$moments <- c(T = 350 + 50 * 0.2)
    ref <- solve_case(Xq, crit, con)
    # A: H = L' keeps trace(H' M^-1 H) equal to the coded trace(M^-1)
    d <- solve_case(X_raw, crit, con_raw, H = t(L))
    info <- paste(crit, kind)
    expect_lte(d$max_violation, 1e-6, label = info)
    # (G: its program ends within 1e-5 in the value at the default tolerance)
    expect_equal(unit_value(d$weights, crit, con), unit_value(ref$weights, crit, con),
                 tolerance = if (crit == "G") 1e-5 else 1e-6, info = info)
    expect_true(isTRUE(d$optimal), info = info)
  }
})

test_that("the certificate is a true bound under every constraint, and tight at the optimum", {
  # independent optimum: the same program solved to a tight tolerance; the
  # bound of a deliberately poor feasible design must stay below its true
  # efficiency against it
  tight <- solver_control(tolerance = 1e-9)
  for (crit in c("D", "A", "I", "G")) for (kind in names(constraint_cases)) {
    if (crit == "G" && kind %in% g_slow) next
    con <- constraint_cases[[kind]]
    best <- solve_case(Xq, crit, con)
    opt <- suppressWarnings(approx_design(Xq, criterion = crit, constraints = con,
                                          method = "conic", control = tight))
    v_opt <- max(unit_value(opt$weights, crit, con), unit_value(best$weights, crit, con))
    info <- paste(crit, kind)
    expect_gte(best$efficiency_bound, 0.999, label = info)
    expect_lte(best$efficiency_bound, unit_value(best$weights, crit, con) / v_opt + 1e-7,
               label = info)
    # a feasible design away from the optimum: a poor solve of the same
    # problem (not for G, whose program is the slowest)
    if (crit == "G") next
    poor <- suppressWarnings(approx_design(Xq, criterion = crit, constraints = con,
                                           method = "conic",
                                           control = solver_control(tolerance = 1e-2, max_iter = 30)))
    if (anyNA(poor$weights) || poor$max_violation > 1e-6) next
    e_true <- unit_value(poor$weights, crit, con) / v_opt
    expect_lte(poor$efficiency_bound, e_true + 1e-7, label = paste(info, "poor"))
    if (!isTRUE(poor$optimal)) next
    expect_gte(e_true, poor$control$min_efficiency - 1e-6, label = paste(info, "poor claims optimal"))
  }
})

test_that("G with side constraints is solved as its own problem, not as the D program", {
  X <- unname(cbind(1, z, z^2))
  d <- approx_design(X, criterion = "G", constraints = design_constraints(max_weight = 0.2))
  # a feasible design reaching 0.3070: ends and middle at 0.2, the rest spread
  # on the points next to them (the D design's G value is 0.2825)
  g_value <- function(w) 1 / max(rowSums((X %*% solve(crossprod(X, X * w))) * X))
  expect_gte(d$value, 0.3070)
  expect_equal(d$value, g_value(d$weights), tolerance = 1e-10)
  D <- approx_design(X, criterion = "D", constraints = design_constraints(max_weight = 0.2))
  expect_gt(d$value, g_value(D$weights) + 0.02)
  expect_lte(max(d$weights), 0.2 + 1e-12)
  expect_true(isTRUE(d$optimal))
})

test_that("moment targets, group totals and equalities hold on the returned weights", {
  plane <- candidate_grid(x1 = 21, x2 = 21)
  model <- ~ x1 + x2 + I(x1^2)
  X <- model_matrix(model, plane)
  cases <- list(
    moments = list(con = design_constraints(moments = c(x1 = 0.3)),
                   check = function(w) sum(w * plane$x1) - 0.3),
    groups = list(con = design_constraints(groups = as.integer(plane$x2 > 0.3) + 1L,
                                           group_totals = c(0.7, 0.3)),
                  check = function(w) sum(w[plane$x2 > 0.3]) - 0.3),
    equality = list(con = design_constraints(equality_coefs = matrix(as.integer(plane$x1 > 0), ncol = 1),
                                             equality_targets = 0.45),
                    check = function(w) sum(w[plane$x1 > 0]) - 0.45))
  for (kind in names(cases)) {
    d <- approx_design(model, plane, constraints = cases[[kind]]$con,
                       control = solver_control(column_generation = FALSE))
    expect_lt(abs(cases[[kind]]$check(d$weights)), 1e-10, label = kind)
    expect_true(all(d$weights >= 0))
    expect_equal(sum(d$weights), 1, tolerance = 1e-12)
    expect_lte(d$max_violation, 1e-9, label = kind)
  }
})

test_that("a weight floor is kept even by a loose solve, and the bound stays true", {
  line <- data.frame(x = z)
  con <- design_constraints(min_weight = 0.03)
  loose <- suppressWarnings(approx_design(~ x + I(x^2), line, constraints = con,
                                          control = solver_control(tolerance = 1e-2)))
  expect_gte(min(loose$weights), 0.03 - 1e-12)
  # any feasible design's value is at most the optimum's, so this ratio is
  # at least the true efficiency whether or not the tight solve converged
  tight <- suppressWarnings(approx_design(~ x + I(x^2), line, constraints = con,
                                          control = solver_control(tolerance = 1e-10)))
  expect_lte(tight$max_violation, 1e-9)
  e_true <- loose$value / tight$value
  expect_lte(loose$efficiency_bound, e_true + 1e-9)
  if (isTRUE(loose$optimal)) expect_gte(e_true, 0.999 - 1e-9)
})

test_that("the conic route at X * 1e-6 keeps a full support under a moment target", {
  d <- approx_design(Xq * 1e-6, constraints = design_constraints(moments = c(NA, 0, NA)))
  ref <- approx_design(Xq, constraints = design_constraints(moments = c(NA, 0, NA)))
  expect_gte(nrow(d$support), 3)
  expect_equal(d$weights, ref$weights, tolerance = 1e-5)
  expect_true(isTRUE(d$optimal))
})

test_that("a design that violates a constraint is never optimal, and print says so", {
  d <- approx_design(Xq, constraints = design_constraints(max_weight = 0.2))
  fake <- d
  fake$weights[1] <- fake$weights[1] + 0.01
  v <- quorvel:::largest_violation(fake$weights, fake$X, fake$constraints)
  expect_equal(as.numeric(v), 0.01, tolerance = 1e-9)
  expect_equal(attr(v, "constraint"), "sum")
  # the claim is made from the verified numbers
  sol <- quorvel:::route_result(fake$weights, "solved", iterations = 1L,
                                residuals = c(primal = 0, dual = 0, gap = 0))
  con <- d$constraints
  con$equality_count <- NULL
  again <- quorvel:::new_approx_design(sol, list(X = Xq, candidates = as.data.frame(Xq)),
                                       d$criterion, con, d$control, quote(x), "conic")
  expect_lte(again$max_violation, 1e-12)   # polished back onto sum 1 and the bound
  expect_lte(max(again$weights), 0.2 + 1e-12)
})

test_that("time_limit bounds the whole call: the budget search stops and says so", {
  plane <- candidate_grid(x1 = 15, x2 = 15)
  model <- ~ (x1 + x2)^2 + I(x1^2) + I(x2^2)
  cost <- 1 + (plane$x1 + 1) / 2
  expect_warning(
    d <- approx_design(model, plane, constraints = design_constraints(cost = cost, budget = 1.2),
                       control = solver_control(time_limit = 1e-3)),
    "time limit")
  expect_identical(d$status, "time limit")
  expect_false(d$optimal)
  # at most one solve started after the limit was reached
  expect_lte(d$solves, 2L)
  # a feasible design reported as such meets the budget
  if (!anyNA(d$weights) && d$max_violation <= 1e-6) expect_lte(sum(d$weights * cost), 1.2 * (1 + 1e-6))
})

test_that("time_limit bounds column generation rounds", {
  plane <- candidate_grid(x1 = 41, x2 = 41)
  d <- suppressWarnings(approx_design(~ x1 + x2 + I(x1^2) + I(x2^2), plane, "A",
                                      constraints = design_constraints(max_weight = 0.05),
                                      control = solver_control(time_limit = 1e-3,
                                                               column_generation = TRUE)))
  expect_identical(d$status, "time limit")
  expect_lte(d$rounds, 2L)
  expect_false(d$optimal)
})

test_that("G with a cost on many candidates is refused up front with the memory it needs", {
  # 20,000 candidates: the pairwise program would need about a terabyte,
  # more than any machine here has free
  x <- seq(-1, 1, length.out = 20000)
  X <- cbind(1, x, x^2)
  expect_error(approx_design(X, criterion = "G",
                             constraints = design_constraints(cost = 1 + x^2, cost_weight = 0.1)),
               "would need about .*B of memory .*available")
  expect_error(approx_design(X, criterion = "G", constraints = design_constraints(max_weight = 0.1),
                             method = "conic"),
               "side constraints.*would need about")
})

test_that("criterion values and efficiencies are right at any scale", {
  expect_equal(criterion_value(diag(3) * 1e-40, "D")[["value"]], 1e-40)
  expect_equal(criterion_value(diag(3) * 1e-40, "A")[["value"]], 1e-40 / 3)
  expect_equal(criterion_value(diag(3) * 1e40, "G", X = diag(3))[["value"]], 1e40)
  expect_equal(criterion_value(diag(c(1, 1, 0)), "alias")[["value"]], 0)
  for (s in c(1e-20, 1, 1e20)) {
    X <- Xq * s
    opt <- approx_design(X)
    uniform <- approx_design(X, constraints = design_constraints(max_weight = 1 / 21))
    # independent: det of the uniform design's matrix against the optimum's
    expected <- (det(crossprod(Xq) / 21) / det(crossprod(Xq, Xq * opt$weights)))^(1 / 3)
    expect_equal(efficiency(uniform, opt), expected, tolerance = 1e-6, info = format(s))
    expect_equal(efficiency(uniform), expected, tolerance = 1e-6, info = format(s))
  }
  expect_equal(efficiency(approx_design(Xq * 1e-20, constraints = design_constraints(max_weight = 1 / 21))),
               0.642, tolerance = 1e-3)
  # exact designs: efficiency against the approximate optimum
  set.seed(1)
  for (s in c(1e-20, 1)) {
    e <- exact_design(Xq * s, n = 5)
    M <- crossprod(Xq[e$rows, ]) / 5
    ref <- approx_design(Xq)
    expected <- (det(M) / det(crossprod(Xq, Xq * ref$weights)))^(1 / 3)
    expect_equal(efficiency(e), expected, tolerance = 1e-6, info = format(s))
  }
})

test_that("small criterion matrices are accepted and named as the user passed them", {
  a <- approx_design(Xq, criterion = "A", H = diag(3) * 1e-10)
  expect_equal(a$weights, approx_design(Xq, criterion = "A")$weights, tolerance = 1e-6)
  i <- approx_design(Xq, criterion = "I", region = diag(3) * 1e-12)
  expect_equal(i$weights, approx_design(Xq, criterion = "I", region = diag(3))$weights, tolerance = 1e-6)
  expect_error(approx_design(Xq, criterion = "A", H = c(1e200, 0, 0)), "'H' is too large")
  expect_error(approx_design(Xq, criterion = "I", region = -diag(3) * 1e-12), "'region'")
})

test_that("bad input gets messages that name what the user passed", {
  x <- seq(-1, 1, length.out = 21)
  expect_error(approx_design(~ x + I(x^2), data.frame(y = 1:3)), "'model' gives 21 rows")
  expect_error(approx_design(~ x + I(x^2), data.frame(x = c(1, NA, 0))),
               "'candidates' has a missing value in column 'x' \\(row 2\\)")
  expect_error(approx_design(cbind(1, x, x) * 1e200), "rank 2 < 3")
  d <- approx_design(cbind(1, x, x^2), constraints = design_constraints(moments = c(x1 = 1, x = 0)))
  expect_equal(sum(d$weights * x), 0, tolerance = 1e-9)
  expect_match(paste(colnames(d$X), collapse = " "), "x1 x x3")
  bad <- suppressWarnings(approx_design(Xq, constraints = design_constraints(
    moments = c(b = 0.1), max_weight = 0.05, orthogonal = c(1, 2))))
  expect_true(anyNA(bad$weights))
  expect_error(approx_design(Xq, control = solver_control(warm_start = bad)),
               "'warm_start' comes from a solve that ended without a design")
})

test_that("a rank-deficient model on many candidates names its dependent columns", {
  x <- seq(-1, 1, length.out = 100001)
  X <- cbind(a = 1, b = x, c = 2 * x)
  expect_error(approx_design(X), "rank 2 < 3 parameters: no design over these candidates can estimate 'c'")
})

test_that("the first-order route's bound is recomputed on the returned weights, at any column scale", {
  x <- seq(-1, 1, length.out = 41)
  X <- cbind(1, x, x^2, x^3)
  for (scale in list(c(1, 1, 1, 1), c(1e-8, 1e8, 1, 1e-8))) {
    Xs <- X * rep(scale, each = nrow(X))
    for (criterion in c("D", "A", "I")) {
      # A with H = diag(scale) is trace(M^-1) of the unit-scale columns
      extra <- if (criterion == "A") list(H = diag(scale)) else list()
      d <- do.call(approx_design, c(list(Xs, criterion = criterion,
                                         control = solver_control(efficiency = 0.99)), extra))
      expect_identical(d$method, "first-order")
      # independently, on the unit-scale columns, where every bound is the same
      M <- crossprod(X, X * d$weights)
      Minv <- solve(M)
      W <- switch(criterion, D = NULL, A = diag(4), I = crossprod(X) / nrow(X))
      expected <- if (criterion == "D") ncol(X) / max(rowSums((X %*% Minv) * X))
                  else sum(diag(Minv %*% W)) / max(rowSums((X %*% Minv %*% W %*% Minv) * X))
      expect_equal(d$efficiency_bound, min(1, expected), tolerance = 1e-7,
                   info = paste(criterion, format(scale[2])))
    }
  }
})

test_that("the certificate's pass over the candidates gives the largest |x'G|^2", {
  set.seed(3)
  X <- cbind(1, matrix(rnorm(5000 * 4), 5000, 4) * rep(c(1e-8, 1, 1e8, 3), each = 5000))
  G <- matrix(rnorm(25), 5, 5)
  pass <- function(X, G, upper) .Call(quorvel:::largest_quadratic_row, X, G, upper)
  expect_equal(pass(X, G, FALSE), max(rowSums((X %*% G)^2)), tolerance = 1e-12)
  # upper: only the upper triangle is read
  U <- G
  U[lower.tri(U)] <- 0
  expect_equal(pass(X, G, TRUE), max(rowSums((X %*% U)^2)), tolerance = 1e-12)
  # rows in blocks: an odd row count, the largest row last
  X2 <- rbind(X[1:4100, ], 1e3)
  expect_equal(pass(X2, G, FALSE), max(rowSums((X2 %*% G)^2)), tolerance = 1e-12)
  X2[17, 2] <- NaN
  expect_true(is.nan(pass(X2, G, FALSE)))
  expect_identical(pass(X[0, , drop = FALSE], G, FALSE), 0)
  expect_error(pass(X, G[1:4, 1:4], FALSE), "'G'")
  expect_error(pass(X, G, NA), "'upper'")
  expect_error(pass(X, replace(G, 3, Inf), FALSE), "'G' entry")
  expect_error(pass(1:3, G, FALSE), "'X'")
})

test_that("a large candidate set with a column near the limits of doubles is certified", {
  x <- seq(-1, 1, length.out = 70001)
  for (size in c(1e-120, 1e120)) {
    X <- cbind(1, x, x^2 * size)
    d <- approx_design(X, control = solver_control(efficiency = 1 - 1e-7))
    # the D-optimal design of the quadratic: 1/3 at -1, 0 and 1 (the middle
    # weight may spread over the neighbours of 0, whose variances equal its own)
    near <- c(sum(d$weights[x < -0.99]), sum(d$weights[abs(x) < 0.01]), sum(d$weights[x > 0.99]))
    expect_equal(near, rep(1 / 3, 3), tolerance = 1e-4)
    expect_gt(d$efficiency_bound, 1 - 1e-6)
  }
})
