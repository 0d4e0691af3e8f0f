# The interior-point route for D, A and I designs under linear side
# constraints: analytic optima, the conic route, the optimality conditions
# from the returned multipliers (by independent arithmetic), badly scaled
# data, infeasible constraint sets and the native routine's argument checks.

ip_line <- candidate_grid(x = 21)
ip_quadratic <- ~ x + I(x^2)
ip_plane <- candidate_grid(x1 = 11, x2 = 11)
ip_model <- ~ (x1 + x2)^2 + I(x1^2) + I(x2^2)

# The derivative of -log det M (D) or trace(W M^-1) (A, I) at the design's
# weights, by solve().
ip_gradient <- function(d) {
  X <- d$X
  M <- information_matrix(d)
  Minv <- solve(M)
  if (d$criterion$name == "D") return(-rowSums((X %*% Minv) * X))
  Y <- X %*% Minv
  -rowSums((Y %*% d$criterion$W) * Y)
}

# Every linear row of the problem on the candidates, rebuilt from the
# constraints as stated: a list of coefficient vectors and targets, in the
# order of the result's multiplier table.
ip_rows <- function(d, stated) {
  X <- d$X
  N <- nrow(X)
  rows <- list(rep(1, N))
  targets <- 1
  if (!is.null(stated$groups)) {
    lev <- sort(unique(stated$groups))
    for (g in seq_along(lev)) {
      rows[[length(rows) + 1]] <- as.numeric(stated$groups == lev[g])
      targets <- c(targets, stated$group_totals[g])
    }
  }
  if (!is.null(stated$equality_coefs)) {
    E <- as.matrix(stated$equality_coefs)
    for (j in seq_len(ncol(E))) {
      rows[[length(rows) + 1]] <- E[, j]
      targets <- c(targets, stated$equality_targets[j])
    }
  }
  for (nm in names(stated$moments)) {
    rows[[length(rows) + 1]] <- X[, nm]
    targets <- c(targets, stated$moments[[nm]])
  }
  for (pair in stated$orthogonal) {
    rows[[length(rows) + 1]] <- X[, pair[1]] * X[, pair[2]]
    targets <- c(targets, 0)
  }
  list(A = do.call(rbind, rows), b = targets)
}

# Largest violation of the stated constraints by the returned weights,
# relative to the size of each row.
ip_violation <- function(d, stated) {
  w <- d$weights
  rows <- ip_rows(d, stated)
  size <- apply(abs(rows$A), 1, max)
  v <- max(abs(drop(rows$A %*% w) - rows$b) / size, -w)
  if (!is.null(stated$budget)) v <- max(v, (sum(w * stated$cost) - stated$budget) / max(stated$cost))
  if (!is.null(stated$max_weight)) v <- max(v, w - stated$max_weight)
  if (!is.null(stated$min_weight)) v <- max(v, stated$min_weight - w)
  v
}

# The optimality conditions with the returned multipliers: every candidate's
# reduced price (gradient + rows' multipliers + budget's) is >= 0 at its lower
# bound, <= 0 at its upper bound and 0 in between; the budget's multiplier
# is >= 0 and 0 unless the budget binds.
expect_kkt <- function(d, stated, tol = 1e-8, info = "") {
  m <- d$multipliers
  expect_false(is.null(m), info = info)
  g <- ip_gradient(d)
  rows <- ip_rows(d, stated)
  expect_identical(nrow(m$rows), nrow(rows$A), info = info)
  price <- g + drop(crossprod(rows$A, m$rows$value))
  if (!is.null(stated$budget)) {
    expect_gte(m$budget, 0, label = info)
    slack <- stated$budget - sum(d$weights * stated$cost)
    expect_lte(m$budget * slack, tol * stated$budget, label = info)
    price <- price + m$budget * stated$cost
  }
  scale <- abs(sum(d$weights * g))
  w <- d$weights
  N <- length(w)
  lower <- if (is.null(stated$min_weight)) rep(0, N) else rep_len(stated$min_weight, N)
  upper <- if (is.null(stated$max_weight)) rep(1, N) else rep_len(stated$max_weight, N)
  gap <- 1e-7 * max(w)
  at_lower <- w <= lower + gap
  at_upper <- w >= upper - gap
  inside <- !at_lower & !at_upper
  expect_true(all(price[at_lower] >= -tol * scale), label = paste(info, "prices at the lower bound"))
  expect_true(all(price[at_upper] <= tol * scale), label = paste(info, "prices at the upper bound"))
  expect_lte(max(abs(price[inside])), tol * scale, label = paste(info, "prices on the support"))
}

