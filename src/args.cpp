/*
 * Checks the R objects handed to the native routines before their data is read. Each checker looks
 * at type, length or shape and stops with an R error that names the argument; otherwise it returns
 * the data pointer, the first element or the shape. The sized matrix check and square_matrix_arg
 * are built on the shape-only check, and the finiteness checks share non_finite_text to name the
 * bad value.
 */
#include "args.h"

#include <limits.h>
#include <math.h>

static const char *type_name(SEXP x) { return Rf_type2char(TYPEOF(x)); }

MatrixShape double_matrix_arg(SEXP x, const char *name) {
  SEXP dim = Rf_getAttrib(x, R_DimSymbol);
  // A double vector that lacks a dim of length 2 gets its own message suffix, so it is told apart
  // from a wrong type.
  if (TYPEOF(x) != REALSXP || TYPEOF(dim) != INTSXP || XLENGTH(dim) != 2)
    Rf_error("'%s' must be a double matrix, not %s%s", name, type_name(x),
             (TYPEOF(x) == REALSXP) ? " without two dimensions" : "");
  MatrixShape s = {INTEGER(dim)[0], INTEGER(dim)[1]};
  return s;
}

MatrixShape double_matrix_arg(SEXP x, const char *name, int rows, int cols) {
  MatrixShape s = double_matrix_arg(x, name);
  // A negative size counts as matching, so with both sizes negative any shape returns here.
  bool rows_ok = rows < 0 || s.rows == rows, cols_ok = cols < 0 || s.cols == cols;
  if (rows_ok && cols_ok) return s;
  // The message names only the sizes that were asked for. For example, rows = -1 and cols = 3 on a
  // 5 x 2 matrix gives "must be a matrix with 3 columns, not 5 x 2".
  if (rows < 0)
    Rf_error("'%s' must be a matrix with %d columns, not %d x %d", name, cols,
             s.rows, s.cols);
  if (cols < 0)
    Rf_error("'%s' must be a matrix with %d rows, not %d x %d", name, rows,
             s.rows, s.cols);
  // Reached only when both sizes are fixed. Rf_error does not return, so no return value is
  // needed.
  Rf_error("'%s' must be a %d x %d matrix, not %d x %d", name, rows, cols,
           s.rows, s.cols);
}

int int_scalar_arg(SEXP x, const char *name) {
  if (TYPEOF(x) != INTSXP || XLENGTH(x) < 1)
    Rf_error("'%s' must be an integer vector of length at least 1, not %s of length %lld",
             name, type_name(x), (long long)Rf_xlength(x));
  // Only the first element is read, so longer vectors pass, and NA is returned unchanged for the
  // caller to judge.
  return INTEGER_ELT(x, 0);
}

int logical_scalar_arg(SEXP x, const char *name) {
  if (TYPEOF(x) != LGLSXP || XLENGTH(x) < 1)
    Rf_error("'%s' must be a logical vector of length at least 1, not %s of length %lld",
             name, type_name(x), (long long)Rf_xlength(x));
  return LOGICAL_ELT(x, 0);
}

double real_scalar_arg(SEXP x, const char *name) {
  if (TYPEOF(x) != REALSXP || XLENGTH(x) < 1)
    Rf_error("'%s' must be a double vector of length at least 1, not %s of length %lld",
             name, type_name(x), (long long)Rf_xlength(x));
  return REAL_ELT(x, 0);
}

const int *index_vector_arg(SEXP x, const char *name, R_xlen_t length, int upper) {
  if (TYPEOF(x) != INTSXP)
    Rf_error("'%s' must be an integer vector, not %s", name, type_name(x));
  R_xlen_t n = XLENGTH(x);
  if (length >= 0 && n != length)
    Rf_error("'%s' must have %lld entries, not %lld", name, (long long)length,
             (long long)n);
  // Checked element by element before the data pointer is taken: a compact
  // sequence such as 1:n is refused at its first bad entry without R
  // expanding all of it.
  for (R_xlen_t t = 0; t < n; t++) {
    int v = INTEGER_ELT(x, t);
    // R's NA integer is INT_MIN, so v < 1 would catch it too; the separate test only chooses the
    // message.
    if (v == NA_INTEGER || v < 1 || v > upper)
      Rf_error("'%s' entry %lld is %s; entries must lie in 1..%d", name,
               (long long)(t + 1), v == NA_INTEGER ? "NA" : "out of range", upper);
  }
  return INTEGER(x);
}

