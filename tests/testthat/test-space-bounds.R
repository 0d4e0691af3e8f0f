# Proven bounds of the variance function over continuous regions: the
# G-efficiency of evaluate_design(), the certificate of approximate designs
# on a factor space, the evaluation of designs made on a space. References:
# closed forms, published optima and plain-R scans of fine grids.

# the largest of f(x)' (X'X)^-1 f(x) over the points, columns scaled to unit size first
fine_max <- function(model, design_X, points) {
  s <- sqrt(colSums(design_X^2))
  R <- sweep(model_matrix(model, points), 2, s, "/")
  max(rowSums((R %*% solve(crossprod(sweep(design_X, 2, s, "/")))) * R))
}

test_that("the Bernstein bound encloses a polynomial's maximum and closes on it", {
  # d(x) on [-1, 1] for the quadratic model with runs -1, 0, 1: maximum 1 at +-1
  setup <- quorvel:::variance_setup(~ x + I(x^2), factor_space(x = c(-1, 1)))
  X <- cbind(1, c(-1, 0, 1), c(1, 0, 1))
  Tinv <- solve(setup$im$T)
  b <- quorvel:::variance_bound(setup, Tinv %*% solve(crossprod(X)) %*% t(Tinv))
  expect_gte(b$upper, 1)
  expect_equal(b$upper, 1, tolerance = 1e-9)
  expect_equal(b$lower, 1, tolerance = 1e-12)
  # a peak strictly inside, on a constrained triangle: 1 + x + y - 3 (x^2 + y^2) has
  # its maximum 1 + 1/6 at (1/6, 1/6), inside the box [-1, 1]^2 cut by x + y <= 0.5
  sp <- factor_space(x = c(-1, 1), y = c(-1, 1), constraints = ~ x + y <= 0.5)
  s2 <- quorvel:::variance_setup(~ x + y + I(x^2) + I(y^2), sp)
  # f = (1, x, y, x^2, y^2); f' A f = 1 + x + y - 3 x^2 - 3 y^2
  A <- matrix(0, 5, 5)
  A[1, 1] <- 1; A[1, 2] <- A[2, 1] <- 0.5; A[1, 3] <- A[3, 1] <- 0.5
  A[1, 4] <- A[4, 1] <- -1.5; A[1, 5] <- A[5, 1] <- -1.5
  Tinv <- solve(s2$im$T)
  b2 <- quorvel:::variance_bound(s2, Tinv %*% A %*% t(Tinv))
  g <- expand.grid(x = seq(-1, 1, by = 0.0025), y = seq(-1, 1, by = 0.0025))
  g <- g[g$x + g$y <= 0.5, ]
  f <- with(g, 1 + x + y - 3 * x^2 - 3 * y^2)
  expect_gte(b2$upper, max(f))
  expect_equal(b2$upper, 1 + 1 / 6, tolerance = 1e-8)
  # a maximum along the cutting constraint: 1 + x + y on the same region is at
  # most 1.5, attained on x + y = 0.5; the bound closes on it without boxes
  # shrinking to the rounding level along the cut
  A3 <- matrix(0, 5, 5)
  A3[1, 1] <- 1; A3[1, 2] <- A3[2, 1] <- 0.5; A3[1, 3] <- A3[3, 1] <- 0.5
  b3 <- quorvel:::variance_bound(s2, Tinv %*% A3 %*% t(Tinv), seconds = 30)
  expect_gte(b3$upper, 1.5)
  expect_lte(b3$upper, 1.5 * (1 + 1e-8))
  expect_lt(b3$boxes, 500)
})