test_that("analytic optima: quadratic regression with a slack cap, two points under a budget", {
  # a cap that does not bind leaves the known optima (D: 1/3 at -1, 0, 1;
  # A: 1/4, 1/2, 1/4 with trace 8)
  cap <- design_constraints(max_weight = 0.6)
  d <- approx_design(ip_quadratic, ip_line, "D", constraints = cap)
  expect_identical(d$method, "interior-point")
  expect_identical(d$status, "solved")
  expect_equal(d$weights[c(1, 11, 21)], rep(1 / 3, 3), tolerance = 1e-8)
  expect_equal(d$value, (4 / 27)^(1 / 3), tolerance = 1e-10)
  a <- approx_design(ip_quadratic, ip_line, "A", constraints = cap)
  expect_equal(a$weights[c(1, 11, 21)], c(0.25, 0.5, 0.25), tolerance = 1e-8)
  expect_equal(a$loss, 8, tolerance = 1e-10)
  # y = a + b x on x = -1, 1 with costs 1 and 3: det M = 4 w (1 - w) for the
  # weight w at x = 1, which the budget 1.5 caps at 0.25
  two <- data.frame(x = c(-1, 1))
  con <- design_constraints(cost = c(1, 3), budget = 1.5)
  b <- approx_design(~ x, two, "D", constraints = con)
  expect_equal(b$weights, c(0.75, 0.25), tolerance = 1e-12)
  expect_equal(b$value, sqrt(0.75), tolerance = 1e-12)
  expect_lte(sum(b$weights * c(1, 3)), 1.5)
  # d/dw of -log(4 w (1 - w)) at 1/4 is -(1 - 2w) / (w (1 - w)) = -8/3, and
  # one unit of weight moved to x = 1 costs 2: the budget's price is 4/3
  expect_equal(b$multipliers$budget, 4 / 3, tolerance = 1e-8)
})

test_that("the budget binds and holds exactly on the returned weights", {
  cost <- 1 + (ip_plane$x1 + 1) / 2 + (ip_plane$x2 + 1) / 4
  for (crit in c("D", "A", "I")) for (budget in c(1.3, 1.6)) {
    con <- design_constraints(cost = cost, budget = budget)
    d <- approx_design(ip_model, ip_plane, crit, constraints = con)
    info <- paste(crit, budget)
    expect_identical(d$status, "solved", info = info)
    spent <- sum(d$weights * cost)
    expect_lte(spent, budget, label = info)
    expect_gte(spent, budget * (1 - 1e-12), label = info)
    expect_equal(sum(d$weights), 1, tolerance = 1e-15)
    expect_gt(d$multipliers$budget, 0, label = info)
  }
})

# One case per linear constraint kind, and some pairs of them.
ip_cases <- function(cand, X) {
  cost <- 1 + (cand$x1 + 1) / 2
  centre <- cand$x1 == 0 & cand$x2 == 0
  list(
    cap = list(max_weight = 0.05),
    floor = list(min_weight = 0.002),
    floor_at_centre = list(min_weight = ifelse(centre, 0.1, 0)),
    budget = list(cost = cost, budget = 1.35),
    groups = list(groups = as.integer(cand$x2 > 0), group_totals = c(0.7, 0.3)),
    equality = list(equality_coefs = cbind(as.integer(cand$x1 > 0)), equality_targets = 0.25),
    moments = list(moments = c(x1 = 0.2)),
    orthogonal = list(orthogonal = list(c("x1", "I(x2^2)"))),
    ridge_prior = list(ridge = 0.05, prior = diag(c(1, 0, 0, 0, 0, 0))),
    budget_cap = list(cost = cost, budget = 1.4, max_weight = 0.08),
    groups_floor = list(groups = as.integer(cand$x2 > 0), group_totals = c(0.6, 0.4),
                        min_weight = 0.003),
    moments_orthogonal = list(moments = c(x2 = -0.1), orthogonal = list(c("x1", "x2"))))
}

