# Designs in blocks: the search against brute force over every design of
# tiny problems, the reported information against indicator columns and
# X'V^-1 X rebuilt from the runs, and the claims of the result.

# Six candidates: x1 at three levels, x2 at two; p = 4.
tiny_blocks <- function(scale = c(1, 1, 1, 1)) {
  cand <- candidate_grid(x1 = 3, x2 = 2)
  X <- sweep(model_matrix(~ x1 + x2 + I(x1^2), cand), 2, scale, `*`)
  list(cand = cand, X = X)
}

test_that("blocked designs reach the brute-force optimum from several starts", {
  cases <- data.frame(
    sizes = I(list(c(3, 3), c(3, 3), c(3, 3), c(2, 4), c(3, 3), c(3, 3))),
    effects = c("fixed", "fixed", "random", "fixed", "random", "fixed"),
    eta = c(NA, NA, 1, NA, 5, NA),
    criterion = c("D", "A", "D", "D", "A", "D"),
    scaled = c(FALSE, FALSE, FALSE, FALSE, FALSE, TRUE))
  for (k in seq_len(nrow(cases))) {
    case <- cases[k, ]
    sizes <- case$sizes[[1]]
    tb <- tiny_blocks(if (case$scaled) c(1, 1e8, 1e-8, 1e3) else rep(1, 4))
    options <- lapply(sizes, function(s) multisets(6, s))
    best <- brute_best(tb$X, options, sizes, case$effects, case$eta, case$criterion)
    for (seed in 1:3) {
      set.seed(seed)
      args <- list(tb$X, tb$cand, n = 6, criterion = case$criterion, blocks = sizes,
                   block_effects = case$effects, restarts = 4)
      if (!is.na(case$eta)) args$eta <- case$eta
      d <- do.call(exact_design, args)
      info <- paste("case", k, "seed", seed)
      expect_equal(d$value, best, tolerance = 1e-9, info = info)
      expect_identical(d$status, "converged", info = info)
      expect_identical(as.vector(table(d$design$block)), as.integer(sizes), info = info)
    }
  }
})

test_that("the information of a blocked design equals the one rebuilt from its runs", {
  cand <- candidate_grid(temp = c(150, 175, 200), dose = c(1e-8, 2e-8, 3e-8), load = c(1e8, 3e8))
  model <- ~ temp + dose + load + I(dose^2) + temp:load
  X <- model_matrix(model, cand)
  cases <- data.frame(blocks = I(list(3, c(4, 5, 3), 2)), effects = c("fixed", "random", "random"),
                      eta = c(NA, 0.5, 20), criterion = c("D", "D", "A"))
  for (k in seq_len(nrow(cases))) {
    case <- cases[k, ]
    set.seed(k)
    args <- list(model, cand, n = 12, criterion = case$criterion, blocks = case$blocks[[1]],
                 block_effects = case$effects, restarts = 2)
    if (!is.na(case$eta)) args$eta <- case$eta
    d <- do.call(exact_design, args)
    runs <- d$design
    expect_identical(d$block_effects, case$effects)
    expect_identical(d$eta, if (case$effects == "random") case$eta)
    M <- layout_info(X[runs$row, ], runs$block, case$effects, case$eta)
    s <- sqrt(diag(M))
    expect_equal(unname(d$information / outer(s, s)), unname(M / outer(s, s)), tolerance = 1e-8,
                 info = paste("case", k))
    expect_equal(d$value, plain_value(M, case$criterion, 12), tolerance = 1e-7,
                 info = paste("case", k))
    expect_equal(sort(runs$row), d$rows)
  }
})

test_that("random blocks with eta = 0 are the unblocked design", {
  tb <- tiny_blocks()
  best <- brute_best(tb$X, list(multisets(6, 6)), 6, "none", NA, "D")
  set.seed(5)
  d0 <- exact_design(tb$X, tb$cand, n = 6, blocks = c(3, 3), block_effects = "random", eta = 0,
                     restarts = 4)
  plain <- exact_design(tb$X, tb$cand, n = 6, restarts = 4)
  expect_equal(unname(d0$information), unname(crossprod(tb$X[d0$rows, ])), tolerance = 1e-12)
  expect_equal(d0$value, best, tolerance = 1e-9)
  expect_equal(d0$value, plain$value, tolerance = 1e-9)
})

# Every design one move away from `d`: one run to another candidate in its
# block, or two runs of different blocks trading points.
block_neighbours <- function(rows, block, N) {
  out <- list()
  for (t in seq_along(rows)) for (i in setdiff(seq_len(N), rows[t])) {
    r <- rows
    r[t] <- i
    out[[length(out) + 1]] <- r
  }
  for (t in seq_along(rows)) for (u in seq_along(rows)) if (block[t] < block[u]) {
    r <- rows
    r[c(t, u)] <- rows[c(u, t)]
    out[[length(out) + 1]] <- r
  }
  out
}

test_that("a converged blocked design has no improving move left", {
  cand <- candidate_grid(x1 = 3, x2 = 3)
  X <- model_matrix(~ (x1 + x2)^2 + I(x1^2), cand)
  for (effects in c("fixed", "random")) for (criterion in c("D", "A")) {
    set.seed(11)
    args <- list(X, cand, n = 9, criterion = criterion, blocks = 3, block_effects = effects,
                 restarts = 1)
    if (effects == "random") args$eta <- 2
    d <- do.call(exact_design, args)
    expect_identical(d$status, "converged")
    runs <- d$design
    own <- plain_value(layout_info(X[runs$row, ], runs$block, effects, 2), criterion, 9)
    expect_equal(own, d$value, tolerance = 1e-10)
    better <- vapply(block_neighbours(runs$row, runs$block, nrow(X)), function(r) {
      M <- layout_info(X[r, ], runs$block, effects, 2)
      if (is.null(M) || is.null(scaled_inverse(M))) return(FALSE)
      plain_value(M, criterion, 9) > own * (1 + 1e-8)
    }, logical(1))
    expect_false(any(better), info = paste(effects, criterion))
  }
})
