# GLMs and nonlinear models on factor spaces (single guess): CPU seconds of
# approx_design() and exact_design() on the space, and for the designs with
# a closed form the largest distance of the support (approximate: to the
# closed form's points, weights to theirs; exact: the runs to the points)
# and the sensitivity's largest value over p on a plain-R grid of 100,001
# points (1 when the design is optimal over the whole interval).
#
#   make bench BENCH=model-space
cpu <- function(expr) {
  t <- system.time(expr)
  t[["user.self"]] + t[["sys.self"]]
}
tight <- solver_control(efficiency = 1 - 1e-7)
c_opt <- optimize(function(c) c * plogis(c) * (1 - plogis(c)), c(0, 5), maximum = TRUE,
                  tol = 1e-12)$maximum
logit <- glm_model(~ x, binomial(), coefficients = c(0, 1))
mm <- nonlinear_model(~ V * x / (K + x), parameters = c(V = 1, K = 2))
emax <- nonlinear_model(~ e0 + emax * x / (ed50 + x), parameters = c(e0 = 0, emax = 1, ed50 = 25))
cases <- list(
  list("logistic D on [-5, 5]", logit, factor_space(x = c(-5, 5)), c(-c_opt, c_opt),
       function(x) { p <- plogis(x); sqrt(p * (1 - p)) * cbind(1, x) }),
  list("Michaelis-Menten D on [0, 10]", mm, factor_space(x = c(0, 10)), c(20 / 14, 10),
       function(x) cbind(x / (2 + x), -x / (2 + x)^2)),
  list("Emax D on [0, 150]", emax, factor_space(x = c(0, 150)), c(0, 18.75, 150),
       function(x) cbind(1, x / (25 + x), -x / (25 + x)^2)))
rows <- lapply(cases, function(cs) {
  seconds <- cpu(d <- approx_design(cs[[2]], cs[[3]], control = tight))
  s <- d$support[d$support$weight > 1e-4, ]
  s <- s[order(s$x), ]
  rng <- cs[[3]]$factors[[1]]$range
  F <- cs[[5]](seq(rng[1], rng[2], length.out = 100001))
  R <- cs[[5]](s$x)
  Mi <- solve(crossprod(R * sqrt(s$weight)))
  set.seed(1)
  seconds_exact <- cpu(e <- exact_design(cs[[2]], cs[[3]], n = 2 * length(cs[[4]])))
  data.frame(design = cs[[1]], approx_cpu = round(seconds, 2),
             support_err = signif(max(abs(s$x - cs[[4]])), 3),
             weight_err = signif(max(abs(s$weight - 1 / length(cs[[4]]))), 3),
             max_sens_over_p = sprintf("%.8f", max(rowSums((F %*% Mi) * F)) / ncol(F)),
             exact_n = e$n, exact_cpu_10_starts = round(seconds_exact, 2),
             exact_runs_err = signif(max(abs(sort(e$design$x) - rep(cs[[4]], each = 2))), 3))
})
print(do.call(rbind, rows), row.names = FALSE)

# Two factors: logistic and a quadratic Poisson on a square, exact designs
# (10 starts) and their efficiency against the approximate design
sq <- factor_space(x1 = c(-3, 3), x2 = c(-3, 3))
two <- list(
  list("logistic x1 + x2, n = 12", glm_model(~ x1 + x2, binomial(), c(0, 1, 1)), 12),
  list("Poisson full quadratic, n = 8",
       glm_model(~ (x1 + x2)^2 + I(x1^2) + I(x2^2), poisson(), c(1, 0.3, -0.2, 0.1, -0.3, -0.2)), 8))
rows <- lapply(two, function(cs) {
  t_a <- cpu(a <- approx_design(cs[[2]], sq))
  set.seed(1)
  t_e <- cpu(e <- exact_design(cs[[2]], sq, n = cs[[3]]))
  data.frame(design = cs[[1]], approx_cpu = round(t_a, 2),
             approx_bound = sprintf("%.7f", a$efficiency_bound), exact_cpu = round(t_e, 2),
             exact_over_approx = round(e$value / a$value, 5),
             converged = e$converged)
})
print(do.call(rbind, rows), row.names = FALSE)
