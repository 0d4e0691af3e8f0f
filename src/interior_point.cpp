// Optimal approximate designs under linear side constraints by a primal-dual
// interior-point (barrier Newton) method on a set of n candidates:
//
//   minimise  f(w) = -log det M(w)            (D)
//             f(w) = trace(C' M(w)^-1 C)      (A, I: W = C C')
//   M(w) = sum_k w_k x_k x_k' + Q,
//   subject to  l <= w <= u,  A w = b,  G w <= h.
//
// The inequality rows get slacks s >= 0 (G w + s = h), so the variables are
// z = (w, s) with bounds only, and one block of equality rows E z = (b, h).
// The method is the primal-dual interior-point method of Boyd and
// Vandenberghe, Convex Optimization (2004), sections 10.3 (infeasible-start
// Newton: the equality rows need not hold at the start) and 11.7, with the
// centering parameter and second-order correction of Mehrotra (SIAM J.
// Optim. 2, 1992). Each Newton system
//
//   [ H  E' ] [dz]   [r1]      H = Hessian of f + diag(lambda_l / (z - l)
//   [ E  0  ] [dnu] = [r2],                         + lambda_u / (u - z))
//
// is solved in one of two ways. With few candidates, through the Cholesky
// factor of H (dense, n x n) and the Schur complement E H^-1 E' (one row per
// equality). With many (a floor on every weight keeps the whole set in
// play), through the structure of H: the Hessian of f is Z Omega Z' with one
// column of Z per product of two (rotated) model columns, q = p(p+1)/2 of
// them, so H = D + Z Omega Z' with D the barrier diagonal, and eliminating
// dz leaves a (q + m) x (q + m) positive definite system (the
// Sherman-Morrison-Woodbury identity written as an augmented system, as in
// Andersen, Roos and Terlaky's treatment of dense columns, Math. Program.
// 95, 2003). A step then costs O(n (q + m)^2), not O(n^3). Gradients and
// Hessians:
//   D: df/dw_k = -x_k' M^-1 x_k,           d2f = (x_i' M^-1 x_j)^2
//   A: df/dw_k = -x_k' M^-1 W M^-1 x_k,    d2f = 2 (x_i' M^-1 x_j)(x_i' M^-1 W M^-1 x_j)
// A step keeps z strictly inside its bounds, the multipliers positive and M
// positive definite, and backtracks on the norm of the residuals of the
// perturbed optimality conditions.
//
// Every function here that can reach the R API holds plain data only (R's
// errors leave through longjmp); scratch is R_alloc'd. Interrupts are
// polled through R_ToplevelExec, so that an interrupted run still returns
// its last iterate.
#include <math.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include <R_ext/Utils.h>

#include "quorvel.h"

