// Screening of the candidates of exact-design exchanges. Per-candidate terms
// bound the exchange gains: the variance d(x) = x' M^-1 x and, for the
// linear criteria trace(W M^-1), the gain numerator x' M^-1 W M^-1 x of
// adding x. The exchange loop keeps them up to date after each exchange in
// O(N m) instead of recomputing them in O(N m^2), and calls a delta kernel
// only on the candidates whose bound can still beat the best exchange.
//
// Only plain data in every frame that can reach the R API: Rf_error and R's
// allocation failures unwind with longjmp, past any destructor.
#include <limits.h>
#include <math.h>
#include <string.h>

#include <algorithm>

#include "quorvel.h"

// An m x m double matrix; returns its data.
static bool is_identity(const double *W, int m) {
  for (int j = 0; j < m; j++)
    for (int i = 0; i < m; i++)
      if (W[i + (size_t)j * m] != (i == j ? 1.0 : 0.0)) return false;
  return true;
}

// out[i] = sum over l of A[i, l] B[i, l] for `rows` rows and m columns,
// A and B column-major with leading dimensions lda and ldb.
static void row_dots(const double *A, int lda, const double *B, int ldb, int rows, int m,
                     double *out) {
  for (int i = 0; i < rows; i++) out[i] = 0.0;
  for (int l = 0; l < m; l++) {
    const double *a = A + (size_t)l * lda, *b = B + (size_t)l * ldb;
    for (int i = 0; i < rows; i++) out[i] += a[i] * b[i];
  }
}

// Rows per block: a block's products stay in cache while they are used.
static const int kBlockRows = 512;


// Z = X[block] P for `rows` rows of X (leading dimension N) and P m x width;
// Z is rows x width.
static void block_product(const double *X, int N, int rows, int m, const double *P,
                          int width, double *Z) {
  int j = 0;
  // Two columns of Z per pass over the block of X: every entry is summed
  // exactly as below, with half the reads of X.
  for (; j + 2 <= width; j += 2) {
    double *z = Z + (size_t)j * rows, *y = z + rows;
    const double *p = P + (size_t)j * m, *q = p + m;
    for (int i = 0; i < rows; i++) z[i] = y[i] = 0.0;
    int l = 0;
    for (; l + 4 <= m; l += 4) {
      const double *x0 = X + (size_t)l * N, *x1 = x0 + N, *x2 = x1 + N, *x3 = x2 + N;
      int i = 0;
#ifdef QV_LANES
      for (; i + 2 <= rows; i += 2) {
        Lanes a = load_lanes(x0 + i), b = load_lanes(x1 + i), c = load_lanes(x2 + i),
              d = load_lanes(x3 + i);
        store_lanes(z + i, load_lanes(z + i) + (p[l] * a + p[l + 1] * b + p[l + 2] * c +
                                                 p[l + 3] * d));
        store_lanes(y + i, load_lanes(y + i) + (q[l] * a + q[l + 1] * b + q[l + 2] * c +
                                                 q[l + 3] * d));
      }
#endif
      for (; i < rows; i++) {
        double a = x0[i], b = x1[i], c = x2[i], d = x3[i];
        z[i] += p[l] * a + p[l + 1] * b + p[l + 2] * c + p[l + 3] * d;
        y[i] += q[l] * a + q[l + 1] * b + q[l + 2] * c + q[l + 3] * d;
      }
    }
    for (; l < m; l++) {
      const double *x = X + (size_t)l * N;
      int i = 0;
#ifdef QV_LANES
      for (; i + 2 <= rows; i += 2) {
        Lanes a = load_lanes(x + i);
        store_lanes(z + i, load_lanes(z + i) + p[l] * a);
        store_lanes(y + i, load_lanes(y + i) + q[l] * a);
      }
#endif
      for (; i < rows; i++) {
        z[i] += p[l] * x[i];
        y[i] += q[l] * x[i];
      }
    }
  }
  for (; j < width; j++) {
    double *z = Z + (size_t)j * rows;
    const double *p = P + (size_t)j * m;
    for (int i = 0; i < rows; i++) z[i] = 0.0;
    int l = 0;
    for (; l + 4 <= m; l += 4) {  // four columns per pass over z
      const double *x0 = X + (size_t)l * N, *x1 = x0 + N, *x2 = x1 + N, *x3 = x2 + N;
      int i = 0;
#ifdef QV_LANES
      for (; i + 2 <= rows; i += 2)
        store_lanes(z + i, load_lanes(z + i) + (p[l] * load_lanes(x0 + i) +
                                                 p[l + 1] * load_lanes(x1 + i) +
                                                 p[l + 2] * load_lanes(x2 + i) +
                                                 p[l + 3] * load_lanes(x3 + i)));
#endif
      for (; i < rows; i++)
        z[i] += p[l] * x0[i] + p[l + 1] * x1[i] + p[l + 2] * x2[i] + p[l + 3] * x3[i];
    }
    for (; l < m; l++) {
      const double *x = X + (size_t)l * N;
      for (int i = 0; i < rows; i++) z[i] += p[l] * x[i];
    }
  }
}

