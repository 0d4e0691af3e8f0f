# The native first-order algorithm for plain D, A and I designs, checked
# against analytic optima, the conic solver and the equivalence theorem
# computed here with R's own linear algebra.
first_order <- function(...) first_order_design(...)

cubic_candidates <- function(N = 41) {
  t <- seq(-1, 1, length.out = N)
  cbind(1, t, t^2, t^3)
}

quadratic_surface <- function(side, factors = 2) {
  g <- as.matrix(expand.grid(rep(list(seq(-1, 1, length.out = side)), factors)))
  pairs <- combn(factors, 2)
  cbind(1, g, g^2, apply(pairs, 2, function(j) g[, j[1]] * g[, j[2]]))
}

region_matrix <- function(X) crossprod(X) / nrow(X)

# Value, efficiency bound and sensitivities of weights w, from R's solve().
design_check <- function(X, w, criterion, W = NULL) {
  M <- info_matrix(X, w)
  Minv <- solve(M)
  if (criterion == "D") {
    s <- rowSums((X %*% Minv) * X)
    level <- ncol(X)
    value <- as.numeric(determinant(M)$modulus) / ncol(X)
  } else {
    if (is.null(W)) W <- if (criterion == "A") diag(ncol(X)) else region_matrix(X)
    s <- rowSums((X %*% Minv %*% W %*% Minv) * X)
    level <- sum(diag(W %*% Minv))
    value <- level
  }
  list(sensitivity = s, level = level, value = value, bound = level / max(s))
}

# True efficiency of a value against the optimal value.
true_efficiency <- function(criterion, value, optimum)
  if (criterion == "D") exp(value - optimum) else optimum / value

test_that("quadratic regression on [-1, 1] reaches the analytic D and A optima", {
  X <- quadratic_candidates()
  cases <- list(list(criterion = "D", w = rep(1 / 3, 3), value = log(4 / 27) / 3),
                list(criterion = "A", w = c(0.25, 0.5, 0.25), value = 8))
  for (case in cases) {
    r <- first_order(X, case$criterion)
    expect_identical(r$status, "converged", label = case$criterion)
    expect_gte(r$efficiency, 1 - 1e-6)
    expect_equal(r$weights[c(1, 11, 21)], case$w, tolerance = 1e-6, label = case$criterion)
    expect_identical(r$weights[-c(1, 11, 21)], rep(0, 18), label = case$criterion)
    expect_equal(r$value, case$value, tolerance = 1e-8, label = case$criterion)
    expect_equal(sum(r$weights), 1, tolerance = 1e-14)
  }
})

test_that("D reaches a goal of 1 - 1e-10 whatever the random exchanges, with the weights exact", {
  # The two-point logistic optimum (predictor +-1.5434, weights 1/2) in raw
  # dose units. Near it the best exchange gains about 1e-17 in log det, which
  # log() of 1 plus it rounded to nothing: under some draws the weights
  # stayed 3e-9 off 1/2 and the run ended at its iteration limit, its bound
  # 6e-9 short of 1.
  c_opt <- optimize(function(c) c * plogis(c) * (1 - plogis(c)), c(0, 5), maximum = TRUE,
                    tol = 1e-12)$maximum
  dose <- sort(c(seq(0, 400, length.out = 401), (c(-c_opt, c_opt) + 3) / 0.02))
  eta <- -3 + 0.02 * dose
  X <- cbind(1, dose) * sqrt(plogis(eta) * (1 - plogis(eta)))
  for (seed in 1:10) {
    set.seed(seed)
    r <- first_order(X, "D", efficiency = 1 - 1e-10, max_iter = 2000)
    expect_identical(r$status, "converged", label = paste("seed", seed))
    check <- design_check(X, r$weights, "D")
    expect_gte(check$bound, 1 - 1e-10)
    on <- r$weights > 1e-9
    expect_equal(r$weights[on], c(0.5, 0.5), tolerance = 1e-9, label = paste("seed", seed))
  }
})

test_that("the weights equal the conic optimum for D, A and I", {
  skip_without_solver()
  problems <- list(quadratic = quadratic_candidates(), cubic = cubic_candidates())
  for (name in names(problems)) {
    X <- problems[[name]]
    W_I <- region_matrix(X)
    cases <- list(D = list(code = 2L, H = NULL), A = list(code = 0L, H = diag(ncol(X))),
                  I = list(code = 1L, H = t(chol(W_I))))
    for (criterion in names(cases)) {
      label <- paste(name, criterion)
      conic <- scs_solve(X, cases[[criterion]]$code, crit_matrix = cases[[criterion]]$H)
      r <- first_order(X, criterion)
      expect_equal(r$weights, pmax(conic$w, 0), tolerance = 1e-3, label = label)
      W <- if (criterion == "I") W_I
      expect_equal(r$value, design_check(X, pmax(conic$w, 0), criterion, W)$value,
                   tolerance = 1e-5, label = label)
    }
  }
})

