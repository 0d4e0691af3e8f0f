// The alias-optimal design problem as a second-order-cone program. Every
// pair of parameters i < j carries a variable r_ij with
//   r_ij^2 + M[i, j]^2 <= f_ij^2 M[i, i] M[j, j],
// so that r_ij = sqrt(M[i, i] M[j, j]) sqrt(f_ij^2 - rho_ij^2) at best, and
// the program maximises the mean of the r_ij (minus the cost term). With the
// scale f_ij = 1 the bound is the square root of the determinant of the 2 x 2
// block of M for the pair; a correlation bound on the pair becomes its scale,
// so that the same cone also keeps |rho_ij| <= f_ij and the pair needs no
// correlation cone of its own.
//
// Columns: the N weights, then the P = p(p-1)/2 pair variables in row-major
// order of the pairs: (0, 1), (0, 2), .., (0, p-1), (1, 2), ..
// Rows: sum-to-one, orthogonality, groups, integer rows, moments (zero
// cone); lower and upper bounds, then r_ij >= 0 (nonnegative); one alias
// cone of size 4 per pair, last. The pair blocks visit the pairs column by
// column of the upper triangle (j = 1..p-1, i = 0..j-1), as the shared pair
// blocks do, which is not the column order of the r_ij once p >= 4.
#include "quorvel.h"

ProblemSizes alias_opt_sizes(int p, int N) {
  double n = N, L = (double)p * (p - 1) / 2;
  ProblemSizes s;
  s.n = L + n;
  s.m = 5 * L + n + 1;
  s.nnz = (3 * n + 2) * L + 2 * n;
  s.n_soc = L;
  return s;
}

static int pair_count(int p) { return p * (p - 1) / 2; }

// Column of r_ij, i < j: the pairs of the rows 0..i-1 of the upper triangle
// come first.
static int pair_column(int i, int j, int p, int N) {
  return N + i * (p - 1) - i * (i - 1) / 2 + (j - i - 1);
}

// The scale of pair (i, j) is read below the diagonal, F[j, i], and only
// when some pair above the diagonal asks for a correlation bound; a scale that
// would not be a correlation cone elsewhere (+Inf, below 1e-4, NaN) means 1.
static double pair_scale(const SideInputs *in, int n_corr, int i, int j) {
  if (n_corr < 1 || !in->corr_bounds) return 1.0;
  double f = in->corr_bounds[(size_t)j + (size_t)i * in->p];
  return emits_correlation_cone(f) ? f : 1.0;
}

// r_ij >= 0: slack r_ij.
static int pair_bound_rows(TripletWriter *w, int row, int p, int N) {
  for (int j = 1; j < p; j++)
    for (int i = 0; i < j; i++) emit(w, row++, pair_column(i, j, p, N), -1.0);
  return row;
}

// The cone with slacks (f (M[i, i] + M[j, j]), 2 M[i, j],
// f (M[j, j] - M[i, i]), 2 r_ij): its norm condition is
// r_ij^2 + M[i, j]^2 <= f^2 M[i, i] M[j, j].
static int alias_cones(TripletWriter *w, int row, const SideInputs *in, int n_corr) {
  mark_block(w, &RowLayout::alias, row);
  int p = in->p, N = in->N;
  for (int j = 1; j < p; j++)
    for (int i = 0; i < j; i++) {
      row = pair_cone_rows(w, row, in, i, j, pair_scale(in, n_corr, i, j));
      emit(w, row++, pair_column(i, j, p, N), -2.0);
    }
  return row;
}

extern "C" void alias_opt_populate_Abc(SolveContext *ctx, int p, int N, int nnz,
                                       int, int n, double cost_weight,
                                       double ref_factor, double max_weight, int,
                                       int, int n_corr, int, int) {
  SideInputs in;
  read_side_inputs(ctx, p, N, &in);
  double *b = ctx->data->b, *c = ctx->data->c;

  int P = pair_count(p);
  for (int e = 0; e < P; e++) c[N + e] = -1.0 / P;
  cost_objective(c, &in, cost_weight);

  TripletWriter w = triplet_writer(nnz, &ctx->layout);
  int row = sum_to_one_row(&w, b, 0, N);
  row = orthogonality_rows(&w, row, &in);
  row = side_equality_rows(&w, b, row, &in);
  row = weight_bound_rows(&w, b, row, &in, ref_factor, max_weight);
  row = pair_bound_rows(&w, row, p, N);
  alias_cones(&w, row, &in, n_corr);
  finish_assembly(&w, ctx->data, n);
}

extern "C" void alias_opt_populate_K(SolveContext *ctx, int p, int N,
                                     double max_weight, int n_groups, int n_ortho,
                                     int n_soc, int n_int_rows, int n_moment_rows) {
  ScsCone *k = ctx->cone;
  k->z = 1 + n_groups + n_ortho + n_int_rows + n_moment_rows;
  k->l = N + pair_count(p) + (max_weight < 1 ? N : 0);
  for (int c = 0; c < n_soc; c++) k->q[c] = 4;
  k->qsize = n_soc;
}
