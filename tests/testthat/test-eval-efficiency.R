# Every efficiency a function prints or returns for plain, blocked and
# split-plot designs, against the true efficiency computed in plain R: the
# design's information rebuilt from its runs (sum-to-zero block columns,
# or V = I + eta Z Z' written out), against the optimum, known in closed
# form. On a two-level grid with a model of +-1 columns the uniform design
# has M = I, which is D-, A-, I- and G-optimal (Kiefer and Wolfowitz 1960:
# every diagonal entry of M is 1, so det M <= 1 and trace M^-1 >= p, and
# the largest variance is at least p): the optimal values are 1 (D) and
# 1 / p (A, I with the candidates' average as region, G).

# The information of the p model parameters from the runs: fixed blocks
# with sum-to-zero columns as nuisance, random blocks and whole plots by
# generalised least squares.
info_by_hand <- function(X, d) {
  runs <- d$design
  if (identical(d$block_effects, "fixed")) {
    b <- factor(runs$block)
    Z <- cbind(X, contr.sum(nlevels(b))[as.integer(b), , drop = FALSE])
    return(solve(solve(crossprod(Z))[seq_len(ncol(X)), seq_len(ncol(X))]))
  }
  group <- runs$block %||% runs$whole_plot
  if (is.null(group)) return(crossprod(X))
  V <- diag(nrow(X)) + d$eta * outer(group, group, "==")
  crossprod(X, solve(V, X))
}

true_efficiencies <- function(M, n, Xc) {
  M <- M / n
  p <- ncol(M)
  Mi <- solve(M)
  c(D = det(M)^(1 / p), A = p / sum(diag(Mi)), I = p / sum(diag(Mi)),
    G = p / max(rowSums((Xc %*% Mi) * Xc)))
}

# The number on the line of print() output that starts with `label`.
printed_number <- function(lines, label) {
  line <- grep(label, lines, value = TRUE, fixed = TRUE)[1]
  as.numeric(sub(paste0(".*", label, " *([0-9.e-]+).*"), "\\1", line))
}

efficiency_cases <- function() {
  g3 <- candidate_grid(x1 = 2, x2 = 2, x3 = 2)
  g4 <- candidate_grid(a = 2, b = 2, c = 2, d = 2)
  gs <- candidate_grid(w = 2, a = 2, b = 2)
  list(
    plain = list(model = ~ x1 + x2 + x3, cand = g3, args = list(n = 6)),
    textbook = list(model = ~ (a + b + c + d)^2, cand = g4, args = list(n = 16, blocks = 2)),
    unequal = list(model = ~ x1 + x2 + x3, cand = g3, args = list(n = 10, blocks = c(3, 3, 4))),
    random = list(model = ~ x1 + x2 + x3 + x1:x2, cand = g3,
                  args = list(n = 8, blocks = 2, block_effects = "random", eta = 1)),
    split = list(model = ~ (w + a + b)^2, cand = gs,
                 args = list(n = 8, whole_plots = 4, hard_to_change = "w", eta = 1)),
    split_odd = list(model = ~ w + a + b + w:a, cand = gs,
                     args = list(n = 9, whole_plot_sizes = c(2, 3, 4), hard_to_change = "w",
                                 eta = 3)))
}

