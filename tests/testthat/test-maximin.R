# Standardized maximin D designs under side constraints and on a factor
# space, against plain-R solves: the maximin value of two parameter values
# by the minimax theorem, min over a in [0, 1] of max_w a psi_1 + (1 - a)
# psi_2 (Dette 1997), each inner maximum and each local optimum under the
# same constraints by a damped Newton method on a log barrier written here
# with R's solve() and determinant(); efficiencies recomputed with det().

# max over {w = a0 + A th : U w >= v} of sum_k coef_k log det M_k(w) / p,
# M_k(w) = sum_i w_i r_ki r_ki' (rows[[k]]) + P$added (a fixed prior
# information, 0 by default), by Newton steps on the log barrier with mu
# lowered to 1e-13 (a duality gap of mu per row of U). Equality rows enter
# through the parametrisation (mm_affine()).
mm_plain_max <- function(rows, coef, P) {
  p <- ncol(rows[[1]])
  parts <- function(w) {
    g <- 0
    H <- 0
    val <- 0
    for (k in seq_along(rows)) {
      X <- rows[[k]]
      M <- crossprod(X * sqrt(w)) + (if (is.null(P$added)) 0 else P$added)
      K <- X %*% solve(M, t(X))
      val <- val + coef[k] * as.numeric(determinant(M)$modulus) / p
      g <- g + coef[k] * diag(K) / p
      H <- H - coef[k] * K^2 / p
    }
    list(val = val, g = g, H = H)
  }
  w_of <- function(t) P$a0 + drop(P$A %*% t)
  cones <- mm_cone_barrier(P$limit)
  obj <- function(t, mu) {
    s <- drop(P$U %*% w_of(t)) - P$v
    cb <- cones(w_of(t))
    if (any(s <= 0) || !is.finite(cb$val)) -Inf else parts(w_of(t))$val + mu * (sum(log(s)) + cb$val)
  }
  th <- P$th0
  for (mu in 10^-(2:13)) for (it in 1:100) {
    w <- w_of(th)
    s <- drop(P$U %*% w) - P$v
    f <- parts(w)
    cb <- cones(w)
    g <- drop(crossprod(P$A, f$g + mu * drop(crossprod(P$U, 1 / s)) + mu * cb$g))
    H <- crossprod(P$A, (f$H - mu * crossprod(P$U / s) + mu * cb$H) %*% P$A)
    e <- 1 / sqrt(abs(diag(H)))
    step <- -e * solve(H * outer(e, e), g * e, tol = 0)
    if (sum(g * step) < 1e-15) break
    t <- 1
    f0 <- obj(th, mu)
    while (obj(th + t * step, mu) < f0 + 0.25 * t * sum(g * step) && t > 1e-14) t <- t / 2
    th <- th + t * step
  }
  w <- w_of(th)
  list(w = w, value = parts(w)$val)
}

# Correlation limits |M_12| <= f sqrt(M_11 M_22) on matrices M = sum_i w_i
# r_i r_i' + P0 (limit: a list of list(rows, f, P0)): the barrier
# sum log(f^2 M_11 M_22 - M_12^2), the sum of the logarithms of the two
# concave f sqrt(M_11 M_22) -+ M_12, with its gradient and Hessian in w.
mm_cone_barrier <- function(limit) function(w) {
  val <- 0
  g <- 0
  H <- 0
  for (l in limit) {
    a <- l$rows[, 1]^2
    b <- l$rows[, 2]^2
    c <- l$rows[, 1] * l$rows[, 2]
    A <- sum(w * a) + l$P0[1, 1]
    B <- sum(w * b) + l$P0[2, 2]
    C <- sum(w * c) + l$P0[1, 2]
    h <- l$f^2 * A * B - C^2
    if (!(h > 0)) return(list(val = -Inf))
    dh <- l$f^2 * (B * a + A * b) - 2 * C * c
    Hh <- l$f^2 * (tcrossprod(a, b) + tcrossprod(b, a)) - 2 * tcrossprod(c)
    val <- val + log(h)
    g <- g + dh / h
    H <- H + Hh / h - tcrossprod(dh) / h^2
  }
  list(val = val, g = g, H = H)
}

# The local optima c_k = max (1/p) log det M_k and the standardized maximin
# value exp(Psi*) of two parameter values over the polytope P.
mm_plain_maximin <- function(rows, P, P_k = rep(list(P), length(rows))) {
  c_k <- vapply(seq_along(rows), function(k) mm_plain_max(rows[k], 1, P_k[[k]])$value, 0)
  inner <- function(a) mm_plain_max(rows, c(a, 1 - a), P)$value - a * c_k[1] - (1 - a) * c_k[2]
  o <- optimize(inner, c(0, 1), tol = 1e-10)
  list(value = exp(min(o$objective, inner(0), inner(1))), c_k = c_k)
}

# exp(psi_k(w)) against the local optima c_k
mm_efficiencies <- function(rows, w, c_k, added = 0) {
  p <- ncol(rows[[1]])
  vapply(seq_along(rows), function(k)
    exp(as.numeric(determinant(crossprod(rows[[k]] * sqrt(w)) + added)$modulus) / p - c_k[k]), 0)
}

# The polytope P cut by the equality rows Aeq' w = b, where the interior
# point w0 of P meets them: th = th(w0) + Z phi with Z a basis (svd) of the
# null space of Aeq' A, so that w = a0 + A th(w0) + A Z phi meets them for
# every phi, and phi = 0 is interior.
mm_affine <- function(P, Aeq, w0) {
  th0 <- qr.solve(P$A, w0 - P$a0)
  C <- crossprod(Aeq, P$A)
  sv <- svd(C, nv = ncol(C))
  r <- sum(sv$d > 1e-10 * max(sv$d))
  Z <- sv$v[, (r + 1):ncol(C), drop = FALSE]
  list(a0 = P$a0 + drop(P$A %*% th0), A = P$A %*% Z, U = P$U, v = P$v, th0 = numeric(ncol(Z)),
       added = P$added)
}

