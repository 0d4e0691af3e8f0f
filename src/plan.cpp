// From the arguments of R_scs_solve to a conic program: the checks of the
// arguments, the choice of formulation, the side-constraint counts and the
// exact sizes, the arrays of those sizes, and the calls of the builders.
#include <limits.h>
#include <math.h>

#include "quorvel.h"

// ---------------------------------------------------------------------------
// Argument checks. The builders index every array by N, p and the counts,
// so each argument they read is checked against those sizes first.

static bool absent(SEXP x) { return Rf_isNull(x); }

static void optional_vector_arg(SEXP x, const char *name, R_xlen_t at_least) {
  if (absent(x)) return;
  if (TYPEOF(x) != REALSXP)
    Rf_error("'%s' must be a double vector or NULL, not %s", name,
             Rf_type2char(TYPEOF(x)));
  if (XLENGTH(x) < at_least)
    Rf_error("'%s' must have at least %lld entries, not %lld", name,
             (long long)at_least, (long long)XLENGTH(x));
}

// Each candidate's group, counted from 0, must name one of the targets.
static void check_groups(SEXP groups, int N) {
  if (absent(groups)) return;
  if (TYPEOF(groups) != VECSXP || XLENGTH(groups) < 2)
    Rf_error("'groups' must be NULL or a list of the candidates' groups and "
             "the group targets");
  SEXP group_of = VECTOR_ELT(groups, 0), targets = VECTOR_ELT(groups, 1);
  if (TYPEOF(targets) != REALSXP)
    Rf_error("'groups[[2]]' (the group targets) must be a double vector, not %s",
             Rf_type2char(TYPEOF(targets)));
  if (TYPEOF(group_of) != INTSXP || XLENGTH(group_of) != N)
    Rf_error("'groups[[1]]' must be an integer vector with one group per "
             "candidate (%d entries)", N);
  R_xlen_t n_groups = XLENGTH(targets);
  const int *g = INTEGER(group_of);
  for (int k = 0; k < N; k++)
    if (g[k] == NA_INTEGER || g[k] < 0 || g[k] >= n_groups)
      Rf_error("'groups[[1]]' entry %d is %s; groups are counted from 0 and "
               "there are %lld targets", k + 1,
               g[k] == NA_INTEGER ? "NA" : "out of range", (long long)n_groups);
}

// Targets 0..p-1 that are not NA each read one column of the coefficients.
static void check_integer_rows(SEXP targets, SEXP coefs, int N, int p) {
  optional_vector_arg(targets, "int_targets", p);
  if (absent(targets)) return;
  int last = -1;
  for (int j = 0; j < p; j++)
    if (!R_IsNA(REAL(targets)[j])) last = j;
  if (last < 0) return;
  SEXP dim = Rf_getAttrib(coefs, R_DimSymbol);
  if (TYPEOF(coefs) != INTSXP || TYPEOF(dim) != INTSXP || XLENGTH(dim) != 2)
    Rf_error("'int_coefs' must be an integer matrix when 'int_targets' has "
             "entries, not %s", Rf_type2char(TYPEOF(coefs)));
  if (INTEGER(dim)[0] != N || INTEGER(dim)[1] < last + 1)
    Rf_error("'int_coefs' must have %d rows and at least %d columns, not %d x %d",
             N, last + 1, INTEGER(dim)[0], INTEGER(dim)[1]);
  // An integer NA would reach the program as the number -2^31.
  for (int j = 0; j <= last; j++) {
    if (R_IsNA(REAL(targets)[j])) continue;
    const int *coef = INTEGER(coefs) + (size_t)j * N;
    for (int k = 0; k < N; k++)
      if (coef[k] == NA_INTEGER)
        Rf_error("'int_coefs' entry [%d, %d] is NA; the coefficients of a row "
                 "with a target must be integers", k + 1, j + 1);
  }
}

