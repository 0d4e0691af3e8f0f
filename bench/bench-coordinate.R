# Coordinate exchange on factor spaces: full quadratic models in 6, 10 and
# 15 factors on [-1, 1]^k (p = 28, 66, 136), n = 1.5 p runs, D (20 starts)
# and I (5 starts, whose interior optima make the passes many): processor seconds per start and the criterion value
# det(M/n)^(1/p) (best and median of the starts; for I also the I value
# 1 / trace(W (M/n)^-1) with W the moments of the uniform cube). Then the
# three-factor quadratic with n = 20: the best of 20 starts on the space
# against the candidate-list exchange on the 21^3 grid.
#
# The reference column is the issue's measurement of a PyPI
# coordinate-exchange package (three levels per coordinate) on this machine
# class, one thread: it is quoted, not run here (no other design package is
# installed or run by this project). Goal: at most half its time per start,
# and best-of-20 D values at least as high.
source("bench/grids.R", local = TRUE)

anchor <- data.frame(factors = c(6, 10, 15), time = c(0.084, 0.60, 2.3),
                     best_D = c(0.5001, 0.5434, 0.5757))
restarts <- as.integer(Sys.getenv("QUORVEL_BENCH_STARTS", "20"))
old <- options(quorvel.future = FALSE, quorvel.progress = FALSE)

cpu <- function(expr) {
  t <- system.time(expr)
  t[["user.self"]] + t[["sys.self"]]
}

d_of <- function(d) {
  X <- d$X
  exp(as.numeric(determinant(crossprod(X) / nrow(X))$modulus) / ncol(X))
}

rows <- list()
for (k in anchor$factors) {
  space <- do.call(factor_space, stats::setNames(rep(list(c(-1, 1)), k), paste0("x", seq_len(k))))
  model <- quadratic_model(k)
  p <- 1 + 2 * k + choose(k, 2)
  n <- ceiling(1.5 * p)
  for (criterion in c("D", "I")) {
    starts <- if (criterion == "D") restarts else min(restarts, 5L)
    set.seed(2026)
    seconds <- cpu(d <- exact_design(model, space, n = n, criterion = criterion,
                                     restarts = starts))
    ref <- anchor[anchor$factors == k, ]
    rows[[length(rows) + 1]] <- data.frame(
      factors = k, p = p, n = n, criterion = criterion, starts = starts,
      s_per_start = round(seconds / starts, 3),
      issue_s_per_start = ref$time,
      time_ratio = round(seconds / starts / ref$time, 2),
      best_D = round(if (criterion == "D") max(d$restart_values) else d_of(d), 4),
      median_D = if (criterion == "D") round(stats::median(d$restart_values), 4) else NA,
      issue_best_D = if (criterion == "D") ref$best_D else NA,
      best_I = if (criterion == "I") signif(d$value, 5) else NA,
      converged = d$converged)
  }
}
table <- do.call(rbind, rows)
print(table, row.names = FALSE)
cat("time_ratio: our processor seconds per start over the issue's measured seconds",
    "(goal <= 0.5); issue_best_D: the issue's best of 20 starts (goal: best_D at least as high).\n",
    "Processor seconds include the one-off fit of the model's monomial structure.\n")

# Three factors, n = 20: coordinate exchange against the 21^3 candidate grid.
model3 <- quadratic_model(3)
set.seed(2026)
space3 <- factor_space(x1 = c(-1, 1), x2 = c(-1, 1), x3 = c(-1, 1))
t_space <- cpu(d_space <- exact_design(model3, space3, n = 20, restarts = restarts))
set.seed(2026)
t_grid <- cpu(d_grid <- exact_design(model3, cube(21, 3), n = 20, restarts = restarts))
print(data.frame(
  search = c("coordinate exchange on [-1, 1]^3", "exchange on the 21^3 grid",
             "issue: PyPI package, 21 levels", "issue: continuous polish (at least)"),
  best_D = c(round(d_space$value, 5), round(d_grid$value, 5), 0.46419, 0.46445),
  seconds = c(round(t_space, 2), round(t_grid, 2), NA, NA)), row.names = FALSE)

# What "converged" leaves: a degree-6 polynomial in one factor, n = 9, one
# start, then every run moved over 4,001 points of [-1, 1] in plain R; the
# largest relative gain of one move (D: of det M, A: of trace M^-1) must
# stay below the tolerance (1e-10). The search refined only its best grid
# cell before and left 2e-4 (D) and 6e-3 (A, grid = 3).
m6 <- ~ x + I(x^2) + I(x^3) + I(x^4) + I(x^5) + I(x^6)
line <- factor_space(x = c(-1, 1))
left_gain <- function(x, crit) {
  loss <- function(v) {
    M <- crossprod(outer(v, 0:6, `^`))
    if (crit == "D") -as.numeric(determinant(M)$modulus) else sum(diag(solve(M)))
  }
  base <- loss(x)
  gains <- vapply(seq_along(x), function(i) max(vapply(seq(-1, 1, length.out = 4001), function(v)
    base - loss(replace(x, i, v)), 0)), 0)
  if (crit == "D") expm1(max(gains)) else max(gains) / base
}
exact_rows <- lapply(c("D", "A"), function(crit) {
  set.seed(1)
  seconds <- cpu(d <- exact_design(m6, line, n = 9, criterion = crit, restarts = 1,
                                   control = coordinate_control(tolerance = 1e-10)))
  data.frame(model = "degree 6, n = 9", criterion = crit, seconds = round(seconds, 3),
             passes = d$passes, largest_gain_left = signif(left_gain(d$design$x, crit), 3),
             before = c(D = 1.96e-4, A = 6.3e-3)[[crit]])
})
print(do.call(rbind, exact_rows), row.names = FALSE)
options(old)
