# Fuzzing of the registered .Call routines: well-formed calls of each routine,
# a table of argument mutations, and a runner that makes each call in a
# child R process with a time cap. A call may return a value or stop with an
# R error; a crash, an abort or a time-out is a fault.
#
# Used by tools/fuzz.R (make fuzz: thousands of calls) and by
# test-fuzz.R (a fixed, quick subset). Nothing here is auto-sourced by
# testthat: the file name does not start with "helper".

# ---------------------------------------------------------------------------
# Well-formed calls. Each base is list(routine, variant, args); every
# argument, NULL ones included, is a target for the mutations.

fuzz_quad <- function(N) { t <- seq(-1, 1, length.out = N); cbind(1, t, t^2) }

fuzz_solve_args <- function(X, code, ..., int = c(1000L, 0L, 1L, 10L, 10L, 1L, 0L),
                            real = c(1e-6, 1e-6, 1e-6, 1.5, 1e-6, 0.1, 3, 0, 0, 0, 1)) {
  a <- list(X = X, cost = NULL, corr_bounds = NULL, groups = NULL, int_targets = NULL,
            int_coefs = NULL, moment_targets = NULL, unused = NULL, ref_design = NULL,
            crit_matrix = NULL, prior = NULL, warm_start = NULL,
            int_opts = c(as.integer(code), int), real_opts = real)
  # time_limit_secs 3: a legitimately slow solve ends by itself; a NaN that
  # spins inside one iteration does not, and shows as a time-out.
  utils::modifyList(a, list(...), keep.null = TRUE)
}

fuzz_solve_bases <- function() {
  X <- fuzz_quad(5)
  X6 <- fuzz_quad(6)
  real <- function(cost_weight = 0, diag_shift = 0, ref_factor = 0, max_weight = 1)
    c(1e-6, 1e-6, 1e-6, 1.5, 1e-6, 0.1, 3, cost_weight, diag_shift, ref_factor, max_weight)
  F <- matrix(Inf, 3, 3); F[1, 2] <- 0.5; F[2, 3] <- -Inf
  full <- fuzz_solve_args(X6, 2L, cost = rep(1, 6), corr_bounds = F,
                          groups = list(c(0L, 0L, 0L, 1L, 1L, 1L), c(0.5, 0.5)),
                          int_targets = c(NA, 1, NA), int_coefs = matrix(1L, 6, 3),
                          moment_targets = c(NA, 0, NA), ref_design = rep(1 / 6, 6),
                          crit_matrix = diag(3), prior = 0.1 * diag(3),
                          warm_start = list(rep(0.1, 8), rep(0, 37), rep(0, 37)),
                          int = c(1000L, 0L, 1L, 10L, 10L, 1L, 1L),
                          real = real(cost_weight = 0.1, ref_factor = 0.5, max_weight = 0.5))
  list(
    list("R_scs_solve", "D", fuzz_solve_args(X, 2L)),
    list("R_scs_solve", "A", fuzz_solve_args(X, 0L, crit_matrix = diag(3), prior = 0.1 * diag(3),
                                             real = real(diag_shift = 0.1))),
    list("R_scs_solve", "I", fuzz_solve_args(X, 1L, crit_matrix = crossprod(X) / 5,
                                             ref_design = rep(0.2, 5),
                                             real = real(ref_factor = 0.5, max_weight = 0.4))),
    list("R_scs_solve", "G", fuzz_solve_args(X, 3L, cost = 1:5 + 0, real = real(cost_weight = 0.5,
                                                                               diag_shift = 0.1))),
    list("R_scs_solve", "alias", fuzz_solve_args(X, 4L, corr_bounds = F)),
    list("R_scs_solve", "full", full))
}

