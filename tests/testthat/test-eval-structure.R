# evaluate_design(): VIFs, correlations, alias matrix, prediction variance,
# FDS curve, blocks and whole plots, against independent arithmetic.

factorial3 <- expand.grid(x1 = c(-1, 1), x2 = c(-1, 1), x3 = c(-1, 1))

test_that("VIFs of orthogonal designs are all 1", {
  cases <- list(
    list(runs = factorial3, model = ~ x1 + x2 + x3),
    list(runs = factorial3, model = ~ (x1 + x2 + x3)^2),
    list(runs = expand.grid(a = c(-1, 0, 1), b = c(-1, 1)), model = ~ a * b))
  for (case in cases) {
    ev <- evaluate_design(case$runs, case$model)
    vif <- ev$parameters$vif[ev$parameters$parameter != "(Intercept)"]
    expect_equal(vif, rep(1, length(vif)), tolerance = 1e-12, info = deparse(case$model))
    C <- ev$correlation
    expect_equal(C, diag(nrow(C)), tolerance = 1e-12, ignore_attr = TRUE)
  }
})

test_that("VIFs of a non-orthogonal design are 1 / (1 - R^2) of each column on the others", {
  set.seed(5)
  runs <- data.frame(a = runif(10, -1, 1), b = runif(10, -1, 1))
  runs$c <- runs$a + 0.3 * runif(10, -1, 1)
  ev <- evaluate_design(runs, ~ a + b + c, coded = FALSE)
  for (v in c("a", "b", "c")) {
    others <- setdiff(c("a", "b", "c"), v)
    r2 <- summary(lm(reformulate(others, v), runs))$r.squared
    expect_equal(ev$parameters$vif[ev$parameters$parameter == v], 1 / (1 - r2),
                 tolerance = 1e-10, info = v)
  }
  expect_equal(ev$correlation, cov2cor(solve(crossprod(model.matrix(~ a + b + c, runs)))),
               tolerance = 1e-10, ignore_attr = TRUE)
})

test_that("a 2^(3-1) fraction aliases each main effect fully with one interaction", {
  for (sign in c(1, -1)) {
    half <- factorial3[factorial3$x1 * factorial3$x2 * factorial3$x3 == sign, ]
    A <- evaluate_design(half, ~ x1 + x2 + x3)$alias
    expect_setequal(colnames(A), c("x1:x2", "x1:x3", "x2:x3"))
    main <- A[c("x1", "x2", "x3"), ]
    expect_true(all(main %in% c(-1, 0, 1)))
    expect_equal(unname(rowSums(main != 0)), c(1, 1, 1))
    expect_equal(main["x1", "x2:x3"], sign)
    expect_equal(main["x2", "x1:x3"], sign)
    expect_equal(main["x3", "x1:x2"], sign)
    expect_true(all(A["(Intercept)", ] == 0))
  }
})

test_that("partial aliasing of a 12-run Plackett-Burman design is (X1'X1)^-1 X1'X2", {
  row <- c(1, 1, -1, 1, 1, 1, -1, -1, -1, 1, -1)
  pb <- rbind(t(sapply(0:10, function(k) row[(seq_along(row) - 1 - k) %% 11 + 1])), -1)
  runs <- as.data.frame(pb[, 1:4])
  names(runs) <- c("a", "b", "c", "d")
  ev <- evaluate_design(runs, ~ a + b + c + d)
  X1 <- model.matrix(~ a + b + c + d, runs)
  X2 <- model.matrix(~ (a + b + c + d)^2, runs)[, -(1:5)]
  expect_equal(unname(ev$alias), unname(solve(crossprod(X1), crossprod(X1, X2))),
               tolerance = 1e-12)
  expect_true(all(abs(abs(ev$alias[-1, ]) - 1 / 3) < 1e-12 | abs(ev$alias[-1, ]) < 1e-12))
  # an alias model of the user's choice; terms already in the model are left out
  ev2 <- evaluate_design(runs, ~ a + b + c + d + a:b, alias_model = ~ b:a + c:d + I(a^2))
  expect_identical(colnames(ev2$alias), c("I(a^2)", "c:d"))
  expect_equal(ev2$alias[, "I(a^2)"], c(1, 0, 0, 0, 0, 0), ignore_attr = TRUE)  # a^2 = 1 here
})

