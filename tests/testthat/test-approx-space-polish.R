# The polish of the support on a space moves its points along the exact
# derivatives of the model rows: checked against central differences of
# model.matrix() in plain R, in raw units (factors at 1e-8 and 1e8), with a
# mixture (its last component follows the free ones), a categorical factor
# (which does not move) and a linear constraint.

test_that("the derivatives of the model rows in the reduced coordinates match finite differences", {
  ns <- asNamespace("quorvel")
  sp <- factor_space(t = c(0, 3e-8), p = c(-1e8, 5e8), a = c(0, 1), b = c(0, 1), c = c(0, 1),
                     g = c("u", "v", "w"), mixture = c("a", "b", "c"),
                     constraints = ~ 1e8 * t + 1e-8 * p <= 4)
  cases <- list(
    list(model = ~ t + p + a + b + I(t^2) + I(p^3) + t:p + a:b + b:c + t:a + p:g, criterion = "D"),
    list(model = ~ t + p + I(t^2) + I(p^2) + t:p + a + b + a:c:t, criterion = "A"))
  for (case in cases) {
    setup <- ns$coordinate_setup(case$model, sp, case$criterion, list(), NA_integer_,
                                 ns$coordinate_control())
    red <- ns$reduced_coordinates(setup)
    J <- ns$reduced_jacobian(red)
    set.seed(3)
    Z <- ns$random_points(setup, 6L)
    B <- matrix(stats::rnorm(6 * setup$im$p), 6)
    got <- ns$row_gradient_products(setup, Z, B) %*% J
    # B . f~(z) with f~ = f T, f from model.matrix() at the decoded point
    value <- function(Zs) {
      points <- ns$decode_points(sp, setup$coding, Zs)
      rowSums((stats::model.matrix(case$model, points) %*% setup$im$T) * B)
    }
    Y <- Z[, red$vars, drop = FALSE]
    combo <- match(Z[, red$others], red$combos[, 1])
    h <- 1e-5
    fd <- vapply(seq_along(red$vars), function(j) {
      up <- Y; up[, j] <- up[, j] + h
      down <- Y; down[, j] <- down[, j] - h
      (value(ns$reduced_to_full(red, up, combo)) - value(ns$reduced_to_full(red, down, combo))) /
        (2 * h)
    }, numeric(6))
    expect_equal(unname(got), unname(fd), tolerance = 1e-6, info = case$criterion)
    # the categorical factor has no derivative
    expect_true(all(ns$row_gradient_products(setup, Z, B)[, 6] == 0))
  }
})