fuzz_kernel_bases <- function() {
  set.seed(11)
  X <- matrix(rnorm(24), 8, 3)
  idx <- c(1L, 3L, 5L, 7L, 2L)
  M <- crossprod(X[idx, ])
  Minv <- solve(M)
  Minv <- (Minv + t(Minv)) / 2
  W <- crossprod(X) / 8
  Tm <- matrix(0.2, 3, 3); Tm[2, 1] <- Inf
  D <- as.matrix(dist(rbind(X[idx, ], X)))[1:5, 6:13]
  grouped <- fuzz_grouped_args()
  list(
    list("dist_impl", "", list(A = X[idx, 1:2], B = X, skip = idx)),
    list("delta_min_impl", "", list(D = D, s = 0.5)),
    list("rank1_update", "", list(Minv = Minv, x = X[4, ], a = 1)),
    list("d_delta", "", list(idx = idx, X = X, Minv = Minv)),
    list("a_delta", "", list(idx = idx, X = X, Minv = Minv)),
    list("i_delta", "", list(idx = idx, X = X, W = W, unused = NULL, Minv = Minv)),
    list("g_delta", "", list(idx = idx, X = X, unused = NULL, Minv = Minv)),
    list("alias_delta", "", list(idx = idx, X = X, R = M, T = NULL)),
    list("alias_delta", "T", list(idx = idx, X = X, R = M, T = Tm)),
    list("delta_eta", "D", grouped),
    list("delta_eta", "I", utils::modifyList(grouped, list(code = 1L))),
    list("crit_impl", "A", list(M = M, X = NULL, W = NULL, code = 0L, flag = TRUE)),
    list("crit_impl", "I", list(M = M, X = X, W = W, code = 1L, flag = FALSE)),
    list("crit_impl", "D", list(M = M, X = NULL, W = NULL, code = 2L, flag = TRUE)),
    list("crit_impl", "G", list(M = M, X = X, W = NULL, code = 3L, flag = FALSE)),
    list("crit_impl", "alias", list(M = M, X = NULL, W = Tm, code = 4L, flag = TRUE)),
    list("R_highs_solve", "", stats::setNames(rep(list(NULL), 14), paste0("a", 1:14))),
    list("R_highs_available", "", list(a1 = NULL)),
    list("first_order_impl", "D", list(X = fuzz_quad(21), code = 2L, W = NULL, start = NULL,
                                       efficiency = 0.999, max_iter = 1000L, time_limit = 3,
                                       verbose = FALSE)),
    list("first_order_impl", "A", list(X = fuzz_quad(21), code = 0L, W = diag(3),
                                       start = rep(1 / 21, 21), efficiency = 0.999,
                                       max_iter = 1000L, time_limit = 3, verbose = FALSE)),
    list("interior_point_impl", "D", fuzz_interior_args(2L)),
    list("interior_point_impl", "A", fuzz_interior_args(0L)),
    list("largest_quadratic_row", "D", list(X = fuzz_quad(21), G = solve(chol(crossprod(fuzz_quad(21)))),
                                            upper = TRUE)),
    list("largest_quadratic_row", "A", list(X = X, G = Minv, upper = FALSE)),
    list("branch_bound_impl", "D", fuzz_branch_bound_args(2L)),
    list("branch_bound_impl", "A", fuzz_branch_bound_args(0L)))
}

# Branch and bound for 5 runs of quadratic regression over 11 points, at
# most 2 at a point, with a budget (A: the identity as criterion factor).
fuzz_branch_bound_args <- function(code) {
  X <- fuzz_quad(11)
  list(X = X, code = code, F = if (code != 2L) diag(3), n = 5L, lower = integer(11),
       upper = rep(2L, 11), group = integer(11), totals = 5L, cost = X[, 2] + 2, budget = 11,
       start = NULL, settings = c(1e-6, 3, 1e4, 1e4, 0))
}

# The interior-point routine on quadratic regression over 11 points: a
# budget row, a weight cap, and for A the identity as criterion factor.
fuzz_interior_args <- function(code) {
  X <- fuzz_quad(11)
  list(X = X, code = code, C = if (code != 2L) diag(3), Q = NULL, lower = rep(0, 11),
       upper = rep(0.4, 11), A = matrix(1, 1, 11), b = 1, G = matrix(X[, 2] + 2, 1), h = 2,
       start = NULL, settings = c(1e-10, 200, 0, 0, 0.1))
}

# Three groups: two design points in group 1, one in group 2, none in 3.
fuzz_grouped_args <- function() {
  X <- cbind(1, c(-1, -0.5, 0, 0.5, 1, 0.8, -0.3), c(0.2, 1, -0.7, 0.4, -1, 0.6, 0.1))
  grp <- c(1L, 1L, 1L, 2L, 2L, 3L, 3L)
  idx <- c(3L, 4L, 1L)
  A <- function(n) if (n == 0) matrix(0, 0, 0) else diag(n) + 0.3
  designs <- list(X[c(3, 1), ], X[4, , drop = FALSE], NULL)
  share <- function(D) t(D) %*% A(nrow(D)) %*% D
  contributions <- list(share(designs[[1]]), share(designs[[2]]), NULL)
  weights <- list(A(2), A(3), A(1), A(1), A(2), NULL, A(0), A(1), NULL)
  list(idx = idx, X = X, M0 = 0.1 * diag(3) + contributions[[1]] + contributions[[2]],
       pos = c(1L, 1L, 2L), code = 2L, own_value = -7, grp = grp, weights = weights,
       group_designs = designs, contributions = contributions)
}

