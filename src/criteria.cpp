// Criterion values of an information matrix: the worker crit_internal, shared
// by the solve result and the grouped exchange values, and its .Call wrapper.
#include <math.h>
#include <string.h>

#include "quorvel.h"

static double *scratch_copy(const double *src, size_t count) {
  double *dst = (double *)R_alloc(count > 0 ? count : 1, sizeof(double));
  if (count > 0) memcpy(dst, src, count * sizeof(double));
  return dst;
}

// trace(M^-1) as the squared Frobenius norm of L^-1, with M = L L'.
static double a_value(const double *M, int p, int flag) {
  double *L = scratch_copy(M, (size_t)p * p);
  if (la::potrf_lower(p, L, la::lead(p)) != 0) return flag ? 0.0 : R_PosInf;
  la::trtri_lower(p, L, la::lead(p));
  double value = 0.0;
  for (int j = 0; j < p; j++)
    for (int i = j; i < p; i++) value += L[i + (size_t)j * p] * L[i + (size_t)j * p];
  return flag ? 1.0 / value : value;
}

// trace(M^-1 W) / n as the trace of L^-1 W L^-T.
static double i_value(const double *M, const double *W, int p, int n, int flag) {
  double *B = scratch_copy(W, (size_t)p * p);
  double *L = scratch_copy(M, (size_t)p * p);
  if (la::potrf_lower(p, L, la::lead(p)) != 0) return flag ? 0.0 : R_PosInf;
  la::trsm("L", "L", "N", "N", p, p, 1.0, L, la::lead(p), B, la::lead(p));
  la::trsm("R", "L", "T", "N", p, p, 1.0, L, la::lead(p), B, la::lead(p));
  double value = 0.0;
  for (int i = 0; i < p; i++) value += B[i + (size_t)i * p] / n;
  return flag ? 1.0 / value : value;
}

// log det(M) / p from the Cholesky diagonal, each entry floored at kFloor.
static double d_value(const double *M, int p, int flag) {
  double *L = scratch_copy(M, (size_t)p * p);
  if (la::potrf_lower(p, L, la::lead(p)) != 0) return flag ? 0.0 : R_NegInf;
  double value = 0.0;
  for (int i = 0; i < p; i++) {
    double lii = L[i + (size_t)i * p];
    value += (2.0 * log(lii > kFloor ? lii : kFloor)) / p;
  }
  return flag ? exp(value) : value;
}

// 1 / max_r x_r' M^-1 x_r: the row sums of squares of X L^-T.
static double g_value(const double *M, const double *X, int p, int n) {
  double *Y = scratch_copy(X, (size_t)n * p);
  double *L = scratch_copy(M, (size_t)p * p);
  if (la::potrf_lower(p, L, la::lead(p)) != 0) return 0.0;
  la::trsm("R", "L", "T", "N", n, p, 1.0, L, la::lead(p), Y, la::lead(n));
  double largest = 0.0;
  for (int r = 0; r < n; r++) {
    double s = 0.0;
    for (int j = 0; j < p; j++) s += Y[r + (size_t)j * n] * Y[r + (size_t)j * n];
    if (s > largest) largest = s;  // a NaN sum never wins
  }
  return 1.0 / largest;
}

bool alias_has_tiny_diagonal(const double *B, int p) {
  for (int i = 0; i < p; i++)
    if (B[i + (size_t)i * p] < kFloor) return true;  // NaN passes
  return false;
}

static double pair_correlation(const double *B, int p, int i, int j) {
  return fabs(B[j + (size_t)i * p]) /
         (sqrt(B[j + (size_t)j * p]) * sqrt(B[i + (size_t)i * p]));
}

// Both variants divide by the number of all pairs, skipped ones included.
static double pair_count(int p) { return (double)(p * (p - 1) / 2); }

double alias_measure(const double *B, int p) {
  if (alias_has_tiny_diagonal(B, p)) return R_PosInf;
  double sum = 0.0;
  for (int i = 0; i < p; i++)
    for (int j = i + 1; j < p; j++) sum += pair_correlation(B, p, i, j);
  return sum / pair_count(p);
}

double alias_measure_thresholded(const double *B, const double *T, int p) {
  if (alias_has_tiny_diagonal(B, p)) return R_PosInf;
  double sum = 0.0;
  for (int i = 0; i < p; i++)
    for (int j = i + 1; j < p; j++) {
      double limit = T[j + (size_t)i * p];
      if (limit == R_PosInf) continue;
      double excess = pair_correlation(B, p, i, j) - limit;
      if (excess > 0) sum += excess;
    }
  return sum / pair_count(p);
}

static double alias_value(const double *M, const double *T, int p, int flag) {
  if (alias_has_tiny_diagonal(M, p)) return R_PosInf;  // whatever the flag
  double value = T ? alias_measure_thresholded(M, T, p) : alias_measure(M, p);
  return flag ? 1.0 - value : value;
}

extern "C" double crit_internal(const double *M, const double *X,
                                const double *W, int p, int n, int code,
                                int flag) {
  switch ((unsigned)code) {
    case CRIT_A: return a_value(M, p, flag);
    case CRIT_I: return i_value(M, W, p, n, flag);
    case CRIT_D: return d_value(M, p, flag);
    case CRIT_G: return g_value(M, X, p, n);
    case CRIT_ALIAS: return alias_value(M, W, p, flag);
    default: return R_NegInf;
  }
}

// crit_impl(M, X, W, code, flag): the worker's value for an R matrix M.
extern "C" SEXP crit_impl(SEXP M, SEXP X, SEXP W, SEXP code, SEXP flag) {
  MatrixShape shape = double_matrix_arg(M, "M");
  if (shape.rows != shape.cols)
    Rf_error("'M' must be a square matrix, not %d x %d", shape.rows, shape.cols);
  int p = shape.rows;
  int c = int_scalar_arg(code, "code");
  const double *m = REAL(M);
  double value;
  switch ((unsigned)c) {
    case CRIT_A:
    case CRIT_D:
      value = crit_internal(m, nullptr, nullptr, p, 1, c, logical_scalar_arg(flag, "flag"));
      break;
    case CRIT_I: {
      int n = double_matrix_arg(X, "X", -1, p).rows;
      double_matrix_arg(W, "W", p, p);
      value = crit_internal(m, nullptr, REAL(W), p, n, c, logical_scalar_arg(flag, "flag"));
      break;
    }
    case CRIT_G: {
      int n = double_matrix_arg(X, "X", -1, p).rows;
      value = crit_internal(m, REAL(X), nullptr, p, n, c, 0);
      break;
    }
    case CRIT_ALIAS: {
      const double *w = nullptr;
      if (!Rf_isNull(W)) {
        double_matrix_arg(W, "W", p, p);
        w = REAL(W);
      }
      value = crit_internal(m, nullptr, w, p, 1, c, logical_scalar_arg(flag, "flag"));
      break;
    }
    default:
      value = crit_internal(m, nullptr, nullptr, p, 1, c, 0);
  }
  return Rf_ScalarReal(value);
}
