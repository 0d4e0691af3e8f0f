# The conic solve refuses lower bounds on the weights that would be
# negative: w_k >= (1 - ref_factor) * reference weight k.

test_that("a lower-bound factor above 1 or a negative reference weight is refused", {
  X <- cbind(1, seq(-1, 1, length.out = 5))
  call <- function(ref, factor) scs_solve(X, 2L, ref_design = ref, ref_factor = factor)
  expect_error(call(rep(0.2, 5), 1.5), "ref_factor\\) is 1.5.*at most 1")
  expect_error(call(c(-0.1, 0.2, 0.2, 0.2, 0.5), 0.5), "'ref_design' entry 1 is negative")
  # a factor in (0, 1] is taken, and the weights keep their bounds
  r <- call(rep(0.2, 5), 0.5)
  expect_true(all(r$w >= 0.1 - 1e-6))
  # without a reference design the factor plays no part
  r <- call(NULL, 2)
  expect_true(all(r$w >= -1e-6))
})
