// Design utilities for the exchange algorithms: distances between design and
// candidate points, nearest-neighbour distances with one point taken away,
// and the Sherman-Morrison update of an inverse.
#include <math.h>
#include <string.h>

#include "quorvel.h"

// Rows within this distance of the column minimum count as sharing it.
static const double kTieTolerance = 1e-8;

// Shared nearest distances are pushed up by this many multiples of s, so
// that the exchange algorithm spreads points that sit on top of each other.
static const double kTiePenalty = 1.1;

// The first `length` entries of an integer vector that has at least that
// many. Any value is accepted: an entry that names no row simply matches
// nothing. Only those entries are copied, so a long compact sequence is
// never expanded.
static const int *skip_vector_arg(SEXP x, const char *name, R_xlen_t length) {
  if (TYPEOF(x) != INTSXP)
    Rf_error("'%s' must be an integer vector, not %s", name,
             Rf_type2char(TYPEOF(x)));
  if (XLENGTH(x) < length)
    Rf_error("'%s' must have at least %lld entries, not %lld", name,
             (long long)length, (long long)XLENGTH(x));
  int *copy = (int *)R_alloc(length > 0 ? length : 1, sizeof(int));
  INTEGER_GET_REGION(x, 0, length, copy);
  return copy;
}

static double row_distance(const double *A, int a_rows, int r, const double *B,
                           int b_rows, int c, int p) {
  double sum = 0.0;
  for (int l = 0; l < p; l++) {
    double diff = A[r + (size_t)l * a_rows] - B[c + (size_t)l * b_rows];
    sum += diff * diff;
  }
  return sqrt(sum);
}

// dist_impl(A, B, skip): Euclidean distances between the rows of A and the
// first p columns of the rows of B. Row r of A is its own candidate row
// skip[r] of B, and that distance is 0 by definition, not by arithmetic.
extern "C" SEXP dist_impl(SEXP A, SEXP B, SEXP skip) {
  MatrixShape a = double_matrix_arg(A, "A");
  MatrixShape b = double_matrix_arg(B, "B");
  if (b.cols < a.cols)
    Rf_error("'B' must have at least the %d columns of 'A', not %d", a.cols,
             b.cols);
  const int *own = skip_vector_arg(skip, "skip", a.rows);
  checked_product((size_t)a.rows, (size_t)b.rows, "the distance matrix");

  SEXP result = Rf_protect(Rf_allocMatrix(REALSXP, a.rows, b.rows));
  double *out = REAL(result);
  const double *pa = REAL(A), *pb = REAL(B);
  for (int r = 0; r < a.rows; r++) {
    int own_row = own[r];  // compared as c + 1: own_row - 1 could overflow for NA
    for (int c = 0; c < b.rows; c++)
      out[r + (size_t)c * a.rows] =
          (c + 1 == own_row) ? 0.0 : row_distance(pa, a.rows, r, pb, b.rows, c, a.cols);
  }
  Rf_unprotect(1);
  return result;
}

static double column_minimum(const double *col, int n) {
  double mn = R_PosInf;
  for (int r = 0; r < n; r++)
    if (col[r] < mn) mn = col[r];  // a NaN entry never wins
  return mn;
}

static bool is_tied(double value, double mn) { return value <= mn + kTieTolerance; }

// Smallest entry among the rows that do not share the minimum; +Inf if none.
// The first such entry is taken even when it is NaN, as a later entry can
// only replace a value that it is smaller than.
static double second_smallest(const double *col, int n, double mn) {
  double second = R_PosInf;
  for (int r = 0; r < n; r++) {
    if (is_tied(col[r], mn)) continue;
    if (second == R_PosInf || col[r] < second) second = col[r];
  }
  return second;
}

static void nearest_without_row(const double *col, int n, double s, double *out) {
  double mn = column_minimum(col, n);
  int tied = 0;
  for (int r = 0; r < n; r++)
    if (is_tied(col[r], mn)) tied++;
  if (tied >= 2) {
    // Taking one tied row away leaves another at the minimum distance.
    for (int r = 0; r < n; r++) {
      double e = is_tied(col[r], mn) ? 1.0 : 0.0;
      out[r] = (e * kTiePenalty) * s + mn;
    }
    return;
  }
  double second = second_smallest(col, n, mn);
  for (int r = 0; r < n; r++) out[r] = is_tied(col[r], mn) ? second : mn;
}

// delta_min_impl(D, s): for every column j of a distance matrix (rows are
// design points), entry [r, j] is the distance from column j to the nearest
// row other than r; a minimum that several rows share is penalised by s.
extern "C" SEXP delta_min_impl(SEXP D, SEXP s) {
  MatrixShape d = double_matrix_arg(D, "D");
  double penalty_unit = real_scalar_arg(s, "s");

  SEXP result = Rf_protect(Rf_allocMatrix(REALSXP, d.rows, d.cols));
  const double *in = REAL(D);
  double *out = REAL(result);
  for (int j = 0; j < d.cols; j++)
    nearest_without_row(in + (size_t)j * d.rows, d.rows, penalty_unit,
                        out + (size_t)j * d.rows);
  Rf_unprotect(1);
  return result;
}

// rank1_update(Minv, x, a): (M + a x x')^-1 from Minv = M^-1 by
// Sherman-Morrison, or NULL when the denominator 1 + a x' Minv x vanishes.
extern "C" SEXP rank1_update(SEXP Minv, SEXP x, SEXP a) {
  MatrixShape shape = double_matrix_arg(Minv, "Minv");
  if (shape.rows != shape.cols)
    Rf_error("'Minv' must be a square matrix, not %d x %d", shape.rows,
             shape.cols);
  int p = shape.rows;
  const double *v = double_vector_arg(x, "x", p);
  double scale = Rf_asReal(a);
  size_t entries = checked_product((size_t)p, (size_t)p, "'Minv'");

  const double *minv = REAL(Minv);
  double *u = (double *)R_alloc(p > 0 ? p : 1, sizeof(double));
  la::gemv("N", p, p, 1.0, minv, la::lead(p), v, 1, 0.0, u, 1);
  double den = la::dot(p, v, 1, u, 1) * scale + 1.0;
  if (fabs(den) < kFloor) return R_NilValue;

  SEXP result = Rf_protect(Rf_allocMatrix(REALSXP, p, p));
  double *out = REAL(result);
  if (entries > 0) memcpy(out, minv, entries * sizeof(double));
  la::ger(p, p, -scale / den, u, 1, u, 1, out, la::lead(p));
  Rf_unprotect(1);
  return result;
}
