// Exchange deltas for exact designs. For every design point t and every
// candidate i, each routine gives the change of its criterion when x_t is
// replaced by x_i. The D, A, I and G deltas come in closed form from
// rank-one updates of the inverse information matrix, so the work is a few
// level-3 BLAS products over all candidates at once plus O(1) per exchange.
// The alias delta updates the information matrix itself and measures it.
//
// Every function that can reach the R API holds plain data only: Rf_error
// and R's allocation failures unwind with longjmp, past any destructor.
// Scratch lives in protected R objects or in R's transient allocator.
#include <string.h>

#include <R_ext/Utils.h>

#include "quorvel.h"

// The candidate matrix and the design, checked and unpacked.
struct Design {
  const double *X;  // N x m, column-major; row i is the candidate x_i
  int N;
  int m;
  const int *idx;   // k entries, 1-based rows of X
  int k;
};

// Checks X and idx before anything is read: X a double matrix whose sizes
// BLAS can index, idx an integer vector of rows 1..N, k x N a legal result.
static Design design_args(SEXP idx, SEXP X) {
  Design d;
  MatrixShape shape = double_matrix_arg(X, "X");
  d.N = shape.rows;
  d.m = shape.cols;
  checked_product((size_t)d.N, (size_t)d.m, "the candidate matrix");
  d.X = REAL(X);
  d.idx = index_vector_arg(idx, "idx", -1, d.N);
  // With N = 0 no index passes the check above, so k is 0 as well.
  checked_product((size_t)XLENGTH(idx), (size_t)d.N, "the k x N result");
  d.k = (int)XLENGTH(idx);
  checked_product((size_t)d.k, (size_t)d.m, "the k x m matrix of design rows");
  return d;
}

// An m x m double matrix (Minv, W, R, T); returns its data.
static const double *square_arg(SEXP x, const char *name, int m) {
  double_matrix_arg(x, name, m, m);
  checked_product((size_t)m, (size_t)m, "an m x m matrix");
  return REAL(x);
}

// A fresh rows x cols double matrix, left protected: the caller counts it
// into its final Rf_unprotect.
static double *protected_matrix(int rows, int cols, SEXP *object) {
  SEXP s = Rf_protect(Rf_allocMatrix(REALSXP, rows, cols));
  if (object) *object = s;
  return REAL(s);
}

static double *protected_vector(int length) {
  return REAL(Rf_protect(Rf_allocVector(REALSXP, length)));
}

static inline size_t at(int row, int col, int rows) {
  return (size_t)row + (size_t)col * (size_t)rows;
}

// out[r] = sum_j A[r, j] B[r, j] for rows x cols matrices; 0 when cols = 0.
// Column by column, so that both matrices are read in storage order.
static void row_dots(const double *A, const double *B, int rows, int cols,
                     double *out) {
  for (int r = 0; r < rows; r++) out[r] = 0.0;
  for (int j = 0; j < cols; j++) {
    const double *a = A + at(0, j, rows), *b = B + at(0, j, rows);
    for (int r = 0; r < rows; r++) out[r] += a[r] * b[r];
  }
}

// out[c] = sum_r A[r, c] B[r, c] for rows x cols matrices; 0 when rows = 0.
static void column_dots(const double *A, const double *B, int rows, int cols,
                        double *out) {
  for (int c = 0; c < cols; c++) {
    const double *a = A + at(0, c, rows), *b = B + at(0, c, rows);
    double sum = 0.0;
    for (int r = 0; r < rows; r++) sum += a[r] * b[r];
    out[c] = sum;
  }
}

// D[t, ] = X[idx[t] - 1, ]: the k x m matrix of the design rows.
static void gather_design_rows(const Design *d, double *D) {
  for (int j = 0; j < d->m; j++)
    for (int t = 0; t < d->k; t++)
      D[at(t, j, d->k)] = d->X[at(d->idx[t] - 1, j, d->N)];
}

