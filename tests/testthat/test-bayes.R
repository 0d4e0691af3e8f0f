# Pseudo-Bayesian D and A designs and standardized maximin D designs: the
# native averaged kernel against plain R, the certificates recomputed here
# with R's solve() on the returned weights, optima of tiny problems found by
# an independent optimiser, and the errors.

kernel <- function(G, w, pi, crit, curvature = FALSE)
  .Call(quorvel:::averaged_kernel, G, w, pi, if (crit == "D") 0L else 1L, curvature)

# value, sensitivities and curvature of the averaged criterion, in plain R;
# for rows G[, s, ] * rep(scale, each = N), from the unscaled rows G
averaged_reference <- function(G, w, pi, crit, scale = rep(1, dim(G)[3])) {
  N <- dim(G)[1]
  d <- numeric(N); v <- 0; C <- matrix(0, N, N)
  for (s in seq_len(dim(G)[2])) {
    X0 <- G[, s, ]
    X <- X0 * rep(scale, each = N)
    Mi <- solve(crossprod(X0 * sqrt(w))) / tcrossprod(scale)
    A <- X %*% Mi %*% t(X)
    if (crit == "D") {
      v <- v - pi[s] * log(det(Mi))
      d <- d + pi[s] * diag(A)
      C <- C + pi[s] * A^2
    } else {
      B <- X %*% Mi %*% Mi %*% t(X)
      v <- v + pi[s] * sum(diag(Mi))
      d <- d + pi[s] * diag(B)
      C <- C + 2 * pi[s] * A * B
    }
  }
  list(value = v, sensitivity = d, curvature = C)
}

test_that("the averaged kernel equals the sums over draws computed in plain R, at any scale", {
  set.seed(11)
  G <- array(rnorm(40 * 5 * 3), c(40, 5, 3))
  w <- runif(40); w <- w / sum(w)
  pi <- c(0.1, 0.4, 0.2, 0.2, 0.1)
  # a column at 1e8 next to one at 1e-8
  for (scale in list(c(1, 1, 1), c(1, 1e8, 1e-8))) for (crit in c("D", "A")) {
    ref <- averaged_reference(G, w, pi, crit, scale)
    Gs <- G * rep(scale, each = 40 * 5)
    for (curv in c(FALSE, TRUE)) {
      k <- kernel(Gs, w, pi, crit, curv)
      expect_equal(k$value, ref$value, tolerance = 1e-9, info = crit)
      expect_equal(k$sensitivity, ref$sensitivity, tolerance = 1e-9, info = crit)
      if (curv) expect_equal(k$curvature, ref$curvature, tolerance = 1e-9, info = crit)
    }
  }
  # a draw whose information is singular is counted and named
  G[, 4, 3] <- 0
  k <- kernel(G, w, pi, "D")
  expect_identical(c(k$singular, k$first_singular), c(1L, 4L))
})

test_that("pseudo-Bayesian D and A designs pass the equivalence theorem recomputed here", {
  set.seed(5)
  x <- seq(-3, 3, length.out = 301)
  prior <- data.frame(a = rnorm(40, 0.3, 0.4), b = runif(40, 0.6, 1.8))
  pw <- runif(40)
  m <- glm_model(~ x, binomial(), prior, weights = pw)
  G <- array(0, c(301, 40, 2))
  for (s in 1:40) G[, s, ] <- logistic_rows(x, prior$a[s], prior$b[s])
  for (crit in c("D", "A")) {
    d <- approx_design(m, data.frame(x = x), crit)
    ref <- averaged_reference(G, d$weights, pw / sum(pw), crit)
    bound <- if (crit == "D") exp(-(max(ref$sensitivity) - 2) / 2)
             else 2 - max(ref$sensitivity) / ref$value
    expect_gte(bound, 1 - 1e-6)
    expect_equal(d$efficiency_bound, bound, tolerance = 1e-8)
    expect_equal(d$value, ref$value, tolerance = 1e-10)
    expect_true(d$optimal)
  }
})

