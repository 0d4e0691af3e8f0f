test_that("the HiGHS stubs answer that the back end is absent", {
  expect_identical(.Call("R_highs_available", NULL, PACKAGE = "quorvel"), FALSE)
  expect_identical(.Call("R_highs_available", list(1, "a"), PACKAGE = "quorvel"), FALSE)
  nulls <- rep(list(NULL), 14)
  expect_null(do.call(.Call, c(list("R_highs_solve"), nulls, PACKAGE = "quorvel")))
})