// out[t] = per_candidate[idx[t] - 1], optionally through the leverage guard.
static void gather_design_values(const Design *d, const double *per_candidate,
                                 bool guarded, double *out) {
  for (int t = 0; t < d->k; t++) {
    double value = per_candidate[d->idx[t] - 1];
    out[t] = guarded ? leverage_guard(value) : value;
  }
}

// Zeros for a product over an empty inner dimension (m = 0). BLAS should
// write them itself with beta = 0, but some builds return early and leave
// C as it was, which here is uninitialised memory.
static bool empty_product(int rows, int inner, int cols, double *C) {
  if (inner > 0) return false;
  size_t count = (size_t)rows * (size_t)cols;
  for (size_t e = 0; e < count; e++) C[e] = 0.0;
  return true;
}

// C = A B for A (rows x inner) and B (inner x cols); beta = 0, so C need
// not be initialised.
static void product_nn(const double *A, const double *B, int rows, int inner,
                       int cols, double *C) {
  if (empty_product(rows, inner, cols, C)) return;
  la::gemm("N", "N", rows, cols, inner, 1.0, A, la::lead(rows), B,
           la::lead(inner), 0.0, C, la::lead(rows));
}

// C = A B' for A (rows x inner) and B (cols x inner).
static void product_nt(const double *A, const double *B, int rows, int inner,
                       int cols, double *C) {
  if (empty_product(rows, inner, cols, C)) return;
  la::gemm("N", "T", rows, cols, inner, 1.0, A, la::lead(rows), B,
           la::lead(cols), 0.0, C, la::lead(rows));
}

// C = B S for the symmetric m x m matrix S (upper triangle read) and B
// (rows x m).
static void times_symmetric(const double *B, const double *S, int rows, int m,
                            double *C) {
  la::symm("R", "U", rows, m, 1.0, S, la::lead(m), B, la::lead(rows), 0.0, C,
           la::lead(rows));
}

// C = S B for the symmetric m x m matrix S (upper triangle read) and B
// (m x cols).
static void symmetric_times(const double *S, const double *B, int m, int cols,
                            double *C) {
  la::symm("L", "U", m, cols, 1.0, S, la::lead(m), B, la::lead(m), 0.0, C,
           la::lead(m));
}

// The A and I deltas share one formula, two Sherman-Morrison steps on a
// trace: remove x_t (variance s_t, quadratic form w_t), then add x_i
// (u_i, v_i), with the cross terms H1[t, i] and H2[t, i]. The terms that
// depend on t alone are computed once per design point in `per_point`
// (3k doubles), with the same operations as inline, so the entries do not
// change by a bit.
static void trace_deltas(const double *u, const double *v, const double *s,
                         const double *w, const double *H1, const double *H2,
                         int k, int N, double *per_point, double *out) {
  double *a = per_point, *a2 = per_point + k, *w_over_a = per_point + 2 * (size_t)k;
  for (int t = 0; t < k; t++) {
    a[t] = 1.0 - s[t];
    a2[t] = a[t] * a[t];
    w_over_a[t] = w[t] / a[t];
  }
  for (int i = 0; i < N; i++)
    for (int t = 0; t < k; t++) {
      size_t e = at(t, i, k);
      double h1 = H1[e], h2 = H2[e];
      double num = ((2.0 * h1 / a[t]) * h2 + v[i]) + (h1 * h1 / a2[t]) * w[t];
      double den = (h1 * h1 / a[t] + u[i]) + 1.0;
      out[e] = -(w_over_a[t] - num / den);
    }
}

