# What the routes of approx_design() share: the layout that the native solve
# reports for its program, the one constructor of a route's result and its
# states, and the constraint rows that every reader takes.

test_that("the solve's layout gives the first row of every block of the program", {
  skip_without_solver()
  t <- seq(-1, 1, length.out = 6)
  X <- cbind(1, t, t^2)
  F <- matrix(Inf, 3, 3)
  F[1, 3] <- F[3, 1] <- 0      # orthogonal
  F[2, 3] <- F[3, 2] <- 0.5    # a correlation cone
  groups <- list(c(0L, 0L, 0L, 1L, 1L, 1L), c(0.5, 0.5))
  coefs <- matrix(c(1L, 0L, 1L, 0L, 1L, 0L), 6, 3)
  cases <- list(D = 2L, A = 0L, alias = 4L)
  for (name in names(cases)) {
    code <- cases[[name]]
    crit <- if (code == 0L) diag(3)
    limits <- if (name == "alias") { G <- F; G[1, 3] <- G[3, 1] <- Inf; G } else F
    r <- scs_solve(X, code, corr_bounds = limits, groups = groups,
                   int_targets = c(NA, 0.5, NA), int_coefs = coefs,
                   moment_targets = c(NA, 0, NA), crit_matrix = crit, max_weight = 0.4,
                   max_iters = 5L)
    expect_named(r, c("w", "crit_val", "info_int", "info_dbl", "info_chr"))
    at <- attr(r, "layout") + 1L  # 1-based rows
    prog <- build_program(solve_args(X, corr_bounds = limits, groups = groups,
                                     int_targets = c(NA, 0.5, NA), int_coefs = coefs,
                                     moment_targets = c(NA, 0, NA), crit_matrix = crit,
                                     code = code, max_weight = 0.4))
    A <- dense_A(prog)[, 1:6]
    b <- prog$b
    expect_equal(A[at[["sum"]], ], rep(1, 6), info = name)
    if (name != "alias") {
      expect_equal(A[at[["ortho"]], ], X[, 1] * X[, 3], info = name)
      expect_equal(A[at[["corr"]] + 0:2, ],
                   -rbind(0.5 * (X[, 2]^2 + X[, 3]^2), 2 * X[, 2] * X[, 3],
                          0.5 * (X[, 3]^2 - X[, 2]^2)), info = name)
      expect_true(is.na(at[["alias"]]))
    } else {
      # the alias cones of the pairs (1, 2), (1, 3), (2, 3), four rows each
      expect_equal(A[at[["alias"]] + 8:10, ],
                   -rbind(0.5 * (X[, 3]^2 + X[, 2]^2), 2 * X[, 2] * X[, 3],
                          0.5 * (X[, 3]^2 - X[, 2]^2)), info = name)
      expect_true(is.na(at[["corr"]]))
    }
    expect_equal(A[at[["groups"]] + 0:1, ], rbind(rep(1:0, each = 3), rep(0:1, each = 3)),
                 info = name)
    expect_equal(b[at[["groups"]] + 0:1], c(0.5, 0.5), info = name)
    expect_equal(A[at[["integer"]], ], as.numeric(coefs[, 2]), info = name)
    expect_equal(b[at[["integer"]]], 0.5, info = name)
    expect_equal(A[at[["moments"]], ], X[, 2], info = name)
    expect_equal(A[at[["lower"]] + 0:5, ], -diag(6), info = name)
    expect_equal(A[at[["upper"]] + 0:5, ], diag(6), info = name)
    expect_equal(b[at[["upper"]] + 0:5], rep(0.4, 6), info = name)
  }
})

