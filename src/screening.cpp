// Screening of the candidates of exact-design exchanges. Per-candidate terms
// bound the exchange gains: the variance d(x) = x' M^-1 x and, for the
// linear criteria trace(W M^-1), the gain numerator x' M^-1 W M^-1 x of
// adding x. The exchange loop keeps them up to date after each exchange in
// O(N m) instead of recomputing them in O(N m^2), and calls a delta kernel
// only on the candidates whose bound can still beat the best exchange.
//
// Only plain data in every frame that can reach the R API: Rf_error and R's
// allocation failures unwind with longjmp, past any destructor.
#include <math.h>
#include <string.h>

#include "quorvel.h"

// An m x m double matrix; returns its data.
static const double *square_matrix_arg(SEXP x, const char *name, int m) {
  double_matrix_arg(x, name, m, m);
  return REAL(x);
}

static bool is_identity(const double *W, int m) {
  for (int j = 0; j < m; j++)
    for (int i = 0; i < m; i++)
      if (W[i + (size_t)j * m] != (i == j ? 1.0 : 0.0)) return false;
  return true;
}

// out[i] = sum over l of A[i, l] B[i, l], for two N x m column-major matrices.
static void row_dots(const double *A, const double *B, int N, int m, double *out) {
  memset(out, 0, sizeof(double) * (size_t)N);
  for (int l = 0; l < m; l++) {
    const double *a = A + (size_t)l * N, *b = B + (size_t)l * N;
    for (int i = 0; i < N; i++) out[i] += a[i] * b[i];
  }
}

// variance_terms(X, Minv, W): an N x 1 matrix of d_i = x_i' Minv x_i, or
// with W (m x m, symmetric) an N x 2 matrix whose second column is
// v_i = x_i' Minv W Minv x_i. Minv and W are read through their upper
// triangles.
extern "C" SEXP variance_terms(SEXP X, SEXP Minv, SEXP W) {
  MatrixShape shape = double_matrix_arg(X, "X");
  int N = shape.rows, m = shape.cols;
  checked_product((size_t)N, (size_t)m, "the candidate matrix");
  const double *minv = square_matrix_arg(Minv, "Minv", m);
  const double *w = Rf_isNull(W) ? NULL : square_matrix_arg(W, "W", m);
  int columns = w ? 2 : 1;
  checked_product((size_t)N, (size_t)columns, "the N x 2 result");

  SEXP result = Rf_protect(Rf_allocMatrix(REALSXP, N, columns));
  double *out = REAL(result);
  if (N == 0) {
    Rf_unprotect(1);
    return result;
  }
  double *E = (double *)R_alloc((size_t)N * (m > 0 ? m : 1), sizeof(double));
  if (m > 0) la::symm("R", "U", N, m, 1.0, minv, m, REAL(X), N, 0.0, E, N);
  row_dots(E, REAL(X), N, m, out);
  if (w) {
    if (is_identity(w, m)) {
      row_dots(E, E, N, m, out + N);
    } else {
      double *F = (double *)R_alloc((size_t)N * (m > 0 ? m : 1), sizeof(double));
      if (m > 0) la::symm("R", "U", N, m, 1.0, w, m, E, N, 0.0, F, N);
      row_dots(F, E, N, m, out + N);
    }
  }
  Rf_unprotect(1);
  return result;
}