test_that("many candidates whose coarse subset cannot estimate the model still get their design", {
  # 5,000 candidates: the 2,000 evenly spaced ones that start the search all
  # sit at x = 0, where no design estimates the slope; the others at x = 1.
  # Any two-point design for two parameters is D-best with weights 1/2 under
  # every draw, so the averaged criterion's optimum is half at each x.
  N <- 5000
  sub <- unique(round(seq(1, N, length.out = 2000)))
  x <- rep(1, N)
  x[sub] <- 0
  prior <- data.frame(a = c(-0.5, 0, 0.5), b = c(0.8, 1, 1.3))
  d <- approx_design(glm_model(~ x, binomial(), prior), data.frame(x = x))
  expect_true(d$optimal)
  expect_equal(sum(d$weights[x == 0]), 0.5, tolerance = 1e-6)
  expect_equal(sum(d$weights[x == 1]), 0.5, tolerance = 1e-6)
  # a model that no design over the candidates can estimate is still refused
  expect_error(approx_design(glm_model(~ x, binomial(), prior), data.frame(x = rep(0, N))),
               "no design over these candidates can estimate every parameter")
})

test_that("rows of canonical-link GLMs equal sqrt(mu.eta^2 / variance) times the model row", {
  eta_of <- function(b, x) b[1] + b[2] * x
  x <- c(-40, -5, -1, 0, 0.5, 3, 38)
  for (fam in list(binomial(), quasibinomial(), poisson(), quasipoisson(),
                   binomial(link = "probit"), poisson(link = "sqrt"))) {
    b <- if (fam$family %in% c("poisson", "quasipoisson")) c(0.2, 0.3) else c(0.2, 1)
    eta <- eta_of(b, x)
    lambda <- fam$mu.eta(eta)^2 / fam$variance(fam$linkinv(eta))
    rows <- information_rows(glm_model(~ x, fam, b), data.frame(x = x))
    expect_equal(unname(rows), unname(cbind(1, x) * sqrt(lambda)), tolerance = 1e-14,
                 info = paste(fam$family, fam$link))
  }
})

test_that("a tiny pseudo-Bayesian problem reaches the optimum of an independent optimiser", {
  # 4 candidates, 3 draws of a Poisson log-linear model: the weights by
  # Nelder-Mead over a softmax, then polished by BFGS
  x <- c(0, 1, 2.5, 4)
  B <- rbind(c(0.5, -0.3), c(0.2, -0.8), c(1, -0.5))
  pi <- c(0.5, 0.3, 0.2)
  rows <- lapply(1:3, function(s) exp((B[s, 1] + B[s, 2] * x) / 2) * cbind(1, x))
  phi <- function(z) { w <- exp(z) / sum(exp(z))
    sum(pi * vapply(rows, function(X) log(det(crossprod(X * sqrt(w)))), 0)) }
  best <- optim(rep(0, 4), phi, method = "BFGS", control = list(fnscale = -1, reltol = 1e-14))
  d <- approx_design(glm_model(~ x, poisson(), B, weights = pi), data.frame(x = x))
  # the certificate: the averaged log det is within -p log(bound) of the best
  expect_gte(d$value, best$value - 2 * -log(d$efficiency_bound) - 1e-12)
  expect_equal(d$value, best$value, tolerance = 1e-6)
})

test_that("a prior of copies of one guess gives the locally optimal design", {
  x <- seq(0, 150, by = 1.25)
  guess <- c(e0 = 0, emax = 1, ed50 = 25)
  copies <- nonlinear_model(~ e0 + emax * dose / (ed50 + dose), rbind(guess, guess, guess))
  d <- approx_design(copies, data.frame(dose = x), control = solver_control(efficiency = 1 - 1e-8))
  expect_equal(support_of(d)$dose, c(0, 18.75, 150))
  expect_equal(support_of(d)$weight, rep(1 / 3, 3), tolerance = 1e-6)
})

