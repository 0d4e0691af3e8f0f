// R_scs_solve: an optimal approximate design as the solution of a conic
// program. The arguments are checked, the program is sized and built into
// records on the C heap, handed to SCS, and the weights come back with their
// criterion value and the solver's report.
//
// The records belong to the solve context for one call. The body runs under
// R_UnwindProtect, whose cleanup frees every record after a normal return
// and also when an R error or interrupt unwinds the body.
#include <signal.h>
#include <stdlib.h>

#include <R_ext/Utils.h>

#include "quorvel.h"

#ifdef QUORVEL_HAVE_SCS
#include "ctrlc.h"

// What the protected body and the cleanup share: the context, and whether
// the solver refused the problem (reported after the cleanup has run, so
// that the error does not unwind through freed records).
struct SolveRun {
  SolveContext ctx;
  bool rejected;
};

void *heap_zalloc(size_t count, size_t size) {
  void *block = calloc(count > 0 ? count : 1, size);
  if (!block)
    Rf_error("cannot allocate %.0f bytes for the conic program", (double)count * size);
  return block;
}

static void free_records(SolveContext *ctx) {
  if (ctx->data) {
    free(ctx->data->b);
    free(ctx->data->c);
    if (ctx->data->A) {
      free(ctx->data->A->x);
      free(ctx->data->A->i);
      free(ctx->data->A->p);
      free(ctx->data->A);
    }
    free(ctx->data);
  }
  if (ctx->cone) {
    free(ctx->cone->q);
    free(ctx->cone->d);
    free(ctx->cone);
  }
  free(ctx->info);
  free(ctx->settings);
  if (ctx->solution) {
    free(ctx->solution->x);  // the driver's warm start or the solver's own
    free(ctx->solution->y);
    free(ctx->solution->s);
    free(ctx->solution);
  }
  if (ctx->work) scs_finish(ctx->work);
}

static void solve_cleanup(void *data, Rboolean jump) {
  free_records(&((SolveRun *)data)->ctx);
  if (jump) Rprintf("SCS solver interrupted by user.\n");
}

// Element by element: an option vector may be a compact sequence that R
// would otherwise expand in full.
static void apply_options(ScsSettings *s, SEXP int_opts, SEXP real_opts) {
  s->max_iters = INTEGER_ELT(int_opts, 1);
  s->verbose = INTEGER_ELT(int_opts, 2);
  s->normalize = INTEGER_ELT(int_opts, 3);
  s->acceleration_lookback = INTEGER_ELT(int_opts, 4);
  s->acceleration_interval = INTEGER_ELT(int_opts, 5);
  s->adaptive_scale = INTEGER_ELT(int_opts, 6);
  s->adaptive_diag_scale = INTEGER_ELT(int_opts, 7);
  s->eps_rel = REAL_ELT(real_opts, 0);
  s->eps_abs = REAL_ELT(real_opts, 1);
  s->eps_infeas = REAL_ELT(real_opts, 2);
  s->alpha = REAL_ELT(real_opts, 3);
  s->rho_x = REAL_ELT(real_opts, 4);
  s->scale = REAL_ELT(real_opts, 5);
  s->time_limit_secs = REAL_ELT(real_opts, 6);
  s->write_data_filename = nullptr;
  s->log_csv_filename = nullptr;
}

// The solver reads all three vectors when asked to start warm, so one of the
// wrong length is replaced by zeros rather than left missing.
static double *warm_vector(SEXP warm, int element, int length) {
  double *v = (double *)heap_zalloc((size_t)length, sizeof(double));
  SEXP given = VECTOR_ELT(warm, element);
  if (XLENGTH(given) == length)
    for (int e = 0; e < length; e++) v[e] = REAL(given)[e];
  return v;
}

static void load_warm_start(SolveContext *ctx, const ProblemPlan *plan) {
  ctx->solution->x = warm_vector(ctx->warm_start, 0, plan->n);
  ctx->solution->y = warm_vector(ctx->warm_start, 1, plan->m);
  ctx->solution->s = warm_vector(ctx->warm_start, 2, plan->m);
}

static SEXP copy_reals(const double *v, int n) {
  SEXP out = Rf_allocVector(REALSXP, n);
  for (int e = 0; e < n; e++) REAL(out)[e] = v[e];
  return out;
}

