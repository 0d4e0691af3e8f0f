// Test-only entry points, compiled with the package's builder sources into a
// separate shared object: they build the conic program of a set of solve
// arguments into zeroed R scratch, exactly as the driver sizes and fills it,
// and return the records as an R list.
#include "quorvel.h"

static void *scratch_zalloc(size_t count, size_t size) {
  return S_alloc((long)(count > 0 ? count : 1), (int)size);
}

static SolveContext context_from(SEXP args) {
  SolveContext ctx;
  SEXP *field = &ctx.X;
  for (int a = 0; a < 14; a++) field[a] = VECTOR_ELT(args, a);
  ctx.cone = nullptr;
  ctx.data = nullptr;
  ctx.settings = nullptr;
  ctx.solution = nullptr;
  ctx.info = nullptr;
  ctx.work = nullptr;
  return ctx;
}

static SEXP int_vector(const int *v, int n) {
  SEXP out = Rf_allocVector(INTSXP, n);
  for (int e = 0; e < n; e++) INTEGER(out)[e] = v ? v[e] : 0;
  return out;
}

static SEXP real_vector(const double *v, int n) {
  SEXP out = Rf_allocVector(REALSXP, n);
  for (int e = 0; e < n; e++) REAL(out)[e] = v[e];
  return out;
}

static const char *formulation_name(Formulation f) {
  switch (f) {
    case FORM_A: return "A";
    case FORM_D: return "D";
    case FORM_G: return "G";
    default: return "alias";
  }
}

// inspect_problem(args, extra_nnz): args is the list of the fourteen solve
// arguments; extra_nnz is added to the planned number of entries before the
// arrays are sized, to provoke the builders' entry-count checks.
extern "C" SEXP inspect_problem(SEXP args, SEXP extra_nnz) {
  SolveContext ctx = context_from(args);
  check_solve_args(&ctx);
  ProblemPlan plan;
  plan_problem(&ctx, &plan);
  plan.nnz += Rf_asInteger(extra_nnz);
  ctx.data = (ScsData *)scratch_zalloc(1, sizeof(ScsData));
  ctx.cone = (ScsCone *)scratch_zalloc(1, sizeof(ScsCone));
  allocate_problem_arrays(&ctx, &plan, scratch_zalloc);
  build_problem(&ctx, &plan);

  const char *names[] = {"formulation", "n", "m", "nnz", "Ax", "Ai", "Ap", "b",
                         "c", "z", "l", "q", "qsize", "d", "dsize", "counts", ""};
  SEXP out = Rf_protect(Rf_mkNamed(VECSXP, names));
  ScsData *d = ctx.data;
  ScsCone *k = ctx.cone;
  SET_VECTOR_ELT(out, 0, Rf_mkString(formulation_name(plan.form)));
  SET_VECTOR_ELT(out, 1, Rf_ScalarInteger(d->n));
  SET_VECTOR_ELT(out, 2, Rf_ScalarInteger(d->m));
  SET_VECTOR_ELT(out, 3, Rf_ScalarInteger(plan.nnz));
  SET_VECTOR_ELT(out, 4, real_vector(d->A->x, plan.nnz));
  SET_VECTOR_ELT(out, 5, int_vector(d->A->i, plan.nnz));
  SET_VECTOR_ELT(out, 6, int_vector(d->A->p, d->n + 1));
  SET_VECTOR_ELT(out, 7, real_vector(d->b, d->m));
  SET_VECTOR_ELT(out, 8, real_vector(d->c, d->n));
  SET_VECTOR_ELT(out, 9, Rf_ScalarInteger(k->z));
  SET_VECTOR_ELT(out, 10, Rf_ScalarInteger(k->l));
  SET_VECTOR_ELT(out, 11, int_vector(k->q, plan.n_soc));
  SET_VECTOR_ELT(out, 12, Rf_ScalarInteger(k->qsize));
  SET_VECTOR_ELT(out, 13, int_vector(k->d, plan.form == FORM_D ? 1 : 0));
  SET_VECTOR_ELT(out, 14, Rf_ScalarInteger(k->dsize));
  int counts[] = {plan.n_groups, plan.n_ortho, plan.n_corr, plan.n_int_rows,
                  plan.n_moment_rows, plan.n_prior, plan.n_soc};
  SEXP cnt = Rf_protect(int_vector(counts, 7));
  const char *count_names[] = {"n_groups", "n_ortho", "n_corr", "n_int_rows",
                               "n_moment_rows", "n_prior", "n_soc"};
  SEXP cn = Rf_protect(Rf_allocVector(STRSXP, 7));
  for (int e = 0; e < 7; e++) SET_STRING_ELT(cn, e, Rf_mkChar(count_names[e]));
  Rf_setAttrib(cnt, R_NamesSymbol, cn);
  SET_VECTOR_ELT(out, 15, cnt);
  Rf_unprotect(3);
  return out;
}

// inspect_value(args, x): the criterion value that a solve of these
// arguments reports when the solver returns the primal solution x.
extern "C" SEXP inspect_value(SEXP args, SEXP x) {
  SolveContext ctx = context_from(args);
  check_solve_args(&ctx);
  ProblemPlan plan;
  plan_problem(&ctx, &plan);
  if (TYPEOF(x) != REALSXP || XLENGTH(x) != plan.n)
    Rf_error("'x' must be a double vector of %d entries", plan.n);
  return Rf_ScalarReal(solution_criterion_value(&ctx, &plan, REAL(x)));
}