static void check_warm_start(SEXP warm) {
  if (absent(warm)) return;
  if (TYPEOF(warm) != VECSXP || XLENGTH(warm) < 3)
    Rf_error("'warm_start' must be NULL or a list of the vectors x, y and s");
  for (int e = 0; e < 3; e++)
    if (TYPEOF(VECTOR_ELT(warm, e)) != REALSXP)
      Rf_error("'warm_start[[%d]]' must be a double vector, not %s", e + 1,
               Rf_type2char(TYPEOF(VECTOR_ELT(warm, e))));
}

// ---------------------------------------------------------------------------
// Values. A NaN or an infinity in the solver's data makes its iterates NaN:
// the solve is lost at best, and the log-det cone's projection used to
// backtrack on such a point for ever (see tools/scs.R). So every number
// that a builder copies into b, c or A must be finite. NA keeps its meaning
// where it has one: a target that is NA asks for no row.

// Above the diagonal +Inf asks for nothing and -Inf (like any bound below
// 1e-4) for orthogonality; a NaN has no meaning.
static void check_pair_bounds(SEXP bounds, int p) {
  const double *F = REAL(bounds);
  for (int j = 1; j < p; j++)
    for (int i = 0; i < j; i++)
      if (ISNAN(F[i + (size_t)j * p]))
        Rf_error("'corr_bounds' entry [%d, %d] is %s; a bound above the diagonal "
                 "must be a number (Inf: no bound)", i + 1, j + 1,
                 non_finite_text(F[i + (size_t)j * p]));
}

static void check_warm_values(SEXP warm) {
  static const char *const names[3] = {"warm_start[[1]]", "warm_start[[2]]",
                                       "warm_start[[3]]"};
  for (int e = 0; e < 3; e++) {
    SEXP v = VECTOR_ELT(warm, e);
    finite_entries_arg(REAL(v), XLENGTH(v), names[e], false);
  }
}

static const char *const kRealOptionNames[11] = {
    "eps_rel", "eps_abs", "eps_infeas", "alpha", "rho_x", "scale",
    "time_limit_secs", "cost_weight", "diag_shift", "ref_factor", "max_weight"};

static void refuse_real_option(int entry, double value, const char *expected) {
  Rf_error("'real_opts' entry %d (%s) is %s; it must be %s", entry + 1,
           kRealOptionNames[entry], non_finite_text(value), expected);
}

// The solver's settings (entries 0..6) must be finite. The builder
// parameters are only ever asked whether they are above 0 or below 1, so a
// NaN switches their term off, as does +Inf for max_weight (no upper
// bound); an infinity that a term would copy into the program is refused.
static void check_real_options(SEXP real_opts) {
  for (int e = 0; e < 7; e++)
    if (!isfinite(REAL_ELT(real_opts, e)))
      refuse_real_option(e, REAL_ELT(real_opts, e), "a finite number");
  for (int e = 7; e < 10; e++)
    if (isinf(REAL_ELT(real_opts, e)))
      refuse_real_option(e, REAL_ELT(real_opts, e),
                         "a finite number (NaN or a value <= 0 switches it off)");
  if (REAL_ELT(real_opts, 10) == R_NegInf)
    refuse_real_option(10, R_NegInf, "a number (1 or more, Inf or NaN: no upper bound)");
}

static void check_finite_values(const SolveContext *ctx, int N, int p, int code) {
  finite_matrix_arg(ctx->X, "X");
  if (!absent(ctx->cost)) finite_entries_arg(REAL(ctx->cost), N, "cost", false);
  if (!absent(ctx->corr_bounds)) check_pair_bounds(ctx->corr_bounds, p);
  if (!absent(ctx->groups)) {
    SEXP targets = VECTOR_ELT(ctx->groups, 1);
    finite_entries_arg(REAL(targets), XLENGTH(targets), "groups[[2]]", false);
  }
  if (!absent(ctx->int_targets))
    finite_entries_arg(REAL(ctx->int_targets), p, "int_targets", true);
  if (!absent(ctx->moment_targets))
    finite_entries_arg(REAL(ctx->moment_targets), p, "moment_targets", true);
  if (!absent(ctx->ref_design))
    finite_entries_arg(REAL(ctx->ref_design), N, "ref_design", false);
  if (code == CRIT_A || code == CRIT_I) finite_matrix_arg(ctx->crit_matrix, "crit_matrix");
  if (!absent(ctx->prior)) finite_matrix_arg(ctx->prior, "prior");
  if (!absent(ctx->warm_start)) check_warm_values(ctx->warm_start);
  check_real_options(ctx->real_opts);
}