static SEXP info_integers(const ScsInfo *info) {
  SEXP out = Rf_allocVector(INTSXP, 5);
  int *v = INTEGER(out);
  v[0] = info->iter;
  v[1] = info->status_val;
  v[2] = info->scale_updates;
  v[3] = info->rejected_accel_steps;
  v[4] = info->accepted_accel_steps;
  return out;
}

static SEXP info_doubles(const ScsInfo *info) {
  const double v[15] = {info->pobj,       info->dobj,        info->res_pri,
                        info->res_dual,   info->gap,         info->res_infeas,
                        info->res_unbdd_a, info->res_unbdd_p, info->setup_time,
                        info->solve_time, info->scale,       info->comp_slack,
                        info->lin_sys_time, info->cone_time, info->accel_time};
  return copy_reals(v, 15);
}

static SEXP info_strings(const ScsInfo *info) {
  SEXP out = Rf_protect(Rf_allocVector(STRSXP, 2));
  SET_STRING_ELT(out, 0, Rf_mkChar(info->status));
  SET_STRING_ELT(out, 1, Rf_mkChar(info->lin_sys_solver));
  Rf_unprotect(1);
  return out;
}

static SEXP raw_solution(const ScsSolution *sol, const ProblemPlan *plan) {
  const char *names[] = {"x", "y", "s", ""};
  SEXP out = Rf_protect(Rf_mkNamed(VECSXP, names));
  SET_VECTOR_ELT(out, 0, copy_reals(sol->x, plan->n));
  SET_VECTOR_ELT(out, 1, copy_reals(sol->y, plan->m));
  SET_VECTOR_ELT(out, 2, copy_reals(sol->s, plan->m));
  Rf_unprotect(1);
  return out;
}

// The result list copies everything it reports, so the cleanup can free
// all solver memory afterwards. Its attribute "layout" gives the first row
// of each block of the program (see RowLayout).
static SEXP solve_result(const SolveContext *ctx, const ProblemPlan *plan,
                         bool with_solution) {
  const char *names[] = {"w", "crit_val", "info_int", "info_dbl", "info_chr",
                         with_solution ? "scs_solution" : "", ""};
  SEXP out = Rf_protect(Rf_mkNamed(VECSXP, names));
  const double *x = ctx->solution->x;
  SET_VECTOR_ELT(out, 0, copy_reals(x, plan->N));
  SET_VECTOR_ELT(out, 1, Rf_ScalarReal(solution_criterion_value(ctx, plan, x)));
  SET_VECTOR_ELT(out, 2, info_integers(ctx->info));
  SET_VECTOR_ELT(out, 3, info_doubles(ctx->info));
  SET_VECTOR_ELT(out, 4, info_strings(ctx->info));
  if (with_solution) SET_VECTOR_ELT(out, 5, raw_solution(ctx->solution, plan));
  // where the program's blocks of rows start, as its builder emitted them
  // (an attribute, so the list keeps its elements)
  Rf_setAttrib(out, Rf_install("layout"), row_layout_vector(&ctx->layout));
  Rf_unprotect(1);
  return out;
}

// Hands an interrupt that the solver heard during its set-up on to R. Only
// where SIGINT has a handler (R's own, or its host's): a host that left it
// at its default would be killed by the signal, and there the interrupt is
// dropped, as the solver would have done.
void pass_interrupt_to_r(void) {
#ifndef _WIN32
  struct sigaction current;
  if (sigaction(SIGINT, nullptr, &current) != 0) return;
  if (current.sa_handler == SIG_DFL || current.sa_handler == SIG_IGN) return;
  raise(SIGINT);
  R_CheckUserInterrupt();
#endif
}

