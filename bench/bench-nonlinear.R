# Designs for GLMs and nonlinear models.
#
# Section 1: published locally D-optimal designs, reached to 1e-6 in support
# and weights with a true certificate (the efficiency bound of the package,
# and the largest sensitivity recomputed here with R's solve() over the
# candidates): two-parameter logistic (predictor +-1.5434, weights 1/2), the
# same on a region that cuts the support, Poisson log-linear {0, 2/|b|},
# Michaelis-Menten {K x_max / (2K + x_max), x_max}, Emax {0, ed50 D /
# (2 ed50 + D), D}, exponential decay {0, 1/b}. The grids contain the
# optimal points. Then the target-dose (c-) optimal Emax design, derived
# here and confirmed by Elfving's linear program.
#
# Section 2: pseudo-Bayesian D for three-parameter models, 1,000 prior draws on
# 10,000 candidates, certified to 1 - 1e-6 (the bound is recomputed on the
# returned weights over all candidates and draws). Goal <= 2 s elapsed
# (met); met_cpu judges the CPU seconds of the call instead, which other
# work on the two cores does not inflate. Seconds are medians of 3 runs,
# elapsed and CPU (user + system); the load average says how much other
# work shared the two cores.
#
# Section 3: a locally D-optimal logistic design on 10^6 candidates against the
# linear model on the same candidates (same route), and a standardized
# maximin design.
#
#   make bench BENCH=nonlinear
tight <- solver_control(efficiency = 1 - 1e-7)
# (the first-order algorithm draws its exchanges at random: a fixed seed
# makes the support errors of section 1 the same from run to run)
set.seed(1)

# The weights are gathered within one grid step of each published point:
# next to a support point the sensitivity is flat, and a certified design
# may leave a weight of 1e-5 on a neighbouring candidate. The support error
# is that of the heaviest candidate near each point; weight elsewhere
# counts as weight error.
published <- function(label, model, cand, factor, support, weights) {
  d <- suppressWarnings(approx_design(model, cand, control = tight))
  x <- cand[[factor]]
  w <- d$weights
  step <- stats::median(diff(sort(unique(x))))
  near <- lapply(support, function(v) which(abs(x - v) <= step * (1 + 1e-9)))
  gathered <- vapply(near, function(k) sum(w[k]), 0)
  heaviest <- vapply(near, function(k) x[k][which.max(w[k])], 0)
  X <- information_rows(model, cand)
  Mi <- solve(crossprod(X * sqrt(d$weights)))
  ok_shape <- sum(w) - sum(gathered) < 1e-6
  data.frame(design = label,
             support_err = if (ok_shape) max(abs(heaviest - support) / max(abs(support))) else NA,
             weight_err = if (ok_shape) max(abs(gathered - weights)) else NA,
             bound = sprintf("%.10f", d$efficiency_bound),
             max_sens_over_p = sprintf("%.10f", max(rowSums((X %*% Mi) * X)) / ncol(X)),
             seconds = round(d$time[["solve"]], 3),
             met = if (ok_shape && max(abs(heaviest - support) / max(abs(support))) < 1e-6 &&
                       max(abs(gathered - weights)) < 1e-6 && isTRUE(d$optimal)) "yes" else "NO")
}

c_opt <- optimize(function(c) c * plogis(c) * (1 - plogis(c)), c(0, 5), maximum = TRUE,
                  tol = 1e-12)$maximum
