# The equivalence-theorem certificate of an approximate design: a lower
# bound on its efficiency that holds whatever algorithm produced it.
#
# For a concave information function Phi (D: det(M)^(1/p); A and I:
# 1 / trace(W M^-1)) and any design xi in the feasible set,
#   Phi(xi) <= Phi(w) + sum_k (xi_k - w_k) g_k,   g_k = dPhi/dw_k at w,
# so Phi(w) / Phi(opt) >= Phi(w) / (Phi(w) + max_xi sum_k xi_k g_k - sum_k w_k g_k).
# The maximum over the feasible set is a linear program that has a closed
# form for the simplex, for bounds on the weights, for group totals and for
# a cost budget; for other side constraints no certificate is given.

# The directional derivatives g_k and the sensitivity function that the
# equivalence theorem compares with its bound (D: d(x) against p; A, I:
# x' M^-1 W M^-1 x against trace(W M^-1)).
sensitivity <- function(X, M, crit) {
  R <- tryCatch(chol(M), error = function(e) NULL)
  if (is.null(R)) return(NULL)
  B <- backsolve(R, t(X), transpose = TRUE)  # R^-T X'
  if (crit$name %in% c("D", "G")) {
    d <- colSums(B^2)
    p <- ncol(X)
    phi <- exp(2 * sum(log(diag(R))) / p)
    return(list(phi = phi, s = d, bound = p, g = phi * d / p))
  }
  Minv_W <- backsolve(R, backsolve(R, crit$W, transpose = TRUE))  # M^-1 W
  trace <- sum(diag(Minv_W))
  # x' M^-1 W M^-1 x = || C' R^-T x ||^2 with C C' = W
  C <- criterion_factor(crit$W)
  s <- colSums(crossprod(C, backsolve(R, B))^2)
  list(phi = 1 / trace, s = s, bound = trace, g = s / trace^2)
}

# The certified lower bound on the efficiency of weights w, or NA with the
# reason when the side constraints leave no closed form.
efficiency_bound <- function(X, w, crit, con) {
  if (!crit$name %in% c("D", "A", "I", "G")) return(no_bound(paste("none for the", crit$name, "criterion")))
  if (con$cost_weight > 0) return(no_bound("the objective includes the cost"))
  if (crit$name == "G" && length(con$active)) return(no_bound("side constraints"))
  M <- weighted_information(X, w) + added_information(con, ncol(X))
  sens <- sensitivity(X, M, crit)
  if (is.null(sens)) return(no_bound("singular information matrix"))
  if (crit$name == "G") return(min(1, sens$bound / max(sens$s)))
  best <- best_linear_value(sens$g, con)
  if (is.na(best)) return(no_bound(attr(best, "reason")))
  gap <- max(0, best - sum(w * sens$g))
  min(1, sens$phi / (sens$phi + gap))
}

no_bound <- function(reason) structure(NA_real_, reason = reason)

# max sum_k xi_k g_k over the designs xi that the side constraints allow.
best_linear_value <- function(g, con) {
  closed_form <- c("max_weight", "min_weight", "groups", "budget", "ridge", "prior")
  other <- setdiff(con$active, closed_form)
  if (length(other)) return(no_bound(paste("side constraints:", paste(other, collapse = ", "))))
  bounded <- any(c("max_weight", "min_weight", "groups") %in% con$active)
  if (!is.null(con$budget)) {
    if (bounded) return(no_bound("a budget together with weight bounds or groups"))
    return(best_under_budget(g, con$cost, con$budget))
  }
  lower <- con$min_weight %||% numeric(length(g))
  upper <- rep(con$max_weight, length(g))
  if (is.null(con$groups)) return(best_in_box(g, lower, upper, 1))
  idx <- split(seq_along(g), con$groups$index)
  sum(vapply(seq_along(idx), function(k) {
    i <- idx[[k]]
    best_in_box(g[i], lower[i], upper[i], con$groups$totals[as.integer(names(idx)[k])])
  }, numeric(1)))
}

# Greedy: start from the lower bounds and give the rest of the total to the
# largest g first, each up to its upper bound.
best_in_box <- function(g, lower, upper, total) {
  xi <- lower
  rest <- total - sum(lower)
  for (k in order(g, decreasing = TRUE)) {
    if (rest <= 0) break
    add <- min(upper[k] - lower[k], rest)
    xi[k] <- xi[k] + add
    rest <- rest - add
  }
  sum(xi * g)
}

# The largest average of g with average cost at most `budget`: the upper
# concave envelope of the points (cost_k, g_k) at the budget, or the largest
# g among the candidates within the budget when that is higher.
best_under_budget <- function(g, cost, budget) {
  within <- cost <= budget
  best <- if (any(within)) max(g[within]) else -Inf
  above <- which(!within)
  below <- which(within)
  if (length(above) && length(below)) {
    # for each expensive point j the best cheap partner i, mixing on the
    # budget line: g_i + (g_j - g_i) (budget - c_i) / (c_j - c_i)
    hull_below <- below[grDevices::chull(cost[below], g[below])]
    hull_above <- above[grDevices::chull(cost[above], g[above])]
    for (j in hull_above) {
      t <- (budget - cost[hull_below]) / (cost[j] - cost[hull_below])
      best <- max(best, g[hull_below] + (g[j] - g[hull_below]) * t)
    }
  }
  best
}