# The screening routines of exact designs, as the exchange loop calls them:
# 40 candidates in 3 columns, a design of 6 runs, the terms and the run
# terms computed here by plain arithmetic, five clusters of 8 rows along
# the first column. D takes the one-column forms, A and I the two-column
# ones (A with W the identity, which variance_terms treats apart).
fuzz_screening_bases <- function() {
  set.seed(17)
  X <- matrix(rnorm(40 * 3), 40, 3)
  rows <- c(2L, 9L, 15L, 23L, 31L, 38L)
  Minv <- solve(crossprod(X[rows, ]))
  Minv <- (Minv + t(Minv)) / 2
  W <- crossprod(X) / 40
  by_column <- order(X[, 1])
  clusters <- list(rows = by_column, start = seq(0L, 40L, by = 8L),
                   centres = rowsum(X[by_column, ], rep(1:5, each = 8)) / 8)
  d <- rowSums((X %*% Minv) * X)
  G <- X[rows, ] %*% Minv
  B <- cbind(Minv %*% X[5, ], Minv %*% X[rows[1], ])
  g <- c(-1 / (1 + d[5]), 0.5)
  trace_case <- function(W) {
    v <- rowSums((X %*% Minv %*% W %*% Minv) * X)
    R <- G %*% W
    G2 <- R %*% Minv
    list(terms = cbind(d, v, deparse.level = 0), runs = cbind(d[rows], v[rows], rowSums(G2 * R)),
         coarse = v / (1 + d), directions = cbind(G, G2))
  }
  A <- trace_case(diag(3))
  I <- trace_case(W)
  D_terms <- matrix(d)
  D_runs <- matrix(d[rows])
  list(
    list("variance_terms", "D", list(X = X, Minv = Minv, W = NULL)),
    list("variance_terms", "A", list(X = X, Minv = Minv, W = diag(3))),
    list("variance_terms", "I", list(X = X, Minv = Minv, W = W)),
    list("variance_terms_update", "D", list(X = X, terms = D_terms, B = B, g = g, Minv = NULL,
                                            W = NULL)),
    list("variance_terms_update", "I", list(X = X, terms = I$terms, B = B, g = g, Minv = Minv,
                                            W = W)),
    list("candidate_clusters", "", list(X = X, leaf = 8L)),
    # a grid as exact designs see it: a constant column and many ties
    list("candidate_clusters", "grid", list(X = cbind(1, as.matrix(expand.grid(-2:2, -2:2))),
                                            leaf = 4L)),
    list("coarse_gain_bound", "D", list(terms = D_terms, runs = D_runs)),
    list("coarse_gain_bound", "A", list(terms = A$terms, runs = A$runs[, 1:2])),
    list("coarse_gain_bound", "I", list(terms = I$terms, runs = I$runs)),
    list("screen_candidates", "D", list(terms = D_terms, runs = D_runs, level = 1,
                                        coarse = d - min(D_runs), X = X, Minv = Minv, W = NULL,
                                        clusters = clusters, directions = G)),
    list("screen_candidates", "A", list(terms = A$terms, runs = A$runs, level = 1,
                                        coarse = A$coarse, X = X, Minv = Minv, W = diag(3),
                                        clusters = clusters, directions = A$directions)),
    list("screen_candidates", "I", list(terms = I$terms, runs = I$runs, level = 1,
                                        coarse = I$coarse, X = X, Minv = Minv, W = W,
                                        clusters = clusters, directions = I$directions)))
}

fuzz_bases <- function() c(fuzz_solve_bases(), fuzz_kernel_bases(), fuzz_screening_bases(),
                            fuzz_coordinate_bases(), fuzz_averaged_bases(),
                            fuzz_exchange_bases(), fuzz_bound_bases(), fuzz_cone_bases())

