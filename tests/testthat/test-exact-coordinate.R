# Coordinate exchange on factor spaces, checked against brute force, the
# candidate-list exchange and an independent scan of every coordinate.

# det(M / n)^(1/p) and trace(W (M / n)^-1) of a model matrix, by R's own
# arithmetic.
d_value <- function(X) det(crossprod(X) / nrow(X))^(1 / ncol(X))
i_loss <- function(X, W) sum(diag(W %*% solve(crossprod(X) / nrow(X))))

# Every design of n runs from the points `t` (with repeats): the best D value.
brute_force_d <- function(t, n, f) {
  best <- -Inf
  combos <- utils::combn(length(t) + n - 1, n)  # multisets by stars and bars
  for (k in seq_len(ncol(combos))) {
    idx <- combos[, k] - (seq_len(n) - 1)
    v <- d_value(f(t[idx]))
    if (is.finite(v) && v > best) best <- v
  }
  best
}

quad1 <- function(x) cbind(1, x, x^2)

test_that("one-factor quadratic: coordinate exchange finds the brute-force optimum", {
  s <- factor_space(x = c(-1, 1))
  t <- seq(-1, 1, by = 0.2)
  for (n in 3:6) {
    set.seed(n)
    d <- exact_design(~ x + I(x^2), s, n = n, restarts = 5)
    best <- brute_force_d(t, n, quad1)
    expect_equal(d$value, best, tolerance = 1e-9)
    expect_equal(d$value, d_value(quad1(d$design$x)), tolerance = 1e-12)
    # the runs are -1, 0 and 1 (two of them repeated for n = 4, 5, 6)
    near <- vapply(d$design$x, function(x) min(abs(x - c(-1, 0, 1))), 0)
    expect_lt(max(near), 1e-4)
    counts <- tabulate(match(round(d$design$x), c(-1, 0, 1)), 3)
    expect_true(all(counts >= 1) && max(counts) - min(counts) <= 1)
    expect_true(d$converged)
  }
  # the efficiency in summary() is against the approximate optimum on [-1, 1]:
  # weights 1/3 on -1, 0, 1, whose D value is (4/27)^(1/3)
  set.seed(4)
  d4 <- exact_design(~ x + I(x^2), s, n = 4, restarts = 3)
  eff <- summary(d4)$design$efficiency
  expect_equal(eff, brute_force_d(t, 4, quad1) / (4 / 27)^(1 / 3), tolerance = 1e-5)
  expect_lte(eff, d4$value / (4 / 27)^(1 / 3) * (1 + 1e-12))
  expect_output(print(summary(d4)), "efficiency: +at least 0.944")
  # the reference's bound on [-1, 1] is proven over the interval, and the
  # print says so (not "relative to the points searched")
  expect_true(isTRUE(summary(d4)$design$efficiency_proven))
  expect_output(print(summary(d4)), "proven over the whole space")
})

# Every run, every coordinate on a fine grid of its feasible range: no move
# improves the criterion by more than `tol` (relative).
no_improving_move <- function(d, f, crit, tol = 1e-6, W = NULL) {
  runs <- as.matrix(d$design[, -1])
  value <- function(R) if (crit == "D") d_value(f(R)) else 1 / i_loss(f(R), W)
  base <- value(runs)
  worst <- 0
  for (i in seq_len(nrow(runs))) for (j in seq_len(ncol(runs))) {
    for (v in seq(-1, 1, length.out = 101)) {
      R <- runs
      R[i, j] <- v
      worst <- max(worst, value(R) / base - 1)
    }
  }
  worst <= tol
}

quad3 <- function(R) {
  x1 <- R[, 1]; x2 <- R[, 2]; x3 <- R[, 3]
  cbind(1, x1, x2, x3, x1^2, x2^2, x3^2, x1 * x2, x1 * x3, x2 * x3)  # model.matrix's order
}

