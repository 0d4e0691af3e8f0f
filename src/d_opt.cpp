// The D-optimal design problem as a conic program with one log-determinant
// cone:
//   maximise (1/p) log det(M(w) + Z Z' - diag_shift I) - cost term,
// written as minimise t/p + cost term with t >= -log det(...) imposed by the
// cone (t, v, svec(M(w) + Z Z' - diag_shift I)) and v fixed to 1.
//
// Columns: the N weights, then t (column N) and v (column N + 1).
// Rows: sum-to-one, v = 1, orthogonality, groups, integer rows, moments
// (zero cone); lower and upper bounds (nonnegative); correlation cones; the
// log-determinant cone t, v and the p(p+1)/2 matrix rows, last.
#include "quorvel.h"

ProblemSizes D_spec_opt_sizes(int p, int N) {
  double P = (double)p * (p + 1) / 2;
  ProblemSizes s;
  s.n = (double)N + 2;
  s.m = P + N + 4;
  s.nnz = P * N + 2.0 * N + 3;
  s.n_soc = 0;
  return s;
}

// v = 1: the perspective variable of the cone is fixed.
static int scale_row(TripletWriter *w, double *b, int row, int N) {
  emit(w, row, d_v_column(N), 1.0);
  b[row] = 1.0;
  return row + 1;
}

// The slacks t and v of the cone: coefficient -1 on each.
static int epigraph_rows(TripletWriter *w, int row, int N) {
  emit(w, row, d_t_column(N), -1.0);
  emit(w, row + 1, d_v_column(N), -1.0);
  return row + 2;
}

// svec(M(w)): the row of entry (j, i) holds -x_k[i] x_k[j] for every
// weight, times sqrt(2) off the diagonal.
static int information_rows(TripletWriter *w, int row, const SideInputs *in) {
  int p = in->p, N = in->N;
  for (int i = 0; i < p; i++)
    for (int j = i; j < p; j++) {
      const double *xi = in->X + (size_t)i * N, *xj = in->X + (size_t)j * N;
      double scale = j > i ? kSqrt2 : 1.0;
      for (int k = 0; k < N; k++) emit(w, row, k, -(xi[k] * xj[k]) * scale);
      row++;
    }
  return row;
}

// The constant part svec(Z Z' - diag_shift I) of the matrix rows, which
// start at row `first`.
static void information_offset(const SolveContext *ctx, double *b, int first,
                               int p, double diag_shift) {
  if (!Rf_isNull(ctx->prior)) {
    const double *Z = REAL(ctx->prior);
    int r = Rf_ncols(ctx->prior);
    for (int i = 0; i < p; i++)
      for (int j = i; j < p; j++) {
        double *entry = b + first + svec_index(i, j, p);
        for (int c = 0; c < r; c++) *entry += Z[i + (size_t)c * p] * Z[j + (size_t)c * p];
        if (j > i) *entry *= kSqrt2;
      }
  }
  if (diag_shift > 0)
    for (int i = 0; i < p; i++) b[first + svec_index(i, i, p)] -= diag_shift;
}

extern "C" void D_spec_opt_populate_Abc(SolveContext *ctx, int p, int N, int nnz,
                                        int m, int n, double cost_weight,
                                        double diag_shift, double ref_factor,
                                        double max_weight, int, int, int, int,
                                        int) {
  SideInputs in;
  read_side_inputs(ctx, p, N, &in);
  double *b = ctx->data->b, *c = ctx->data->c;

  c[d_t_column(N)] = 1.0 / p;
  cost_objective(c, &in, cost_weight);
  information_offset(ctx, b, m - p * (p + 1) / 2, p, diag_shift);

  TripletWriter w = triplet_writer(nnz, &ctx->layout);
  int row = sum_to_one_row(&w, b, 0, N);
  row = scale_row(&w, b, row, N);
  row = orthogonality_rows(&w, row, &in);
  row = side_equality_rows(&w, b, row, &in);
  row = weight_bound_rows(&w, b, row, &in, ref_factor, max_weight);
  row = correlation_cones(&w, row, &in);
  row = epigraph_rows(&w, row, N);
  information_rows(&w, row, &in);
  finish_assembly(&w, ctx->data, n);
}

extern "C" void D_spec_opt_populate_K(SolveContext *ctx, int p, int N,
                                      double max_weight, int n_groups,
                                      int n_ortho, int n_soc, int n_int_rows,
                                      int n_moment_rows) {
  ScsCone *k = ctx->cone;
  k->z = 2 + n_groups + n_ortho + n_int_rows + n_moment_rows;
  k->l = max_weight < 1 ? 2 * N : N;
  if (n_soc > 0) {
    for (int c = 0; c < n_soc; c++) k->q[c] = 3;
    k->qsize = n_soc;
  }
  k->d[0] = p;
  k->dsize = 1;
}
