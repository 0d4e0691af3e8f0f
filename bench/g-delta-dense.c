/* The G exchange deltas evaluated over the full N x N matrix of
 * x_j' Minv x_i, as g_delta computed them before it searched by panels:
 * the baseline of bench-deltas.R for time, memory and the values
 * themselves. Inputs are trusted (the benchmark builds them). */
#define USE_FC_LEN_T
#include <R.h>
#include <Rinternals.h>
#include <R_ext/BLAS.h>
#ifndef FCONE
#define FCONE
#endif

static double guarded(double s) {
  return (s - 1.0 < 1e-8 && 1.0 - s < 1e-8) ? 0.99999999 : s;
}

SEXP g_delta_dense(SEXP idx_, SEXP X_, SEXP Minv_) {
  int N = Rf_nrows(X_), m = Rf_ncols(X_), k = LENGTH(idx_);
  const int *idx = INTEGER(idx_);
  const double *X = REAL(X_), *Mi = REAL(Minv_);
  double one = 1.0, zero = 0.0;
  SEXP result = PROTECT(Rf_allocMatrix(REALSXP, k, N));
  double *out = REAL(result);
  double *C = (double *)R_alloc((size_t)N * m, sizeof(double));
  double *G = (double *)R_alloc((size_t)N * N, sizeof(double));
  double *w = (double *)R_alloc(N, sizeof(double));
  double *v = (double *)R_alloc(N, sizeof(double));

  F77_CALL(dsymm)("R", "U", &N, &m, &one, Mi, &m, X, &N, &zero, C, &N FCONE FCONE);
  F77_CALL(dgemm)("N", "T", &N, &N, &m, &one, C, &N, X, &N, &zero, G, &N FCONE FCONE);
  double hmax = G[0];
  for (int j = 1; j < N; j++)
    if (G[j + (size_t)j * N] > hmax) hmax = G[j + (size_t)j * N];
  double c0 = 1.0 / hmax;

  for (int t = 0; t < k; t++) {
    R_CheckUserInterrupt();
    int row = idx[t] - 1;
    double a = 1.0 - guarded(G[row + (size_t)row * N]);
    for (int j = 0; j < N; j++) {
      double o = G[row + (size_t)j * N];
      w[j] = o / a;
      v[j] = w[j] * o + G[j + (size_t)j * N];
    }
    for (int i = 0; i < N; i++) {
      double oti = G[row + (size_t)i * N], den = v[i] + 1.0;
      const double *Gi = G + (size_t)i * N;
      double e = w[0] * oti + Gi[0];
      double largest = v[0] - e * e / den;
      for (int j = 1; j < N; j++) {
        e = w[j] * oti + Gi[j];
        double variance = v[j] - e * e / den;
        if (variance > largest) largest = variance;
      }
      out[t + (size_t)i * k] = 1.0 / largest - c0;
    }
  }
  UNPROTECT(1);
  return result;
}
