# Plots of evaluations, comparisons and designs with three or more factors
# draw without error on a null device and return their argument.

with_null_device <- function(expr) {
  grDevices::pdf(NULL)
  on.exit(grDevices::dev.off())
  expr
}

test_that("every plot of an evaluation and a comparison draws", {
  runs <- expand.grid(x1 = c(-1, 0, 1), x2 = c(-1, 0, 1), f = c("a", "b", "c"))
  ev <- evaluate_design(runs, ~ (x1 + x2)^2 + I(x1^2) + f)
  cmp <- compare_designs(list(all = runs, part = runs[-(1:3), ]),
                         model = ~ (x1 + x2)^2 + I(x1^2) + f)
  with_null_device({
    for (which in c("correlation", "fds", "power"))
      expect_identical(plot(ev, which), ev)
    expect_identical(plot(ev, "fds", scaled = FALSE), ev)
    expect_identical(plot(cmp, "fds"), cmp)
    expect_identical(plot(cmp, "power"), cmp)
  })
})

test_that("designs with three or more factors draw as a scatterplot matrix", {
  cube <- candidate_grid(x1 = 3, x2 = 3, x3 = 3, x4 = 2)
  set.seed(8)
  ex <- exact_design(~ x1 + x2 + x3 + x4 + I(x1^2), cube, n = 9, restarts = 2)
  ap <- approx_design(~ x1 + x2 + x3 + x4, cube)
  with_null_device({
    expect_identical(plot(ex), ex)
    expect_identical(plot(round_design(ap, 6)), round_design(ap, 6))
    expect_identical(plot(ap), ap)
  })
})

test_that("the power plot draws for models without a term of several parameters", {
  ev <- evaluate_design(expand.grid(x1 = c(-1, 1), x2 = c(-1, 1)), ~ x1 + x2)
  with_null_device(expect_identical(plot(ev, "power"), ev))
})
