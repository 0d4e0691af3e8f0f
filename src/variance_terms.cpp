// Per-candidate terms that bound the exchange gains of exact designs: the
// variance d(x) = x' M^-1 x and, for the linear criteria trace(W M^-1), the
// gain numerator x' M^-1 W M^-1 x of adding x. The exchange loop screens
// candidates with them before it calls a delta kernel, and keeps them up to
// date after each exchange in O(N m) instead of recomputing them in
// O(N m^2).
//
// Only plain data in every frame that can reach the R API: Rf_error and R's
// allocation failures unwind with longjmp, past any destructor.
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