test_that("the interior-point and conic routes agree on every linear constraint kind", {
  X <- model_matrix(ip_model, ip_plane)
  cases <- ip_cases(ip_plane, X)
  tight <- solver_control(tolerance = 1e-8, max_iter = 200000)
  for (crit in c("D", "A", "I")) for (name in names(cases)) {
    # the pairs for D only: the conic route is slow at this accuracy
    if (crit != "D" && grepl("_", name) && name != "floor_at_centre") next
    stated <- cases[[name]]
    con <- do.call(design_constraints, stated)
    info <- paste(crit, name)
    ip <- approx_design(ip_model, ip_plane, crit, constraints = con)
    expect_identical(ip$method, "interior-point", info = info)
    expect_identical(ip$status, "solved", info = info)
    expect_lte(ip_violation(ip, stated), 1e-10, label = info)
    expect_kkt(ip, stated, info = info)
    conic <- suppressWarnings(approx_design(ip_model, ip_plane, crit, constraints = con,
                                            method = "conic", control = tight))
    # the conic weights, cleaned, may miss a row by its tolerance; the
    # interior-point value is at least as good up to that
    expect_equal(ip$value, conic$value, tolerance = 1e-6, info = info)
  }
})

test_that("column generation ends with no improving candidate on large grids", {
  cube <- candidate_grid(x1 = 9, x2 = 9, x3 = 9)
  model <- ~ (x1 + x2 + x3)^2 + I(x1^2) + I(x2^2) + I(x3^2)
  cost <- 1 + (cube$x1 + 1) / 2 + (cube$x3 + 1) / 4
  cases <- list(
    list("D", list(cost = cost, budget = 1.5, max_weight = 0.06)),
    list("A", list(cost = cost, budget = 1.6)),
    list("I", list(groups = as.integer(cube$x3 > 0), group_totals = c(0.5, 0.5),
                   min_weight = ifelse(cube$x1 == 0, 1e-3, 0))),
    list("D", list(moments = c(x1 = 0.1), orthogonal = list(c("x1", "x2")))))
  for (case in cases) {
    con <- do.call(design_constraints, case[[2]])
    d <- approx_design(model, cube, case[[1]], constraints = con)
    full <- approx_design(model, cube, case[[1]], constraints = con,
                          control = solver_control(column_generation = FALSE))
    info <- paste(case[[1]], paste(names(case[[2]]), collapse = ","))
    expect_identical(d$status, "solved", info = info)
    expect_lt(d$working_set, nrow(cube), label = info)
    expect_lte(ip_violation(d, case[[2]]), 1e-10, label = info)
    expect_kkt(d, case[[2]], info = info)
    expect_equal(d$value, full$value, tolerance = 1e-8, info = info)
  }
})

test_that("badly scaled columns (1e-8, 1e8, raw units) give the same design", {
  X <- model_matrix(ip_model, ip_plane)
  scales <- c(1, 1e8, 1e-8, 1e8, 1e-8, 1)
  raw <- sweep(X, 2, scales, "*")
  cost <- 1 + (ip_plane$x1 + 1) / 2
  cases <- list(
    list(max_weight = 0.05),
    list(cost = 1e6 * cost, budget = 1.35e6),
    list(moments = c(x1 = 0.2)),
    list(orthogonal = list(c(2, 5)), min_weight = 0.001))
  for (crit in c("D", "A")) for (stated in cases) {
    info <- paste(crit, paste(names(stated), collapse = ","))
    plain <- approx_design(X, criterion = crit, constraints = do.call(design_constraints, stated))
    if (!is.null(stated$moments)) stated$moments <- stated$moments * 1e8
    # A with the scaled columns: H scaled along (trace(S W S (S M S)^-1) =
    # trace(W M^-1) for S = diag(scales)), so that it is the same criterion
    dots <- if (crit == "A") list(H = diag(scales)) else list()
    # (the certificate's bound, computed in raw units elsewhere, is not what
    # is tested here: its warning is muffled)
    scaled <- suppressWarnings(do.call(approx_design, c(list(raw, criterion = crit,
                                       constraints = do.call(design_constraints, stated)), dots)))
    expect_identical(scaled$status, "solved", info = info)
    expect_equal(scaled$weights, plain$weights, tolerance = 1e-7, info = info)
    expect_lte(ip_violation(scaled, stated), 1e-10, label = info)
  }
})

