// The pass over all candidates of the equivalence-theorem certificate of an
// approximate design without side constraints (Kiefer and Wolfowitz 1960):
// the largest sensitivity max_x |x' G|^2, where G is formed in R from the
// returned weights (D: G = R^-1 with M = R'R, so |x' G|^2 = x' M^-1 x; A and
// I: G = M^-1 K with W = K K'). The rows go through the panel kernel of the
// first-order algorithm in blocks, so that a million candidates need no copy
// of X and no temporary of its size.
//
// Plain data only: the function reaches the R API (argument errors, R_alloc).
#include <math.h>

#include "args.h"
#include "quorvel.h"

// Rows per call of the kernel: the block's sensitivities stay in cache.
constexpr int kCertificateBlock = 4096;

// largest_quadratic_row(X, G, upper): max over the rows x of X (N x p) of
// |x' G|^2 for the p x p matrix G (upper triangular when `upper`); NaN when
// a row gives a value that is not a number, 0 for N = 0.
extern "C" SEXP largest_quadratic_row(SEXP X, SEXP G, SEXP upper) {
  MatrixShape shape = double_matrix_arg(X, "X");
  const int N = shape.rows, p = shape.cols;
  const double *g = square_matrix_arg(G, "G", p);
  finite_matrix_arg(G, "G");
  const int flag = logical_scalar_arg(upper, "upper");
  if (flag == NA_LOGICAL) Rf_error("'upper' must be TRUE or FALSE, not NA");
  const bool triangular = flag != 0;
  if (N == 0 || p == 0) return Rf_ScalarReal(0.0);
  const double *x = REAL(X);
  const int block = N < kCertificateBlock ? N : kCertificateBlock;
  double *out = (double *)R_alloc((size_t)block, sizeof(double));
  double largest = 0.0;
  bool not_a_number = false;
  for (int r0 = 0; r0 < N; r0 += block) {
    const int n = N - r0 < block ? N - r0 : block;
    quadratic_rows(x + r0, (size_t)N, n, p, g, triangular, out);
    for (int r = 0; r < n; r++) {
      if (isnan(out[r])) not_a_number = true;
      else if (out[r] > largest) largest = out[r];
    }
  }
  return Rf_ScalarReal(not_a_number ? R_NaN : largest);
}
