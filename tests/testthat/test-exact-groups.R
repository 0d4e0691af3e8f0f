# Designs in groups: group g with n_g runs X_g adds X_g' V_g^-1 X_g to the
# information matrix, V_g = I + eta J. The checks rebuild that matrix with
# solve() from the reported runs and their groups.

grouped_information <- function(X, rows, group, eta) {
  Reduce(`+`, lapply(split(rows, group[rows]), function(r) {
    V <- diag(length(r)) + eta * matrix(1, length(r), length(r))
    crossprod(X[r, , drop = FALSE], solve(V, X[r, , drop = FALSE]))
  }))
}

independent_value <- function(M, criterion, X) {
  p <- ncol(M)
  switch(criterion,
         D = det(M)^(1 / p),
         A = 1 / sum(diag(solve(M))),
         I = 1 / sum(diag(solve(M, crossprod(X) / nrow(X)))),
         G = 1 / max(rowSums((X %*% solve(M)) * X)),
         alias = { R <- abs(cov2cor(M)); 1 - mean(R[upper.tri(R)]) })
}

# A split-plot layout: the hard-to-change factor w sets the whole plot
# (three levels, each a group), x varies within it; the third level of w
# has a single candidate, so groups of one point and empty groups occur.
split_plot <- function() {
  cand <- rbind(candidate_grid(w = c(-1, 0), x = 5), data.frame(w = 1, x = 0))
  list(cand = cand, model = ~ w + x + I(x^2) + w:x, groups = c("a", "b")[1 + (cand$w == 0)],
       X = model_matrix(~ w + x + I(x^2) + w:x, cand))
}

test_that("the reported criterion equals the one rebuilt from the groups", {
  sp <- split_plot()
  sp$groups[sp$cand$w == 1] <- "c"
  for (criterion in c("D", "A", "I", "G", "alias")) for (eta in c(0.5, 3)) {
    set.seed(2)
    d <- exact_design(sp$model, sp$cand, n = 8, criterion = criterion, groups = sp$groups,
                      eta = eta, restarts = 3)
    M <- grouped_information(sp$X, d$rows, sp$groups, eta)
    info <- paste(criterion, eta)
    expect_equal(unname(d$information), unname(M), tolerance = 1e-10, info = info)
    expect_equal(d$value, independent_value(M / 8, criterion, sp$X), tolerance = 1e-9,
                 info = info)
    expect_identical(d$design$group, sp$groups[d$design$row], info = info)
    expect_true(all(diff(d$trace) >= -1e-12 * abs(d$value)), info = info)
  }
})

test_that("with eta = 0 the groups do not matter", {
  sp <- split_plot()
  start <- c(1, 3, 5, 6, 8, 10, 11, 11)
  for (criterion in c("D", "A", "G")) {
    plain <- exact_design(sp$model, sp$cand, n = 8, criterion = criterion, start = start,
                          restarts = 1)
    grouped <- exact_design(sp$model, sp$cand, n = 8, criterion = criterion, start = start,
                            restarts = 1, groups = sp$groups, eta = 0)
    expect_equal(grouped$value, plain$value, tolerance = 1e-10, info = criterion)
  }
})

test_that("a grouped design is at least as good as every single exchange from it", {
  sp <- split_plot()
  eta <- 2
  set.seed(4)
  d <- exact_design(sp$model, sp$cand, n = 6, groups = sp$groups, eta = eta, restarts = 2)
  best <- d$value
  for (t in seq_along(d$rows)) for (i in seq_len(nrow(sp$X))) {
    rows <- d$rows
    rows[t] <- i
    M <- grouped_information(sp$X, rows, sp$groups, eta) / 6
    expect_lte(independent_value(M, "D", sp$X), best * (1 + 1e-9))
  }
})

test_that("groups and eta are checked", {
  sp <- split_plot()
  expect_error(exact_design(sp$model, sp$cand, n = 6, groups = sp$groups[-1]),
               "'groups' must be a vector with one group label per candidate \\(11\\)")
  g <- sp$groups
  g[4] <- NA
  expect_error(exact_design(sp$model, sp$cand, n = 6, groups = g),
               "'groups' must not contain NA \\(entry 4\\)")
  expect_error(exact_design(sp$model, sp$cand, n = 6, groups = sp$groups, eta = -1),
               "'eta' must be in \\[0, Inf\\]")
  expect_error(exact_design(sp$model, sp$cand, n = 6, groups = sp$groups, eta = NA_real_),
               "'eta' must be a number")
  expect_error(exact_design(sp$model, sp$cand, n = 6, "A", H = c(0, 1, 0, 0, 0),
                            groups = sp$groups),
               "designs in groups with the A criterion need a positive definite H H'")
})