# Polytopes {w = a0 + A th : U w >= v} with an interior th0: the simplex
# (w_N = 1 - sum of the others) with bounds or a budget, or group totals.
mm_simplex <- function(N, U, v, w0) list(a0 = c(rep(0, N - 1), 1), A = rbind(diag(N - 1), -1),
                                           U = U, v = v, th0 = w0[-N])
mm_groups <- function(sizes, totals) {
  N <- sum(sizes)
  A <- matrix(0, N, N - length(sizes))
  a0 <- numeric(N)
  th0 <- numeric()
  row <- 0
  col <- 0
  for (g in seq_along(sizes)) {
    n <- sizes[g]
    A[row + seq_len(n), col + seq_len(n - 1)] <- rbind(diag(n - 1), -1)
    a0[row + n] <- totals[g]
    th0 <- c(th0, rep(totals[g] / n, n - 1))
    row <- row + n
    col <- col + n - 1
  }
  list(a0 = a0, A = A, U = diag(N), v = numeric(N), th0 = th0)
}

mm_x <- seq(-3, 3, length.out = 12)
mm_set <- rbind(c(0, 1), c(1, 2))
mm_cost <- 1 + (mm_x + 3)

# the constraint cases: the package's constraints and the same polytope here
# The exponential decay a exp(-b t) at two parameter values: its gradient
# rows (exp(-b t), -a t exp(-b t)) at the times u.
mm_decay_times <- seq(0.1, 4, length.out = 14)
mm_decay_set <- rbind(c(a = 1, b = 0.5), c(a = 1, b = 2))
mm_decay_rows <- function(u, set) lapply(seq_len(nrow(set)), function(k) {
  e <- exp(-set[k, "b"] * u)
  cbind(e, -set[k, "a"] * u * e)
})

# A random feasible point of the polytope P (its affine parametrisation
# a0 + A th, with the inequalities U w > v): the interior point th0 moved
# at random and pulled back into the polytope.
mm_random_feasible <- function(P) {
  th <- P$th0 + rnorm(length(P$th0), 0, 0.05)
  for (e in c(0, 2^-(10:1), 1)) {
    tt <- (1 - e) * th + e * P$th0
    if (all(drop(P$U %*% (P$a0 + drop(P$A %*% tt))) > P$v)) break
  }
  P$a0 + drop(P$A %*% tt)
}

# The maximin design of model m on mm_x under case$con: claimed optimal, and
# the constraint met on the returned weights, recomputed here.
mm_check_design <- function(m, case, name) {
  d <- approx_design(m, data.frame(x = mm_x), constraints = case$con, control = tight_control())
  expect_true(d$optimal, info = name)
  expect_equal(sum(d$weights), 1, tolerance = 1e-12)
  expect_true(all(drop(case$P$U %*% d$weights) >= case$P$v - 1e-9), info = name)
  d
}

# A feasible design w below the maximin optimum: its certificate, at two
# measures, is at most its true maximin efficiency against the plain-R
# optimum `ref`.
mm_check_poor_design <- function(G, w, ref, con, added) {
  true <- min(mm_efficiencies(mm_rows, w, ref$c_k, added)) / ref$value
  expect_lt(true, 1)
  for (lambda in list(c(0.5, 0.5), c(0.8, 0.2))) {
    cert <- quorvel:::maximin_bound(G, w, lambda, ref$c_k, 0, con)
    expect_lte(cert$bound, true + 1e-8)
  }
}

mm_cases <- function(N, cost) list(
  budget = list(con = design_constraints(cost = cost, budget = 3),
                P = mm_simplex(N, rbind(diag(N), -cost), c(rep(0, N), -3),
                               0.5 / N + 0.5 * (seq_len(N) == which.min(cost)))),
  max_weight = list(con = design_constraints(max_weight = 0.3),
                    P = mm_simplex(N, rbind(diag(N), -diag(N)), c(rep(0, N), rep(-0.3, N)),
                                   rep(1 / N, N))),
  min_weight = list(con = design_constraints(min_weight = 0.03),
                    P = mm_simplex(N, diag(N), rep(0.03, N), rep(1 / N, N))),
  groups = list(con = design_constraints(groups = rep(1:2, each = N / 2),
                                         group_totals = c(0.3, 0.7)),
                P = mm_groups(c(N / 2, N / 2), c(0.3, 0.7))))

test_that("constrained maximin designs reach the plain-R maximin value and meet the constraints", {
  N <- length(mm_x)
  rows <- lapply(1:2, function(k) logistic_rows(mm_x, mm_set[k, 1], mm_set[k, 2]))
  m <- glm_model(~ x, binomial(), mm_set, combine = "maximin")
  cases <- mm_cases(N, mm_cost)
  for (name in names(cases)) {
    case <- cases[[name]]
    ref <- mm_plain_maximin(rows, case$P)
    d <- mm_check_design(m, case, name)
    w <- d$weights
    if (name == "groups") expect_equal(c(sum(w[1:6]), sum(w[7:12])), c(0.3, 0.7), tolerance = 1e-9)
    # standardized against the plain-R local optima under the same constraints
    eff <- mm_efficiencies(rows, w, ref$c_k)
    expect_equal(d$efficiencies, eff, tolerance = 1e-6, info = name)
    expect_equal(min(eff), ref$value, tolerance = 1e-6, info = name)
    # the certified bound does not exceed the true maximin efficiency
    expect_lte(d$efficiency_bound, min(eff) / ref$value + 1e-9)
    expect_gte(d$efficiency_bound, 1 - 1e-6)
    expect_match(d$bound_note, "under the same constraints")
  }
})