# The general conic program: the c-optimal design of the slope of a
# quadratic on 5 points as Sagnol's program (3 equality rows, one cone of
# size 2 per point: variables mu_i, z_i), and a 3-dimensional cone.
fuzz_cone_bases <- function() {
  X <- fuzz_quad(5)
  Ai <- integer()
  Ax <- numeric()
  Ap <- 0L
  for (i in 1:5) {
    cone <- 3L + 2L * (i - 1L)
    Ai <- c(Ai, cone, 0:2, cone + 1L)
    Ax <- c(Ax, -1, X[i, ], -1)
    Ap <- c(Ap, Ap[length(Ap)] + 1L, Ap[length(Ap)] + 5L)
  }
  lp <- list(Ax = Ax, Ai = Ai, Ap = Ap, b = c(0, 1, 0, numeric(10)), c = rep(c(1, 0), 5),
             cones = c(3L, rep(2L, 5)), settings = c(1000, 1e-7, 1e-7, 3, 0))
  # min t s.t. |(1, 2)| <= t: the rows (t, 1, 2) in Q^3 (t = sqrt(5))
  soc <- list(Ax = -1, Ai = 0L, Ap = c(0L, 1L), b = c(0, 1, 2), c = 1, cones = c(0L, 3L),
              settings = c(1000, 1e-7, 1e-7, 3, 0))
  list(list("cone_program_impl", "elfving", lp), list("cone_program_impl", "soc", soc))
}

# The Bernstein bound of x^2 + y^2 (degree 2 per axis) on [0, 1]^2, with
# and without the cut x + y <= 1.
fuzz_bound_bases <- function() {
  coef <- matrix(c(0, 0, 1, 0, 0, 1, 1, 1, 2), 9, 1)
  base <- list(coef = coef, lo = matrix(0, 1, 2), hi = matrix(1, 1, 2), degree = c(2L, 2L),
               G = matrix(0, 0, 2), rhs = matrix(0, 0, 1), margin = 0,
               control = c(-Inf, -Inf, 1e-6, 1, 100))
  cut <- utils::modifyList(base, list(G = matrix(1, 1, 2), rhs = matrix(1, 1, 1)))
  list(list("bernstein_bound", "", base), list("bernstein_bound", "cut", cut))
}

# The averaged kernel of pseudo-Bayesian designs: 6 candidates, 3 draws, 2
# parameters, with and without the curvature.
fuzz_averaged_bases <- function() {
  G <- array(c(rep(1, 18), seq(-1, 1, length.out = 6) * rep(c(1, 2, 0.5), each = 6)), c(6, 3, 2))
  w <- rep(1 / 6, 6)
  pi <- c(0.2, 0.3, 0.5)
  list(list("averaged_kernel", "D", list(G = G, w = w, pi = pi, crit = 0L, curvature = FALSE)),
       list("averaged_kernel", "A", list(G = G, w = w, pi = pi, crit = 1L, curvature = TRUE)))
}

# The native exchange of exact designs: 7 candidates in 3 columns, 4 runs;
# D by Fedorov with clusters, A by the modified exchange under a budget, caps
# and groups, G by the k-exchange.
fuzz_exchange_bases <- function() {
  X <- cbind(1, c(-1, -0.5, 0, 0.5, 1, 0.8, -0.3), c(0.2, 1, -0.7, 0.4, -1, 0.6, 0.1))
  clusters <- list(rows = 1:7, start = c(0L, 4L, 7L),
                   centres = rbind(colMeans(X[1:4, ]), colMeans(X[5:7, ])))
  limits <- list(cost = c(1, 2, 1, 2, 1, 2, 1), budget = 7, group = c(1L, 1L, 2L, 2L, 1L, 2L, 1L),
                 cap = rep(2, 7))
  rows <- c(1L, 2L, 3L, 5L)
  list(
    list("exchange_impl", "D", list(X = X, rows = rows, settings = c(2L, 0L, 1L, 50L, 25L),
                                    tolerance = 1e-9, W = NULL, clusters = clusters,
                                    limits = NULL)),
    list("exchange_impl", "A", list(X = X, rows = rows, settings = c(0L, 1L, 1L, 50L, 3L),
                                    tolerance = 1e-9, W = diag(3), clusters = NULL,
                                    limits = limits)),
    list("exchange_impl", "G", list(X = X, rows = rows, settings = c(3L, 2L, 2L, 50L, 25L),
                                    tolerance = 1e-9, W = NULL, clusters = NULL, limits = NULL)),
    # two blocks of two runs, random effects (c = 0.5 / 2)
    list("layout_point_move", "", list(X = X, M = crossprod(X[rows, ]) + diag(3), trace = FALSE,
                                       points = rows[c(1, 3)],
                                       sums = cbind(colSums(X[1:2, ]), colSums(X[c(3, 5), ])),
                                       c = c(0.25, 0.25), class_of = rep(1L, 7),
                                       point_class = c(1L, 1L), room = rep(TRUE, 7))),
    # the same two blocks: swap the first run of each, then a run for itself
    list("layout_swap_scores", "", list(X = X, M = crossprod(X[rows, ]) + diag(3), trace = TRUE,
                                        moves = rbind(c(rows[1], rows[3], rows[3], rows[1]),
                                                      c(rows[2], rows[2], rows[5], rows[5])),
                                        groups = rbind(1:2, 1:2),
                                        sums = cbind(colSums(X[1:2, ]), colSums(X[c(3, 5), ])),
                                        c = c(0.25, 0.25))))
}

