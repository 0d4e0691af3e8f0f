// Registration of the .Call routines, and the stubs that stand for the
// HiGHS back end, which this build does not include.
#include "quorvel.h"

#define CALLDEF(name, n) {#name, (DL_FUNC)&name, n}

// Order and argument counts are part of the interface with the R code.
static const R_CallMethodDef call_methods[] = {
    CALLDEF(R_scs_solve, 14),
    CALLDEF(dist_impl, 3),
    CALLDEF(delta_min_impl, 2),
    CALLDEF(rank1_update, 3),
    CALLDEF(d_delta, 3),
    CALLDEF(a_delta, 3),
    CALLDEF(i_delta, 5),
    CALLDEF(g_delta, 4),
    CALLDEF(alias_delta, 4),
    CALLDEF(delta_eta, 10),
    CALLDEF(crit_impl, 5),
    CALLDEF(R_highs_solve, 14),
    CALLDEF(R_highs_available, 1),
    CALLDEF(first_order_impl, 8),
    CALLDEF(variance_terms, 3),
    CALLDEF(variance_terms_update, 6),
    CALLDEF(candidate_clusters, 2),
    CALLDEF(coarse_gain_bound, 2),
    CALLDEF(screen_candidates, 9),
    CALLDEF(interior_point_impl, 12),
    CALLDEF(coord_rows, 2),
    CALLDEF(coord_pass, 7),
    CALLDEF(averaged_kernel, 5),
    CALLDEF(largest_quadratic_row, 3),
    CALLDEF(exchange_impl, 7),
    CALLDEF(layout_point_move, 9),
    CALLDEF(branch_bound_impl, 12),
    CALLDEF(bernstein_bound, 8),
    CALLDEF(layout_swap_scores, 7),
    CALLDEF(cone_program_impl, 7),
    {nullptr, nullptr, 0}};

extern "C" SEXP R_highs_available(SEXP) { return Rf_ScalarLogical(FALSE); }

extern "C" SEXP R_highs_solve(SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP,
                              SEXP, SEXP, SEXP, SEXP, SEXP, SEXP) {
  return R_NilValue;
}

extern "C" void R_init_quorvel(DllInfo *dll) {
  R_registerRoutines(dll, nullptr, call_methods, nullptr, nullptr);
  R_useDynamicSymbols(dll, FALSE);
}
