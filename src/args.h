// Checks of the R objects that the routines read. Each check stops with a
// clear R error instead of letting a malformed argument reach memory.
#ifndef QUORVEL_ARGS_H
#define QUORVEL_ARGS_H

#define R_NO_REMAP
#include <Rinternals.h>
#include <stddef.h>

struct MatrixShape {
  int rows;
  int cols;
};

// A double matrix (with a dim attribute of length 2); returns its shape.
MatrixShape double_matrix_arg(SEXP x, const char *name);

// The same, and the shape must be rows x cols; a negative size means any.
MatrixShape double_matrix_arg(SEXP x, const char *name, int rows, int cols);

// First element of an integer / logical / double vector of length >= 1.
int int_scalar_arg(SEXP x, const char *name);
int logical_scalar_arg(SEXP x, const char *name);
double real_scalar_arg(SEXP x, const char *name);

// An integer vector of exactly `length` entries (a negative length means
// any), every entry in 1..upper; returns its data.
const int *index_vector_arg(SEXP x, const char *name, R_xlen_t length, int upper);

// An m x m double matrix; returns its data.
const double *square_matrix_arg(SEXP x, const char *name, int m);

// A double vector of exactly `length` entries; returns its data.
const double *double_vector_arg(SEXP x, const char *name, R_xlen_t length);

// An integer vector of `length` entries (any length when negative).
const int *int_vector_arg(SEXP x, const char *name, R_xlen_t length);

// A list (generic vector) of exactly `length` elements.
void list_arg(SEXP x, const char *name, R_xlen_t length);

// Text for a value that is not a finite number: "NA", "NaN", "Inf" or "-Inf".
const char *non_finite_text(double v);

// Stops when one of the first `count` entries of `v` is not a finite
// number. With na_means_none, R's NA passes (the entry imposes nothing);
// any other NaN does not.
void finite_entries_arg(const double *v, R_xlen_t count, const char *name,
                        bool na_means_none);

// Every entry of a double matrix finite; the first that is not is named
// by its row and column.
void finite_matrix_arg(SEXP x, const char *name);

// a * b as a count of doubles, refused when it does not fit R's vectors or
// the int sizes that BLAS takes.
size_t checked_product(size_t a, size_t b, const char *what);

#endif
