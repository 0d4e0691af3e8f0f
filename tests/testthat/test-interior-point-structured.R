# The interior-point routine's Newton system solved through the structure of
# the Hessian (a diagonal plus the products of the model's columns) against
# the dense n x n system, and the returned weights against the optimality
# conditions computed in plain R (solve() of the information matrix).

# The routine on X with the Newton system chosen by `newton` (1: dense,
# 2: structured, 0: by size).
ip_call <- function(X, code, C = NULL, Q = NULL, lower, upper, A, b, G = NULL, h = NULL,
                    newton) {
  .Call("interior_point_impl", X, code, C, Q, lower, upper, A, b, G, h, NULL,
        c(1e-10, 500, 0, 0, 0.1, newton), PACKAGE = "quorvel")
}

# Largest violation of the optimality conditions by the returned numbers:
# the derivative of f (in R), plus the rows' multipliers, is >= 0 where a
# weight sits at its floor, <= 0 at its cap and 0 in between; relative to
# the gradient's size on the design.
ip_kkt_violation <- function(X, code, C, Q, lower, upper, A, G, r) {
  w <- r$w
  # columns at unit size, so that solve() sees a well-conditioned M (the
  # derivative is the same: D's is scale-free, and C and Q follow X)
  s <- apply(abs(X), 2, max)
  X <- sweep(X, 2, s, "/")
  if (!is.null(C)) C <- C / s
  if (!is.null(Q)) Q <- Q / tcrossprod(s)
  M <- crossprod(X, X * w) + (if (is.null(Q)) 0 else Q)
  Minv <- solve(M)
  grad <- if (code == 2L) -rowSums((X %*% Minv) * X)
          else -rowSums((X %*% Minv %*% C)^2)
  price <- grad + drop(crossprod(A, r$nu))
  if (!is.null(G)) price <- price + drop(crossprod(G, r$mu))
  scale <- abs(sum(w * grad))
  gap <- 1e-7 * max(w)
  at_lower <- w <= lower + gap
  at_upper <- is.finite(upper) & w >= upper - gap
  inside <- !at_lower & !at_upper
  max(0, -price[at_lower], price[at_upper], abs(price[inside])) / scale
}

# Quadratic models in two and three factors on grids, rows raw or badly
# scaled (columns at 1e-8 and 1e8).
ip_structured_cases <- function() {
  g2 <- as.matrix(expand.grid(x1 = seq(-1, 1, length.out = 15), x2 = seq(-1, 1, length.out = 15)))
  quad2 <- cbind(1, g2, g2[, 1] * g2[, 2], g2^2)
  g3 <- as.matrix(expand.grid(x1 = seq(-1, 1, length.out = 7), x2 = seq(-1, 1, length.out = 7),
                              x3 = seq(-1, 1, length.out = 7)))
  quad3 <- cbind(1, g3, g3[, 1] * g3[, 2], g3[, 1] * g3[, 3], g3[, 2] * g3[, 3], g3^2)
  skewed <- sweep(quad2, 2, c(1, 1e-8, 1e8, 1, 1e-8, 1e8), "*")
  N2 <- nrow(quad2)
  N3 <- nrow(quad3)
  half <- as.numeric(g2[, 2] > 0)
  list(
    list(name = "D floor on every weight", X = quad2, code = 2L,
         lower = rep(0.5 / N2, N2), upper = rep(Inf, N2), A = matrix(1, 1, N2), b = 1),
    list(name = "D floor + group totals, three factors", X = quad3, code = 2L,
         lower = rep(0.3 / N3, N3), upper = rep(Inf, N3),
         A = rbind(1, as.numeric(g3[, 3] > 0)), b = c(1, 0.45)),
    list(name = "A cap + budget", X = quad2, code = 0L, C = diag(6),
         lower = rep(0, N2), upper = rep(0.05, N2), A = matrix(1, 1, N2), b = 1,
         G = matrix(1 + (g2[, 1] + 1) / 2, 1), h = 1.4),
    list(name = "I floor + group + prior", X = quad2, code = 1L,
         C = t(chol(crossprod(quad2) / N2)),
         Q = diag(c(0.5, rep(0, 5))),
         lower = rep(0.2 / N2, N2), upper = rep(Inf, N2), A = rbind(1, half), b = c(1, 0.4)),
    list(name = "D badly scaled columns, floor", X = skewed, code = 2L,
         lower = rep(0.5 / N2, N2), upper = rep(Inf, N2), A = matrix(1, 1, N2), b = 1),
    list(name = "A singular criterion factor (one parameter), floor", X = quad2, code = 0L,
         C = matrix(c(0, 1, 0, 0, 0, 0), 6), lower = rep(0.1 / N2, N2), upper = rep(Inf, N2),
         A = matrix(1, 1, N2), b = 1))
}

test_that("the structured Newton system reaches the dense system's optimum", {
  for (case in ip_structured_cases()) {
    args <- list(X = case$X, code = case$code, C = case$C, Q = case$Q, lower = case$lower,
                 upper = case$upper, A = case$A, b = case$b, G = case$G, h = case$h)
    dense <- do.call(ip_call, c(args, newton = 1))
    structured <- do.call(ip_call, c(args, newton = 2))
    by_size <- do.call(ip_call, c(args, newton = 0))
    info <- case$name
    expect_identical(dense$status, "solved", info = info)
    expect_identical(structured$status, "solved", info = info)
    expect_equal(structured$value, dense$value, tolerance = 1e-8, info = info)
    expect_equal(structured$w, dense$w, tolerance = 1e-5, info = info)
    expect_identical(by_size$value, structured$value, info = info)
    # the optimality conditions, by plain arithmetic on the returned numbers
    kkt <- ip_kkt_violation(case$X, case$code, case$C, case$Q, case$lower, case$upper,
                            case$A, case$G, structured)
    expect_lt(kkt, 1e-7, label = info)
    # the rows hold
    expect_lt(max(abs(drop(case$A %*% structured$w) - case$b)), 1e-9, label = info)
    expect_true(all(structured$w >= case$lower), info = info)
    if (!is.null(case$G))
      expect_lte(sum(case$G * structured$w), case$h * (1 + 1e-9), label = info)
  }
})

test_that("a floor on every weight: the optimum is the floor plus the rest's optimum", {
  # simple linear regression on 201 points of [-1, 1], floor l on each: the
  # floor's mass is symmetric, so det M = sum(w x^2) - (sum(w x))^2 is
  # largest with the free mass 1 - N l split equally between the ends
  x <- seq(-1, 1, length.out = 201)
  X <- cbind(1, x)
  N <- length(x)
  l <- 0.5 / N
  r <- ip_call(X, 2L, lower = rep(l, N), upper = rep(Inf, N), A = matrix(1, 1, N), b = 1,
               newton = 0)
  expect_identical(r$status, "solved")
  expected <- rep(l, N)
  expected[c(1, N)] <- l + (1 - N * l) / 2
  expect_equal(r$w, expected, tolerance = 1e-8)
})

test_that("the sixth settings entry is checked", {
  X <- cbind(1, seq(-1, 1, length.out = 5))
  expect_error(.Call("interior_point_impl", X, 2L, NULL, NULL, rep(0, 5), rep(Inf, 5),
                     matrix(1, 1, 5), 1, NULL, NULL, NULL, c(1e-10, 100, 0, 0, 0.1, 3),
                     PACKAGE = "quorvel"),
               "Newton system \\(entry 6\\) must be 0")
})