test_that("a constrained maximin design of an exponential decay, with its factor at 1e-8 and 1e8", {
  # mean a exp(-b t): gradient (exp(-b t), -a t exp(-b t)); t = s * u with the
  # rate b / s leaves the design in u unchanged
  u <- mm_decay_times
  N <- length(u)
  set <- mm_decay_set
  rows <- mm_decay_rows(u, set)
  cost <- 1 + u
  case <- mm_cases(N, cost)$budget
  ref <- mm_plain_maximin(rows, case$P)
  for (s in c(1, 1e-8, 1e8)) {
    vals <- set
    vals[, "b"] <- set[, "b"] / s
    m <- nonlinear_model(~ a * exp(-b * t), vals, combine = "maximin")
    d <- approx_design(m, data.frame(t = s * u), constraints = case$con, control = tight_control())
    expect_true(d$optimal, info = s)
    expect_lte(sum(d$weights * cost), 3 * (1 + 1e-12))
    expect_equal(min(d$efficiencies), ref$value, tolerance = 1e-6, info = s)
    # the d-rows of the scaled model are those here with the second column / s:
    # determinants change by a constant, the efficiencies not at all
    expect_equal(d$efficiencies, mm_efficiencies(rows, d$weights, ref$c_k), tolerance = 1e-6)
  }
})

test_that("the maximin certificate of poor feasible designs is below their true efficiency", {
  N <- length(mm_x)
  rows <- lapply(1:2, function(k) logistic_rows(mm_x, mm_set[k, 1], mm_set[k, 2]))
  m <- glm_model(~ x, binomial(), mm_set, combine = "maximin")
  G <- quorvel:::model_row_array(m, data.frame(x = mm_x))
  cases <- mm_cases(N, mm_cost)
  set.seed(4)
  for (name in names(cases)) {
    case <- cases[[name]]
    ref <- mm_plain_maximin(rows, case$P)
    d <- approx_design(m, data.frame(x = mm_x), constraints = case$con, control = tight_control())
    con <- quorvel:::resolve_robust_constraints(case$con, G, m)
    c_k <- d$local_log_det / 2
    for (i in 1:4) {
      w <- mm_random_feasible(case$P)
      true <- min(mm_efficiencies(rows, w, ref$c_k)) / ref$value
      expect_lt(true, 1)
      for (lambda in list(c(0.5, 0.5), c(0.9, 0.1), runif(2))) {
        cert <- quorvel:::maximin_bound(G, w, lambda / sum(lambda), c_k, 0, con)
        expect_lte(cert$bound, true + 1e-8)
      }
    }
  }
})

test_that("a maximin design on many candidates reaches its goal whatever the random exchanges", {
  # The local references come from the first-order algorithm, which draws
  # its exchanges at random. A reference certified only just at the maximin
  # goal left that goal out of reach: under some draws the working set grew
  # for 100 rounds and the design ended uncertified.
  m <- glm_model(~ dose, binomial(), data.frame(a = c(-1, 0, 1, 0), b = c(1, 1, 1, 2)),
                 combine = "maximin")
  dose <- seq(-5, 5, length.out = 10001)
  rows <- lapply(1:4, function(k) logistic_rows(dose, m$values[k, 1], m$values[k, 2]))
  for (seed in 1:3) {
    set.seed(seed)
    d <- approx_design(m, data.frame(dose = dose))
    expect_true(d$optimal, info = paste("seed", seed))
    expect_gte(d$efficiency_bound, 1 - 1e-6)
    expect_lt(d$rounds, 20L)
    # the efficiencies, recomputed with det() against the log determinants
    # of the local references
    eff <- vapply(rows, function(X) det(crossprod(X * sqrt(d$weights)))^(1 / 2), 0)
    expect_equal(eff / exp(d$local_log_det / 2), d$efficiencies, tolerance = 1e-8)
  }
})

test_that("a maximin design over one parameter value is its locally D-optimal design", {
  N <- length(mm_x)
  X <- logistic_rows(mm_x, 0.5, 1.5)
  m <- glm_model(~ x, binomial(), rbind(c(0.5, 1.5), c(0.5, 1.5)), combine = "maximin")
  cases <- mm_cases(N, mm_cost)
  for (name in names(cases)) {
    case <- cases[[name]]
    local <- mm_plain_max(list(X), 1, case$P)
    d <- approx_design(m, data.frame(x = mm_x), constraints = case$con, control = tight_control())
    expect_true(d$optimal, info = name)
    expect_equal(d$efficiencies, c(1, 1), tolerance = 1e-6)
    expect_equal(d$weights, local$w, tolerance = 1e-3, info = name)
    expect_equal(as.numeric(determinant(crossprod(X * sqrt(d$weights)))$modulus) / 2,
                 local$value, tolerance = 1e-6)
  }
})

test_that("constraints a maximin design does not take are refused by name", {
  cand <- data.frame(x = mm_x)
  m <- glm_model(~ x, binomial(), mm_set, combine = "maximin")
  expect_error(approx_design(m, cand, constraints = design_constraints(cost = mm_cost,
                                                                       cost_weight = 1)),
               "'cost_weight' is not available for standardized maximin designs \\(a price of cost")
  expect_error(approx_design(m, cand, constraints = design_constraints(cost = mm_cost, budget = 0.5)),
               "'budget'")
  expect_error(approx_design(m, cand, constraints = design_constraints(cost = mm_cost, budget = 1)),
               "'budget'")
})

