# c- and L-optimal designs whose information matrix is singular at the
# optimum (the Elfving route), against closed forms from the literature and
# plain-R arithmetic on the returned weights.

quad_rows <- function(x) cbind(1, x, x^2)
line_of <- function(N) candidate_grid(x = N)

# trace(H' M^- H) in plain R: the pseudo-inverse from R's svd, after
# checking that H lies in the range of M (Inf otherwise).
ginv_loss <- function(M, H) {
  H <- as.matrix(H)
  e <- svd(M)
  keep <- e$d > 1e-9 * max(e$d)
  U <- e$u[, keep, drop = FALSE]
  if (max(abs(H - U %*% crossprod(U, H))) > 1e-8 * max(abs(H))) return(Inf)
  sum(diag(t(H) %*% U %*% diag(1 / e$d[keep], sum(keep)) %*% t(U) %*% H))
}

test_that("Elfving's design for the slope of a quadratic, certified at every grid size", {
  for (N in c(21, 51, 101, 201, 1001, 5001)) {
    d <- approx_design(~ x + I(x^2), line_of(N), "A", H = c(0, 1, 0))
    ends <- c(1, N)
    expect_identical(d$method, "elfving", info = N)
    expect_equal(d$weights[ends], c(0.5, 0.5), tolerance = 1e-6, info = N)
    expect_lt(sum(d$weights[-ends]), 1e-6)
    # the variance of the slope estimate, 1 (Elfving 1952)
    M <- crossprod(quad_rows(line_of(N)$x) * d$weights, quad_rows(line_of(N)$x))
    expect_equal(ginv_loss(M, c(0, 1, 0)), 1, tolerance = 1e-8, info = N)
    expect_equal(d$loss, 1, tolerance = 1e-8, info = N)
    expect_equal(criterion_value(d)[["value"]], 1, tolerance = 1e-8, info = N)
    expect_true(d$optimal, info = N)
    expect_gte(d$efficiency_bound, 1 - 1e-6)
  }
})

test_that("the dual bound never exceeds the true efficiency of a design", {
  N <- 41
  x <- line_of(N)$x
  X <- quad_rows(x)
  crit <- quorvel:::criterion_setup("A", list(H = c(0, 1, 0)), X, "test")
  con <- quorvel:::resolve_constraints(NULL, X, "A")
  designs <- list(
    even = rep(1 / N, N),
    three_points = replace(numeric(N), c(1, 21, 41), 1 / 3),
    # singular, the slope estimable, variance 1 / (2 * 0.5 * 0.25) = 4
    inner_pair = replace(numeric(N), c(11, 31), 0.5),
    lopsided = replace(numeric(N), c(1, 41), c(0.9, 0.1)))
  set.seed(3)
  for (nm in names(designs)) {
    w <- designs[[nm]]
    truth <- 1 / ginv_loss(crossprod(X * w, X), c(0, 1, 0))  # the optimum's loss is 1
    bound <- quorvel:::efficiency_bound(X, w, crit, con)
    expect_lte(bound, truth * (1 + 1e-10), label = nm)
    expect_gt(bound, 0, label = nm)
    # any Z gives a valid bound
    for (k in 1:20) {
      given <- list(elfving = list(H = matrix(c(0, 1, 0)), Z = matrix(rnorm(3))))
      b <- quorvel:::efficiency_bound(X, w, crit, con, given)
      expect_lte(b, truth * (1 + 1e-10), label = paste(nm, k))
    }
  }
  expect_equal(1 / ginv_loss(crossprod(X * designs$inner_pair, X), c(0, 1, 0)), 0.25)
  # weights whose M misses H: the bound is 0 (the design's value is 0)
  w <- replace(numeric(N), 21, 1)
  expect_identical(quorvel:::efficiency_bound(X, w, crit, con)[[1]], 0)
})