test_that("G-efficiency over the runs' box is a proven lower bound, never above 1", {
  # the help page's example: the 2^3 factorial, first-order model, G = 1
  # (largest scaled variance p = 4 at the corners, which are the runs)
  ev <- evaluate_design(expand.grid(x1 = c(-1, 1), x2 = c(-1, 1), x3 = c(-1, 1)), ~ x1 + x2 + x3)
  eff <- ev$efficiency
  expect_equal(eff$per_run[eff$criterion == "G"], 1, tolerance = 1e-9)
  expect_lte(eff$per_run[eff$criterion == "G"], 1)
  expect_match(eff$note[eff$criterion == "G"], "proven lower bound")
  expect_equal(ev$prediction[["max"]], 0.5, tolerance = 1e-12)
  expect_gte(ev$prediction[["max_bound"]], 0.5)
  # a table of designs: the figure is at most the true G-efficiency from a fine grid,
  # and within 1e-6 of it; raw units (a kelvin scale) give the same figure
  cases <- list(
    list(runs = data.frame(x = c(-1, -0.3, 0.2, 1, 1)), model = ~ x + I(x^2),
         grid = data.frame(x = seq(-1, 1, length.out = 20001))),
    list(runs = data.frame(t = c(300, 310, 350, 400, 395)), model = ~ t + I(t^2),
         grid = data.frame(t = seq(300, 400, length.out = 20001))),
    list(runs = data.frame(a = c(-1, 1, -1, 1, 0, 0.5), b = c(-1, -1, 1, 1, 0, -0.2)),
         model = ~ a * b + I(a^2),
         grid = expand.grid(a = seq(-1, 1, by = 0.005), b = seq(-1, 1, by = 0.005))),
    list(runs = data.frame(x = c(1e-8, 2e-8, 3e-8, 1.5e-8)), model = ~ x,
         grid = data.frame(x = seq(1e-8, 3e-8, length.out = 1001))))
  for (case in cases) {
    ev <- evaluate_design(case$runs, case$model)
    X <- model_matrix(case$model, case$runs)
    n <- nrow(X)
    true_g <- ncol(X) / (n * fine_max(case$model, X, case$grid))
    g <- ev$efficiency$per_run[ev$efficiency$criterion == "G"]
    expect_lte(g, true_g * (1 + 1e-9))
    expect_gt(g, true_g * (1 - 1e-6))
    expect_lte(g, 1)
  }
  # a categorical factor: the box holds each level
  runs <- data.frame(temp = c(150, 175, 200, 150, 175, 200), cat = rep(c("A", "B"), each = 3))
  ev <- evaluate_design(runs, ~ temp + I(temp^2) + cat)
  grid <- expand.grid(temp = seq(150, 200, length.out = 5001), cat = c("A", "B"))
  X <- model_matrix(~ temp + I(temp^2) + cat, runs)
  expect_lte(ev$efficiency$per_run[4], 4 / (6 * fine_max(~ temp + I(temp^2) + cat, X, grid)) + 1e-12)
})

test_that("a model that is not a polynomial: the largest variance found, labelled unproven", {
  runs <- expand.grid(x1 = c(-1, 0, 1), x2 = c(-1, 0, 1))
  ev <- evaluate_design(runs, ~ x1 + x2 + log(x1 + 2))
  expect_match(ev$efficiency$note[4], "not proven")
  X <- model_matrix(~ x1 + x2 + log(x1 + 2), runs)
  grid <- expand.grid(x1 = seq(-1, 1, by = 0.01), x2 = seq(-1, 1, by = 0.01))
  expect_gte(ev$prediction[["max"]], fine_max(~ x1 + x2 + log(x1 + 2), X, grid) * (1 - 1e-6))
  expect_true(is.na(ev$prediction[["max_bound"]]))
})