test_that("infeasible constraint sets end with a clear status and no weights", {
  cost <- 1 + (ip_plane$x1 + 1) / 2
  expensive <- ifelse(ip_plane$x1 == 1, 0.1, 0)  # 11 points at cost 2, 1.1 of weight
  big <- candidate_grid(x1 = 21, x2 = 21)
  cases <- list(
    list(ip_plane, list(cost = cost, budget = 1.05, min_weight = ifelse(ip_plane$x1 == 1, 0.09, 0))),
    list(ip_plane, list(groups = as.integer(ip_plane$x1 > 0), group_totals = c(0.9, 0.1),
                        moments = c(x1 = 0.5))),
    list(big, list(groups = as.integer(big$x1 > 0), group_totals = c(0.9, 0.1),
                   moments = c(x1 = 0.5))))
  for (case in cases) {
    con <- do.call(design_constraints, case[[2]])
    expect_warning(d <- approx_design(ip_model, case[[1]], constraints = con),
                   "infeasible")
    expect_identical(d$status_code, -2L)
    expect_match(d$status, "^infeasible")
    expect_true(all(is.na(d$weights)))
  }
  expect_length(expensive, nrow(ip_plane))
})

test_that("method = \"interior-point\" is refused where it does not apply", {
  limits <- matrix(NA, 6, 6)
  limits[2, 3] <- limits[3, 2] <- 0.3
  cost <- 1 + (ip_plane$x1 + 1) / 2
  for (args in list(list(criterion = "G"), list(criterion = "alias"),
                    list(constraints = design_constraints(max_correlation = limits)),
                    list(constraints = design_constraints(cost = cost, cost_weight = 1)))) {
    expect_error(do.call(approx_design, c(list(ip_model, ip_plane, method = "interior-point"), args)),
                 "'method' \"interior-point\" serves the D, A and I criteria")
  }
  # the plain problems can be forced onto it, and it then agrees with the
  # first-order algorithm
  fo <- approx_design(ip_model, ip_plane, "I")
  ip <- approx_design(ip_model, ip_plane, "I", method = "interior-point")
  expect_identical(ip$method, "interior-point")
  expect_equal(ip$value, fo$value, tolerance = 1e-6)
})