namespace {

// Largest working set: the Hessian is dense n x n.
constexpr int kMaxCandidates = 5000;
// Fraction of the step to the boundary that is taken.
constexpr double kBoundaryFraction = 0.995;
// Sufficient decrease of the residual norm along a step.
constexpr double kDecrease = 1e-4;
constexpr int kMaxHalvings = 40;

struct IpInput {
  const double *X;  // n x p
  int n, p;
  int code;         // CRIT_A, CRIT_I or CRIT_D
  const double *C;  // p x r factor of W (A, I), else null
  int r;
  const double *Q;  // p x p, or null
  const double *lower, *upper;  // n each; upper may be +Inf
  const double *A;  // me x n, or null
  const double *b;
  int me;
  const double *G;  // mi x n, or null
  const double *h;
  int mi;
  const double *start;  // n, or null
  double tol;
  int max_iter;
  double time_limit;  // seconds, <= 0: none
  int verbose;
  double mu_factor;   // initial complementarity, relative to gradient / n
  int newton;         // 0: by size, 1: dense Hessian, 2: through its structure
};

struct IpState {
  const IpInput *in;
  int n, p, m, nz, nc;  // candidates, parameters, equality rows, variables, pairs
  double *F;            // m x n: rows of A, then of G
  double *rhs;          // m: b, then h
  double *zl, *zu;      // nz bounds (slacks: 0, Inf)
  double *z, *nu, *ll, *lu;
  double *grad;         // n
  double f;
  // evaluation scratch
  double *M, *B, *V, *U;  // p x p, p x n, p x n, r x n
  double *K1, *H;         // n x n
  double *Y, *S;          // n x m, m x m
  double *dslack;         // mi: barrier diagonal of the slacks
  // directions and trial point
  double *dz, *dnu, *dll, *dlu, *r1, *r2, *work_n, *work_m;
  double *tz, *tnu, *tll, *tlu, *tgrad;
  double *cl, *cu;  // second-order corrections, nz
  // the structured Newton system (see factor_structured)
  int structured, q;  // whether it is used; products of columns p(p+1)/2
  double *Zs;         // nz x q: Z Omega^1/2 (slack rows 0)
  double *Dg, *Dt;    // nz: barrier diagonal as factored (maybe shifted), and exact
  double *Gs;         // nz x (q + m): D^-1/2 [Z Omega^1/2, E'] on the eliminated rows
  int nf, f_max;      // variables kept in the system (small barrier diagonal)
  int *kept, *ipiv;   // their indices (f_max); pivots of the factor
  double *ratio;      // nz: barrier diagonal over Hessian diagonal
  double *Kc;         // (f_max + q + m)^2: LDL' factor of the reduced system
  double *sy_work;    // workspace of the factorisation
  int sy_lwork;
  double *Nm, *lam, *evwork, *Cb;  // p x p, p, scratch, p x n: rotation for A and I
  double *u, *v, *res1, *res2, *ddz, *ddnu;  // solve scratch
};

double seconds_since(const struct timespec *t0) {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return (double)(t.tv_sec - t0->tv_sec) + 1e-9 * (double)(t.tv_nsec - t0->tv_nsec);
}

double *alloc_doubles(size_t count) {
  double *v = (double *)R_alloc(count > 0 ? count : 1, sizeof(double));
  memset(v, 0, (count > 0 ? count : 1) * sizeof(double));
  return v;
}

// ---------------------------------------------------------------------------
// Arguments

const double *optional_matrix(SEXP x, const char *name, int rows, int cols, int *out_rows,
                              int *out_cols) {
  if (Rf_isNull(x)) {
    if (out_rows) *out_rows = 0;
    if (out_cols) *out_cols = 0;
    return nullptr;
  }
  MatrixShape s = double_matrix_arg(x, name, rows, cols);
  finite_matrix_arg(x, name);
  if (out_rows) *out_rows = s.rows;
  if (out_cols) *out_cols = s.cols;
  return REAL(x);
}

IpInput interior_point_args(SEXP X, SEXP code, SEXP C, SEXP Q, SEXP lower, SEXP upper,
                            SEXP A, SEXP b, SEXP G, SEXP h, SEXP start, SEXP settings) {
  IpInput in;
  memset(&in, 0, sizeof(in));
  MatrixShape xs = double_matrix_arg(X, "X");
  if (xs.rows < 1 || xs.cols < 1)
    Rf_error("'X' must have at least one row and one column, not %d x %d", xs.rows, xs.cols);
  if (xs.rows > kMaxCandidates)
    Rf_error("'X' has %d rows; the interior-point solver takes at most %d candidates "
             "(use a working set)", xs.rows, kMaxCandidates);
  finite_matrix_arg(X, "X");
  in.X = REAL(X);
  in.n = xs.rows;
  in.p = xs.cols;
  checked_product((size_t)in.n, (size_t)in.n, "the n x n Hessian");
  checked_product((size_t)in.n, (size_t)in.p, "the model matrix");
  in.code = int_scalar_arg(code, "code");
  if (XLENGTH(code) != 1 || (in.code != CRIT_A && in.code != CRIT_I && in.code != CRIT_D))
    Rf_error("'code' must be one integer: %d (A), %d (I) or %d (D)", CRIT_A, CRIT_I, CRIT_D);
  if (in.code == CRIT_D) {
    if (!Rf_isNull(C)) Rf_error("'C' must be NULL for the D criterion");
  } else {
    if (Rf_isNull(C)) Rf_error("'C' (the factor of the criterion matrix) is needed for A and I");
    in.C = optional_matrix(C, "C", in.p, -1, nullptr, &in.r);
    if (in.r < 1) Rf_error("'C' must have at least one column");
    checked_product((size_t)in.r, (size_t)in.n, "C' M^-1 X'");
  }
  in.Q = optional_matrix(Q, "Q", in.p, in.p, nullptr, nullptr);
  if (in.Q) {
    for (int i = 0; i < in.p; i++)
      for (int j = 0; j < i; j++) {
        double a = in.Q[at(i, j, in.p)], c = in.Q[at(j, i, in.p)];
        if (fabs(a - c) > 1e-10 * (fabs(a) + fabs(c) + 1e-300))
          Rf_error("'Q' must be symmetric (entries [%d, %d] and [%d, %d] differ)", i + 1,
                   j + 1, j + 1, i + 1);
      }
  }
  in.lower = double_vector_arg(lower, "lower", in.n);
  in.upper = double_vector_arg(upper, "upper", in.n);
  finite_entries_arg(in.lower, in.n, "lower", false);
  for (int k = 0; k < in.n; k++) {
    if (in.lower[k] < 0) Rf_error("'lower' entry %d is negative; weights are >= 0", k + 1);
    if (ISNAN(in.upper[k]) || !(in.upper[k] > in.lower[k]))
      Rf_error("'upper' entry %d must exceed 'lower' (or be Inf)", k + 1);
  }
  int rows = 0;
  in.A = optional_matrix(A, "A", -1, in.n, &rows, nullptr);
  in.me = rows;
  if (in.A) {
    in.b = double_vector_arg(b, "b", in.me);
    finite_entries_arg(in.b, in.me, "b", false);
  } else if (!Rf_isNull(b)) {
    Rf_error("'b' must be NULL when 'A' is NULL");
  }
  in.G = optional_matrix(G, "G", -1, in.n, &rows, nullptr);
  in.mi = rows;
  if (in.G) {
    in.h = double_vector_arg(h, "h", in.mi);
    finite_entries_arg(in.h, in.mi, "h", false);
  } else if (!Rf_isNull(h)) {
    Rf_error("'h' must be NULL when 'G' is NULL");
  }
  if (in.me + in.mi > in.n + in.mi)
    Rf_error("'A' has %d rows, more than the %d candidates", in.me, in.n);
  if (!Rf_isNull(start)) {
    in.start = double_vector_arg(start, "start", in.n);
    finite_entries_arg(in.start, in.n, "start", false);
  }
  // an optional sixth entry chooses how the Newton system is solved
  const bool has_newton = XLENGTH(settings) == 6;
  const double *set = double_vector_arg(settings, "settings", has_newton ? 6 : 5);
  for (int t = 0; t < 5; t++)
    if (ISNAN(set[t])) Rf_error("'settings' entry %d is NA or NaN", t + 1);
  in.tol = set[0];
  if (!(in.tol > 0 && in.tol < 1)) Rf_error("'settings' tolerance (entry 1) must be in (0, 1)");
  if (!(set[1] >= 0 && set[1] <= 1e6))
    Rf_error("'settings' iteration limit (entry 2) must be in [0, 1e6]");
  in.max_iter = (int)set[1];
  in.time_limit = set[2];
  if (!(in.time_limit >= 0)) Rf_error("'settings' time limit (entry 3) must be >= 0 (0: none)");
  in.verbose = set[3] != 0;
  in.mu_factor = set[4];
  if (!(in.mu_factor > 0 && in.mu_factor <= 1e6))
    Rf_error("'settings' initial centering (entry 5) must be in (0, 1e6]");
  in.newton = 0;
  if (has_newton) {
    if (!(set[5] == 0 || set[5] == 1 || set[5] == 2))
      Rf_error("'settings' Newton system (entry 6) must be 0 (by size), 1 (dense) or "
               "2 (structured)");
    in.newton = (int)set[5];
  }
  return in;
}

// ---------------------------------------------------------------------------
// The Hessian of f through its structure. With b_k = L^-1 x_k (M = L L'):
//   D: d2f_ij = (b_i'b_j)^2,
//   A, I: d2f_ij = 2 (b_i'b_j)(b_i' N b_j),  N = L^-1 W L^-T = V diag(lambda) V',
// so that, with c_k = V' b_k (c_k = b_k for D),
//   d2f_ij = sum_{a <= b} omega_ab (c_ia c_ib)(c_ja c_jb),
//   D: omega_aa = 1, omega_ab = 2;  A, I: omega_aa = 2 lambda_a,
//   omega_ab = 2 (lambda_a + lambda_b)  (a < b),
// every omega >= 0. Row k of Zs holds sqrt(omega_ab) c_ka c_kb. LC (p x r,
// L^-1 C) is null for D. Returns false when the eigenvalues of N cannot be had.
bool structured_hessian(IpState *s, const double *B, const double *LC) {
  const IpInput *in = s->in;
  const int n = in->n, p = in->p, nz = s->nz;
  const double *c = B;
  if (LC) {
    la::syrk("L", "N", p, in->r, 1.0, LC, p, 0.0, s->Nm, p);
    int info = 0, lwork = 8 * p;
    F77_CALL(dsyev)("V", "L", &p, s->Nm, &p, s->lam, s->evwork, &lwork, &info FCONE FCONE);
    if (info != 0) return false;
    for (int a = 0; a < p; a++) s->lam[a] = fmax(s->lam[a], 0.0);
    la::gemm("T", "N", p, n, p, 1.0, s->Nm, p, B, p, 0.0, s->Cb, p);
    c = s->Cb;
  }
  int col = 0;
  for (int a = 0; a < p; a++)
    for (int b = a; b < p; b++, col++) {
      double omega = LC ? (a == b ? 2.0 * s->lam[a] : 2.0 * (s->lam[a] + s->lam[b]))
                        : (a == b ? 1.0 : 2.0);
      double root = sqrt(omega);
      double *zc = s->Zs + (size_t)col * nz;
      for (int k = 0; k < n; k++) zc[k] = root * c[at(a, k, p)] * c[at(b, k, p)];
    }
  return true;
}

// ---------------------------------------------------------------------------
// The criterion: value, gradient and (optionally) Hessian at weights w.
// Returns false when M(w) is not positive definite.

bool evaluate(IpState *s, const double *w, double *f, double *grad, bool hessian) {
  const IpInput *in = s->in;
  const int n = in->n, p = in->p;
  double *M = s->M;
  if (in->Q) memcpy(M, in->Q, (size_t)p * p * sizeof(double));
  else memset(M, 0, (size_t)p * p * sizeof(double));
  // M += X' diag(w) X, through B = diag(sqrt w) X (w > 0 inside the bounds)
  for (int k = 0; k < n; k++) {
    double sw = sqrt(w[k] > 0 ? w[k] : 0.0);
    for (int j = 0; j < p; j++) s->B[at(j, k, p)] = sw * in->X[at(k, j, n)];
  }
  la::syrk("L", "N", p, n, 1.0, s->B, p, 1.0, M, p);
  if (la::potrf_lower(p, M, p) != 0) return false;
  double logdet = 0;
  for (int j = 0; j < p; j++) {
    double d = M[at(j, j, p)];
    if (!(d > 0) || !isfinite(d)) return false;
    logdet += 2.0 * log(d);
  }
  // B = L^-1 X'
  for (int k = 0; k < n; k++)
    for (int j = 0; j < p; j++) s->B[at(j, k, p)] = in->X[at(k, j, n)];
  la::trsm("L", "L", "N", "N", p, n, 1.0, M, p, s->B, p);
  if (in->code == CRIT_D) {
    *f = -logdet;
    for (int k = 0; k < n; k++) {
      const double *bk = s->B + at(0, k, p);
      grad[k] = -la::dot(p, bk, 1, bk, 1);
    }
    if (hessian && s->structured) {
      structured_hessian(s, s->B, nullptr);
    } else if (hessian) {
      la::syrk("L", "T", n, p, 1.0, s->B, p, 0.0, s->K1, n);
      for (int j = 0; j < n; j++)
        for (int i = j; i < n; i++) {
          double v = s->K1[at(i, j, n)];
          s->H[at(i, j, n)] = v * v;
        }
    }
  } else {
    const int r = in->r;
    // V = M^-1 X' = L^-T B ; U = C' V
    memcpy(s->V, s->B, (size_t)p * n * sizeof(double));
    la::trsm("L", "L", "T", "N", p, n, 1.0, M, p, s->V, p);
    la::gemm("T", "N", r, n, p, 1.0, in->C, p, s->V, p, 0.0, s->U, r);
    // f = || L^-1 C ||_F^2, with the p x r product in K1's first entries
    double *LC = s->K1;
    memcpy(LC, in->C, (size_t)p * r * sizeof(double));
    la::trsm("L", "L", "N", "N", p, r, 1.0, M, p, LC, p);
    double value = 0;
    for (size_t t = 0; t < (size_t)p * r; t++) value += LC[t] * LC[t];
    *f = value;
    for (int k = 0; k < n; k++) {
      const double *uk = s->U + at(0, k, r);
      grad[k] = -la::dot(r, uk, 1, uk, 1);
    }
    if (hessian && s->structured) {
      if (!structured_hessian(s, s->B, LC)) return false;
    } else if (hessian) {
      la::syrk("L", "T", n, p, 1.0, s->B, p, 0.0, s->K1, n);
      la::syrk("L", "T", n, r, 1.0, s->U, r, 0.0, s->H, n);
      for (int j = 0; j < n; j++)
        for (int i = j; i < n; i++) s->H[at(i, j, n)] *= 2.0 * s->K1[at(i, j, n)];
    }
  }
  for (int k = 0; k < n; k++)
    if (!isfinite(grad[k])) return false;
  return isfinite(*f);
}

// ---------------------------------------------------------------------------
// Residuals of the perturbed optimality conditions at (z, nu, ll, lu) with
// centering target tau: dual (nz), primal (m), complementarity (nc).

struct Residuals {
  double dual_inf, primal_inf, gap, norm2;
};

Residuals residuals(const IpState *s, const double *z, const double *nu, const double *ll,
                    const double *lu, const double *grad, double tau) {
  const int n = s->n, m = s->m, mi = s->in->mi, me = s->in->me;
  Residuals res = {0, 0, 0, 0};
  double sum2 = 0;
  for (int k = 0; k < s->nz; k++) {
    double rd = (k < n ? grad[k] : 0.0) - ll[k] + lu[k];
    if (k < n) {
      for (int i = 0; i < m; i++) rd += s->F[at(i, k, m)] * nu[i];
    } else {
      rd += nu[me + (k - n)];
    }
    res.dual_inf = fmax(res.dual_inf, fabs(rd));
    sum2 += rd * rd;
  }
  for (int i = 0; i < m; i++) {
    double rp = -s->rhs[i];
    for (int k = 0; k < n; k++) rp += s->F[at(i, k, m)] * z[k];
    if (i >= me) rp += z[n + (i - me)];
    res.primal_inf = fmax(res.primal_inf, fabs(rp));
    sum2 += rp * rp;
  }
  (void)mi;
  for (int k = 0; k < s->nz; k++) {
    double c = ll[k] * (z[k] - s->zl[k]);
    res.gap += c;
    sum2 += (c - tau) * (c - tau);
    if (isfinite(s->zu[k])) {
      c = lu[k] * (s->zu[k] - z[k]);
      res.gap += c;
      sum2 += (c - tau) * (c - tau);
    }
  }
  res.norm2 = sqrt(sum2);
  return res;
}

// ---------------------------------------------------------------------------
// The Newton system.

// Adds the barrier diagonal (and a shift) to the Hessian of f held in H.
void add_barrier_diagonal(IpState *s, double shift) {
  const int n = s->n;
  for (int k = 0; k < n; k++) {
    double d = s->ll[k] / (s->z[k] - s->zl[k]);
    if (isfinite(s->zu[k])) d += s->lu[k] / (s->zu[k] - s->z[k]);
    s->H[at(k, k, n)] += d + shift;
  }
}

// Factors H (Hessian + barrier diagonal) and the Schur complement. H holds
// the Hessian of f at z (lower triangle). Returns false when a factor fails
// even with regularisation.
bool factor_structured(IpState *s);
void solve_structured(IpState *s, const double *r1, const double *r2, double *dz, double *dnu);

bool factor_kkt(IpState *s) {
  if (s->structured) return factor_structured(s);
  const int n = s->n, m = s->m, me = s->in->me;
  double top = 0;
  add_barrier_diagonal(s, 0.0);
  for (int k = 0; k < n; k++) top = fmax(top, s->H[at(k, k, n)]);
  double shift = 1e-14 * fmax(top, 1e-300);
  for (int attempt = 0; la::potrf_lower(n, s->H, n) != 0; attempt++) {
    // the failed factorisation overwrote H: evaluate it again, then shift
    double f = 0;
    if (attempt == 6 || !evaluate(s, s->z, &f, s->grad, true)) return false;
    add_barrier_diagonal(s, shift);
    shift *= 100;
  }
  for (int t = 0; t < s->in->mi; t++) s->dslack[t] = s->ll[n + t] / s->z[n + t];
  if (m == 0) return true;
  // Y = L^-1 F' (n x m)
  for (int i = 0; i < m; i++)
    for (int k = 0; k < n; k++) s->Y[at(k, i, n)] = s->F[at(i, k, m)];
  la::trsm("L", "L", "N", "N", n, m, 1.0, s->H, n, s->Y, n);
  la::syrk("L", "T", m, n, 1.0, s->Y, n, 0.0, s->S, m);
  double stop = 0;
  for (int t = 0; t < s->in->mi; t++) s->S[at(me + t, me + t, m)] += 1.0 / s->dslack[t];
  for (int i = 0; i < m; i++) stop = fmax(stop, s->S[at(i, i, m)]);
  // a copy of the lower triangle lets a failed factorisation (dependent
  // rows) be retried with a small shift
  double *copy = s->work_m + m;  // m x m scratch after the first m entries
  memcpy(copy, s->S, (size_t)m * m * sizeof(double));
  double shift_s = 0;
  for (int attempt = 0; attempt < 10; attempt++) {
    if (la::potrf_lower(m, s->S, m) == 0) return true;
    shift_s = shift_s == 0 ? 1e-13 * fmax(stop, 1e-300) : shift_s * 10;
    memcpy(s->S, copy, (size_t)m * m * sizeof(double));
    for (int i = 0; i < m; i++) s->S[at(i, i, m)] += shift_s;
  }
  return false;
}

// Solves the factored system for the right-hand sides r1 (nz) and r2 (m).
void solve_kkt(IpState *s, const double *r1, const double *r2, double *dz, double *dnu) {
  if (s->structured) {
    solve_structured(s, r1, r2, dz, dnu);
    return;
  }
  const int n = s->n, m = s->m, me = s->in->me, mi = s->in->mi;
  double *u = dz;  // u = H^-1 r1 first
  memcpy(u, r1, (size_t)n * sizeof(double));
  la::trsm("L", "L", "N", "N", n, 1, 1.0, s->H, n, u, n);  // L^-1 r1 (kept in u)
  if (m == 0) {
    la::trsm("L", "L", "T", "N", n, 1, 1.0, s->H, n, u, n);
    return;
  }
  // E H^-1 r1 - r2 = Y' (L^-1 r1) + (slack part) - r2
  la::gemv("T", n, m, 1.0, s->Y, n, u, 1, 0.0, dnu, 1);
  for (int t = 0; t < mi; t++) {
    dz[n + t] = r1[n + t] / s->dslack[t];
    dnu[me + t] += dz[n + t];
  }
  for (int i = 0; i < m; i++) dnu[i] -= r2[i];
  la::trsm("L", "L", "N", "N", m, 1, 1.0, s->S, m, dnu, m);
  la::trsm("L", "L", "T", "N", m, 1, 1.0, s->S, m, dnu, m);
  // dz_w = L^-T (L^-1 r1 - Y dnu); dz_s = H_s^-1 (r1_s - dnu_G)
  la::gemv("N", n, m, -1.0, s->Y, n, dnu, 1, 1.0, u, 1);
  la::trsm("L", "L", "T", "N", n, 1, 1.0, s->H, n, u, n);
  for (int t = 0; t < mi; t++) dz[n + t] -= dnu[me + t] / s->dslack[t];
}

// The Newton system through the structure of H = D + Zs Zs' (D: the
// barrier diagonal of the weights and the slacks). With y = Zs' dz,
//   D dz + Zs y + E' dnu = r1,  Zs' dz - y = 0,  E dz = r2.
// Near the optimum D spans many orders of magnitude: it grows without
// bound on weights at a bound and falls to 0 on the support. Eliminating
// a variable divides by its D, which is harmless where D dominates the
// Hessian's diagonal and ruinous where it vanishes; so the variables whose
// D is small against their Hessian diagonal (at most f_max of them: an
// optimal design has few support points beyond q + m) and the slacks stay,
// and the rest, T, are eliminated, dz_T = D_T^-1 (r1_T - Zs_T y - E_T' dnu):
//   [ D_F   Zs_F                  E_F'             ] [dz_F]   [ r1_F                 ]
//   [ Zs_F' -(I + Zs_T'D_T^-1Zs_T) -Zs_T'D_T^-1E_T' ] [ y  ] = [ -Zs_T'D_T^-1 r1_T    ]
//   [ E_F   -E_T D_T^-1 Zs_T      -E_T D_T^-1 E_T' ] [dnu ]   [ r2 - E_T D_T^-1 r1_T ]
// a symmetric quasi-definite system of order f + q + m, factored as L D L'
// (Bunch and Kaufman, Math. Comp. 31, 1977; Vanderbei, SIAM J. Optim. 5,
// 1995, on quasi-definite systems in interior-point methods). A step costs
// O(n (q + m)^2 + (f + q + m)^3), not O(n^3). The solve refines against the
// exact system.

// The barrier diagonal of variable k.
double barrier_diagonal(const IpState *s, int k) {
  double d = s->ll[k] / (s->z[k] - s->zl[k]);
  if (isfinite(s->zu[k])) d += s->lu[k] / (s->zu[k] - s->z[k]);
  return d;
}

// Entry (i, k) of E (rows of A and G; the slacks' unit columns).
double equality_entry(const IpState *s, int i, int k) {
  if (k < s->n) return s->F[at(i, k, s->m)];
  return i == s->in->me + (k - s->n) ? 1.0 : 0.0;
}

// The variables kept in the reduced system: every slack, and the weights
// whose barrier diagonal is below their Hessian diagonal, the smallest
// ratios first, at most f_max in all.
void choose_kept(IpState *s) {
  const int n = s->n, nz = s->nz, q = s->q;
  int f = 0;
  for (int k = n; k < nz && f < s->f_max; k++) s->kept[f++] = k;
  const int first = f;
  for (int k = 0; k < n; k++) {
    double h = 0;
    for (int a = 0; a < q; a++) {
      double z = s->Zs[(size_t)a * nz + k];
      h += z * z;
    }
    s->ratio[k] = s->Dt[k] / fmax(h, 1e-300);
    if (!(s->ratio[k] < 1.0)) continue;
    if (f < s->f_max) {
      s->kept[f++] = k;
      continue;
    }
    // full: replace the kept weight with the largest ratio if this is smaller
    int worst = first;
    for (int j = first + 1; j < f; j++)
      if (s->ratio[s->kept[j]] > s->ratio[s->kept[worst]]) worst = j;
    if (worst < f && s->ratio[k] < s->ratio[s->kept[worst]]) s->kept[worst] = k;
  }
  s->nf = f;
}

bool factor_structured(IpState *s) {
  const int n = s->n, nz = s->nz, q = s->q, m = s->m, qm = q + m;
  double top = 0;
  for (int k = 0; k < nz; k++) {
    s->Dt[k] = barrier_diagonal(s, k);
    if (!(s->Dt[k] >= 0) || !isfinite(s->Dt[k])) return false;
    top = fmax(top, s->Dt[k]);
  }
  for (int t = 0; t < s->in->mi; t++) s->dslack[t] = s->Dt[n + t];
  choose_kept(s);
  const int f = s->nf, dim = f + qm;
  double shift = 0;
  for (int attempt = 0; attempt < 8; attempt++) {
    for (int k = 0; k < nz; k++) s->Dg[k] = s->Dt[k] + shift;
    bool positive = true;
    for (int k = 0; k < nz && positive; k++) positive = s->Dg[k] > 0;
    if (positive) {
      // D^-1/2 [Zs, E'] on the eliminated rows, 0 on the kept ones
      for (int j = 0; j < qm; j++) {
        double *g = s->Gs + (size_t)j * nz;
        for (int k = 0; k < nz; k++)
          g[k] = (j < q ? s->Zs[(size_t)j * nz + k] : equality_entry(s, j - q, k)) /
                 sqrt(s->Dg[k]);
        for (int t = 0; t < f; t++) g[s->kept[t]] = 0;
      }
      double *K = s->Kc;
      memset(K, 0, (size_t)dim * dim * sizeof(double));
      // lower-right block: -(Gs'Gs + diag(I_q, 0))
      la::syrk("L", "T", qm, nz, -1.0, s->Gs, nz, 0.0, K + at(f, f, dim), dim);
      for (int j = 0; j < q; j++) K[at(f + j, f + j, dim)] -= 1.0;
      for (int t = 0; t < f; t++) {
        const int k = s->kept[t];
        K[at(t, t, dim)] = s->Dg[k];
        for (int a = 0; a < q; a++) K[at(f + a, t, dim)] = s->Zs[(size_t)a * nz + k];
        for (int i = 0; i < m; i++) K[at(f + q + i, t, dim)] = equality_entry(s, i, k);
      }
      int info = 0;
      F77_CALL(dsytrf)("L", &dim, K, &dim, s->ipiv, s->sy_work, &s->sy_lwork, &info FCONE);
      if (info == 0) return true;
    }
    shift = shift == 0 ? 1e-14 * fmax(top, 1e-300) : shift * 100;
  }
  return false;
}

// One solve with the factor: (dz, dnu) for right-hand sides (r1, r2).
void structured_once(IpState *s, const double *r1, const double *r2, double *dz,
                     double *dnu) {
  const int nz = s->nz, q = s->q, m = s->m, qm = q + m, f = s->nf, dim = f + qm;
  double *rhs = s->v;  // dim entries
  for (int k = 0; k < nz; k++) s->u[k] = r1[k] / sqrt(s->Dg[k]);
  for (int t = 0; t < f; t++) s->u[s->kept[t]] = 0;
  la::gemv("T", nz, qm, -1.0, s->Gs, nz, s->u, 1, 0.0, rhs + f, 1);
  for (int i = 0; i < m; i++) rhs[f + q + i] += r2[i];
  for (int t = 0; t < f; t++) rhs[t] = r1[s->kept[t]];
  int one = 1, info = 0;
  F77_CALL(dsytrs)("L", &dim, &one, s->Kc, &dim, s->ipiv, rhs, &dim, &info FCONE);
  // dz_T = D_T^-1/2 (u - Gs (y, dnu)); dz_F from the system
  la::gemv("N", nz, qm, -1.0, s->Gs, nz, rhs + f, 1, 1.0, s->u, 1);
  for (int k = 0; k < nz; k++) dz[k] = s->u[k] / sqrt(s->Dg[k]);
  for (int t = 0; t < f; t++) dz[s->kept[t]] = rhs[t];
  for (int i = 0; i < m; i++) dnu[i] = rhs[f + q + i];
}

// Residuals of the exact system at (dz, dnu): res1 = r1 - H dz - E' dnu,
// res2 = r2 - E dz; returns the larger of the two, each relative to the
// size of the terms it balances.
double structured_residual(IpState *s, const double *r1, const double *r2, const double *dz,
                           const double *dnu) {
  const int n = s->n, nz = s->nz, q = s->q, m = s->m, me = s->in->me;
  double *y = s->v;  // q entries of scratch
  la::gemv("T", nz, q, 1.0, s->Zs, nz, dz, 1, 0.0, y, 1);
  double size1 = 0, worst1 = 0, worst2 = 0;
  for (int k = 0; k < nz; k++) {
    s->res1[k] = r1[k] - s->Dt[k] * dz[k];
    size1 = fmax(size1, fmax(fabs(r1[k]), fabs(s->Dt[k] * dz[k])));
  }
  la::gemv("N", nz, q, -1.0, s->Zs, nz, y, 1, 1.0, s->res1, 1);
  for (int i = 0; i < m; i++) {
    double e = 0, size2 = fabs(r2[i]);
    for (int k = 0; k < n; k++) {
      s->res1[k] -= s->F[at(i, k, m)] * dnu[i];
      e += s->F[at(i, k, m)] * dz[k];
      size2 = fmax(size2, fabs(s->F[at(i, k, m)] * dz[k]));
    }
    if (i >= me) {
      s->res1[n + (i - me)] -= dnu[i];
      e += dz[n + (i - me)];
      size2 = fmax(size2, fabs(dz[n + (i - me)]));
    }
    s->res2[i] = r2[i] - e;
    worst2 = fmax(worst2, fabs(s->res2[i]) / fmax(size2, 1e-300));
  }
  for (int k = 0; k < nz; k++) worst1 = fmax(worst1, fabs(s->res1[k]));
  return fmax(worst1 / fmax(size1, 1e-300), worst2);
}

// Solves with the factor, then refines against the exact system while that
// halves the residual: the factor may be of a shifted system, and the
// barrier diagonal spans many orders of magnitude near the optimum.
void solve_structured(IpState *s, const double *r1, const double *r2, double *dz,
                      double *dnu) {
  structured_once(s, r1, r2, dz, dnu);
  double err = structured_residual(s, r1, r2, dz, dnu);
  for (int round = 0; round < 5 && err > 1e-15; round++) {
    structured_once(s, s->res1, s->res2, s->ddz, s->ddnu);
    for (int k = 0; k < s->nz; k++) dz[k] += s->ddz[k];
    for (int i = 0; i < s->m; i++) dnu[i] += s->ddnu[i];
    double next = structured_residual(s, r1, r2, dz, dnu);
    if (!(next < 0.5 * err)) {
      // no gain: step back to the better solution and stop
      for (int k = 0; k < s->nz; k++) dz[k] -= s->ddz[k];
      for (int i = 0; i < s->m; i++) dnu[i] -= s->ddnu[i];
      break;
    }
    err = next;
  }
}

// Multiplier steps from dz for the target tau and corrections cl, cu.
void multiplier_steps(IpState *s, const double *dz, double tau, const double *cl,
                      const double *cu, double *dll, double *dlu) {
  for (int k = 0; k < s->nz; k++) {
    double sl = s->z[k] - s->zl[k];
    dll[k] = (tau - (cl ? cl[k] : 0.0) - s->ll[k] * sl - s->ll[k] * dz[k]) / sl;
    if (isfinite(s->zu[k])) {
      double su = s->zu[k] - s->z[k];
      dlu[k] = (tau - (cu ? cu[k] : 0.0) - s->lu[k] * su + s->lu[k] * dz[k]) / su;
    } else {
      dlu[k] = 0;
    }
  }
}

// r1 = -(grad + E' nu) + (tau - cl) / sl - (tau - cu) / su
void newton_rhs(IpState *s, double tau, const double *cl, const double *cu) {
  const int n = s->n, m = s->m, me = s->in->me;
  for (int k = 0; k < s->nz; k++) {
    double g = k < n ? s->grad[k] : 0.0;
    if (k < n) {
      for (int i = 0; i < m; i++) g += s->F[at(i, k, m)] * s->nu[i];
    } else {
      g += s->nu[me + (k - n)];
    }
    double v = -g + (tau - (cl ? cl[k] : 0.0)) / (s->z[k] - s->zl[k]);
    if (isfinite(s->zu[k])) v -= (tau - (cu ? cu[k] : 0.0)) / (s->zu[k] - s->z[k]);
    s->r1[k] = v;
  }
  for (int i = 0; i < m; i++) {
    double rp = -s->rhs[i];
    for (int k = 0; k < n; k++) rp += s->F[at(i, k, m)] * s->z[k];
    if (i >= me) rp += s->z[n + (i - me)];
    s->r2[i] = -rp;
  }
}

// Largest step in [0, 1] that keeps the bounds and the multipliers >= 0.
double step_to_boundary(const IpState *s, const double *dz, const double *dll,
                        const double *dlu) {
  double a = 1.0;
  for (int k = 0; k < s->nz; k++) {
    if (dz[k] < 0) a = fmin(a, -(s->z[k] - s->zl[k]) / dz[k]);
    if (isfinite(s->zu[k]) && dz[k] > 0) a = fmin(a, (s->zu[k] - s->z[k]) / dz[k]);
    if (dll[k] < 0) a = fmin(a, -s->ll[k] / dll[k]);
    if (isfinite(s->zu[k]) && dlu[k] < 0) a = fmin(a, -s->lu[k] / dlu[k]);
  }
  return a;
}

double complementarity_after(const IpState *s, double a, const double *dz, const double *dll,
                             const double *dlu) {
  double c = 0;
  for (int k = 0; k < s->nz; k++) {
    c += (s->ll[k] + a * dll[k]) * (s->z[k] + a * dz[k] - s->zl[k]);
    if (isfinite(s->zu[k])) c += (s->lu[k] + a * dlu[k]) * (s->zu[k] - s->z[k] - a * dz[k]);
  }
  return c / s->nc;
}

// Moves to the trial point at step a; returns the residual norm there
// (Inf when M is not positive definite or a bound is touched).
double try_step(IpState *s, double a, double tau, double *tf) {
  for (int k = 0; k < s->nz; k++) {
    s->tz[k] = s->z[k] + a * s->dz[k];
    s->tll[k] = s->ll[k] + a * s->dll[k];
    s->tlu[k] = s->lu[k] + a * s->dlu[k];
    if (!(s->tz[k] > s->zl[k]) || !(s->tz[k] < s->zu[k]) || !(s->tll[k] > 0) ||
        (isfinite(s->zu[k]) && !(s->tlu[k] > 0)))
      return R_PosInf;
  }
  for (int i = 0; i < s->m; i++) s->tnu[i] = s->nu[i] + a * s->dnu[i];
  if (!evaluate(s, s->tz, tf, s->tgrad, false)) return R_PosInf;
  return residuals(s, s->tz, s->tnu, s->tll, s->tlu, s->tgrad, tau).norm2;
}

void accept_trial(IpState *s) {
  memcpy(s->z, s->tz, (size_t)s->nz * sizeof(double));
  memcpy(s->ll, s->tll, (size_t)s->nz * sizeof(double));
  memcpy(s->lu, s->tlu, (size_t)s->nz * sizeof(double));
  if (s->m) memcpy(s->nu, s->tnu, (size_t)s->m * sizeof(double));
}

// A Farkas certificate that E z = rhs has no solution within the bounds:
// y = nu / |nu| with y' rhs above the largest y' E z over the box.
bool certifies_infeasible(const IpState *s, double *margin) {
  const int n = s->n, m = s->m, me = s->in->me;
  double big = 0, rhs_scale = 1;
  for (int i = 0; i < m; i++) {
    big = fmax(big, fabs(s->nu[i]));
    rhs_scale = fmax(rhs_scale, fabs(s->rhs[i]));
  }
  if (!(big > 0) || !isfinite(big)) return false;
  double best = 0, yb = 0, row_scale = 0;
  for (int i = 0; i < m; i++) yb += s->nu[i] / big * s->rhs[i];
  for (int k = 0; k < s->nz; k++) {
    double c = 0;
    if (k < n) {
      for (int i = 0; i < m; i++) c += s->F[at(i, k, m)] * s->nu[i] / big;
    } else {
      c = s->nu[me + (k - n)] / big;
    }
    row_scale = fmax(row_scale, fabs(c));
    double hi = isfinite(s->zu[k]) ? s->zu[k] : (k < n ? 1.0 : R_PosInf);
    if (c > 0) {
      if (!isfinite(hi)) {
        if (c > 1e-9) return false;
        continue;
      }
      best += c * hi;
    } else {
      best += c * s->zl[k];
    }
  }
  *margin = yb - best;
  return *margin > 1e-7 * rhs_scale;
}

bool interrupt_pending() {
  struct Probe {
    static void check(void *) { R_CheckUserInterrupt(); }
  };
  return R_ToplevelExec(Probe::check, nullptr) == FALSE;
}

void allocate_state(IpState *s, const IpInput *in) {
  memset(s, 0, sizeof(*s));
  s->in = in;
  s->n = in->n;
  s->p = in->p;
  s->m = in->me + in->mi;
  s->nz = in->n + in->mi;
  const size_t n = in->n, p = in->p, m = s->m, nz = s->nz, r = in->r > 0 ? in->r : 1;
  checked_product(n, m > 0 ? m : 1, "the equality rows");
  s->F = alloc_doubles(m * n);
  for (int i = 0; i < in->me; i++)
    for (int k = 0; k < in->n; k++) s->F[at(i, k, s->m)] = in->A[at(i, k, in->me)];
  for (int t = 0; t < in->mi; t++)
    for (int k = 0; k < in->n; k++) s->F[at(in->me + t, k, s->m)] = in->G[at(t, k, in->mi)];
  s->rhs = alloc_doubles(m);
  for (int i = 0; i < in->me; i++) s->rhs[i] = in->b[i];
  for (int t = 0; t < in->mi; t++) s->rhs[in->me + t] = in->h[t];
  s->zl = alloc_doubles(nz);
  s->zu = alloc_doubles(nz);
  for (int k = 0; k < in->n; k++) {
    s->zl[k] = in->lower[k];
    s->zu[k] = in->upper[k];
  }
  for (int t = 0; t < in->mi; t++) {
    s->zl[in->n + t] = 0;
    s->zu[in->n + t] = R_PosInf;
  }
  s->nc = s->nz;
  for (int k = 0; k < s->nz; k++)
    if (isfinite(s->zu[k])) s->nc++;
  s->z = alloc_doubles(nz);
  s->nu = alloc_doubles(m);
  s->ll = alloc_doubles(nz);
  s->lu = alloc_doubles(nz);
  s->grad = alloc_doubles(n);
  s->M = alloc_doubles(p * p);
  s->B = alloc_doubles(p * n);
  s->V = alloc_doubles(p * n);
  s->U = alloc_doubles(r * n);
  // the Newton system through its structure when its size q + m is well
  // below the number of candidates (or when asked)
  s->q = in->p * (in->p + 1) / 2;
  s->structured = in->newton == 2 || (in->newton == 0 && in->n > 3 * (s->q + s->m));
  const size_t dense = s->structured ? 0 : n * n;
  size_t k1 = dense > p * r ? dense : p * r;
  s->K1 = alloc_doubles(k1);
  s->H = alloc_doubles(dense);
  s->Y = alloc_doubles(s->structured ? 0 : n * m);
  s->S = alloc_doubles(m * m);
  if (s->structured) {
    const size_t q = s->q, dim = q + m;
    checked_product(nz, dim, "the structured Newton system");
    s->Zs = alloc_doubles(nz * q);
    s->Dg = alloc_doubles(nz);
    s->Dt = alloc_doubles(nz);
    s->Gs = alloc_doubles(nz * dim);
    // kept variables: the slacks and up to twice q + m weights
    s->f_max = (int)(nz < 2 * dim + in->mi ? nz : 2 * dim + in->mi);
    const size_t full = (size_t)s->f_max + dim;
    s->kept = (int *)R_alloc(s->f_max > 0 ? s->f_max : 1, sizeof(int));
    s->ipiv = (int *)R_alloc(full, sizeof(int));
    s->ratio = alloc_doubles(nz);
    s->Kc = alloc_doubles(full * full);
    s->sy_lwork = (int)(64 * full);
    s->sy_work = alloc_doubles(s->sy_lwork);
    s->Nm = alloc_doubles(p * p);
    s->lam = alloc_doubles(p);
    s->evwork = alloc_doubles(8 * p);
    s->Cb = alloc_doubles(p * n);
    s->u = alloc_doubles(nz);
    s->v = alloc_doubles(full > nz ? full : nz);
    s->res1 = alloc_doubles(nz);
    s->res2 = alloc_doubles(m);
    s->ddz = alloc_doubles(nz);
    s->ddnu = alloc_doubles(m);
  }
  s->dslack = alloc_doubles(in->mi);
  s->dz = alloc_doubles(nz);
  s->dnu = alloc_doubles(m);
  s->dll = alloc_doubles(nz);
  s->dlu = alloc_doubles(nz);
  s->r1 = alloc_doubles(nz);
  s->r2 = alloc_doubles(m);
  s->work_n = alloc_doubles(nz);
  s->work_m = alloc_doubles(m + m * m);
  s->tz = alloc_doubles(nz);
  s->tnu = alloc_doubles(m);
  s->tll = alloc_doubles(nz);
  s->tlu = alloc_doubles(nz);
  s->tgrad = alloc_doubles(n);
  s->cl = alloc_doubles(nz);
  s->cu = alloc_doubles(nz);
}

// A strictly interior start: the given weights (or equal ones) moved inside
// their bounds, slacks at least a share of the row's size, and multipliers
// that put every complementarity product at the same level.
void initial_point(IpState *s) {
  const IpInput *in = s->in;
  const int n = in->n;
  for (int k = 0; k < n; k++) {
    double w = in->start ? in->start[k] : 1.0 / n;
    double width = s->zu[k] - s->zl[k];
    double margin = 1e-3 * fmin(1.0 / n, isfinite(width) ? width / 2 : 1.0 / n);
    if (!isfinite(width)) {
      w = fmax(w, s->zl[k] + margin);
    } else {
      w = fmin(fmax(w, s->zl[k] + margin), s->zu[k] - margin);
    }
    s->z[k] = w;
  }
  for (int t = 0; t < in->mi; t++) {
    double gw = 0;
    for (int k = 0; k < n; k++) gw += in->G[at(t, k, in->mi)] * s->z[k];
    double slack = in->h[t] - gw;
    double floor = 1e-2 * (1.0 + fabs(in->h[t]));
    s->z[n + t] = fmax(slack, floor);
  }
}

void initial_multipliers(IpState *s) {
  double g = 0;
  for (int k = 0; k < s->n; k++) g = fmax(g, fabs(s->grad[k]));
  double mu0 = s->in->mu_factor * fmax(g, 1e-8) / s->n;
  for (int k = 0; k < s->nz; k++) {
    s->ll[k] = mu0 / (s->z[k] - s->zl[k]);
    s->lu[k] = isfinite(s->zu[k]) ? mu0 / (s->zu[k] - s->z[k]) : 0.0;
  }
}

SEXP interior_point_result(const IpState *s, int iterations, const char *status,
                           const char *reason, const Residuals *res, double seconds) {
  const int n = s->n, me = s->in->me, mi = s->in->mi;
  const char *names[] = {"w", "slack", "nu", "mu", "lower", "upper", "value",
                         "iterations", "status", "reason", "gap", "primal", "dual",
                         "seconds", ""};
  SEXP out = Rf_protect(Rf_mkNamed(VECSXP, names));
  SEXP v;
  v = Rf_allocVector(REALSXP, n);
  SET_VECTOR_ELT(out, 0, v);
  memcpy(REAL(v), s->z, (size_t)n * sizeof(double));
  v = Rf_allocVector(REALSXP, mi);
  SET_VECTOR_ELT(out, 1, v);
  for (int t = 0; t < mi; t++) REAL(v)[t] = s->z[n + t];
  v = Rf_allocVector(REALSXP, me);
  SET_VECTOR_ELT(out, 2, v);
  for (int i = 0; i < me; i++) REAL(v)[i] = s->nu[i];
  v = Rf_allocVector(REALSXP, mi);
  SET_VECTOR_ELT(out, 3, v);
  for (int t = 0; t < mi; t++) REAL(v)[t] = s->nu[me + t];
  v = Rf_allocVector(REALSXP, n);
  SET_VECTOR_ELT(out, 4, v);
  memcpy(REAL(v), s->ll, (size_t)n * sizeof(double));
  v = Rf_allocVector(REALSXP, n);
  SET_VECTOR_ELT(out, 5, v);
  memcpy(REAL(v), s->lu, (size_t)n * sizeof(double));
  SET_VECTOR_ELT(out, 6, Rf_ScalarReal(s->f));
  SET_VECTOR_ELT(out, 7, Rf_ScalarInteger(iterations));
  SET_VECTOR_ELT(out, 8, Rf_mkString(status));
  SET_VECTOR_ELT(out, 9, Rf_mkString(reason));
  SET_VECTOR_ELT(out, 10, Rf_ScalarReal(res->gap));
  SET_VECTOR_ELT(out, 11, Rf_ScalarReal(res->primal_inf));
  SET_VECTOR_ELT(out, 12, Rf_ScalarReal(res->dual_inf));
  SET_VECTOR_ELT(out, 13, Rf_ScalarReal(seconds));
  Rf_unprotect(1);
  return out;
}

}  // namespace