test_that("the equivalence theorem holds at the returned weights", {
  set.seed(11)
  H <- matrix(rnorm(36), 6)
  cases <- list(
    list(X = quadratic_surface(11), criterion = "D", W = NULL),
    list(X = quadratic_surface(11), criterion = "A", W = NULL),
    list(X = quadratic_surface(11), criterion = "I", W = NULL),
    list(X = quadratic_surface(11), criterion = "A", W = tcrossprod(H) + diag(6)),  # L
    list(X = quadratic_surface(7, 3), criterion = "D", W = NULL),
    list(X = quadratic_surface(7, 3), criterion = "A", W = NULL),
    list(X = quadratic_surface(7, 3), criterion = "I", W = NULL))
  for (case in cases) {
    label <- paste(case$criterion, nrow(case$X))
    r <- first_order(case$X, case$criterion, W = case$W)
    chk <- design_check(case$X, r$weights, case$criterion, case$W)
    expect_identical(r$status, "converged", label = label)
    expect_gte(r$efficiency, 1 - 1e-6)
    expect_equal(r$efficiency, chk$bound, tolerance = 1e-9, label = label)
    expect_equal(r$value, chk$value, tolerance = 1e-9, label = label)
    # no candidate above the optimal level, every support point at it
    expect_lte(max(chk$sensitivity) / chk$level, 1 / (1 - 1e-6) + 1e-12, label = label)
    expect_equal(chk$sensitivity[r$weights > 1e-4] / chk$level,
                 rep(1, sum(r$weights > 1e-4)), tolerance = 1e-3, label = label)
    expect_true(all(r$weights >= 0), label = label)
    expect_equal(sum(r$weights), 1, tolerance = 1e-12, label = label)
  }
})

test_that("the reported efficiency bound is a lower bound on the true efficiency", {
  X <- quadratic_candidates()
  optimum <- c(D = log(4 / 27) / 3, A = 8)
  bad_start <- c(rep(1, 20), 50)  # most weight on one end
  for (criterion in names(optimum)) {
    for (max_iter in 0:4) {
      r <- first_order(X, criterion, start = bad_start, max_iter = max_iter)
      expect_lte(r$efficiency, true_efficiency(criterion, r$value, optimum[[criterion]]) + 1e-12,
                 label = paste(criterion, max_iter))
    }
    for (target in c(0.5, 0.9, 0.99, 0.999)) {
      r <- first_order(X, criterion, start = bad_start, efficiency = target)
      expect_gte(r$efficiency, target)
      expect_lte(r$efficiency, true_efficiency(criterion, r$value, optimum[[criterion]]) + 1e-12,
                 label = paste(criterion, target))
    }
  }
  # I against the conic optimum
  skip_without_solver()
  W <- region_matrix(X)
  conic <- scs_solve(X, 1L, crit_matrix = t(chol(W)))
  best <- design_check(X, pmax(conic$w, 0), "I")$value
  for (max_iter in 0:4) {
    r <- first_order(X, "I", start = bad_start, max_iter = max_iter)
    expect_lte(r$efficiency, true_efficiency("I", r$value, best) + 1e-6)
  }
})

test_that("the limits stop the run and say so, with the bound of the weights returned", {
  X <- quadratic_surface(7, 3)
  r <- first_order(X, "D", max_iter = 1)
  expect_identical(r$status, "iteration limit")
  expect_identical(r$iterations, 1L)
  expect_equal(r$efficiency, design_check(X, r$weights, "D")$bound, tolerance = 1e-9)
  expect_lt(r$efficiency, 1 - 1e-6)
  r <- first_order(X, "A", time_limit = 1e-9)
  expect_identical(r$status, "time limit")
  expect_identical(r$iterations, 0L)
  expect_equal(r$efficiency, design_check(X, r$weights, "A")$bound, tolerance = 1e-9)
  expect_gte(r$seconds, 0)
})

