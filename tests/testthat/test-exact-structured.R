# Structured exact designs: whole plots too few for the whole-plot terms are
# refused, a singular design is never "converged", caps on a plain design
# hold at many runs, and the pass count of coordinate exchange at its limit.

quadratic3 <- ~ (temp + x2 + x3)^2 + I(temp^2) + I(x2^2) + I(x3^2)
oven <- candidate_grid(temp = 3, x2 = 5, x3 = 5)

test_that("fewer whole plots than whole-plot parameters are refused before any search", {
  # 1, temp, x2, temp:x2, temp^2, x2^2 depend on the hard-to-change factors alone
  cases <- list(
    list(quadratic3, oven, c("temp", "x2"), 5, 6),
    list(quadratic3, oven, "temp", 2, 3),
    list(~ x + I(x^2) + z, candidate_grid(x = 3, z = 3), "x", 2, 3))
  for (case in cases) {
    set.seed(2)
    expect_error(exact_design(case[[1]], case[[2]], n = 20, whole_plots = case[[4]],
                              hard_to_change = case[[3]], eta = 1, restarts = 1),
                 paste0("'whole_plots' gives ", case[[4]], " whole plots, fewer than the ",
                        case[[5]], " parameters"))
    expect_error(exact_design(case[[1]], case[[2]], n = 20,
                              whole_plot_sizes = rep(4, case[[4]]) + c(20 - 4 * case[[4]], rep(0, case[[4]] - 1)),
                              hard_to_change = case[[3]], eta = 1, restarts = 1),
                 "'whole_plot_sizes' gives")
  }
})

test_that("a split-plot design reported converged estimates the model", {
  for (plots in c(6, 8)) {
    set.seed(2)
    d <- exact_design(quadratic3, oven, n = 24, whole_plots = plots,
                      hard_to_change = c("temp", "x2"), eta = 1, restarts = 2)
    expect_identical(d$status, "converged")
    expect_identical(qr(d$run_X)$rank, 10L)
    expect_gt(d$value, 0)
  }
})

test_that("caps on a plain design hold at many runs, and no allowed single swap improves", {
  cand <- candidate_grid(x1 = 3, x2 = 3)
  X <- model_matrix(~ x1 + x2 + x1:x2 + I(x1^2), cand)
  caps <- c(40, 20, 40, 20, 60, 20, 40, 20, 40)
  set.seed(5)
  d <- exact_design(X, n = 300, max_repeats = caps, restarts = 2)
  counts <- tabulate(d$rows, 9)
  expect_identical(d$status, "converged")
  expect_true(all(counts <= caps))
  expect_identical(d$max_repeats, caps)
  logdet <- function(counts) as.numeric(determinant(crossprod(X * sqrt(counts)))$modulus)
  old <- logdet(counts)
  for (from in which(counts > 0)) for (to in which(counts < caps)) {
    if (from == to) next
    moved <- counts
    moved[from] <- moved[from] - 1
    moved[to] <- moved[to] + 1
    expect_lte(logdet(moved) - old, 1e-9)
  }
})

test_that("at the pass limit a coordinate search reports the passes it made", {
  space <- factor_space(x = c(-1, 1))
  for (limit in 1:2) {
    set.seed(1)
    d <- suppressWarnings(exact_design(~ x + I(x^2) + I(x^3), space, n = 6, restarts = 1,
                                       control = coordinate_control(max_passes = limit)))
    expect_identical(d$status, "pass limit reached")
    expect_identical(d$passes, limit)
    expect_output(print(d), paste0("in ", limit, " passes"))
  }
})