// variance_terms(X, Minv, W): an N x 1 matrix of d_i = x_i' Minv x_i, or
// with W (m x m) an N x 2 matrix whose second column is
// v_i = x_i' Minv W Minv x_i. Minv and W are symmetric.
extern "C" SEXP variance_terms(SEXP X, SEXP Minv, SEXP W) {
  MatrixShape shape = double_matrix_arg(X, "X");
  int N = shape.rows, m = shape.cols;
  checked_product((size_t)N, (size_t)m, "the candidate matrix");
  const double *minv = square_matrix_arg(Minv, "Minv", m);
  const double *w = Rf_isNull(W) ? NULL : square_matrix_arg(W, "W", m);
  int columns = w ? 2 : 1;
  checked_product((size_t)N, (size_t)columns, "the result");

  SEXP result = Rf_protect(Rf_allocMatrix(REALSXP, N, columns));
  double *out = REAL(result);
  bool identity = w && is_identity(w, m);
  size_t block_size = (size_t)kBlockRows * (m > 0 ? m : 1);
  double *E = (double *)R_alloc(block_size, sizeof(double));
  double *F = (w && !identity) ? (double *)R_alloc(block_size, sizeof(double)) : NULL;
  const double *x = REAL(X);
  for (int i0 = 0; i0 < N; i0 += kBlockRows) {
    int n = N - i0 < kBlockRows ? N - i0 : kBlockRows;
    block_product(x + i0, N, n, m, minv, m, E);
    row_dots(E, n, x + i0, N, n, m, out + i0);
    if (!w) continue;
    if (identity) {
      row_dots(E, n, E, n, n, m, out + N + i0);
    } else {
      block_product(E, n, n, m, w, m, F);
      row_dots(F, n, E, n, n, m, out + N + i0);
    }
  }
  Rf_unprotect(1);
  return result;
}

// The updates of d (and v) for one block from its products Z (and Y).
static void update_block(const double *ZY, int rows, int r, const double *gain,
                         const double *K, double *d, double *v) {
  for (int j = 0; j < r; j++) {
    const double *z = ZY + (size_t)j * rows;
    int i = 0;
#ifdef QV_LANES
    for (; i + 2 <= rows; i += 2) {
      Lanes zi = load_lanes(z + i);
      store_lanes(d + i, load_lanes(d + i) + gain[j] * zi * zi);
    }
#endif
    for (; i < rows; i++) d[i] += gain[j] * z[i] * z[i];
  }
  if (!v) return;
  for (int j = 0; j < r; j++) {
    const double *z = ZY + (size_t)j * rows, *y = ZY + (size_t)(r + j) * rows;
    for (int i = 0; i < rows; i++) v[i] += 2.0 * gain[j] * y[i] * z[i];
    for (int l = 0; l < r; l++) {
      double c = gain[j] * gain[l] * K[j + (size_t)l * r];
      const double *zl = ZY + (size_t)l * rows;
      for (int i = 0; i < rows; i++) v[i] += c * z[i] * zl[i];
    }
  }
}

// variance_terms_update(X, terms, B, g, Minv, W): the terms of
// variance_terms() after the inverse changes from Minv to
// Minv + B diag(g) B' (B m x r, g of length r), from the terms before.
// With Z = X B and Y = X Minv W B (N x r) and K = B' W B:
//   d_i += sum_j g_j Z_ij^2,
//   v_i += 2 sum_j g_j Y_ij Z_ij + sum_jl g_j Z_ij K_jl g_l Z_il.
// Minv and W are needed only for the second column (NULL otherwise); W is
// given exactly when terms has two columns.
static SEXP update_terms(SEXP X, SEXP terms, SEXP B, SEXP g, SEXP Minv, SEXP W,
                         bool in_place);

extern "C" SEXP variance_terms_update(SEXP X, SEXP terms, SEXP B, SEXP g, SEXP Minv,
                                      SEXP W) {
  return update_terms(X, terms, B, g, Minv, W, false);
}

// The same step on the terms themselves, for a caller that owns them (the
// exchange loop): no new matrix, no copy of the old terms.
SEXP variance_terms_update_in_place(SEXP X, SEXP terms, SEXP B, SEXP g, SEXP Minv, SEXP W) {
  return update_terms(X, terms, B, g, Minv, W, true);
}

static SEXP update_terms(SEXP X, SEXP terms, SEXP B, SEXP g, SEXP Minv, SEXP W,
                         bool in_place) {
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
  // K = B'W B is r x r: the exchange loop's r is 2, but a B of 46341
  // columns or more would need a K larger than one array can hold.
  if (columns == 2) checked_product((size_t)r, (size_t)r, "the product B'W B");

  SEXP result = Rf_protect(in_place ? terms : Rf_allocMatrix(REALSXP, N, columns));
  double *out = REAL(result);
  if (N > 0 && !in_place) memcpy(out, REAL(terms), sizeof(double) * (size_t)N * columns);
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
  // Block by block of rows, so that the block's products stay in cache
  // while they update the terms.
  double *ZY = (double *)R_alloc((size_t)kBlockRows * width, sizeof(double));
  const double *x = REAL(X);
  for (int i0 = 0; i0 < N; i0 += kBlockRows) {
    int rows = N - i0 < kBlockRows ? N - i0 : kBlockRows;
    block_product(x + i0, N, rows, m, P, width, ZY);
    update_block(ZY, rows, r, gain, K, out + i0, columns == 2 ? out + N + i0 : NULL);
  }
  Rf_unprotect(1);
  return result;
}