test_that("a start is normalised and used; a singular start is refused", {
  X <- quadratic_candidates()
  start <- c(2, rep(0, 9), 2, rep(0, 9), 4)
  r <- first_order(X, "D", start = start, max_iter = 0)
  expect_identical(r$weights, start / 8)
  expect_equal(r$efficiency, design_check(X, start / 8, "D")$bound, tolerance = 1e-12)
  r <- first_order(X, "D", start = rep(1, 21))
  expect_equal(r$weights[c(1, 11, 21)], rep(1 / 3, 3), tolerance = 1e-6)
  expect_error(first_order(X, "D", start = c(1, rep(0, 19), 1)),
               "'start' gives a singular information matrix")
  expect_error(first_order(X, "D", start = c(1, rep(0, 9), 1e-30, rep(0, 9), 1)),
               "'start' gives a singular information matrix")
})

test_that("a parameter in small units is not mistaken for a lost rank", {
  t <- seq(0, 1e-3, length.out = 21)
  r <- first_order(cbind(1, t, t^2), "D")
  expect_identical(r$status, "converged")
  expect_equal(r$weights[c(1, 11, 21)], rep(1 / 3, 3), tolerance = 1e-6)
})

test_that("the greedy start and the random pool are reproducible under set.seed", {
  X <- quadratic_surface(7, 3)
  set.seed(3)
  a <- first_order(X, "I")
  set.seed(3)
  b <- first_order(X, "I")
  expect_identical(a$weights, b$weights)
  expect_identical(a$iterations, b$iterations)
})

test_that("candidates that do not determine all parameters give an error, not a crash", {
  X <- quadratic_candidates()
  msg <- "do not determine all 3 parameters"
  expect_error(first_order(X[1:2, ], "D"), msg)                    # fewer points than parameters
  expect_error(first_order(cbind(X[, 1:2], X[, 2]), "A"), msg)     # a repeated column
  expect_error(first_order(matrix(0, 5, 3), "I", W = diag(3)), msg)
  expect_error(first_order(matrix(0, 5, 3), "D"), "column 1 of 'X' is zero")
  expect_error(first_order(cbind(1, 1:5, 2 * (1:5)), "D"), "has rank 2")
})

test_that("verbose prints one line per iteration", {
  expect_output(first_order(quadratic_surface(5), "D", verbose = TRUE),
                "iteration 1: efficiency >= ")
  expect_silent(first_order(quadratic_surface(5), "D"))
})

test_that("the R wrapper checks its arguments and names them", {
  X <- quadratic_candidates()
  cases <- list(
    list(list(X = 1:3), "'X' must be a numeric matrix"),
    list(list(X = X[0, ]), "'X' must have at least one row"),
    list(list(X = replace(X, 5, NA)), "'X' must have finite entries"),
    list(list(X = X, criterion = "G"), "'criterion' must be one of"),
    list(list(X = X, criterion = NA_character_), "'criterion' must be one of"),
    list(list(X = X, criterion = "D", W = diag(3)), "'W' applies to the A and I"),
    list(list(X = X, criterion = "A", W = diag(2)), "'W' must be a 3 x 3 matrix"),
    list(list(X = X, criterion = "A", W = matrix(1:9, 3)), "'W' must be symmetric"),
    list(list(X = X, criterion = "A", W = diag(c(1, 1, 0))), "'W' must be positive definite"),
    list(list(X = X, criterion = "I", W = diag(c(1, Inf, 1))), "'W' must have finite entries"),
    list(list(X = X, start = rep(1, 20)), "'start' must have 21 entries"),
    list(list(X = X, start = c(-1, rep(1, 20))), "'start' must have entries in \\[0, Inf\\]"),
    list(list(X = X, start = rep(0, 21)), "'start' must have a positive entry"),
    list(list(X = X, efficiency = 0), "'efficiency' must be in \\(0, 1\\]"),
    list(list(X = X, efficiency = c(0.9, 0.99)), "'efficiency' must be a single number"),
    list(list(X = X, efficiency = NA), "'efficiency' must be a single number"),
    list(list(X = X, max_iter = -1), "'max_iter' must be in \\[0, Inf\\]"),
    list(list(X = X, max_iter = 2.5), "'max_iter' must be a whole number"),
    list(list(X = X, time_limit = 0), "'time_limit' must be in \\(0, Inf\\]"),
    list(list(X = X, time_limit = NaN), "'time_limit' must be a number, not NaN"),
    list(list(X = X, verbose = NA), "'verbose' must be TRUE or FALSE"))
  for (case in cases) expect_error(do.call(first_order, case[[1]]), case[[2]])
})

