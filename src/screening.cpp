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
  for (int j = 0; j < width; j++) {
    double *z = Z + (size_t)j * rows;
    const double *p = P + (size_t)j * m;
    for (int i = 0; i < rows; i++) z[i] = 0.0;
    int l = 0;
    for (; l + 4 <= m; l += 4) {  // four columns per pass over z
      const double *x0 = X + (size_t)l * N, *x1 = x0 + N, *x2 = x1 + N, *x3 = x2 + N;
      for (int i = 0; i < rows; i++)
        z[i] += p[l] * x0[i] + p[l + 1] * x1[i] + p[l + 2] * x2[i] + p[l + 3] * x3[i];
    }
    for (; l < m; l++) {
      const double *x = X + (size_t)l * N;
      for (int i = 0; i < rows; i++) z[i] += p[l] * x[i];
    }
  }
}

// variance_terms(X, Minv, W, idx): for the rows idx of X (1-based; every
// row when NULL), a matrix with one row each of d_i = x_i' Minv x_i and,
// with W (m x m), v_i = x_i' Minv W Minv x_i in a second column. Minv and
// W are symmetric.
extern "C" SEXP variance_terms(SEXP X, SEXP Minv, SEXP W, SEXP idx) {
  MatrixShape shape = double_matrix_arg(X, "X");
  int N = shape.rows, m = shape.cols;
  checked_product((size_t)N, (size_t)m, "the candidate matrix");
  const double *minv = square_matrix_arg(Minv, "Minv", m);
  const double *w = Rf_isNull(W) ? NULL : square_matrix_arg(W, "W", m);
  const int *rows = Rf_isNull(idx) ? NULL : index_vector_arg(idx, "idx", -1, N);
  if (rows && XLENGTH(idx) > INT_MAX) Rf_error("'idx' must have at most %d entries", INT_MAX);
  int count = rows ? (int)XLENGTH(idx) : N;
  int columns = w ? 2 : 1;
  checked_product((size_t)count, (size_t)columns, "the result");

  SEXP result = Rf_protect(Rf_allocMatrix(REALSXP, count, columns));
  double *out = REAL(result);
  bool identity = w && is_identity(w, m);
  size_t block_size = (size_t)kBlockRows * (m > 0 ? m : 1);
  double *taken = rows ? (double *)R_alloc(block_size, sizeof(double)) : NULL;
  double *E = (double *)R_alloc(block_size, sizeof(double));
  double *F = (w && !identity) ? (double *)R_alloc(block_size, sizeof(double)) : NULL;
  const double *x = REAL(X);
  for (int j0 = 0; j0 < count; j0 += kBlockRows) {
    int n = count - j0 < kBlockRows ? count - j0 : kBlockRows;
    const double *xb = x + j0;
    int lead = N;
    if (rows) {
      for (int l = 0; l < m; l++)
        for (int j = 0; j < n; j++) taken[j + (size_t)l * n] = x[rows[j0 + j] - 1 + (size_t)l * N];
      xb = taken;
      lead = n;
    }
    block_product(xb, lead, n, m, minv, m, E);
    row_dots(E, n, xb, lead, n, m, out + j0);
    if (!w) continue;
    if (identity) {
      row_dots(E, n, E, n, n, m, out + count + j0);
    } else {
      block_product(E, n, n, m, w, m, F);
      row_dots(F, n, E, n, n, m, out + count + j0);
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
    for (int i = 0; i < rows; i++) d[i] += gain[j] * z[i] * z[i];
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
// bound the products with every member (see exchange_gain_bound).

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

// offset_terms(X, terms, idx, cluster, centres, Minv, W): variance_terms()
// of the offsets o_i = x_i - c of the candidates idx from their cluster
// centres c, from the candidates' own terms in O(m) each: o'Minv o =
// d_i - 2 x_i'Minv c + c'Minv c, and with W o'B o = v_i - 2 x_i'B c + c'B c
// for B = Minv W Minv, the products with each centre once per cluster.
// The difference loses digits when the offset is short, so each term is
// raised by a margin of 1e-12 times the terms it comes from and kept
// non-negative: it stays an upper bound of the exact one.
extern "C" SEXP offset_terms(SEXP X, SEXP terms, SEXP idx, SEXP cluster, SEXP centres,
                             SEXP Minv, SEXP W) {
  MatrixShape shape = double_matrix_arg(X, "X");
  int N = shape.rows, m = shape.cols;
  checked_product((size_t)N, (size_t)m, "the candidate matrix");
  int width = Rf_isNull(W) ? 1 : 2;
  double_matrix_arg(terms, "terms", N, width);
  const int *rows = index_vector_arg(idx, "idx", -1, N);
  if (XLENGTH(idx) > INT_MAX) Rf_error("'idx' must have at most %d entries", INT_MAX);
  int count = (int)XLENGTH(idx);
  MatrixShape c_shape = double_matrix_arg(centres, "centres", -1, m);
  int C = c_shape.rows;
  const int *member = index_vector_arg(cluster, "cluster", N, C);
  const double *minv = square_matrix_arg(Minv, "Minv", m);
  const double *w = width == 2 ? square_matrix_arg(W, "W", m) : NULL;

  // The metrics: Minv, and B = Minv W Minv.
  size_t mm = (size_t)m * m;
  double *metric = (double *)R_alloc(mm * width > 0 ? mm * width : 1, sizeof(double));
  memcpy(metric, minv, sizeof(double) * mm);
  if (w && m > 0) {
    double *WM = (double *)R_alloc(mm, sizeof(double));
    la::gemm("N", "N", m, m, m, 1.0, w, m, minv, m, 0.0, WM, m);
    la::gemm("N", "N", m, m, m, 1.0, minv, m, WM, m, 0.0, metric + mm, m);
  }
  // Per cluster and metric: the metric times the centre, and the centre's term.
  size_t per_cluster = (size_t)width * (m + 1);
  double *product = (double *)R_alloc(checked_product((size_t)(C > 0 ? C : 1), per_cluster,
                                                      "the centre products"),
                                      sizeof(double));
  char *done = S_alloc(C > 0 ? C : 1, sizeof(char));
  const double *x = REAL(X), *centre = REAL(centres), *own = REAL(terms);

  SEXP result = Rf_protect(Rf_allocMatrix(REALSXP, count, width));
  double *out = REAL(result);
  for (int j = 0; j < count; j++) {
    int i = rows[j] - 1, c = member[i] - 1;
    double *pc = product + (size_t)c * per_cluster;
    if (!done[c]) {
      for (int part = 0; part < width; part++) {
        const double *B = metric + part * mm;
        double *bc = pc + (size_t)part * (m + 1);
        double term = 0.0;
        for (int a = 0; a < m; a++) {
          double sum = 0.0;
          for (int l = 0; l < m; l++) sum += B[a + (size_t)l * m] * centre[c + (size_t)l * C];
          bc[a] = sum;
          term += sum * centre[c + (size_t)a * C];
        }
        bc[m] = term;
      }
      done[c] = 1;
    }
    for (int part = 0; part < width; part++) {
      const double *bc = pc + (size_t)part * (m + 1);
      double cross = 0.0;
      for (int l = 0; l < m; l++) cross += x[i + (size_t)l * N] * bc[l];
      double t_own = own[i + (size_t)part * N];
      double value = t_own - 2.0 * cross + bc[m];
      value += 1e-12 * (fabs(t_own) + 2.0 * fabs(cross) + fabs(bc[m]));
      out[j + (size_t)part * count] = value > 0.0 ? value : 0.0;
    }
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
  r.inv_a = 1.0 / a;
  r.slope = 2.0 * r.sqrt_s * r.sqrt_w * r.inv_a;
  r.loss = r.w * r.inv_a;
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
  double u, su, v, sv;    // u (d for D) and v, with square roots
  double g, r;            // v / (1 + u) and sqrt(u v) / (1 + u)
};

static CandidateTerms candidate_terms(const double *terms, int N, int width, int i) {
  CandidateTerms c;
  c.u = terms[i] > 0.0 ? terms[i] : 0.0;
  c.v = width == 2 && terms[i + (size_t)N] > 0.0 ? terms[i + (size_t)N] : 0.0;
  c.su = sqrt(c.u);
  c.sv = sqrt(c.v);
  c.g = c.v / (1.0 + c.u);
  c.r = c.su * c.sv / (1.0 + c.u);
  return c;
}

// The bounds from the candidate's own terms: D, h1^2 <= d s (Cauchy-Schwarz);
// A and I, Cauchy-Schwarz for each of h1 and h2.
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

// The envelope's value at x, with the neighbouring line too, so that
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

// The coarse A and I bounds of every candidate (over all runs) through the
// envelope, and per run the same bound at the largest g and r of any
// candidate, which is at least the run's largest pair bound.
static void coarse_trace_bounds(const RunTerms *runs, int k, const double *terms, int N,
                                const int *rows, R_xlen_t count, double *cand,
                                double *run) {
  bool regular = true;
  for (int t = 0; t < k; t++) regular = regular && runs[t].regular;
  Envelope env = upper_envelope(runs, k);
  double g_max = 0.0, r_max = 0.0;
  for (R_xlen_t j = 0; j < count; j++) {
    int i = rows ? rows[j] - 1 : (int)j;
    CandidateTerms c = candidate_terms(terms, N, 2, i);
    if (c.g > g_max) g_max = c.g;
    if (c.r > r_max) r_max = c.r;
    double f = c.g;
    if (regular && k > 0) {
      f += envelope_at(&env, c.r);
      if (f < 0.0) f = 0.0;
      if (f > c.g) f = c.g;
    }
    cand[j] = k > 0 ? f : R_NegInf;
  }
  for (int t = 0; t < k; t++) {
    CandidateTerms top;
    memset(&top, 0, sizeof top);
    top.g = g_max;
    top.r = r_max;
    run[t] = count > 0 ? coarse_pair_bound(runs + t, &top, 2) : R_NegInf;
  }
}

// Where a candidate lies relative to its cluster centre, for one run: the
// run's products with the centre (h1 and, for A and I, h2) and the radii
// within which the candidate's own products lie.
struct CentredTerms {
  double h1, r1, h2, r2;
};

static double centred_d_bound(const RunTerms *r, const CandidateTerms *c, const CentredTerms *z) {
  double cross = c->u * (r->s > 0.0 ? r->s : 0.0);
  double h1 = fabs(z->h1) + z->r1;
  if (h1 * h1 < cross) cross = h1 * h1;
  return c->u - (c->u * r->s + r->s) + cross;
}

// The bound from the centre, or `above` itself when that settles that the
// pair cannot exceed `above` (not before any bound is known to exceed 0).
static double centred_trace_bound(const RunTerms *r, const CandidateTerms *c,
                                  const CentredTerms *z, double above) {
  if (!r->regular) return c->g;
  double cross = 2.0 * box_product_bound(z->h1, z->r1, z->h2, z->r2);
  double cs = 2.0 * r->sqrt_s * r->sqrt_w * c->su * c->sv;
  if (cs < cross) cross = cs;
  double num = c->v + (cross - r->w * (1.0 + c->u)) * r->inv_a;
  if (num <= 0.0) return 0.0;
  double gap = fabs(z->h1) - z->r1;  // |h1| is at least this
  double den = 1.0 + c->u + (gap > 0.0 ? gap * gap : 0.0) * r->inv_a;
  if (num <= above * den) return above;
  if (r->ellipse) {
    double ellipse = ellipse_cross_bound(r, c->u, c->su, c->sv);
    if (ellipse < cross) {
      num = c->v + (ellipse - r->w * (1.0 + c->u)) * r->inv_a;
      if (num <= 0.0) return 0.0;
      if (num <= above * den) return above;
    }
  }
  double f = num / den;
  return f < c->g ? f : c->g;
}

// The clusters as exchange_gain_bound reads them, with the products of the
// runs with each centre, computed when a cluster is first needed.
struct ClusterProducts {
  const int *member;          // N cluster numbers, 1-based
  const double *centres;      // C x m
  int C, m, k, width;
  const double *directions;   // k x (width m): M^-1 x_t, then M^-1 W M^-1 x_t
  double *products;           // (width k) x C, column c valid once done[c]
  char *done;
};

static const double *cluster_products(ClusterProducts *cp, int c) {
  double *out = cp->products + (size_t)c * cp->width * cp->k;
  if (cp->done[c]) return out;
  for (int part = 0; part < cp->width; part++)
    for (int t = 0; t < cp->k; t++) {
      double sum = 0.0;
      for (int l = 0; l < cp->m; l++)
        sum += cp->directions[t + (size_t)(part * cp->m + l) * cp->k] *
               cp->centres[c + (size_t)l * cp->C];
      out[t + (size_t)part * cp->k] = sum;
    }
  cp->done[c] = 1;
  return out;
}

// exchange_gain_bound(terms, runs, idx, level, spread, cluster, centres,
// directions): upper bounds on the gain of exchanging one of k runs for
// one of the candidates idx (1-based rows; every row when NULL), for D
// (terms N x 1: d; runs k x 1: s) or A and I (terms N x 2: u, v from
// variance_terms(); runs k x 2: s, w, or k x 3: s, w, kappa for the
// ellipse bound). The bounds from the candidates' own terms serve first;
// where one exceeds `level`, the clusters refine it, if given: spread, one
// row per candidate in idx, holds variance_terms() of the candidate's
// offset from its cluster centre; cluster the cluster of every row (1..C);
// centres their centres (C x m); directions (k x m for D, k x 2m for A and
// I) the rows (M^-1 x_t)' and (M^-1 W M^-1 x_t)'. Then h1 lies within
// sqrt(s_t spread_1) of the run's product with the centre, and h2 within
// sqrt(w_t spread_2) (Cauchy-Schwarz). Every result is an upper bound; the
// finer ones are taken only above `level`. The result is a list: the
// largest bound of each candidate over the runs, and of each run over the
// candidates (-Inf when there are none).
extern "C" SEXP exchange_gain_bound(SEXP terms, SEXP runs, SEXP idx, SEXP level,
                                    SEXP spread, SEXP cluster, SEXP centres,
                                    SEXP directions) {
  MatrixShape shape = double_matrix_arg(terms, "terms");
  int N = shape.rows, width = shape.cols;
  if (width != 1 && width != 2)
    Rf_error("'terms' must have 1 (D) or 2 (A, I) columns, not %d", width);
  MatrixShape r_shape = double_matrix_arg(runs, "runs");
  int k = r_shape.rows;
  if (width == 1 ? r_shape.cols != 1 : (r_shape.cols != 2 && r_shape.cols != 3))
    Rf_error("'runs' must have %s columns for 'terms' with %d, not %d",
             width == 1 ? "1" : "2 or 3", width, r_shape.cols);
  const int *rows = Rf_isNull(idx) ? NULL : index_vector_arg(idx, "idx", -1, N);
  R_xlen_t count = rows ? XLENGTH(idx) : N;
  double above = real_scalar_arg(level, "level");
  bool centred = !Rf_isNull(spread);
  if (centred != !Rf_isNull(cluster) || centred != !Rf_isNull(centres) ||
      centred != !Rf_isNull(directions))
    Rf_error("'spread', 'cluster', 'centres' and 'directions' must be given together");
  const double *offset = NULL;
  ClusterProducts cp;
  memset(&cp, 0, sizeof cp);
  if (centred) {
    if (count > INT_MAX) Rf_error("'idx' must have at most %d entries", INT_MAX);
    double_matrix_arg(spread, "spread", (int)count, width);
    offset = REAL(spread);
    MatrixShape c_shape = double_matrix_arg(centres, "centres");
    cp.C = c_shape.rows;
    cp.m = c_shape.cols;
    cp.k = k;
    cp.width = width;
    cp.centres = REAL(centres);
    cp.member = index_vector_arg(cluster, "cluster", N, cp.C);
    double_matrix_arg(directions, "directions", k, width * cp.m);
    cp.directions = REAL(directions);
    cp.products = (double *)R_alloc(checked_product((size_t)cp.C, (size_t)(width * k > 0 ? width * k : 1),
                                                    "the centre products"),
                                    sizeof(double));
    cp.done = S_alloc(cp.C > 0 ? cp.C : 1, sizeof(char));
  }

  RunTerms *run_list = (RunTerms *)R_alloc(k > 0 ? k : 1, sizeof(RunTerms));
  for (int t = 0; t < k; t++) run_list[t] = run_terms(REAL(runs), k, t, r_shape.cols);

  SEXP result = Rf_protect(Rf_allocVector(VECSXP, 2));
  SEXP by_candidate = Rf_allocVector(REALSXP, count);
  SET_VECTOR_ELT(result, 0, by_candidate);
  SEXP by_run = Rf_allocVector(REALSXP, k);
  SET_VECTOR_ELT(result, 1, by_run);
  double *cand = REAL(by_candidate), *run = REAL(by_run);
  for (int t = 0; t < k; t++) run[t] = R_NegInf;
  if (width == 2 && !centred) {
    coarse_trace_bounds(run_list, k, REAL(terms), N, rows, count, cand, run);
    Rf_unprotect(1);
    return result;
  }
  for (R_xlen_t j = 0; j < count; j++) {
    int i = rows ? rows[j] - 1 : (int)j;
    CandidateTerms c = candidate_terms(REAL(terms), N, width, i);
    const double *products = NULL;
    double radius1 = 0.0, radius2 = 0.0;
    if (centred) {
      radius1 = offset[j] > 0.0 ? sqrt(offset[j]) : 0.0;
      if (width == 2) radius2 = offset[j + count] > 0.0 ? sqrt(offset[j + count]) : 0.0;
    }
    double best = R_NegInf;
    for (int t = 0; t < k; t++) {
      const RunTerms *r = run_list + t;
      double f = coarse_pair_bound(r, &c, width);
      if (centred && f > above) {
        if (!products) products = cluster_products(&cp, cp.member[i] - 1);
        CentredTerms z;
        z.h1 = products[t];
        z.r1 = r->sqrt_s * radius1;
        if (width == 1) {
          f = centred_d_bound(r, &c, &z);
        } else {
          z.h2 = products[t + k];
          z.r2 = r->sqrt_w * radius2;
          double centred_f = centred_trace_bound(r, &c, &z, above);
          if (centred_f < f) f = centred_f;
        }
      }
      if (f > run[t]) run[t] = f;
      if (f > best) best = f;
    }
    cand[j] = best;
  }
  Rf_unprotect(1);
  return result;
}