test_that("three-factor quadratic: at least the grid design's value, and no improving move left", {
  m3 <- ~ (x1 + x2 + x3)^2 + I(x1^2) + I(x2^2) + I(x3^2)
  s3 <- factor_space(x1 = c(-1, 1), x2 = c(-1, 1), x3 = c(-1, 1))
  set.seed(3)
  grid_design <- exact_design(m3, candidate_grid(x1 = 5, x2 = 5, x3 = 5), n = 20, restarts = 5)
  set.seed(3)
  d <- exact_design(m3, s3, n = 20, restarts = 5)
  expect_gte(d$value, grid_design$value * (1 - 1e-9))
  expect_equal(d$value, d_value(quad3(as.matrix(d$design[, -1]))), tolerance = 1e-10)
  expect_identical(d$status, paste("converged: no coordinate move improves the criterion by",
                                   "more than 1e-10 (relative, of the determinant)"))
  expect_true(no_improving_move(d, quad3, "D"))
  expect_output(print(d), "factor space of 3 factors.*converged: no coordinate move improves")
  # I: the region is the uniform measure on the cube, whose moments are exact
  set.seed(4)
  di <- exact_design(m3, s3, n = 15, criterion = "I", restarts = 2)
  Wexact <- unname(di$criterion$W)
  expect_equal(Wexact[1, 5], 1 / 3, tolerance = 1e-10)       # E[x1^2]
  expect_equal(Wexact[5, 5], 1 / 5, tolerance = 1e-10)       # E[x1^4]
  expect_equal(Wexact[5, 6], 1 / 9, tolerance = 1e-10)       # E[x1^2 x2^2]
  expect_equal(Wexact[8, 8], 1 / 9, tolerance = 1e-10)       # E[(x1 x2)^2]
  expect_equal(Wexact[2, 3], 0, tolerance = 1e-10)           # E[x1 x2]
  expect_equal(1 / di$value, i_loss(quad3(as.matrix(di$design[, -1])), Wexact), tolerance = 1e-9)
  expect_true(no_improving_move(di, quad3, "I", W = Wexact))
})

# The largest relative gain of any single coordinate move found by a fine
# scan in plain R: every run, every coordinate over `values` (its range),
# the criterion recomputed from the model rows `f` (D: of det M; A, I: of
# trace(W M^-1)), only the points that `feasible` accepts. With `pairs`
# (mixtures), each pair (j, k) of columns moves instead as x_j + v, x_k - v.
best_scanned_gain <- function(runs, f, crit, W = NULL, values = seq(-1, 1, length.out = 4001),
                              feasible = function(R) TRUE, pairs = NULL) {
  loss <- function(R) {
    M <- crossprod(f(R))
    if (crit == "D") -as.numeric(determinant(M)$modulus) else sum(W * solve(M))
  }
  moves <- pairs %||% as.list(seq_len(ncol(runs)))
  base <- loss(runs)
  gain <- 0
  for (i in seq_len(nrow(runs))) for (jk in moves) for (v in values) {
    R <- runs
    if (length(jk) == 1) R[i, jk] <- v else R[i, jk] <- R[i, jk] + c(v, -v)
    if (!feasible(R)) next
    after <- loss(R)
    gain <- max(gain, if (crit == "D") expm1(base - after) else (base - after) / base)
  }
  gain
}

