# A grouped design: group g adds D_g' A(n_g) D_g to the information matrix,
# where D_g holds its n_g design points and A(n) is a weight matrix for n
# points. The fixture has a group of two points (1), a single-point group
# (2) and a group without design points (3), on top of a small prior term.
group_weights <- function(n) if (n == 0) matrix(0, 0, 0) else diag(n) + 0.3

group_share <- function(D) {
  if (is.null(D) || nrow(D) == 0) return(0)
  t(D) %*% group_weights(nrow(D)) %*% D
}

grouped_fixture <- function(X = cbind(1, c(-1, -0.5, 0, 0.5, 1, 0.8, -0.3),
                                      c(0.2, 1, -0.7, 0.4, -1, 0.6, 0.1)),
                            grp = c(1L, 1L, 1L, 2L, 2L, 3L, 3L),
                            idx = c(3L, 4L, 1L)) {
  G <- max(grp)
  h <- grp[idx]
  designs <- lapply(seq_len(G), function(g)
    if (any(h == g)) X[idx[h == g], , drop = FALSE] else NULL)
  weights <- unlist(lapply(designs, function(D) {
    n <- if (is.null(D)) 0 else nrow(D)
    list(group_weights(n), group_weights(n + 1),
         if (n > 1) group_weights(n - 1) else NULL)
  }), recursive = FALSE)
  contributions <- lapply(designs, function(D) if (is.null(D)) NULL else group_share(D))
  prior <- 0.1 * diag(ncol(X))
  list(X = X, grp = grp, idx = idx, pos = as.integer(ave(seq_along(idx), h, FUN = seq_along)),
       designs = designs, weights = weights, contributions = contributions,
       prior = prior, M0 = prior + Reduce(`+`, Filter(Negate(is.null), contributions), 0))
}

delta_eta_args <- function(fx, code, own = -7) {
  list(idx = fx$idx, X = fx$X, M0 = fx$M0, pos = fx$pos, code = as.integer(code),
       own_value = own, grp = fx$grp, weights = fx$weights,
       group_designs = fx$designs, contributions = fx$contributions)
}

delta_eta_c <- function(args) do.call(.Call, c("delta_eta", unname(args), PACKAGE = "quorvel"))

# The information matrix rebuilt from scratch after candidate i replaces
# design point t.
exchanged_info <- function(fx, t, i) {
  designs <- fx$designs
  h <- fx$grp[fx$idx[t]]
  g <- fx$grp[i]
  if (g == h) {
    designs[[g]][fx$pos[t], ] <- fx$X[i, ]
  } else {
    designs[[g]] <- rbind(designs[[g]], fx$X[i, ])
    designs[[h]] <- designs[[h]][-fx$pos[t], , drop = FALSE]
  }
  fx$prior + Reduce(`+`, lapply(designs, group_share), 0)
}

criterion_value <- function(M, X, code) {
  switch(code + 1,
         sum(diag(solve(M))),
         sum(diag(solve(M, crossprod(X)))),
         as.numeric(determinant(M)$modulus),
         1 / max(rowSums((X %*% solve(M)) * X)),
         { R <- abs(cov2cor(M)); mean(R[upper.tri(R)]) })
}

expected_values <- function(fx, code, own) {
  k <- length(fx$idx)
  N <- nrow(fx$X)
  out <- matrix(own, k, N)
  for (i in seq_len(N)) for (t in seq_len(k))
    if (fx$idx[t] != i) out[t, i] <- criterion_value(exchanged_info(fx, t, i), fx$X, code)
  out
}

is_own_row <- function(fx) outer(fx$idx, seq_len(nrow(fx$X)), `==`)

test_that("delta_eta matches the rebuilt information matrix for every criterion", {
  fx <- grouped_fixture()
  # The pairs cover exchanges within groups 1 and 2, moves into the empty
  # group 3, out of the two-point group 1 (with weights for one point) and
  # out of the single-point group 2 (no weights: it drops out).
  for (code in 0:4) {
    got <- delta_eta_c(delta_eta_args(fx, code))
    expect_equal(got, expected_values(fx, code, -7), tolerance = 1e-10,
                 label = paste("criterion code", code))
    expect_identical(attributes(got), list(dim = c(3L, 7L)))
  }
})

test_that("an exchange with the design point's own row gives the given value", {
  fx <- grouped_fixture()
  for (code in c(0L, 2L, 4L, 9L)) {
    got <- delta_eta_c(delta_eta_args(fx, code, own = 123.5))
    expect_identical(got[is_own_row(fx)], rep(123.5, 3))
  }
  expect_identical(delta_eta_c(delta_eta_args(fx, 9L))[!is_own_row(fx)], rep(-Inf, 18))
})