const double *square_matrix_arg(SEXP x, const char *name, int m) {
  double_matrix_arg(x, name, m, m);
  // The product is checked so that the m x m data fits one array. The shape returned above is not
  // used; only its errors matter.
  checked_product((size_t)m, (size_t)m, "an m x m matrix");
  return REAL(x);
}

const double *double_vector_arg(SEXP x, const char *name, R_xlen_t length) {
  if (TYPEOF(x) != REALSXP)
    Rf_error("'%s' must be a double vector, not %s", name, type_name(x));
  if (length >= 0 && XLENGTH(x) != length)
    Rf_error("'%s' must have %lld entries, not %lld", name, (long long)length,
             (long long)XLENGTH(x));
  return REAL(x);
}

const int *int_vector_arg(SEXP x, const char *name, R_xlen_t length) {
  if (TYPEOF(x) != INTSXP)
    Rf_error("'%s' must be an integer vector, not %s", name, type_name(x));
  if (length >= 0 && XLENGTH(x) != length)
    Rf_error("'%s' must have %lld entries, not %lld", name, (long long)length,
             (long long)XLENGTH(x));
  return INTEGER(x);
}

void list_arg(SEXP x, const char *name, R_xlen_t length) {
  if (TYPEOF(x) != VECSXP)
    Rf_error("'%s' must be a list, not %s", name, type_name(x));
  if (length >= 0 && XLENGTH(x) != length)
    Rf_error("'%s' must have %lld elements, not %lld", name, (long long)length,
             (long long)XLENGTH(x));
}

size_t checked_product(size_t a, size_t b, const char *what) {
  // The bound is tested by division so that a * b itself cannot overflow. For example, a = b =
  // 50000 exceeds INT_MAX / 50000 = 42949 and is refused, reporting 2500000000 entries. A zero a
  // always passes.
  if (a != 0 && b > (size_t)INT_MAX / a)
    Rf_error("%s would need %.0f entries, more than the %d that one array can hold",
             what, (double)a * (double)b, INT_MAX);
  return a * b;
}

const char *non_finite_text(double v) {
  // R's NA is also a NaN, so it must be tested first to print "NA". Any value that is not a NaN
  // must here be an infinity.
  if (R_IsNA(v)) return "NA";
  if (ISNAN(v)) return "NaN";
  return v > 0 ? "Inf" : "-Inf";
}

void finite_entries_arg(const double *v, R_xlen_t count, const char *name,
                        bool na_means_none) {
  for (R_xlen_t t = 0; t < count; t++) {
    // isfinite is false for NA, so na_means_none lets through only R's NA, not other NaNs.
    if (isfinite(v[t]) || (na_means_none && R_IsNA(v[t]))) continue;
    Rf_error("'%s' entry %lld is %s; it must be a finite number%s", name,
             (long long)(t + 1), non_finite_text(v[t]),
             na_means_none ? " or NA (no row)" : "");
  }
}

void finite_matrix_arg(SEXP x, const char *name) {
  const double *v = REAL(x);
  R_xlen_t rows = Rf_nrows(x), count = XLENGTH(x);
  // The index t is column-major: its row is t % rows and its column is t / rows, both shown
  // 1-based. For example, with 3 rows, t = 7 is [2, 3].
  for (R_xlen_t t = 0; t < count; t++)
    if (!isfinite(v[t]))
      Rf_error("'%s' entry [%lld, %lld] is %s; it must be a finite number", name,
               (long long)(t % rows + 1), (long long)(t / rows + 1),
               non_finite_text(v[t]));
}
