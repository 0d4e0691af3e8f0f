// The A-optimal and I-optimal design problems as one second-order-cone
// program. With Mtot = M(w) + diag_shift I + Z Z' it minimises
// trace(H' Mtot^-1 H): H = I gives A-optimality, H H' = W gives I-optimality
// for the weight matrix W. The builders never see which of the two it is.
//
// The program is homogenised: it maximises t = 1 / trace(H' Mtot^-1 H) as
//   sum_k x_k z_k' + sum_i e_i y_i' + sum_m Z_m q_m' = t H,
//   ||z_k||^2 <= w_k u_k,  ||y_i||^2 <= diag_shift v_i,  ||q_m||^2 <= v'_m,
//   t = sum u + sum v + sum v'.
// The ridge (e_i with the fixed weight diag_shift) and the prior columns
// (Z_m with the fixed weight 1) enter as further design points; for fixed
// weights the largest feasible t is the reciprocal of the trace.
//
// Columns: the N weights; z (z_k[j] in column N + j N + k); u (one per
// candidate); with a ridge y (y_i[j] in column 2N + pN + j p + i) and v (one
// per parameter); with a prior factor of r columns, its q (q_m[j] at
// j r + m) and v' (one per column) in the last r (p + 1) columns.
// Rows: sum-to-one, orthogonality, the p^2 criterion equalities, groups,
// integer rows, moments (zero cone); lower and upper bounds, u, v, v' >= 0
// (nonnegative); the candidate, ridge and prior cones of size p + 2; the
// correlation cones.
#include "quorvel.h"

ProblemSizes A_opt_sizes(int p, int N, double diag_shift, int n_prior) {
  double P = p, n = N, r = n_prior;
  ProblemSizes s;
  s.n = P * n + 2 * n;
  s.m = P * P + P * n + 4 * n + 1;
  s.nnz = 2 * P * P * n + P * n + 7 * n;
  s.n_soc = n;
  if (diag_shift > 0) {
    s.n += P * P + P;
    s.m += P * P + 3 * P;
    s.nnz += P * P * P + 2 * P * P + 3 * P;
    s.n_soc += P;
  }
  if (n_prior > 0) {
    s.n += (P + 1) * r;
    s.m += (P + 3) * r;
    s.nnz += (2 * P * P + P + 3) * r;
    s.n_soc += r;
  }
  return s;
}

ALayout a_layout(int p, int N, int n, double diag_shift, int r) {
  ALayout L;
  L.p = p;
  L.N = N;
  L.n_ridge = diag_shift > 0 ? p : 0;
  L.r = r;
  L.shift = diag_shift;
  L.z = N;
  L.u = N + p * N;
  L.y = 2 * N + p * N;
  L.v = L.y + p * L.n_ridge;
  // The prior block is placed from the end, whatever comes before it.
  L.q = n - r * (p + 1);
  L.vp = n - r;
  return L;
}

// Entry j of point e's vector in a family of `count` points from `first`.
static int vector_entry(int first, int count, int j, int e) { return first + j * count + e; }

// -H[i, j] on every epigraph variable of one family: t H, with t their sum.
static void minus_t_h(TripletWriter *w, int row, int first, int count, double h) {
  for (int e = 0; e < count; e++) emit(w, row, first + e, -h);
}

// Entry (i, j) of sum_k x_k z_k' + sum_i e_i y_i' + sum_m Z_m q_m' - t H = 0,
// the row of (i, j) at row + j p + i. Every coefficient is stored, the zeros
// of X, Z and H included.
static int criterion_rows(TripletWriter *w, int row, const SideInputs *in,
                          const ALayout *L, const double *H, const double *Z) {
  int p = L->p, N = L->N;
  for (int j = 0; j < p; j++)
    for (int i = 0; i < p; i++) {
      double h = H[i + (size_t)j * p];
      for (int k = 0; k < N; k++)
        emit(w, row, vector_entry(L->z, N, j, k), in->X[k + (size_t)i * N]);
      minus_t_h(w, row, L->u, N, h);
      if (L->n_ridge > 0) {
        emit(w, row, vector_entry(L->y, p, j, i), 1.0);
        minus_t_h(w, row, L->v, p, h);
      }
      for (int m = 0; m < L->r; m++)
        emit(w, row, vector_entry(L->q, L->r, j, m), Z[i + (size_t)m * p]);
      minus_t_h(w, row, L->vp, L->r, h);
      row++;
    }
  return row;
}