test_that("closed forms: extrapolation, a subset of parameters, H of deficient rank", {
  cand <- line_of(201)
  at <- match(c(-1, 0, 1), round(cand$x, 12))
  f2 <- c(1, 2, 4)
  # the c-optimal design for extrapolation to x0 = 2 (Hoel and Levine 1964;
  # Kiefer and Wolfowitz 1965): support at the Chebyshev points -1, 0, 1,
  # weights |L_j(x0)| / sum |L_j(x0)| from the Lagrange polynomials there,
  # (1, 3, 3) / 7, variance (sum |L_j(2)|)^2 = 49
  # subset (beta_1, beta_2): weights (a, 1 - 2a, a) give the loss
  # (1 - a) / (a (1 - 2a)), least at a = 1 - 1 / sqrt(2), 3 + 2 sqrt(2)
  a <- 1 - 1 / sqrt(2)
  cases <- list(
    list(name = "extrapolation", crit = "A", dots = list(H = f2),
         w = c(1, 3, 3) / 7, loss = 49),
    list(name = "extrapolation as I", crit = "I", dots = list(region = tcrossprod(f2)),
         w = c(1, 3, 3) / 7, loss = 49),
    list(name = "subset r = 2", crit = "A", dots = list(H = cbind(c(0, 1, 0), c(0, 0, 1))),
         w = c(a, 1 - 2 * a, a), loss = 3 + 2 * sqrt(2)),
    list(name = "H of rank 1 in 2 columns", crit = "A",
         dots = list(H = cbind(c(0, 1, 0), c(0, 2, 0))), w = c(0.5, 0, 0.5), loss = 5),
    # forced on a nonsingular W: the A-optimal design (1, 2, 1) / 4, loss 8
    list(name = "A forced", crit = "A", dots = list(), method = "elfving",
         w = c(1, 2, 1) / 4, loss = 8))
  X <- quad_rows(cand$x)
  for (cs in cases) {
    d <- do.call(approx_design, c(list(~ x + I(x^2), cand, cs$crit), cs$dots,
                                  list(method = if (is.null(cs$method)) "auto" else cs$method)))
    expect_identical(d$method, "elfving", info = cs$name)
    expect_equal(d$weights[at], cs$w, tolerance = 1e-6, info = cs$name)
    expect_lt(sum(d$weights[-at]), 1e-6)
    W <- quorvel:::criterion_setup(cs$crit, cs$dots, X, "test")$W
    H <- quorvel:::elfving_factor(W)
    H <- H * sqrt(sum(diag(W)) / sum(H^2))
    expect_equal(ginv_loss(crossprod(X * d$weights, X), H), cs$loss, tolerance = 1e-7,
                 info = cs$name)
    expect_equal(d$loss, cs$loss, tolerance = 1e-7, info = cs$name)
    expect_true(d$optimal, info = cs$name)
    expect_gte(d$efficiency_bound, 1 - 1e-6)
  }
  # the subset's optimum by the equivalence theorem in plain R (M is
  # nonsingular there): max_x x' M^-1 W M^-1 x = trace(W M^-1)
  d <- approx_design(~ x + I(x^2), cand, "A", H = cbind(c(0, 1, 0), c(0, 0, 1)))
  Minv <- solve(crossprod(X * d$weights, X))
  W <- diag(c(0, 1, 1))
  expect_lte(max(rowSums((X %*% Minv %*% W) * (X %*% Minv))), sum(diag(W %*% Minv)) * (1 + 1e-6))
})

test_that("the leading coefficient of a cubic on a fine grid, by the working set", {
  # the c-optimal design for the leading coefficient of a degree-d
  # polynomial on [-1, 1] sits on the Chebyshev points cos(j pi / d) with
  # weights 1 / (2d) at the ends and 1 / d inside; its variance is
  # 2^(2 (d - 1)) (Kiefer and Wolfowitz 1959): d = 3 gives 16
  cand <- line_of(4001)
  at <- match(c(-1, -0.5, 0.5, 1), round(cand$x, 12))
  d <- approx_design(~ x + I(x^2) + I(x^3), cand, "A", H = c(0, 0, 0, 1))
  expect_lt(d$working_set, 4001)
  expect_equal(d$weights[at], c(1, 2, 2, 1) / 6, tolerance = 1e-6)
  X <- cbind(1, cand$x, cand$x^2, cand$x^3)
  expect_equal(ginv_loss(crossprod(X * d$weights, X), c(0, 0, 0, 1)), 16, tolerance = 1e-7)
  expect_true(d$optimal)
  expect_gte(d$efficiency_bound, 1 - 1e-6)
})

