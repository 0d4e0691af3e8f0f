# Every argument of the approximate-design API is checked in R, before any
# native routine is reached, with a message that names it.

line <- candidate_grid(x = 5)
model <- ~ x + I(x^2)
N <- 5

bad_calls <- list(
  # the problem
  list(quote(approx_design(model, line, criterion = "E")), "'criterion' must be one of"),
  list(quote(approx_design(model, line, criterion = 2)), "'criterion' must be one of"),
  list(quote(approx_design(model, line, criterion = c("D", "A"))), "'criterion' must be one of"),
  list(quote(approx_design(~ x + I(x^2) + I(x^3) + I(x^4) + I(x^5), line)), "rank 5 < 6"),
  list(quote(approx_design(~ x, line, "alias", ridge = 1)), "unknown argument to approx_design\\(\\): 'ridge'"),
  list(quote(approx_design(model, line, "D", H = diag(3))), "unknown argument.*'H'"),
  list(quote(approx_design(model, line, "A", region = diag(3))), "unknown argument.*'region'"),
  list(quote(approx_design(model, line, "A", diag(3))), "unnamed argument"),
  list(quote(approx_design(model, line, "A", H = diag(2))), "'H' must be a 3 x any matrix"),
  list(quote(approx_design(model, line, "A", H = c(0, NaN, 1))), "'H' must have finite entries"),
  list(quote(approx_design(model, line, "A", H = c(0, 0, 0))), "'H' must not be zero"),
  list(quote(approx_design(model, line, "I", region = diag(2))), "'region' must be a 3 x 3 matrix"),
  list(quote(approx_design(model, line, "I", region = -diag(3))), "'region' must be positive semidefinite"),
  list(quote(approx_design(model, line, "I", region = matrix(1:9 + 0, 3))), "'region' must be symmetric"),
  list(quote(approx_design(~ 1, line, "alias")), "at least two parameters"),
  list(quote(approx_design(model, line, constraints = list(max_weight = 0.5))),
       "'constraints' must be NULL or made by design_constraints"),
  list(quote(approx_design(model, line, control = list(tolerance = 1e-6))),
       "'control' must be made by solver_control"),
  # costs and budgets
  list(quote(design_constraints(cost = c(1, -1))), "'cost' must have entries in \\[0, Inf\\]"),
  list(quote(design_constraints(cost = c(1, NA), budget = 1)), "'cost' must not contain NA"),
  list(quote(design_constraints(cost = c(1, NaN), budget = 1)), "'cost' must not contain NaN"),
  list(quote(design_constraints(cost = c(1, Inf), budget = 1)), "'cost' must be finite"),
  list(quote(design_constraints(cost = "1", budget = 1)), "'cost' must be a numeric vector"),
  list(quote(design_constraints(cost = rep(1, N))), "'cost' needs 'budget'"),
  list(quote(design_constraints(budget = 1)), "'budget' needs the 'cost'"),
  list(quote(design_constraints(cost = rep(1, N), budget = 0)), "'budget' must be in \\(0, Inf\\]"),
  list(quote(design_constraints(cost = rep(1, N), budget = NA)), "'budget' must be a single number"),
  list(quote(design_constraints(cost = rep(1, N), budget = 1, cost_weight = 1)), "exclude each other"),
  list(quote(design_constraints(cost = rep(1, N), cost_weight = -1)), "'cost_weight' must be in \\[0, Inf\\]"),
  list(quote(approx_design(model, line, constraints = design_constraints(cost = rep(1, 4), budget = 2))),
       "'cost' must have one entry per candidate \\(5\\), not 4"),
  list(quote(approx_design(model, line, constraints = design_constraints(cost = 2:6 + 0, budget = 1))),
       "'budget' is below the cheapest candidate's cost"),
  # weight bounds
  list(quote(design_constraints(max_weight = 0)), "'max_weight' must be in \\(0, 1\\]"),
  list(quote(design_constraints(max_weight = 1.5)), "'max_weight' must be in \\(0, 1\\]"),
  list(quote(design_constraints(max_weight = c(0.2, 0.3))), "'max_weight' must be a single number"),
  list(quote(approx_design(model, line, constraints = design_constraints(max_weight = 0.1))),
       "'max_weight' is below 1/N"),
  list(quote(design_constraints(min_weight = -0.1)), "'min_weight' must have entries in \\[0, 1\\]"),
  list(quote(design_constraints(min_weight = c(0.6, 0.6))), "'min_weight' must sum to at most 1"),
  list(quote(approx_design(model, line, constraints = design_constraints(min_weight = 0.3))),
       "'min_weight' adds up to 1.5"),
  list(quote(approx_design(model, line, constraints = design_constraints(min_weight = c(0.1, 0.1)))),
       "'min_weight' must have one entry per candidate"),
  list(quote(approx_design(model, line, constraints = design_constraints(min_weight = 0.15, max_weight = 0.1))),
       "'max_weight' is below 1/N|exceeds 'max_weight'"),
  # groups
  list(quote(design_constraints(groups = c(1, 1, 2, 2, 2))), "'groups' needs 'group_totals'"),
  list(quote(design_constraints(group_totals = c(0.5, 0.5))), "'group_totals' needs 'groups'"),
  list(quote(design_constraints(groups = c(1, NA, 2, 2, 2), group_totals = c(0.5, 0.5))),
       "'groups' must not contain NA"),
  list(quote(design_constraints(groups = c(1, 1, 2, 2, 2), group_totals = c(0.7, 0.7))),
       "'group_totals' must sum to 1"),
  list(quote(design_constraints(groups = c(1, 1, 2, 2, 2), group_totals = c(1.5, -0.5))),
       "'group_totals' must have entries in \\[0, 1\\]"),
  list(quote(approx_design(model, line, constraints = design_constraints(groups = c(1, 1, 2, 2), group_totals = c(0.5, 0.5)))),
       "'groups' must have one entry per candidate"),
  list(quote(approx_design(model, line, constraints = design_constraints(groups = c(1, 1, 2, 2, 3), group_totals = c(0.5, 0.5)))),
       "'group_totals' must have one total per group \\(3\\)"),
  list(quote(approx_design(model, line, constraints = design_constraints(groups = c(1, 1, 2, 2, 2), group_totals = c(a = 0.5, b = 0.5)))),
       "'group_totals' must be named by the groups"),
  list(quote(approx_design(model, line, constraints = design_constraints(groups = c(1, 2, 2, 2, 2), group_totals = c(0.5, 0.5), max_weight = 0.4))),
       "'group_totals' cannot be met within the weight bounds by group '1'"),
  # linear equalities
  list(quote(design_constraints(equality_coefs = cbind(c(1, 2, 3, 4, 5)))), "needs 'equality_targets'"),
  list(quote(design_constraints(equality_coefs = cbind(c(1, 2.5, 3, 4, 5)), equality_targets = 2)),
       "'equality_coefs' must hold whole numbers"),
  list(quote(design_constraints(equality_coefs = cbind(1:5, 1:5), equality_targets = 2)),
       "'equality_targets' must have 2 entries"),
  list(quote(approx_design(model, line, constraints = design_constraints(equality_coefs = cbind(1:5), equality_targets = 7)))
       , "'equality_targets' entry 1 \\(7\\) is outside the range"),
  list(quote(approx_design(model, line, constraints = design_constraints(equality_coefs = matrix(1L, 5, 4), equality_targets = rep(1, 4)))),
       "'equality_coefs' may have at most 3 columns"),
  # moments, pairs and correlations
  list(quote(design_constraints(moments = c(x = NaN))), "'moments' must not contain NaN"),
  list(quote(approx_design(model, line, constraints = design_constraints(moments = c(z = 0)))),
       "'moments' names 'z', not columns of the model matrix"),
  list(quote(approx_design(model, line, constraints = design_constraints(moments = c(x = 2)))),
       "'moments' target for 'x' \\(2\\) is outside the range"),
  list(quote(approx_design(model, line, constraints = design_constraints(moments = c(0, 1)))),
       "'moments' must be named by model-matrix columns or have 3 entries"),
  list(quote(design_constraints(orthogonal = list(c("x", NA)))), "'orthogonal' must list pairs"),
  list(quote(approx_design(model, line, constraints = design_constraints(orthogonal = list(c("x", "y"))))),
       "'orthogonal' names 'y'"),
  list(quote(approx_design(model, line, constraints = design_constraints(orthogonal = list(c(1, 4))))),
       "'orthogonal' column numbers must be in 1..3"),
  list(quote(approx_design(model, line, constraints = design_constraints(orthogonal = list(c("x", "x"))))),
       "not 'x' with itself"),
  list(quote(design_constraints(max_correlation = 1.5)), "'max_correlation' must be in \\[0, 1\\]"),
  list(quote(design_constraints(max_correlation = matrix(c(1, 0.5, 0.4, 1), 2))), "'max_correlation' must be symmetric"),
  list(quote(design_constraints(max_correlation = matrix(c(1, NaN, NaN, 1), 2))), "must not contain NaN"),
  list(quote(approx_design(model, line, constraints = design_constraints(max_correlation = diag(2)))),
       "'max_correlation' must be a 3 x 3 matrix"),
  # ridge and prior
  list(quote(design_constraints(ridge = -1)), "'ridge' must be in \\[0, Inf\\]"),
  list(quote(design_constraints(ridge = Inf)), "'ridge' must be finite"),
  list(quote(approx_design(model, line, constraints = design_constraints(prior = diag(2)))),
       "'prior' must be a 3 x 3 matrix"),
  list(quote(approx_design(model, line, constraints = design_constraints(prior = -diag(3)))),
       "'prior' must be positive semidefinite"),
  list(quote(design_constraints(prior = matrix(NA_real_, 3, 3))), "'prior' must have finite entries"),
  list(quote(approx_design(~ x, line, "alias", constraints = design_constraints(ridge = 1))),
       "'ridge' does not apply to the alias criterion"),
  list(quote(approx_design(model, line, "G", constraints = design_constraints(prior = diag(3)))),
       "'prior' does not apply to the G criterion"),
  # solver settings
  list(quote(solver_control(tolerance = 0)), "'tolerance' must be in \\(0, 1\\)"),
  list(quote(solver_control(tolerance = NaN)), "'tolerance' must be a number, not NaN"),
  list(quote(solver_control(max_iter = 0)), "'max_iter' must be in \\[1"),
  list(quote(solver_control(max_iter = 10.5)), "'max_iter' must be a whole number"),
  list(quote(solver_control(time_limit = -1)), "'time_limit' must be in \\(0, Inf\\]"),
  list(quote(solver_control(verbose = NA)), "'verbose' must be TRUE or FALSE"),
  list(quote(solver_control(alpha = 2)), "'alpha' must be in \\(0, 2\\)"),
  list(quote(solver_control(warm_start = list(1, 2, 3))), "'warm_start' must be NULL or a result of approx_design"),
  list(quote(solver_control(min_efficiency = 2)), "'min_efficiency' must be in \\[0, 1\\]"),
  # companions
  list(quote(criterion_value(diag(3))), "'criterion' must be given"),
  list(quote(criterion_value(diag(3), "G")), "'X' \\(the candidate model matrix\\) is needed"),
  list(quote(criterion_value(matrix(1:4 + 0, 2), "D")), "'x' must be symmetric"),
  list(quote(criterion_value("a", "D")), "'x' must be a numeric matrix"),
  list(quote(information_matrix(diag(3))), "'design' must be a result of approx_design"),
  list(quote(variance_function(list())), "'design' must be a result of approx_design"),
  list(quote(efficiency(1)), "'design' must be a result of approx_design"))

test_that("every bad call ends in an R error that names the argument", {
  for (case in bad_calls)
    expect_error(eval(case[[1]]), case[[2]], info = paste(deparse(case[[1]]), collapse = " "))
})

test_that("the errors are raised before any native routine is reached", {
  # every native call of the approximate-design API goes through these
  ns <- asNamespace("quorvel")
  hits <- new.env()
  hits$n <- 0
  counter <- function() hits$n <- hits$n + 1
  count <- bquote(.(counter)())
  native <- c("scs_solve_once", "values_of_matrix", "first_order_design")
  for (f in native) suppressMessages(trace(f, tracer = count, where = ns, print = FALSE))
  on.exit(for (f in native) suppressMessages(untrace(f, where = ns)))
  for (case in bad_calls) {
    hits$n <- 0
    try(eval(case[[1]]), silent = TRUE)
    expect_identical(hits$n, 0, info = paste(deparse(case[[1]]), collapse = " "))
  }
  # the tracer does count when a call goes through
  approx_design(model, line)
  expect_gt(hits$n, 0)
})
