// cone_program_impl: a general conic program for SCS, with zero-cone rows
// and second-order cones only,
//   min c'x  s.t.  A x + s = b,  s in {0}^z x Q^{q_1} x ... x Q^{q_k},
// A sparse in compressed columns. It serves programs built in R, such as the
// second-order-cone form of c- and L-optimality (Sagnol 2011, J. Statist.
// Plann. Inference 141), whose dual variables are the certificate's Z.
//
// Every argument is checked before any memory is taken; the C records then
// live on the C heap under R_UnwindProtect, whose cleanup frees them after
// a normal return and when an R error or interrupt unwinds the body. No
// object with a destructor lives in a frame that an R error can leave.
#include <math.h>
#include <stdlib.h>

#include <R_ext/Utils.h>

#include "quorvel.h"

#ifdef QUORVEL_HAVE_SCS
#include "ctrlc.h"
#endif

// Arguments, in .Call order.
struct ConeArgs {
  SEXP Ax, Ai, Ap, b, c, cones, settings;
  // check_cone_args fills these counts: m is the length of b, n the length of c, nnz the last
  // column start, zero the zero-cone rows, and n_soc the number of second-order cones.
  int m, n, nnz, zero, n_soc;
};

// Rejects non-doubles, NA, NaN, infinities and any entry above 1e150 in magnitude; the error gives
// the entry's 1-based position.
static void check_real_vector(SEXP v, const char *name) {
  if (TYPEOF(v) != REALSXP) Rf_error("'%s' must be a double vector", name);
  const double *x = REAL(v);
  for (R_xlen_t e = 0; e < XLENGTH(v); e++)
    if (!R_FINITE(x[e]) || fabs(x[e]) > 1e150)
      Rf_error("'%s' entry %ld is not finite or too large (%g)", name, (long)(e + 1), x[e]);
}

// Raises every argument error before anything is allocated, so an Rf_error here leaves nothing on
// the C heap to free.
static void check_cone_args(ConeArgs *a) {
  if (TYPEOF(a->Ai) != INTSXP) Rf_error("'Ai' must be an integer vector");
  if (TYPEOF(a->Ap) != INTSXP) Rf_error("'Ap' must be an integer vector");
  if (TYPEOF(a->cones) != INTSXP) Rf_error("'cones' must be an integer vector");
  check_real_vector(a->Ax, "Ax");
  check_real_vector(a->b, "b");
  check_real_vector(a->c, "c");
  if (TYPEOF(a->settings) != REALSXP || XLENGTH(a->settings) != 5)
    Rf_error("'settings' must be a double vector of length 5 "
             "(max_iters, eps_abs, eps_rel, time_limit, verbose)");
  if (XLENGTH(a->b) < 1 || XLENGTH(a->b) > 100000000)
    Rf_error("'b' must have between 1 and 1e8 entries (one per row of A)");
  if (XLENGTH(a->c) < 1 || XLENGTH(a->c) > 100000000)
    Rf_error("'c' must have between 1 and 1e8 entries (one per column of A)");
  a->m = (int)XLENGTH(a->b);
  a->n = (int)XLENGTH(a->c);
  // A column j owns entries Ap[j] to Ap[j+1]-1, so n columns need n + 1 starts.
  if (XLENGTH(a->Ap) != (R_xlen_t)a->n + 1)
    Rf_error("'Ap' must have one entry more than 'c' (%d), not %ld", a->n + 1,
             (long)XLENGTH(a->Ap));
  if (XLENGTH(a->Ai) != XLENGTH(a->Ax))
    Rf_error("'Ai' and 'Ax' must have the same length");
  const int *p = INTEGER(a->Ap);
  const int *i = INTEGER(a->Ai);
  if (p[0] != 0) Rf_error("'Ap' must start at 0");
  // Since Ap[0] is already known to be 0, a non-decreasing Ap makes every column's range valid.
  for (int j = 0; j < a->n; j++)
    if (p[j + 1] == NA_INTEGER || p[j + 1] < p[j])
      Rf_error("'Ap' must be non-decreasing (entry %d)", j + 2);
  // The last start must equal the entry count, so every entry of Ai and Ax belongs to some column.
  if ((R_xlen_t)p[a->n] != XLENGTH(a->Ai))
    Rf_error("'Ap' must end at the length of 'Ai' (%ld), not %d", (long)XLENGTH(a->Ai),
             p[a->n]);
  a->nnz = p[a->n];
  for (int j = 0; j < a->n; j++)
    for (int k = p[j]; k < p[j + 1]; k++) {
      if (i[k] == NA_INTEGER || i[k] < 0 || i[k] >= a->m)
        Rf_error("'Ai' entry %d is not a row of A (0 to %d)", k + 1, a->m - 1);
      // Strictly increasing rows within a column also rule out a duplicated (row, column) entry.
      if (k > p[j] && i[k] <= i[k - 1])
        Rf_error("'Ai' must increase within each column (entry %d)", k + 1);
    }
  const R_xlen_t nc = XLENGTH(a->cones);
  if (nc < 1) Rf_error("'cones' must give the zero-cone row count first");
  const int *q = INTEGER(a->cones);
  if (q[0] == NA_INTEGER || q[0] < 0) Rf_error("'cones' entry 1 (zero rows) must be >= 0");
  // The sum is kept in long long, and the loop stops as soon as it passes m, so adding sizes up to
  // INT_MAX cannot overflow. For example, with m = 5, cones = (2, 3) covers 2 + 3 = 5 rows and
  // passes, while (2, 2) covers 4 and fails.
  long long rows = q[0];
  for (R_xlen_t k = 1; k < nc; k++) {
    if (q[k] == NA_INTEGER || q[k] < 1)
      Rf_error("'cones' entry %ld (a second-order cone's size) must be >= 1", (long)(k + 1));
    rows += q[k];
    if (rows > a->m) break;
  }
  if (rows != a->m)
    Rf_error("'cones' must cover the %d rows of A exactly", a->m);
  a->zero = q[0];
  a->n_soc = (int)(nc - 1);
  const double *s = REAL(a->settings);
  // The negated tests also reject NaN, since every comparison with NaN is false.
  if (!(s[0] >= 1 && s[0] <= 1e8 && s[0] == floor(s[0])))
    Rf_error("'settings' entry 1 (max_iters) must be a whole number in [1, 1e8]");
  if (!(s[1] > 0 && s[1] < 1) || !(s[2] > 0 && s[2] < 1))
    Rf_error("'settings' entries 2 and 3 (eps_abs, eps_rel) must lie in (0, 1)");
  if (!(s[3] >= 0 && s[3] <= 1e7))
    Rf_error("'settings' entry 4 (time_limit, seconds; 0 for none) must lie in [0, 1e7]");
  if (!(s[4] == 0 || s[4] == 1)) Rf_error("'settings' entry 5 (verbose) must be 0 or 1");
}

