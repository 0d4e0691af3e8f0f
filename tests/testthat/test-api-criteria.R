# criterion_value(), information_matrix(), variance_function() and
# efficiency() against independent arithmetic.

set.seed(11)
X <- cbind(1, matrix(runif(60, -1, 1), 20, 3))
w <- runif(20)
w <- w / sum(w)
M <- crossprod(X, X * w)
p <- 4

test_that("criterion_value of a matrix gives both orientations of every criterion", {
  Minv <- solve(M)
  region <- crossprod(X) / nrow(X)
  H <- cbind(c(0, 1, 0, 0), c(0, 0, 1, 1))
  R <- abs(cov2cor(M))
  expected <- list(
    D = det(M)^(1 / p),
    A = 1 / sum(diag(Minv)),
    I = 1 / sum(diag(region %*% Minv)),
    G = 1 / max(rowSums((X %*% Minv) * X)),
    alias = 1 - mean(R[lower.tri(R)]))
  for (crit in names(expected)) {
    v <- criterion_value(M, crit, X = X)
    expect_named(v, c("value", "loss"))
    expect_equal(v[["value"]], expected[[crit]], tolerance = 1e-12, info = crit)
    expect_equal(v[["loss"]], if (crit == "alias") 1 - expected[[crit]] else 1 / expected[[crit]],
                 tolerance = 1e-12, info = crit)
  }
  expect_equal(criterion_value(M, "A", H = H)[["loss"]], sum(diag(t(H) %*% Minv %*% H)))
  expect_equal(criterion_value(M, "I", region = diag(p))[["loss"]], sum(diag(Minv)))
})

test_that("a singular matrix has value 0, except where H stays estimable", {
  S <- diag(c(1, 1, 0))
  expect_equal(criterion_value(S, "D")[["value"]], 0)
  expect_equal(criterion_value(S, "A")[["value"]], 0)
  expect_equal(criterion_value(S, "A", H = c(1, 2, 0))[["loss"]], 5)
  expect_equal(criterion_value(S, "A", H = c(0, 0, 1))[["value"]], 0)
})

test_that("information_matrix, variance_function and criterion_value of a design agree", {
  line <- candidate_grid(x = 11)
  d <- approx_design(~ x + I(x^2), line)
  Xd <- model_matrix(~ x + I(x^2), line)
  Md <- crossprod(Xd, Xd * d$weights)
  expect_equal(information_matrix(d), Md, ignore_attr = TRUE)
  expect_identical(rownames(information_matrix(d)), colnames(Xd))
  expect_equal(variance_function(d), rowSums((Xd %*% solve(Md)) * Xd))
  new <- cbind(1, c(0.5, 2), c(0.25, 4))
  expect_equal(variance_function(d, new), rowSums((new %*% solve(Md)) * new))
  expect_equal(criterion_value(d), c(value = d$value, loss = d$loss))
  expect_equal(criterion_value(d, "A")[["loss"]], sum(diag(solve(Md))))
})

test_that("efficiency is the ratio of values, against another design or the optimum", {
  line <- candidate_grid(x = 21)
  model <- ~ x + I(x^2)
  opt <- approx_design(model, line)
  even <- approx_design(model, line, constraints = design_constraints(max_weight = 1 / 21))
  Xl <- opt$X
  Me <- crossprod(Xl) / 21
  expect_equal(efficiency(even, opt), (det(Me) / (4 / 27))^(1 / 3), tolerance = 1e-6)
  expect_equal(efficiency(even), efficiency(even, opt), tolerance = 1e-6)
  expect_equal(efficiency(opt), 1, tolerance = 1e-6)
  a_opt <- approx_design(model, line, "A")
  expect_equal(efficiency(even, criterion = "A"), (1 / sum(diag(solve(Me)))) / (1 / 8),
               tolerance = 1e-5)
  expect_equal(efficiency(even, a_opt, criterion = "A"), efficiency(even, criterion = "A"),
               tolerance = 1e-6)
  expect_error(efficiency(even, approx_design(~ x, line)), "same candidates and model")
})