# The standardized maximin value of two parameter values over an interval
# [lo, hi] in plain R: min over a in [0, 1] of the largest a psi_1 +
# (1 - a) psi_2 over designs of m points (positions and softmax weights by
# L-BFGS-B from points spread over the interval), psi_k against the local
# optima c_k given in closed form.
mm_plain_interval <- function(rows_at, c_k, lo, hi, m = 4) {
  p <- length(c_k)
  unpack <- function(par) {
    v <- par[m + 1:m]
    w <- exp(v - max(v))
    list(x = par[1:m], w = w / sum(w))
  }
  psi <- function(par) {
    u <- unpack(par)
    vapply(1:2, function(k) as.numeric(determinant(crossprod(rows_at(u$x, k) * sqrt(u$w)))$modulus),
           0) / ncol(rows_at(lo, 1)) - c_k
  }
  start <- c(seq(lo, hi, length.out = m + 2)[-c(1, m + 2)], rep(0, m))
  inner <- function(a) {
    o <- optim(start, function(par) -sum(c(a, 1 - a) * psi(par)), method = "L-BFGS-B",
               lower = c(rep(lo, m), rep(-30, m)), upper = c(rep(hi, m), rep(30, m)),
               control = list(factr = 10, pgtol = 0, maxit = 2000))
    -o$value
  }
  o <- optimize(inner, c(0, 1), tol = 1e-8)
  exp(min(o$objective, inner(0), inner(1)))
}

test_that("a maximin design on a factor space reaches the plain-R maximin over the interval", {
  set <- rbind(c(0, 1), c(1, 2))
  # the local D-optimal designs: (+-1.543404638 - a) / b, weights 1/2 (both
  # inside [-3, 3])
  rows_at <- function(x, k) logistic_rows(x, set[k, 1], set[k, 2])
  c_k <- vapply(1:2, function(k) {
    x <- (c(-1, 1) * 1.543404638 - set[k, 1]) / set[k, 2]
    as.numeric(determinant(crossprod(rows_at(x, k) * sqrt(0.5)))$modulus) / 2
  }, 0)
  best <- mm_plain_interval(rows_at, c_k, -3, 3)
  for (s in c(1, 1e-8, 1e8)) {
    m <- glm_model(~ x, binomial(), cbind(set[, 1], set[, 2] / s), combine = "maximin")
    d <- approx_design(m, factor_space(x = c(-3, 3) * s), control = tight_control())
    expect_s3_class(d, "space_approx_design")
    expect_s3_class(d, "robust_design")
    # its efficiencies recomputed here, against the closed-form local optima
    eff <- vapply(1:2, function(k)
      exp(as.numeric(determinant(crossprod(rows_at(d$candidates$x / s, k) *
                                           sqrt(d$weights)))$modulus) / 2 - c_k[k]), 0)
    expect_equal(d$efficiencies, eff, tolerance = 1e-6, info = s)
    expect_equal(min(eff), best, tolerance = 1e-6, info = s)
    # the references found on the space: the rows' second column is s times
    # that here, log det M times s^2
    expect_equal(d$local_log_det / 2 - log(s), c_k, tolerance = 1e-7)
    # the claim: relative to the points searched, never proven
    expect_true(is.na(d$optimal))
    expect_false(d$bound_proven)
    expect_match(d$bound_note, "relative to the points searched")
    expect_match(d$bound_note, "standardized against its locally D-optimal design found on the space")
    expect_gte(d$efficiency_bound, 1 - 1e-6)
    expect_lte(d$efficiency_bound, min(eff) / best + 1e-6)
  }
})

test_that("a maximin design of an Emax model on a factor space", {
  set <- rbind(c(e0 = 0, emax = 1, ed50 = 10), c(e0 = 0, emax = 1, ed50 = 50))
  rows_at <- function(x, k) cbind(1, x / (set[k, 3] + x), -set[k, 2] * x / (set[k, 3] + x)^2)
  # the local D-optimal designs on [0, D]: 0, ed50 D / (2 ed50 + D), D with
  # weights 1/3 (Dette, Kiss, Bevanda and Bretz 2010)
  c_k <- vapply(1:2, function(k) {
    x <- c(0, set[k, 3] * 150 / (2 * set[k, 3] + 150), 150)
    as.numeric(determinant(crossprod(rows_at(x, k) / sqrt(3)))$modulus) / 3
  }, 0)
  best <- mm_plain_interval(rows_at, c_k, 0, 150, m = 5)
  m <- nonlinear_model(~ e0 + emax * dose / (ed50 + dose), set, combine = "maximin")
  d <- approx_design(m, factor_space(dose = c(0, 150)), control = tight_control())
  eff <- vapply(1:2, function(k)
    exp(as.numeric(determinant(crossprod(rows_at(d$candidates$dose, k) *
                                         sqrt(d$weights)))$modulus) / 3 - c_k[k]), 0)
  expect_equal(d$efficiencies, eff, tolerance = 1e-6)
  expect_equal(min(eff), best, tolerance = 1e-6)
  expect_true(is.na(d$optimal))
  expect_lte(d$efficiency_bound, min(eff) / best + 1e-6)
})

