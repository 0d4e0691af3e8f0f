# A fixed, quick subset of the fuzz run of `make fuzz`: malformed calls of
# every registered routine, each batch in a child R with a time cap. Every call
# must return a value or stop with an R error; a crash, an abort or a
# time-out fails the test with the call's label and its replay id.

test_that("malformed calls of every routine end in a value or an R error", {
  skip_on_os("windows")
  harness <- normalizePath("fuzz-harness.R")
  source(harness, local = TRUE)
  calls <- fuzz_calls(n_random = 150)
  single <- which(!grepl(" \\+ ", vapply(calls, `[[`, "", "label")))
  huge <- grep("[huge", vapply(calls, `[[`, "", "label"), fixed = TRUE)
  random <- setdiff(seq_along(calls), single)
  chosen <- sort(unique(c(single[seq(1, length(single), by = 10)], huge, random)))
  results <- fuzz_run(calls[chosen], harness, batch_size = 150, jobs = 1)
  expect_setequal(unique(results$routine), c(
    "R_scs_solve", "dist_impl", "delta_min_impl", "rank1_update", "d_delta", "a_delta", "i_delta",
    "g_delta", "alias_delta", "delta_eta", "crit_impl", "R_highs_solve", "R_highs_available",
    "first_order_impl", "variance_terms", "variance_terms_update", "candidate_clusters",
    "coarse_gain_bound", "screen_candidates", "interior_point_impl",
    "coord_rows", "coord_pass", "averaged_kernel",
    "largest_quadratic_row", "exchange_impl", "layout_point_move",
    "branch_bound_impl", "bernstein_bound", "layout_swap_scores", "cone_program_impl"))
  faults <- fuzz_faults(results)
  expect_identical(nrow(faults), 0L,
                   info = paste(sprintf("#%d %s: %s", faults$id, faults$label, faults$outcome),
                                collapse = "\n"))
  expect_gt(sum(startsWith(results$outcome, "error")), 50)
})