test_that("the closed-form point move is the best move found by recomputing every design", {
  X <- cbind(1, c(-1, -0.5, 0, 0.5, 1, 0.8, -0.3), c(0.2, 1, -0.7, 0.4, -1, 0.6, 0.1))
  X[, 2] <- X[, 2] * 1e4  # raw units in one column
  groups <- list(c(1L, 2L, 4L), c(3L, 5L, 6L, 6L))
  information <- function(groups, c) Reduce(`+`, lapply(seq_along(groups), function(g) {
    D <- X[groups[[g]], , drop = FALSE]
    A <- diag(nrow(D)) - c[g] * matrix(1, nrow(D), nrow(D))
    t(D) %*% A %*% D
  }))
  for (trace in c(FALSE, TRUE)) for (c in list(c(0, 0), c(0.3, 0.2), c(0, 1 / 4))) {
    score <- function(M) if (trace) sum(diag(solve(M))) else as.numeric(determinant(M)$modulus)
    entries <- unlist(lapply(seq_along(groups), function(g)
      lapply(unique(groups[[g]]), function(pt) c(g, pt))), recursive = FALSE)
    best <- if (trace) Inf else -Inf
    for (e in entries) for (i in setdiff(1:7, e[2])) {
      moved <- groups
      moved[[e[1]]][match(e[2], moved[[e[1]]])] <- i
      value <- score(information(moved, c))
      if (if (trace) value < best else value > best) best <- value
    }
    sums <- vapply(entries, function(e) colSums(X[groups[[e[1]]], ]), numeric(3))
    out <- .Call(quorvel:::layout_point_move, X, information(groups, c), trace,
                 vapply(entries, `[`, 1L, 2), sums, vapply(entries, function(e) c[e[1]], 0),
                 rep(1L, 7), rep(1L, length(entries)), rep(TRUE, 7))
    expect_equal(out[1], best, tolerance = 1e-9)
  }
})

test_that("the native swap scores are those of the recomputed designs", {
  X <- cbind(1, c(-1, -0.5, 0, 0.5, 1, 0.8, -0.3), c(0.2, 1, -0.7, 0.4, -1, 0.6, 0.1))
  X[, 2] <- X[, 2] * 1e4  # raw units in one column
  groups <- list(c(1L, 2L, 4L), c(3L, 5L, 6L, 6L), c(7L, 2L))
  information <- function(groups, c) Reduce(`+`, lapply(seq_along(groups), function(g) {
    D <- X[groups[[g]], , drop = FALSE]
    t(D) %*% (diag(nrow(D)) - c[g] * matrix(1, nrow(D), nrow(D))) %*% D
  }))
  # (group, position) of the two runs, and the new points they take
  swaps <- list(list(c(1, 1), c(2, 1), 3L, 1L), list(c(1, 3), c(3, 1), 7L, 4L),
                list(c(2, 4), c(3, 2), 2L, 6L), list(c(2, 2), c(3, 1), 5L, 5L))
  for (trace in c(FALSE, TRUE)) for (c in list(c(0, 0, 0), c(0.3, 0.2, 0.1), c(0, 1 / 4, 1 / 2))) {
    score <- function(M) if (trace) sum(diag(solve(M))) else as.numeric(determinant(M)$modulus)
    expected <- vapply(swaps, function(w) {
      moved <- groups
      moved[[w[[1]][1]]][w[[1]][2]] <- w[[3]]
      moved[[w[[2]][1]]][w[[2]][2]] <- w[[4]]
      score(information(moved, c))
    }, numeric(1))
    moves <- t(vapply(swaps, function(w) as.integer(c(groups[[w[[1]][1]]][w[[1]][2]], w[[3]],
                                                      groups[[w[[2]][1]]][w[[2]][2]], w[[4]])),
                      integer(4)))
    out <- .Call(quorvel:::layout_swap_scores, X, information(groups, c), trace, moves,
                 t(vapply(swaps, function(w) as.integer(c(w[[1]][1], w[[2]][1])), integer(2))),
                 vapply(groups, function(g) colSums(X[g, , drop = FALSE]), numeric(3)), c)
    expect_equal(out, expected, tolerance = 1e-9)
  }
  # a swap that leaves the matrix singular scores as the worst value
  # (one column, M = 1: the run at 1 leaves block 1 for 0, block 2 adds nothing)
  one <- matrix(c(1, 0), 2, 1)
  for (trace in c(FALSE, TRUE))
    expect_identical(.Call(quorvel:::layout_swap_scores, one, matrix(1), trace,
                           matrix(c(1L, 2L, 2L, 1L), 1), matrix(1:2, 1), matrix(c(1, 0), 1),
                           c(0, 1)), if (trace) Inf else -Inf)
})
