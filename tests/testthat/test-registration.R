registered <- function() {
  routines <- getDLLRegisteredRoutines("quorvel")$.Call
  vapply(routines, function(r) r$numParameters, integer(1))
}

test_that("the routine table lists the routines and argument counts in order", {
  expect_identical(registered(), c(
    R_scs_solve = 14L, dist_impl = 3L, delta_min_impl = 2L, rank1_update = 3L,
    d_delta = 3L, a_delta = 3L, i_delta = 5L, g_delta = 4L, alias_delta = 4L,
    delta_eta = 10L, crit_impl = 5L, R_highs_solve = 14L, R_highs_available = 1L,
    first_order_impl = 8L, variance_terms = 3L, variance_terms_update = 6L,
    candidate_clusters = 2L, coarse_gain_bound = 2L, screen_candidates = 9L,
    interior_point_impl = 12L, coord_rows = 2L, coord_pass = 7L,
    averaged_kernel = 5L, largest_quadratic_row = 3L, exchange_impl = 7L,
    layout_point_move = 9L, branch_bound_impl = 12L, bernstein_bound = 8L,
    layout_swap_scores = 7L, cone_program_impl = 7L))
  routines <- getDLLRegisteredRoutines("quorvel")
  expect_length(routines$.C, 0)
  expect_length(routines$.Fortran, 0)
  expect_length(routines$.External, 0)
})

test_that("only registered names can be called, and only with their argument count", {
  # exported C symbols that are not in the table are not found: dynamic lookup is off
  expect_error(.Call("crit_internal", PACKAGE = "quorvel"), "not available")
  expect_error(.Call("R_init_quorvel", NULL, PACKAGE = "quorvel"), "not available")
  expect_error(.Call("no_such_routine", PACKAGE = "quorvel"), "not available")
  expect_error(.Call("crit_impl", diag(2), NULL, NULL, 2L, PACKAGE = "quorvel"),
               "Incorrect number of arguments")
  expect_error(.Call("R_highs_available", PACKAGE = "quorvel"),
               "Incorrect number of arguments")
})

test_that("the HiGHS stubs answer that the back end is absent", {
  expect_identical(.Call("R_highs_available", NULL, PACKAGE = "quorvel"), FALSE)
  expect_identical(.Call("R_highs_available", list(1, "a"), PACKAGE = "quorvel"), FALSE)
  nulls <- rep(list(NULL), 14)
  expect_null(do.call(.Call, c(list("R_highs_solve"), nulls, PACKAGE = "quorvel")))
  anything <- list(matrix(1, 2, 2), 1:3, "x", list(), NA, TRUE, 2.5, NULL, NULL,
                   diag(2), NULL, list(1), 1:8, as.numeric(1:11))
  expect_null(do.call(.Call, c(list("R_highs_solve"), anything, PACKAGE = "quorvel")))
})
