# What exact-design results claim, in the cases that once made them claim
# too much: exchanges that change nothing, singular designs, roundings that
# cannot estimate the model, searches whose cost grew with n, and sizes no
# machine can hold.

square <- local({
  g <- expand.grid(a = -1:1, b = -1:1)
  with(g, cbind(1, a, b, a * b))
})
rank_of <- function(X, rows) qr(X[unique(rows), , drop = FALSE], tol = 1e-9)$rank

test_that("a run is never exchanged for its own point, whatever gain the kernel rounds to", {
  rows <- c(1L, 3L, 9L, 7L, 1L, 3L)
  # Run 3 is the only one at point 9 and has leverage 1: its swap with its
  # own point changes nothing, yet the closed form rounds to a gain.
  Minv <- solve(crossprod(square[rows, ]))
  expect_equal(sum(square[9, ] * (Minv %*% square[9, ])), 1, tolerance = 1e-12)
  for (criterion in c("A", "I")) for (method in c("fedorov", "modified", "kexchange")) {
    info <- paste(criterion, method)
    d <- exact_design(square, n = 6, criterion = criterion, start = rows, restarts = 1,
                      control = exchange_control(method = method, max_exchanges = 50))
    expect_identical(d$status, "converged", info = info)
    expect_lt(d$exchanges, 10)
    # Every exchange made improves the criterion by more than the tolerance.
    expect_true(all(diff(d$trace) > 1e-9 * d$trace[-length(d$trace)]), info = info)
  }
})

test_that("the alias search takes the best nonsingular swap and never ends singular", {
  # From (1, 2, 4, 5) the best swap by the kernel is singular; the swap to
  # (1, 3, 4, 6) is nonsingular and improves the measure.
  single <- function(rows) 1 - mean(abs(cov2cor(crossprod(square[rows, ])))[upper.tri(diag(4))])
  expect_gt(single(c(1, 3, 4, 6)), single(c(1, 3, 4, 5)) + 0.05)
  for (method in c("fedorov", "modified", "kexchange")) {
    d <- exact_design(square, n = 4, criterion = "alias", start = c(1, 2, 4, 5), restarts = 1,
                      control = exchange_control(method = method))
    expect_identical(rank_of(square, d$rows), 4L, label = method)
    expect_identical(d$status, "converged", label = method)
    expect_equal(d$value, single(d$rows), tolerance = 1e-12, label = method)
    expect_gte(d$value, single(c(1, 3, 4, 6)) - 1e-12, label = method)
  }
})

test_that("round_design keeps the model estimable when a tie allows it, and warns when not", {
  cand <- candidate_grid(x1 = 11, x2 = 11)
  a <- approx_design(~ (x1 + x2)^2 + I(x1^2) + I(x2^2), cand)
  for (n in 6:8) {
    r <- expect_silent(round_design(a, n))
    expect_identical(rank_of(a$X, r$rows), 6L, label = n)
    expect_gt(r$value, 0)
    expect_identical(sum(r$support$count), n)
  }
  d <- exact_design(~ (x1 + x2)^2 + I(x1^2) + I(x2^2), cand, n = 6, start = "approx",
                    restarts = 1)
  expect_identical(d$status, "converged")
  # Only two support points for three parameters: no rounding estimates the model.
  line <- candidate_grid(x = 5)
  b <- approx_design(~ x + I(x^2), line)
  b$weights <- c(0.5, 0, 0, 0, 0.5)
  expect_warning(r <- round_design(b, 4), "n = 4 runs cannot estimate the model's p = 3 parameters")
  expect_identical(r$rows, c(1L, 1L, 5L, 5L))
  expect_true(is.na(r$efficiency))
  # The rule itself on tied last runs: of four tied points, the lowest that
  # leaves the others nonsingular goes.
  X <- cbind(1, c(-1, 0, 1, 1), c(1, 0, 1, 1))
  expect_identical(quorvel:::efficient_rounding(rep(0.25, 4), 3), 2:4)        # singular
  expect_identical(quorvel:::efficient_rounding(rep(0.25, 4), 3, X), c(1L, 2L, 4L))
})

