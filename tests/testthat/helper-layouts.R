# Independent arithmetic for designs in blocks and whole plots: the
# information matrix from its definition (indicator columns, or the
# generalised least squares information X'V^-1 X with V built run by run),
# criterion values from det() and solve(), and brute force over every
# design of tiny problems.

# Fixed block effects: the model with one column per block beyond the
# first, the block effects summing to zero (contr.sum: the intercept is the
# level of the average block); the information of the model's p parameters
# is the inverse of the top left p x p block of the full inverse.
info_fixed_blocks <- function(X, block) {
  labels <- sort(unique(block))
  C <- contr.sum(length(labels))[match(block, labels), , drop = FALSE]
  Z <- cbind(X, C)
  p <- ncol(X)
  full <- scaled_inverse(crossprod(Z))
  if (is.null(full)) return(NULL)
  scaled_inverse(full[seq_len(p), seq_len(p), drop = FALSE])
}

# The inverse of a symmetric matrix through its unit-diagonal scaling (so
# that columns in raw units keep their rank); NULL when it is singular.
scaled_inverse <- function(G) {
  s <- sqrt(diag(G))
  if (any(!(s > 0))) return(NULL)
  Gs <- G / outer(s, s)
  if (rcond(Gs) < 1e-12) return(NULL)
  solve(Gs) / outer(s, s)
}

# Random effects per group: V = I + eta * [same group], the information
# X' V^-1 X.
info_random <- function(X, group, eta) {
  V <- diag(nrow(X)) + eta * outer(group, group, "==")
  crossprod(X, solve(V, X))
}

layout_info <- function(X, group, effects, eta) {
  switch(effects, none = crossprod(X), fixed = info_fixed_blocks(X, group),
         random = info_random(X, group, eta))
}

# Larger is better, per run.
plain_value <- function(M, criterion, n) {
  M <- M / n
  switch(criterion,
         D = exp(as.numeric(determinant(M)$modulus) / ncol(M)),
         A = 1 / sum(diag(scaled_inverse(M))))
}

# Every multiset of `size` rows among 1..N, one per row of the result.
multisets <- function(N, size) {
  grid <- as.matrix(expand.grid(rep(list(seq_len(N)), size)))
  grid[apply(grid, 1, function(r) !is.unsorted(r)), , drop = FALSE]
}

# The best value over every design whose groups hold the given numbers of
# runs, each group's runs taken from `allowed[[g]]` (a list of row vectors
# the group may hold), by brute force.
brute_best <- function(X, options, sizes, effects, eta, criterion) {
  group <- rep(seq_along(sizes), sizes)
  index <- as.matrix(expand.grid(lapply(options, function(o) seq_len(nrow(o)))))
  n <- sum(sizes)
  best <- -Inf
  for (k in seq_len(nrow(index))) {
    rows <- unlist(lapply(seq_along(sizes), function(g) options[[g]][index[k, g], ]))
    M <- layout_info(X[rows, , drop = FALSE], group, effects, eta)
    if (is.null(M) || is.null(scaled_inverse(M))) next
    best <- max(best, plain_value(M, criterion, n))
  }
  best
}