test_that("every printed efficiency is at most 1 and the true efficiency (to its bound)", {
  for (label in names(efficiency_cases())) {
    case <- efficiency_cases()[[label]]
    set.seed(1)
    d <- do.call(exact_design, c(list(case$model, case$cand, restarts = 3), case$args))
    Xc <- model_matrix(case$model, case$cand)
    X <- Xc[d$design$row, , drop = FALSE]
    truth <- true_efficiencies(info_by_hand(X, d), d$n, Xc)
    # the reported information is the one rebuilt from the runs
    expect_equal(unname(d$information), unname(info_by_hand(X, d)), tolerance = 1e-10,
                 info = label)
    # a proven lower bound, tight to the reference's certificate
    close <- function(value, crit, what, digits = 1e-6) {
      expect_lte(value, 1, label = paste(label, crit, what))
      expect_lte(value, truth[[crit]] * (1 + digits), label = paste(label, crit, what))
      expect_gte(value, truth[[crit]] - 1e-5, label = paste(label, crit, what))
    }
    for (crit in c("D", "A", "I", "G"))
      close(suppressWarnings(efficiency(d, criterion = crit)), crit, "efficiency()")
    s <- summary(d)
    close(s$design$efficiency, "D", "summary()")
    lines <- capture.output(print(s))
    close(printed_number(lines, "efficiency: "), "D", "print()", 5e-6)
    ev <- evaluate_design(d)
    rel <- setNames(ev$efficiency$relative, ev$efficiency$criterion)
    for (crit in c("D", "A", "I", "G")) close(rel[[crit]], crit, "evaluate_design()")
    expect_equal(ev$efficiency$per_run[1], truth[["D"]], tolerance = 1e-10, info = label)
    expect_equal(d$value, truth[["D"]], tolerance = 1e-10, info = label)
    # per run, on +-1 columns: the same figures (the optimum is 1 or 1 / p)
    expect_true(all(ev$efficiency$per_run <= 1 + 1e-12), info = label)
    expect_equal(ev$efficiency$per_run[4], truth[["G"]], tolerance = 1e-10, info = label)
    cmp <- compare_designs(list(d = d))
    shown <- setNames(cmp$table$d, cmp$table$figure)
    for (crit in c("D", "A", "I", "G"))
      close(shown[[paste(crit, "relative")]], crit, "compare_designs()")
    if (label != "plain") {
      # against the same runs without blocks or plots: the same information
      # over X'X, never above 1
      plain <- det(crossprod(X) / d$n)^(1 / ncol(X))
      expect_equal(s$unblocked_efficiency, truth[["D"]] / plain, tolerance = 1e-10,
                   info = label)
      expect_lte(s$unblocked_efficiency, 1 + 1e-12)
      expect_match(paste(lines, collapse = "\n"), "of independent runs")
    }
  }
})

test_that("an exact design started from the approximate optimum carries a certified efficiency", {
  cand <- candidate_grid(x1 = 2, x2 = 2, x3 = 2)
  Xc <- model_matrix(~ x1 + x2 + x3, cand)
  for (n in c(6, 8)) {
    set.seed(1)
    d <- exact_design(~ x1 + x2 + x3, cand, n = n, start = "approx", restarts = 2)
    truth <- det(crossprod(Xc[d$rows, ]) / n)^(1 / 4)
    expect_lte(d$efficiency, min(1, truth * (1 + 1e-12)))
    expect_gte(d$efficiency, truth - 1e-6)
    expect_output(print(d), "against the optimal approximate design)", fixed = TRUE)
  }
  r <- round_design(approx_design(~ x1 + x2 + x3, cand), 8)
  expect_output(print(r), "against the approximate design it rounds")
})

test_that("the textbook 2^4 design in two blocks has efficiency 1 everywhere", {
  set.seed(2)
  d <- exact_design(~ (a + b + c + d)^2, candidate_grid(a = 2, b = 2, c = 2, d = 2), n = 16,
                    blocks = 2)
  expect_equal(d$value, 1, tolerance = 1e-12)
  expect_equal(efficiency(d), 1, tolerance = 1e-6)
  expect_equal(summary(d)$design$efficiency, 1, tolerance = 1e-6)
  expect_equal(summary(d)$unblocked_efficiency, 1, tolerance = 1e-12)
  ev <- evaluate_design(d)
  expect_equal(ev$efficiency$relative[1], 1, tolerance = 1e-6)
  expect_equal(ev$parameters$variance, rep(1 / 16, 11), tolerance = 1e-12)
  # each block is orthogonal to the model: every column but the intercept
  # sums to zero within each block (the block generator is an interaction
  # outside the model)
  X <- model_matrix(~ (a + b + c + d)^2, d$design)
  for (b in 1:2) expect_equal(unname(colSums(X[d$design$block == b, -1])), rep(0, 10))
  # the search's values are on the reported scale
  expect_equal(d$restart_values[which.max(d$restart_values)], d$value, tolerance = 1e-12)
  expect_equal(d$trace[length(d$trace)], d$value, tolerance = 1e-12)
  expect_output(print(summary(d)), "intercept at the average block")
})