test_that("converged means no coordinate move gains: a fine scan of every run and coordinate", {
  # degree 6 in one factor: the search once polished only the best grid
  # cell and stopped where a move to a point nearby still gained 2e-4
  s <- factor_space(x = c(-1, 1))
  m6 <- ~ x + I(x^2) + I(x^3) + I(x^4) + I(x^5) + I(x^6)
  f6 <- function(R) outer(R[, 1], 0:6, `^`)
  moments6 <- outer(0:6, 0:6, function(a, b) ifelse((a + b) %% 2 == 0, 1 / (a + b + 1), 0))
  cases <- list(list(crit = "D", W = NULL, seed = 1),
                list(crit = "A", W = diag(7), seed = 1),
                list(crit = "I", W = moments6, seed = 2))
  for (case in cases) {
    set.seed(case$seed)
    d <- suppressWarnings(exact_design(m6, s, n = 9, criterion = case$crit, restarts = 1,
                                       control = coordinate_control(tolerance = 1e-10, grid = 3)))
    expect_match(d$status, "^converged: no coordinate move improves the criterion by more than 1e-10")
    expect_lte(best_scanned_gain(as.matrix(d$design["x"]), f6, case$crit, case$W), 1e-9)
  }
  # two factors with a constraint that cuts a corner: each coordinate moves
  # along what the constraint leaves of its range
  s2 <- factor_space(x1 = c(-1, 1), x2 = c(-1, 1), constraints = ~ x1 + x2 <= 1)
  f2 <- function(R) cbind(1, R, R^2, R[, 1]^2 * R[, 2], R[, 1] * R[, 2])  # model.matrix order
  inside <- function(R) all(R[, 1] + R[, 2] <= 1 + 1e-12)
  for (crit in c("D", "I")) {
    set.seed(3)
    d <- exact_design(~ x1 * x2 + I(x1^2) + I(x2^2) + I(x1^2 * x2), s2, n = 10, criterion = crit,
                      restarts = 1, control = coordinate_control(tolerance = 1e-10))
    W <- if (crit == "I") unname(d$criterion$W)
    expect_true(d$converged)
    expect_lte(best_scanned_gain(as.matrix(d$design[c("x1", "x2")]), f2, crit, W,
                                 values = seq(-1, 1, length.out = 2001), feasible = inside), 1e-9)
  }
  # a mixture with a lower bound and a cut corner: pairs of components move together
  mx <- factor_space(a = c(0.2, 1), b = c(0, 1), c = c(0, 1), mixture = c("a", "b", "c"),
                     constraints = ~ b + c <= 0.7)
  fm <- function(R) cbind(R, R[, 1] * R[, 2], R[, 1] * R[, 3], R[, 2] * R[, 3], R[, 1] * R[, 2] * R[, 3])
  in_mx <- function(R) all(R[, 1] >= 0.2 - 1e-12 & R >= -1e-12 & R[, 2] + R[, 3] <= 0.7 + 1e-12)
  for (crit in c("D", "I")) {
    set.seed(4)
    d <- exact_design(~ -1 + a + b + c + a:b + a:c + b:c + a:b:c, mx, n = 10, criterion = crit,
                      restarts = 1, control = coordinate_control(tolerance = 1e-10))
    W <- if (crit == "I") unname(d$criterion$W)
    expect_true(d$converged)
    expect_lte(best_scanned_gain(as.matrix(d$design[c("a", "b", "c")]), fm, crit, W,
                                 values = seq(-0.8, 0.8, length.out = 1601), feasible = in_mx,
                                 pairs = list(c(1, 2), c(1, 3), c(2, 3))), 1e-9)
  }
})

test_that("the I criterion of a one-factor quadratic beats every design on a grid", {
  s <- factor_space(x = c(-1, 1))
  W <- matrix(c(1, 0, 1 / 3, 0, 1 / 3, 0, 1 / 3, 0, 1 / 5), 3)
  t <- seq(-1, 1, by = 0.1)
  combos <- utils::combn(length(t) + 3, 4)
  best <- min(apply(combos, 2, function(k) {
    X <- quad1(t[k - 0:3])
    if (abs(det(crossprod(X))) < 1e-12) Inf else i_loss(X, W)
  }))
  set.seed(9)
  d <- exact_design(~ x + I(x^2), s, n = 4, criterion = "I", restarts = 5,
                    control = coordinate_control(tolerance = 1e-12))
  expect_lte(1 / d$value, best * (1 + 1e-9))
  expect_equal(1 / d$value, i_loss(quad1(d$design$x), W), tolerance = 1e-10)
})

test_that("constraints are never violated: a mixture with a lower bound and a cut corner", {
  mx <- factor_space(a = c(0.2, 1), b = c(0, 1), c = c(0, 1), mixture = c("a", "b", "c"),
                     constraints = ~ b + c <= 0.7)
  for (crit in c("D", "I")) {
    set.seed(5)
    d <- exact_design(~ -1 + a + b + c + a:b + a:c + b:c, mx, n = 9, criterion = crit, restarts = 3)
    R <- d$design
    expect_equal(R$a + R$b + R$c, rep(1, 9), tolerance = 1e-12)
    expect_true(all(R$a >= 0.2 - 1e-12 & R$b >= -1e-12 & R$c >= -1e-12))
    expect_true(all(R$b + R$c <= 0.7 + 1e-12))
    expect_true(d$feasible)
  }
  # raw units with a constraint that cuts a corner, and a categorical factor
  sr <- factor_space(temp = c(300, 400), time = c(1, 5), cat = c("A", "B"),
                     constraints = ~ temp + 20 * time <= 450)
  set.seed(6)
  dr <- exact_design(~ (temp + time)^2 + I(temp^2) + I(time^2) + cat, sr, n = 12, restarts = 3)
  expect_true(all(dr$design$temp + 20 * dr$design$time <= 450 * (1 + 1e-12)))
  expect_true(all(dr$design$temp >= 300 & dr$design$temp <= 400))
  expect_true(all(dr$design$cat %in% c("A", "B")))
  # the corner the constraint cuts is used up to its edge
  expect_true(any(abs(dr$design$temp + 20 * dr$design$time - 450) < 1e-6))
  # discrete values only
  sd <- factor_space(x = c(-1, 1), z = c(-1, -0.3, 0.4, 1))
  set.seed(7)
  dd <- exact_design(~ x * z + I(z^2), sd, n = 8, restarts = 2)
  expect_true(all(dd$design$z %in% c(-1, -0.3, 0.4, 1)))
})