// variance_terms_update(X, terms, B, g, Minv, W): the terms of
// variance_terms() after the inverse changes from Minv to
// Minv + B diag(g) B' (B m x r, g of length r), from the terms before.
// With Z = X B and Y = X Minv W B (N x r) and K = B' W B:
//   d_i += sum_j g_j Z_ij^2,
//   v_i += 2 sum_j g_j Y_ij Z_ij + sum_jl g_j Z_ij K_jl g_l Z_il.
// Minv and W are needed only for the second column (NULL otherwise); W is
// given exactly when terms has two columns.
extern "C" SEXP variance_terms_update(SEXP X, SEXP terms, SEXP B, SEXP g, SEXP Minv,
                                      SEXP W) {
  MatrixShape shape = double_matrix_arg(X, "X");
  int N = shape.rows, m = shape.cols;
  checked_product((size_t)N, (size_t)m, "the candidate matrix");
  MatrixShape t_shape = double_matrix_arg(terms, "terms", N, -1);
  int columns = t_shape.cols;
  if (columns != 1 && columns != 2)
    Rf_error("'terms' must have 1 or 2 columns, not %d", columns);
  if ((columns == 2) != !Rf_isNull(W))
    Rf_error("'W' must be given exactly when 'terms' has 2 columns (it has %d)", columns);
  MatrixShape b_shape = double_matrix_arg(B, "B", m, -1);
  int r = b_shape.cols;
  const double *gain = double_vector_arg(g, "g", r);
  const double *minv = NULL, *w = NULL;
  if (columns == 2) {
    minv = square_matrix_arg(Minv, "Minv", m);
    w = square_matrix_arg(W, "W", m);
  }
  // Z and Y side by side: P = [B, Minv W B] is m x 2r.
  int width = columns == 2 ? 2 * r : r;
  checked_product((size_t)N, (size_t)(width > 0 ? width : 1), "the products X B");
  checked_product((size_t)m, (size_t)(width > 0 ? width : 1), "the matrix B");

  SEXP result = Rf_protect(Rf_allocMatrix(REALSXP, N, columns));
  double *out = REAL(result);
  if (N > 0) memcpy(out, REAL(terms), sizeof(double) * (size_t)N * columns);
  if (N == 0 || r == 0 || m == 0) {
    Rf_unprotect(1);
    return result;
  }

  const double *b = REAL(B);
  double *P = (double *)R_alloc((size_t)m * width, sizeof(double));
  memcpy(P, b, sizeof(double) * (size_t)m * r);
  double *K = NULL;
  if (columns == 2) {
    double *WB = (double *)R_alloc((size_t)m * r, sizeof(double));
    la::symm("L", "U", m, r, 1.0, w, m, b, m, 0.0, WB, m);
    la::symm("L", "U", m, r, 1.0, minv, m, WB, m, 0.0, P + (size_t)m * r, m);
    K = (double *)R_alloc((size_t)r * r, sizeof(double));
    la::gemm("T", "N", r, r, m, 1.0, b, m, WB, m, 0.0, K, r);
  }
  double *ZY = (double *)R_alloc((size_t)N * width, sizeof(double));
  la::gemm("N", "N", N, width, m, 1.0, REAL(X), N, P, m, 0.0, ZY, N);

  double *d = out, *v = out + N;
  for (int j = 0; j < r; j++) {
    const double *z = ZY + (size_t)j * N;
    for (int i = 0; i < N; i++) d[i] += gain[j] * z[i] * z[i];
  }
  if (columns == 2) {
    for (int j = 0; j < r; j++) {
      const double *z = ZY + (size_t)j * N, *y = ZY + (size_t)(r + j) * N;
      for (int i = 0; i < N; i++) v[i] += 2.0 * gain[j] * y[i] * z[i];
      for (int l = 0; l < r; l++) {
        double c = gain[j] * gain[l] * K[j + (size_t)l * r];
        const double *zl = ZY + (size_t)l * N;
        for (int i = 0; i < N; i++) v[i] += c * z[i] * zl[i];
      }
    }
  }
  Rf_unprotect(1);
  return result;
}

// What one run contributes to the bounds of trace_gain_bound(), computed
// once per run.
struct RunTerms {
  bool regular;      // a = 1 - s is at least kRegularRemoval
  double w, inv_a;   // w_t and 1 / a_t
  double sw2;        // 2 sqrt(s w): the Cauchy-Schwarz bound of 2 h1 h2 is sw2 sqrt(u v)
  bool ellipse;      // kappa and s positive: the ellipse bound applies
  double kappa, sqrt_kappa, sqrt_w, inv_kappa, delta, peak_h2, peak_value;
};

// A removal that leaves the information matrix this close to singular
// makes the kernels round terms of the size w / a; the plain bound serves.
static const double kRegularRemoval = 1e-6;

static RunTerms run_terms(double s, double w, double kappa, bool ellipse) {
  RunTerms r;
  double a = 1.0 - s;
  r.regular = a >= kRegularRemoval && s >= 0.0 && w >= 0.0;
  r.w = w;
  r.inv_a = r.regular ? 1.0 / a : 0.0;
  r.sw2 = r.regular ? 2.0 * sqrt(s * w) : 0.0;
  r.ellipse = ellipse && r.regular && kappa > 0.0 && s > 0.0;
  if (r.ellipse) {
    double root = sqrt(s * kappa);
    r.kappa = kappa;
    r.sqrt_kappa = sqrt(kappa);
    r.sqrt_w = sqrt(w);
    r.inv_kappa = 1.0 / kappa;
    r.delta = s * kappa - w * w;
    if (r.delta < 0.0) r.delta = 0.0;
    // The top of 2 h1 h2 on the ellipse: h2 = peak_h2 sqrt(u), value u peak_value.
    r.peak_h2 = sqrt(kappa * (root + w) / (2.0 * root));
    r.peak_value = w + root;
  }
  return r;
}

