# Pseudo-Bayesian designs of GLMs and nonlinear models on a factor space:
# against the local design (a prior whose rows are all the guess), the
# pseudo-Bayesian design on a fine candidate grid, the averaged equivalence
# theorem rescanned in plain R, a brute force over every pair of a fine
# grid for exact designs, a 4,001-point rescan of every coordinate move of
# a converged design, and the refusals.

# The prior's average of log det M_k (D) or trace M_k^-1 (A) of weights w
# on points x, with rows_k(x) the rows of information at row k (plain R).
averaged_value <- function(rows, prior, x, w, crit) {
  v <- vapply(seq_along(prior), function(k) {
    M <- crossprod(rows(x, k) * sqrt(w))
    if (crit == "D") determinant(M)$modulus[[1]] else sum(diag(solve(M)))
  }, 0)
  sum(prior * v)
}

# The averaged sensitivity sum_k pi_k r_k' B_k r_k over the points `fine`,
# B_k = M_k^-1 (D) or M_k^-2 (A), and its level (p, or the averaged trace).
averaged_sensitivity <- function(rows, prior, x, w, fine, crit) {
  s <- 0
  level <- 0
  for (k in seq_along(prior)) {
    # solved at unit diagonal: columns at 1e-8 and 1 leave M itself near
    # singular to solve()
    M <- crossprod(rows(x, k) * sqrt(w))
    e <- 1 / sqrt(diag(M))
    Minv <- solve(M * outer(e, e)) * outer(e, e)
    B <- if (crit == "D") Minv else Minv %*% Minv
    R <- rows(fine, k)
    s <- s + prior[k] * rowSums((R %*% B) * R)
    level <- level + prior[k] * if (crit == "D") ncol(R) else sum(diag(Minv))
  }
  list(top = max(s), level = level)
}

logistic_prior <- rbind(c(0, 1), c(0.5, 1.5), c(-0.5, 0.8))
logistic_draws <- function(B, scale = 1) function(x, k) logistic_rows(x, B[k, 1], B[k, 2] / scale)

mm_prior <- rbind(c(V = 1, K = 1), c(V = 1, K = 2), c(V = 1, K = 4))
mm_draws <- function(x, k) cbind(x / (mm_prior[k, "K"] + x), -x / (mm_prior[k, "K"] + x)^2)

test_that("a prior whose rows are all the guess gives the local design on the space", {
  one <- glm_model(~ x, binomial(), coefficients = c(0.5, 1.5))
  twice <- glm_model(~ x, binomial(), coefficients = rbind(c(0.5, 1.5), c(0.5, 1.5)),
                     weights = c(0.3, 0.7))
  sp <- factor_space(x = c(-5, 5))
  for (crit in c("D", "A")) {
    local <- approx_design(one, sp, crit, control = tight_control())
    robust <- approx_design(twice, sp, crit, control = tight_control())
    expect_s3_class(robust, "robust_design")
    expect_s3_class(robust, "space_approx_design")
    sl <- support_of(local)
    sr <- support_of(robust)
    expect_equal(nrow(sr), nrow(sl))
    expect_lte(max(abs(sort(sr$x) - sort(sl$x))), 1e-4)
    expect_lte(max(abs(sr$weight[order(sr$x)] - sl$weight[order(sl$x)])), 1e-4)
    rows <- function(x, k) logistic_rows(x, 0.5, 1.5)
    vl <- averaged_value(rows, 1, local$candidates$x, local$weights, crit)
    vr <- averaged_value(rows, 1, robust$candidates$x, robust$weights, crit)
    expect_lte(abs(vr - vl) / (1 + abs(vl)), 1e-6)
  }
  set.seed(2)
  el <- exact_design(one, sp, n = 4, restarts = 2)
  set.seed(2)
  er <- exact_design(twice, sp, n = 4, restarts = 2)
  expect_lte(max(abs(sort(er$design$x) - sort(el$design$x))), 1e-3)
  expect_equal(er$value, el$value, tolerance = 1e-8)
})