# The coordinate-exchange routines on a space of one continuous and one
# two-level categorical factor, the model x * g, six runs.
fuzz_coordinate_bases <- function() {
  s <- quorvel::factor_space(x = c(-1, 1), g = c("a", "b"))
  setup <- quorvel:::coordinate_setup(~ x * g, s, "D", list(), 6L, quorvel::coordinate_control())
  Z <- cbind(c(-1, 1, 0, 1, -1, 0.5), c(1, 1, 2, 2, 1, 2))
  st <- quorvel:::coordinate_state(setup, Z)
  list(
    list("coord_rows", "", list(Z = Z, model = setup$native)),
    list("coord_pass", "D", list(Z = Z, model = setup$native, moves = setup$moves,
                                 Minv = st$Minv, P = NULL, W = NULL, opts = c(0, 0, 1e-10, 33))))
}

# ---------------------------------------------------------------------------
# Mutations. Each takes an argument value and returns list(label = value)
# of mutated values; `pick` chooses the random positions.

fuzz_type_mutations <- function(v) {
  if (is.null(v))
    return(list(chr = "x", list = list(NULL), lgl = TRUE, int = 1L, dbl = 1, cplx = 1i,
                mat = matrix(1, 1, 1), env = globalenv()))
  keep_dim <- function(x) { if (!is.null(dim(v)) && length(x) == length(v)) dim(x) <- dim(v); x }
  out <- list(chr = keep_dim(as.character(unlist(v))), lgl = keep_dim(suppressWarnings(as.logical(unlist(v)))),
              cplx = keep_dim(suppressWarnings(as.complex(unlist(v)))), null = NULL,
              list = as.list(v), fun = sum)
  if (is.double(v)) out$int <- keep_dim(suppressWarnings(as.integer(v)))
  if (is.integer(v) || is.logical(v)) out$dbl <- keep_dim(as.double(v))
  out
}

fuzz_shape_mutations <- function(v) {
  if (!is.matrix(v)) return(list())
  r <- nrow(v); c <- ncol(v)
  out <- list(vector = as.vector(v), transposed = t(v), rows0 = v[0, , drop = FALSE],
              cols0 = v[, 0, drop = FALSE], row1 = v[1 %% (r + 1), , drop = FALSE],
              col1 = v[, 1 %% (c + 1), drop = FALSE], array3 = array(v, c(r, c, 1)),
              square1 = v[seq_len(min(r, 1)), seq_len(min(c, 1)), drop = FALSE])
  if (r > 0) out$extra_row <- v[c(seq_len(r), 1), , drop = FALSE]
  if (c > 0) out$extra_col <- v[, c(seq_len(c), 1), drop = FALSE]
  if (r > 0) out$huge_rows <- v[rep_len(seq_len(r), 46341), , drop = FALSE]
  out
}

fuzz_length_mutations <- function(v) {
  if (is.null(v) || is.matrix(v) || !is.atomic(v)) return(list())
  n <- length(v)
  list(empty = v[0], first = v[1], drop_last = v[-max(n, 1)], append = c(v, v[1]),
       doubled = c(v, v), huge_length = rep_len(v, 50001))
}

fuzz_set <- function(v, at, value) { v[at] <- value; v }