test_that("on 121 candidates (the working set grown by pricing) the optimality claim holds in plain R", {
  # the minimax equivalence theorem recomputed here: with d_lambda from the
  # returned measure and the largest d_lambda'xi over the feasible designs in
  # closed form (the 1 / cap largest at the cap; the best candidate or pair
  # of candidates mixed on the budget line), the returned weights are within
  # the bound of the best design
  x <- seq(-3, 3, length.out = 121)
  N <- length(x)
  cost <- 1 + (x + 3)
  rows <- lapply(1:2, function(k) logistic_rows(x, mm_set[k, 1], mm_set[k, 2]))
  m <- glm_model(~ x, binomial(), mm_set, combine = "maximin")
  cases <- mm_cases(N, cost)[c("budget", "max_weight")]
  largest <- list(
    budget = function(g) {
      best <- max(g[cost <= 3])
      for (i in which(cost <= 3)) for (j in which(cost > 3))
        best <- max(best, g[i] + (g[j] - g[i]) * (3 - cost[i]) / (cost[j] - cost[i]))
      best
    },
    max_weight = function(g) 0.3 * sum(sort(g, decreasing = TRUE)[1:3]) +
      0.1 * sort(g, decreasing = TRUE)[4])
  for (name in names(cases)) {
    case <- cases[[name]]
    d <- approx_design(m, data.frame(x = x), constraints = case$con, control = tight_control())
    expect_true(d$optimal, info = name)
    expect_lt(d$working_set, N)
    w <- d$weights
    expect_true(all(drop(case$P$U %*% w) >= case$P$v - 1e-9), info = name)
    c_k <- vapply(rows, function(X) mm_plain_max(list(X), 1, case$P)$value, 0)
    psi <- log(mm_efficiencies(rows, w, c_k))
    expect_equal(exp(psi), d$efficiencies, tolerance = 1e-6, info = name)
    lam <- d$measure
    g <- Reduce(`+`, lapply(1:2, function(k) {
      X <- rows[[k]]
      lam[k] * rowSums((X %*% solve(crossprod(X * sqrt(w)))) * X)
    }))
    gap <- sum(lam * psi) - min(psi) + (largest[[name]](g) - sum(g * w)) / 2
    expect_gte(exp(-gap), 1 - 1e-6)
  }
})

test_that("a maximin design on a space over one parameter value is its local design there", {
  # the locally D-optimal logistic design: (+-1.543404638 - a) / b, weights 1/2
  m <- glm_model(~ x, binomial(), rbind(c(0.5, 1.5), c(0.5, 1.5)), combine = "maximin")
  d <- approx_design(m, factor_space(x = c(-5, 5)), control = tight_control())
  expect_equal(d$efficiencies, c(1, 1), tolerance = 1e-7)
  X <- logistic_rows(d$candidates$x, 0.5, 1.5)
  opt <- logistic_rows((c(-1, 1) * 1.543404638 - 0.5) / 1.5, 0.5, 1.5)
  expect_equal(det(crossprod(X * sqrt(d$weights))), det(crossprod(opt) / 2), tolerance = 1e-6)
  expect_true(is.na(d$optimal))
})

test_that("constrained maximin edge cases: every weight fixed, a budget just above the least cost", {
  x <- seq(-3, 3, length.out = 8)
  cand <- data.frame(x = x)
  m <- glm_model(~ x, binomial(), mm_set, combine = "maximin")
  # the only feasible design is its own reference: every efficiency 1
  for (con in list(design_constraints(min_weight = 1 / 8),
                   design_constraints(groups = rep(1:2, 4), group_totals = c(0.5, 0.5),
                                      max_weight = 1 / 8))) {
    d <- approx_design(m, cand, constraints = con)
    expect_equal(d$weights, rep(1 / 8, 8), tolerance = 1e-12)
    expect_equal(d$efficiencies, c(1, 1), tolerance = 1e-9)
    expect_true(d$optimal)
  }
  cost <- 1 + (x + 3)
  d <- approx_design(m, cand, constraints = design_constraints(cost = cost, budget = 1.01))
  expect_lte(sum(d$weights * cost), 1.01 * (1 + 1e-12))
  expect_true(d$optimal)
})

# Equalities, moments, ridge and prior: the moments are those of the rows
# of information averaged over the two rows with equal weights; an interior
# design w0 sets the targets (the feasible set has an interior).
mm_rows <- lapply(1:2, function(k) logistic_rows(mm_x, mm_set[k, 1], mm_set[k, 2]))
mm_mean_rows <- (mm_rows[[1]] + mm_rows[[2]]) / 2
mm_w0 <- local({ set.seed(7); w <- runif(12) + 1; w / sum(w) })
mm_prior <- matrix(c(0.4, 0.1, 0.1, 0.2), 2)
mm_sub <- as.numeric(mm_x > 0.5)
mm_kind_cases <- function() {
  N <- length(mm_x)
  simplex <- mm_simplex(N, diag(N), numeric(N), rep(1 / N, N))
  capped <- mm_simplex(N, rbind(diag(N), -diag(N)), c(rep(0, N), rep(-0.3, N)), rep(1 / N, N))
  with_added <- function(P, added) { P$added <- added; P }
  list(
    moment = list(con = design_constraints(moments = c(x = sum(mm_w0 * mm_mean_rows[, 2]))),
                  P = mm_affine(simplex, mm_mean_rows[, 2, drop = FALSE], mm_w0),
                  A = mm_mean_rows[, 2, drop = FALSE]),
    equality = list(con = design_constraints(equality_coefs = cbind(mm_sub, 2 * (mm_x < -1)),
                                             equality_targets = c(sum(mm_w0 * mm_sub),
                                                                  2 * sum(mm_w0[mm_x < -1]))),
                    P = mm_affine(simplex, cbind(mm_sub, 2 * (mm_x < -1)), mm_w0),
                    A = cbind(mm_sub, 2 * (mm_x < -1))),
    ridge = list(con = design_constraints(ridge = 0.3), P = with_added(simplex, diag(0.3, 2))),
    prior = list(con = design_constraints(prior = mm_prior), P = with_added(simplex, mm_prior)),
    mixed = list(con = design_constraints(moments = c(x = sum(mm_w0 * mm_mean_rows[, 2])),
                                          prior = mm_prior, ridge = 0.1, max_weight = 0.3),
                 P = mm_affine(with_added(capped, mm_prior + diag(0.1, 2)),
                               mm_mean_rows[, 2, drop = FALSE], mm_w0),
                 A = mm_mean_rows[, 2, drop = FALSE]))
}

