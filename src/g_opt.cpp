// The G-optimal design problem with a cost term as a second-order-cone
// program. The G criterion is the largest prediction variance
// max_k g_k' Mtot^-1 g_k over the points g_k, with Mtot = M(w) + delta I.
// The points are the N candidates and, when delta > 0, the p unit vectors,
// which enter twice: as points of the maximum and, with the fixed weight
// delta, as the terms that make up delta I. K is the number of points.
//
// With a_j the weight of point j (w_j for a candidate, delta for a unit
// vector), each point k carries scalars z_kj and T_kj for every point j:
//   sum_j g_j z_kj = g_k sum_j T_kj,   z_kj^2 <= a_j T_kj,   T >= 0,
// and for fixed weights the largest feasible sum_j T_kj is
// 1 / (g_k' Mtot^-1 g_k). So maximising t - cost term with
// t <= sum_j T_kj for every k maximises the smallest reciprocal variance.
//
// Columns: the N weights; z_kj at N + k K + j; T_kj at N + K^2 + k K + j;
// t last (N + 2 K^2).
// Rows: sum-to-one, orthogonality, point equalities (point k outer,
// parameter i inner), groups, integer rows, moments (zero cone); lower and
// upper bounds, T >= 0, minimum rows (nonnegative); the K^2 point cones,
// then the correlation cones (second-order, size 3).
#include "quorvel.h"

ProblemSizes G_opt_sizes(int p, int N, double diag_shift) {
  double P = p, n = N;
  double K = n + (diag_shift > 0 ? P : 0);
  ProblemSizes s;
  s.n = 2 * K * K + n + 1;
  s.m = 4 * K * K + P * K + K + n + 1;
  s.nnz = 5 * K * K + (2 * P * n + 2 * n + 1) * K + 2 * n;
  if (diag_shift > 0) s.nnz += 2 * P * K;
  s.n_soc = K * K;
  return s;
}

// The points and where their variables live.
struct PointLayout {
  int N, p, K;
  bool unit_points;  // the p unit vectors follow the candidates
  double delta;      // their fixed weight
};

static PointLayout point_layout(int p, int N, double diag_shift) {
  PointLayout g;
  g.N = N;
  g.p = p;
  g.unit_points = diag_shift > 0;
  g.K = N + (g.unit_points ? p : 0);
  g.delta = diag_shift;
  return g;
}

static int z_col(const PointLayout *g, int k, int j) { return g->N + k * g->K + j; }
static int T_col(const PointLayout *g, int k, int j) {
  return g->N + g->K * g->K + k * g->K + j;
}
static int t_col(const PointLayout *g) { return g->N + 2 * g->K * g->K; }

// Row (k, i): sum_j g_j[i] z_kj - g_k[i] sum_j T_kj = 0. The candidates'
// coefficients are stored even when zero; in the rows of a unit-vector
// point only its own parameter's row carries the T terms, the others are
// zero by construction and not stored.
static int point_equality_rows(TripletWriter *w, int row, const PointLayout *g,
                               const double *X) {
  int N = g->N, p = g->p, K = g->K;
  for (int k = 0; k < K; k++)
    for (int i = 0; i < p; i++) {
      const double *xi = X + (size_t)i * N;
      for (int j = 0; j < N; j++) emit(w, row, z_col(g, k, j), xi[j]);
      if (g->unit_points) emit(w, row, z_col(g, k, N + i), 1.0);
      if (k < N) {
        for (int j = 0; j < K; j++) emit(w, row, T_col(g, k, j), -xi[k]);
      } else if (k - N == i) {
        for (int j = 0; j < K; j++) emit(w, row, T_col(g, k, j), -1.0);
      }
      row++;
    }
  return row;
}

// T_kj >= 0.
static int epigraph_bound_rows(TripletWriter *w, int row, const PointLayout *g) {
  for (int k = 0; k < g->K; k++)
    for (int j = 0; j < g->K; j++) emit(w, row++, T_col(g, k, j), -1.0);
  return row;
}

// t <= sum_j T_kj: t is the smallest reciprocal variance over the points.
static int minimum_rows(TripletWriter *w, int row, const PointLayout *g) {
  for (int k = 0; k < g->K; k++) {
    for (int j = 0; j < g->K; j++) emit(w, row, T_col(g, k, j), -1.0);
    emit(w, row, t_col(g), 1.0);
    row++;
  }
  return row;
}

// z_kj^2 <= a_j T_kj as the cone with slacks (a_j + T_kj, 2 z_kj, T_kj - a_j).
// A candidate's weight a_j = w_j is a variable; a unit vector's delta is a
// constant and goes to b.
static int point_cones(TripletWriter *w, double *b, int row, const PointLayout *g) {
  for (int k = 0; k < g->K; k++)
    for (int j = 0; j < g->K; j++) {
      bool candidate = j < g->N;
      if (candidate) emit(w, row, j, -1.0);
      emit(w, row, T_col(g, k, j), -1.0);
      emit(w, row + 1, z_col(g, k, j), -2.0);
      if (candidate) emit(w, row + 2, j, 1.0);
      emit(w, row + 2, T_col(g, k, j), -1.0);
      if (!candidate) {
        b[row] = g->delta;
        b[row + 2] = -g->delta;
      }
      row += 3;
    }
  return row;
}

extern "C" void G_opt_populate_Abc(SolveContext *ctx, int p, int N, int nnz, int,
                                   int n, double cost_weight, double diag_shift,
                                   double ref_factor, double max_weight, int, int,
                                   int, int, int) {
  SideInputs in;
  read_side_inputs(ctx, p, N, &in);
  PointLayout g = point_layout(p, N, diag_shift);
  double *b = ctx->data->b, *c = ctx->data->c;

  cost_objective(c, &in, cost_weight);
  c[t_col(&g)] = -1.0;  // maximise t

  TripletWriter w = triplet_writer(nnz, &ctx->layout);
  int row = sum_to_one_row(&w, b, 0, N);
  row = orthogonality_rows(&w, row, &in);
  row = point_equality_rows(&w, row, &g, in.X);
  row = side_equality_rows(&w, b, row, &in);
  row = weight_bound_rows(&w, b, row, &in, ref_factor, max_weight);
  row = epigraph_bound_rows(&w, row, &g);
  row = minimum_rows(&w, row, &g);
  row = point_cones(&w, b, row, &g);
  correlation_cones(&w, row, &in);
  finish_assembly(&w, ctx->data, n);
}

// The prior factor never reaches this program (the driver builds the D
// program instead), so n_prior adds no points.
extern "C" void G_opt_populate_K(SolveContext *ctx, int p, int N, double max_weight,
                                 int n_groups, int n_ortho, int n_soc,
                                 int n_int_rows, int n_moment_rows,
                                 double diag_shift, int) {
  ScsCone *cone = ctx->cone;
  int K = N + (diag_shift > 0 ? p : 0);
  cone->z = 1 + p * K + n_groups + n_ortho + n_int_rows + n_moment_rows;
  cone->l = K * K + K + (max_weight < 1 ? 2 * N : N);
  for (int c = 0; c < n_soc; c++) cone->q[c] = 3;
  cone->qsize = n_soc;
}