test_that("blocked efficiencies are right for factors in raw units", {
  cand <- expand.grid(temp = c(150, 200), dose = c(1e-8, 3e-8), load = c(1e8, 3e8))
  coded <- expand.grid(temp = c(-1, 1), dose = c(-1, 1), load = c(-1, 1))
  set.seed(3)
  d <- exact_design(~ temp + dose + load, cand, n = 10, blocks = c(3, 3, 4), restarts = 3)
  X <- model_matrix(~ temp + dose + load, coded)[d$design$row, ]
  # D, I and G do not change under the coding's linear map
  truth <- true_efficiencies(info_by_hand(X, d), 10, model_matrix(~ temp + dose + load, coded))
  for (crit in c("D", "I", "G")) {
    e <- efficiency(d, criterion = crit)
    expect_lte(e, truth[[crit]] * (1 + 1e-6), label = crit)
    expect_gte(e, truth[[crit]] - 1e-5, label = crit)
  }
  rel <- evaluate_design(d)$efficiency$relative
  expect_equal(rel[c(1, 3, 4)], unname(truth[c("D", "I", "G")]), tolerance = 1e-5)
})

test_that("efficiency() against its default reference is a certified lower bound", {
  cand <- candidate_grid(x = 21)
  even <- approx_design(~ x + I(x^2), cand, constraints = design_constraints(max_weight = 1 / 21))
  opt <- approx_design(~ x + I(x^2), cand)
  Me <- crossprod(cbind(1, cand$x, cand$x^2)) / 21
  truth <- (det(Me) / (4 / 27))^(1 / 3)
  expect_lte(efficiency(even), truth * (1 + 1e-12))
  expect_equal(efficiency(even), truth, tolerance = 1e-7)
  expect_equal(efficiency(even, opt), efficiency(even) / opt$efficiency_bound, tolerance = 1e-12)
  expect_lte(efficiency(opt), 1)
})

test_that("under A with fixed blocks the value is the reported information's, the starts say their scale", {
  cand <- candidate_grid(x1 = 3, x2 = 3)
  model <- ~ x1 + x2 + I(x1^2)
  set.seed(4)
  d <- exact_design(model, cand, n = 10, criterion = "A", blocks = c(3, 3, 4), restarts = 2)
  X <- model_matrix(model, cand)[d$design$row, ]
  M <- info_by_hand(X, d) / 10
  expect_equal(d$value, 1 / sum(diag(solve(M))), tolerance = 1e-10)
  e <- efficiency(d)
  expect_lte(e, 1)
  expect_equal(evaluate_design(d)$efficiency$relative[2], e, tolerance = 1e-6)
  expect_output(print(summary(d)), "the search's values: intercept at the first block's level")
})

test_that("with fixed runs in a block of their own the D values of the starts are on the reported scale", {
  cand <- candidate_grid(x1 = 3, x2 = 3)
  model <- ~ x1 + x2 + I(x1^2)
  made <- data.frame(x1 = c(0.5, 1), x2 = c(0.2, 0))
  set.seed(1)
  d <- exact_design(model, cand, n = 7, fixed = made, blocks = c(3, 4), restarts = 3)
  X <- rbind(model_matrix(model, made), model_matrix(model, cand)[d$design$row[-(1:2)], ])
  expect_equal(d$value, det(info_by_hand(X, d) / 9)^(1 / 4), tolerance = 1e-10)
  expect_equal(max(d$restart_values), d$value, tolerance = 1e-12)
  expect_equal(d$trace[length(d$trace)], d$value, tolerance = 1e-12)
})
