# The randomized exchange algorithm (REX) of Harman, Filova and Richtarik
# (JASA 2020), written plainly in base R from the paper: the yardstick of
# bench-first-order.R. The D criterion and the linear criteria
# trace(W M^-1) (A: W = I; I: W the region matrix).
#
# Each iteration computes the sensitivity of every candidate with matrix
# products, makes the leading boundary exchange (from the support point of
# least sensitivity to the candidate of largest), then optimal exchanges
# between all pairs of a random permutation of the support joined with the
# gamma * p candidates of largest sensitivity. The pair exchanges are
# sequential by nature (each changes M^-1 for the next) and are written as
# the loop they are, updating M^-1 by Woodbury in O(p^2) and the weights in
# place. It starts from equal weights on the p pivot rows of a pivoted QR
# of X' (the native algorithm's start) and stops at the same efficiency
# bound of the equivalence theorem.

# The best step alpha in [lo, hi] for moving weight from x_k to x_l, from
# the Gram terms a = x_l' M^-1 x_l, b = x_k' M^-1 x_k, c = x_l' M^-1 x_k and,
# for the linear criteria, the same terms a2, b2, c2 in M^-1 W M^-1. With
# den = -1 + alpha (b - a) + alpha^2 (a b - c^2), the gain is log(-den) for
# D and alpha (n0 + n1 alpha) / den for the linear criteria; it is concave
# where den < 0, so the best step is a stationary point or an end.
rex_step <- function(a, b, c, a2, b2, c2, lo, hi, linear) {
  d1 <- b - a
  d2 <- a * b - c * c
  if (linear) {
    n0 <- b2 - a2
    n1 <- a2 * b + a * b2 - 2 * c * c2
    q2 <- n1 * d1 - n0 * d2
    roots <- if (abs(q2) <= 1e-14 * (abs(n1) + abs(n0))) {
      if (n1 != 0) -n0 / (2 * n1) else numeric(0)
    } else {
      disc <- 4 * n1 * n1 + 4 * q2 * n0
      if (disc >= 0) (2 * n1 + c(-1, 1) * sqrt(disc)) / (2 * q2) else numeric(0)
    }
  } else {
    roots <- if (d2 > 0) -d1 / (2 * d2) else numeric(0)
  }
  trial <- c(lo, hi, pmin(pmax(roots, lo), hi))
  den <- -1 + trial * d1 + trial^2 * d2
  gain <- if (linear) trial * (n0 + n1 * trial) / den else log(pmax(-den, 0))
  gain[!(den < -1e-12)] <- -Inf
  best <- which.max(gain)
  if (gain[best] > 0) trial[best] else 0
}

# Optimal exchanges along the pairs (from[e], to[e]) in order; returns the
# updated weights and M^-1. w is copied once on entry, then changed in place.
rex_sweep <- function(from, to, X, w, Minv, H, linear) {
  for (e in seq_along(from)) {
    k <- from[e]
    l <- to[e]
    wk <- w[k]
    wl <- w[l]
    if (k == l || (wk == 0 && wl == 0)) next
    xk <- X[k, ]
    xl <- X[l, ]
    uk <- drop(Minv %*% xk)
    ul <- drop(Minv %*% xl)
    a <- sum(xl * ul)
    b <- sum(xk * uk)
    c <- sum(xk * ul)
    if (linear) {
      tk <- drop(crossprod(H, uk))
      tl <- drop(crossprod(H, ul))
      alpha <- rex_step(a, b, c, sum(tl * tl), sum(tk * tk), sum(tl * tk), -wl, wk, TRUE)
    } else {
      alpha <- rex_step(a, b, c, 0, 0, 0, -wl, wk, FALSE)
    }
    if (alpha == 0) next
    f <- alpha / (-1 + alpha * (b - a) + alpha^2 * (a * b - c * c))
    Minv <- Minv - f * ((alpha * b - 1) * tcrossprod(ul) -
                          alpha * c * (tcrossprod(ul, uk) + tcrossprod(uk, ul)) +
                          (1 + alpha * a) * tcrossprod(uk))
    if (alpha >= wk) {
      w[k] <- 0
      w[l] <- wl + wk
    } else if (alpha <= -wl) {
      w[l] <- 0
      w[k] <- wk + wl
    } else {
      w[k] <- wk - alpha
      w[l] <- wl + alpha
    }
  }
  list(w = w, Minv = Minv)
}

rex <- function(X, criterion = c("D", "A", "I"), W = NULL, efficiency = 1 - 1e-6,
                gamma = 4, max_iter = 10000L) {
  criterion <- match.arg(criterion)
  N <- nrow(X)
  p <- ncol(X)
  n_greedy <- min(gamma * p, N)
  linear <- criterion != "D"
  if (linear && is.null(W)) W <- if (criterion == "A") diag(p) else crossprod(X) / N
  H <- if (linear) t(chol(W))
  w <- numeric(N)
  w[qr(t(X), LAPACK = TRUE)$pivot[seq_len(p)]] <- 1 / p
  iter <- 0L
  repeat {
    w <- w / sum(w)
    supp <- which(w > 0)
    Minv <- chol2inv(chol(crossprod(X[supp, , drop = FALSE] * sqrt(w[supp]))))
    if (linear) {
      G <- Minv %*% H
      v <- rowSums((X %*% G)^2)
      level <- sum(H * G)  # trace(W M^-1)
    } else {
      v <- rowSums((X %*% Minv) * X)
      level <- p
    }
    bound <- level / max(v)
    if (bound >= efficiency || iter >= max_iter) break
    iter <- iter + 1L
    greedy <- which(v >= sort(v, partial = N - n_greedy + 1)[N - n_greedy + 1])
    s <- rex_sweep(supp[which.min(v[supp])], which.max(v), X, w, Minv, H, linear)
    pool <- sample(union(which(s$w > 0), greedy))
    n <- length(pool)
    if (n < 2) next
    from <- rep.int(pool[-n], (n - 1):1)
    to <- pool[unlist(lapply(2:n, function(i) i:n))]
    s <- rex_sweep(from, to, X, s$w, s$Minv, H, linear)
    w <- s$w
  }
  list(weights = w, efficiency = bound, iterations = iter)
}