// d_delta(idx, X, Minv): Fedorov's delta, det(M - x_t x_t' + x_i x_i') =
// det(M) (1 + delta), so a positive entry raises the determinant.
extern "C" SEXP d_delta(SEXP idx, SEXP X, SEXP Minv) {
  Design d = design_args(idx, X);
  const int N = d.N, m = d.m, k = d.k;
  const double *Mi = square_arg(Minv, "Minv", m);

  SEXP result;
  double *out = protected_matrix(k, N, &result);
  double *C = protected_matrix(N, m, nullptr);
  double *dv = protected_vector(N);
  double *s = protected_vector(k);
  double *F = protected_matrix(k, m, nullptr);
  double *G = protected_matrix(k, m, nullptr);
  double *H = protected_matrix(k, N, nullptr);

  product_nn(d.X, Mi, N, m, m, C);  // all of Minv is read here
  row_dots(d.X, C, N, m, dv);       // d_i = x_i' Minv x_i
  gather_design_values(&d, dv, false, s);
  gather_design_rows(&d, F);
  product_nn(F, Mi, k, m, m, G);
  product_nt(G, d.X, k, m, N, H);   // H[t, i] = x_t' Minv x_i

  for (int i = 0; i < N; i++)
    for (int t = 0; t < k; t++) {
      size_t e = at(t, i, k);
      out[e] = dv[i] - (dv[i] * s[t] + s[t]) + H[e] * H[e];
    }
  Rf_unprotect(7);
  return result;
}

// a_delta(idx, X, Minv): trace(M^-1) - trace((M - x_t x_t' + x_i x_i')^-1),
// the decrease of the A criterion.
extern "C" SEXP a_delta(SEXP idx, SEXP X, SEXP Minv) {
  Design d = design_args(idx, X);
  const int N = d.N, m = d.m, k = d.k;
  const double *Mi = square_arg(Minv, "Minv", m);

  SEXP result;
  double *out = protected_matrix(k, N, &result);
  double *Q = protected_matrix(m, m, nullptr);
  double *E = protected_matrix(N, m, nullptr);
  double *F = protected_matrix(N, m, nullptr);
  double *u = protected_vector(N);
  double *v = protected_vector(N);
  double *s = protected_vector(k);
  double *w = protected_vector(k);
  double *D = protected_matrix(k, m, nullptr);
  double *G1 = protected_matrix(k, m, nullptr);
  double *G2 = protected_matrix(k, m, nullptr);
  double *H1 = protected_matrix(k, N, nullptr);
  double *H2 = protected_matrix(k, N, nullptr);

  times_symmetric(Mi, Mi, m, m, Q);  // Q = Minv^2; the left Minv read whole
  times_symmetric(d.X, Mi, N, m, E);
  times_symmetric(d.X, Q, N, m, F);
  row_dots(d.X, E, N, m, u);         // u_i = x_i' Minv x_i
  row_dots(d.X, F, N, m, v);         // v_i = x_i' Minv^2 x_i
  gather_design_values(&d, u, true, s);
  gather_design_values(&d, v, false, w);
  gather_design_rows(&d, D);
  times_symmetric(D, Mi, k, m, G1);
  times_symmetric(D, Q, k, m, G2);
  product_nt(G1, d.X, k, m, N, H1);  // x_t' Minv x_i
  product_nt(G2, d.X, k, m, N, H2);  // x_t' Minv^2 x_i

  double *per_point = (double *)R_alloc(3 * (size_t)k + 1, sizeof(double));
  trace_deltas(u, v, s, w, H1, H2, k, N, per_point, out);
  Rf_unprotect(13);
  return result;
}

