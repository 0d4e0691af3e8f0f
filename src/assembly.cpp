// Shared layout of the conic programs: the triplet writer and its conversion
// to compressed sparse columns, and the side-constraint blocks that every
// formulation places in its rows.
//
// Solver form: minimise c'x subject to A x + s = b, s in the cone. A row in
// the zero cone is an equality a'x = b; a row in the nonnegative cone is
// a'x <= b. Every coefficient a block defines is stored, zeros included, so
// that the number of entries depends on the sizes alone.
#include <math.h>

#include "quorvel.h"

[[noreturn]] void nonzero_mismatch(int written, int allocated) {
  Rf_error("R internal error: nonzero enty mismatch (%d written, %d allocated)",
           written, allocated);
}

// Scratch from R's transient allocator: an error anywhere leaves nothing to
// release.
TripletWriter triplet_writer(int nnz, RowLayout *layout) {
  TripletWriter w;
  w.layout = layout;
  size_t slots = nnz > 0 ? (size_t)nnz : 1;
  w.col = (int *)S_alloc((long)slots, sizeof(int));
  w.row = (int *)S_alloc((long)slots, sizeof(int));
  w.val = (double *)S_alloc((long)slots, sizeof(double));
  w.count = 0;
  w.capacity = nnz;
  return w;
}

// A stable counting sort by column: the blocks are emitted in ascending row
// order, so the rows inside every column come out ascending. The column
// starts are counted on top of the zeroed p array.
void finish_assembly(TripletWriter *w, ScsData *data, int n) {
  if (w->count != w->capacity) nonzero_mismatch(w->count, w->capacity);
  ScsMatrix *A = data->A;
  for (int e = 0; e < w->count; e++) A->p[w->col[e] + 1]++;
  for (int c = 0; c < n; c++) A->p[c + 1] += A->p[c];
  int *cursor = (int *)S_alloc(n > 0 ? n : 1, sizeof(int));
  for (int c = 0; c < n; c++) cursor[c] = A->p[c];
  for (int e = 0; e < w->count; e++) {
    int at = cursor[w->col[e]]++;
    A->i[at] = w->row[e];
    A->x[at] = w->val[e];
  }
}

static const double *optional_real(SEXP x) { return Rf_isNull(x) ? nullptr : REAL(x); }

void read_side_inputs(const SolveContext *ctx, int p, int N, SideInputs *in) {
  in->X = REAL(ctx->X);
  in->N = N;
  in->p = p;
  in->cost = optional_real(ctx->cost);
  in->corr_bounds = optional_real(ctx->corr_bounds);
  in->has_groups = !Rf_isNull(ctx->groups);
  in->group_of = in->has_groups ? INTEGER(VECTOR_ELT(ctx->groups, 0)) : nullptr;
  in->group_target = in->has_groups ? REAL(VECTOR_ELT(ctx->groups, 1)) : nullptr;
  in->n_groups = in->has_groups ? (int)XLENGTH(VECTOR_ELT(ctx->groups, 1)) : 0;
  in->int_target = optional_real(ctx->int_targets);
  // Read only for targets that are not NA, and then checked to be an
  // integer matrix; otherwise it may be anything.
  in->int_coef = TYPEOF(ctx->int_coefs) == INTSXP ? INTEGER(ctx->int_coefs) : nullptr;
  in->moment_target = optional_real(ctx->moment_targets);
  in->ref_design = optional_real(ctx->ref_design);
}

// Bounds below 1e-4 (negative ones and -Inf included) ask for orthogonality;
// +Inf asks for nothing; every other value, NaN included, is sized as a
// correlation cone.
PairBound classify_pair_bound(double f) {
  if (f == R_PosInf) return PAIR_FREE;
  if (f < 1e-4) return PAIR_ORTHOGONAL;
  return PAIR_CORRELATION;
}

bool emits_correlation_cone(double f) { return f >= 1e-4 && f != R_PosInf; }

static double x_at(const SideInputs *in, int k, int j) {
  return in->X[(size_t)k + (size_t)j * in->N];
}

void reset_row_layout(RowLayout *layout) {
  layout->sum = layout->ortho = layout->groups = layout->integer = layout->moments = -1;
  layout->lower = layout->upper = layout->corr = layout->alias = -1;
}

// The layout as a named integer vector of 0-based first rows, NA for a
// block the program does not have.
SEXP row_layout_vector(const RowLayout *layout) {
  const int at[] = {layout->sum,   layout->ortho, layout->groups,
                    layout->integer, layout->moments, layout->lower,
                    layout->upper, layout->corr,  layout->alias};
  const char *names[] = {"sum", "ortho", "groups", "integer", "moments",
                         "lower", "upper", "corr", "alias"};
  const int count = (int)(sizeof at / sizeof at[0]);
  SEXP out = Rf_protect(Rf_allocVector(INTSXP, count));
  SEXP nm = Rf_protect(Rf_allocVector(STRSXP, count));
  for (int b = 0; b < count; b++) {
    INTEGER(out)[b] = at[b] >= 0 ? at[b] : NA_INTEGER;
    SET_STRING_ELT(nm, b, Rf_mkChar(names[b]));
  }
  Rf_setAttrib(out, R_NamesSymbol, nm);
  Rf_unprotect(2);
  return out;
}

