# Standardized maximin D designs over a finite set of parameter values
# theta_1..theta_K (Dette 1997; Imhof and Wong 2000): maximise
#   Psi(w) = min_k psi_k(w),  psi_k(w) = (1/p) log det M_k(w) - c_k,
# c_k = (1/p) log det M_k of theta_k's own locally D-optimal design, so that
# exp(psi_k) is the D-efficiency at theta_k. The minimax equivalence theorem
# gives a certificate from any weights w and any probability measure lambda
# on the set: with d_lambda(x) = sum_k lambda_k x_k' M_k(w)^-1 x_k,
#   Psi* - Psi(w) <= [sum_k lambda_k psi_k(w) - min_k psi_k(w)] + max_x d_lambda(x) / p - 1,
# since each psi_k is concave with directional derivative (d_k(x) - p) / p.
# The locally optimal designs are certified to b_k only, so c_k may be too
# small by -log b_k; the bound on the efficiency against the true maximin
# design subtracts the largest of these.
# The weights and lambda come from a log-barrier method on max t s.t.
# psi_k(w) >= t over a working set (lambda_k = mu / (psi_k - t) on the
# central path), grown by column generation over all candidates.

maximin_weights <- function(G, control) {
  N <- dim(G)[1]
  K <- dim(G)[2]
  p <- dim(G)[3]
  local <- lapply(seq_len(K), function(k) local_reference(matrix(G[, k, ], N, p), control))
  c_k <- vapply(local, `[[`, numeric(1), "log_det") / p
  slack <- max(vapply(local, function(l) -log(l$bound), numeric(1)))
  target <- control$efficiency
  uniform <- averaged_sensitivities(G, rep(1 / N, N), rep(1 / K, K), "D")
  check_draws_estimable(uniform)
  work <- first_working_set(uniform$sensitivity, N, p)
  work <- sort(unique(c(work, unlist(lapply(local, function(l) which(l$weights > 1e-6))))))
  w <- numeric(N)
  w[work] <- 1 / length(work)
  gap <- 0.1 * (1 - target)
  res <- grow_draws_working_set(G, work, w, "D", control,
                          inner_solve = function(Gw, start, mu)
                            maximin_barrier(Gw, c_k, start, gap, mu, control),
                          certify = function(w, inner) maximin_bound(G, w, inner$measure, c_k, slack))
  c(res, list(measure = res$inner$measure, c_k = c_k, slack = slack))
}

# theta_k's own locally D-optimal design on the candidates, certified.
local_reference <- function(X, control) {
  d <- suppressWarnings(approx_design(X, criterion = "D", control = control))
  if (!is.finite(d$efficiency_bound) || d$efficiency_bound <= 0)
    stop("the locally D-optimal design at a point of the parameter set could not be certified",
         call. = FALSE)
  list(weights = d$weights, bound = d$efficiency_bound,
       log_det = determinant(information_matrix(d), logarithm = TRUE)$modulus[[1]])
}

# psi_k(w) for every k, and the certificate of w with the measure lambda.
maximin_bound <- function(G, w, lambda, c_k, slack) {
  p <- dim(G)[3]
  psi <- vapply(seq_along(c_k), function(k)
    averaged_sensitivities(G[, k, , drop = FALSE], w, 1, "D")$value / p - c_k[k], numeric(1))
  k <- averaged_sensitivities(G, w, lambda, "D")
  gap <- sum(lambda * psi) - min(psi) + max(k$sensitivity) / p - 1
  list(value = min(psi), psi = psi, sensitivity = k$sensitivity,
       bound = if (all(is.finite(psi))) exp(-(max(gap, 0) + slack)) else 0)
}

maximin_certificate <- function(G, w, sol) {
  cert <- sol$certificate  # computed on these very weights in the last round
  list(value = cert$value, bound = cert$bound, measure = sol$measure,
       efficiencies = exp(cert$psi))
}

# max t + mu (sum_k log(psi_k - t) + sum_i log w_i) over the simplex, for a
# falling mu; Newton steps on (w, t) with the equality sum w = 1. A later
# round starts from the last round's mu, a little raised.
maximin_barrier <- function(Gw, c_k, start, gap, mu, control) {
  m <- dim(Gw)[1]
  K <- dim(Gw)[2]
  p <- dim(Gw)[3]
  parts <- function(w, curvature) lapply(seq_len(K), function(k)
    averaged_sensitivities(Gw[, k, , drop = FALSE], w, 1, "D", curvature))
  psi_of <- function(pt) vapply(pt, function(x) if (x$singular > 0) -Inf else x$value / p,
                                numeric(1)) - c_k
  # the change of the objective from (w, t, psi) to (w + dw, t + dt), as
  # sums of log ratios: near the optimum the change is far below the
  # rounding of the objective itself
  change <- function(w, t, psi, dw, dt, mu) {
    psi_new <- psi_of(parts(w + dw, FALSE))
    s_new <- psi_new - t - dt
    if (any(!is.finite(psi_new)) || any(s_new <= 0) || any(w + dw <= 0)) return(-Inf)
    dt + mu * (sum(log(s_new / (psi - t))) + sum(log1p(dw / w)))
  }
  w <- 0.99 * start / sum(start) + 0.01 / m
  final <- gap / (m + K)
  mu <- if (is.null(mu)) 0.1 else min(0.1, 1e3 * mu)
  # on the central path sum_k mu / (psi_k - t) = 1: t starts near it
  t <- min(psi_of(parts(w, FALSE))) - K * mu
  steps <- 0L
  repeat {
    last <- mu <= final
    for (it in seq_len(50)) {
      pt <- parts(w, TRUE)
      psi <- psi_of(pt)
      s <- psi - t
      gw <- mu / w
      Hww <- -diag(mu / w^2, m)
      Hwt <- numeric(m)
      for (k in seq_len(K)) {
        dk <- pt[[k]]$sensitivity / p
        gw <- gw + mu * dk / s[k]
        Hww <- Hww - mu * (pt[[k]]$curvature / p / s[k] + tcrossprod(dk) / s[k]^2)
        Hwt <- Hwt + mu * dk / s[k]^2
      }
      gt <- 1 - mu * sum(1 / s)
      Htt <- -mu * sum(1 / s^2)
      H <- rbind(cbind(Hww, Hwt), c(Hwt, Htt))
      g <- c(gw, gt)
      KKT <- rbind(cbind(H, c(rep(1, m), 0)), c(rep(1, m), 0, 0))
      step <- solve_equilibrated(KKT, c(-g, 0))[seq_len(m + 1)]
      if (is.null(step)) break
      steps <- steps + 1L
      decrement <- -sum(step * (H %*% step))
      # centred when the decrement of the objective over mu is small
      if (decrement < (if (last) 1e-14 else 1e-4) * mu) break
      a <- 1
      neg <- step[seq_len(m)] < 0
      if (any(neg)) a <- min(1, 0.99 * min(-w[neg] / step[seq_len(m)][neg]))
      slope <- sum(g * step)
      while (a > 1e-12 && !(change(w, t, psi, a * step[seq_len(m)], a * step[m + 1], mu) >=
                            0.25 * a * slope)) a <- a / 2
      if (a <= 1e-12) break
      w <- pmax(w + a * step[seq_len(m)], 1e-300)
      t <- t + a * step[m + 1]
      w <- w / sum(w)
    }
    if (last || elapsed_seconds() > control$deadline) break
    mu <- max(final, mu / 10)
  }
  s <- psi_of(parts(w, FALSE)) - t
  lambda <- mu / s
  list(w = w, t = t, measure = lambda / sum(lambda), steps = steps, mu = mu)
}
