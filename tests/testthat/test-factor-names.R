# Factor names that the package uses for its own columns of designs (the
# candidate row, weights, counts, run order, blocks, whole plots, groups,
# fixed runs) are refused up front, at every entry point, naming the
# factor; names that only look alike are taken.

reserved <- c("row", "weight", "count", "run", "block", "whole_plot", "group", "fixed")

test_that("every bookkeeping name is refused as a factor, wherever factors enter", {
  for (name in reserved) {
    pattern <- paste0("factor named '", name, "'.*rename the factor")
    grid <- setNames(list(3, 2), c("x", name))
    expect_error(do.call(candidate_grid, grid), pattern, info = name)
    space <- setNames(list(c(-1, 1), c(0, 1)), c("x", name))
    expect_error(do.call(factor_space, space), pattern, info = name)
    cand <- setNames(expand.grid(c(-1, 0, 1), c(-1, 1)), c("x", name))
    model <- reformulate(c("x", name))
    expect_error(exact_design(model, cand, n = 4), paste0("'candidates' has a ", pattern),
                 info = name)
    expect_error(approx_design(model, cand), paste0("'candidates' has a ", pattern), info = name)
    # a column the model does not use lands in the design's tables too
    expect_error(exact_design(~ x, cand, n = 3), pattern, info = name)
    X <- cbind(1, c(-1, 0, 1))
    colnames(X) <- c("(Intercept)", name)
    expect_error(approx_design(X), paste0("'model' has a ", pattern), info = name)
  }
  expect_error(candidate_grid(row = 3, block = 2), "factor named 'row', 'block'")
})

test_that("names that only resemble the bookkeeping columns are factors like any other", {
  cand <- candidate_grid(rows = 3, Block = 2, weights = 2)
  set.seed(1)
  d <- exact_design(~ rows + Block + weights, cand, n = 6, blocks = 2, restarts = 2)
  expect_true(all(c("row", "rows", "Block", "weights", "block") %in% names(d$design)))
  ev <- evaluate_design(d)
  X <- model_matrix(~ rows + Block + weights, cand)[d$design$row, ]
  expect_equal(ev$efficiency$per_run[1], d$value, tolerance = 1e-10)
  expect_equal(unname(d$information), unname(info_fixed_blocks(X, d$design$block)),
               tolerance = 1e-10)
  a <- approx_design(~ rows + weights, candidate_grid(rows = 3, weights = 3))
  expect_equal(sum(a$support$weight), 1, tolerance = 1e-9)
  expect_true(is.numeric(a$support$weights))
})