// ---------------------------------------------------------------------------
// Clusters of nearby candidates. Within a cluster every candidate is its
// centre plus a short offset, so the products of a run with one centre
// bound the products with every member (see screen_candidates).

// The column along which the candidates order[lo..hi) spread most.
static int widest_column(const double *X, int N, int m, const int *order, int lo, int hi) {
  int best = 0;
  double best_spread = -1.0;
  for (int l = 0; l < m; l++) {
    const double *x = X + (size_t)l * N;
    double mean = 0.0, square = 0.0;
    for (int j = lo; j < hi; j++) mean += x[order[j]];
    mean /= hi - lo;
    for (int j = lo; j < hi; j++) square += (x[order[j]] - mean) * (x[order[j]] - mean);
    if (square > best_spread) {
      best_spread = square;
      best = l;
    }
  }
  return best;
}

// candidate_clusters(X, leaf): a cluster number (1, 2, ...) for every row of
// X, by halving the rows at the median of their widest column until at
// most `leaf` rows remain together.
extern "C" SEXP candidate_clusters(SEXP X, SEXP leaf) {
  MatrixShape shape = double_matrix_arg(X, "X");
  int N = shape.rows, m = shape.cols;
  checked_product((size_t)N, (size_t)m, "the candidate matrix");
  int size = int_scalar_arg(leaf, "leaf");
  if (size == NA_INTEGER || size < 1)
    Rf_error("'leaf' must be a positive number of rows, not %s",
             size == NA_INTEGER ? "NA" : "less than 1");
  const double *x = REAL(X);
  for (size_t j = 0; j < (size_t)N * m; j++)
    if (!R_FINITE(x[j])) Rf_error("'X' must be finite (entry %lld is not)", (long long)j + 1);

  SEXP result = Rf_protect(Rf_allocVector(INTSXP, N));
  int *id = INTEGER(result);
  int *order = (int *)R_alloc(N > 0 ? N : 1, sizeof(int));
  for (int i = 0; i < N; i++) order[i] = i;
  // Each split halves a range, so at most 32 ranges wait at once.
  int lo_stack[64], hi_stack[64], waiting = 0, next_id = 1;
  if (N > 0) {
    lo_stack[0] = 0;
    hi_stack[0] = N;
    waiting = 1;
  }
  while (waiting > 0) {
    waiting--;
    int lo = lo_stack[waiting], hi = hi_stack[waiting];
    if (hi - lo <= size) {
      for (int j = lo; j < hi; j++) id[order[j]] = next_id;
      next_id++;
      continue;
    }
    int mid = lo + (hi - lo) / 2;
    if (m > 0) {
      const double *key = x + (size_t)widest_column(x, N, m, order, lo, hi) * N;
      std::nth_element(order + lo, order + mid, order + hi,
                       [key](int a, int b) { return key[a] < key[b]; });
    }
    // The upper half waits below the lower one, so numbers run low to high.
    lo_stack[waiting] = mid;
    hi_stack[waiting] = hi;
    lo_stack[waiting + 1] = lo;
    hi_stack[waiting + 1] = mid;
    waiting += 2;
  }
  Rf_unprotect(1);
  return result;
}

// ---------------------------------------------------------------------------
// Upper bounds on the exchange gains. For run t and candidate i, h1 =
// x_t'M^-1 x_i and (A, I) h2 = x_t'M^-1 W M^-1 x_i. D: the kernel's value is
// d_i - (d_i s_t + s_t) + h1^2. A and I: the derivation is in R/exact.R;
// with P an upper bound on 2 h1 h2 and h1^2 >= L, the decrease of the trace
// is at most min(g, max(0, (v + (P - w (1 + u)) / a) / (1 + u + L / a))),
// g = v / (1 + u), a = 1 - s.

// A removal that leaves the information matrix this close to singular
// makes the kernels round terms of the size w / a; the plain bound g serves.
static const double kRegularRemoval = 1e-6;

// What one run contributes to the bounds, computed once per run.
struct RunTerms {
  double s, sqrt_s, w, sqrt_w;
  bool regular;        // (A, I) a = 1 - s is at least kRegularRemoval
  double inv_a;
  double slope, loss;  // 2 sqrt(s w) / a and w / a: the Cauchy-Schwarz bound is g + slope r - loss
  bool ellipse;        // kappa given and positive: the ellipse bound applies
  double kappa, sqrt_kappa, delta, peak_h2, peak_value;
};