test_that("approximate designs on a space: certified over the whole space, or said not to be", {
  # Guest's cubic design (Guest 1958): support +-1 and +-1/sqrt(5), weights 1/4
  set.seed(1)
  d <- approx_design(~ x + I(x^2) + I(x^3), factor_space(x = c(-1, 1)))
  expect_true(d$optimal)
  expect_true(d$bound_proven)
  expect_gte(d$efficiency_bound, 0.99999)
  on <- d$support[d$support$weight > 0.01, ]
  expect_equal(sort(unique(round(abs(on$x), 2))), c(round(1 / sqrt(5), 2), 1))
  x <- seq(-1, 1, length.out = 200001)
  X <- model_matrix(~ x + I(x^2) + I(x^3), data.frame(x = x))
  # the proven bound is at most the equivalence theorem's bound from a fine grid
  expect_lte(d$efficiency_bound, 4 / max(variance_function(d, X)) * (1 + 1e-9))
  # and at most the true D-efficiency against Guest's design
  guest <- model_matrix(~ x + I(x^2) + I(x^3), data.frame(x = c(-1, -1 / sqrt(5), 1 / sqrt(5), 1)))
  true_eff <- d$value / (det(crossprod(guest) / 4)^(1 / 4))
  expect_lte(d$efficiency_bound, true_eff * (1 + 1e-9))
  expect_output(print(d), "efficiency >= +[0-9.]+ +\\(proven over the whole space\\)")
  # degree 6: the D-optimal support is +-1 and the roots of P'_6 (Legendre), weights 1/7
  m6 <- ~ x + I(x^2) + I(x^3) + I(x^4) + I(x^5) + I(x^6)
  set.seed(1)
  d6 <- suppressWarnings(approx_design(m6, factor_space(x = c(-1, 1))))
  # P_6'(x) is proportional to 693 x^5 - 630 x^3 + 105 x: roots 0 and
  # +-sqrt((630 +- sqrt(630^2 - 4 693 105)) / (2 693))
  r2 <- (630 + c(-1, 1) * sqrt(630^2 - 4 * 693 * 105)) / (2 * 693)
  support <- sort(c(-1, -sqrt(r2), 0, sqrt(r2), 1))
  ref <- model_matrix(m6, data.frame(x = support))
  true_eff <- d6$value / det(crossprod(ref) / 7)^(1 / 7)
  X6 <- model_matrix(m6, data.frame(x = x))
  expect_lte(d6$efficiency_bound, true_eff * (1 + 1e-9))
  expect_lte(d6$efficiency_bound, 7 / max(variance_function(d6, X6)) * (1 + 1e-9))
  expect_gte(d6$efficiency_bound, 0.999)
})

test_that("the README's space: the printed bound holds on a fine grid", {
  space <- factor_space(temp = c(300, 400), time = c(1, 5), catalyst = c("A", "B"),
                        constraints = ~ temp + 20 * time <= 450)
  model <- ~ (temp + time)^2 + I(temp^2) + I(time^2) + catalyst
  set.seed(1)
  a <- suppressWarnings(approx_design(model, space))
  g <- expand.grid(temp = seq(300, 400, length.out = 401), time = seq(1, 5, length.out = 401),
                   catalyst = c("A", "B"))
  g <- g[g$temp + 20 * g$time <= 450, ]
  X <- model_matrix(model, g)
  p <- ncol(X)
  expect_lte(a$efficiency_bound, p / max(variance_function(a, X)) * (1 + 1e-9))
  expect_true(isTRUE(a$optimal) == isTRUE(a$bound_proven))
})

test_that("a design made on a factor space is evaluated against the space", {
  set.seed(1)
  sp <- factor_space(x1 = c(-1, 1), x2 = c(-1, 1))
  m <- ~ (x1 + x2)^2 + I(x1^2) + I(x2^2)
  d <- exact_design(m, sp, n = 6, restarts = 3)
  ev <- evaluate_design(d)
  eff <- stats::setNames(ev$efficiency$relative, ev$efficiency$criterion)
  per_run <- stats::setNames(ev$efficiency$per_run, ev$efficiency$criterion)
  X <- model_matrix(m, d$design)
  # relative D against the conic solve on a fine grid of the square (its optimum
  # is on {-1, 0, 1}^2, in the grid), never above it
  ref <- approx_design(m, candidate_grid(x1 = 21, x2 = 21), method = "conic")
  true_d <- det(crossprod(X) / 6)^(1 / 6) / ref$value
  expect_lte(eff[["D"]], true_d * (1 + 1e-6))
  expect_gt(eff[["D"]], true_d * (1 - 1e-3))
  expect_lt(eff[["D"]], 0.999)
  # I per run over the square: the exact uniform average of the variance
  # (midpoint rule on a 400 x 400 grid)
  h <- 2 / 400
  mid <- expand.grid(x1 = seq(-1 + h / 2, 1 - h / 2, by = h), x2 = seq(-1 + h / 2, 1 - h / 2, by = h))
  R <- model_matrix(m, mid)
  avg <- mean(rowSums((R %*% solve(crossprod(X))) * R))
  expect_equal(per_run[["I"]], 1 / (6 * avg), tolerance = 1e-4)
  expect_false(isTRUE(all.equal(per_run[["I"]], 1 / 6)))
  # G over the square: at most the fine grid's figure
  expect_lte(per_run[["G"]], 6 / (6 * fine_max(m, X, expand.grid(x1 = seq(-1, 1, by = 0.01),
                                                                   x2 = seq(-1, 1, by = 0.01)))) + 1e-12)
})