void check_solve_args(const SolveContext *ctx) {
  MatrixShape xs = double_matrix_arg(ctx->X, "X");
  if (xs.rows < 1 || xs.cols < 1)
    Rf_error("'X' must have at least one row and one column, not %d x %d",
             xs.rows, xs.cols);
  int N = xs.rows, p = xs.cols;
  if (TYPEOF(ctx->int_opts) != INTSXP || XLENGTH(ctx->int_opts) < 8)
    Rf_error("'int_opts' must be an integer vector of at least 8 entries");
  if (TYPEOF(ctx->real_opts) != REALSXP || XLENGTH(ctx->real_opts) < 11)
    Rf_error("'real_opts' must be a double vector of at least 11 entries");
  int code = INTEGER_ELT(ctx->int_opts, 0);

  optional_vector_arg(ctx->cost, "cost", N);
  if (!absent(ctx->corr_bounds)) double_matrix_arg(ctx->corr_bounds, "corr_bounds", p, p);
  check_groups(ctx->groups, N);
  check_integer_rows(ctx->int_targets, ctx->int_coefs, N, p);
  optional_vector_arg(ctx->moment_targets, "moment_targets", p);
  optional_vector_arg(ctx->ref_design, "ref_design", N);
  if (code == CRIT_A || code == CRIT_I) {
    if (absent(ctx->crit_matrix))
      Rf_error("'crit_matrix' is required for the A and I criteria");
    double_matrix_arg(ctx->crit_matrix, "crit_matrix", p, p);
  }
  if (!absent(ctx->prior)) double_matrix_arg(ctx->prior, "prior", p, -1);
  check_warm_start(ctx->warm_start);
  check_finite_values(ctx, N, p, code);
}

// ---------------------------------------------------------------------------
// The plan.

static Formulation choose_formulation(const SolveContext *ctx, int code,
                                      double cost_weight) {
  switch (code) {
    case CRIT_A:
    case CRIT_I:
      return FORM_A;
    case CRIT_D:
      return FORM_D;
    case CRIT_G:
      // Without a cost term the G-optimal design is the D-optimal one
      // (equivalence theorem), and the D program is far smaller.
      if (absent(ctx->prior) && !absent(ctx->cost) && cost_weight > 0) return FORM_G;
      return FORM_D;
    case CRIT_ALIAS:
      return FORM_ALIAS;
    default:
      Rf_error("unknown optimality criterion");
  }
}

static int count_targets(SEXP targets, int p) {
  if (absent(targets)) return 0;
  int count = 0;
  for (int j = 0; j < p; j++)
    if (!R_IsNA(REAL(targets)[j])) count++;
  return count;
}

static void count_pair_bounds(SEXP bounds, int p, int *n_ortho, int *n_corr) {
  *n_ortho = *n_corr = 0;
  if (absent(bounds)) return;
  const double *F = REAL(bounds);
  for (int j = 1; j < p; j++)
    for (int i = 0; i < j; i++) {
      PairBound kind = classify_pair_bound(F[i + (size_t)j * p]);
      if (kind == PAIR_ORTHOGONAL) (*n_ortho)++;
      if (kind == PAIR_CORRELATION) (*n_corr)++;
    }
}

static ProblemSizes base_sizes(const ProblemPlan *plan) {
  switch (plan->form) {
    case FORM_A: return A_opt_sizes(plan->p, plan->N, plan->diag_shift, plan->n_prior);
    case FORM_G: return G_opt_sizes(plan->p, plan->N, plan->diag_shift);
    case FORM_ALIAS: return alias_opt_sizes(plan->p, plan->N);
    case FORM_D:
    default: return D_spec_opt_sizes(plan->p, plan->N);
  }
}