#ifdef QUORVEL_HAVE_SCS

// The pointers start null and cone_body fills them one by one, so cone_cleanup frees only what
// exists. rejected records that scs_init returned no workspace.
struct ConeRun {
  ConeArgs *args;
  ScsData *data;
  ScsMatrix *A;
  ScsCone *cone;
  ScsSettings *settings;
  ScsSolution *solution;
  ScsInfo *info;
  ScsWork *work;
  bool rejected;
};

// Runs after cone_body both on a normal return (jump FALSE) and during an R error or interrupt
// (jump TRUE). The SCS workspace is finished first, and each of our own arrays is freed only
// through a non-null parent record.
static void cone_cleanup(void *data, Rboolean jump) {
  ConeRun *run = (ConeRun *)data;
  if (run->work) scs_finish(run->work);
  if (run->A) {
    free(run->A->x);
    free(run->A->i);
    free(run->A->p);
    free(run->A);
  }
  if (run->data) {
    free(run->data->b);
    free(run->data->c);
    free(run->data);
  }
  if (run->cone) {
    free(run->cone->q);
    free(run->cone);
  }
  if (run->solution) {
    free(run->solution->x);
    free(run->solution->y);
    free(run->solution->s);
    free(run->solution);
  }
  free(run->settings);
  free(run->info);
  if (jump) Rprintf("SCS solver interrupted by user.\n");
}

// A null v gives a vector of NA_REAL instead of reading through the pointer.
static SEXP cone_reals(const double *v, int n) {
  SEXP out = Rf_allocVector(REALSXP, n);
  for (int e = 0; e < n; e++) REAL(out)[e] = v ? v[e] : NA_REAL;
  return out;
}

// The empty string ends the name list for Rf_mkNamed. Each element is stored into the protected
// list as soon as it is built.
static SEXP cone_result(const ConeRun *run) {
  const char *names[] = {"x", "y", "s", "status_val", "status", "iter", "info", ""};
  SEXP out = Rf_protect(Rf_mkNamed(VECSXP, names));
  const ConeArgs *a = run->args;
  SET_VECTOR_ELT(out, 0, cone_reals(run->solution->x, a->n));
  SET_VECTOR_ELT(out, 1, cone_reals(run->solution->y, a->m));
  SET_VECTOR_ELT(out, 2, cone_reals(run->solution->s, a->m));
  SET_VECTOR_ELT(out, 3, Rf_ScalarInteger(run->info->status_val));
  SET_VECTOR_ELT(out, 4, Rf_mkString(run->info->status));
  SET_VECTOR_ELT(out, 5, Rf_ScalarInteger(run->info->iter));
  // info is ordered as pobj, dobj, res_pri, res_dual, gap, setup_time, solve_time.
  const double info[7] = {run->info->pobj,    run->info->dobj, run->info->res_pri,
                          run->info->res_dual, run->info->gap,  run->info->setup_time,
                          run->info->solve_time};
  SET_VECTOR_ELT(out, 6, cone_reals(info, 7));
  Rf_unprotect(1);
  return out;
}