test_that("a maximin design passes the minimax equivalence theorem recomputed here", {
  x <- seq(-4, 6, length.out = 501)
  set <- data.frame(a = c(0, 1, 0.5), b = c(1, 1.5, 0.7))
  d <- approx_design(glm_model(~ x, binomial(), set, combine = "maximin"), data.frame(x = x))
  expect_true(d$optimal)
  rows <- lapply(1:3, function(k) logistic_rows(x, set$a[k], set$b[k]))
  # each point's own D-optimal value, from the package's certified local
  # designs; efficiencies of the returned weights with R's det()
  local <- vapply(rows, function(X) {
    l <- approx_design(X, control = solver_control(efficiency = 1 - 1e-10))
    det(crossprod(X * sqrt(l$weights)))^(1 / 2) }, 0)
  eff <- vapply(1:3, function(k) det(crossprod(rows[[k]] * sqrt(d$weights)))^(1 / 2), 0) / local
  expect_equal(d$efficiencies, eff, tolerance = 1e-6)
  # the measure sits on the smallest efficiencies, and under it no candidate's
  # sensitivity exceeds p
  lam <- d$measure
  expect_equal(sum(lam), 1)
  expect_true(all(lam[eff > min(eff) + 1e-4] < 1e-4))
  dl <- Reduce(`+`, lapply(1:3, function(k) {
    X <- rows[[k]]; lam[k] * rowSums((X %*% solve(crossprod(X * sqrt(d$weights)))) * X) }))
  expect_lte(max(dl), 2 * (1 + 1e-5))
  # a one-point set gives the locally optimal design
  one <- approx_design(glm_model(~ x, binomial(), rbind(c(0, 1), c(0, 1)), combine = "maximin"),
                       data.frame(x = x))
  expect_equal(min(one$efficiencies), 1, tolerance = 1e-6)
})

test_that("priors and robust designs are refused with a clear error naming the argument", {
  cand <- data.frame(x = seq(-2, 2, length.out = 21))
  prior <- data.frame(a = c(0, 0.2), b = c(1, 2))
  m <- glm_model(~ x, binomial(), prior)
  expect_error(glm_model(~ x, binomial(), prior, weights = c(1, -1)), "'weights' must have entries")
  expect_error(glm_model(~ x, binomial(), prior, weights = 1:3), "'weights' must have 2 entries")
  expect_error(glm_model(~ x, binomial(), prior, weights = c(0, 0)), "'weights' must not all be zero")
  expect_error(glm_model(~ x, binomial(), prior, combine = "worst"), "'combine' must be one of")
  expect_error(approx_design(m, cand, "G"), "'criterion' must be one of \"D\", \"A\"")
  expect_error(approx_design(glm_model(~ x, binomial(), prior, combine = "maximin"), cand, "A"),
               "'criterion' must be one of \"D\"")
  # (approximate maximin designs run on a space: test-maximin.R)
  expect_error(exact_design(glm_model(~ x, binomial(), prior, combine = "maximin"),
                            factor_space(x = c(-1, 1)), n = 4),
               "'model' has 2 rows of parameter values .*maximin.*candidate_grid\\(space, levels = 21\\)")
  flat <- nonlinear_model(~ e0 + emax * dose / (ed50 + dose),
                          data.frame(e0 = c(0, 0), emax = c(1, 0), ed50 = c(5, 5)))
  expect_error(approx_design(flat, data.frame(dose = 0:10)), "'model' has parameter values \\(row 2\\)")
})

