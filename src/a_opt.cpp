// PLACEHOLDER builders; the sizes are final.
#include "quorvel.h"

ProblemSizes A_opt_sizes(int p, int N, double diag_shift, int n_prior) {
  double P = p, n = N, r = n_prior;
  ProblemSizes s;
  s.n = P * n + 2 * n;
  s.m = P * P + P * n + 4 * n + 1;
  s.nnz = 2 * P * P * n + P * n + 7 * n;
  s.n_soc = n;
  if (diag_shift > 0) {
    s.n += P * P + P;
    s.m += P * P + 3 * P;
    s.nnz += P * P * P + 2 * P * P + 3 * P;
    s.n_soc += P;
  }
  if (n_prior > 0) {
    s.n += (P + 1) * r;
    s.m += (P + 3) * r;
    s.nnz += (2 * P * P + P + 3) * r;
    s.n_soc += r;
  }
  return s;
}

extern "C" void A_opt_populate_Abc(SolveContext *, int, int, int, int, int, double,
                                   double, double, double, int, int, int, int, int) {
  Rf_error("not built yet");
}
extern "C" void A_opt_populate_K(SolveContext *, int, int, double, int, int, int,
                                 int, int, int, double, int) {
  Rf_error("not built yet");
}