test_that("uniform moments over a mixture simplex are the Dirichlet moments", {
  mx <- factor_space(a = c(0, 1), b = c(0, 1), c = c(0, 1), mixture = c("a", "b", "c"))
  setup <- quorvel:::variance_setup(~ -1 + a + b + c + a:b, mx)
  Mu <- quorvel:::uniform_moments(setup)
  # E[a^2] = 2! 2! / 4! = 1/6, E[a b] = 2! / 4! = 1/12, E[(ab)^2] = 2! 2! 2! / 6! = 1/90
  expect_equal(Mu[1, 1], 1 / 6, tolerance = 1e-12)
  expect_equal(Mu[1, 2], 1 / 12, tolerance = 1e-12)
  expect_equal(Mu[4, 4], 1 / 90, tolerance = 1e-12)
  expect_equal(Mu[1, 4], 1 / 30, tolerance = 1e-12)  # E[a^2 b] = 2! 2! 1! / 5!
})

test_that("region = \"uniform\": exact moments over the candidates' box or the space", {
  # the quadratic on [-1, 1]: E[1, x, x^2 ...] = 1, 0, 1/3, 0, 1/5; the I-optimal
  # design for the uniform region has weights 1/4, 1/2, 1/4 at -1, 0, 1
  d <- approx_design(~ x + I(x^2), candidate_grid(x = 21), "I", region = "uniform")
  expect_equal(unname(d$criterion$W), matrix(c(1, 0, 1 / 3, 0, 1 / 3, 0, 1 / 3, 0, 1 / 5), 3),
               tolerance = 1e-10)
  on <- d$support[d$support$weight > 1e-4, ]
  expect_equal(on$x, c(-1, 0, 1), tolerance = 1e-8)
  expect_equal(on$weight, c(0.25, 0.5, 0.25), tolerance = 1e-5)
  # raw units: the moments of (1, t, t^2) over [300, 400] by numerical integration
  cand <- data.frame(t = seq(300, 400, by = 10))
  W <- approx_design(~ t + I(t^2), cand, "I", region = "uniform")$criterion$W
  mom <- function(k) stats::integrate(function(t) t^k / 100, 300, 400, rel.tol = 1e-12)$value
  ref <- outer(0:2, 0:2, Vectorize(function(i, j) mom(i + j)))
  expect_equal(unname(W), ref, tolerance = 1e-9)
  # a categorical factor: its levels with equal chance
  cand <- expand.grid(x = c(-1, 0, 1), g = c("a", "b", "c"))
  W <- approx_design(~ x + g, cand, "I", region = "uniform")$criterion$W
  expect_equal(unname(W[1, ]), c(1, 0, 1 / 3, 1 / 3), tolerance = 1e-10)
  # on a space: the same as the space's default uniform region
  di <- approx_design(~ x + I(x^2), factor_space(x = c(-1, 1)), "I", region = "uniform")
  on <- di$support[di$support$weight > 1e-4, ]
  expect_equal(on$weight, c(0.25, 0.5, 0.25), tolerance = 1e-4)
  expect_error(approx_design(cbind(1, c(-1, 0, 1)), NULL, "I", region = "uniform"), "'region'")
  expect_error(approx_design(~ x + log(x + 2), candidate_grid(x = 5), "I", region = "uniform"),
               "'region'")
})

# ---------------------------------------------------------------------------
# The native branch and bound on tensor Bernstein coefficients.

