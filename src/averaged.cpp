// Criteria averaged over draws of the parameters (pseudo-Bayesian designs,
// Chaloner and Verdinelli 1995; Firth and Hinde 1997): for draw s the
// information matrix is M_s = sum_i w_i g_si g_si', and
//   D: Phi(w) = sum_s pi_s log det M_s,  sensitivity d_i = sum_s pi_s g_si' M_s^-1 g_si
//   A: Phi(w) = sum_s pi_s tr M_s^-1,    sensitivity d_i = sum_s pi_s g_si' M_s^-2 g_si
// The sensitivity is the gradient of Phi in w_i (of -Phi for A); the general
// equivalence theorem bounds the design's efficiency by its largest value.
// On request (a small working set of candidates) the routine also returns
// the curvature C with Hessian -C (D) or +C (A):
//   D: C_ij = sum_s pi_s (g_si' M_s^-1 g_sj)^2
//   A: C_ij = 2 sum_s pi_s (g_si' M_s^-1 g_sj) (g_si' M_s^-2 g_sj)
//
// Each M_s is factored at unit diagonal (D M_s D = L L'), so rows of any
// scale (a GLM's sqrt(lambda) far in the tail, a nonlinear gradient in raw
// units) give the same sensitivities.
#include "args.h"
#include "quorvel.h"

#include <math.h>
#include <string.h>

