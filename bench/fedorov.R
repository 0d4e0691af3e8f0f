# The yardstick of the exact-design bench: Fedorov's exchange in plain R.
# Every step computes the change of the criterion for every pair of a run
# and a candidate with vectorised closed forms (base R matrix products),
# makes the best exchange, and updates the inverse information matrix by
# two Sherman-Morrison steps, as long as an exchange improves the criterion
# by more than a relative `tolerance`.

# D: det(M - x_t x_t' + x_i x_i') = det(M) (1 + delta).
fedorov_deltas_d <- function(X, rows, Minv) {
  C <- X %*% Minv
  d <- rowSums(C * X)
  s <- d[rows]
  H <- tcrossprod(C[rows, , drop = FALSE], X)
  outer(1 - s, d) - s + H^2
}

# A: trace(M^-1) - trace((M - x_t x_t' + x_i x_i')^-1), by removing x_t and
# then adding x_i.
fedorov_deltas_a <- function(X, rows, Minv) {
  C <- X %*% Minv
  F <- C %*% Minv
  u <- rowSums(C * X)
  v <- rowSums(F * X)
  a <- 1 - u[rows]
  w <- v[rows]
  H1 <- tcrossprod(C[rows, , drop = FALSE], X)
  H2 <- tcrossprod(F[rows, , drop = FALSE], X)
  k <- length(rows)
  vi <- rep(v, each = k)
  ui <- rep(u, each = k)
  -(w / a - ((2 * H1 / a) * H2 + vi + (H1^2 / a^2) * w) / (H1^2 / a + ui + 1))
}

sherman_morrison <- function(Minv, x, sign) {
  u <- drop(Minv %*% x)
  Minv - sign * tcrossprod(u) / (1 + sign * sum(x * u))
}

fedorov_r <- function(X, rows, criterion = c("D", "A"), tolerance = 1e-9,
                      max_exchanges = 10000) {
  criterion <- match.arg(criterion)
  deltas <- if (criterion == "D") fedorov_deltas_d else fedorov_deltas_a
  Minv <- solve(crossprod(X[rows, , drop = FALSE]))
  exchanges <- 0
  while (exchanges < max_exchanges) {
    delta <- deltas(X, rows, Minv)
    best <- which.max(delta)
    gain <- delta[best]
    enough <- if (criterion == "D") gain > tolerance else gain > tolerance * sum(diag(Minv))
    if (!enough) break
    t <- (best - 1) %% length(rows) + 1
    i <- (best - 1) %/% length(rows) + 1
    Minv <- sherman_morrison(Minv, X[i, ], 1)
    Minv <- sherman_morrison(Minv, X[rows[t], ], -1)
    rows[t] <- i
    exchanges <- exchanges + 1
  }
  M <- crossprod(X[rows, , drop = FALSE]) / length(rows)
  value <- if (criterion == "D") det(M)^(1 / ncol(X)) else 1 / sum(diag(solve(M)))
  list(rows = sort(rows), value = value, exchanges = exchanges)
}