// The largest 2 h1 h2 can be for a candidate with u = x'M^-1 x and
// v = x'M^-1 W M^-1 x (square roots su, sv) against run t. In the
// coordinates y = M^-1/2 x, z = M^-1/2 x_t and B = M^-1/2 W M^-1/2,
// h1 = z'y and h2 = z'B y, so (h1, h2) = (z'y, q'y) with q = B z lies in
// sqrt(u) times the ellipse {(z'e, q'e) : |e| <= 1}, whose Gram matrix is
// G = [s w; w kappa], kappa = q'q; also |h2| <= sqrt(w v) (Cauchy-Schwarz
// in the metric of B). Over the ellipse 2 h1 h2 peaks at u (w + sqrt(s
// kappa)) (the top eigenvalue of G [0 1; 1 0]), with h2 = peak_h2 sqrt(u).
// Along the boundary, h1 = (w h2 + sqrt(delta (kappa u - h2^2))) / kappa
// with delta = det G, so when the cap H = min(sqrt(kappa u), sqrt(w v))
// lies below the peak, 2 h1 h2 is largest at h2 = H (it rises up to the
// peak along the boundary).
static double ellipse_cross_bound(const RunTerms *r, double u, double su, double sv) {
  double cap = r->sqrt_kappa * su;
  double cap_v = r->sqrt_w * sv;
  if (cap_v < cap) cap = cap_v;
  if (r->peak_h2 * su <= cap) return u * r->peak_value;
  double rest = r->delta * (r->kappa * u - cap * cap);
  return 2.0 * cap * (r->w * cap + sqrt(rest > 0.0 ? rest : 0.0)) * r->inv_kappa;
}

// trace_gain_bound(terms, s, w, kappa, idx): upper bounds on the decrease
// of trace(W M^-1) (W positive semidefinite) by exchanging one of k runs
// for one of the candidates idx (1-based rows of terms; every row when
// NULL). terms is N x 2 (u, v) from variance_terms(); s, w and kappa hold,
// per run, x_t'M^-1 x_t, x_t'M^-1 W M^-1 x_t and x_t'M^-1 W M^-1 W M^-1 x_t.
// The bound of one pair is min(g, max(0, (v + (P - w (1 + u)) / a) /
// (1 + u))), g = v / (1 + u), a = 1 - s, for P a bound on 2 h1 h2 (the
// derivation is in R/exact.R): Cauchy-Schwarz for each of h1 and h2
// without kappa (NULL), the tighter ellipse bound above with it. A run
// with a below 1e-6 bounds every pair by g. The result is a list: the
// largest bound of each candidate over the runs, and of each run over the
// candidates.
extern "C" SEXP trace_gain_bound(SEXP terms, SEXP s, SEXP w, SEXP kappa, SEXP idx) {
  MatrixShape shape = double_matrix_arg(terms, "terms", -1, 2);
  int N = shape.rows;
  const double *s_run = double_vector_arg(s, "s", -1);
  R_xlen_t k = XLENGTH(s);
  const double *w_run = double_vector_arg(w, "w", k);
  bool ellipse = !Rf_isNull(kappa);
  const double *kappa_run = ellipse ? double_vector_arg(kappa, "kappa", k) : NULL;
  const int *rows = Rf_isNull(idx) ? NULL : index_vector_arg(idx, "idx", -1, N);
  R_xlen_t count = rows ? XLENGTH(idx) : N;

  RunTerms *runs = (RunTerms *)R_alloc(k > 0 ? k : 1, sizeof(RunTerms));
  for (R_xlen_t t = 0; t < k; t++)
    runs[t] = run_terms(s_run[t], w_run[t], ellipse ? kappa_run[t] : 0.0, ellipse);

  SEXP result = Rf_protect(Rf_allocVector(VECSXP, 2));
  SEXP by_candidate = Rf_allocVector(REALSXP, count);
  SET_VECTOR_ELT(result, 0, by_candidate);
  SEXP by_run = Rf_allocVector(REALSXP, k);
  SET_VECTOR_ELT(result, 1, by_run);
  double *cand = REAL(by_candidate), *run = REAL(by_run);
  for (R_xlen_t t = 0; t < k; t++) run[t] = 0.0;
  const double *u_all = REAL(terms), *v_all = REAL(terms) + N;
  for (R_xlen_t j = 0; j < count; j++) {
    int i = rows ? rows[j] - 1 : (int)j;
    double u = u_all[i] > 0.0 ? u_all[i] : 0.0;
    double v = v_all[i] > 0.0 ? v_all[i] : 0.0;
    double inv_1u = 1.0 / (1.0 + u);
    double g = v * inv_1u;
    double su = sqrt(u), sv = sqrt(v);
    double best = 0.0;
    for (R_xlen_t t = 0; t < k; t++) {
      const RunTerms *r = runs + t;
      double f = g;
      if (r->regular) {
        double cross = r->ellipse ? ellipse_cross_bound(r, u, su, sv) : r->sw2 * su * sv;
        f = (v + (cross - r->w * (1.0 + u)) * r->inv_a) * inv_1u;
        if (f > g) f = g;
      }
      if (f > run[t]) run[t] = f;
      if (f > best) best = f;
    }
    cand[j] = best;
  }
  Rf_unprotect(1);
  return result;
}
