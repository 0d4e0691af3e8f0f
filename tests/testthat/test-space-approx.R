# Approximate designs on a continuous factor space: the quadratic model on
# [-1, 1]^k, whose D-optimal design is supported on {-1, 0, 1}^k.

quadratic <- function(k) {
  v <- paste0("x", seq_len(k))
  stats::as.formula(paste("~ (", paste(v, collapse = " + "), ")^2 +",
                          paste0("I(", v, "^2)", collapse = " + ")))
}

test_that("the quadratic model on the square and the cube: the known optimum, certified", {
  for (k in 2:3) {
    s <- do.call(factor_space, stats::setNames(rep(list(c(-1, 1)), k), paste0("x", 1:k)))
    m <- quadratic(k)
    d <- approx_design(m, s)
    expect_gte(d$efficiency_bound, 0.9999)
    # certified over the whole space by the proven bound of the sensitivity function
    expect_identical(d$optimal, TRUE)
    expect_match(d$bound_note, "over the whole space")
    # an independent solve: the conic program (SCS) on {-1, 0, 1}^k
    ref <- approx_design(m, do.call(candidate_grid, stats::setNames(rep(list(3), k), paste0("x", 1:k))),
                         method = "conic")
    expect_equal(d$value, ref$value, tolerance = 1e-5)
    expect_equal(information_matrix(d), information_matrix(ref), tolerance = 1e-4,
                 ignore_attr = TRUE)
    # the support lies on {-1, 0, 1}^k
    heavy <- as.matrix(d$support[d$support$weight > 1e-3, paste0("x", 1:k)])
    expect_lt(max(abs(heavy - round(heavy))), 1e-3)
    # the certificate does not overclaim: the variance function on a fine grid
    fine <- do.call(expand.grid, stats::setNames(rep(list(seq(-1, 1, by = 0.05)), k), paste0("x", 1:k)))
    X <- model_matrix(m, fine)
    dmax <- max(variance_function(d, X))
    p <- ncol(X)
    expect_lte(dmax, p / d$efficiency_bound * (1 + 1e-8))
  }
  # the published weights for k = 2 (Atkinson, Donev and Tobias 2007, ch. 11):
  # 0.1458 at the corners, 0.0802 at the mid-sides, 0.0962 at the centre
  d2 <- approx_design(quadratic(2), factor_space(x1 = c(-1, 1), x2 = c(-1, 1)))
  sup <- d2$support
  kind <- rowSums(abs(round(as.matrix(sup[, c("x1", "x2")]))))
  totals <- tapply(sup$weight, kind, sum)
  expect_equal(as.vector(totals), c(0.0962, 4 * 0.0802, 4 * 0.1458), tolerance = 2e-3)
})

test_that("raw units, A and I, and a constrained space", {
  # raw units: the same design in coded units
  d <- approx_design(~ t + I(t^2), factor_space(t = c(300, 400)))
  expect_gte(d$efficiency_bound, 0.9999)
  on <- d$support$weight > 1e-4
  expect_equal(sort(round(d$support$t[on], 3)), c(300, 350, 400))
  expect_equal(d$support$weight[on], rep(1 / 3, 3), tolerance = 1e-5)
  expect_output(print(d), "efficiency >= +1 +\\(proven over the whole space\\)")
  # I on [-1, 1] for the quadratic: weights 1/4, 1/2, 1/4 (uniform region)
  di <- approx_design(~ x + I(x^2), factor_space(x = c(-1, 1)), "I")
  on <- di$support$weight > 1e-4
  expect_equal(di$support$weight[on], c(0.25, 0.5, 0.25), tolerance = 1e-4)
  expect_gte(di$efficiency_bound, 0.9999)
  # a constrained space: the support keeps to the constraint
  sc <- factor_space(x = c(-1, 1), y = c(-1, 1), constraints = ~ x + y <= 1)
  dc <- approx_design(~ x + y + x:y, sc)
  expect_true(all(dc$support$x + dc$support$y <= 1 + 1e-9))
  expect_gte(dc$efficiency_bound, 0.999)
  expect_error(approx_design(~ x, factor_space(x = c(0, 1)), constraints = design_constraints(max_weight = 0.5)),
               "'constraints'")
})

test_that("mixtures and categorical factors: the known optima", {
  # the quadratic Scheffe model on the simplex: weight 1/6 at the vertices
  # and the mid-edges (Kiefer 1961), and n = 6 exact runs there
  mx <- factor_space(a = c(0, 1), b = c(0, 1), c = c(0, 1), mixture = c("a", "b", "c"))
  m <- ~ -1 + a + b + c + a:b + a:c + b:c
  d <- approx_design(m, mx)
  expect_gte(d$efficiency_bound, 0.9999)
  on <- d$support[d$support$weight > 1e-4, ]
  expect_equal(nrow(on), 6L)
  expect_equal(on$weight, rep(1 / 6, 6), tolerance = 1e-5)
  lattice <- as.matrix(on[, c("a", "b", "c")])
  expect_lt(max(abs(lattice * 2 - round(lattice * 2))), 1e-6)
  set.seed(12)
  e <- exact_design(m, mx, n = 6, restarts = 5)
  expect_equal(e$value, d$value, tolerance = 1e-8)
  # a categorical factor: the ends of the range at each level, equal weights
  g <- approx_design(~ x * g, factor_space(x = c(0, 10), g = c("u", "v", "w")))
  on <- g$support[g$support$weight > 1e-4, ]
  expect_setequal(on$x, c(0, 10))
  expect_equal(on$weight, rep(1 / 6, 6), tolerance = 1e-5)
  expect_gte(g$efficiency_bound, 0.9999)
})