int sum_to_one_row(TripletWriter *w, double *b, int row, int N) {
  mark_block(w, &RowLayout::sum, row);
  for (int k = 0; k < N; k++) emit(w, row, k, 1.0);
  b[row] = 1.0;
  return row + 1;
}

// M[i, j] = 0 for every pair bounded below 1e-4.
int orthogonality_rows(TripletWriter *w, int row, const SideInputs *in) {
  mark_block(w, &RowLayout::ortho, row);
  if (!in->corr_bounds) return row;
  int p = in->p;
  for (int j = 1; j < p; j++)
    for (int i = 0; i < j; i++) {
      if (classify_pair_bound(in->corr_bounds[i + (size_t)j * p]) != PAIR_ORTHOGONAL)
        continue;
      for (int k = 0; k < in->N; k++) emit(w, row, k, x_at(in, k, i) * x_at(in, k, j));
      row++;
    }
  return row;
}

// Group g's weights sum to its target; each candidate is in one group, so
// each weight column gets one entry here.
static int group_rows(TripletWriter *w, double *b, int row, const SideInputs *in) {
  mark_block(w, &RowLayout::groups, row);
  if (!in->has_groups) return row;
  for (int g = 0; g < in->n_groups; g++) b[row + g] = in->group_target[g];
  for (int k = 0; k < in->N; k++) emit(w, row + in->group_of[k], k, 1.0);
  return row + in->n_groups;
}

static int integer_rows(TripletWriter *w, double *b, int row, const SideInputs *in) {
  mark_block(w, &RowLayout::integer, row);
  if (!in->int_target) return row;
  for (int j = 0; j < in->p; j++) {
    if (R_IsNA(in->int_target[j])) continue;
    const int *coef = in->int_coef + (size_t)j * in->N;
    for (int k = 0; k < in->N; k++) emit(w, row, k, (double)coef[k]);
    b[row++] = in->int_target[j];
  }
  return row;
}

// The weighted mean of column j of the candidate matrix equals target j.
static int moment_rows(TripletWriter *w, double *b, int row, const SideInputs *in) {
  mark_block(w, &RowLayout::moments, row);
  if (!in->moment_target) return row;
  for (int j = 0; j < in->p; j++) {
    if (R_IsNA(in->moment_target[j])) continue;
    for (int k = 0; k < in->N; k++) emit(w, row, k, x_at(in, k, j));
    b[row++] = in->moment_target[j];
  }
  return row;
}

// w_k >= 0, or w_k >= (1 - ref_factor) * reference weight k.
static int lower_bound_rows(TripletWriter *w, double *b, int row, const SideInputs *in,
                     double ref_factor) {
  mark_block(w, &RowLayout::lower, row);
  for (int k = 0; k < in->N; k++) emit(w, row + k, k, -1.0);
  if (in->ref_design && ref_factor > 0)
    for (int k = 0; k < in->N; k++) b[row + k] = in->ref_design[k] * (ref_factor - 1.0);
  return row + in->N;
}

// w_k <= max_weight; a bound of 1 or more (or NaN) builds no rows.
static int upper_bound_rows(TripletWriter *w, double *b, int row, int N, double max_weight) {
  mark_block(w, &RowLayout::upper, row);
  if (!(max_weight < 1)) return row;
  for (int k = 0; k < N; k++) {
    emit(w, row + k, k, 1.0);
    b[row + k] = max_weight;
  }
  return row + N;
}

int pair_cone_rows(TripletWriter *w, int row, const SideInputs *in, int i, int j,
                   double f) {
  int N = in->N;
  const double *xi = in->X + (size_t)i * N, *xj = in->X + (size_t)j * N;
  for (int k = 0; k < N; k++) emit(w, row, k, -f * (xj[k] * xj[k] + xi[k] * xi[k]));
  for (int k = 0; k < N; k++) emit(w, row + 1, k, -2.0 * xj[k] * xi[k]);
  for (int k = 0; k < N; k++) emit(w, row + 2, k, -f * (xj[k] * xj[k] - xi[k] * xi[k]));
  return row + 3;
}

int side_equality_rows(TripletWriter *w, double *b, int row, const SideInputs *in) {
  row = group_rows(w, b, row, in);
  row = integer_rows(w, b, row, in);
  return moment_rows(w, b, row, in);
}

int weight_bound_rows(TripletWriter *w, double *b, int row, const SideInputs *in,
                      double ref_factor, double max_weight) {
  row = lower_bound_rows(w, b, row, in, ref_factor);
  return upper_bound_rows(w, b, row, in->N, max_weight);
}

// |M[i, j]| <= f sqrt(M[i, i] M[j, j]): the cone condition of the pair's
// three slacks.
int correlation_cones(TripletWriter *w, int row, const SideInputs *in) {
  mark_block(w, &RowLayout::corr, row);
  if (!in->corr_bounds) return row;
  int p = in->p;
  for (int j = 1; j < p; j++)
    for (int i = 0; i < j; i++) {
      double f = in->corr_bounds[i + (size_t)j * p];
      if (emits_correlation_cone(f)) row = pair_cone_rows(w, row, in, i, j, f);
    }
  return row;
}

void cost_objective(double *c, const SideInputs *in, double cost_weight) {
  if (!in->cost || !(cost_weight > 0)) return;
  for (int k = 0; k < in->N; k++) c[k] = cost_weight * in->cost[k];
}