fuzz_value_mutations <- function(v, pick) {
  n <- length(v)
  if (is.null(v) || n == 0 || !(is.double(v) || is.integer(v))) return(list())
  places <- list(first = 1, last = n, random = pick(n), all = seq_len(n))
  values <- if (is.double(v))
    list(`NA` = NA_real_, `NaN` = NaN, `Inf` = Inf, `-Inf` = -Inf, big = 1e308, `-big` = -1e308,
         zero = 0, minus1 = -1)
  else
    list(`NA` = NA_integer_, zero = 0L, minus1 = -1L, beyond = as.integer(min(max(c(v, 0), na.rm = TRUE) + 1, .Machine$integer.max)),
         intmax = .Machine$integer.max, `-intmax` = -.Machine$integer.max)
  out <- list()
  for (vn in names(values)) for (pn in names(places))
    out[[paste0(vn, "@", pn)]] <- fuzz_set(v, places[[pn]], values[[vn]])
  if (is.integer(v)) out$compact_seq <- seq_len(.Machine$integer.max)
  out
}

fuzz_list_mutations <- function(v, pick) {
  if (!is.list(v) || is.null(v)) return(list())
  n <- length(v)
  out <- list(empty = list(), extra = c(v, list(1)))
  if (n > 0) {
    at <- pick(n)
    out$null_elt <- fuzz_set(v, at, list(NULL))
    out$drop_elt <- v[-at]
    out$short_elt <- fuzz_set(v, at, list(if (length(v[[at]]) > 1) v[[at]][-1] else numeric(0)))
    out$long_elt <- fuzz_set(v, at, list(rep_len(if (length(v[[at]])) v[[at]] else 1, 50001)))
    out$chr_elt <- fuzz_set(v, at, list("x"))
    out$nan_elt <- fuzz_set(v, at, list(if (is.double(v[[at]])) fuzz_set(v[[at]], 1, NaN) else NaN))
    out$int_elt <- fuzz_set(v, at, list(suppressWarnings(as.integer(unlist(v[[at]])))))
    out$all_null <- rep(list(NULL), n)
  }
  # Three shape or value mutations inside each element: a list can carry
  # indices and offsets (clusters$rows, clusters$start) that must be
  # checked as closely as a top-level argument.
  for (j in seq_len(n)) {
    inner <- c(fuzz_shape_mutations(v[[j]]), fuzz_value_mutations(v[[j]], pick))
    for (at in sample.int(length(inner), min(3, length(inner))))
      out[[sprintf("elt%d_%s", j, names(inner)[at])]] <- fuzz_set(v, j, list(inner[[at]]))
  }
  out
}

fuzz_mutations <- function(v, pick) {
  c(fuzz_type_mutations(v), fuzz_shape_mutations(v), fuzz_length_mutations(v),
    fuzz_value_mutations(v, pick), fuzz_list_mutations(v, pick))
}

# Calls whose sizes multiply past 2^31 - 1, each one a routine must refuse
# (or fail to allocate) without writing a byte past an array.
fuzz_huge_calls <- function() {
  n <- 46341L  # n^2 > 2^31 - 1
  tall <- matrix(1, n, 1)
  many <- rep(1L, n)
  solve <- function(X, code, ...) fuzz_solve_args(X, code, ...)
  list(
    list("dist_impl", "huge", list(A = tall, B = tall, skip = many)),
    list("d_delta", "huge", list(idx = many, X = tall, Minv = diag(1))),
    list("a_delta", "huge", list(idx = many, X = tall, Minv = diag(1))),
    list("i_delta", "huge", list(idx = many, X = tall, W = diag(1), unused = NULL, Minv = diag(1))),
    list("g_delta", "huge", list(idx = many, X = tall, unused = NULL, Minv = diag(1))),
    list("alias_delta", "huge", list(idx = many, X = tall, R = diag(1), T = NULL)),
    # every candidate a group of its own, each holding one design point
    list("delta_eta", "huge", list(idx = seq_len(n), X = tall, M0 = diag(1), pos = many, code = 2L,
                                   own_value = 0, grp = seq_len(n),
                                   weights = rep(list(diag(1), diag(2), NULL), n),
                                   group_designs = rep(list(diag(1)), n),
                                   contributions = rep(list(NULL), n))),
    # r = 46341 columns of B: the r x r product B'W B, and N x 2r products
    list("variance_terms_update", "huge", list(X = matrix(1, 2, 1), terms = matrix(1, 2, 2),
                                               B = t(tall), g = rep(0.1, n), Minv = diag(1),
                                               W = diag(1))),
    list("variance_terms_update", "huge_D", list(X = tall, terms = tall, B = t(tall),
                                                 g = rep(0.1, n), Minv = NULL, W = NULL)),
    list("variance_terms", "huge", list(X = tall, Minv = diag(1), W = diag(1))),
    list("candidate_clusters", "huge", list(X = tall, leaf = 1L)),
    list("coarse_gain_bound", "huge", list(terms = cbind(tall, 1), runs = cbind(0.5, 1:n + 0))),
    # one cluster of every candidate, each of them passing
    list("screen_candidates", "huge", list(terms = tall, runs = matrix(0.5, 3), level = -1,
                                           coarse = rep(1, n), X = tall, Minv = diag(1), W = NULL,
                                           clusters = list(rows = seq_len(n), start = c(0L, n),
                                                           centres = matrix(1)),
                                           directions = matrix(1, 3, 1))),
    list("d_delta", "huge_compact", list(idx = seq_len(.Machine$integer.max), X = tall, Minv = diag(1))),
    list("R_scs_solve", "huge_D", solve(matrix(1, 1, 70000), 2L)),
    list("R_scs_solve", "huge_alias", solve(matrix(1, 1, 70000), 4L)),
    list("R_scs_solve", "huge_G", solve(cbind(1, seq(-1, 1, length.out = 50000)), 3L,
                                        cost = rep(1, 50000),
                                        real = c(1e-6, 1e-6, 1e-6, 1.5, 1e-6, 0.1, 3, 1, 0, 0, 1))))
}

