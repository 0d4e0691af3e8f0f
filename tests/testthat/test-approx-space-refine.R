# Refinement of approximate designs on a space: published optima reached to
# 1e-6 with a certificate that holds, constrained spaces, bounded mixtures.

test_that("published designs on spaces are reached to 1e-6, certified over the whole space", {
  # Guest (1958): the cubic on [-1, 1], support +-1 and +-1/sqrt(5), weights 1/4
  set.seed(1)
  d <- approx_design(~ x + I(x^2) + I(x^3), factor_space(x = c(-1, 1)))
  on <- d$support[d$support$weight > 1e-4, ]
  expect_equal(sort(on$x), c(-1, -1 / sqrt(5), 1 / sqrt(5), 1), tolerance = 1e-6)
  expect_equal(on$weight, rep(1 / 4, 4), tolerance = 1e-6)
  expect_true(d$optimal)
  # the full cubic Scheffe model (published D-optimal design: vertices, edge
  # points (1 +- 1/sqrt(5)) / 2, centroid, weight 1/10 each)
  mx <- factor_space(a = c(0, 1), b = c(0, 1), c = c(0, 1), mixture = c("a", "b", "c"))
  m <- ~ -1 + a + b + c + a:b + a:c + b:c + a:b:c + I(a * b * (a - b)) + I(a * c * (a - c)) +
    I(b * c * (b - c))
  set.seed(1)
  dm <- approx_design(m, mx)
  expect_true(dm$optimal)
  expect_true(dm$bound_proven)
  on <- dm$support[dm$support$weight > 1e-4, c("a", "b", "c", "weight")]
  expect_equal(nrow(on), 10L)
  expect_equal(on$weight, rep(0.1, 10), tolerance = 1e-6)
  e <- (1 - 1 / sqrt(5)) / 2
  published <- rbind(diag(3), rep(1 / 3, 3),
                     c(e, 1 - e, 0), c(1 - e, e, 0), c(e, 0, 1 - e), c(1 - e, 0, e),
                     c(0, e, 1 - e), c(0, 1 - e, e))
  key <- function(P) apply(round(P, 5), 1, paste, collapse = " ")
  expect_setequal(key(as.matrix(on[, 1:3])), key(published))
  got <- as.matrix(on[, 1:3])
  nearest <- apply(got, 1, function(r) min(apply(abs(published - rep(r, each = 10)), 1, max)))
  expect_lt(max(nearest), 1e-6)
  # the certificate is true: at most the efficiency against the published design
  P <- model_matrix(m, as.data.frame(stats::setNames(as.data.frame(published), c("a", "b", "c"))))
  true_eff <- dm$value / det(crossprod(P) / 10)^(1 / 10)
  expect_lte(dm$efficiency_bound, true_eff * (1 + 1e-9))
  expect_gte(dm$efficiency_bound, 1 - 1e-6)
})

test_that("a bounded mixture with process factors starts from a grid that can fit the model", {
  sp <- factor_space(a = c(0.2, 0.6), b = c(0.1, 0.5), c = c(0.1, 0.5),
                     z1 = c(-1, 1), z2 = c(-1, 1), z3 = c(-1, 1), mixture = c("a", "b", "c"))
  m <- ~ -1 + a + b + c + a:b + a:c + b:c + (a + b + c):(z1 + z2 + z3)
  set.seed(1)
  d <- suppressWarnings(approx_design(m, sp, control = solver_control(time_limit = 3)))
  expect_false(anyNA(d$weights))
  expect_true(all(quorvel:::space_feasible(sp, d$support[c("a", "b", "c", "z1", "z2", "z3")])))
  # the bound printed is either proven over the space or says it is not
  expect_identical(isTRUE(d$optimal), isTRUE(d$bound_proven))
  if (!isTRUE(d$bound_proven))
    expect_output(print(d), "efficiency >= +[0-9.]+ +\\(relative to the points searched\\)")
})

test_that("the points added per round are not near-duplicates, and constraints hold", {
  sp <- factor_space(x1 = c(-1, 1), x2 = c(-1, 1), x3 = c(-1, 1),
                     constraints = ~ x1 + x2 + x3 <= 2)
  m <- ~ (x1 + x2 + x3)^2 + I(x1^2) + I(x2^2) + I(x3^2)
  set.seed(2)
  d <- suppressWarnings(approx_design(m, sp))
  cand <- as.matrix(d$candidates)
  dist <- as.matrix(stats::dist(cand, method = "maximum"))
  diag(dist) <- Inf
  expect_gt(min(dist), 1e-7)
  expect_true(all(rowSums(cand) <= 2 + 1e-9))
  # the printed bound holds on a fine grid of the constrained cube
  g <- expand.grid(x1 = seq(-1, 1, by = 0.025), x2 = seq(-1, 1, by = 0.025), x3 = seq(-1, 1, by = 0.025))
  g <- g[rowSums(g) <= 2, ]
  X <- model_matrix(m, g)
  expect_lte(d$efficiency_bound, ncol(X) / max(variance_function(d, X)) * (1 + 1e-9))
})

test_that("a proof cut short adds a point only where the design falls short of the goal there", {
  setup <- quorvel:::coordinate_setup(~ x + I(x^2), factor_space(x = c(-1, 1)), "D", list(),
                                      NA_integer_, quorvel:::coordinate_control())
  grid <- data.frame(x = c(-1, 0, 1))
  goal <- 1 - 1e-6
  p <- 3
  run <- function(found_value) {
    proofs <- 0L
    solve_on <- function(cand, time_limit, ...)
      list(weights = rep(1 / nrow(cand), nrow(cand)), status_code = 1L)
    maxima <- function(design, cand)
      list(Z = matrix(numeric(), 0, 1), s = numeric(), limit = p, bound = 1, starts = 0L)
    # the first proof ends short of the goal having found a value at x = 0.5;
    # a second one proves the goal
    prove <- function(design, seconds) {
      proofs <<- proofs + 1L
      if (proofs > 1) return(list(efficiency = 1, upper = p, lower = p, boxes = 1L,
                                  found = list(Z = NULL, s = numeric(), limit = p)))
      list(efficiency = 0.999, upper = p / 0.999, lower = found_value, boxes = 1L,
           found = list(Z = matrix(0.5, 1, 1), s = found_value, limit = p))
    }
    quorvel:::refine_on_space(setup, grid, solve_on, maxima, polish = function(...) NULL,
                              prove, goal, time_left = function() 10, max_rounds = 10L)
  }
  # the value found meets the goal (p / value >= goal): one round, the proof kept
  meets <- run(p * (1 + 1e-7))
  expect_equal(meets$rounds, 1L)
  expect_equal(meets$proof$efficiency, 0.999)
  # it does not (p / value < goal): its point joins the candidates, a second round
  short <- run(p * (1 + 1e-3))
  expect_equal(short$rounds, 2L)
  expect_equal(short$candidates, 4L)
  expect_equal(short$proof$efficiency, 1)
})