// interior_point_impl(X, code, C, Q, lower, upper, A, b, G, h, start,
// settings): see R/approx-interior.R for the arguments and the result.
// settings = c(tolerance, max_iter, time_limit (0: none), verbose,
// initial centering factor).
extern "C" SEXP interior_point_impl(SEXP X, SEXP code, SEXP C, SEXP Q, SEXP lower,
                                    SEXP upper, SEXP A, SEXP b, SEXP G, SEXP h,
                                    SEXP start, SEXP settings) {
  struct timespec t0;
  clock_gettime(CLOCK_MONOTONIC, &t0);
  IpInput in = interior_point_args(X, code, C, Q, lower, upper, A, b, G, h, start, settings);
  IpState s;
  allocate_state(&s, &in);
  initial_point(&s);
  Residuals res = {R_PosInf, R_PosInf, R_PosInf, R_PosInf};
  if (!evaluate(&s, s.z, &s.f, s.grad, true))
    return interior_point_result(&s, 0, "numerical failure",
                                 "the information matrix of the start is singular", &res,
                                 seconds_since(&t0));
  initial_multipliers(&s);
  double b_scale = 1;
  for (int i = 0; i < s.m; i++) b_scale = fmax(b_scale, fabs(s.rhs[i]));
  const char *status = "iteration limit";
  const char *reason = "";
  double primal_mark = R_PosInf;
  int iter = 0;
  for (;; iter++) {
    res = residuals(&s, s.z, s.nu, s.ll, s.lu, s.grad, 0.0);
    double g_scale = 1;
    for (int k = 0; k < s.n; k++) g_scale = fmax(g_scale, fabs(s.grad[k]));
    double mu = res.gap / s.nc;
    if (in.verbose)
      Rprintf("iteration %3d: f %.12g  primal %.2e  dual %.2e  gap %.2e\n", iter, s.f,
              res.primal_inf, res.dual_inf, res.gap);
    if (res.primal_inf <= in.tol * b_scale && res.dual_inf <= in.tol * g_scale &&
        res.gap <= in.tol * fmax(1.0, fabs(s.f))) {
      status = "solved";
      break;
    }
    double margin = 0;
    if (res.primal_inf > 1e-6 * b_scale && certifies_infeasible(&s, &margin)) {
      double nu_max = 0;
      for (int i = 0; i < s.m; i++) nu_max = fmax(nu_max, fabs(s.nu[i]));
      if (nu_max > 1e6 * g_scale) {
        status = "infeasible";
        reason = "no weights within the bounds meet the equality and inequality rows "
                 "(a Farkas certificate from the multipliers)";
        break;
      }
    }
    // the primal residual must keep falling: an infeasible set of rows
    // makes it stall, and the caller then looks for a certificate
    if (iter % 20 == 0) {
      if (iter > 0 && res.primal_inf > 1e-6 * b_scale && res.primal_inf > 0.9 * primal_mark) {
        status = "numerical failure";
        reason = "the equality and inequality rows stopped approaching feasibility";
        break;
      }
      primal_mark = res.primal_inf;
    }
    if (iter >= in.max_iter) break;
    if (in.time_limit > 0 && seconds_since(&t0) >= in.time_limit) {
      status = "time limit";
      break;
    }
    if (interrupt_pending()) {
      status = "interrupted";
      break;
    }
    if (!factor_kkt(&s)) {
      status = "numerical failure";
      reason = "the Newton system could not be factored";
      break;
    }
    // predictor (affine) step
    newton_rhs(&s, 0.0, nullptr, nullptr);
    solve_kkt(&s, s.r1, s.r2, s.dz, s.dnu);
    multiplier_steps(&s, s.dz, 0.0, nullptr, nullptr, s.dll, s.dlu);
    double a_aff = step_to_boundary(&s, s.dz, s.dll, s.dlu);
    double mu_aff = complementarity_after(&s, a_aff, s.dz, s.dll, s.dlu);
    double sigma = mu > 0 ? pow(fmin(1.0, mu_aff / mu), 3) : 0.0;
    double tau = sigma * mu;
    for (int k = 0; k < s.nz; k++) {
      s.cl[k] = s.dz[k] * s.dll[k];
      s.cu[k] = -s.dz[k] * s.dlu[k];
    }
    // corrector: the combined direction; if its step fails, the plain
    // Newton direction for a more central target
    bool moved = false;
    for (int attempt = 0; attempt < 2 && !moved; attempt++) {
      const bool corrected = attempt == 0;
      if (!corrected) tau = fmax(tau, 0.1 * mu);
      newton_rhs(&s, tau, corrected ? s.cl : nullptr, corrected ? s.cu : nullptr);
      solve_kkt(&s, s.r1, s.r2, s.dz, s.dnu);
      multiplier_steps(&s, s.dz, tau, corrected ? s.cl : nullptr, corrected ? s.cu : nullptr,
                       s.dll, s.dlu);
      double a = fmin(1.0, kBoundaryFraction * step_to_boundary(&s, s.dz, s.dll, s.dlu));
      double r0 = residuals(&s, s.z, s.nu, s.ll, s.lu, s.grad, tau).norm2;
      double tf = 0;
      for (int halving = 0; halving < kMaxHalvings; halving++, a *= 0.5) {
        double rt = try_step(&s, a, tau, &tf);
        if (rt <= (1.0 - kDecrease * a) * r0) {
          moved = true;
          break;
        }
      }
      if (moved) {
        accept_trial(&s);
        s.f = tf;
      }
    }
    if (!moved) {
      status = "numerical failure";
      reason = "no step along the Newton direction reduced the residuals";
      break;
    }
    if (!evaluate(&s, s.z, &s.f, s.grad, true)) {
      status = "numerical failure";
      reason = "the information matrix became singular";
      break;
    }
  }
  if (strcmp(status, "solved") != 0 && strcmp(status, "infeasible") != 0) {
    double margin = 0;
    if (res.primal_inf > 1e-6 * b_scale && certifies_infeasible(&s, &margin)) {
      status = "infeasible";
      reason = "no weights within the bounds meet the equality and inequality rows "
               "(a Farkas certificate from the multipliers)";
    }
  }
  return interior_point_result(&s, iter, status, reason, &res, seconds_since(&t0));
}