namespace {

struct Draws {
  const double *G;  // N x S x p: g_si[j] at G[i + s N + j N S]
  const double *w;  // N weights
  const double *pi; // S draw weights
  int N, p, S;
  int crit;         // 0 D, 1 A
  int curvature;    // fill C (N x N)
};

// Plain Cholesky of the p x p matrix a (lower triangle, column-major);
// false when a pivot is not positive relative to the unit diagonal.
static bool cholesky_lower(double *a, int p) {
  for (int j = 0; j < p; j++) {
    double d = a[j + j * p];
    for (int k = 0; k < j; k++) d -= a[j + k * p] * a[j + k * p];
    if (!(d > 1e-13)) return false;
    d = sqrt(d);
    a[j + j * p] = d;
    for (int i = j + 1; i < p; i++) {
      double v = a[i + j * p];
      for (int k = 0; k < j; k++) v -= a[i + k * p] * a[j + k * p];
      a[i + j * p] = v / d;
    }
  }
  return true;
}

// u = L^-1 b (forward), in place.
static inline void solve_lower(const double *L, int p, double *u) {
  for (int j = 0; j < p; j++) {
    double v = u[j];
    for (int k = 0; k < j; k++) v -= L[j + k * p] * u[k];
    u[j] = v / L[j + j * p];
  }
}

// y = L^-T u (backward), in place.
static inline void solve_upper_t(const double *L, int p, double *y) {
  for (int j = p - 1; j >= 0; j--) {
    double v = y[j];
    for (int k = j + 1; k < p; k++) v -= L[k + j * p] * y[k];
    y[j] = v / L[j + j * p];
  }
}

static inline double dot(const double *a, const double *b, int p) {
  double s = 0;
  for (int j = 0; j < p; j++) s += a[j] * b[j];
  return s;
}

constexpr int kBlock = 256;

struct Scratch {
  double *M, *scale, *u, *y, *U, *Y;
  double *B, *Minv, *block, *total;
  int *active;
  int n_active;
};

// M_s at unit diagonal, factored; false when singular.
static bool factor_draw(const Draws &in, int s, Scratch *t) {
  const int p = in.p;
  const size_t stride = (size_t)in.N * in.S;
  const double *G = in.G + (size_t)s * in.N;
  memset(t->M, 0, sizeof(double) * p * p);
  for (int a = 0; a < t->n_active; a++) {
    int i = t->active[a];
    double wi = in.w[i];
    for (int j = 0; j < p; j++) {
      double gj = wi * G[i + j * stride];
      for (int k = j; k < p; k++) t->M[k + j * p] += gj * G[i + k * stride];
    }
  }
  for (int j = 0; j < p; j++) {
    double d = t->M[j + j * p];
    if (!(d > 0) || !isfinite(d)) return false;
    t->scale[j] = 1 / sqrt(d);
  }
  for (int j = 0; j < p; j++)
    for (int k = j; k < p; k++) t->M[k + j * p] *= t->scale[j] * t->scale[k];
  return cholesky_lower(t->M, p);
}

// The pass over all candidates of one draw, in blocks of candidates so that
// the inner loops run over contiguous rows: with B = L^-1 D (D: d = |B g|^2)
// or B = M_s^-1 (A: d = |B g|^2), B formed once per draw.
static void blocked_sensitivities(const Draws &in, int s, double ps, double *sens, Scratch *t) {
  const int N = in.N, p = in.p;
  const size_t stride = (size_t)N * in.S;
  const double *G = in.G + (size_t)s * N;
  const double *L = t->M;
  double *B = t->B;
  // column k of L^-1, scaled by scale_k, is column k of B (D)
  for (int k = 0; k < p; k++) {
    for (int j = 0; j < p; j++) t->u[j] = (j == k);
    solve_lower(L, p, t->u);
    for (int j = 0; j < p; j++) B[j + k * p] = t->u[j] * t->scale[k];
  }
  if (in.crit == 1) {
    // M^-1 = B' B
    for (int j = 0; j < p; j++)
      for (int k = 0; k < p; k++) {
        double v = 0;
        for (int r = 0; r < p; r++) v += B[r + j * p] * B[r + k * p];
        t->Minv[j + k * p] = v;
      }
    B = t->Minv;
  }
  const int lower = in.crit == 0;
  double *acc = t->block;
  for (int i0 = 0; i0 < N; i0 += kBlock) {
    const int n = (N - i0 < kBlock) ? N - i0 : kBlock;
    for (int i = 0; i < n; i++) t->total[i] = 0;
    for (int j = 0; j < p; j++) {
      for (int i = 0; i < n; i++) acc[i] = 0;
      for (int k = 0; k < (lower ? j + 1 : p); k++) {
        const double b = B[j + k * p];
        if (b == 0) continue;
        const double *g = G + k * stride + i0;
        for (int i = 0; i < n; i++) acc[i] += b * g[i];
      }
      for (int i = 0; i < n; i++) t->total[i] += acc[i] * acc[i];
    }
    for (int i = 0; i < n; i++) sens[i0 + i] += ps * t->total[i];
  }
}

struct Totals {
  double value;
  int singular, first_singular;
};

static Totals averaged_pass(const Draws &in, double *sens, double *C, Scratch *t) {
  const int N = in.N, p = in.p;
  Totals out = {0, 0, 0};
  memset(sens, 0, sizeof(double) * N);
  if (C) memset(C, 0, sizeof(double) * (size_t)N * N);
  for (int s = 0; s < in.S; s++) {
    double ps = in.pi[s];
    if (ps == 0) continue;
    if (!factor_draw(in, s, t)) {
      if (out.singular++ == 0) out.first_singular = s + 1;
      continue;
    }
    const double *L = t->M;
    const double *G = in.G + (size_t)s * N;
    const size_t stride = (size_t)N * in.S;
    double log_scale = 0, term = 0;
    for (int j = 0; j < p; j++) log_scale += log(t->scale[j]);
    if (in.crit == 0) {
      for (int j = 0; j < p; j++) term += 2 * log(L[j + j * p]);
      term -= 2 * log_scale;  // log det M_s
    } else {
      // tr M_s^-1 = sum_j scale_j^2 |L^-1 e_j|^2
      for (int j = 0; j < p; j++) {
        for (int k = 0; k < p; k++) t->u[k] = (k == j);
        solve_lower(L, p, t->u);
        term += t->scale[j] * t->scale[j] * dot(t->u, t->u, p);
      }
    }
    out.value += ps * term;
    if (!C) {
      blocked_sensitivities(in, s, ps, sens, t);
      continue;
    }
    for (int i = 0; i < N; i++) {
      double *u = t->U + (size_t)i * p;
      for (int j = 0; j < p; j++) u[j] = G[i + j * stride] * t->scale[j];
      solve_lower(L, p, u);
      if (in.crit == 0) {
        sens[i] += ps * dot(u, u, p);
      } else {
        double *y = t->Y + (size_t)i * p;
        memcpy(y, u, sizeof(double) * p);
        solve_upper_t(L, p, y);
        for (int j = 0; j < p; j++) y[j] *= t->scale[j];  // y = M_s^-1 g
        sens[i] += ps * dot(y, y, p);
      }
    }
    if (!C) continue;
    for (int i = 0; i < N; i++) {
      for (int k = 0; k <= i; k++) {
        double a = dot(t->U + (size_t)i * p, t->U + (size_t)k * p, p);
        double c = in.crit == 0 ? a * a : 2 * a * dot(t->Y + (size_t)i * p, t->Y + (size_t)k * p, p);
        C[i + (size_t)k * N] += ps * c;
      }
    }
  }
  if (C)
    for (int i = 0; i < N; i++)
      for (int k = 0; k < i; k++) C[k + (size_t)i * N] = C[i + (size_t)k * N];
  return out;
}

}  // namespace

