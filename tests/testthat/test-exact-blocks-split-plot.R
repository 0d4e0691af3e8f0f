# Split-plot designs: whole plots keep one setting of the hard-to-change
# factors, each plot has its own random effect. The checks rebuild
# X'V^-1X run by run and search every design of tiny problems.

# w hard to change (two levels), x easy (three levels); p = 5.
tiny_split <- function(scale = rep(1, 5)) {
  cand <- candidate_grid(w = c(-1, 1), x = 3)
  X <- sweep(model_matrix(~ w + x + I(x^2) + w:x, cand), 2, scale, `*`)
  list(cand = cand, X = X)
}

# Every content of one whole plot of `size` runs: a level of w and a
# multiset of candidates at that level.
plot_options <- function(cand, size) {
  do.call(rbind, lapply(unique(cand$w), function(level) {
    at <- which(cand$w == level)
    m <- multisets(length(at), size)
    matrix(at[m], nrow(m))
  }))
}

test_that("split-plot designs reach the brute-force optimum from several starts", {
  cases <- data.frame(sizes = I(list(c(2, 2, 2), c(2, 2, 2), c(3, 3), c(2, 4), c(2, 2, 2))),
                      eta = c(1, 1, 2, 0.5, 1), criterion = c("D", "A", "D", "A", "D"),
                      scaled = c(FALSE, FALSE, FALSE, FALSE, TRUE))
  for (k in seq_len(nrow(cases))) {
    case <- cases[k, ]
    sizes <- case$sizes[[1]]
    ts <- tiny_split(if (case$scaled) c(1, 1e-8, 1e8, 1e-16, 1e4) else rep(1, 5))
    options <- lapply(sizes, function(s) plot_options(ts$cand, s))
    best <- brute_best(ts$X, options, sizes, "random", case$eta, case$criterion)
    for (seed in 1:3) {
      set.seed(seed)
      d <- exact_design(ts$X, ts$cand, n = 6, criterion = case$criterion,
                        whole_plot_sizes = sizes, hard_to_change = "w", eta = case$eta,
                        restarts = 4)
      info <- paste("case", k, "seed", seed)
      expect_equal(d$value, best, tolerance = 1e-9, info = info)
      expect_identical(d$status, "converged", info = info)
      expect_identical(as.vector(table(d$design$whole_plot)), as.integer(sizes), info = info)
    }
  }
})

test_that("whole plots keep one hard-to-change setting and the information is X'V^-1X", {
  cand <- candidate_grid(temp = c(150, 175, 200), gas = c(1e-8, 2e-8, 3e-8), speed = c(1e8, 2e8))
  model <- ~ temp + gas + speed + I(gas^2) + temp:gas + I(temp^2)
  X <- model_matrix(model, cand)
  cases <- data.frame(plots = c(4, 5, 3), htc = I(list("temp", c("temp", "speed"), "gas")),
                      eta = c(1, 0.2, 10), criterion = c("D", "A", "D"))
  for (k in seq_len(nrow(cases))) {
    case <- cases[k, ]
    set.seed(k)
    d <- exact_design(model, cand, n = 15, criterion = case$criterion, whole_plots = case$plots,
                      hard_to_change = case$htc[[1]], eta = case$eta, restarts = 2)
    runs <- d$design
    info <- paste("case", k)
    settings <- unique(runs[c("whole_plot", case$htc[[1]])])
    expect_false(anyDuplicated(settings$whole_plot) > 0, info = info)
    expect_identical(d$eta, case$eta, info = info)
    expect_null(d$block_effects, info = info)
    M <- info_random(X[runs$row, ], runs$whole_plot, case$eta)
    s <- sqrt(diag(M))
    expect_equal(unname(d$information / outer(s, s)), unname(M / outer(s, s)), tolerance = 1e-8,
                 info = info)
    expect_equal(d$value, plain_value(M, case$criterion, 15), tolerance = 1e-7, info = info)
  }
})

test_that("two whole plots at the same setting are two independent plots", {
  ts <- tiny_split()
  set.seed(3)
  d <- exact_design(ts$X, ts$cand, n = 8, whole_plots = 4, hard_to_change = "w", eta = 3)
  runs <- d$design
  expect_gt(anyDuplicated(unique(runs[c("whole_plot", "w")])$w), 0)  # a setting repeats
  M <- info_random(ts$X[runs$row, ], runs$whole_plot, 3)
  by_level <- info_random(ts$X[runs$row, ], runs$w, 3)
  expect_equal(unname(d$information), unname(M), tolerance = 1e-10)
  expect_gt(max(abs(M - by_level)), 1e-3)
})

# Every design one move away: a run to another candidate at its plot's
# setting, a plot to the other setting of w with the runs keeping x, and
# two runs of different plots trading their x.
split_neighbours <- function(rows, plot, cand) {
  key <- function(w, x) which(cand$w == w & cand$x == x)
  out <- list()
  for (t in seq_along(rows)) for (i in which(cand$w == cand$w[rows[t]])) if (i != rows[t]) {
    r <- rows; r[t] <- i; out[[length(out) + 1]] <- r
  }
  for (g in unique(plot)) {
    r <- rows
    members <- which(plot == g)
    r[members] <- vapply(members, function(t) key(-cand$w[rows[t]], cand$x[rows[t]]), 1L)
    out[[length(out) + 1]] <- r
  }
  for (t in seq_along(rows)) for (u in seq_along(rows)) if (plot[t] < plot[u]) {
    r <- rows
    r[t] <- key(cand$w[rows[t]], cand$x[rows[u]])
    r[u] <- key(cand$w[rows[u]], cand$x[rows[t]])
    out[[length(out) + 1]] <- r
  }
  out
}

test_that("a converged split-plot design has no improving move left", {
  ts <- tiny_split()
  for (criterion in c("D", "A")) {
    set.seed(8)
    d <- exact_design(ts$X, ts$cand, n = 12, criterion = criterion, whole_plots = 4,
                      hard_to_change = "w", eta = 1.5, restarts = 1)
    expect_identical(d$status, "converged")
    runs <- d$design
    own <- plain_value(info_random(ts$X[runs$row, ], runs$whole_plot, 1.5), criterion, 12)
    expect_equal(own, d$value, tolerance = 1e-10)
    better <- vapply(split_neighbours(runs$row, runs$whole_plot, ts$cand), function(r) {
      M <- info_random(ts$X[r, ], runs$whole_plot, 1.5)
      !is.null(scaled_inverse(M)) && plain_value(M, criterion, 12) > own * (1 + 1e-8)
    }, logical(1))
    expect_false(any(better), info = criterion)
  }
})
