# Approximate designs on factor spaces: elapsed seconds of approx_design()
# on spaces of 4, 5 and 6 factors (full quadratic model) with the linear
# constraint x1 + x2 + x3 <= 2, with the default settings and with
# time_limit = 0.5 s; the 6-factor cube without the constraint (the cost
# of the cut); and, for the published optima, Guest's cubic on
# [-1, 1] and the full cubic Scheffe model on the simplex. Columns: the
# efficiency bound, whether it is proven over the whole space (else it is
# relative to the points searched), the bound proven over the whole space,
# the rounds, the seconds elapsed and the CPU seconds of this process
# (user + system: on a shared machine the elapsed time includes waiting for
# a core, and the proof's budget is in elapsed seconds). Goal: the 6-factor constrained space
# certified in at most 5 s; time_limit kept to within a fraction of a
# second.
quadratic <- function(k) {
  v <- paste0("x", seq_len(k))
  stats::as.formula(paste("~ (", paste(v, collapse = " + "), ")^2 +",
                          paste0("I(", v, "^2)", collapse = " + ")))
}
constrained <- function(k)
  do.call(factor_space, c(stats::setNames(rep(list(c(-1, 1)), k), paste0("x", seq_len(k))),
                          list(constraints = ~ x1 + x2 + x3 <= 2)))
row <- function(label, model, space, control = solver_control()) {
  set.seed(1)
  times <- system.time(d <- suppressWarnings(approx_design(model, space, control = control)))
  data.frame(problem = label, efficiency_bound = signif(d$efficiency_bound, 7),
             proven = isTRUE(d$bound_proven), proven_bound = signif(d$proven_bound, 7),
             optimal = d$optimal, rounds = d$rounds, seconds = round(times[["elapsed"]], 2),
             cpu = round(times[["user.self"]] + times[["sys.self"]], 2))
}
rows <- list()
for (k in 4:6) {
  rows[[length(rows) + 1]] <- row(paste0(k, " factors, x1 + x2 + x3 <= 2"), quadratic(k), constrained(k))
  rows[[length(rows) + 1]] <- row(paste0(k, " factors, time_limit = 0.5"), quadratic(k), constrained(k),
                                  solver_control(time_limit = 0.5))
}
rows[[length(rows) + 1]] <- row("6 factors, no constraint", quadratic(6),
                                do.call(factor_space, stats::setNames(rep(list(c(-1, 1)), 6),
                                                                      paste0("x", 1:6))))
rows[[length(rows) + 1]] <- row("Guest's cubic on [-1, 1]", ~ x + I(x^2) + I(x^3),
                                factor_space(x = c(-1, 1)))
rows[[length(rows) + 1]] <- row("full cubic mixture", ~ -1 + a + b + c + a:b + a:c + b:c + a:b:c +
                                  I(a * b * (a - b)) + I(a * c * (a - c)) + I(b * c * (b - c)),
                                factor_space(a = c(0, 1), b = c(0, 1), c = c(0, 1), mixture = c("a", "b", "c")))
print(do.call(rbind, rows), row.names = FALSE)