test_that("the FDS curve rises from the smallest to the largest prediction variance", {
  cand <- candidate_grid(x1 = 7, x2 = 7)
  runs <- expand.grid(x1 = c(-1, 0, 1), x2 = c(-1, 0, 1))
  designs <- list(list(runs, ~ (x1 + x2)^2 + I(x1^2) + I(x2^2), cand),
                  list(factorial3[-8, ], ~ x1 + x2 + x3, NULL),
                  list(runs[c(1, 3, 7, 9, 5), ], ~ x1 + x2, cand))
  for (d in designs) {
    ev <- evaluate_design(d[[1]], d[[2]], region = d[[3]])
    f <- ev$fds
    expect_true(all(diff(f$scaled) >= 0))
    expect_true(all(diff(f$fraction) > 0))
    expect_equal(range(f$fraction), c(0, 1))
    if (!is.null(d[[3]])) {
      X <- model.matrix(d[[2]], d[[1]])
      R <- model.matrix(d[[2]], d[[3]])
      pv <- rowSums((R %*% solve(crossprod(X))) * R)
      expect_equal(f$variance[1], min(pv), tolerance = 1e-12)
      expect_equal(f$variance[nrow(f)], max(pv), tolerance = 1e-12)
      expect_equal(f$scaled, nrow(d[[1]]) * f$variance)
      expect_equal(ev$prediction[["mean"]], mean(pv), tolerance = 1e-12)
      expect_equal(ev$prediction[["max"]], max(pv), tolerance = 1e-12)
    } else {
      expect_equal(ev$prediction[["points"]], 5000)
      # the maximum over the box, found at a vertex: at most the vertex maximum (to rounding)
      R <- model.matrix(d[[2]], factorial3)
      X <- model.matrix(d[[2]], d[[1]])
      expect_lte(ev$prediction[["max"]], max(rowSums((R %*% solve(crossprod(X))) * R)) * (1 + 1e-12))
    }
  }
})

test_that("the box sample leaves the caller's random numbers alone", {
  set.seed(3)
  a <- runif(2)
  set.seed(3)
  evaluate_design(factorial3, ~ x1 + x2 + x3)
  expect_identical(runif(2), a)
})

# Whole plots: V = I + eta Z Z', written out as an n x n matrix.
gls_by_hand <- function(X, groups, eta) {
  Z <- model.matrix(~ 0 + factor(groups))
  V <- diag(nrow(X)) + eta * tcrossprod(Z)
  solve(t(X) %*% solve(V) %*% X)
}

test_that("whole plots use the GLS variance and the whole-plot degrees of freedom", {
  runs <- data.frame(w = rep(c(-1, 1, -1, 1, 0), each = 4),
                     s = rep(c(-1, 1, 1, -1), 5),
                     t = rep(c(-1, -1, 1, 1), 5))
  wp <- rep(1:5, each = 4)
  model <- ~ w + s + t + w:s
  for (eta in c(0.5, 1, 10)) {
    ev <- evaluate_design(runs, model, whole_plots = wp, eta = eta)
    V <- gls_by_hand(model.matrix(model, runs), wp, eta)
    expect_equal(unname(ev$vcov), unname(V), tolerance = 1e-12, info = eta)
    # intercept and w are whole-plot parameters: 5 whole plots - 2
    expect_equal(ev$parameters$df, c(3, 3, 20 - 5 - 3, 20 - 5 - 3, 20 - 5 - 3))
    ncp <- 1 / sqrt(V[2, 2])
    expect_equal(ev$parameters$power[2],
                 1 - pt(qt(0.975, 3), 3, ncp = ncp) + pt(-qt(0.975, 3), 3, ncp = ncp),
                 tolerance = 1e-12)
    expect_true(ev$terms$whole_plot[ev$terms$term == "w"])
    expect_false(ev$terms$whole_plot[ev$terms$term == "w:s"])
  }
  # random blocks follow the same rule; eta = 0 is independent runs
  rb <- evaluate_design(runs, model, blocks = wp, block_effects = "random", eta = 2)
  expect_equal(unname(rb$vcov), unname(gls_by_hand(model.matrix(model, runs), wp, 2)),
               tolerance = 1e-12)
  plain <- evaluate_design(runs, model, whole_plots = wp, eta = 0)
  expect_equal(unname(plain$vcov), unname(solve(crossprod(model.matrix(model, runs)))),
               tolerance = 1e-12)
})

test_that("the GLS variance is accurate with factors in raw units at 1e8", {
  runs <- data.frame(w = rep(c(-1, 1, -1, 1, 0), each = 4) * 1e8 + 5e8,
                     s = rep(c(-1, 1, 1, -1), 5) * 1e-8)
  wp <- rep(1:5, each = 4)
  ev <- evaluate_design(runs, ~ w + s, whole_plots = wp, eta = 1, coded = FALSE)
  X <- model.matrix(~ w + s, runs)
  D <- diag(1 / sqrt(colSums(X^2)))
  V <- D %*% gls_by_hand(X %*% D, wp, 1) %*% D      # scaled by hand, then back
  expect_equal(diag(ev$vcov) / diag(V), rep(1, 3), tolerance = 1e-8, ignore_attr = TRUE)
})

