# Plain-R references for the GLM and nonlinear design tests: information
# rows written out by hand, and the equivalence theorem with R's solve().

logistic_rows <- function(x, a, b) {
  p <- stats::plogis(a + b * x)
  sqrt(p * (1 - p)) * cbind(1, x)
}

# The largest standardised variance x' M^-1 x over the rows X for weights w.
max_sensitivity <- function(X, w) {
  M <- crossprod(X * sqrt(w))
  max(rowSums((X %*% solve(M)) * X))
}

support_of <- function(design, threshold = 1e-4) {
  s <- design$support
  s[s$weight > threshold, , drop = FALSE]
}

# Weights to 1e-6 need an efficiency gap well below 1e-6 (the criterion is flat
# to second order at its optimum). Not below 1e-7: the bound computed on the
# returned weights carries rounding of about 1e-8 on these models, so a goal
# of 1 - 1e-8 is sometimes out of reach of the certificate (the algorithm then
# ends at its iteration limit with weights already right to 1e-8).
tight_control <- function() solver_control(efficiency = 1 - 1e-7)

# The weights of a design on a grid of one factor `x`, gathered at each point
# of a closed-form optimum: the weight within `step` (a grid step) of it.
# Next to a support point the sensitivity is flat, so a weight of 1e-5 on a
# neighbouring candidate costs less than 1e-7 of efficiency, and a certified
# design may hold it there; what the criterion pins down is the weight near
# each point. Checks that nothing more than 1e-6 lies elsewhere and returns
# the gathered weights.
weights_near <- function(design, x, points, step) {
  w <- design$weights
  near <- vapply(points, function(v) sum(w[abs(x - v) <= step * (1 + 1e-9)]), 0)
  expect_lt(sum(w) - sum(near), 1e-6)
  near
}
