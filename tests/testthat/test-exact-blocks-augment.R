# Fixed runs (augmentation) and caps on repeats, alone and with blocks and
# whole plots; the checks of the new arguments; the methods' display of
# blocks and plots.

quad2 <- ~ (x1 + x2)^2 + I(x1^2) + I(x2^2)

test_that("fixed runs are present unchanged and enter the information", {
  cand <- candidate_grid(x1 = 3, x2 = 3)
  X <- model_matrix(quad2, cand)
  made <- data.frame(x1 = c(-1, 1, -1, 1, 0.37), x2 = c(-1, -1, 1, 1, -0.2))
  Xmade <- model_matrix(quad2, made)
  cases <- list(
    list(args = list(), effects = "none"),
    list(args = list(blocks = 2), effects = "fixed"),
    list(args = list(blocks = c(3, 3), block_effects = "random", eta = 2), effects = "random"),
    list(args = list(whole_plots = 3, hard_to_change = "x1", eta = 1), effects = "random"))
  for (k in seq_along(cases)) {
    case <- cases[[k]]
    set.seed(k)
    d <- do.call(exact_design, c(list(quad2, cand, n = 6, fixed = made, restarts = 3), case$args))
    runs <- d$design
    info <- paste("case", k)
    expect_identical(d$n, 11L, info = info)
    expect_identical(sum(runs$fixed), 5L, info = info)
    shown <- runs[runs$fixed, c("x1", "x2")]
    expect_equal(shown[order(shown$x1, shown$x2), ], made[order(made$x1, made$x2), ],
                 ignore_attr = TRUE, info = info)
    expect_identical(is.na(runs$row), runs$fixed & runs$x1 == 0.37, info = info)
    Xruns <- X[ifelse(is.na(runs$row), 1, runs$row), ]
    Xruns[runs$fixed, ] <- Xmade[match(paste(runs$x1, runs$x2)[runs$fixed],
                                       paste(made$x1, made$x2)), ]
    unit <- runs$block %||% runs$whole_plot %||% rep(1, 11)
    M <- layout_info(Xruns, unit, case$effects, case$args$eta)
    expect_equal(unname(d$information), unname(M), tolerance = 1e-10, info = info)
    expect_equal(unname(d$run_X), unname(Xruns), info = info)
  }
})

test_that("fixed runs keep the block or whole plot they are given", {
  cand <- candidate_grid(x1 = 3, x2 = 3)
  made <- data.frame(x1 = c(-1, 1, 0), x2 = c(1, 1, 0), block = c(2, 2, 7))
  set.seed(1)
  d <- exact_design(quad2, cand, n = 9, blocks = 3, fixed = made, restarts = 2)
  runs <- d$design
  expect_identical(runs$block[runs$fixed], c(2L, 2L, 7L))
  expect_identical(as.vector(table(runs$block[!runs$fixed])), c(3L, 3L, 3L))
  plots <- data.frame(x1 = c(1, 1), x2 = c(-1, 0.5), whole_plot = c(1, 1))
  set.seed(1)
  s <- exact_design(quad2, cand, n = 8, whole_plots = 4, hard_to_change = "x1", fixed = plots,
                    restarts = 2)
  runs <- s$design
  expect_identical(runs$whole_plot[runs$fixed], c(1L, 1L))
  expect_true(all(runs$x1[runs$whole_plot == 1] == 1))
  expect_identical(sum(runs$whole_plot == 1), 4L)
})