test_that("a model matrix of deficient rank serves an estimable H", {
  cand <- line_of(101)
  X <- cbind(1, cand$x, 0, 2 * cand$x)  # a zero column and a repeated one
  # beta_2 + 2 beta_4 is the slope of x, estimable; beta_2 alone is not
  d <- approx_design(X, cand, "A", H = c(0, 1, 0, 2))
  expect_equal(d$weights[c(1, 101)], c(0.5, 0.5), tolerance = 1e-6)
  expect_true(d$optimal)
  expect_gte(d$efficiency_bound, 1 - 1e-6)
  expect_equal(d$loss, 1, tolerance = 1e-8)
  expect_error(approx_design(X, cand, "A", H = c(0, 1, 0, 0)), "'H' asks for combinations")
  # I over the candidates: predictions are estimable whatever the rank, and
  # the design is the I-optimal one of the model (1, x, x^2) (same column
  # space, same prediction variances); its value from plain R
  d <- approx_design(cbind(1, cand$x, cand$x^2), cand, "I")
  q <- approx_design(cbind(1, cand$x, 0, cand$x^2), cand, "I")
  expect_identical(q$method, "elfving")
  expect_equal(q$weights, d$weights, tolerance = 1e-6)
  Xq <- cbind(1, cand$x, cand$x^2)
  Minv <- solve(crossprod(Xq * q$weights, Xq))
  expect_equal(q$loss, sum(diag(Minv %*% crossprod(Xq) / nrow(Xq))), tolerance = 1e-8)
  expect_true(q$optimal)
})

test_that("weights alone are certified: Z moves along the null space of a singular M", {
  # the slope of a logistic quadratic: a two-point optimum in three
  # parameters, where Z = M^+ c proves only about a quarter
  x <- seq(-4, 4, length.out = 161)
  m <- glm_model(~ x + I(x^2), binomial(), c(0.5, 1, -0.4))
  X <- quorvel:::information_rows(m, data.frame(x = x))
  d <- approx_design(m, data.frame(x = x), "A", H = c(0, 1, 0))
  expect_identical(nrow(d$support), 2L)
  expect_true(d$optimal)
  crit <- quorvel:::criterion_setup("A", list(H = c(0, 1, 0)), X, "test")
  con <- quorvel:::resolve_constraints(NULL, X, "A")
  # no multipliers from the route: the bound from the weights alone
  expect_gte(quorvel:::efficiency_bound(X, d$weights, crit, con), 1 - 1e-6)
  # and a design of known efficiency: half the weight moved to x = 0
  w <- d$weights / 2
  w[81] <- 0.5
  truth <- ginv_loss(crossprod(X * d$weights, X), c(0, 1, 0)) /
    ginv_loss(crossprod(X * w, X), c(0, 1, 0))
  b <- quorvel:::efficiency_bound(X, w, crit, con)
  expect_lte(b, truth * (1 + 1e-10))
  expect_gt(b, 0)
})

test_that("the certificate does not depend on the route that found the weights", {
  cand <- line_of(101)
  for (m in c("conic", "interior-point")) {
    d <- suppressWarnings(approx_design(~ x + I(x^2), cand, "A", H = c(0, 1, 0), method = m))
    expect_identical(d$method, m)
    expect_equal(d$weights[c(1, 101)], c(0.5, 0.5), tolerance = 1e-4, info = m)
    # a bound from the returned weights, never above their true efficiency
    M <- crossprod(quad_rows(cand$x) * d$weights, quad_rows(cand$x))
    expect_lte(d$efficiency_bound, 1 / ginv_loss(M, c(0, 1, 0)) * (1 + 1e-10))
    expect_gt(d$efficiency_bound, 0.99)
  }
})

