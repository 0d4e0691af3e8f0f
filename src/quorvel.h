// The one private header of quorvel's native core: shared constants, the
// routine prototypes and the criterion worker.
#ifndef QUORVEL_H
#define QUORVEL_H

#include "lapack.h"  // first: it fixes how R's headers declare the Fortran calls

#define R_NO_REMAP
#include <Rinternals.h>
#include <R_ext/Rdynload.h>

#include "args.h"

// Criterion codes, one numbering for every routine.
enum CriterionCode { CRIT_A = 0, CRIT_I = 1, CRIT_D = 2, CRIT_G = 3, CRIT_ALIAS = 4 };

// 2^-52: floor of the Cholesky diagonal in the D value, smallest diagonal the
// alias measure accepts, smallest denominator of the rank-one update.
constexpr double kFloor = 2.220446049250313e-16;

// A design point whose variance is 1 would make the exchange formulas divide
// by zero; within 1e-8 of 1 it is taken as 0.99999999.
static inline double leverage_guard(double s) {
  return (s - 1.0 < 1e-8 && 1.0 - s < 1e-8) ? 0.99999999 : s;
}

extern "C" {

// Criterion value of the p x p information matrix M (see criteria.cpp).
double crit_internal(const double *M, const double *X, const double *W, int p,
                     int n, int code, int flag);

// .Call routines, in the order of the registration table.
SEXP dist_impl(SEXP A, SEXP B, SEXP skip);
SEXP delta_min_impl(SEXP D, SEXP s);
SEXP rank1_update(SEXP Minv, SEXP x, SEXP a);
SEXP d_delta(SEXP idx, SEXP X, SEXP Minv);
SEXP a_delta(SEXP idx, SEXP X, SEXP Minv);
SEXP i_delta(SEXP idx, SEXP X, SEXP W, SEXP unused, SEXP Minv);
SEXP g_delta(SEXP idx, SEXP X, SEXP unused, SEXP Minv);
SEXP alias_delta(SEXP idx, SEXP X, SEXP R, SEXP T);
SEXP delta_eta(SEXP idx, SEXP X, SEXP M0, SEXP pos, SEXP code, SEXP own_value,
               SEXP grp, SEXP weights, SEXP group_designs, SEXP contributions);
SEXP crit_impl(SEXP M, SEXP X, SEXP W, SEXP code, SEXP flag);
SEXP R_highs_solve(SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP,
                   SEXP, SEXP, SEXP, SEXP);
SEXP R_highs_available(SEXP);

void R_init_quorvel(DllInfo *dll);

}  // extern "C"

// The alias measure of a p x p matrix B (diagonal and lower triangle read):
// +Inf when a diagonal entry is below kFloor, else the mean absolute
// correlation over all parameter pairs. The thresholded variant skips pairs
// whose threshold T[j, i] is +Inf and sums only the excess over T[j, i].
bool alias_has_tiny_diagonal(const double *B, int p);
double alias_measure(const double *B, int p);
double alias_measure_thresholded(const double *B, const double *T, int p);

#endif
