// PLACEHOLDER builders; the sizes are final.
#include "quorvel.h"

ProblemSizes alias_opt_sizes(int p, int N) {
  double n = N, L = (double)p * (p - 1) / 2;
  ProblemSizes s;
  s.n = L + n;
  s.m = 5 * L + n + 1;
  s.nnz = (3 * n + 2) * L + 2 * n;
  s.n_soc = L;
  return s;
}

extern "C" void alias_opt_populate_Abc(SolveContext *, int, int, int, int, int,
                                       double, double, double, int, int, int, int,
                                       int) {
  Rf_error("not built yet");
}
extern "C" void alias_opt_populate_K(SolveContext *, int, int, double, int, int,
                                     int, int, int) {
  Rf_error("not built yet");
}