// i_delta(idx, X, W, unused, Minv): trace(W M^-1) minus the same after the
// exchange, the decrease of the I criterion without its divisor. The fourth
// argument is not read.
extern "C" SEXP i_delta(SEXP idx, SEXP X, SEXP W, SEXP, SEXP Minv) {
  Design d = design_args(idx, X);
  const int N = d.N, m = d.m, k = d.k;
  const double *Wm = square_arg(W, "W", m);
  const double *Mi = square_arg(Minv, "Minv", m);

  SEXP result;
  double *out = protected_matrix(k, N, &result);
  double *Xt = protected_matrix(m, N, nullptr);
  double *P = protected_matrix(m, N, nullptr);
  double *Q = protected_matrix(m, N, nullptr);
  double *u = protected_vector(N);
  double *v = protected_vector(N);
  double *s = protected_vector(k);
  double *w = protected_vector(k);
  double *D = protected_matrix(k, m, nullptr);
  double *F = protected_matrix(k, m, nullptr);
  double *G1 = protected_matrix(k, m, nullptr);
  double *G2 = protected_matrix(k, m, nullptr);
  double *H1 = protected_matrix(k, N, nullptr);
  double *H2 = protected_matrix(k, N, nullptr);

  for (int j = 0; j < m; j++)
    for (int i = 0; i < N; i++) Xt[at(j, i, m)] = d.X[at(i, j, N)];
  symmetric_times(Mi, Xt, m, N, P);  // column i is Minv x_i
  symmetric_times(Wm, P, m, N, Q);   // column i is W Minv x_i
  column_dots(Xt, P, m, N, u);       // u_i = x_i' Minv x_i
  column_dots(P, Q, m, N, v);        // v_i = x_i' Minv W Minv x_i
  gather_design_values(&d, u, true, s);
  gather_design_values(&d, v, false, w);
  gather_design_rows(&d, D);
  for (int j = 0; j < m; j++)        // F[t, ] = (Minv x_t)'
    for (int t = 0; t < k; t++) F[at(t, j, k)] = P[at(j, d.idx[t] - 1, m)];
  times_symmetric(D, Mi, k, m, G1);
  times_symmetric(F, Wm, k, m, G2);
  product_nt(G1, d.X, k, m, N, H1);  // x_t' Minv x_i
  product_nn(G2, P, k, m, N, H2);    // x_t' Minv W Minv x_i

  double *per_point = (double *)R_alloc(3 * (size_t)k + 1, sizeof(double));
  trace_deltas(u, v, s, w, H1, H2, k, N, per_point, out);
  Rf_unprotect(14);
  return result;
}

// The largest of x[0..n-1], n >= 1: a later entry wins only when it is
// greater, so a NaN never replaces the running value.
static double running_max(const double *x, int n) {
  double largest = x[0];
  for (int j = 1; j < n; j++)
    if (x[j] > largest) largest = x[j];
  return largest;
}

// The largest variance over the candidates j once x_t is removed and x_i
// added: v_j - e_j^2 / (v_i + 1), with e_j = w_j O[t, i] + G[j, i] the
// updated x_j' M^-1 x_i. w_j = O[t, j] / a and v_j is the variance at x_j
// after the removal alone; Gi is column i of G. The maximum follows the rule
// of running_max but is taken as the values come, without storing them:
// this loop is the O(k N^2) part of g_delta.
static double largest_exchanged_variance(const double *w, const double *v,
                                         const double *Gi, double oti,
                                         double den, int N) {
  double e = w[0] * oti + Gi[0];
  double largest = v[0] - e * e / den;
  for (int j = 1; j < N; j++) {
    e = w[j] * oti + Gi[j];
    double variance = v[j] - e * e / den;
    if (variance > largest) largest = variance;
  }
  return largest;
}