lam <- function(x) plogis(x) * (1 - plogis(x))
x_cut <- optimize(function(x) lam(x) * (x - 0.5)^2, c(0.5, 3), maximum = TRUE, tol = 1e-12)$maximum
K <- 2e-6; x_max <- 2e-5; x_mm <- K * x_max / (2 * K + x_max)
ed50 <- 25; D <- 150; x_emax <- ed50 * D / (2 * ed50 + D)
rows <- list(
  published("logistic, eta = -3 + 0.02 dose", glm_model(~ dose, binomial(), c(-3, 0.02)),
            data.frame(dose = sort(c(seq(0, 400, length.out = 4001), (c(-c_opt, c_opt) + 3) / 0.02))),
            "dose", (c(-c_opt, c_opt) + 3) / 0.02, c(0.5, 0.5)),
  published("logistic on [0.5, 3] (support cut)", glm_model(~ x, binomial(), c(0, 1)),
            data.frame(x = sort(c(seq(0.5, 3, length.out = 251), x_cut))), "x",
            c(0.5, x_cut), c(0.5, 0.5)),
  published("Poisson log-linear, b = -0.4", glm_model(~ x, poisson(), c(1.2, -0.4)),
            data.frame(x = seq(0, 20, by = 0.005)), "x", c(0, 5), c(0.5, 0.5)),
  published("Michaelis-Menten (molar units)", nonlinear_model(~ V * x / (K + x), c(V = 3e-3, K = K)),
            data.frame(x = sort(c(seq(x_max / 2000, x_max, length.out = 2000), x_mm))), "x",
            c(x_mm, x_max), c(0.5, 0.5)),
  published("Emax, ed50 = 25 on [0, 150]",
            nonlinear_model(~ e0 + emax * dose / (ed50 + dose), c(e0 = 2, emax = 10, ed50 = ed50)),
            data.frame(dose = sort(c(seq(0, D, by = 0.1), x_emax))), "dose", c(0, x_emax, D),
            rep(1 / 3, 3)),
  published("exponential decay 5 exp(-0.25 t)", nonlinear_model(~ a * exp(-b * t), c(a = 5, b = 0.25)),
            data.frame(t = seq(0, 12, by = 0.001)), "t", c(0, 4), c(0.5, 0.5)))
cat("Published locally D-optimal designs (relative support error, weight error, certified",
    "\nbound of the package, largest sensitivity / p recomputed here; goal: errors < 1e-6)\n\n")
print(do.call(rbind, rows), row.names = FALSE)

# Target-dose (TD) optimal Emax design, derived here rather than quoted: the
# dose with effect delta over placebo is TD = delta ed50 / (emax - delta),
# and the design minimising the variance of its estimate is c-optimal for
# c = grad TD = (0, -delta ed50 / (emax - delta)^2, delta / (emax - delta)).
# The gradient rows at 0 and at TD span c (their difference is parallel to
# it), giving half the weight at {0, TD} and variance (||u||_1)^2 =
# (2 ed50 emax / (emax - delta)^2)^2 by Elfving's theorem (Elfving 1952);
# that no other design does better is checked by the linear program of
# Elfving's theorem, min ||u||_1 subject to X'u = c, at every vertex (every
# triple of candidates). The optimal information matrix is singular, so
# the certificate is the package's own bound on these weights.
td_delta <- 5; td_emax <- 10; td <- td_delta * ed50 / (td_emax - td_delta)
td_model <- nonlinear_model(~ e0 + emax * dose / (ed50 + dose), c(e0 = 2, emax = td_emax, ed50 = ed50))
td_cand <- data.frame(dose = seq(0, D, by = 5))
td_c <- c(0, -td_delta * ed50 / (td_emax - td_delta)^2, td_delta / (td_emax - td_delta))
td_closed <- (2 * ed50 * td_emax / (td_emax - td_delta)^2)^2
td_X <- information_rows(td_model, td_cand)
triples <- utils::combn(nrow(td_X), 3)
td_lp <- min(apply(triples, 2, function(k) {
  u <- tryCatch(solve(t(td_X[k, ]), td_c), error = function(e) NULL)
  if (is.null(u)) Inf else sum(abs(u))
}))^2
td_design <- suppressWarnings(approx_design(td_model, td_cand, criterion = "A", H = td_c,
                                            control = tight))
td_s <- td_design$support[td_design$support$weight > 1e-4, ]
td_shape <- nrow(td_s) == 2
td_var <- criterion_value(td_design)[["loss"]]
cat("\nTD-optimal Emax design (ed50 = 25, emax = 10, delta = 5, TD = 25; c-optimal for grad TD):",
    "\nsupport and weights against {0, TD} with weights 1/2, the variance of the TD estimate",
    "\nagainst the closed form and Elfving's linear program over every triple of candidates\n\n")