// The side constraints that every formulation shares, added to its sizes.
static ProblemSizes add_side_constraints(ProblemSizes s, const ProblemPlan *plan,
                                         const SolveContext *ctx) {
  double N = plan->N;
  if (plan->max_weight < 1) { s.m += N; s.nnz += N; }
  if (plan->has_groups) { s.m += plan->n_groups; s.nnz += N; }
  if (!absent(ctx->int_targets)) { s.m += plan->n_int_rows; s.nnz += N * plan->n_int_rows; }
  if (!absent(ctx->corr_bounds)) {
    s.m += plan->n_ortho;
    s.nnz += N * plan->n_ortho;
    // The alias program turns correlation bounds into the scales of its own cones.
    if (plan->form != FORM_ALIAS) {
      s.m += 3.0 * plan->n_corr;
      s.nnz += 3.0 * N * plan->n_corr;
      s.n_soc += plan->n_corr;
    }
  }
  if (!absent(ctx->moment_targets)) { s.m += plan->n_moment_rows; s.nnz += N * plan->n_moment_rows; }
  return s;
}

static int fit_index(double value, const char *what) {
  if (value > INT_MAX)
    Rf_error("the conic program would have %.0f %s, more than the solver's "
             "32-bit indices can address; use fewer candidates", value, what);
  return (int)value;
}

void plan_problem(const SolveContext *ctx, ProblemPlan *plan) {
  plan->code = INTEGER_ELT(ctx->int_opts, 0);
  plan->N = Rf_nrows(ctx->X);
  plan->p = Rf_ncols(ctx->X);
  plan->cost_weight = REAL_ELT(ctx->real_opts, 7);
  plan->diag_shift = REAL_ELT(ctx->real_opts, 8);
  plan->ref_factor = REAL_ELT(ctx->real_opts, 9);
  plan->max_weight = REAL_ELT(ctx->real_opts, 10);
  plan->n_prior = absent(ctx->prior) ? 0 : Rf_ncols(ctx->prior);
  plan->form = choose_formulation(ctx, plan->code, plan->cost_weight);

  plan->has_groups = !absent(ctx->groups);
  plan->n_groups = plan->has_groups ? (int)XLENGTH(VECTOR_ELT(ctx->groups, 1)) : 0;
  plan->n_int_rows = count_targets(ctx->int_targets, plan->p);
  count_pair_bounds(ctx->corr_bounds, plan->p, &plan->n_ortho, &plan->n_corr);
  plan->n_moment_rows = count_targets(ctx->moment_targets, plan->p);

  ProblemSizes s = add_side_constraints(base_sizes(plan), plan, ctx);
  plan->n = fit_index(s.n, "variables");
  plan->m = fit_index(s.m, "rows");
  plan->nnz = fit_index(s.nnz, "nonzero entries");
  plan->n_soc = fit_index(s.n_soc, "second-order cones");
}

// ---------------------------------------------------------------------------
// Arrays and builders.

void allocate_problem_arrays(SolveContext *ctx, const ProblemPlan *plan,
                             ZeroAllocator zalloc) {
  ScsData *d = ctx->data;
  d->m = plan->m;
  d->n = plan->n;
  d->P = nullptr;
  d->c = (scs_float *)zalloc((size_t)plan->n, sizeof(scs_float));
  d->b = (scs_float *)zalloc((size_t)plan->m, sizeof(scs_float));
  d->A = (ScsMatrix *)zalloc(1, sizeof(ScsMatrix));
  d->A->x = (scs_float *)zalloc((size_t)plan->nnz, sizeof(scs_float));
  d->A->i = (scs_int *)zalloc((size_t)plan->nnz, sizeof(scs_int));
  d->A->p = (scs_int *)zalloc((size_t)plan->n + 1, sizeof(scs_int));
  d->A->m = plan->m;
  d->A->n = plan->n;
  if (plan->n_soc > 0) ctx->cone->q = (scs_int *)zalloc((size_t)plan->n_soc, sizeof(scs_int));
  if (plan->form == FORM_D) ctx->cone->d = (scs_int *)zalloc(1, sizeof(scs_int));
}