test_that("designs of many runs on few candidates work on the distinct points", {
  x <- seq(-1, 1, length.out = 11)
  X <- cbind(1, x, x^2)
  big <- exact_design(~ x + I(x^2), data.frame(x = x), n = 1e5, start = "approx", restarts = 1)
  expect_identical(big$status, "converged")
  expect_identical(big$support$row, c(1L, 6L, 11L))
  expect_identical(sum(big$support$count), 100000L)
  expect_equal(unname(big$information), crossprod(X[big$support$row, ] * sqrt(big$support$count)),
               ignore_attr = TRUE)
  # From random starts, screened or not, the same exchanges to the same design.
  runs <- lapply(c(TRUE, FALSE), function(screen) {
    set.seed(4)
    exact_design(X, n = 300, restarts = 1, control = exchange_control(screen = screen))
  })
  expect_identical(runs[[1]]$rows, runs[[2]]$rows)
  expect_identical(runs[[1]]$exchanges, runs[[2]]$exchanges)
  expect_identical(runs[[1]]$status, "converged")
  counts <- runs[[1]]$support$count
  expect_identical(runs[[1]]$support$row, c(1L, 6L, 11L))
  expect_lte(max(counts) - min(counts), 1L)
})

test_that("badly scaled columns give the designs of the unscaled model", {
  grid <- candidate_grid(x1 = 5, x2 = 5)
  X <- model_matrix(~ x1 + x2 + x1:x2 + I(x1^2), grid)
  scaled <- X * rep(c(1e-8, 1e8, 1, 1e-8, 1e8), each = nrow(X))
  # D, I, G and alias do not change when a column is rescaled.
  for (criterion in c("D", "I", "G", "alias")) {
    designs <- lapply(list(X, scaled), function(M) {
      set.seed(2)
      exact_design(M, n = 7, criterion = criterion, restarts = 3)
    })
    expect_identical(designs[[1]]$rows, designs[[2]]$rows, label = criterion)
    expect_identical(designs[[2]]$status, "converged", label = criterion)
    expect_identical(rank_of(scaled, designs[[2]]$rows), 5L, label = criterion)
    if (criterion != "D")
      expect_equal(designs[[2]]$value, designs[[1]]$value, tolerance = 1e-8, label = criterion)
  }
})

test_that("sizes beyond the machine's memory are refused at once, naming the argument", {
  # The arguments' own checks come first.
  expect_error(exchange_control(max_exchanges = "many"), "'max_exchanges' must be a single number")
  expect_error(exact_design(~ x, candidate_grid(x = 3), n = 3, restarts = NA),
               "'restarts' must be a single number, not logical NA")
  a <- approx_design(~ x + I(x^2), candidate_grid(x = 5))
  wide <- matrix(rnorm(40 * 8), 40, 8)
  need <- 8 * (.Machine$integer.max - 1) * (8 + 4)
  skip_if(quorvel:::available_memory() > need, "this machine has the memory")
  expect_error(exact_design(wide, n = .Machine$integer.max - 1),
               "'n' = 2,147,483,646 would need about .* GB of memory, more than the")
  expect_error(round_design(a, .Machine$integer.max - 1), "'n' = 2,147,483,646 would need")
  expect_error(quorvel:::check_memory(5, "restarts", 1e30),
               "'restarts' = 5 would need about .* of memory")
})

test_that("rounding many equal weights to few runs picks points that estimate the model", {
  # the D-optimal main-effects design on this grid puts 1/16 on each of its
  # 16 corners: every run of n = 6 is a tied addition
  cube <- candidate_grid(x1 = 3, x2 = 3, x3 = 3, x4 = 2)
  ap <- approx_design(~ x1 + x2 + x3 + x4, cube)
  for (n in 5:8) {
    r <- expect_no_warning(round_design(ap, n))
    expect_identical(qr(ap$X[r$rows, ])$rank, 5L, info = paste("n =", n))
    expect_identical(length(r$rows), n)
  }
})