test_that("the native routine checks every argument itself", {
  X <- quadratic_candidates()
  call_fo <- function(X = quadratic_candidates(), code = 2L, W = NULL, start = NULL,
                      efficiency = 0.99, max_iter = 10L, time_limit = Inf, verbose = FALSE)
    .Call("first_order_impl", X, code, W, start, efficiency, max_iter, time_limit, verbose,
          PACKAGE = "quorvel")
  expect_named(call_fo(), c("weights", "value", "efficiency", "iterations", "status", "seconds"))
  cases <- list(
    list(list(X = 1:6), "'X' must be a double matrix"),
    list(list(X = matrix(1L, 4, 2)), "'X' must be a double matrix"),
    list(list(X = matrix(0, 0, 3)), "'X' must have at least one row"),
    list(list(X = replace(X, 4, Inf)), "'X' entry \\[4, 1\\] is Inf"),
    list(list(code = 3L), "unknown optimality criterion"),
    list(list(code = -1L), "unknown optimality criterion"),
    list(list(code = NA_integer_), "unknown optimality criterion"),
    list(list(code = 2), "'code' must be an integer"),
    list(list(code = c(2L, 2L)), "'code' must be a single integer"),
    list(list(W = diag(3)), "'W' must be NULL for the D criterion"),
    list(list(code = 0L), "'W' must be given for the A and I criteria"),
    list(list(code = 0L, W = diag(2)), "'W' must be a 3 x 3 matrix"),
    list(list(code = 1L, W = matrix(c(1, 2, 0, 0, 1, 0, 0, 0, 1), 3)), "'W' must be symmetric"),
    list(list(code = 1L, W = -diag(3)), "'W' must be positive definite"),
    list(list(code = 0L, W = diag(c(1, NaN, 1))), "'W' entry \\[2, 2\\] is NaN"),
    list(list(start = rep(1, 3)), "'start' must have 21 entries"),
    list(list(start = rep(1L, 21)), "'start' must be a double vector"),
    list(list(start = c(NA, rep(1, 20))), "'start' must have finite, non-negative"),
    list(list(start = rep(0, 21)), "'start' must have a positive entry"),
    list(list(efficiency = 1.5), "'efficiency' must be a single number in"),
    list(list(efficiency = NaN), "'efficiency' must be a single number in"),
    list(list(efficiency = 1L), "'efficiency' must be a double vector"),
    list(list(max_iter = -1L), "'max_iter' must be a single non-negative integer"),
    list(list(max_iter = NA_integer_), "'max_iter' must be a single non-negative integer"),
    list(list(max_iter = 10), "'max_iter' must be an integer"),
    list(list(time_limit = -1), "'time_limit' must be a single positive number"),
    list(list(time_limit = NA_real_), "'time_limit' must be a single positive number"),
    list(list(verbose = NA), "'verbose' must be TRUE or FALSE"),
    list(list(verbose = 1L), "'verbose' must be a logical"))
  for (case in cases) expect_error(do.call(call_fo, case[[1]]), case[[2]])
})

# --- Large candidate sets: rounds over a working set, exclusions, and the
# stopping test over all candidates.

# The optimum over the points {-1, 0, 1}^k of a full quadratic surface,
# weights equal within each class of points with the same number of zero
# coordinates (the model's symmetry), found by optim() over the class
# weights: a value the optimum over any grid containing these points reaches.
symmetric_three_level_optimum <- function(factors, criterion) {
  X <- quadratic_surface(3, factors)
  zeros <- rowSums(X[, 1 + seq_len(factors), drop = FALSE] == 0)
  objective <- function(theta) {
    share <- exp(c(0, theta))
    share <- share / sum(share)
    M <- info_matrix(X, share[zeros + 1] / tabulate(zeros + 1)[zeros + 1])
    if (criterion == "D") -as.numeric(determinant(M)$modulus) / ncol(X)
    else sum(diag(solve(M)))
  }
  fit <- optim(rep(0, factors), objective, method = "BFGS",
               control = list(reltol = 1e-14, maxit = 1000))
  if (criterion == "D") -fit$value else fit$value
}