// g_delta(idx, X, unused, Minv): the increase of the G value, 1 / max_j of
// the variance x_j' M^-1 x_j, when x_t is replaced by x_i. The third argument
// is not read. Holds the N x N matrix of all x_j' Minv x_i.
extern "C" SEXP g_delta(SEXP idx, SEXP X, SEXP, SEXP Minv) {
  Design d = design_args(idx, X);
  const int N = d.N, m = d.m, k = d.k;
  const double *Mi = square_arg(Minv, "Minv", m);
  checked_product((size_t)N, (size_t)N, "the N x N matrix of g_delta");

  SEXP result;
  double *out = protected_matrix(k, N, &result);
  double *C = protected_matrix(N, m, nullptr);
  double *G = protected_matrix(N, N, nullptr);
  double *h = protected_vector(N);
  double *l = protected_vector(k);
  double *O = protected_matrix(k, N, nullptr);
  double *w = protected_vector(N);
  double *v = protected_vector(N);

  times_symmetric(d.X, Mi, N, m, C);
  product_nt(C, d.X, N, m, N, G);  // G[j, i] = x_j' Minv x_i
  for (int j = 0; j < N; j++) h[j] = G[at(j, j, N)];
  gather_design_values(&d, h, true, l);
  for (int j = 0; j < N; j++)
    for (int t = 0; t < k; t++) O[at(t, j, k)] = G[at(d.idx[t] - 1, j, N)];
  // No candidate means no design point either: nothing below runs.
  double c0 = N > 0 ? 1.0 / running_max(h, N) : 0.0;

  for (int t = 0; t < k; t++) {
    R_CheckUserInterrupt();  // the O(N^2) work per design point can take long
    double a = 1.0 - l[t];
    for (int j = 0; j < N; j++) {  // variances once x_t is removed
      double o = O[at(t, j, k)];
      w[j] = o / a;
      v[j] = w[j] * o + h[j];
    }
    for (int i = 0; i < N; i++) {  // ... and once x_i is added
      double oti = O[at(t, i, k)];
      double den = v[i] + 1.0;
      const double *Gi = G + at(0, i, N);
      out[at(t, i, k)] =
          1.0 / largest_exchanged_variance(w, v, Gi, oti, den, N) - c0;
    }
  }
  Rf_unprotect(8);
  return result;
}

// The alias measure with thresholds T, or without them when T is null.
static double alias_of(const double *B, const double *T, int m) {
  return T ? alias_measure_thresholded(B, T, m) : alias_measure(B, m);
}

// x = X[row, ], contiguous, for the unit-stride rank-one update.
static void copy_row(const Design *d, int row, double *x) {
  for (int j = 0; j < d->m; j++) x[j] = d->X[at(row, j, d->N)];
}

// alias_delta(idx, X, R, T): the decrease of the alias measure when x_t is
// replaced by x_i, R being the information matrix itself and T the optional
// thresholds (NULL for none).
extern "C" SEXP alias_delta(SEXP idx, SEXP X, SEXP R, SEXP T) {
  Design d = design_args(idx, X);
  const int N = d.N, m = d.m, k = d.k;
  const double *Rm = square_arg(R, "R", m);
  const double *Tm = Rf_isNull(T) ? nullptr : square_arg(T, "T", m);
  const size_t mm = (size_t)m * m;
  size_t store_size =
      checked_product(checked_product((size_t)k, (size_t)m, "the rank-one store"),
                      (size_t)m, "the rank-one store");

  SEXP result;
  double *out = protected_matrix(k, N, &result);
  const double base = alias_of(Rm, Tm, m);

  // Q_t = x_t x_t' (lower triangle; the upper stays 0), built once and
  // reused for every candidate.
  double *store = (double *)S_alloc(store_size > 0 ? (long)store_size : 1,
                                    sizeof(double));
  double *xt = (double *)R_alloc(m > 0 ? m : 1, sizeof(double));
  for (int t = 0; t < k; t++) {
    copy_row(&d, d.idx[t] - 1, xt);
    la::syr("L", m, 1.0, xt, 1, store + t * mm, la::lead(m));
  }

  double *B = (double *)R_alloc(mm > 0 ? mm : 1, sizeof(double));
  double *Bt = (double *)R_alloc(mm > 0 ? mm : 1, sizeof(double));
  double *xi = (double *)R_alloc(m > 0 ? m : 1, sizeof(double));
  for (int i = 0; i < N; i++) {
    R_CheckUserInterrupt();
    if (mm > 0) memcpy(B, Rm, mm * sizeof(double));
    copy_row(&d, i, xi);
    la::syr("L", m, 1.0, xi, 1, B, la::lead(m));  // B = R + x_i x_i'
    for (int t = 0; t < k; t++) {
      // All m^2 entries: the upper triangle stays R's and is never read.
      const double *Qt = store + t * mm;
      for (size_t e = 0; e < mm; e++) Bt[e] = B[e] - Qt[e];
      out[at(t, i, k)] = base - alias_of(Bt, Tm, m);
    }
  }
  Rf_unprotect(1);
  return result;
}