test_that("categorical factors with many levels, and their interactions, are fitted and started", {
  # x * g with g at 40 levels: p = n = 80, so the only designs are two runs
  # per level; the best puts them at x = -1 and 1, the full factorial
  g40 <- paste0("L", 1:40)
  set.seed(1)
  d <- exact_design(~ x * g, factor_space(x = c(-1, 1), g = g40), n = 80, restarts = 1)
  full <- expand.grid(x = c(-1, 1), g = factor(g40, levels = g40))
  expect_equal(d$value, d_value(model.matrix(~ x * g, full)), tolerance = 1e-9)
  expect_true(d$converged)
  # x + g * h, 5 levels each, n = 29 >= p = 26: random runs rarely meet all
  # 25 cells; the candidate-list exchange over the same levels (x only
  # enters linearly, so -1 and 1 suffice) gives the reference
  gh <- list(g = letters[1:5], h = LETTERS[1:5])
  set.seed(2)
  d2 <- exact_design(~ x + g * h, do.call(factor_space, c(list(x = c(-1, 1)), gh)), n = 29,
                     restarts = 3)
  set.seed(2)
  ref <- exact_design(~ x + g * h, do.call(candidate_grid, c(list(x = c(-1, 1)), gh)), n = 29,
                      restarts = 10)
  expect_gte(d2$value, ref$value * (1 - 1e-9))
  expect_equal(d2$value, d_value(model.matrix(~ x + g * h, d2$design)), tolerance = 1e-9)
})

test_that("raw and badly scaled units give the same coded design", {
  m_coded <- ~ (x1 + x2)^2 + I(x1^2) + I(x2^2)
  set.seed(8)
  ref <- exact_design(m_coded, factor_space(x1 = c(-1, 1), x2 = c(-1, 1)), n = 9, restarts = 3)
  ref_pts <- as.matrix(ref$design[, c("x1", "x2")])
  cases <- list(kelvin = c(300, 400, 1, 5), tiny_huge = c(0, 1e-8, -1e8, 1e8),
                offset = c(5000, 5100, -3, -1))
  for (r in cases) {
    s <- factor_space(u = r[1:2], v = r[3:4])
    set.seed(8)
    d <- exact_design(~ (u + v)^2 + I(u^2) + I(v^2), s, n = 9, restarts = 3)
    coded <- cbind((d$design$u - mean(r[1:2])) / (diff(r[1:2]) / 2),
                   (d$design$v - mean(r[3:4])) / (diff(r[3:4]) / 2))
    X <- cbind(1, coded, coded[, 1] * coded[, 2], coded^2)
    expect_equal(d_value(X), ref$value, tolerance = 1e-7)
    key <- function(P) P[order(round(P[, 1], 4), round(P[, 2], 4)), ]
    expect_equal(key(coded), key(ref_pts), tolerance = 1e-4, ignore_attr = TRUE)
  }
})