test_that("caps on repeats are kept, fixed runs counting against them", {
  cand <- candidate_grid(x = 5)
  cases <- list(
    list(args = list(max_repeats = 1), n = 5),
    list(args = list(max_repeats = c(2, 1, 1, 1, 2)), n = 7),
    list(args = list(max_repeats = 2, blocks = 2, block_effects = "random"), n = 8),
    list(args = list(max_repeats = 1, fixed = c(1, 5)), n = 3))
  for (k in seq_along(cases)) {
    case <- cases[[k]]
    set.seed(k)
    d <- do.call(exact_design, c(list(~ x + I(x^2), cand, n = case$n, restarts = 3), case$args))
    caps <- rep_len(case$args$max_repeats, 5)
    counts <- tabulate(d$design$row, 5)
    expect_true(all(counts <= caps), info = paste("case", k))
  }
  d <- exact_design(~ x + I(x^2), cand, n = 5, max_repeats = 1, restarts = 2)
  expect_identical(anyDuplicated(d$rows), 0L)
  # without the cap the optimum repeats the ends and the centre
  plain <- exact_design(~ x + I(x^2), cand, n = 5, restarts = 2)
  expect_gt(anyDuplicated(plain$rows), 0L)
  sp <- exact_design(quad2, candidate_grid(x1 = 3, x2 = 3), n = 9, whole_plots = 3,
                     hard_to_change = "x1", max_repeats = 1, restarts = 2)
  expect_identical(anyDuplicated(sp$design$row), 0L)
})

test_that("augmenting a factorial with max_repeats = 1 gives the central composite design", {
  factorial <- data.frame(x1 = c(-1, 1, -1, 1), x2 = c(-1, -1, 1, 1))
  a <- sqrt(2)
  cand <- rbind(factorial, data.frame(x1 = c(-a, a, 0, 0, 0), x2 = c(0, 0, -a, a, 0)))
  d <- exact_design(quad2, cand, n = 5, fixed = factorial, max_repeats = 1, restarts = 2)
  expect_identical(d$rows, 5:9)
  expect_identical(d$design$row, 1:9)
  X <- model_matrix(quad2, cand)
  expect_equal(unname(d$information), unname(crossprod(X)), tolerance = 1e-12)
})