// Row t of the k x width matrix of run terms: s (D); s, w (A, I); s, w,
// kappa = x_t'M^-1 W M^-1 W M^-1 x_t (A, I with the ellipse bound).
static RunTerms run_terms(const double *runs, int k, int t, int width) {
  RunTerms r;
  memset(&r, 0, sizeof r);
  r.s = runs[t];
  r.sqrt_s = r.s > 0.0 ? sqrt(r.s) : 0.0;
  if (width == 1) return r;
  r.w = runs[t + (size_t)k];
  r.sqrt_w = r.w > 0.0 ? sqrt(r.w) : 0.0;
  double a = 1.0 - r.s;
  r.regular = a >= kRegularRemoval && r.s >= 0.0 && r.w >= 0.0;
  if (!r.regular) return r;
  double inv_a = 1.0 / a, slope = 2.0 * r.sqrt_s * r.sqrt_w * inv_a, loss = r.w * inv_a;
  // A line that is not finite (w infinite, or so large that w / a
  // overflows; with s = 0 the slope 0 * Inf = NaN, which no sort order can
  // place) would break the envelope of the other runs' lines; the plain
  // bound g serves such a run.
  if (!R_FINITE(slope) || !R_FINITE(loss)) {
    r.regular = false;
    return r;
  }
  r.inv_a = inv_a;
  r.slope = slope;
  r.loss = loss;
  double kappa = width == 3 ? runs[t + 2 * (size_t)k] : 0.0;
  r.ellipse = kappa > 0.0 && r.s > 0.0;
  if (r.ellipse) {
    double root = sqrt(r.s * kappa);
    r.kappa = kappa;
    r.sqrt_kappa = sqrt(kappa);
    r.delta = r.s * kappa - r.w * r.w;
    if (r.delta < 0.0) r.delta = 0.0;
    // The top of 2 h1 h2 on the ellipse: h2 = peak_h2 sqrt(u), value u peak_value.
    r.peak_h2 = sqrt(kappa * (root + r.w) / (2.0 * root));
    r.peak_value = r.w + root;
  }
  return r;
}

// The run terms of a k x (1, 2 or 3) matrix, checked against the width of
// the candidates' terms (1 for D, 2 for A and I).
static RunTerms *run_list(SEXP runs, int width, int *k) {
  MatrixShape shape = double_matrix_arg(runs, "runs");
  if (width == 1 ? shape.cols != 1 : (shape.cols != 2 && shape.cols != 3))
    Rf_error("'runs' must have %s columns for 'terms' with %d, not %d",
             width == 1 ? "1" : "2 or 3", width, shape.cols);
  *k = shape.rows;
  RunTerms *list = (RunTerms *)R_alloc(*k > 0 ? *k : 1, sizeof(RunTerms));
  for (int t = 0; t < *k; t++) list[t] = run_terms(REAL(runs), *k, t, shape.cols);
  return list;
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
  return 2.0 * cap * (r->w * cap + sqrt(rest > 0.0 ? rest : 0.0)) / r->kappa;
}

// The largest x y over x in [c1 - r1, c1 + r1] and y in [c2 - r2, c2 + r2]:
// a bilinear function peaks at a corner.
static double box_product_bound(double c1, double r1, double c2, double r2) {
  double a = (c1 - r1) * (c2 - r2), b = (c1 - r1) * (c2 + r2);
  double c = (c1 + r1) * (c2 - r2), d = (c1 + r1) * (c2 + r2);
  double top = a > b ? a : b;
  if (c > top) top = c;
  return d > top ? d : top;
}

// What the bounds know of one candidate.
struct CandidateTerms {
  double u, su, v, sv;  // u (d for D) and v, with square roots
  double g, r;          // v / (1 + u) and sqrt(u v) / (1 + u)
};

// The terms the coarse bounds need; candidate_roots() adds the rest.
static CandidateTerms candidate_terms(const double *terms, int N, int width, int i) {
  CandidateTerms c;
  c.u = terms[i] > 0.0 ? terms[i] : 0.0;
  c.v = width == 2 && terms[i + (size_t)N] > 0.0 ? terms[i + (size_t)N] : 0.0;
  c.su = c.sv = 0.0;
  if (width == 1) {  // D reads u alone (v = 0 makes g and r 0)
    c.g = c.r = 0.0;
    return c;
  }
  double inv = 1.0 / (1.0 + c.u);
  c.g = c.v * inv;
  c.r = sqrt(c.u * c.v) * inv;
  return c;
}

static void candidate_roots(CandidateTerms *c, int width) {
  c->su = sqrt(c->u);
  c->sv = width == 2 ? sqrt(c->v) : 0.0;  // D: v = 0
}

// The bound of one pair from the candidate's own terms: D, h1^2 <= d s
// (Cauchy-Schwarz); A and I, Cauchy-Schwarz for each of h1 and h2.
static double coarse_pair_bound(const RunTerms *r, const CandidateTerms *c, int width) {
  if (width == 1) return c->u - r->s;
  if (!r->regular) return c->g;
  double f = c->g + r->slope * c->r - r->loss;
  if (f < 0.0) return 0.0;
  return f < c->g ? f : c->g;
}

// The largest of the lines slope_t x - loss_t at every x >= 0 of many
// candidates: the upper envelope of the lines (convex hull trick), built
// once, then searched per candidate.
struct Envelope {
  int count;
  const double *slope, *loss;  // the lines on the envelope, slopes increasing
  const double *start;         // line j is on top from start[j] (start[0] = -Inf)
};

