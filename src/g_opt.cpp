// PLACEHOLDER builders; the sizes are final.
#include "quorvel.h"

ProblemSizes G_opt_sizes(int p, int N, double diag_shift) {
  double P = p, n = N;
  double K = n + (diag_shift > 0 ? P : 0);
  ProblemSizes s;
  s.n = 2 * K * K + n + 1;
  s.m = 4 * K * K + P * K + K + n + 1;
  s.nnz = 5 * K * K + (2 * P * n + 2 * n + 1) * K + 2 * n;
  if (diag_shift > 0) s.nnz += 2 * P * K;
  s.n_soc = K * K;
  return s;
}

extern "C" void G_opt_populate_Abc(SolveContext *, int, int, int, int, int, double,
                                   double, double, double, int, int, int, int, int) {
  Rf_error("not built yet");
}
extern "C" void G_opt_populate_K(SolveContext *, int, int, double, int, int, int,
                                 int, int, double, int) {
  Rf_error("not built yet");
}