static SEXP cone_body(void *data) {
  ConeRun *run = (ConeRun *)data;
  const ConeArgs *a = run->args;
  // Each block is stored in run as soon as it is taken, so an error in a later allocation still
  // lets cone_cleanup free it.
  run->data = (ScsData *)heap_zalloc(1, sizeof(ScsData));
  run->A = (ScsMatrix *)heap_zalloc(1, sizeof(ScsMatrix));
  run->A->x = (scs_float *)heap_zalloc((size_t)a->nnz, sizeof(scs_float));
  run->A->i = (scs_int *)heap_zalloc((size_t)a->nnz, sizeof(scs_int));
  run->A->p = (scs_int *)heap_zalloc((size_t)a->n + 1, sizeof(scs_int));
  run->A->m = a->m;
  run->A->n = a->n;
  const double *Ax = REAL(a->Ax);
  const int *Ai = INTEGER(a->Ai);
  const int *Ap = INTEGER(a->Ap);
  // Copies R's double and int arrays into SCS's own scs_float and scs_int types.
  for (int k = 0; k < a->nnz; k++) {
    run->A->x[k] = Ax[k];
    run->A->i[k] = Ai[k];
  }
  for (int j = 0; j <= a->n; j++) run->A->p[j] = Ap[j];
  run->data->m = a->m;
  run->data->n = a->n;
  run->data->A = run->A;
  run->data->P = nullptr;
  run->data->b = (scs_float *)heap_zalloc((size_t)a->m, sizeof(scs_float));
  run->data->c = (scs_float *)heap_zalloc((size_t)a->n, sizeof(scs_float));
  for (int r = 0; r < a->m; r++) run->data->b[r] = REAL(a->b)[r];
  for (int j = 0; j < a->n; j++) run->data->c[j] = REAL(a->c)[j];

  run->cone = (ScsCone *)heap_zalloc(1, sizeof(ScsCone));
  run->cone->z = a->zero;
  run->cone->qsize = a->n_soc;
  run->cone->q = (scs_int *)heap_zalloc((size_t)a->n_soc, sizeof(scs_int));
  // Entry 0 of cones is the zero-cone row count, so the second-order cone sizes start at entry 1.
  for (int k = 0; k < a->n_soc; k++) run->cone->q[k] = INTEGER(a->cones)[k + 1];

  run->settings = (ScsSettings *)heap_zalloc(1, sizeof(ScsSettings));
  // The settings start from SCS's defaults; only the five checked values, a fixed eps_infeas and
  // the two file names (disabled) are replaced.
  scs_set_default_settings(run->settings);
  const double *s = REAL(a->settings);
  run->settings->max_iters = (scs_int)s[0];
  run->settings->eps_abs = s[1];
  run->settings->eps_rel = s[2];
  run->settings->eps_infeas = 1e-9;
  run->settings->time_limit_secs = s[3];
  run->settings->verbose = (scs_int)s[4];
  run->settings->write_data_filename = nullptr;
  run->settings->log_csv_filename = nullptr;

  run->solution = (ScsSolution *)heap_zalloc(1, sizeof(ScsSolution));
  run->info = (ScsInfo *)heap_zalloc(1, sizeof(ScsInfo));

  // as in solve.cpp: an interrupt while building is taken here, one that
  // scs_init heard is passed on to R
  R_CheckUserInterrupt();
  // On failure this returns R_NilValue instead of erroring, so the error is raised by the caller
  // only after cone_cleanup has freed the C heap.
  run->work = scs_init(run->data, run->cone, run->settings);
  if (!run->work) {
    run->rejected = true;
    return R_NilValue;
  }
  // An interrupt that scs_init noticed is handed to R here, and it unwinds through cone_cleanup.
  if (scs_is_interrupted()) pass_interrupt_to_r();
  // The last argument 0 asks SCS for no warm start.
  scs_solve(run->work, run->solution, run->info, 0);
  return cone_result(run);
}

#endif  // QUORVEL_HAVE_SCS

extern "C" SEXP cone_program_impl(SEXP Ax, SEXP Ai, SEXP Ap, SEXP b, SEXP c, SEXP cones,
                                  SEXP settings) {
  // The counts stay zero until check_cone_args fills them.
  ConeArgs args = {Ax, Ai, Ap, b, c, cones, settings, 0, 0, 0, 0, 0};
  check_cone_args(&args);
#ifdef QUORVEL_HAVE_SCS
  ConeRun run = {&args, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, false};
  // R_UnwindProtect calls cone_cleanup on both paths; after an unwinding cleanup it goes on with
  // R's jump, so nothing below runs.
  SEXP result = R_UnwindProtect(cone_body, &run, cone_cleanup, &run, nullptr);
  // Tested after the cleanup has run, so this Rf_error leaks no C memory.
  if (run.rejected)
    Rf_error("the SCS solver rejected the conic program or could not allocate its "
             "workspace (see its message above)");
  return result;
#else
  // The arguments are still checked first, so bad input gets its own error even without the
  // solver.
  Rf_error("conic programs are not available: this installation of quorvel has no SCS "
           "3.3.1 solver (see the README, 'The SCS solver')");
#endif
}