test_that("pseudo-Bayesian designs on a space match the design on a 2001-point grid and meet the averaged equivalence theorem", {
  s <- 1e-8
  cases <- list(
    list(model = glm_model(~ x, binomial(), coefficients = logistic_prior),
         space = factor_space(x = c(-5, 5)), rows = logistic_draws(logistic_prior),
         prior = rep(1 / 3, 3), lo = -5, hi = 5, crit = "D"),
    list(model = glm_model(~ x, binomial(), coefficients = logistic_prior),
         space = factor_space(x = c(-5, 5)), rows = logistic_draws(logistic_prior),
         prior = rep(1 / 3, 3), lo = -5, hi = 5, crit = "A"),
    # a factor at 1e-8: the slopes at 1e8
    list(model = glm_model(~ x, binomial(), coefficients = cbind(logistic_prior[, 1],
                                                                 logistic_prior[, 2] / s)),
         space = factor_space(x = c(-5, 5) * s), rows = logistic_draws(logistic_prior, s),
         prior = rep(1 / 3, 3), lo = -5 * s, hi = 5 * s, crit = "D"),
    # Michaelis-Menten with unequal prior weights on three K
    list(model = nonlinear_model(~ V * x / (K + x), parameters = mm_prior, weights = c(1, 2, 1)),
         space = factor_space(x = c(0, 10)), rows = mm_draws,
         prior = c(1, 2, 1) / 4, lo = 0, hi = 10, crit = "D"))
  for (case in cases) {
    d <- approx_design(case$model, case$space, case$crit, control = tight_control())
    expect_false(d$bound_proven)
    expect_true(is.na(d$optimal))
    expect_match(d$bound_note, "^relative to the points searched")
    expect_output(print(d), "relative to the points searched")
    expect_no_error(summary(d))
    on <- d$weights > 0
    x <- d$candidates$x[on]
    w <- d$weights[on]
    grid <- data.frame(x = seq(case$lo, case$hi, length.out = 2001))
    g <- approx_design(case$model, grid, case$crit, control = tight_control())
    vd <- averaged_value(case$rows, case$prior, x, w, case$crit)
    vg <- averaged_value(case$rows, case$prior, g$candidates$x[g$weights > 0],
                         g$weights[g$weights > 0], case$crit)
    # on the scale of efficiencies: det^(1/p) for D, 1 / trace for A
    eff <- if (case$crit == "D") exp((vd - vg) / 2) else vg / vd
    expect_gte(eff, 1 - 1e-9)
    expect_lte(eff, 1 + 1e-6)
    # the design's own value is the averaged criterion of its support
    expect_equal(d$value, vd, tolerance = 1e-9)
    # the averaged equivalence theorem on 100,001 points of the space
    fine <- seq(case$lo, case$hi, length.out = 100001)
    sens <- averaged_sensitivity(case$rows, case$prior, x, w, fine, case$crit)
    expect_lte(sens$top, sens$level * (1 + 2e-6))
  }
})

# All pairs i < j of 1..N.
index_pairs <- function(N) {
  i <- rep(seq_len(N), N)
  j <- rep(seq_len(N), each = N)
  keep <- i < j
  cbind(i[keep], j[keep])
}

test_that("two-run pseudo-Bayesian exact designs equal a brute force over every pair of a fine grid", {
  B <- rbind(c(0.3, 1), c(-0.2, 1.6))
  prior <- c(0.6, 0.4)
  step <- 0.01
  g <- seq(-5, 5, by = step)
  P <- index_pairs(length(g))
  rows <- logistic_draws(B)
  crit_of <- function(crit) {
    v <- 0
    for (k in 1:2) {
      R <- rows(g, k)
      a <- R[P[, 1], 1]^2 + R[P[, 2], 1]^2
      b <- R[P[, 1], 1] * R[P[, 1], 2] + R[P[, 2], 1] * R[P[, 2], 2]
      c <- R[P[, 1], 2]^2 + R[P[, 2], 2]^2
      v <- v + prior[k] * if (crit == "D") log(a * c - b^2) else (a + c) / (a * c - b^2)
    }
    v
  }
  # the factor at 1e8 and 1e-8 (slopes at 1e-8 and 1e8): the same runs in its units
  for (case in list(c("D", 1), c("A", 1), c("D", 1e8), c("D", 1e-8))) {
    crit <- case[1]
    s <- as.numeric(case[2])
    m <- glm_model(~ x, binomial(), coefficients = cbind(B[, 1], B[, 2] / s), weights = prior)
    v <- crit_of(crit)
    k <- if (crit == "D") which.max(v) else which.min(v)
    set.seed(5)
    e <- exact_design(m, factor_space(x = c(-5, 5) * s), n = 2, criterion = crit, restarts = 3)
    e$design$x <- e$design$x / s
    e$value <- e$value / s   # det^(1/2) carries the unit of the x column
    expect_s3_class(e, "robust_exact_design")
    expect_match(e$status, "^converged: no coordinate move among the points checked improves the pseudo-Bayesian criterion")
    expect_output(print(e), "pseudo-Bayesian")
    expect_output(print(summary(e)), "efficiency")
    x <- sort(e$design$x)
    found <- averaged_value(rows, prior, x, c(1, 1), crit)
    # at least as good as the grid's best (the grid is part of the space),
    # less the search's tolerance; no better than a grid step allows
    if (crit == "D") {
      expect_gte(found, v[k] - 1e-8)
      expect_lte(found, v[k] + 1e-2)
      expect_equal(e$value, exp(found / 2) / 2, tolerance = 1e-9)
    } else {
      expect_lte(found, v[k] * (1 + 1e-8))
      expect_gte(found, v[k] * (1 - 1e-2))
      expect_equal(e$loss, 2 * found, tolerance = 1e-9)
    }
    expect_lte(max(abs(x - g[P[k, ]])), step)
  }
})

# All sets i < j < l of 1..N.
index_triples <- function(N) {
  S <- as.matrix(expand.grid(seq_len(N), seq_len(N), seq_len(N)))
  S[S[, 1] < S[, 2] & S[, 2] < S[, 3], , drop = FALSE]
}

