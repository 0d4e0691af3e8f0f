# The exchange against complete enumeration: on small problems every
# multiset of n candidate rows is tried, and the search must reach the
# global optimum.

# All multisets of size n from 1..N, one per row (stars and bars).
multisets <- function(N, n) {
  bars <- utils::combn(N + n - 1, n)
  t(bars - (seq_len(n) - 1))
}

brute_force_value <- function(X, n, criterion) {
  sets <- multisets(nrow(X), n)
  values <- apply(sets, 1, function(rows) {
    M <- crossprod(X[rows, , drop = FALSE]) / n
    if (qr(M)$rank < ncol(X)) return(0)
    if (criterion == "D") det(M)^(1 / ncol(X)) else 1 / sum(diag(solve(M)))
  })
  max(values)
}

problems <- list(
  quadratic = list(X = { x <- seq(-1, 1, length.out = 9); cbind(1, x, x^2) }, n = 4),
  irregular = list(X = { set.seed(11); cbind(1, matrix(round(rnorm(16), 2), 8, 2)) }, n = 5),
  cubic = list(X = { x <- c(-1, -0.8, -0.3, 0, 0.2, 0.5, 0.9, 1, 0.6, -0.55)
                     cbind(1, x, x^2, x^3) }, n = 5)
)

test_that("the exchange reaches the enumerated optimum for D and A from several starts", {
  for (name in names(problems)) for (criterion in c("D", "A")) {
    pr <- problems[[name]]
    best <- brute_force_value(pr$X, pr$n, criterion)
    for (seed in 1:3) {
      set.seed(seed)
      d <- exact_design(pr$X, n = pr$n, criterion = criterion, restarts = 4)
      expect_equal(d$value, best, tolerance = 1e-9, info = paste(name, criterion, seed))
      expect_identical(d$status, "converged")
    }
  }
})

test_that("every method and both screen settings end at the optimum of a small problem", {
  pr <- problems$irregular
  for (criterion in c("D", "A")) {
    best <- brute_force_value(pr$X, pr$n, criterion)
    for (method in c("fedorov", "modified", "kexchange")) for (screen in c(TRUE, FALSE)) {
      set.seed(3)
      d <- exact_design(pr$X, n = pr$n, criterion = criterion, restarts = 6,
                        control = exchange_control(method = method, screen = screen))
      expect_equal(d$value, best, tolerance = 1e-9, info = paste(criterion, method, screen))
    }
  }
})

test_that("screening the candidates does not change the exchanges made", {
  cand <- candidate_grid(x1 = 7, x2 = 7)
  f <- ~ (x1 + x2)^2 + I(x1^2) + I(x2^2)
  for (criterion in c("D", "A", "I")) {
    runs <- lapply(c(TRUE, FALSE), function(screen)
      exact_design(f, cand, n = 9, criterion = criterion, restarts = 1,
                   start = c(1, 5, 9, 13, 20, 24, 30, 41, 47),
                   control = exchange_control(screen = screen)))
    expect_identical(runs[[1]]$rows, runs[[2]]$rows, info = criterion)
    expect_equal(runs[[1]]$trace, runs[[2]]$trace, tolerance = 1e-10, info = criterion)
  }
})