test_that("columns at 1e-8 and 1e8 give the same design and proof", {
  cand <- line_of(201)
  x <- cand$x
  at <- match(c(-1, 0, 1), round(x, 12))
  size <- c(1e-8, 1e8, 1)
  X <- quad_rows(x) * rep(size, each = length(x))
  # the slope of 1e8 x: variance 1e-16
  d <- approx_design(X, cand, "A", H = c(0, 1, 0))
  expect_equal(d$weights[at], c(0.5, 0, 0.5), tolerance = 1e-6)
  expect_equal(d$loss, 1e-16, tolerance = 1e-8)
  expect_true(d$optimal)
  expect_gte(d$efficiency_bound, 1 - 1e-6)
  # the value at 2 in the scaled parameters is f(2) * size
  e <- approx_design(X, cand, "A", H = c(1, 2, 4) * size)
  expect_equal(e$weights[at], c(1, 3, 3) / 7, tolerance = 1e-6)
  expect_equal(e$loss, 49, tolerance = 1e-7)
  expect_true(e$optimal)
  expect_gte(e$efficiency_bound, 1 - 1e-6)
})

test_that("an H that no design estimates, and a route that does not apply, are errors", {
  cand <- line_of(21)
  X <- cbind(1, cand$x, 0)
  expect_error(approx_design(X, cand, "A", H = c(0, 1, 1)), "'H' asks for combinations")
  expect_error(approx_design(X, cand, "I", region = tcrossprod(c(0, 1, 1))),
               "'region' asks for combinations")
  expect_error(approx_design(~ x + I(x^2), cand, "A", H = c(0, 1, 0), method = "elfving",
                             constraints = design_constraints(max_weight = 0.2)),
               "'method' \"elfving\" serves the A and I criteria")
  expect_error(approx_design(~ x + I(x^2), cand, "D", method = "elfving"), "'method'")
})

test_that("the conic program routine solves small programs and refuses bad input", {
  # min t s.t. |(1, 2)| <= t
  soc <- .Call(quorvel:::cone_program_impl, -1, 0L, c(0L, 1L), c(0, 1, 2), 1, c(0L, 3L),
               c(1000, 1e-9, 1e-9, 0, 0))
  expect_identical(soc$status, "solved")
  expect_equal(soc$x, sqrt(5), tolerance = 1e-7)
  # the dual: y = (1, -(1, 2) / sqrt(5)) in the cone, objective -b'y = sqrt(5)
  expect_equal(-sum(c(0, 1, 2) * soc$y), sqrt(5), tolerance = 1e-7)
  call <- function(...) {
    a <- list(Ax = -1, Ai = 0L, Ap = c(0L, 1L), b = c(0, 1, 2), c = 1, cones = c(0L, 3L),
              settings = c(1000, 1e-9, 1e-9, 0, 0))
    a <- utils::modifyList(a, list(...))
    do.call(.Call, c(list(quorvel:::cone_program_impl), unname(a)))
  }
  expect_error(call(Ap = c(0L, 2L)), "'Ap' must end")
  expect_error(call(Ai = 5L), "'Ai' entry 1 is not a row")
  expect_error(call(cones = c(0L, 2L)), "'cones' must cover")
  expect_error(call(cones = c(1L, 0L, 2L)), "second-order cone's size")
  expect_error(call(b = c(0, NaN, 2)), "'b' entry 2 is not finite")
  expect_error(call(settings = c(0, 1e-9, 1e-9, 0, 0)), "max_iters")
  expect_error(call(Ax = 1L), "'Ax' must be a double vector")
  # an infeasible program: t = -1 and t >= |(1, 2)|... as a zero row t = -1
  inf <- .Call(quorvel:::cone_program_impl, c(1, -1), c(0L, 1L), c(0L, 2L), c(-1, 0, 1, 2), 1,
               c(1L, 3L), c(1000, 1e-9, 1e-9, 0, 0))
  expect_true(inf$status_val %in% c(-2L, -7L))
})