static Envelope upper_envelope(const RunTerms *runs, int k) {
  int *order = (int *)R_alloc(k > 0 ? k : 1, sizeof(int));
  int lines = 0;
  for (int t = 0; t < k; t++)
    if (runs[t].regular) order[lines++] = t;
  std::sort(order, order + lines, [runs](int a, int b) {
    if (runs[a].slope != runs[b].slope) return runs[a].slope < runs[b].slope;
    return runs[a].loss > runs[b].loss;  // of equal slopes the cheaper comes last and stays
  });
  double *slope = (double *)R_alloc(lines > 0 ? lines : 1, sizeof(double));
  double *loss = (double *)R_alloc(lines > 0 ? lines : 1, sizeof(double));
  double *start = (double *)R_alloc(lines > 0 ? lines : 1, sizeof(double));
  int h = 0;
  for (int j = 0; j < lines; j++) {
    double a = runs[order[j]].slope, b = runs[order[j]].loss;
    if (h > 0 && slope[h - 1] == a) h--;  // same slope, lower loss
    while (h > 0) {
      // Where the new line overtakes the last one on the envelope.
      double x = (b - loss[h - 1]) / (a - slope[h - 1]);
      if (h > 1 && x <= start[h - 1]) {
        h--;
        continue;
      }
      start[h] = x;
      break;
    }
    if (h == 0) start[0] = R_NegInf;
    slope[h] = a;
    loss[h] = b;
    h++;
  }
  Envelope e = {h, slope, loss, start};
  return e;
}

// The envelope's value at x, with the neighbouring lines too, so that
// rounding in a crossing never under-states it.
static double envelope_at(const Envelope *e, double x) {
  int lo = 0, hi = e->count - 1;
  while (lo < hi) {
    int mid = (lo + hi + 1) / 2;
    if (e->start[mid] <= x) lo = mid;
    else hi = mid - 1;
  }
  double top = e->slope[lo] * x - e->loss[lo];
  if (lo + 1 < e->count) {
    double next = e->slope[lo + 1] * x - e->loss[lo + 1];
    if (next > top) top = next;
  }
  if (lo > 0) {
    double before = e->slope[lo - 1] * x - e->loss[lo - 1];
    if (before > top) top = before;
  }
  return top;
}

// The largest coarse pair bound of every candidate over all runs: D,
// d - min s; A and I through the envelope (or g when a run is not regular).
struct CoarseBound {
  int width, k;
  double s_min;
  bool regular;
  Envelope envelope;
};

static CoarseBound coarse_bound(const RunTerms *runs, int k, int width) {
  CoarseBound b;
  memset(&b, 0, sizeof b);
  b.width = width;
  b.k = k;
  b.s_min = R_PosInf;
  b.regular = true;
  for (int t = 0; t < k; t++) {
    if (runs[t].s < b.s_min) b.s_min = runs[t].s;
    if (!runs[t].regular) b.regular = false;
  }
  if (width == 2) b.envelope = upper_envelope(runs, k);
  return b;
}

static double coarse_candidate_bound(const CoarseBound *b, const CandidateTerms *c) {
  if (b->k == 0) return R_NegInf;
  if (b->width == 1) return c->u - b->s_min;
  if (!b->regular) return c->g;
  double f = c->g + envelope_at(&b->envelope, c->r);
  if (f < 0.0) return 0.0;
  return f < c->g ? f : c->g;
}

// coarse_gain_bound(terms, runs): for every candidate, an upper bound on the
// gain of exchanging any of k runs for it, from the candidate's own terms:
// D (terms N x 1: d; runs k x 1: s) or A and I (terms N x 2: u, v from
// variance_terms(); runs k x 2 or more: s, w).
extern "C" SEXP coarse_gain_bound(SEXP terms, SEXP runs) {
  MatrixShape shape = double_matrix_arg(terms, "terms");
  int N = shape.rows, width = shape.cols, k;
  if (width != 1 && width != 2)
    Rf_error("'terms' must have 1 (D) or 2 (A, I) columns, not %d", width);
  const RunTerms *list = run_list(runs, width, &k);
  CoarseBound bound = coarse_bound(list, k, width);
  SEXP result = Rf_protect(Rf_allocVector(REALSXP, N));
  double *out = REAL(result);
  const double *own = REAL(terms);
  if (width == 1 && k > 0) {  // D: d - min s, as coarse_candidate_bound() gives it
    for (int i = 0; i < N; i++) out[i] = (own[i] > 0.0 ? own[i] : 0.0) - bound.s_min;
    Rf_unprotect(1);
    return result;
  }
  for (int i = 0; i < N; i++) {
    CandidateTerms c = candidate_terms(own, N, width, i);
    out[i] = coarse_candidate_bound(&bound, &c);
  }
  Rf_unprotect(1);
  return result;
}

// ---------------------------------------------------------------------------
// Finer bounds through the clusters. Candidate i = centre c + offset o_i,
// so h1 = x_t'M^-1 c + x_t'M^-1 o_i lies within sqrt(s_t o_i'M^-1 o_i) of
// the run's product with the centre (Cauchy-Schwarz), and h2 within
// sqrt(w_t o_i'B o_i) of x_t'M^-1 W M^-1 c, B = M^-1 W M^-1.