void build_problem(SolveContext *ctx, const ProblemPlan *plan) {
  const ProblemPlan *P = plan;
  switch (plan->form) {
    case FORM_A:
      A_opt_populate_Abc(ctx, P->p, P->N, P->nnz, P->m, P->n, P->cost_weight,
                         P->diag_shift, P->ref_factor, P->max_weight, P->n_groups,
                         P->n_ortho, P->n_corr, P->n_int_rows, P->n_moment_rows);
      A_opt_populate_K(ctx, P->p, P->N, P->max_weight, P->n_groups, P->n_ortho,
                       P->n_corr, P->n_soc, P->n_int_rows, P->n_moment_rows,
                       P->diag_shift, P->n_prior);
      break;
    case FORM_D:
      D_spec_opt_populate_Abc(ctx, P->p, P->N, P->nnz, P->m, P->n, P->cost_weight,
                              P->diag_shift, P->ref_factor, P->max_weight,
                              P->n_groups, P->n_ortho, P->n_corr, P->n_int_rows,
                              P->n_moment_rows);
      D_spec_opt_populate_K(ctx, P->p, P->N, P->max_weight, P->n_groups,
                            P->n_ortho, P->n_soc, P->n_int_rows, P->n_moment_rows);
      break;
    case FORM_G:
      G_opt_populate_Abc(ctx, P->p, P->N, P->nnz, P->m, P->n, P->cost_weight,
                         P->diag_shift, P->ref_factor, P->max_weight, P->n_groups,
                         P->n_ortho, P->n_corr, P->n_int_rows, P->n_moment_rows);
      G_opt_populate_K(ctx, P->p, P->N, P->max_weight, P->n_groups, P->n_ortho,
                       P->n_soc, P->n_int_rows, P->n_moment_rows, P->diag_shift,
                       P->n_prior);
      break;
    case FORM_ALIAS:
      alias_opt_populate_Abc(ctx, P->p, P->N, P->nnz, P->m, P->n, P->cost_weight,
                             P->ref_factor, P->max_weight, P->n_groups, P->n_ortho,
                             P->n_corr, P->n_int_rows, P->n_moment_rows);
      alias_opt_populate_K(ctx, P->p, P->N, P->max_weight, P->n_groups,
                           P->n_ortho, P->n_soc, P->n_int_rows, P->n_moment_rows);
      break;
  }
}

// The checks of the inputs keep every NaN and infinity out of the program,
// but arithmetic on large finite inputs (cost_weight times a cost, products
// of candidate entries) can still overflow, and a future block could copy a
// value no check has seen. Large finite values are no safer: the solver
// squares them in its norms, and a square that overflows turns its
// iterates into Inf and NaN (a group target of 1e300 ends in the solver's
// bare "failure"; before the fix in tools/scs.R it hung R). No design
// problem needs a number beyond 1e150, whose square, summed over any array
// the solver can index, stays finite. So the assembled program is scanned
// as a whole before the solver sees it, and such a value is named.
static const double kLargestProgramValue = 1e150;

static void refuse_unsafe_block(const double *v, int count, const char *what) {
  for (int e = 0; e < count; e++) {
    if (fabs(v[e]) <= kLargestProgramValue) continue;
    if (!isfinite(v[e]))
      Rf_error("the conic program would hand the solver %s in %s (entry %d); "
               "an input or option is too large in magnitude", non_finite_text(v[e]),
               what, e + 1);
    Rf_error("the conic program would hand the solver %g in %s (entry %d), beyond "
             "the magnitude of 1e150 that it can take; an input or option is too "
             "large in magnitude", v[e], what, e + 1);
  }
}

void refuse_unsafe_program(const ScsData *data) {
  refuse_unsafe_block(data->b, data->m, "its right-hand side b");
  refuse_unsafe_block(data->c, data->n, "its objective c");
  refuse_unsafe_block(data->A->x, data->A->p[data->n], "its matrix A");
}