test_that("a missing group contribution subtracts nothing", {
  # A caller that keeps group 1's share out of M0 passes no contribution for
  # it; exchanges that touch group 1 then see the same updated matrix.
  fx <- grouped_fixture()
  without <- fx
  without$contributions[1] <- list(NULL)
  without$M0 <- fx$M0 - fx$contributions[[1]]
  touches_group_1 <- outer(fx$grp[fx$idx] == 1, fx$grp == 1, `|`)
  for (code in c(1L, 3L)) {
    got <- delta_eta_c(delta_eta_args(without, code))
    expect_equal(got[touches_group_1],
                 delta_eta_c(delta_eta_args(fx, code))[touches_group_1],
                 tolerance = 1e-12)
  }
})

test_that("replacing a point by a copy of itself leaves the design unchanged", {
  X <- grouped_fixture()$X
  X[2, ] <- X[1, ]  # candidates 1 and 2 agree, both in group 1
  fx <- grouped_fixture(X = X)
  t <- which(fx$idx == 1L)
  for (code in 0:4)
    expect_equal(delta_eta_c(delta_eta_args(fx, code))[t, 2],
                 criterion_value(fx$M0, X, code), tolerance = 1e-12)
})

test_that("an information matrix that is not positive definite gives the fallback", {
  fx <- grouped_fixture()
  fx$weights <- lapply(fx$weights, function(A) if (is.null(A)) NULL else 0 * A)
  fx$contributions <- lapply(fx$contributions, function(C) NULL)
  fx$M0 <- matrix(0, 3, 3)
  fallback <- c(Inf, Inf, -Inf, 0, Inf)
  for (code in 0:4) {
    got <- delta_eta_c(delta_eta_args(fx, code))
    expect_identical(got[!is_own_row(fx)], rep(fallback[code + 1], 18))
  }
})

test_that("malformed arguments of delta_eta give R errors", {
  fx <- grouped_fixture()
  good <- delta_eta_args(fx, 2L)
  replace_args <- function(...) {
    args <- good
    args[...names()] <- list(...)
    args
  }
  set_element <- function(name, at, value) {
    args <- good
    args[[name]][at] <- list(value)
    args
  }
  cases <- list(
    list(replace_args(idx = c(3, 4, 1)), "'idx' must be an integer vector"),
    list(replace_args(idx = c(3L, 8L, 1L)), "'idx' entry 2 is out of range"),
    list(replace_args(idx = c(3L, NA, 1L)), "'idx' entry 2 is NA"),
    list(replace_args(X = as.vector(fx$X)), "'X' must be a double matrix"),
    list(replace_args(M0 = diag(2)), "'M0' must be a 3 x 3 matrix"),
    list(replace_args(pos = c(1L, 1L)), "'pos' must have 3 entries"),
    list(replace_args(pos = c(1L, 1L, 3L)), "'pos' entry 3 is 3, but the design matrix of group 1 has 2 rows"),
    list(replace_args(pos = c(0L, 1L, 2L)), "'pos' entry 1 is out of range"),
    list(replace_args(code = 2), "'code' must be an integer vector"),
    list(replace_args(own_value = 1L), "'own_value' must be a double vector"),
    list(replace_args(grp = c(1L, 1L, 1L, 2L, 2L, 3L, 4L)), "'grp' entry 7 is out of range"),
    list(replace_args(grp = c(1L, 1L, 1L, 2L, 2L, 3L)), "'grp' must have 7 entries"),
    list(replace_args(weights = fx$weights[-9]), "'weights' must have 9 elements"),
    list(replace_args(contributions = fx$contributions[1:2]), "'contributions' must have 3 elements"),
    list(replace_args(group_designs = fx$X), "'group_designs' must be a list"),
    list(set_element("group_designs", 1, fx$designs[[1]][, 1:2]),
         "'group_designs\\[\\[1\\]\\]' must be a matrix with 3 columns"),
    list(set_element("group_designs", 2, NULL), "group 2 holds design points"),
    list(set_element("contributions", 2, diag(2)), "'contributions\\[\\[2\\]\\]' must be a 3 x 3"),
    list(set_element("weights", 1, diag(3)), "weights\\[\\[1\\]\\] \\(group 1, current\\)"),
    list(set_element("weights", 8, diag(2)), "weights\\[\\[8\\]\\] \\(group 3, one point larger\\)"),
    list(set_element("weights", 3, diag(2)), "weights\\[\\[3\\]\\] \\(group 1, one point smaller\\)"),
    list(set_element("weights", 5, NULL), "weights\\[\\[5\\]\\].*must be a double matrix")
  )
  for (case in cases)
    expect_error(delta_eta_c(case[[1]]), case[[2]], label = case[[2]])
})