test_that("a solve cut short claims nothing its weights do not show", {
  cand <- candidate_grid(x = 201)
  X <- cbind(1, cand$x, cand$x^2)
  for (iters in c(1, 5, 20)) {
    d <- suppressWarnings(approx_design(~ x + I(x^2), cand, "A", H = c(1, 2, 4),
                                        control = solver_control(max_iter = iters)))
    info <- paste("max_iter", iters)
    if (anyNA(d$weights)) {
      expect_false(isTRUE(d$optimal), info = info)
      next
    }
    expect_equal(sum(d$weights), 1, tolerance = 1e-9, info = info)
    expect_true(all(d$weights >= 0), info = info)
    # Hoel and Levine: the optimal variance of the fit at x = 2 is T_2(2)^2 = 49
    M <- crossprod(X * sqrt(d$weights))
    c2 <- c(1, 2, 4)
    e <- eigen(M, symmetric = TRUE)
    keep <- e$values > 1e-12 * e$values[1]
    loss <- sum(crossprod(e$vectors[, keep, drop = FALSE], c2)^2 / e$values[keep])
    if (!is.na(d$efficiency_bound)) expect_lte(d$efficiency_bound, 49 / loss + 1e-9)
    if (isTRUE(d$optimal)) expect_gte(49 / loss, 1 - 1e-6)
  }
})

test_that("a singular criterion matrix on a factor space is refused by name, pointing to a grid", {
  expect_error(approx_design(~ x + I(x^2), factor_space(x = c(-1, 1)), "A", H = c(0, 1, 0)),
               "'H' gives a singular criterion matrix.*candidate_grid")
  expect_error(approx_design(glm_model(~ x, binomial(), coefficients = c(0, 1)),
                             factor_space(x = c(-5, 5)), "A", H = c(0, 1)),
               "'H' gives a singular criterion matrix")
  # the grid it points to is solved and certified
  d <- approx_design(~ x + I(x^2), candidate_grid(factor_space(x = c(-1, 1)), levels = 101),
                     "A", H = c(0, 1, 0))
  expect_true(d$optimal)
})

test_that("the target-dose optimal Emax design: {0, TD}, weights 1/2, at any grid, and its value read right", {
  # TD = delta ed50 / (emax - delta) is the dose with effect delta over
  # placebo; the design for its estimate is c-optimal for c = grad TD, and
  # by Elfving's theorem puts half the weight at 0 and at TD, variance
  # (2 ed50 emax / (emax - delta)^2)^2 = 400 here
  ed50 <- 25; emax <- 10; delta <- 5
  td <- delta * ed50 / (emax - delta)
  model <- nonlinear_model(~ e0 + emax * dose / (ed50 + dose), c(e0 = 2, emax = emax, ed50 = ed50))
  c_td <- c(0, -delta * ed50 / (emax - delta)^2, delta / (emax - delta))
  closed <- (2 * ed50 * emax / (emax - delta)^2)^2
  pinv_loss <- function(M) {
    e <- eigen(M, symmetric = TRUE)
    keep <- e$values > 1e-12 * e$values[1]
    sum(crossprod(e$vectors[, keep, drop = FALSE], c_td)^2 / e$values[keep])
  }
  for (step in c(5, 1, 0.1)) {
    cand <- data.frame(dose = seq(0, 150, by = step))
    d <- approx_design(model, cand, criterion = "A", H = c_td)
    info <- paste("step", step)
    s <- d$support[d$support$weight > 1e-6, ]
    expect_equal(s$dose, c(0, td), tolerance = 1e-9, info = info)
    expect_equal(s$weight, c(0.5, 0.5), tolerance = 1e-6, info = info)
    expect_true(d$optimal, info = info)
    X <- information_rows(model, cand)
    M <- crossprod(X * sqrt(d$weights))
    expect_equal(pinv_loss(M), closed, tolerance = 1e-9, info = info)
    # every reading of the value agrees with the pseudo-inverse in plain R
    expect_equal(1 / d$value, closed, tolerance = 1e-8, info = info)
    expect_equal(criterion_value(d)[["loss"]], closed, tolerance = 1e-8, info = info)
    expect_equal(criterion_value(M, "A", H = c_td)[["loss"]], closed, tolerance = 1e-8, info = info)
  }
})