test_that("on large grids the rounds reach the optimum and certify it over all candidates", {
  t <- seq(-1, 1, length.out = 20001)
  line <- cbind(1, t, t^2)
  cases <- list(
    list(X = line, criterion = "D", optimum = log(4 / 27) / 3),
    list(X = line, criterion = "A", optimum = 8),
    list(X = line, criterion = "I", optimum = NA),
    list(X = quadratic_surface(71), criterion = "D", optimum = symmetric_three_level_optimum(2, "D")),
    list(X = quadratic_surface(71), criterion = "A", optimum = symmetric_three_level_optimum(2, "A")),
    list(X = quadratic_surface(71), criterion = "I", optimum = NA),
    list(X = quadratic_surface(21, 3), criterion = "D", optimum = symmetric_three_level_optimum(3, "D")),
    list(X = quadratic_surface(21, 3), criterion = "I", optimum = NA))
  for (case in cases) {
    label <- sprintf("%s, N = %d, p = %d", case$criterion, nrow(case$X), ncol(case$X))
    set.seed(7)
    r <- first_order(case$X, case$criterion)
    plain <- first_order(case$X, case$criterion, working_set = FALSE)
    chk <- design_check(case$X, r$weights, case$criterion)
    expect_identical(r$status, "converged", label = label)
    # the reported bound is the one over all N candidates at the returned weights
    expect_gte(chk$bound, 1 - 1e-6, label = label)
    expect_equal(r$efficiency, chk$bound, tolerance = 1e-9, label = label)
    expect_equal(r$value, chk$value, tolerance = 1e-9, label = label)
    # the same optimum as every iteration on all candidates, within the target
    expect_equal(r$value, plain$value, tolerance = 2e-6, label = label)
    if (!is.na(case$optimum))
      expect_gte(true_efficiency(case$criterion, r$value, case$optimum), 1 - 1e-6)
    expect_true(all(r$weights >= 0), label = label)
    expect_equal(sum(r$weights), 1, tolerance = 1e-12, label = label)
  }
})

test_that("from a given start, a large grid starts with a pass over all candidates", {
  X <- quadratic_surface(71)
  cases <- list(list(criterion = "D", start = rep(1, nrow(X))),
                list(criterion = "A", start = replace(rep(0, nrow(X)), c(1, 36, 71, 2486, 2521, 2556, 4971, 5006, 5041), 1)))
  for (case in cases) {
    set.seed(1)
    out <- capture.output(r <- first_order(X, case$criterion, start = case$start, verbose = TRUE))
    expect_match(out[1], "^all 5041 candidates: efficiency >= ", label = case$criterion)
    expect_identical(r$status, "converged", label = case$criterion)
    expect_gte(design_check(X, r$weights, case$criterion)$bound, 1 - 1e-6, label = case$criterion)
  }
})

test_that("a working set that misses needed candidates is caught by the pass over all of them", {
  # At the start the sensitivities point away from much of the optimal
  # support; the pass after the first round finds candidates above the
  # optimal level outside the working set, and the run goes on.
  X <- quadratic_surface(21, 3)
  set.seed(2)
  out <- capture.output(r <- first_order(X, "D", verbose = TRUE))
  passes <- grep("^all 9261 candidates: efficiency >= ", out, value = TRUE)
  bounds <- as.numeric(sub("^all 9261 candidates: efficiency >= ([0-9.]+);.*", "\\1", passes))
  expect_gte(length(bounds), 2)
  expect_true(any(bounds < 1 - 1e-6))
  working <- as.integer(sub(".* ([0-9]+) in the working set$", "\\1", passes))
  expect_true(all(working < nrow(X)))
  expect_gte(design_check(X, r$weights, "D")$bound, 1 - 1e-6)
})

# The exclusion rules, checked as the claims they are, with R's linear
# algebra: at a design xi (M, sensitivities over all candidates), a
# candidate the rule excludes has, at the optimum, a sensitivity below the
# optimal level, so it carries no optimal weight.
rule_exclusions <- function(X, w, criterion, W) {
  Minv <- solve(info_matrix(X, w))
  d <- rowSums((X %*% Minv) * X)
  p <- ncol(X)
  if (criterion == "D") {
    eps <- max(d) - p
    return(d < p * (1 + eps / 2 - sqrt(eps * (4 + eps - 4 / p)) / 2))
  }
  psi <- rowSums((X %*% Minv %*% W %*% Minv) * X)
  value <- sum(diag(W %*% Minv))
  eps <- max(psi) / value - 1
  sqrt(psi) + sqrt(d * value * eps / (1 + eps)) < sqrt(value / (1 + eps))
}