test_that("bad calls on a factor space are R errors", {
  s <- factor_space(x = c(-1, 1), y = c(0, 2))
  m <- ~ x + y
  cases <- list(
    list(quote(exact_design(m, s)), "'n'"),
    list(quote(exact_design(m, s, n = 2)), "at least the number of parameters p = 3"),
    list(quote(exact_design(m, s, n = 5, criterion = "G")), "\"D\", \"A\" or \"I\""),
    list(quote(exact_design(m, s, n = 5, start = 1:5)), "'start' is not used"),
    list(quote(exact_design(m, s, n = 5, groups = 1:5)), "'groups' is not available"),
    list(quote(exact_design(m, s, n = 5, blocks = 2)), "'blocks' is not available on a factor space"),
    list(quote(exact_design(m, s, n = 4, whole_plots = 2, hard_to_change = "x")),
         "'whole_plots' is not available on a factor space"),
    list(quote(exact_design(m, s, n = 5, fixed = data.frame(x = 0, y = 1))),
         "'fixed' is not available on a factor space"),
    list(quote(exact_design(m, s, n = 5, max_repeats = 1)), "'max_repeats' is not available"),
    list(quote(exact_design(m, s, n = 5, restarts = 0)), "'restarts'"),
    list(quote(exact_design(m, s, n = 5, control = list())), "'control' must be made by"),
    list(quote(exact_design(~ log(y + 1) + x, s, n = 5)), "not a polynomial"),
    list(quote(exact_design(~ x + w, s, n = 5)), "'w'"),
    list(quote(exact_design(~ x + I(2 * x), s, n = 5)), "fewer than 3 linearly independent"),
    list(quote(exact_design(cbind(1, 1:3), s, n = 5)), "model formula"),
    list(quote(coordinate_control(tolerance = 2)), "'tolerance'"),
    list(quote(coordinate_control(grid = 2)), "'grid'"),
    # sizes refused before anything of that size is drawn (291 GB here)
    list(quote(exact_design(m, s, n = 1e9)), "'n' = 1,000,000,000 would need about"),
    list(quote(exact_design(m, s, n = 3e9)), "'n' must be in"),
    # settings that coordinate exchange does not use are refused by name
    list(quote(exact_design(m, s, n = 5, control = exchange_control(max_exchanges = 0,
                                                                    tolerance = 0.5))),
         "'control' = exchange_control\\(tolerance = 0.5, max_exchanges = 0\\) is not used"),
    list(quote(exact_design(m, s, n = 5, eta = 2)), "'eta' is not used on a factor space"))
  # exchange_control() at its defaults (exact_design()'s own default) is coordinate_control()
  set.seed(1)
  plain <- exact_design(m, s, n = 5, restarts = 1)
  set.seed(1)
  expect_identical(exact_design(m, s, n = 5, restarts = 1, control = exchange_control())$design,
                   plain$design)
  expect_warning(coordinate_control(grid = 9), "'grid' has no effect")
  for (case in cases) expect_error(eval(case[[1]]), case[[2]])
})

test_that("the native routines refuse malformed arguments", {
  s <- factor_space(x = c(-1, 1), g = c("a", "b"))
  setup <- quorvel:::coordinate_setup(~ x * g, s, "D", list(), 6L, coordinate_control())
  Z <- cbind(c(-1, 1, 0, 1, -1, 0.5), c(1, 1, 2, 2, 1, 2))
  st <- quorvel:::coordinate_state(setup, Z)
  pass <- function(...) {
    a <- list(Z = Z, model = setup$native, moves = setup$moves, Minv = st$Minv, P = NULL,
              W = NULL, opts = c(0, 0, 1e-10, 33))
    a[names(list(...))] <- list(...)
    do.call(.Call, c(list(quorvel:::coord_pass), unname(a)))
  }
  expect_type(pass()[[1]], "double")
  bad_model <- setup$native
  bad_model$atom_var[1] <- 99L
  bad_moves <- setup$moves
  bad_moves$cols[[1]] <- 50L
  bad_monos <- setup$moves
  bad_monos$monos[[1]] <- 0L
  cases <- list(
    list(list(Z = Z[, 1, drop = FALSE]), "levels"),
    list(list(Z = cbind(Z[, 1], 3)), "level numbers"),
    list(list(Z = replace(Z, 1, NA)), "'Z'"),
    list(list(model = bad_model), "atom_var"),
    list(list(moves = bad_moves), "moves\\$cols"),
    list(list(moves = bad_monos), "not among its columns"),
    list(list(Minv = diag(2)), "Minv"),
    list(list(Minv = replace(st$Minv, 1, Inf)), "Minv"),
    list(list(opts = c(0, 0, 2, 33)), "tolerance"),
    list(list(opts = c(0, 0, 0, 1e9)), "grid"),
    list(list(opts = c(1, 0, 0, 33)), "'P'"),
    list(list(model = list()), "model"))
  for (case in cases) expect_error(do.call(pass, case[[1]]), case[[2]])
  expect_error(.Call(quorvel:::coord_rows, Z, list()), "model")
})