// Epigraph variables are nonnegative: -1 on each, right-hand side 0.
static int nonnegative_rows(TripletWriter *w, int row, int first, int count) {
  for (int e = 0; e < count; e++) emit(w, row + e, first + e, -1.0);
  return row + count;
}

// ||z_k||^2 <= w_k u_k as the cone with slacks (w_k + u_k, 2 z_k, u_k - w_k).
static int candidate_cones(TripletWriter *w, int row, const ALayout *L) {
  int p = L->p, N = L->N;
  for (int k = 0; k < N; k++) {
    emit(w, row, k, -1.0);
    emit(w, row, L->u + k, -1.0);
    for (int j = 0; j < p; j++) emit(w, row + 1 + j, vector_entry(L->z, N, j, k), -2.0);
    emit(w, row + p + 1, k, 1.0);
    emit(w, row + p + 1, L->u + k, -1.0);
    row += p + 2;
  }
  return row;
}

// The same cone for a point whose weight is the constant `weight`:
// ||y_e||^2 <= weight v_e, slacks (weight + v_e, 2 y_e, v_e - weight), the
// weight going to the right-hand side.
static int fixed_weight_cones(TripletWriter *w, double *b, int row, int p,
                              int count, double weight, int vectors, int epigraphs) {
  for (int e = 0; e < count; e++) {
    emit(w, row, epigraphs + e, -1.0);
    b[row] = weight;
    for (int j = 0; j < p; j++) emit(w, row + 1 + j, vector_entry(vectors, count, j, e), -2.0);
    emit(w, row + p + 1, epigraphs + e, -1.0);
    b[row + p + 1] = -weight;
    row += p + 2;
  }
  return row;
}

// Maximise t = sum u + sum v + sum v', less the cost term.
static void a_objective(double *c, const SideInputs *in, double cost_weight,
                        const ALayout *L) {
  cost_objective(c, in, cost_weight);
  for (int k = 0; k < L->N; k++) c[L->u + k] = -1.0;
  for (int i = 0; i < L->n_ridge; i++) c[L->v + i] = -1.0;
  for (int m = 0; m < L->r; m++) c[L->vp + m] = -1.0;
}

extern "C" void A_opt_populate_Abc(SolveContext *ctx, int p, int N, int nnz, int,
                                   int n, double cost_weight, double diag_shift,
                                   double ref_factor, double max_weight, int, int,
                                   int, int, int) {
  SideInputs in;
  read_side_inputs(ctx, p, N, &in);
  bool has_prior = !Rf_isNull(ctx->prior);
  const double *H = REAL(ctx->crit_matrix);
  const double *Z = has_prior ? REAL(ctx->prior) : nullptr;
  ALayout L = a_layout(p, N, n, diag_shift, has_prior ? Rf_ncols(ctx->prior) : 0);
  double *b = ctx->data->b;

  a_objective(ctx->data->c, &in, cost_weight, &L);

  TripletWriter w = triplet_writer(nnz, &ctx->layout);
  int row = sum_to_one_row(&w, b, 0, N);
  row = orthogonality_rows(&w, row, &in);
  row = criterion_rows(&w, row, &in, &L, H, Z);
  row = side_equality_rows(&w, b, row, &in);
  row = weight_bound_rows(&w, b, row, &in, ref_factor, max_weight);
  row = nonnegative_rows(&w, row, L.u, N);
  row = nonnegative_rows(&w, row, L.v, L.n_ridge);
  row = nonnegative_rows(&w, row, L.vp, L.r);
  row = candidate_cones(&w, row, &L);
  row = fixed_weight_cones(&w, b, row, p, L.n_ridge, L.shift, L.y, L.v);
  row = fixed_weight_cones(&w, b, row, p, L.r, 1.0, L.q, L.vp);
  correlation_cones(&w, row, &in);
  finish_assembly(&w, ctx->data, n);
}

extern "C" void A_opt_populate_K(SolveContext *ctx, int p, int N, double max_weight,
                                 int n_groups, int n_ortho, int, int n_soc,
                                 int n_int_rows, int n_moment_rows,
                                 double diag_shift, int n_prior) {
  ScsCone *k = ctx->cone;
  int n_ridge = diag_shift > 0 ? p : 0;
  k->z = 1 + p * p + n_groups + n_ortho + n_int_rows + n_moment_rows;
  k->l = 2 * N + (max_weight < 1 ? N : 0) + n_ridge + n_prior;
  // The candidate, ridge and prior cones, then the correlation cones.
  int design_cones = N + n_ridge + n_prior;
  for (int c = 0; c < n_soc; c++) k->q[c] = c < design_cones ? p + 2 : 3;
  k->qsize = n_soc;
}
