# Candidate grids and model matrices.

test_that("candidate_grid builds the full grid from counts and level vectors", {
  g <- candidate_grid(x1 = 3, x2 = c(10, 20))
  expect_s3_class(g, "data.frame")
  expect_named(g, c("x1", "x2"))
  expect_equal(nrow(g), 6)
  expect_equal(g$x1, rep(c(-1, 0, 1), 2))
  expect_equal(g$x2, rep(c(10, 20), each = 3))
  q <- candidate_grid(temp = c(150, 200), catalyst = c("A", "B", "C"))
  expect_true(is.factor(q$catalyst))
  expect_identical(levels(q$catalyst), c("A", "B", "C"))
  expect_equal(nrow(q), 6)
})

test_that("model_matrix evaluates formulas with R's conventions and keeps column names", {
  g <- candidate_grid(x1 = 3, x2 = 3)
  X <- model_matrix(~ (x1 + x2)^2 + I(x1^2) + I(x2^2), g)
  expect_equal(dim(X), c(9, 6))
  expect_identical(colnames(X), c("(Intercept)", "x1", "x2", "I(x1^2)", "I(x2^2)", "x1:x2"))
  expect_equal(X[, "x1:x2"], g$x1 * g$x2)
  expect_null(attr(X, "assign"))
  P <- model_matrix(~ poly(x1, 2), g)
  expect_equal(crossprod(P[, 2:3]), diag(2), tolerance = 1e-12, ignore_attr = TRUE)
  f <- candidate_grid(x = 3, cat = c("a", "b"))
  Xf <- model_matrix(~ x + cat, f)
  expect_identical(colnames(Xf), c("(Intercept)", "x", "catb"))
  expect_equal(Xf[, "catb"], as.numeric(f$cat == "b"))
})

test_that("a numeric matrix passes through, named when it has no names", {
  M <- cbind(1, c(-1, 0, 1))
  X <- model_matrix(M)
  expect_equal(unname(X), M)
  expect_identical(colnames(X), c("x1", "x2"))
  colnames(M) <- c("a", "b")
  expect_identical(colnames(model_matrix(M)), c("a", "b"))
})

test_that("bad candidates and models are refused with the argument's name", {
  g <- candidate_grid(x = 3)
  cases <- list(
    list(quote(candidate_grid()), "needs at least one factor"),
    list(quote(candidate_grid(3)), "must be named"),
    list(quote(candidate_grid(x = 1)), "'x' must be in \\[2"),
    list(quote(candidate_grid(x = 2.5)), "'x' must be a whole number"),
    list(quote(candidate_grid(x = c(1, 1))), "'x' must have distinct levels"),
    list(quote(candidate_grid(x = c(0, NA))), "'x' must not contain NA"),
    list(quote(candidate_grid(x = c(0, Inf))), "'x' must be finite"),
    list(quote(candidate_grid(x = list(1, 2))), "'x' must be a number of levels"),
    list(quote(candidate_grid(a = 1000, b = 1000, c = 1000)), "at most 10,000,000"),
    list(quote(model_matrix(~ x + z, g)), "'z'.*not a column of 'candidates'"),
    list(quote(model_matrix(y ~ x, g)), "one-sided formula"),
    list(quote(model_matrix("x", g)), "'model' must be a one-sided formula or a numeric matrix"),
    list(quote(model_matrix(~ x, list(x = 1:3))), "'candidates' must be a data frame"),
    list(quote(model_matrix(~ log(x), g)), "non-finite regression value"),
    list(quote(model_matrix(matrix(c(1, NA), 2))), "'model' must have finite entries"),
    list(quote(model_matrix(matrix("a", 2, 2))), "'model' must be a numeric matrix"),
    list(quote(model_matrix(matrix(1, 3, 2), candidate_grid(x = 2))), "one row per row of the model matrix"))
  for (case in cases)
    expect_error(suppressWarnings(eval(case[[1]])), case[[2]], info = deparse(case[[1]]))
})