test_that("robust designs: criterion_value() and round_design() under the robust criterion", {
  # the two-parameter logistic with the locally D-optimal points
  # x = (+-1.543404638 - a) / b of every row among the candidates
  c0 <- 1.543404638
  prior <- rbind(c(0, 1), c(0.5, 2))
  x <- sort(unique(c(seq(-3, 3, by = 0.25), (c(-c0, c0) - 0) / 1, (c(-c0, c0) - 0.5) / 2)))
  cand <- data.frame(x = x)
  logdet <- function(w, s) log(det(crossprod(logistic_rows(x, prior[s, 1], prior[s, 2]) * sqrt(w))))
  bayes <- approx_design(glm_model(~ x, binomial(), prior), cand)
  phi <- function(w) mean(vapply(1:2, function(s) logdet(w, s), 0))
  expect_equal(criterion_value(bayes)[["value"]], exp(phi(bayes$weights) / 2), tolerance = 1e-8)
  expect_equal(criterion_value(bayes)[["loss"]], exp(-phi(bayes$weights) / 2), tolerance = 1e-8)
  # rounded to n runs: efficient rounding (Pukelsheim and Rieder 1992) is
  # an apportionment, max (n_k - 1) / w_k <= min n_k / w_k on the support
  for (n in c(2, 7, 20)) {
    r <- round_design(bayes, n)
    expect_s3_class(r, "exact_design")
    counts <- tabulate(r$rows, length(x))
    expect_equal(sum(counts), n)
    on <- bayes$weights > 1e-5
    w <- bayes$weights[on] / sum(bayes$weights[on])
    expect_lte(max((counts[on] - 1) / w), min(counts[on] / w) * (1 + 1e-9))
    expect_equal(r$value, exp(phi(counts / n) / 2), tolerance = 1e-8)
    expect_equal(criterion_value(r)[["value"]], r$value)
    expect_equal(r$efficiency, exp((phi(counts / n) - phi(bayes$weights)) / 2), tolerance = 1e-8)
    expect_lte(r$efficiency, 1 + 1e-9)
  }
  # maximin: the value is the smallest D-efficiency against each row's own
  # locally optimal design, half the weight at each of its two points,
  # whose information is written here by hand
  mm <- approx_design(glm_model(~ x, binomial(), prior, combine = "maximin"), cand)
  local <- vapply(1:2, function(s) {
    pts <- (c(-c0, c0) - prior[s, 1]) / prior[s, 2]
    log(det(crossprod(logistic_rows(pts, prior[s, 1], prior[s, 2]) * sqrt(0.5))))
  }, 0)
  eff <- function(w) min(exp((vapply(1:2, function(s) logdet(w, s), 0) - local) / 2))
  expect_equal(criterion_value(mm)[["value"]], eff(mm$weights), tolerance = 1e-7)
  rm <- round_design(mm, 9)
  expect_equal(rm$value, eff(tabulate(rm$rows, length(x)) / 9), tolerance = 1e-7)
  expect_equal(rm$efficiency, rm$value / eff(mm$weights), tolerance = 1e-7)
  expect_output(print(rm), "standardized maximin D design of 9 runs")
  # pseudo-Bayesian A
  ba <- approx_design(glm_model(~ x, binomial(), prior), cand, criterion = "A")
  ra <- round_design(ba, 10)
  tr <- function(w) mean(vapply(1:2, function(s)
    sum(diag(solve(crossprod(logistic_rows(x, prior[s, 1], prior[s, 2]) * sqrt(w))))), 0))
  expect_equal(criterion_value(ba)[["value"]], 1 / tr(ba$weights), tolerance = 1e-8)
  expect_equal(ra$efficiency, tr(ba$weights) / tr(tabulate(ra$rows, length(x)) / 10),
               tolerance = 1e-8)
  # errors name the argument and say what to do instead
  expect_error(criterion_value(bayes, "A"), "'criterion' of a pseudo-Bayesian design is its own")
  expect_error(criterion_value(bayes, X = diag(2)), "'...' are not used")
  expect_error(round_design(bayes, 1), "'n' must be at least the number of parameters p = 2")
  expect_error(efficiency(rm), "'reference' must be given")
})