test_that("the exclusion rules never exclude a support point of the optimum", {
  set.seed(5)
  instances <- list(random = cbind(1, matrix(rnorm(600), 200)), surface = quadratic_surface(9),
                    cubic = cubic_candidates(101), cube = quadratic_surface(5, 3))
  excluded_any <- 0
  for (name in names(instances)) {
    X <- instances[[name]]
    N <- nrow(X)
    for (criterion in c("D", "A", "I")) {
      W <- switch(criterion, D = NULL, A = diag(ncol(X)), I = region_matrix(X))
      opt <- first_order(X, criterion, W = W, efficiency = 1 - 1e-10, working_set = FALSE)
      chk <- design_check(X, opt$weights, criterion, W)
      for (mix in c(1, 0.3, 0.05, 0.01, 0.001)) {
        # designs near and far from the optimum: mixed with random weights
        noise <- rexp(N) * (runif(N) < 0.2)
        w <- (1 - mix) * opt$weights + mix * noise / sum(noise)
        out <- rule_exclusions(X, w, criterion, W)
        label <- sprintf("%s %s mix %g", name, criterion, mix)
        excluded_any <- excluded_any + sum(out)
        expect_lte(sum(opt$weights[out]), 1e-8, label = label)
        if (any(out))
          expect_lt(max(chk$sensitivity[out]) / chk$level, 1 + 1e-8, label = label)
      }
    }
  }
  expect_gt(excluded_any, 0)  # the check is not vacuous
})

test_that("the key inequality of the linear rule holds at every candidate", {
  # sqrt(psi*(x)) <= sqrt(psi(x)) + sqrt(d(x) Phi eps / (1 + eps)) at any
  # design, with psi* at the optimum, and Phi* >= Phi / (1 + eps).
  set.seed(9)
  X <- quadratic_surface(11)
  for (criterion in c("A", "I")) {
    W <- if (criterion == "A") diag(ncol(X)) else region_matrix(X)
    opt <- first_order(X, criterion, W = W, efficiency = 1 - 1e-10, working_set = FALSE)
    star <- design_check(X, opt$weights, criterion, W)
    for (trial in 1:5) {
      w <- runif(nrow(X)) * (runif(nrow(X)) < 0.3)
      w <- w / sum(w)
      Minv <- solve(info_matrix(X, w))
      d <- rowSums((X %*% Minv) * X)
      now <- design_check(X, w, criterion, W)
      eps <- max(now$sensitivity) / now$level - 1
      expect_gte(star$level, now$level / (1 + eps) * (1 - 1e-9))
      slack <- sqrt(now$sensitivity) + sqrt(d * now$level * eps / (1 + eps)) -
        sqrt(star$sensitivity)
      expect_gte(min(slack / sqrt(star$level)), -1e-7, label = paste(criterion, trial))
    }
  }
})

test_that("badly scaled columns: the rounds certify D, A and I over all candidates", {
  # Column scales 1e-8 and 1e8 (raw units). D and I (W the region matrix)
  # do not depend on the scales, so the weights are checked on the unscaled
  # candidates; A on the scaled ones is trace(S^-2 M^-1) on the unscaled.
  X <- quadratic_surface(71)
  scale <- c(1, 1e-8, 1e8, 1e-8, 1e8, 1)
  Xs <- sweep(X, 2, scale, `*`)
  for (criterion in c("D", "A", "I")) {
    set.seed(4)
    r <- first_order(Xs, criterion)
    W <- switch(criterion, D = NULL, A = diag(1 / scale^2), I = region_matrix(X))
    chk <- design_check(X, r$weights, criterion, W)
    expect_identical(r$status, "converged", label = criterion)
    expect_gte(chk$bound, 1 - 1e-6, label = criterion)
    expect_equal(r$efficiency, chk$bound, tolerance = 1e-6, label = criterion)
  }
})

test_that("the plain run flag is checked by the native routine", {
  X <- quadratic_candidates()
  plain <- .Call("first_order_impl", X, 10L, NULL, NULL, 1 - 1e-6, 100L, Inf, FALSE,
                 PACKAGE = "quorvel")
  expect_identical(plain$status, "converged")
  expect_equal(plain$weights[c(1, 11, 21)], rep(1 / 3, 3), tolerance = 1e-6)
  for (code in c(3L, 7L, 11L, 16L))
    expect_error(.Call("first_order_impl", X, code, NULL, NULL, 0.9, 10L, Inf, FALSE,
                       PACKAGE = "quorvel"), "unknown optimality criterion")
  expect_error(first_order(X, working_set = NA), "'working_set' must be TRUE or FALSE")
})