// The clusters, and what screen_candidates computes for the cluster at
// hand: the products of the runs with its centre, and per metric (M^-1,
// and B) the metric times the centre and the centre's own term.
struct Clusters {
  const int *rows;           // N rows (1-based), cluster by cluster
  const int *start;          // C + 1 offsets into rows
  const double *centres;     // C x m
  int C, m, k, width;
  const double *directions;  // k x (width m): rows (M^-1 x_t)', then (B x_t)'
  const double *metric;      // width m x m matrices: M^-1, then B
  double *scratch;           // width k products, then width (m + 1)
};


// Fills the scratch for cluster c and returns it.
static const double *cluster_terms(Clusters *cl, int c) {
  double *out = cl->scratch;
  int k = cl->k, m = cl->m;
  for (int part = 0; part < cl->width; part++) {
    // Column by column of the directions, every run's sum in its own entry:
    // each sum adds its terms in the order of l, as a loop over l per run
    // would, without waiting on the previous product.
    double *sum = out + (size_t)part * k;
    for (int t = 0; t < k; t++) sum[t] = 0.0;
    for (int l = 0; l < m; l++) {
      const double *d = cl->directions + (size_t)(part * m + l) * k;
      double centre = cl->centres[c + (size_t)l * cl->C];
      add_multiple(sum, d, centre, k);
    }
    const double *B = cl->metric + (size_t)part * m * m;
    double *bc = out + (size_t)cl->width * k + (size_t)part * (m + 1);
    // bc = B c column by column of B (every entry summed in the order of
    // l), then c'B c.
    for (int a = 0; a < m; a++) bc[a] = 0.0;
    for (int l = 0; l < m; l++) add_multiple(bc, B + (size_t)l * m, cl->centres[c + (size_t)l * cl->C], m);
    double own = 0.0;
    for (int a = 0; a < m; a++) own += bc[a] * cl->centres[c + (size_t)a * cl->C];
    bc[m] = own;
  }
  return out;
}

// sqrt(o_i' metric o_i) from the candidate's own term: o'Bo = x'Bx -
// 2 x'B c + c'B c. The difference loses digits when the offset is short,
// so it is raised by 1e-12 times the terms it comes from: it stays an
// upper bound of the exact one.
static double offset_radius(const double *x, int N, int i, int m, double own,
                            const double *bc) {
  double cross = 0.0;
  for (int l = 0; l < m; l++) cross += x[i + (size_t)l * N] * bc[l];
  double value = own - 2.0 * cross + bc[m];
  value += 1e-12 * (fabs(own) + 2.0 * fabs(cross) + fabs(bc[m]));
  return value > 0.0 ? sqrt(value) : 0.0;
}

// D: the bound with h1 within sqrt(s) radius of the run's product h1c
// with the centre.
static double centred_d_bound(const RunTerms *r, double d, double h1c, double radius) {
  double cross = d * (r->s > 0.0 ? r->s : 0.0);
  double h1 = fabs(h1c) + r->sqrt_s * radius;
  if (h1 * h1 < cross) cross = h1 * h1;
  return d - (d * r->s + r->s) + cross;
}

// The range of the terms of the members of a cluster that passed the
// coarse bounds. The pair bounds rise with u (through h1 and h2), v, g and
// the radii, and fall with u only through w (1 + u) and the denominator,
// so the cluster's bound takes each at its worst end.
struct ClusterSpan {
  double u_lo, u_hi, su_hi, v_hi, sv_hi, g_hi, r1_hi, r2_hi;
};

static void widen_span(ClusterSpan *a, const CandidateTerms *c, double r1, double r2, bool first) {
  if (first) {
    a->u_lo = a->u_hi = c->u;
    a->su_hi = c->su;
    a->v_hi = c->v;
    a->sv_hi = c->sv;
    a->g_hi = c->g;
    a->r1_hi = r1;
    a->r2_hi = r2;
    return;
  }
  if (c->u < a->u_lo) a->u_lo = c->u;
  if (c->u > a->u_hi) a->u_hi = c->u, a->su_hi = c->su;
  if (c->v > a->v_hi) a->v_hi = c->v, a->sv_hi = c->sv;
  if (c->g > a->g_hi) a->g_hi = c->g;
  if (r1 > a->r1_hi) a->r1_hi = r1;
  if (r2 > a->r2_hi) a->r2_hi = r2;
}

// Whether some member of the cluster may pass against run t (D).
static bool span_d_passes(const RunTerms *r, const ClusterSpan *a, double h1, double above) {
  if (r->s > 1.0) return true;  // the bound would fall with d: leave it to the members
  return centred_d_bound(r, a->u_hi, h1, a->r1_hi) > above;
}

// The same for A and I (for one candidate, a span of one), the costlier
// ellipse only when the box around the centre leaves it open.
static bool span_trace_passes(const RunTerms *r, const ClusterSpan *a, double h1, double h2,
                              double above) {
  if (!(a->g_hi > above)) return false;
  if (!r->regular) return true;
  double r1 = r->sqrt_s * a->r1_hi;
  double cross = 2.0 * box_product_bound(h1, r1, h2, r->sqrt_w * a->r2_hi);
  double cs = 2.0 * r->sqrt_s * r->sqrt_w * a->su_hi * a->sv_hi;
  if (cs < cross) cross = cs;
  double num = a->v_hi + (cross - r->w * (1.0 + a->u_lo)) * r->inv_a;
  if (num <= 0.0) return 0.0 > above;
  if (above < 0.0) return true;
  double gap = fabs(h1) - r1;
  double den = 1.0 + a->u_lo + (gap > 0.0 ? gap * gap : 0.0) * r->inv_a;
  if (num <= above * den) return false;
  if (!r->ellipse) return true;
  double ellipse = ellipse_cross_bound(r, a->u_hi, a->su_hi, a->sv_hi);
  if (ellipse >= cross) return true;
  num = a->v_hi + (ellipse - r->w * (1.0 + a->u_lo)) * r->inv_a;
  return num > above * den;
}