test_that("fixed blocks add block columns and leave the intercept", {
  runs <- rbind(factorial3, factorial3[c(1, 4, 6, 7), ])
  blocks <- c(rep(1, 4), rep(2, 4), rep(3, 4))
  ev <- evaluate_design(runs, ~ x1 + x2 + x3 + x1:x2, blocks = blocks)
  X <- model.matrix(~ x1 + x2 + x3 + x1:x2 + factor(blocks), runs)  # treatment coding
  keep <- c("x1", "x2", "x3", "x1:x2")
  V <- solve(crossprod(X))[keep, keep]
  expect_equal(ev$vcov[keep, keep], V, tolerance = 1e-12)
  expect_equal(ev$parameters$df, rep(12 - 7, 5))
  expect_false("block" %in% ev$parameters$term)
  expect_identical(rownames(ev$alias), colnames(ev$vcov))
  expect_match(ev$structure, "3 fixed blocks")
})

test_that("an exact design is evaluated on its runs, candidates and groups", {
  cand <- candidate_grid(x1 = 5, x2 = 5)
  model <- ~ x1 + x2 + x1:x2 + I(x1^2)
  set.seed(4)
  d <- exact_design(model, cand, n = 8, restarts = 2)
  ev <- evaluate_design(d)
  X <- model_matrix(model, cand)
  expect_equal(unname(ev$vcov), unname(solve(crossprod(X[d$rows, ]))), tolerance = 1e-12)
  expect_identical(ev$region_note, "25 candidates")
  pv <- rowSums((X %*% solve(crossprod(X[d$rows, ]))) * X)
  expect_equal(ev$prediction[["max"]], max(pv), tolerance = 1e-12)
  # relative D efficiency: against the optimal approximate design, never above 1
  eff <- ev$efficiency
  expect_equal(eff$relative[eff$criterion == "D"], efficiency(d, criterion = "D"),
               tolerance = 1e-6)
  expect_true(all(eff$relative <= 1 + 1e-6))
  expect_equal(eff$per_run[eff$criterion == "D"], det(crossprod(X[d$rows, ]) / 8)^(1 / 5),
               tolerance = 1e-12)
  # a data frame of the same runs gives the same variances and powers
  df_ev <- evaluate_design(d$design[c("x1", "x2")], model, region = cand)
  expect_equal(df_ev$parameters, ev$parameters)
  expect_true(all(is.na(df_ev$efficiency$relative)))
  # grouped runs: the variance is the inverse of the design's own information
  g <- exact_design(~ x1 + x2, candidate_grid(x1 = 3, x2 = 3), n = 9,
                    groups = rep(1:3, times = 3), eta = 2, restarts = 2)
  evg <- evaluate_design(g)
  expect_equal(unname(evg$vcov), unname(solve(g$information)), tolerance = 1e-10)
  # and its relative efficiency is the one efficiency() gives: the GLS
  # information against independent runs
  expect_equal(evg$efficiency$relative[1], efficiency(g), tolerance = 1e-6)
  # an approximate design is rounded to n runs first
  a <- approx_design(~ x + I(x^2), candidate_grid(x = 11))
  eva <- evaluate_design(a, n = 6, relative = FALSE)
  expect_identical(eva$n, 6L)
  expect_equal(eva$parameters$variance, diag(solve(crossprod(cbind(1, c(-1, -1, 0, 0, 1, 1),
                                                                  c(1, 1, 0, 0, 1, 1))))),
               tolerance = 1e-12)
})

test_that("compare_designs puts the figures of each evaluation side by side", {
  half <- factorial3[factorial3$x1 * factorial3$x2 * factorial3$x3 == 1, ]
  cmp <- compare_designs(list(full = factorial3, half = rbind(half, half[1, ])),
                         model = ~ x1 + x2 + x3)
  expect_identical(names(cmp$table), c("figure", "full", "half"))
  t <- setNames(cmp$table$full, cmp$table$figure)
  ev <- evaluate_design(factorial3, ~ x1 + x2 + x3)
  expect_equal(t[["runs"]], 8)
  expect_equal(t[["min power"]], min(ev$parameters$power[-1]))
  expect_equal(t[["max |alias|"]], 0)
  h <- setNames(cmp$table$half, cmp$table$figure)
  expect_equal(h[["max |alias|"]], 1)
  expect_equal(h[["D per run"]], det(crossprod(model.matrix(~ x1 + x2 + x3, rbind(half, half[1, ]))) / 5)^(1 / 4),
               tolerance = 1e-12)
  expect_output(print(cmp), "max \\|alias\\|")
  # evaluations pass through as they are
  cmp2 <- compare_designs(list(a = ev, b = ev))
  expect_equal(cmp2$table$a, cmp2$table$b)
})