test_that("three-run pseudo-Bayesian exact designs equal a brute force over every triple of a grid", {
  # n = p = 3: det M_k = det(R_k)^2, by cofactors; a Poisson model with a
  # continuous and a categorical factor, and an Emax model on doses
  det3 <- function(R, S) {
    a <- R[S[, 1], ]; b <- R[S[, 2], ]; c <- R[S[, 3], ]
    a[, 1] * (b[, 2] * c[, 3] - b[, 3] * c[, 2]) - a[, 2] * (b[, 1] * c[, 3] - b[, 3] * c[, 1]) +
      a[, 3] * (b[, 1] * c[, 2] - b[, 2] * c[, 1])
  }
  pois_B <- rbind(c(0, 0.5, -0.3), c(0.2, 0.8, 0.4))
  pois_rows <- function(p, k) {
    X <- cbind(1, p$x, p$g == "b")
    exp(drop(X %*% pois_B[k, ]) / 2) * X
  }
  emax_P <- rbind(c(e0 = 0, emax = 1, ed50 = 10), c(e0 = 0, emax = 1, ed50 = 30))
  emax_rows <- function(p, k)
    cbind(1, p$dose / (emax_P[k, "ed50"] + p$dose), -p$dose / (emax_P[k, "ed50"] + p$dose)^2)
  cases <- list(
    list(model = glm_model(~ x + g, poisson(), coefficients = pois_B, weights = c(0.7, 0.3)),
         space = factor_space(x = c(-3, 3), g = c("a", "b")), prior = c(0.7, 0.3),
         grid = expand.grid(x = seq(-3, 3, by = 0.1), g = factor(c("a", "b"))),
         rows = pois_rows, step = 0.1),
    list(model = nonlinear_model(~ e0 + emax * dose / (ed50 + dose), parameters = emax_P),
         space = factor_space(dose = c(0, 100)), prior = c(0.5, 0.5),
         grid = data.frame(dose = seq(0, 100, by = 1)), rows = emax_rows, step = 1))
  for (case in cases) {
    S <- index_triples(nrow(case$grid))
    v <- 0
    for (k in seq_along(case$prior)) v <- v + case$prior[k] * log(det3(case$rows(case$grid, k), S)^2)
    top <- which.max(v)
    set.seed(3)
    e <- exact_design(case$model, case$space, n = 3, restarts = 4)
    expect_match(e$status, "^converged")
    runs <- e$design
    found <- 0
    for (k in seq_along(case$prior))
      found <- found + case$prior[k] * determinant(crossprod(case$rows(runs, k)))$modulus[[1]]
    expect_gte(found, v[top] - 1e-8)
    expect_lte(found, v[top] + 0.05)
    expect_equal(e$value, exp(found / 3) / 3, tolerance = 1e-9)
    num <- names(case$grid)[1]
    key <- function(p) if (is.null(p$g)) order(p[[num]]) else order(p$g, p[[num]])
    ref <- case$grid[S[top, ], , drop = FALSE]
    expect_lte(max(abs(runs[key(runs), num] - ref[key(ref), num])), case$step)
    if (!is.null(ref$g)) expect_equal(as.character(runs$g[key(runs)]), as.character(ref$g[key(ref)]))
  }
})

test_that("a converged pseudo-Bayesian exact design has no improving coordinate move on a 4,001-point rescan", {
  B <- logistic_prior
  prior <- c(0.2, 0.5, 0.3)
  rows <- logistic_draws(B)
  m <- glm_model(~ x, binomial(), coefficients = B, weights = prior)
  t <- seq(-5, 5, length.out = 4001)
  for (crit in c("D", "A")) {
    set.seed(9)
    e <- exact_design(m, factor_space(x = c(-5, 5)), n = 4, criterion = crit, restarts = 2)
    expect_match(e$status, "^converged")
    x <- e$design$x
    old <- averaged_value(rows, prior, x, rep(1, 4), crit)
    gain <- -Inf
    for (i in seq_along(x)) {
      new <- vapply(t, function(ti) averaged_value(rows, prior, replace(x, i, ti), rep(1, 4), crit), 0)
      gain <- max(gain, if (crit == "D") max(expm1(new - old)) else max((old - new) / old))
    }
    expect_lte(gain, e$control$tolerance * (1 + 1e-3) + 1e-12)
  }
})

test_that("what stays refused on a space is refused by name", {
  sp <- factor_space(x = c(-5, 5))
  mm <- glm_model(~ x, binomial(), coefficients = logistic_prior, combine = "maximin")
  # (approximate maximin designs run on a space: test-maximin.R)
  expect_error(exact_design(mm, sp, n = 4), "maximin.*not available on a factor space")
  pb <- glm_model(~ x, binomial(), coefficients = logistic_prior)
  expect_error(approx_design(pb, sp, "I", region = diag(2)), "region")
  expect_error(exact_design(pb, sp, n = 4, criterion = "G"), "criterion")
  expect_error(approx_design(pb, sp, "A", H = c(0, 1)), "'H'")
  expect_error(approx_design(pb, sp, method = "interior-point"), "'method'")
  expect_error(exact_design(pb, sp, n = 1), "'n'")
})