print(data.frame(
  design = "TD-optimal Emax on [0, 150] by 5",
  support_err = if (td_shape) max(abs(td_s$dose - c(0, td)) / td) else NA,
  weight_err = if (td_shape) max(abs(td_s$weight - 0.5)) else NA,
  variance = sprintf("%.8f", td_var), closed_form = td_closed, elfving_lp = sprintf("%.8f", td_lp),
  bound = sprintf("%.6f", td_design$efficiency_bound), status = td_design$status,
  met = if (td_shape && abs(td_var / td_closed - 1) < 1e-6 && isTRUE(td_design$optimal)) "yes" else "NO"),
  row.names = FALSE)

timed <- function(expr_fun, reps = 3) {
  runs <- lapply(seq_len(reps), function(i) {
    t0 <- proc.time()
    r <- expr_fun()
    t <- proc.time() - t0
    list(r = r, elapsed = t[["elapsed"]], cpu = t[["user.self"]] + t[["sys.self"]])
  })
  list(r = runs[[reps]]$r, elapsed = median(vapply(runs, `[[`, 0, "elapsed")),
       cpu = median(vapply(runs, `[[`, 0, "cpu")))
}

set.seed(2026)
S <- 1000
N <- 10000
emax_prior <- data.frame(e0 = rnorm(S, 0, 0.1), emax = rnorm(S, 1, 0.1),
                         ed50 = exp(rnorm(S, log(25), 0.5)))
logit_prior <- data.frame(b0 = rnorm(S, 1, 0.3), b1 = rnorm(S, 1, 0.2), b2 = rnorm(S, -0.6, 0.1))
bayes <- list(
  list(label = "Emax (nonlinear), dose in [0, 150]",
       model = nonlinear_model(~ e0 + emax * dose / (ed50 + dose), emax_prior),
       cand = data.frame(dose = seq(0, 150, length.out = N))),
  list(label = "logistic quadratic (GLM), x in [-3, 3]",
       model = glm_model(~ x + I(x^2), binomial(), logit_prior),
       cand = data.frame(x = seq(-3, 3, length.out = N))))
brows <- lapply(bayes, function(b) {
  t <- timed(function() approx_design(b$model, b$cand))
  d <- t$r
  data.frame(model = b$label, draws = S, candidates = N, seconds = t$elapsed, cpu = t$cpu,
             goal_s = 2, certified = sprintf("%.8f", d$efficiency_bound),
             met = if (t$elapsed <= 2 && d$efficiency_bound >= 1 - 1e-6) "yes" else "NO",
             met_cpu = if (t$cpu <= 2 && d$efficiency_bound >= 1 - 1e-6) "yes" else "NO",
             rounds = d$rounds, newton = d$iterations, support = nrow(d$support),
             load = round(as.numeric(strsplit(readLines("/proc/loadavg"), " ")[[1]][1]), 2))
})
cat("\nPseudo-Bayesian D, three parameters, 1,000 draws x 10,000 candidates, to 1 - 1e-6\n",
    "(seconds: median elapsed of 3 runs of approx_design(), rows of information included)\n\n")
print(do.call(rbind, brows), row.names = FALSE)

big <- data.frame(x = seq(-4, 4, length.out = 1e6))
tg <- timed(function() approx_design(glm_model(~ x + I(x^2), binomial(), c(1, 1, -0.6)), big))
tl <- timed(function() approx_design(~ x + I(x^2), big))
mm <- timed(function() approx_design(glm_model(~ dose, binomial(), data.frame(a = c(-1, 0, 1, 0), b = c(1, 1, 1, 2)),
                                               combine = "maximin"),
                                     data.frame(dose = seq(-5, 5, length.out = 10001))))
cat("\nA million candidates (local logistic quadratic vs the linear quadratic), and maximin D\n\n")
print(data.frame(
  design = c("local D, logistic quadratic, N = 10^6", "linear quadratic, N = 10^6",
             "maximin D, logistic, 4 points, N = 10,001"),
  seconds = c(tg$elapsed, tl$elapsed, mm$elapsed), cpu = c(tg$cpu, tl$cpu, mm$cpu),
  certified = sprintf("%.8f", c(tg$r$efficiency_bound, tl$r$efficiency_bound, mm$r$efficiency_bound)),
  ratio_to_linear = round(c(tg$elapsed, tl$elapsed, mm$elapsed) / tl$elapsed, 2)), row.names = FALSE)