test_that("blocks and whole plots carried by an exact design are read from its runs", {
  cand <- candidate_grid(x1 = 3, x2 = 3)
  set.seed(6)
  d <- exact_design(~ x1 + x2 + x1:x2, cand, n = 12, restarts = 2)
  runs <- d$design[c("x1", "x2")]
  labels <- rep(1:3, times = 4)
  # the layout of a blocked or split-plot design: per-run columns of its
  # design data frame, the kind of block effects and the variance ratio
  cases <- list(
    list(fields = list(block_effects = "random", eta = 2), column = "block",
         args = list(blocks = labels, block_effects = "random", eta = 2)),
    list(fields = list(block_effects = "fixed"), column = "block",
         args = list(blocks = labels, block_effects = "fixed")),
    list(fields = list(eta = 0.5), column = "whole_plot",
         args = list(whole_plots = labels, eta = 0.5)))
  for (case in cases) {
    blocked <- d
    blocked$design[[case$column]] <- labels
    blocked[names(case$fields)] <- case$fields
    ev <- evaluate_design(blocked, relative = FALSE)
    ref <- do.call(evaluate_design, c(list(runs, ~ x1 + x2 + x1:x2, region = cand), case$args))
    expect_equal(ev$parameters, ref$parameters, info = case$column)
    expect_equal(ev$vcov, ref$vcov)
    expect_identical(ev$structure, ref$structure)
    # relative: the information with block or plot effects eliminated
    # against independent runs, never above 1
    rel <- evaluate_design(blocked)$efficiency
    expect_true(all(rel$relative <= 1), info = case$column)
    expect_equal(rel$relative[1] / rel$per_run[1],
                 evaluate_design(d)$efficiency$relative[1] /
                   evaluate_design(d)$efficiency$per_run[1], tolerance = 1e-6)
  }
})

test_that("whole-plot terms without whole-plot degrees of freedom have NA power", {
  runs <- data.frame(w = rep(c(-1, 1), each = 4), s = rep(c(-1, 1), 4))
  ev <- evaluate_design(runs, ~ w + s, whole_plots = rep(1:2, each = 4), eta = 1)
  expect_equal(ev$parameters$df, c(0, 0, 8 - 2 - 1))
  expect_true(all(is.na(ev$parameters$power[1:2])))
  expect_false(is.na(ev$parameters$power[3]))
  expect_true(is.na(ev$terms$power[ev$terms$term == "w"]))
})

test_that("a model without factors is evaluated at one point, where every run predicts alike", {
  runs <- expand.grid(x1 = c(-1, 1), x2 = c(-1, 1), x3 = c(-1, 1))
  ev <- expect_silent(evaluate_design(runs, ~ 1))
  expect_equal(ev$prediction[["points"]], 1)
  expect_equal(ev$prediction[["max"]], 1 / 8, tolerance = 1e-14)
  expect_equal(ev$prediction[["mean"]], 1 / 8, tolerance = 1e-14)
  # p = 1, M = 1 per run: every per-run efficiency is 1
  expect_equal(ev$efficiency$per_run, rep(1, 4), tolerance = 1e-14)
  expect_equal(ev$parameters$variance, 1 / 8, tolerance = 1e-14)
  expect_match(ev$region_note, "no factors")
})

test_that("a design on a model matrix with a fixed run away from the candidates is evaluated with it", {
  cand <- candidate_grid(x1 = 3, x2 = 3)
  X <- model_matrix(~ x1 + x2 + I(x1^2), cand)
  made <- as.data.frame(t(c(1, 0.5, 0.2, 0.25)))
  names(made) <- colnames(X)
  set.seed(1)
  d <- exact_design(X, n = 6, fixed = made, blocks = 2, restarts = 2)
  ev <- evaluate_design(d)
  runs <- rbind(unlist(made), X[d$design$row[-1], ])
  b <- factor(d$design$block)
  Z <- cbind(runs, contr.sum(nlevels(b))[as.integer(b), ])
  V <- solve(crossprod(Z))[1:4, 1:4]
  expect_equal(unname(ev$vcov), unname(V), tolerance = 1e-10)
  expect_equal(ev$efficiency$per_run[1], d$value, tolerance = 1e-10)
})