# Bernstein coefficients on [0, 1]^k of the polynomial with power
# coefficients a (an array of dims n + 1 in u), by the closed form
# b_i = sum_{j <= i} prod_l choose(i_l, j_l) / choose(n_l, j_l) a_j (Farouki
# and Rajan 1988), written out over the whole index set.
bernstein_closed_form <- function(a, n) {
  idx <- as.matrix(expand.grid(lapply(n, function(d) 0:d)))
  vapply(seq_len(nrow(idx)), function(r) {
    i <- idx[r, ]
    sum(vapply(seq_len(nrow(idx)), function(s) {
      j <- idx[s, ]
      if (any(j > i)) return(0)
      prod(choose(i, j) / choose(n, j)) * a[s]
    }, 0))
  }, 0)
}
power_value <- function(a, n, U) {
  idx <- as.matrix(expand.grid(lapply(n, function(d) 0:d)))
  drop(vapply(seq_len(nrow(idx)), function(s) apply(U^rep(idx[s, ], each = nrow(U)), 1, prod),
              numeric(nrow(U))) %*% a)
}
call_bound <- function(coef, lo, hi, n, G = matrix(0, 0, length(n)), rhs = matrix(0, nrow(G), 1),
                       control = c(-Inf, -Inf, 1e-9, 10, 1e5)) {
  out <- .Call(quorvel:::bernstein_bound, matrix(coef, ncol = 1), matrix(lo, 1), matrix(hi, 1),
               as.integer(n), G, rhs, 0, control)
  list(upper = out[[1]], lower = out[[2]], boxes = out[[4]], point = out[-(1:4)])
}

test_that("the R coefficients from values at the nodes equal the closed form", {
  set.seed(3)
  n <- c(2L, 3L)
  a <- stats::rnorm(prod(n + 1))
  maps <- lapply(n, quorvel:::bernstein_from_values)
  nodes <- as.matrix(expand.grid(lapply(n, quorvel:::bernstein_nodes)))
  V <- matrix(power_value(a, n, nodes), ncol = 1)
  expect_equal(drop(quorvel:::bernstein_coefficients(V, maps, n)),
               bernstein_closed_form(a, n), tolerance = 1e-12)
  # x^2 + y^2 on [0, 1]^2: coefficients (0, 0, 1) + (0, 0, 1)'; without
  # subdivision the bound is the largest, 2, the maximum (at a corner)
  b <- call_bound(c(0, 0, 1, 0, 0, 1, 1, 1, 2), c(0, 0), c(1, 1), c(2L, 2L),
                  control = c(-Inf, -Inf, 0, 0, 1))
  expect_equal(b$upper, 2, tolerance = 1e-12)
  expect_gte(b$upper, 2)
  expect_equal(b$lower, 2)
  expect_equal(b$point, c(1, 1))
})

test_that("the native bound encloses random polynomials on boxes, cut boxes and simplices", {
  set.seed(7)
  cases <- list(
    list(k = 2, lo = c(-1, -1), hi = c(1, 1), G = matrix(0, 0, 2), h = numeric()),
    list(k = 2, lo = c(0, 0), hi = c(1, 1), G = matrix(1, 1, 2), h = 1),            # simplex
    list(k = 2, lo = c(-1, -1), hi = c(1, 1), G = rbind(c(1, 1), c(-1, 2)), h = c(0.5, 1)),
    list(k = 2, lo = c(0, 0), hi = c(1e-8, 1e-8), G = matrix(1, 1, 2), h = 1e-8),     # tiny units
    list(k = 2, lo = c(273, 0), hi = c(373, 1e8), G = matrix(c(1e6, 1), 1), h = 3.5e8),  # raw units
    list(k = 3, lo = c(0, 0, 0), hi = c(1, 1, 1), G = matrix(1, 1, 3), h = 1))       # 3-simplex
  for (case in cases) {
    n <- rep(3L, case$k)
    a <- stats::rnorm(prod(n + 1)) * 1e3
    coef <- bernstein_closed_form(a, n)
    b <- call_bound(coef, case$lo, case$hi, n, case$G, matrix(case$h, ncol = 1),
                    control = c(-Inf, -Inf, 1e-7, 20, 1e5))
    # a fine grid of the region in plain R
    steps <- if (case$k == 2) 301 else 61
    U <- as.matrix(expand.grid(rep(list(seq(0, 1, length.out = steps)), case$k)))
    Y <- sweep(sweep(U, 2, case$hi - case$lo, "*"), 2, case$lo, "+")
    ok <- if (nrow(case$G)) apply(Y %*% t(case$G) <= rep(case$h, each = nrow(Y)) * (1 + 1e-12), 1, all)
          else rep(TRUE, nrow(Y))
    top <- max(power_value(a, n, U[ok, , drop = FALSE]))
    expect_gte(b$upper, top)
    expect_lte(b$upper - top, 1e-3 * max(abs(coef)))
    # the largest value found is the polynomial's value at a feasible point
    u <- (b$point - case$lo) / (case$hi - case$lo)
    expect_equal(b$lower, power_value(a, n, matrix(u, 1)), tolerance = 1e-9)
    if (nrow(case$G))
      expect_true(all(case$G %*% b$point - case$h <= 1e-9 * (abs(case$h) + abs(case$G) %*% abs(b$point))))
    expect_lte(b$lower, b$upper)
  }
})