test_that("bad layouts, fixed runs and caps are R errors naming the argument", {
  cand <- candidate_grid(temp = 3, x2 = 3)
  model <- ~ temp + x2 + I(x2^2)
  made <- data.frame(temp = c(-1, 1), x2 = c(0, 0))
  cases <- list(
    list(list(whole_plot_sizes = c(3, 4), hard_to_change = "temp"),
         "'whole_plot_sizes' sizes add up to 7, not to the number of runs n = 6"),
    list(list(blocks = c(4, 3)), "'blocks' sizes add up to 7"),
    list(list(blocks = 9), "'blocks' asks for 9 groups"),
    list(list(blocks = 0), "'blocks' must have entries in"),
    list(list(blocks = "two"), "'blocks' must be a numeric vector"),
    list(list(whole_plots = 4, hard_to_change = "oven"), "'hard_to_change' names 'oven'"),
    list(list(whole_plots = 4, hard_to_change = 1), "'hard_to_change' must name"),
    list(list(whole_plots = 4), "'hard_to_change' must name the hard-to-change factors"),
    list(list(hard_to_change = "temp"), "'hard_to_change' needs 'whole_plots'"),
    list(list(whole_plots = 2, whole_plot_sizes = c(4, 4), hard_to_change = "temp"),
         "'whole_plot_sizes' and 'whole_plots'"),
    list(list(whole_plots = 0, hard_to_change = "temp"), "'whole_plots' must be in"),
    list(list(fixed = made[1]), "'fixed' lacks the column 'x2'"),
    list(list(fixed = cbind(made, oven = 1)), "'fixed' has column 'oven'"),
    list(list(fixed = data.frame(temp = NA_real_, x2 = 0)), "'fixed' must have finite numbers"),
    list(list(fixed = c(0, 3)), "'fixed' must have entries in"),
    list(list(fixed = "a"), "'fixed' must be a data frame of runs"),
    list(list(fixed = made[0, ]), "'fixed' must have at least one run"),
    list(list(fixed = cbind(made, block = 1)), "'fixed' has a 'block' column"),
    list(list(max_repeats = 0), "'max_repeats' must have entries in"),
    list(list(max_repeats = c(1, 2)), "'max_repeats' must be one number or one per candidate"),
    list(list(max_repeats = NA), "'max_repeats' must be a numeric vector"),
    list(list(max_repeats = 1, n = 10), "'max_repeats' leaves room for 9 runs"),
    list(list(groups = rep(1:3, 3), whole_plots = 2, hard_to_change = "temp"),
         "'groups' cannot be combined with 'whole_plots'"),
    list(list(groups = rep(1:3, 3), blocks = 2), "'groups' cannot be combined with 'blocks'"),
    list(list(groups = rep(1:3, 3), max_repeats = 2), "'groups' cannot be combined with 'fixed'"),
    list(list(blocks = 2, whole_plots = 2, hard_to_change = "temp"), "'blocks' cannot be combined"),
    list(list(block_effects = "fixed"), "'block_effects' applies only to designs in 'blocks'"),
    list(list(blocks = 2, block_effects = "mixed"), "'block_effects' must be one of"),
    list(list(blocks = 2, eta = 2), "'eta' applies to random block effects"),
    list(list(blocks = 2, block_effects = "random", eta = -1), "'eta' must be in"),
    list(list(blocks = 2, start = 1:6), "'start' must be NULL"),
    list(list(blocks = 6, n = 6), "'n' gives 6 runs in all, fewer than the 9 parameters"),
    list(list(fixed = made, n = 1, blocks = 1), "'n' gives 3 runs in all, fewer than the 5 parameters"),
    list(list(whole_plots = 2, hard_to_change = "temp",
              fixed = data.frame(temp = c(-1, 1), x2 = 0, whole_plot = 1)),
         "'fixed' puts runs with different settings"),
    list(list(whole_plots = 2, hard_to_change = "temp",
              fixed = data.frame(temp = 0.5, x2 = 0, whole_plot = 1)),
         "'fixed' sets whole plot 1 to a setting"))
  for (case in cases) {
    args <- c(list(model, cand), case[[1]])
    if (is.null(args$n)) args$n <- 6
    expect_error(do.call(exact_design, args), case[[2]], info = case[[2]])
  }
  qual <- candidate_grid(temp = 3, cat = c("A", "B"))
  expect_error(exact_design(~ temp + cat, qual, n = 4, fixed = data.frame(temp = 0, cat = "C")),
               "'fixed' has the level 'C' of factor 'cat'")
})

test_that("print, summary, plot and as.data.frame show blocks and whole plots", {
  cand <- candidate_grid(x1 = 3, x2 = 3)
  set.seed(4)
  b <- exact_design(quad2, cand, n = 12, blocks = 3, block_effects = "random", eta = 0.5,
                    restarts = 2)
  s <- exact_design(quad2, cand, n = 12, whole_plots = 4, hard_to_change = "x1",
                    fixed = data.frame(x1 = 0, x2 = 0), restarts = 2)
  expect_output(print(b), "12 runs .* in 3 blocks \\(random block effects, eta = 0.5\\)")
  expect_output(print(s), "13 runs \\(1 fixed, 12 new\\).* whole plots \\(hard to change: x1; eta = 1\\)")
  sb <- summary(b, efficiency = FALSE)
  X <- model_matrix(quad2, cand)
  plain <- det(crossprod(X[b$design$row, ]) / 12)^(1 / 6)
  expect_equal(sb$unblocked_efficiency, b$value / plain, tolerance = 1e-10)
  expect_lte(sb$unblocked_efficiency, 1 + 1e-12)
  expect_output(print(sb), "variance components assumed: random block effects: block variance / error variance = eta = 0.5")
  expect_output(print(summary(s, efficiency = FALSE)), "whole_plot")
  for (d in list(b, s)) {
    column <- if (is.null(d$design$block)) "whole_plot" else "block"
    set.seed(9)
    r1 <- as.data.frame(d, randomize = TRUE)
    set.seed(9)
    r2 <- as.data.frame(d, randomize = TRUE)
    expect_identical(r1, r2)
    expect_identical(r1$run, seq_len(d$n))
    fresh <- !(r1$fixed %||% FALSE)
    expect_identical(anyDuplicated(rle(r1[[column]][fresh])$values), 0L)  # units stay together
    key <- function(x) sort(paste(x$row, x[[column]]))
    expect_identical(key(r1), key(d$design))
    if (column == "block") expect_false(is.unsorted(r1$block))
    else expect_true(r1$fixed[1])
  }
  expect_error(as.data.frame(b, randomize = NA), "'randomize' must be TRUE or FALSE")
  pdf(NULL)
  on.exit(grDevices::dev.off())
  expect_identical(plot(b), b)
  expect_identical(plot(s), s)
})