test_that("maximin designs under equalities, moments, ridge and prior reach the plain-R maximin", {
  m <- glm_model(~ x, binomial(), mm_set, combine = "maximin")
  cases <- mm_kind_cases()
  for (name in names(cases)) {
    case <- cases[[name]]
    added <- if (is.null(case$P$added)) 0 else case$P$added
    ref <- mm_plain_maximin(mm_rows, case$P)
    d <- mm_check_design(m, case, name)
    w <- d$weights
    if (!is.null(case$A))
      expect_equal(drop(crossprod(case$A, w)), drop(crossprod(case$A, mm_w0)), tolerance = 1e-9,
                   info = name)
    eff <- mm_efficiencies(mm_rows, w, ref$c_k, added)
    expect_equal(d$efficiencies, eff, tolerance = 1e-6, info = name)
    expect_equal(min(eff), ref$value, tolerance = 1e-6, info = name)
    expect_lte(d$efficiency_bound, min(eff) / ref$value + 1e-9)
    expect_gte(d$efficiency_bound, 1 - 1e-6)
    expect_lte(d$max_violation, 1e-9)
  }
})

test_that("under the new kinds, a poor feasible design's bound is below its true efficiency", {
  m <- glm_model(~ x, binomial(), mm_set, combine = "maximin")
  G <- quorvel:::model_row_array(m, data.frame(x = mm_x))
  cases <- mm_kind_cases()
  set.seed(5)
  for (name in names(cases)) {
    case <- cases[[name]]
    added <- if (is.null(case$P$added)) 0 else case$P$added
    ref <- mm_plain_maximin(mm_rows, case$P)
    con <- quorvel:::resolve_robust_constraints(case$con, G, m)
    for (i in 1:3) mm_check_poor_design(G, mm_random_feasible(case$P), ref, con, added)
  }
})

test_that("over one (duplicated) parameter value the new kinds give the pseudo-Bayesian design", {
  X <- logistic_rows(mm_x, 0.5, 1.5)
  set <- rbind(c(0.5, 1.5), c(0.5, 1.5))
  m <- glm_model(~ x, binomial(), set, combine = "maximin")
  avg <- glm_model(~ x, binomial(), set)
  w0 <- mm_w0
  for (con in list(design_constraints(moments = c(x = sum(w0 * X[, 2]))),
                   design_constraints(ridge = 0.3, max_weight = 0.3),
                   design_constraints(equality_coefs = cbind(mm_sub), equality_targets = sum(w0 * mm_sub),
                                      prior = mm_prior))) {
    d <- approx_design(m, data.frame(x = mm_x), constraints = con, control = tight_control())
    b <- approx_design(avg, data.frame(x = mm_x), constraints = con, control = tight_control())
    expect_true(d$optimal)
    expect_true(b$optimal)
    expect_equal(d$efficiencies, c(1, 1), tolerance = 1e-6)
    added <- (if (is.null(con$prior)) 0 else con$prior) + diag(if (is.null(con$ridge)) 0 else con$ridge, 2)
    ld <- function(w) as.numeric(determinant(crossprod(X * sqrt(w)) + added)$modulus) / 2
    expect_equal(ld(d$weights), ld(b$weights), tolerance = 1e-6)
    expect_equal(d$weights, b$weights, tolerance = 1e-3)
  }
})

test_that("a maximin design under a moment and a ridge, its factor at 1e-8 and 1e8", {
  u <- mm_decay_times
  N <- length(u)
  set <- mm_decay_set
  rows <- mm_decay_rows(u, set)
  mean_rows <- (rows[[1]] + rows[[2]]) / 2
  w0 <- local({ set.seed(3); w <- runif(N) + 1; w / sum(w) })
  target <- sum(w0 * mean_rows[, 2])
  R <- diag(c(0.05, 0.02))
  P <- mm_simplex(N, diag(N), numeric(N), rep(1 / N, N))
  P$added <- R
  P <- mm_affine(P, mean_rows[, 2, drop = FALSE], w0)
  ref <- mm_plain_maximin(rows, P)
  for (s in c(1, 1e-8, 1e8)) {
    vals <- set
    vals[, "b"] <- set[, "b"] / s
    # the second column of the rows is s times the one here: the moment's
    # target and the prior in the user's units
    S <- diag(c(1, s))
    m <- nonlinear_model(~ a * exp(-b * t), vals, combine = "maximin")
    con <- design_constraints(moments = c(b = s * target), prior = S %*% R %*% S)
    d <- approx_design(m, data.frame(t = s * u), constraints = con, control = tight_control())
    expect_true(d$optimal, info = s)
    expect_equal(sum(d$weights * mean_rows[, 2]), target, tolerance = 1e-8, info = s)
    expect_equal(min(d$efficiencies), ref$value, tolerance = 1e-6, info = s)
    expect_equal(d$efficiencies, mm_efficiencies(rows, d$weights, ref$c_k, R), tolerance = 1e-6)
  }
})