// The clusters from R: list(rows, start, centres) as screening_layout()
// makes them. Unchecked, only the shapes are checked, not that every row
// is in one cluster: for a caller that has checked that once
// (check_screen_clusters) and screens many times.
static void clusters_arg(SEXP clusters, int N, int m, Clusters *cl, bool checked = false) {
  list_arg(clusters, "clusters", 3);
  SEXP centres = VECTOR_ELT(clusters, 2);
  MatrixShape shape = double_matrix_arg(centres, "clusters$centres", -1, m);
  cl->C = shape.rows;
  cl->centres = REAL(centres);
  SEXP rows = VECTOR_ELT(clusters, 0);
  if (checked) {
    if (TYPEOF(rows) != INTSXP || XLENGTH(rows) != (R_xlen_t)N)
      Rf_error("'clusters$rows' must be an integer vector of %d entries", N);
    cl->rows = INTEGER(rows);
  } else {
    cl->rows = index_vector_arg(rows, "clusters$rows", N, N);
  }
  SEXP start = VECTOR_ELT(clusters, 1);
  if (TYPEOF(start) != INTSXP || XLENGTH(start) != (R_xlen_t)cl->C + 1)
    Rf_error("'clusters$start' must be an integer vector of %d entries", cl->C + 1);
  cl->start = INTEGER(start);
  if (cl->start[0] != 0 || cl->start[cl->C] != N)
    Rf_error("'clusters$start' must rise from 0 to %d", N);
  for (int c = 0; c < cl->C; c++)
    if (cl->start[c] > cl->start[c + 1]) Rf_error("'clusters$start' must rise from 0 to %d", N);
  if (checked) return;
  // Every candidate in exactly one cluster, or the screen would skip some.
  char *seen = S_alloc(N > 0 ? N : 1, sizeof(char));
  for (int j = 0; j < N; j++) {
    if (seen[cl->rows[j] - 1]) Rf_error("'clusters$rows' must hold every row once");
    seen[cl->rows[j] - 1] = 1;
  }
}

// screen_candidates(terms, runs, level, coarse, X, Minv, W, clusters,
// directions): the candidates and the runs that an exchange could still
// improve by more than `level`. terms and runs as for coarse_gain_bound()
// (runs k x 3 for A and I: s, w, kappa), coarse its result; only the
// candidates whose coarse bound exceeds `level` are bounded again, through
// their clusters: X the N x m candidates, Minv the inverse information
// matrix, W (A, I; NULL for D) the criterion's matrix, clusters
// list(rows, start, centres) (the rows of cluster c are rows[start[c] +
// 1] .. rows[start[c + 1]], its centre row c of the C x m centres),
// directions the k x m rows (M^-1 x_t)' (and for A and I k x 2m, then
// (M^-1 W M^-1 x_t)'). Each cluster is bounded as a whole against each run
// first, then its members. The result is a list of the candidate rows
// (1-based, increasing) and of the run positions (1-based) that took part
// in a pair whose bound exceeds `level`.
static SEXP screen(SEXP terms, SEXP runs, SEXP level, SEXP coarse, SEXP X, SEXP Minv, SEXP W,
                   SEXP clusters, SEXP directions, bool checked);

extern "C" SEXP screen_candidates(SEXP terms, SEXP runs, SEXP level, SEXP coarse, SEXP X,
                                  SEXP Minv, SEXP W, SEXP clusters, SEXP directions) {
  return screen(terms, runs, level, coarse, X, Minv, W, clusters, directions, false);
}

// The exchange loop screens at every step with the same clusters: it checks
// them once here, and screens through screen_checked_candidates().
void check_screen_clusters(SEXP clusters, int N, int m) {
  Clusters cl;
  memset(&cl, 0, sizeof cl);
  clusters_arg(clusters, N, m, &cl);
}

SEXP screen_checked_candidates(SEXP terms, SEXP runs, SEXP level, SEXP coarse, SEXP X,
                               SEXP Minv, SEXP W, SEXP clusters, SEXP directions) {
  return screen(terms, runs, level, coarse, X, Minv, W, clusters, directions, true);
}