# ---------------------------------------------------------------------------
# The calls: every single mutation of every argument of every base, the
# huge calls, then `n_random` calls with two to four mutations at once.
# The same seed gives the same calls, so that an id can be replayed.

fuzz_calls <- function(n_random = 1500, seed = 20261213) {
  set.seed(seed)
  pick <- function(n) sample.int(n, 1)
  bases <- fuzz_bases()
  calls <- list()
  add <- function(routine, label, args)
    calls[[length(calls) + 1]] <<- list(routine = routine, label = label, args = args)
  for (b in bases) {
    args <- b[[3]]
    for (a in seq_along(args)) {
      muts <- fuzz_mutations(args[[a]], pick)
      for (m in names(muts)) {
        mutated <- args
        mutated[a] <- list(muts[[m]])
        add(b[[1]], sprintf("%s[%s] %s: %s", b[[1]], b[[2]], names(args)[a], m), mutated)
      }
    }
  }
  for (h in fuzz_huge_calls()) add(h[[1]], sprintf("%s[%s]", h[[1]], h[[2]]), h[[3]])
  for (r in seq_len(n_random)) {
    b <- bases[[pick(length(bases))]]
    args <- b[[3]]
    parts <- character(0)
    for (j in seq_len(sample(2:4, 1))) {
      a <- pick(length(args))
      muts <- fuzz_mutations(b[[3]][[a]], pick)  # mutations of the well-formed value
      m <- names(muts)[pick(length(muts))]
      args[a] <- list(muts[[m]])
      parts <- c(parts, sprintf("%s: %s", names(args)[a], m))
    }
    add(b[[1]], sprintf("%s[%s] %s", b[[1]], b[[2]], paste(parts, collapse = " + ")), args)
  }
  for (i in seq_along(calls)) calls[[i]]$id <- i
  calls
}

# ---------------------------------------------------------------------------
# Running the calls.

# In the child: one call, its outcome as text. Console output of the
# solver goes to the child's log.
fuzz_run_one <- function(call) {
  tryCatch({
    do.call(.Call, c(list(call$routine), unname(call$args), PACKAGE = "quorvel"))
    "value"
  }, error = function(e) paste("error:", conditionMessage(e)))
}

fuzz_child <- function(in_file, out_file) {
  suppressPackageStartupMessages(library(quorvel))
  calls <- readRDS(in_file)
  outcome <- character(length(calls))
  secs <- numeric(length(calls))
  for (i in seq_along(calls)) {
    t0 <- proc.time()[["elapsed"]]
    outcome[i] <- fuzz_run_one(calls[[i]])
    secs[i] <- proc.time()[["elapsed"]] - t0
  }
  saveRDS(list(outcome = outcome, secs = secs), out_file)
}