// averaged_kernel(G, w, pi, crit, curvature): G an N x S x p double array
// of the rows of information of each draw (candidate i at draw s is
// G[i, s, ]), w the N weights, pi the S
// weights of the draws, crit 0 (D) or 1 (A), curvature TRUE to return the
// N x N curvature (N at most 5000). Returns list(value, sensitivity,
// curvature, singular, first_singular); draws whose M_s is singular are
// left out of the sums and counted.
extern "C" SEXP averaged_kernel(SEXP G, SEXP w, SEXP pi, SEXP crit, SEXP curvature) {
  SEXP dim = Rf_getAttrib(G, R_DimSymbol);
  if (TYPEOF(G) != REALSXP || TYPEOF(dim) != INTSXP || XLENGTH(dim) != 3)
    Rf_error("'G' must be a double array with three dimensions (candidates, draws, parameters)");
  Draws in;
  in.N = INTEGER(dim)[0];
  in.S = INTEGER(dim)[1];
  in.p = INTEGER(dim)[2];
  if (in.N < 1 || in.p < 1 || in.S < 1) Rf_error("'G' must have no empty dimension");
  if (in.p > 1000) Rf_error("'G' has %d parameters; at most 1000 are supported", in.p);
  if ((double)in.N * in.S * in.p != (double)XLENGTH(G))
    Rf_error("'G' has %lld entries, not the %d x %d x %d of its dimensions",
             (long long)XLENGTH(G), in.N, in.S, in.p);
  in.G = REAL(G);
  in.w = double_vector_arg(w, "w", in.N);
  in.pi = double_vector_arg(pi, "pi", in.S);
  finite_entries_arg(in.w, in.N, "w", false);
  finite_entries_arg(in.pi, in.S, "pi", false);
  for (int i = 0; i < in.N; i++)
    if (in.w[i] < 0) Rf_error("'w' must not be negative (entry %d)", i + 1);
  for (int s = 0; s < in.S; s++)
    if (in.pi[s] < 0) Rf_error("'pi' must not be negative (entry %d)", s + 1);
  in.crit = int_scalar_arg(crit, "crit");
  if (in.crit != 0 && in.crit != 1) Rf_error("'crit' must be 0 (D) or 1 (A)");
  in.curvature = logical_scalar_arg(curvature, "curvature");
  if (in.curvature == NA_LOGICAL) Rf_error("'curvature' must be TRUE or FALSE");
  if (in.curvature && in.N > 5000)
    Rf_error("'curvature' needs at most 5000 candidates, not %d", in.N);

  const int p = in.p;
  Scratch t;
  t.M = (double *)R_alloc((size_t)p * p, sizeof(double));
  t.scale = (double *)R_alloc(p, sizeof(double));
  t.u = (double *)R_alloc(p, sizeof(double));
  t.y = (double *)R_alloc(p, sizeof(double));
  t.U = in.curvature ? (double *)R_alloc(checked_product(in.N, p, "U"), sizeof(double)) : nullptr;
  t.Y = in.curvature && in.crit == 1 ? (double *)R_alloc(checked_product(in.N, p, "Y"), sizeof(double))
                                     : nullptr;
  t.B = (double *)R_alloc((size_t)p * p, sizeof(double));
  t.Minv = (double *)R_alloc((size_t)p * p, sizeof(double));
  t.block = (double *)R_alloc(kBlock, sizeof(double));
  t.total = (double *)R_alloc(kBlock, sizeof(double));
  t.active = (int *)R_alloc(in.N, sizeof(int));
  t.n_active = 0;
  for (int i = 0; i < in.N; i++)
    if (in.w[i] > 0) t.active[t.n_active++] = i;

  SEXP sens = PROTECT(Rf_allocVector(REALSXP, in.N));
  SEXP C = in.curvature ? Rf_allocMatrix(REALSXP, in.N, in.N) : R_NilValue;
  PROTECT(C);
  Totals tot = averaged_pass(in, REAL(sens), in.curvature ? REAL(C) : nullptr, &t);

  const char *names[] = {"value", "sensitivity", "curvature", "singular", "first_singular", ""};
  SEXP out = PROTECT(Rf_mkNamed(VECSXP, names));
  SET_VECTOR_ELT(out, 0, Rf_ScalarReal(tot.value));
  SET_VECTOR_ELT(out, 1, sens);
  SET_VECTOR_ELT(out, 2, C);
  SET_VECTOR_ELT(out, 3, Rf_ScalarInteger(tot.singular));
  SET_VECTOR_ELT(out, 4, Rf_ScalarInteger(tot.first_singular));
  UNPROTECT(3);
  return out;
}