static SEXP solve_body(void *data) {
  SolveRun *run = (SolveRun *)data;
  SolveContext *ctx = &run->ctx;
  bool with_solution = INTEGER_ELT(ctx->int_opts, 7) != 0;
  bool warm = !Rf_isNull(ctx->warm_start);

  ctx->data = (ScsData *)heap_zalloc(1, sizeof(ScsData));
  ctx->cone = (ScsCone *)heap_zalloc(1, sizeof(ScsCone));
  ProblemPlan plan;
  plan_problem(ctx, &plan);
  allocate_problem_arrays(ctx, &plan, heap_zalloc);
  reset_row_layout(&ctx->layout);
  build_problem(ctx, &plan);
  refuse_unsafe_program(ctx->data);

  ctx->solution = (ScsSolution *)heap_zalloc(1, sizeof(ScsSolution));
  ctx->info = (ScsInfo *)heap_zalloc(1, sizeof(ScsInfo));
  ctx->settings = (ScsSettings *)heap_zalloc(1, sizeof(ScsSettings));
  scs_set_default_settings(ctx->settings);
  apply_options(ctx->settings, ctx->int_opts, ctx->real_opts);
  if (warm) load_warm_start(ctx, &plan);

  // SCS hears SIGINT only inside scs_init and scs_solve, and scs_solve
  // starts by forgetting what scs_init heard. So an interrupt that came
  // while the program was built is taken here, and one that scs_init
  // heard is passed on to R, which restored its own handler; either
  // unwinds through the cleanup instead of being lost in a long solve.
  R_CheckUserInterrupt();
  ctx->work = scs_init(ctx->data, ctx->cone, ctx->settings);
  if (!ctx->work) {
    run->rejected = true;
    return R_NilValue;
  }
  if (scs_is_interrupted()) pass_interrupt_to_r();
  scs_solve(ctx->work, ctx->solution, ctx->info, warm ? 1 : 0);
  return solve_result(ctx, &plan, with_solution);
}

#endif  // QUORVEL_HAVE_SCS

// The lower-bound rows ask w_k >= (1 - ref_factor) * reference weight k:
// a factor above 1 (or a negative reference weight under a factor in
// (0, 1]) makes that bound negative, and the solver then returns negative
// weights, which no design has. Refused before anything is built.
static void refuse_negative_lower_bounds(const SolveContext *ctx) {
  if (Rf_isNull(ctx->ref_design)) return;
  const double factor = REAL_ELT(ctx->real_opts, 9);
  if (!(factor > 0)) return;  // NaN or <= 0: no lower-bound term
  if (factor > 1)
    Rf_error("'real_opts' entry 10 (ref_factor) is %g; with a reference design it must be "
             "at most 1, since the weights' lower bounds (1 - ref_factor) * reference "
             "weight would be negative", factor);
  const double *ref = REAL(ctx->ref_design);
  for (R_xlen_t k = 0; k < XLENGTH(ctx->ref_design); k++)
    if (ref[k] < 0)
      Rf_error("'ref_design' entry %ld is negative (%g); the weights' lower bounds "
               "(1 - ref_factor) * reference weight must be >= 0", (long)(k + 1), ref[k]);
}

extern "C" SEXP R_scs_solve(SEXP X, SEXP cost, SEXP corr_bounds, SEXP groups,
                            SEXP int_targets, SEXP int_coefs,
                            SEXP moment_targets, SEXP unused, SEXP ref_design,
                            SEXP crit_matrix, SEXP prior, SEXP warm_start,
                            SEXP int_opts, SEXP real_opts) {
  SolveContext ctx = {X,          cost,        corr_bounds, groups,
                      int_targets, int_coefs,  moment_targets, unused,
                      ref_design, crit_matrix, prior,       warm_start,
                      int_opts,   real_opts,   nullptr,     nullptr,
                      nullptr,    nullptr,     nullptr,     nullptr,
                      {}};
  check_solve_args(&ctx);
  refuse_negative_lower_bounds(&ctx);
#ifdef QUORVEL_HAVE_SCS
  SolveRun run = {ctx, false};
  SEXP result = R_UnwindProtect(solve_body, &run, solve_cleanup, &run, nullptr);
  if (run.rejected)
    Rf_error("the SCS solver rejected the problem or its settings, or could "
             "not allocate its workspace (see its message above; "
             "\"init_lin_sys_work failure\" means the factorisation of a "
             "program too large for the memory failed): check the problem's "
             "size, max_iters > 0, 0 < alpha < 2 and the other solver options");
  return result;
#else
  // Without the solver no program is built; the plan still reports an
  // unknown criterion or a program too large for the solver's indices.
  ProblemPlan plan;
  plan_problem(&ctx, &plan);
  Rf_error("approximate designs are not available: this installation of "
           "quorvel has no SCS 3.3.1 solver (see the README, 'The SCS solver')");
#endif
}