test_that("criterion_value, efficiency and rounding of a maximin design under a ridge read M_k + P", {
  m <- glm_model(~ x, binomial(), mm_set, combine = "maximin")
  cand <- data.frame(x = mm_x)
  case <- mm_kind_cases()$prior
  ref <- mm_plain_maximin(mm_rows, case$P)
  d <- approx_design(m, cand, constraints = case$con, control = tight_control())
  expect_equal(criterion_value(d)[["value"]], min(mm_efficiencies(mm_rows, d$weights, ref$c_k, mm_prior)),
               tolerance = 1e-6)
  u <- approx_design(m, cand, control = tight_control())
  expect_equal(efficiency(u, d), min(mm_efficiencies(mm_rows, u$weights, ref$c_k, mm_prior)) /
                 min(mm_efficiencies(mm_rows, d$weights, ref$c_k, mm_prior)), tolerance = 1e-6)
  r <- round_design(d, 20)
  expect_equal(criterion_value(r)[["value"]],
               min(mm_efficiencies(mm_rows, tabulate(r$rows, length(mm_x)) / r$n, ref$c_k, mm_prior)),
               tolerance = 1e-9)
})

test_that("on 121 candidates a moment with a ridge: the working set reaches the plain-R maximin", {
  x <- seq(-3, 3, length.out = 121)
  N <- length(x)
  rows <- lapply(1:2, function(k) logistic_rows(x, mm_set[k, 1], mm_set[k, 2]))
  mean_rows <- (rows[[1]] + rows[[2]]) / 2
  w0 <- local({ set.seed(9); w <- runif(N) + 1; w / sum(w) })
  R <- diag(0.05, 2)
  P <- mm_simplex(N, diag(N), numeric(N), rep(1 / N, N))
  P$added <- R
  P <- mm_affine(P, mean_rows[, 2, drop = FALSE], w0)
  ref <- mm_plain_maximin(rows, P)
  m <- glm_model(~ x, binomial(), mm_set, combine = "maximin")
  con <- design_constraints(moments = c(x = sum(w0 * mean_rows[, 2])), ridge = 0.05)
  d <- approx_design(m, data.frame(x = x), constraints = con, control = tight_control())
  expect_true(d$optimal)
  expect_lt(d$working_set, N)
  expect_equal(sum(d$weights * mean_rows[, 2]), sum(w0 * mean_rows[, 2]), tolerance = 1e-9)
  expect_true(all(d$weights >= 0))
  eff <- mm_efficiencies(rows, d$weights, ref$c_k, R)
  expect_equal(d$efficiencies, eff, tolerance = 1e-6)
  expect_equal(min(eff), ref$value, tolerance = 1e-6)
  expect_lte(d$efficiency_bound, min(eff) / ref$value + 1e-9)
})

# Orthogonal pairs and correlation limits on every row of parameter values:
# a limit f on (intercept, slope) of each row's M_k, or the pair orthogonal
# on each (M_k,12 = 0: one equality row per row of parameter values). The
# plain-R maximin carries the limits as log barriers of f^2 M_11 M_22 -
# M_12^2 (mm_cone_barrier()) and the orthogonal rows by the
# parametrisation; each local optimum c_k under its own row's limit or
# orthogonal row only. The start: a design with both rows orthogonal
# (strictly inside every limit), w = exp(C l) of the largest entropy with
# C'w = (1, 0, 0), by Newton's method on its convex dual.
mm_cross <- sapply(mm_rows, function(X) X[, 1] * X[, 2])
mm_orth_w0 <- local({
  C <- cbind(1, mm_cross)
  l <- c(log(1 / length(mm_x)), 0, 0)
  for (i in 1:100) {
    w <- exp(drop(C %*% l))
    l <- l - solve(crossprod(C * w, C), drop(crossprod(C, w)) - c(1, 0, 0))
  }
  exp(drop(C %*% l))
})
mm_corr_limit <- function(f, k = seq_along(mm_rows), P0 = matrix(0, 2, 2))
  lapply(k, function(i) list(rows = mm_rows[[i]], f = f, P0 = P0))
mm_cone_cases <- function() {
  N <- length(mm_x)
  simplex <- mm_simplex(N, diag(N), numeric(N), mm_orth_w0)
  limited <- function(P, f, k, P0 = matrix(0, 2, 2)) {
    P$limit <- mm_corr_limit(f, k, P0)
    if (any(P0 != 0)) P$added <- P0
    P
  }
  R <- diag(0.1, 2)
  capped <- mm_simplex(N, rbind(diag(N), -diag(N)), c(rep(0, N), rep(-0.3, N)), mm_orth_w0)
  out <- list(
    limit = list(con = design_constraints(max_correlation = 0.2), f = 0.2,
                 P = limited(simplex, 0.2, 1:2),
                 P_k = list(limited(simplex, 0.2, 1), limited(simplex, 0.2, 2))),
    capped_limit = list(con = design_constraints(max_correlation = 0.05, max_weight = 0.3), f = 0.05,
                        P = limited(capped, 0.05, 1:2),
                        P_k = list(limited(capped, 0.05, 1), limited(capped, 0.05, 2))),
    ridge_limit = list(con = design_constraints(max_correlation = 0.1, ridge = 0.1), f = 0.1,
                       added = R, P = limited(simplex, 0.1, 1:2, R),
                       P_k = list(limited(simplex, 0.1, 1, R), limited(simplex, 0.1, 2, R))),
    orthogonal = list(con = design_constraints(max_correlation = 0), f = 0,
                      P = mm_affine(simplex, mm_cross, mm_orth_w0),
                      P_k = list(mm_affine(simplex, mm_cross[, 1, drop = FALSE], mm_orth_w0),
                                 mm_affine(simplex, mm_cross[, 2, drop = FALSE], mm_orth_w0))),
    # (a limit below 1e-4 is orthogonality)
    orthogonal_pairs = list(con = design_constraints(orthogonal = list(c(1, 2))), f = 0),
    tiny_limit = list(con = design_constraints(max_correlation = 5e-5), f = 0))
  for (name in c("orthogonal_pairs", "tiny_limit")) out[[name]][c("P", "P_k")] <- out$orthogonal[c("P", "P_k")]
  out
}