test_that("the native bound stops at the target, and at a value above it", {
  # x^2 + y^2 on [0, 1]^2 cut by x + y <= 1: maximum 1 at (1, 0) and (0, 1)
  coef <- c(0, 0, 1, 0, 0, 1, 1, 1, 2)
  G <- matrix(1, 1, 2)
  closed <- call_bound(coef, c(0, 0), c(1, 1), c(2L, 2L), G, matrix(1))
  expect_gte(closed$upper, 1)
  expect_lte(closed$upper, 1 + 1e-8)
  loose <- call_bound(coef, c(0, 0), c(1, 1), c(2L, 2L), G, matrix(1),
                      control = c(-Inf, 1.5, 1e-9, 10, 1e5))
  expect_gte(loose$upper, 1)
  expect_lte(loose$upper, 1.5)
  # a target below the maximum: refuted by a point found, the bound stays valid
  low <- call_bound(coef, c(0, 0), c(1, 1), c(2L, 2L), G, matrix(1),
                    control = c(-Inf, 0.5, 1e-9, 10, 1e5))
  expect_gt(low$lower, 0.5)
  expect_gte(low$upper, 1)
  # a pool of two boxes: stops with a bound that still holds
  tiny <- call_bound(coef, c(0, 0), c(1, 1), c(2L, 2L), G, matrix(1),
                     control = c(-Inf, -Inf, 1e-9, 10, 1))
  expect_gte(tiny$upper, 1)
})

test_that("malformed arguments to the native bound give clear errors", {
  coef <- matrix(c(0, 0, 1, 0, 0, 1, 1, 1, 2), 9, 1)
  good <- list(coef = coef, lo = matrix(0, 1, 2), hi = matrix(1, 1, 2), degree = c(2L, 2L),
               G = matrix(0, 0, 2), rhs = matrix(0, 0, 1), margin = 0,
               control = c(-Inf, -Inf, 1e-9, 1, 100))
  run <- function(...) do.call(.Call, c(list(quorvel:::bernstein_bound),
                                        unname(utils::modifyList(good, list(...)))))
  expect_silent(run())
  cases <- list(
    list(args = list(coef = matrix(1, 8, 1)), error = "prod\\(degree \\+ 1\\)"),
    list(args = list(coef = coef * NaN), error = "coef"),
    list(args = list(hi = matrix(-1, 1, 2)), error = "'hi' must be at least 'lo'"),
    list(args = list(degree = c(2L, NA)), error = "degree"),
    list(args = list(degree = 2L), error = "degree"),
    list(args = list(G = matrix(1, 1, 3)), error = "G"),
    list(args = list(G = matrix(1, 1, 2)), error = "rhs"),
    list(args = list(margin = -1), error = "margin"),
    list(args = list(control = c(-Inf, -Inf, -1, 1, 100)), error = "control"),
    list(args = list(control = c(0, 0, 0, NaN, 100)), error = "control"),
    list(args = list(lo = "a"), error = "lo"))
  for (case in cases) expect_error(do.call(run, case$args), case$error)
})