test_that("every route returns the one contract with the package's own states", {
  skip_without_solver()
  t <- seq(-1, 1, length.out = 21)
  X <- cbind(a = 1, b = t, c = t^2)
  crit <- quorvel:::criterion_setup("D", list(), X, "approx_design")
  control <- quorvel:::check_control(solver_control())
  plain <- quorvel:::resolve_constraints(NULL, X, "D")
  floor <- quorvel:::resolve_constraints(design_constraints(min_weight = 0.01), X, "D")
  routes <- list(
    "first-order" = quorvel:::solve_first_order(X, crit, control),
    "interior-point" = quorvel:::solve_interior_point(X, crit, floor, control),
    conic = quorvel:::solve_conic(X, crit, plain, control, NULL))
  for (name in names(routes)) {
    r <- routes[[name]]
    expect_true(all(c("w", "state", "status", "iterations", "solves", "residuals", "time") %in%
                      names(r)), info = name)
    expect_identical(r$state, "solved", info = name)
    expect_length(r$w, 21)
    expect_equal(sum(r$w), 1, tolerance = 1e-6, info = name)
    # the D-optimal quadratic: 1/3 at -1, 0 and 1; under the floor, every weight on it
    if (name == "interior-point") expect_gte(min(r$w), 0.01 - 1e-9)
    else expect_equal(r$w[c(1, 11, 21)], rep(1 / 3, 3), tolerance = 1e-3, info = name)
  }
  expect_error(quorvel:::route_result(1, "converged"), "state must be one of")
  # SCS's codes mapped once to the package's states
  scs <- data.frame(code = c(1L, 2L, 2L, -1L, -2L, -3L, -4L, -5L, -6L, -7L),
                    text = c("solved", "solved (inaccurate - reached max_iters)",
                             "solved (inaccurate - reached time_limit_secs)", "unbounded",
                             "infeasible", "indeterminate", "failure", "interrupted",
                             "unbounded (inaccurate)", "infeasible (inaccurate)"),
                    state = c("solved", "inexact", "time limit", "failed", "infeasible",
                              "failed", "failed", "interrupted", "failed", "infeasible"))
  got <- mapply(quorvel:::scs_state, scs$code, scs$text)
  expect_identical(unname(got), scs$state)
  expect_identical(vapply(c("solved", "inexact", "time limit", "infeasible", "interrupted",
                            "failed"), quorvel:::state_code, 1L),
                   c(solved = 1L, inexact = 2L, "time limit" = 2L, infeasible = -2L,
                     interrupted = -5L, failed = -4L))
})

test_that("the constraint rows judge orthogonality once, whatever the columns' units", {
  t <- seq(-1, 1, length.out = 11)
  X <- cbind(a = 1, b = t, c = t^2)
  for (scale in c(1, 1e-8, 1e8)) {
    Xs <- X * rep(c(1, scale, 1 / scale), each = 11)
    limits <- matrix(NA, 3, 3)
    limits[1, 2] <- limits[2, 1] <- 0.5e-4   # below 1e-4: orthogonality
    limits[2, 3] <- limits[3, 2] <- 1e-4     # a limit
    con <- quorvel:::resolve_constraints(design_constraints(max_correlation = limits,
                                                            moments = c(c = 0.5 / scale)),
                                              Xs, "D")
    rows <- con$rows
    expect_identical(rows$kind, c("moment", "orthogonal"))
    expect_identical(quorvel:::linear_constraint_kinds(con), c("moments", "orthogonal", "correlation"))
    # the rows at unit size do not depend on the units
    unit <- quorvel:::rows_at_unit_size(rows)
    expect_equal(unit$A, cbind(X[, 3], X[, 1] * X[, 2]) /
                   rep(c(max(X[, 3]), max(abs(X[, 2]))), each = 11), ignore_attr = TRUE)
    expect_equal(unit$b, c(0.5, 0))
    expect_identical(nrow(rows$cones$pairs), 1L)
  }
})

test_that("an orthogonal pair holds with the prior added on the interior-point route", {
  skip_without_solver()
  t <- seq(-1, 1, length.out = 21)
  X <- cbind(a = 1, b = t, c = t^2)
  P <- 0.1 * matrix(c(1, 0, -0.5, 0, 1, 0, -0.5, 0, 1), 3)
  con <- design_constraints(orthogonal = list(c("a", "c")), prior = P)
  d <- approx_design(X, constraints = con, method = "interior-point")
  M <- crossprod(X, X * d$weights) + P
  expect_lt(abs(M[1, 3]) / sqrt(M[1, 1] * M[3, 3]), 1e-7)
  expect_lt(d$max_violation, 1e-6)
  expect_identical(d$status, "solved")
  # the conic program's orthogonality rows leave the prior out (M_ij of the
  # weights alone is 0): its design is caught by the check on the weights
  conic <- suppressWarnings(approx_design(X, constraints = con, method = "conic"))
  Mc <- crossprod(X, X * conic$weights) + P
  expect_equal(conic$max_violation, abs(Mc[1, 3]) / sqrt(Mc[1, 1] * Mc[3, 3]), tolerance = 1e-4)
  expect_false(conic$optimal)
})