test_that("with fixed blocks the efficiency against no blocks has the intercept at the average block", {
  # the model parameters' information with sum-to-zero block effects as
  # nuisance, from the inverse of the full information
  slopes_det <- function(Z, s) 1 / det(solve(crossprod(Z))[s, s])
  cand <- candidate_grid(x1 = 2, x2 = 2, x3 = 2, x4 = 2)
  X <- model_matrix(~ x1 + x2 + x3 + x4, cand)
  set.seed(2)
  orth <- exact_design(X, cand, n = 8, blocks = 2, restarts = 3)
  expect_equal(summary(orth, efficiency = FALSE)$unblocked_efficiency, 1, tolerance = 1e-12)
  cand3 <- candidate_grid(x1 = 3, x2 = 3)
  X3 <- model_matrix(quad2, cand3)
  set.seed(3)
  d <- exact_design(X3, cand3, n = 10, blocks = c(3, 3, 4), restarts = 2)
  runs <- d$design
  Xr <- X3[runs$row, ]
  Z <- cbind(Xr, contr.sum(3)[runs$block, ])
  s <- 1:6
  expected <- (slopes_det(Z, s) / slopes_det(Xr, s))^(1 / 6)
  expect_equal(summary(d, efficiency = FALSE)$unblocked_efficiency, expected, tolerance = 1e-9)
  expect_lt(expected, 1)
  expect_output(print(d), "block 1: rows ")
})

test_that("a search stopped by max_exchanges says so, and says converged only without a move left", {
  cand <- candidate_grid(x1 = 3, x2 = 3)
  set.seed(6)
  expect_warning(d <- exact_design(quad2, cand, n = 12, blocks = 3, restarts = 1,
                                   control = exchange_control(max_exchanges = 1)),
                 "stopped at max_exchanges = 1")
  expect_identical(d$status, "exchange limit reached")
  expect_identical(d$exchanges, 1L)
  expect_length(d$trace, 2)
  expect_gt(d$trace[2], d$trace[1])
  set.seed(6)
  full <- exact_design(quad2, cand, n = 12, blocks = 3, restarts = 1)
  expect_identical(full$status, "converged")
  expect_equal(full$restart_values, full$value, tolerance = 1e-12)
  expect_equal(full$trace[length(full$trace)], full$value, tolerance = 1e-12)
  expect_false(is.unsorted(full$trace))
})

test_that("runs of one design's own table can be fixed in another", {
  cand <- candidate_grid(temp = 3, x2 = 5)
  model <- ~ temp + x2 + I(x2^2) + temp:x2
  set.seed(5)
  first <- exact_design(model, cand, n = 6, restarts = 2)
  made <- as.data.frame(first)
  set.seed(6)
  a <- exact_design(model, cand, n = 4, fixed = made, restarts = 2)
  set.seed(6)
  b <- exact_design(model, cand, n = 4, fixed = made[c("temp", "x2")], restarts = 2)
  expect_equal(a$information, b$information)
  expect_identical(sum(a$design$fixed), 6L)
  expect_equal(a$design[a$design$fixed, c("temp", "x2")], made[c("temp", "x2")],
               ignore_attr = TRUE)
})