static SEXP screen(SEXP terms, SEXP runs, SEXP level, SEXP coarse, SEXP X, SEXP Minv, SEXP W,
                   SEXP clusters, SEXP directions, bool checked) {
  MatrixShape shape = double_matrix_arg(terms, "terms");
  int N = shape.rows, width = shape.cols, k;
  if (width != 1 && width != 2)
    Rf_error("'terms' must have 1 (D) or 2 (A, I) columns, not %d", width);
  const RunTerms *list = run_list(runs, width, &k);
  double above = real_scalar_arg(level, "level");
  const double *coarse_bound = double_vector_arg(coarse, "coarse", N);
  MatrixShape x_shape = double_matrix_arg(X, "X", N, -1);
  int m = x_shape.cols;
  checked_product((size_t)N, (size_t)m, "the candidate matrix");
  const double *minv = square_matrix_arg(Minv, "Minv", m);
  if ((width == 2) == Rf_isNull(W))
    Rf_error("'W' must be given exactly for A and I ('terms' with 2 columns)");
  const double *w = width == 2 ? square_matrix_arg(W, "W", m) : NULL;
  Clusters cl;
  memset(&cl, 0, sizeof cl);
  clusters_arg(clusters, N, m, &cl, checked);
  cl.m = m;
  cl.k = k;
  cl.width = width;
  double_matrix_arg(directions, "directions", k, width * m);
  cl.directions = REAL(directions);
  size_t mm = (size_t)m * m;
  double *metric = (double *)R_alloc(mm * width > 0 ? mm * width : 1, sizeof(double));
  if (m > 0) memcpy(metric, minv, sizeof(double) * mm);
  if (w && m > 0) {
    double *WM = (double *)R_alloc(mm, sizeof(double));
    la::gemm("N", "N", m, m, m, 1.0, w, m, minv, m, 0.0, WM, m);
    la::gemm("N", "N", m, m, m, 1.0, minv, m, WM, m, 0.0, metric + mm, m);
  }
  cl.metric = metric;
  cl.scratch = (double *)R_alloc((size_t)width * (k + m + 1), sizeof(double));

  int largest = 0;
  for (int c = 0; c < cl.C; c++)
    if (cl.start[c + 1] - cl.start[c] > largest) largest = cl.start[c + 1] - cl.start[c];
  // The members of the cluster at hand that pass the coarse bounds.
  int *rows = (int *)R_alloc(largest > 0 ? largest : 1, sizeof(int));
  CandidateTerms *terms_of = (CandidateTerms *)R_alloc(largest > 0 ? largest : 1,
                                                       sizeof(CandidateTerms));
  double *radius = (double *)R_alloc(2 * (size_t)(largest > 0 ? largest : 1), sizeof(double));
  char *kept = S_alloc(N > 0 ? N : 1, sizeof(char));
  char *run_kept = S_alloc(k > 0 ? k : 1, sizeof(char));
  const double *x = REAL(X), *own = REAL(terms);
  for (int c = 0; c < cl.C; c++) {
    int n = 0;
    for (int j = cl.start[c]; j < cl.start[c + 1]; j++) {
      int i = cl.rows[j] - 1;
      if (!(coarse_bound[i] > above)) continue;
      terms_of[n] = candidate_terms(own, N, width, i);
      candidate_roots(terms_of + n, width);
      rows[n++] = i;
    }
    if (n == 0) continue;
    const double *ct = cluster_terms(&cl, c);
    const double *bc = ct + (size_t)width * k;
    ClusterSpan span;
    for (int j = 0; j < n; j++) {
      int i = rows[j];
      radius[2 * j] = offset_radius(x, N, i, m, own[i], bc);
      radius[2 * j + 1] = width == 2 ? offset_radius(x, N, i, m, own[i + (size_t)N], bc + m + 1) : 0.0;
      widen_span(&span, terms_of + j, radius[2 * j], radius[2 * j + 1], j == 0);
    }
    for (int t = 0; t < k; t++) {
      const RunTerms *r = list + t;
      bool open = width == 1 ? span_d_passes(r, &span, ct[t], above)
                             : span_trace_passes(r, &span, ct[t], ct[t + k], above);
      if (!open) continue;
      for (int j = 0; j < n; j++) {
        const CandidateTerms *ci = terms_of + j;
        if (!(coarse_pair_bound(r, ci, width) > above)) continue;
        bool passes;
        if (width == 1) {
          passes = centred_d_bound(r, ci->u, ct[t], radius[2 * j]) > above;
        } else {
          ClusterSpan one;
          widen_span(&one, ci, radius[2 * j], radius[2 * j + 1], true);
          passes = span_trace_passes(r, &one, ct[t], ct[t + k], above);
        }
        if (passes) {
          kept[rows[j]] = 1;
          run_kept[t] = 1;
        }
      }
    }
  }

  int n_kept = 0, n_runs = 0;
  for (int i = 0; i < N; i++) n_kept += kept[i];
  for (int t = 0; t < k; t++) n_runs += run_kept[t];
  SEXP result = Rf_protect(Rf_allocVector(VECSXP, 2));
  SEXP candidates = Rf_allocVector(INTSXP, n_kept);
  SET_VECTOR_ELT(result, 0, candidates);
  for (int i = 0, j = 0; i < N; i++)
    if (kept[i]) INTEGER(candidates)[j++] = i + 1;
  SEXP run_positions = Rf_allocVector(INTSXP, n_runs);
  SET_VECTOR_ELT(result, 1, run_positions);
  for (int t = 0, j = 0; t < k; t++)
    if (run_kept[t]) INTEGER(run_positions)[j++] = t + 1;
  Rf_unprotect(1);
  return result;
}