# Runs `calls` in one child R with a cap of `cap` seconds. Returns
# list(outcome, secs), or NULL with the attributes "status" and "log" when
# the child did not finish.
fuzz_run_child <- function(calls, cap, dir, harness, mem_kb = 4e6) {
  # The process id keeps the files of parallel workers apart: forked
  # workers would draw the same temporary names.
  stem <- tempfile(sprintf("batch%d-", Sys.getpid()), tmpdir = dir)
  in_file <- paste0(stem, ".rds"); out_file <- paste0(stem, "-out.rds")
  log_file <- paste0(stem, ".log")
  saveRDS(calls, in_file)
  rscript <- file.path(R.home("bin"), "Rscript")
  expr <- sprintf("source(%s); fuzz_child(%s, %s)", deparse(harness), deparse(in_file),
                  deparse(out_file))
  # A memory cap turns a giant allocation into R's own allocation error
  # instead of the machine's swap; one BLAS thread keeps children small.
  # Under AddressSanitizer (make sanitize) the cap would stop the child from
  # reserving its shadow memory; there the sanitizer's own allocator refuses.
  cap_memory <- if (grepl("libasan", Sys.getenv("LD_PRELOAD"), fixed = TRUE)) ""
                else sprintf("ulimit -v %d; ", as.integer(mem_kb))
  cmd <- sprintf("%sOPENBLAS_NUM_THREADS=1 OMP_NUM_THREADS=1 R_LIBS=%s timeout -k 2 %d %s -e %s > %s 2>&1",
                 cap_memory, shQuote(paste(.libPaths(), collapse = ":")), as.integer(cap),
                 shQuote(rscript), shQuote(expr), shQuote(log_file))
  status <- system(cmd)
  out <- if (status == 0 && file.exists(out_file)) readRDS(out_file) else NULL
  unlink(c(in_file, out_file))
  if (is.null(out)) return(structure(list(), status = status, log = log_file))
  unlink(log_file)
  out
}

fuzz_fault_kind <- function(status) {
  if (status == 124 || status == 137) return("time-out")
  if (status == 134) return("abort")
  if (status > 128) return(sprintf("crash (signal %d)", status - 128))
  sprintf("crash (exit status %d)", status)
}

# Runs one batch; when the child dies, each call of the batch runs again in
# a child of its own so that the fault is pinned to its exact call.
fuzz_run_batch <- function(calls, dir, harness, call_cap = 20, batch_cap = 180) {
  out <- fuzz_run_child(calls, batch_cap, dir, harness)
  if (length(out)) return(out)
  singles <- lapply(calls, function(call) {
    started <- proc.time()[["elapsed"]]
    one <- fuzz_run_child(list(call), call_cap, dir, harness)
    if (length(one)) return(one)
    log <- attr(one, "log")
    tail_text <- if (file.exists(log)) paste(utils::tail(readLines(log, warn = FALSE), 5), collapse = " | ") else ""
    list(outcome = paste0("FAULT: ", fuzz_fault_kind(attr(one, "status")), " :: ", tail_text),
         secs = proc.time()[["elapsed"]] - started)
  })
  list(outcome = vapply(singles, `[[`, "", "outcome"), secs = vapply(singles, `[[`, 0, "secs"))
}

# Runs every call in batches, `jobs` children at a time. Returns a data
# frame: id, routine, label, outcome ("value", "error: ...", "FAULT: ..."),
# secs (the call's own time in its child).
fuzz_run <- function(calls, harness, dir = tempfile("fuzz"), batch_size = 60, jobs = 1,
                     call_cap = 20, progress = FALSE) {
  dir.create(dir, showWarnings = FALSE, recursive = TRUE)
  batches <- split(calls, ceiling(seq_along(calls) / batch_size))
  run <- function(b) {
    res <- fuzz_run_batch(b, dir, harness, call_cap)
    if (progress) cat(".")
    res
  }
  outcomes <- if (jobs > 1) parallel::mclapply(batches, run, mc.cores = jobs, mc.preschedule = FALSE)
              else lapply(batches, run)
  if (progress) cat("\n")
  data.frame(id = vapply(calls, `[[`, 0L, "id"), routine = vapply(calls, `[[`, "", "routine"),
             label = vapply(calls, `[[`, "", "label"),
             outcome = unlist(lapply(outcomes, `[[`, "outcome"), use.names = FALSE),
             secs = unlist(lapply(outcomes, `[[`, "secs"), use.names = FALSE),
             stringsAsFactors = FALSE)
}

fuzz_faults <- function(results) results[startsWith(results$outcome, "FAULT"), , drop = FALSE]