# the largest correlation |M_12| / sqrt(M_11 M_22) over the rows (M + added)
mm_max_corr <- function(rows, w, added = 0) max(vapply(rows, function(X) {
  M <- crossprod(X * sqrt(w)) + added
  abs(M[1, 2]) / sqrt(M[1, 1] * M[2, 2])
}, 0))

test_that("maximin designs under correlation limits and orthogonal pairs reach the plain-R maximin", {
  expect_true(all(mm_orth_w0 > 0))
  m <- glm_model(~ x, binomial(), mm_set, combine = "maximin")
  cases <- mm_cone_cases()
  for (name in names(cases)) {
    case <- cases[[name]]
    ref <- mm_plain_maximin(mm_rows, case$P, case$P_k)
    d <- mm_check_design(m, case, name)
    w <- d$weights
    # the limit met on every row's M_k of the returned weights
    added <- if (is.null(case$added)) 0 else case$added
    expect_lte(mm_max_corr(mm_rows, w, added), case$f + 1e-9)
    expect_lte(d$max_violation, 1e-9)
    eff <- mm_efficiencies(mm_rows, w, ref$c_k, added)
    expect_equal(d$efficiencies, eff, tolerance = 1e-6, info = name)
    expect_equal(min(eff), ref$value, tolerance = 1e-6, info = name)
    expect_lte(d$efficiency_bound, min(eff) / ref$value + 1e-9)
    expect_gte(d$efficiency_bound, 1 - 1e-6)
  }
  # the limit binds: the unconstrained maximin design breaks it
  free <- approx_design(m, data.frame(x = mm_x), control = tight_control())
  expect_gt(mm_max_corr(mm_rows, free$weights), 0.2)
})

test_that("under correlation limits a poor feasible design's bound is below its true efficiency", {
  m <- glm_model(~ x, binomial(), mm_set, combine = "maximin")
  G <- quorvel:::model_row_array(m, data.frame(x = mm_x))
  cases <- mm_cone_cases()
  set.seed(11)
  for (name in names(cases)) {
    case <- cases[[name]]
    ref <- mm_plain_maximin(mm_rows, case$P, case$P_k)
    con <- quorvel:::resolve_robust_constraints(case$con, G, m)
    added <- if (is.null(case$added)) 0 else case$added
    ok <- function(w) all(drop(case$P$U %*% w) > case$P$v) && mm_max_corr(mm_rows, w, added) < case$f ||
      (case$f == 0 && all(drop(case$P$U %*% w) > case$P$v))
    for (i in 1:3) {
      w <- mm_random_feasible(case$P)
      for (e in 2^-(0:30)) if (ok(w)) break else w <- (1 - e) * w + e * mm_orth_w0
      expect_true(ok(w))
      mm_check_poor_design(G, w, ref, con, added)
    }
  }
})

test_that("over one (duplicated) parameter value a correlation limit gives the pseudo-Bayesian design", {
  X <- logistic_rows(mm_x, 1, 2)
  set <- rbind(c(1, 2), c(1, 2))
  m <- glm_model(~ x, binomial(), set, combine = "maximin")
  avg <- glm_model(~ x, binomial(), set)
  cases <- list(list(con = design_constraints(max_correlation = 0.2), ridge = 0),
                list(con = design_constraints(max_correlation = 0), ridge = 0),
                list(con = design_constraints(max_correlation = 0.1, ridge = 0.2, max_weight = 0.4),
                     ridge = 0.2))
  for (case in cases) {
    con <- case$con
    d <- approx_design(m, data.frame(x = mm_x), constraints = con, control = tight_control())
    b <- approx_design(avg, data.frame(x = mm_x), constraints = con, control = tight_control())
    expect_true(d$optimal)
    expect_true(b$optimal)
    expect_equal(d$efficiencies, c(1, 1), tolerance = 1e-6)
    # the same log det M + P (the weights may differ where the optimum is not unique)
    ld <- function(w) as.numeric(determinant(crossprod(X * sqrt(w)) +
                                               diag(case$ridge, 2))$modulus)
    expect_equal(ld(d$weights), ld(b$weights), tolerance = 1e-6)
  }
})

test_that("a maximin design of an exponential decay under a correlation limit, its factor at 1e-8 and 1e8", {
  u <- mm_decay_times
  N <- length(u)
  set <- mm_decay_set
  rows <- mm_decay_rows(u, set)
  # (M_12 < 0 on every design: no orthogonal design; equal weights have
  # correlations 0.73 and 0.70, strictly inside the limit 0.75)
  w0 <- rep(1 / N, N)
  expect_lt(mm_max_corr(rows, w0), 0.75)
  lim <- function(k) lapply(k, function(i) list(rows = rows[[i]], f = 0.75, P0 = matrix(0, 2, 2)))
  P <- mm_simplex(N, diag(N), numeric(N), w0)
  Pk <- lapply(1:2, function(k) { Q <- P; Q$limit <- lim(k); Q })
  P$limit <- lim(1:2)
  ref <- mm_plain_maximin(rows, P, Pk)
  for (s in c(1, 1e-8, 1e8)) {
    vals <- set
    vals[, "b"] <- set[, "b"] / s
    m <- nonlinear_model(~ a * exp(-b * t), vals, combine = "maximin")
    d <- approx_design(m, data.frame(t = s * u), constraints = design_constraints(max_correlation = 0.75),
                       control = tight_control())
    expect_true(d$optimal, info = s)
    expect_lte(mm_max_corr(rows, d$weights), 0.75 + 1e-9)
    expect_equal(min(d$efficiencies), ref$value, tolerance = 1e-6, info = s)
    expect_equal(d$efficiencies, mm_efficiencies(rows, d$weights, ref$c_k), tolerance = 1e-6)
  }
})