test_that("the native routine refuses malformed arguments with R errors", {
  X <- cbind(1, seq(-1, 1, length.out = 5))
  ok <- list(X = X, code = 2L, C = NULL, Q = NULL, lower = rep(0, 5), upper = rep(Inf, 5),
             A = matrix(1, 1, 5), b = 1, G = NULL, h = NULL, start = NULL,
             settings = c(1e-10, 100, 0, 0, 0.1))
  call_ip <- function(...) {
    args <- modifyList(ok, list(...), keep.null = TRUE)
    do.call(.Call, c(list("interior_point_impl"), unname(args), PACKAGE = "quorvel"))
  }
  r <- call_ip()
  expect_identical(r$status, "solved")
  expect_equal(r$w, c(0.5, 0, 0, 0, 0.5), tolerance = 1e-9)
  cases <- list(
    list(list(X = 1:10), "'X' must be a double matrix"),
    list(list(X = matrix(0, 0, 2)), "'X' must have at least one row"),
    list(list(X = replace(X, 3, NaN)), "'X' entry \\[3, 1\\] is NaN"),
    list(list(X = matrix(1, 5001, 1), lower = rep(0, 5001), upper = rep(Inf, 5001),
              A = matrix(1, 1, 5001)), "at most 5000 candidates"),
    list(list(code = 7L), "'code' must be one integer"),
    list(list(code = 2), "'code' must be an integer vector"),
    list(list(C = diag(2)), "'C' must be NULL for the D criterion"),
    list(list(code = 0L), "'C' \\(the factor of the criterion matrix\\) is needed"),
    list(list(code = 0L, C = diag(3)), "'C' must be a matrix with 2 rows"),
    list(list(Q = matrix(c(1, 2, 0, 1), 2)), "'Q' must be symmetric"),
    list(list(Q = diag(3)), "'Q' must be a 2 x 2 matrix"),
    list(list(lower = rep(0, 4)), "'lower' must have 5 entries"),
    list(list(lower = c(-1, 0, 0, 0, 0)), "'lower' entry 1 is negative"),
    list(list(lower = c(NA, 0, 0, 0, 0)), "'lower' entry 1 is NA"),
    list(list(upper = c(0, 1, 1, 1, 1)), "'upper' entry 1 must exceed 'lower'"),
    list(list(upper = c(NaN, 1, 1, 1, 1)), "'upper' entry 1 must exceed 'lower'"),
    list(list(A = matrix(1, 1, 4)), "'A' must be a matrix with 5 columns"),
    list(list(b = c(1, 2)), "'b' must have 1 entries"),
    list(list(b = Inf), "'b' entry 1 is Inf"),
    list(list(A = NULL), "'b' must be NULL when 'A' is NULL"),
    list(list(A = matrix(1, 6, 5), b = rep(1, 6)), "'A' has 6 rows, more than the 5 candidates"),
    list(list(G = matrix(1, 1, 5)), "'h' must be a double vector"),
    list(list(h = 1), "'h' must be NULL when 'G' is NULL"),
    list(list(start = rep(0.2, 3)), "'start' must have 5 entries"),
    list(list(settings = c(1e-10, 100)), "'settings' must have 5 entries"),
    list(list(settings = c(0, 100, 0, 0, 0.1)), "tolerance \\(entry 1\\) must be in"),
    list(list(settings = c(1e-10, -1, 0, 0, 0.1)), "iteration limit \\(entry 2\\)"),
    list(list(settings = c(1e-10, 100, NA, 0, 0.1)), "'settings' entry 3 is NA"),
    list(list(settings = c(1e-10, 100, 0, 0, 0)), "initial centering \\(entry 5\\)"))
  for (case in cases)
    expect_error(do.call(call_ip, case[[1]]), case[[2]], info = case[[2]])
  # a singular start (one column of zeros) is a status, not a crash
  r <- call_ip(X = cbind(X, 0))
  expect_identical(r$status, "numerical failure")
  # an iteration limit of 0 returns the start, marked as such
  r <- call_ip(settings = c(1e-10, 0, 0, 0, 0.1))
  expect_identical(r$status, "iteration limit")
  expect_equal(sum(r$w), 1)
})

test_that("SIGINT during a long native solve returns the last iterate as \"interrupted\"", {
  skip_on_os("windows")
  # 2,000 candidates, the dense Newton system (the sixth settings entry):
  # about a second per Newton step and some fifteen steps;
  # the signal comes after 3 s and is heard between two steps, and the
  # child R goes on to its next command
  child <- start_child(c(
    "set.seed(1)",
    "X <- matrix(runif(2000 * 10, -1, 1), 2000, 10)",
    "mark('started')",
    "r <- .Call('interior_point_impl', X, 2L, NULL, NULL, rep(0, 2000), rep(Inf, 2000),",
    "           matrix(1, 1, 2000), 1, NULL, NULL, NULL, c(1e-15, 1000, 0, 0, 0.1, 1),",
    "           PACKAGE = 'quorvel')",
    "saveRDS(r, file.path(child_dir, 'result.rds'))",
    "mark('alive', as.character(sum(1:10)))"))
  on.exit(stop_child(child))
  expect_true(wait_for(child, "started", 60))
  Sys.sleep(3)
  tools::pskill(child_pid(child), tools::SIGINT)
  expect_true(wait_for(child, "alive", 60), info = child_log(child))
  r <- readRDS(child_file(child, "result.rds"))
  expect_identical(r$status, "interrupted")
  expect_length(r$w, 2000)
  expect_true(all(r$w > 0))
})
