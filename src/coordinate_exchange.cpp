// Coordinate exchange for exact designs on a factor space, without a list of
// candidates (Meyer and Nachtsheim 1995, "The coordinate-exchange algorithm
// for constructing exact optimal experimental designs", Technometrics
// 37:60-69). One coordinate of one run changes at a time: a continuous
// factor moves along its range (a pair of mixture components moves along
// x_i + t, x_j - t, as in the mixture coordinate exchange of Piepel, Cooley
// and Jones 2005, J. Quality Technology 37:24-36), a discrete or
// categorical factor takes each of its values in turn.
//
// The model row f(z) of a point is a polynomial in the coded factors,
// f(z) = sum_m phi_m(z) c_m, phi_m monomials (fitted exactly from the
// user's formula in R). Along a move, only the columns J of f that involve
// the moved factors change, f = x_o + delta, delta zero off J and a
// polynomial of degree d in the move's coordinate. Its coefficients come
// from d + 1 Chebyshev nodes (exact interpolation of a polynomial). With
// g = M^-1 x_o, s = x_o'g, P = M^-1 W M^-1, g2 = P x_o, w = x_o'g2:
//   u  = f'M^-1 f = s + 2 g_J'delta + delta'M^-1_JJ delta,  h1 = x_o'M^-1 f = s + g_J'delta,
//   v  = f'P f    = w + 2 g2_J'delta + delta'P_JJ delta,    h2 = x_o'P f     = w + g2_J'delta.
// Replacing x_o by f multiplies det M by (Fedorov 1972)
//   Delta = (1 + u)(1 - s) + h1^2,
// and lowers trace(W M^-1) by ((1 - s) v + 2 h1 h2 - w (1 + u)) / Delta
// (two Sherman-Morrison steps; the form stays finite when s -> 1). Both are
// ratios of polynomials of degree 2d in the coordinate, at O(|J|^2 d^2) per
// move instead of O(p^2). Each is maximised exactly over the move's
// feasible interval: at its ends or at a real root of the derivative.
// Accepted moves update M^-1 (and P) by rank-two steps.
//
// In the sensitivity mode the same moves climb the variance function u
// (D) or v (A, I) of each point separately, with M^-1 fixed: the local
// maximisation behind approximate designs on a space.
#include <math.h>
#include <string.h>

#include "quorvel.h"

namespace {

const int kMaxDegree = 16;
// The stationary-point polynomial of a trace criterion has degree 4d - 1.
const int kMaxPoly = 4 * kMaxDegree + 1;

// The fitted model: monomials as products of atoms, each atom a power of a
// numeric coordinate (kind 0) or the indicator of a categorical level
// (kind 1); coefficients per monomial as sparse (column, value) pairs.
struct RowModel {
  int nvars, p, nmono;
  const int *mono_start, *atom_var, *atom_val, *atom_kind;
  const int *coef_start, *coef_col;
  const double *coef_val;
  const int *levels;
};

struct Moves {
  int count, nc;
  const int *type, *var1, *var2, *degree;
  SEXP cols, values, monos;
  const double *lo, *hi, *A, *b;
};

SEXP list_element(SEXP list, int k) { return VECTOR_ELT(list, k); }

const int *int_vector(SEXP x, const char *name, R_xlen_t length) {
  return int_vector_arg(x, name, length);
}

const double *real_vector(SEXP x, const char *name, R_xlen_t length) {
  const double *v = double_vector_arg(x, name, length);
  finite_entries_arg(v, XLENGTH(x), name, false);
  return v;
}

void in_range(const int *v, R_xlen_t n, int lo, int hi, const char *name) {
  for (R_xlen_t k = 0; k < n; k++)
    if (v[k] == NA_INTEGER || v[k] < lo || v[k] > hi)
      Rf_error("'%s' entry %lld must be in %d..%d", name, (long long)k + 1, lo, hi);
}

void increasing_starts(const int *start, int n, int total, const char *name) {
  if (start[0] != 0 || start[n] != total)
    Rf_error("'%s' must start at 0 and end at %d", name, total);
  for (int k = 0; k < n; k++)
    if (start[k] == NA_INTEGER || start[k + 1] == NA_INTEGER || start[k + 1] < start[k])
      Rf_error("'%s' must not decrease", name);
}

RowModel model_arg(SEXP model, int nvars) {
  list_arg(model, "model", 9);
  RowModel m;
  m.nvars = nvars;
  SEXP ms = list_element(model, 0);
  if (TYPEOF(ms) != INTSXP || XLENGTH(ms) < 2 || XLENGTH(ms) > 1000000)
    Rf_error("'model$mono_start' must be an integer vector of 2 to 1e6 entries");
  m.nmono = (int)XLENGTH(ms) - 1;
  m.mono_start = INTEGER(ms);
  SEXP av = list_element(model, 1);
  R_xlen_t natoms = Rf_xlength(av);
  m.atom_var = int_vector(av, "model$atom_var", -1);
  m.atom_val = int_vector(list_element(model, 2), "model$atom_val", natoms);
  m.atom_kind = int_vector(list_element(model, 3), "model$atom_kind", natoms);
  if (natoms > INT_MAX) Rf_error("'model' has too many atoms");
  increasing_starts(m.mono_start, m.nmono, (int)natoms, "model$mono_start");
  m.coef_start = int_vector(list_element(model, 4), "model$coef_start", m.nmono + 1);
  SEXP cc = list_element(model, 5);
  R_xlen_t ncoef = Rf_xlength(cc);
  if (ncoef > INT_MAX) Rf_error("'model' has too many coefficients");
  m.coef_col = int_vector(cc, "model$coef_col", -1);
  m.coef_val = real_vector(list_element(model, 6), "model$coef_val", ncoef);
  increasing_starts(m.coef_start, m.nmono, (int)ncoef, "model$coef_start");
  m.p = int_scalar_arg(list_element(model, 7), "model$p");
  if (m.p < 1 || m.p > 100000) Rf_error("'model$p' must be in 1..100000");
  in_range(m.coef_col, ncoef, 0, m.p - 1, "model$coef_col");
  m.levels = int_vector(list_element(model, 8), "model$levels", nvars);
  in_range(m.levels, nvars, 0, 1000000, "model$levels");
  in_range(m.atom_var, natoms, 0, nvars - 1, "model$atom_var");
  in_range(m.atom_kind, natoms, 0, 1, "model$atom_kind");
  for (R_xlen_t k = 0; k < natoms; k++) {
    int var = m.atom_var[k], val = m.atom_val[k];
    bool categorical = m.levels[var] > 0;
    if ((m.atom_kind[k] == 1) != categorical)
      Rf_error("'model' atom %lld does not match the kind of variable %d", (long long)k + 1,
               var + 1);
    int upper = categorical ? m.levels[var] : kMaxDegree;
    if (val == NA_INTEGER || val < 1 || val > upper)
      Rf_error("'model$atom_val' entry %lld must be in 1..%d", (long long)k + 1, upper);
  }
  return m;
}

// Checks the points: finite, categorical coordinates whole numbers 1..L.
void points_arg(const double *Z, int n, const RowModel &m, const char *name) {
  finite_entries_arg(Z, (R_xlen_t)n * m.nvars, name, false);
  for (int v = 0; v < m.nvars; v++) {
    if (m.levels[v] == 0) continue;
    for (int i = 0; i < n; i++) {
      double z = Z[at(i, v, n)];
      if (z != floor(z) || z < 1 || z > m.levels[v])
        Rf_error("'%s' column %d must hold level numbers 1..%d", name, v + 1, m.levels[v]);
    }
  }
}

Moves moves_arg(SEXP moves, const RowModel &m) {
  list_arg(moves, "moves", 11);
  Moves mv;
  SEXP type = list_element(moves, 0);
  mv.type = int_vector(type, "moves$type", -1);
  mv.count = (int)XLENGTH(type);
  in_range(mv.type, mv.count, 0, 2, "moves$type");
  mv.var1 = int_vector(list_element(moves, 1), "moves$var1", mv.count);
  mv.var2 = int_vector(list_element(moves, 2), "moves$var2", mv.count);
  mv.degree = int_vector(list_element(moves, 3), "moves$degree", mv.count);
  in_range(mv.var1, mv.count, 0, m.nvars - 1, "moves$var1");
  in_range(mv.var2, mv.count, -1, m.nvars - 1, "moves$var2");
  in_range(mv.degree, mv.count, 0, kMaxDegree, "moves$degree");
  mv.cols = list_element(moves, 4);
  mv.values = list_element(moves, 5);
  list_arg(mv.cols, "moves$cols", mv.count);
  list_arg(mv.values, "moves$values", mv.count);
  mv.monos = list_element(moves, 10);
  list_arg(mv.monos, "moves$monos", mv.count);
  for (int k = 0; k < mv.count; k++) {
    SEXP c = list_element(mv.cols, k);
    const int *cols = int_vector(c, "moves$cols element", -1);
    if (XLENGTH(c) > m.p) Rf_error("'moves$cols' element %d is longer than p", k + 1);
    in_range(cols, XLENGTH(c), 0, m.p - 1, "moves$cols element");
    bool numeric = m.levels[mv.var1[k]] == 0;
    if ((mv.type[k] == 2) == numeric)
      Rf_error("'moves' entry %d: type does not match variable %d", k + 1, mv.var1[k] + 1);
    if (mv.var2[k] >= 0 && (mv.type[k] != 0 || m.levels[mv.var2[k]] != 0 ||
                            mv.var2[k] == mv.var1[k]))
      Rf_error("'moves' entry %d: a pair move needs two distinct numeric variables", k + 1);
    if (mv.type[k] == 1) real_vector(list_element(mv.values, k), "moves$values element", -1);
    SEXP ms = list_element(mv.monos, k);
    const int *monos = int_vector(ms, "moves$monos element", -1);
    if (XLENGTH(ms) > m.nmono) Rf_error("'moves$monos' element %d is too long", k + 1);
    in_range(monos, XLENGTH(ms), 0, m.nmono - 1, "moves$monos element");
    // every column of these monomials must be among the move's columns
    for (R_xlen_t q = 0; q < XLENGTH(ms); q++)
      for (int t = m.coef_start[monos[q]]; t < m.coef_start[monos[q] + 1]; t++) {
        bool found = false;
        for (R_xlen_t a = 0; a < XLENGTH(c) && !found; a++) found = cols[a] == m.coef_col[t];
        if (!found) Rf_error("'moves' entry %d: a monomial's column is not among its columns", k + 1);
      }
  }
  mv.lo = real_vector(list_element(moves, 6), "moves$lo", m.nvars);
  mv.hi = real_vector(list_element(moves, 7), "moves$hi", m.nvars);
  SEXP A = list_element(moves, 8);
  MatrixShape s = double_matrix_arg(A, "moves$A", -1, m.nvars);
  mv.nc = s.rows;
  finite_matrix_arg(A, "moves$A");
  mv.A = REAL(A);
  mv.b = real_vector(list_element(moves, 9), "moves$b", mv.nc);
  return mv;
}

double power(double x, int e) {
  double r = 1.0;
  for (int k = 0; k < e; k++) r *= x;
  return r;
}

double monomial(const RowModel &m, int k, const double *z) {
  double phi = 1.0;
  for (int a = m.mono_start[k]; a < m.mono_start[k + 1] && phi != 0.0; a++) {
    double zv = z[m.atom_var[a]];
    if (m.atom_kind[a] == 0) phi *= power(zv, m.atom_val[a]);
    else if ((int)zv != m.atom_val[a]) phi = 0.0;
  }
  return phi;
}

// out_J = f(zt)_J - f(z)_J through the monomials `monos` (those that
// involve the moved variables; the others cancel). pos maps a column to
// its place in J.
void delta_on_J(const RowModel &m, const int *monos, int nm, const double *phi_old,
                const double *zt, const int *pos, int nj, double *out) {
  memset(out, 0, sizeof(double) * nj);
  for (int q = 0; q < nm; q++) {
    int k = monos[q];
    double diff = monomial(m, k, zt) - phi_old[q];
    if (diff == 0.0) continue;
    for (int c = m.coef_start[k]; c < m.coef_start[k + 1]; c++)
      out[pos[m.coef_col[c]]] += diff * m.coef_val[c];
  }
}

// row = f(z), p entries.
void eval_row(const RowModel &m, const double *z, double *row) {
  memset(row, 0, sizeof(double) * m.p);
  for (int k = 0; k < m.nmono; k++) {
    double phi = 1.0;
    for (int a = m.mono_start[k]; a < m.mono_start[k + 1] && phi != 0.0; a++) {
      double zv = z[m.atom_var[a]];
      if (m.atom_kind[a] == 0) phi *= power(zv, m.atom_val[a]);
      else if ((int)zv != m.atom_val[a]) phi = 0.0;
    }
    if (phi == 0.0) continue;
    for (int c = m.coef_start[k]; c < m.coef_start[k + 1]; c++)
      row[m.coef_col[c]] += phi * m.coef_val[c];
  }
}

// y = S x for a symmetric p x p matrix S (column-major).
void sym_times(const double *S, const double *x, double *y, int p) {
  // y_i = sum_j S_ij x_j = sum_j S_ji x_j: dot products down the columns
  for (int i = 0; i < p; i++) {
    const double *col = S + (size_t)i * p;
    double a = 0.0, b = 0.0;
    int j = 0;
    for (; j + 1 < p; j += 2) { a += col[j] * x[j]; b += col[j + 1] * x[j + 1]; }
    if (j < p) a += col[j] * x[j];
    y[i] = a + b;
  }
}

double dot(const double *a, const double *b, int n) {
  double s = 0.0;
  for (int k = 0; k < n; k++) s += a[k] * b[k];
  return s;
}

// e' S_JJ f for vectors on the columns J.
double sub_form(const double *S, int p, const int *J, int nj, const double *e, const double *f) {
  double s = 0.0;
  for (int b = 0; b < nj; b++) {
    if (f[b] == 0.0) continue;
    const double *col = S + (size_t)J[b] * p;
    double t = 0.0;
    for (int a = 0; a < nj; a++) t += e[a] * col[J[a]];
    s += t * f[b];
  }
  return s;
}

double poly_at(const double *c, int deg, double t) {
  double r = 0.0;
  for (int k = deg; k >= 0; k--) r = r * t + c[k];
  return r;
}

// Inverse of the Vandermonde matrix V[k][j] = tau_k^j at the Chebyshev
// nodes tau_k = cos(pi (k + 1/2) / (d + 1)), by Gauss-Jordan elimination
// with partial pivoting; Vinv[j * (d+1) + k].
void vandermonde_inverse(int d, double *nodes, double *Vinv) {
  int n = d + 1;
  double *V = (double *)R_alloc((size_t)n * n, sizeof(double));
  for (int k = 0; k < n; k++) {
    nodes[k] = (n == 1) ? 0.0 : cos(M_PI * (k + 0.5) / n);
    for (int j = 0; j < n; j++) V[k * n + j] = power(nodes[k], j);
  }
  for (int r = 0; r < n; r++)
    for (int c = 0; c < n; c++) Vinv[r * n + c] = (r == c) ? 1.0 : 0.0;
  // Solve V C = I: rows of V are equations; column j of V's inverse...
  // Gauss-Jordan on [V | I] gives V^-1; then coefficient j = sum_k V^-1[j][k] y_k.
  for (int col = 0; col < n; col++) {
    int piv = col;
    for (int r = col + 1; r < n; r++)
      if (fabs(V[r * n + col]) > fabs(V[piv * n + col])) piv = r;
    for (int c = 0; c < n; c++) {
      double t = V[col * n + c]; V[col * n + c] = V[piv * n + c]; V[piv * n + c] = t;
      t = Vinv[col * n + c]; Vinv[col * n + c] = Vinv[piv * n + c]; Vinv[piv * n + c] = t;
    }
    double diag = V[col * n + col];
    for (int c = 0; c < n; c++) { V[col * n + c] /= diag; Vinv[col * n + c] /= diag; }
    for (int r = 0; r < n; r++) {
      if (r == col) continue;
      double f = V[r * n + col];
      if (f == 0.0) continue;
      for (int c = 0; c < n; c++) { V[r * n + c] -= f * V[col * n + c]; Vinv[r * n + c] -= f * Vinv[col * n + c]; }
    }
  }
}

// The working state of one call.
struct Work {
  int p, nvars, trace, mode, grid;
  double tol;
  double *Minv, *P, *W;
  double *xo, *g, *g2, *row, *zt;
  double s, w, trace_value;
  // per move
  double *E, *Y, *q1, *q2, *r1, *r2, *delta;
  double nodes[kMaxDegree + 1][kMaxDegree + 1];
  double *vinv[kMaxDegree + 1];
  double *rows;  // (kMaxDegree + 1) x p
  double *phi_old;
  int *pos;
  // the exact search along a move: polynomial scratch and the candidates
  double *pa, *pb, *pg, *pN, *pD, *pdN, *pdD, *deriv, *roots1, *roots2, *cand;
};

// The objective of the move at the polynomial values: the relative gain of
// replacing x_o (exchange mode) or the variance of the point (sensitivity).
double objective(const Work &w, double q1, double q2, double r1, double r2) {
  double u = w.s + 2.0 * q1 + q2, h1 = w.s + q1;
  double det = (1.0 + u) * (1.0 - w.s) + h1 * h1;
  if (w.mode == 1) return w.trace ? w.w + 2.0 * r1 + r2 : u;
  if (!w.trace) return det;
  if (!(det > 1e-12)) return -INFINITY;
  double v = w.w + 2.0 * r1 + r2, h2 = w.w + r1;
  return ((1.0 - w.s) * v + 2.0 * h1 * h2 - w.w * (1.0 + u)) / det;
}

double objective_at(const Work &w, int d, double tau) {
  return objective(w, poly_at(w.q1, d, tau), poly_at(w.q2, 2 * d, tau),
                   w.trace ? poly_at(w.r1, d, tau) : 0.0,
                   w.trace ? poly_at(w.r2, 2 * d, tau) : 0.0);
}

// Gain measure: D exchange, the relative increase of det M; A and I, the
// relative decrease of the trace; sensitivity, the relative increase.
double gain(const Work &w, double value, double current) {
  if (w.mode == 1) return (value - current) / fmax(fabs(current), 1e-300);
  if (w.trace) return (value - current) / fmax(w.trace_value, 1e-300);
  return value - current;
}

// The polynomial pieces of delta on J with coefficient vectors e_0..e_d.
void move_polynomials(Work &w, const int *J, int nj, int d) {
  for (int k = 0; k <= 2 * d; k++) { w.q2[k] = 0.0; w.r2[k] = 0.0; }
  for (int j = 0; j <= d; j++) {
    const double *e = w.E + (size_t)j * nj;
    double a = 0.0, b = 0.0;
    for (int k = 0; k < nj; k++) { a += w.g[J[k]] * e[k]; if (w.trace) b += w.g2[J[k]] * e[k]; }
    w.q1[j] = a;
    w.r1[j] = b;
    for (int l = j; l <= d; l++) {
      const double *f = w.E + (size_t)l * nj;
      double m1 = sub_form(w.Minv, w.p, J, nj, e, f);
      w.q2[j + l] += (l == j) ? m1 : 2.0 * m1;
      if (w.trace) {
        double m2 = sub_form(w.P, w.p, J, nj, e, f);
        w.r2[j + l] += (l == j) ? m2 : 2.0 * m2;
      }
    }
  }
}

// The feasible interval of t for z + t (e_v1 - e_v2) under the box and
// the linear constraints; it always contains 0.
void line_interval(const Moves &mv, const double *z, int nvars, int v1, int v2,
                   double *lo, double *hi) {
  double a = mv.lo[v1] - z[v1], b = mv.hi[v1] - z[v1];
  if (v2 >= 0) { a = fmax(a, z[v2] - mv.hi[v2]); b = fmin(b, z[v2] - mv.lo[v2]); }
  for (int r = 0; r < mv.nc; r++) {
    double coef = mv.A[at(r, v1, mv.nc)] - (v2 >= 0 ? mv.A[at(r, v2, mv.nc)] : 0.0);
    double lhs = 0.0, scale = fabs(mv.b[r]);
    for (int v = 0; v < nvars; v++) {
      double t = mv.A[at(r, v, mv.nc)] * z[v];
      lhs += t;
      scale += fabs(t);
    }
    if (fabs(coef) <= 1e-14 * fmax(scale, 1.0)) continue;
    double slack = fmax(mv.b[r] - lhs, 0.0);
    if (coef > 0) b = fmin(b, slack / coef); else a = fmax(a, slack / coef);
  }
  *lo = fmin(a, 0.0);
  *hi = fmax(b, 0.0);
}

bool point_feasible(const Moves &mv, const double *z, int nvars) {
  for (int r = 0; r < mv.nc; r++) {
    double lhs = 0.0, scale = fabs(mv.b[r]);
    for (int v = 0; v < nvars; v++) {
      double t = mv.A[at(r, v, mv.nc)] * z[v];
      lhs += t;
      scale += fabs(t);
    }
    if (lhs > mv.b[r] + 1e-12 * scale) return false;
  }
  return true;
}

// ---------------------------------------------------------------------------
// The exact maximum along a coordinate. Along a move the objective is a
// polynomial in tau (D: det ratio (1 + q1)^2 + (1 - s) q2; the variances of
// the sensitivity mode) or a ratio N / Dt of two (A, I: the trace decrease
// N = 2 r1 (1 + q1) + (1 - s) r2 - w q2 over Dt, the det ratio), so its
// maximum over [-1, 1] lies at an end or at a real root of the derivative
// (of N' Dt - N Dt' for the ratio). The real roots in [-1, 1] are isolated
// by differentiation (Collins and Loos 1976, "Polynomial real root
// isolation by differentiation", SYMSAC '76): between consecutive roots of
// c' the polynomial c is monotone, so it has at most one root there, found
// by bisection safeguarded Newton steps on the sign change.

// out = a b (degrees da, db).
void poly_mul(const double *a, int da, const double *b, int db, double *out) {
  for (int k = 0; k <= da + db; k++) out[k] = 0.0;
  for (int i = 0; i <= da; i++)
    for (int j = 0; j <= db; j++) out[i + j] += a[i] * b[j];
}

void poly_derivative(const double *c, int deg, double *out) {
  for (int k = 1; k <= deg; k++) out[k - 1] = k * c[k];
  if (deg == 0) out[0] = 0.0;
}

// The root of c (degree deg, derivative dc) in [a, b], where c changes
// sign; ca = c(a).
double bracketed_root(const double *c, int deg, const double *dc, double a, double b,
                      double ca) {
  double x = 0.5 * (a + b);
  for (int it = 0; it < 200; it++) {
    double cx = poly_at(c, deg, x);
    if (cx == 0.0) return x;
    if ((cx > 0.0) == (ca > 0.0)) a = x; else b = x;
    double slope = poly_at(dc, deg - 1, x);
    double next = (slope != 0.0) ? x - cx / slope : 0.5 * (a + b);
    if (!(next > a && next < b)) next = 0.5 * (a + b);
    if (fabs(next - x) <= 2e-16 * (1.0 + fabs(x)) || b - a <= 4e-16 * (1.0 + fabs(x)))
      return next;
    x = next;
  }
  return x;
}

// The real roots of c (degree deg <= kMaxPoly - 1) in [-1, 1], ascending;
// returns their number. D holds the derivatives (kMaxPoly^2), R1 and R2 the
// roots of one level (kMaxPoly + 2 each). Leading coefficients below
// 1e-14 of the largest are dropped (a change of at most that much on
// [-1, 1]).
int real_roots(const double *c, int deg, double *D, double *R1, double *R2, double *out) {
  double big = 0.0;
  for (int k = 0; k <= deg; k++) big = fmax(big, fabs(c[k]));
  while (deg > 0 && fabs(c[deg]) <= 1e-14 * big) deg--;
  if (deg <= 0 || !(big > 0.0) || !R_FINITE(big)) return 0;
  double *level[kMaxPoly];
  for (int k = 0; k < deg; k++) level[k] = D + (size_t)k * kMaxPoly;
  for (int j = 0; j <= deg; j++) level[0][j] = c[j];
  for (int k = 1; k < deg; k++) poly_derivative(level[k - 1], deg - k + 1, level[k]);
  // level[deg - 1] is linear
  const double *lin = level[deg - 1];
  int count = 0;
  double *roots = R1, *next = R2;
  if (lin[1] != 0.0) {
    double t = -lin[0] / lin[1];
    if (t >= -1.0 && t <= 1.0) roots[count++] = t;
  }
  for (int k = deg - 2; k >= 0; k--) {
    const double *pk = level[k], *dk = level[k + 1];
    int dg = deg - k, found = 0;
    double a = -1.0, fa = poly_at(pk, dg, a);
    if (fa == 0.0) next[found++] = a;
    for (int q = 0; q <= count; q++) {
      double b = (q < count) ? roots[q] : 1.0;
      double fb = poly_at(pk, dg, b);
      if (b > a) {
        if (found >= kMaxPoly) break;
        if (fb == 0.0) next[found++] = b;
        else if (fa != 0.0 && (fa > 0.0) != (fb > 0.0))
          next[found++] = bracketed_root(pk, dg, dk, a, b, fa);
      }
      a = b;
      fa = fb;
    }
    double *t = roots; roots = next; next = t;
    count = found;
  }
  for (int q = 0; q < count; q++) out[q] = roots[q];
  return count;
}

// The candidates for the maximum of the move's objective over tau in
// [-1, 1]: both ends and the stationary points; returns their number.
int stationary_points(Work &w, int d, double *cand) {
  double *a = w.pa, *b = w.pb, *g = w.pg;
  int deg;
  if (w.mode == 1 || !w.trace) {
    // D exchange: (1 + q1)^2 + (1 - s) q2; sensitivity: 2 q1 + q2 or 2 r1 + r2
    for (int k = 0; k <= 2 * d; k++) a[k] = 0.0;
    if (w.mode == 1) {
      const double *l = w.trace ? w.r1 : w.q1, *qd = w.trace ? w.r2 : w.q2;
      for (int k = 0; k <= d; k++) a[k] += 2.0 * l[k];
      for (int k = 0; k <= 2 * d; k++) a[k] += qd[k];
    } else {
      for (int k = 0; k <= d; k++) b[k] = w.q1[k] + (k == 0 ? 1.0 : 0.0);
      poly_mul(b, d, b, d, a);
      for (int k = 0; k <= 2 * d; k++) a[k] += (1.0 - w.s) * w.q2[k];
    }
    deg = 2 * d - 1;
    poly_derivative(a, 2 * d, g);
  } else {
    // A, I exchange: N / Dt, stationary where N' Dt - N Dt' = 0
    double *N = w.pN, *Dt = w.pD, *dN = w.pdN, *dD = w.pdD;
    for (int k = 0; k <= d; k++) b[k] = w.q1[k] + (k == 0 ? 1.0 : 0.0);
    poly_mul(b, d, w.r1, d, N);
    for (int k = 0; k <= 2 * d; k++) N[k] = 2.0 * N[k] + (1.0 - w.s) * w.r2[k] - w.w * w.q2[k];
    poly_mul(b, d, b, d, Dt);
    for (int k = 0; k <= 2 * d; k++) Dt[k] += (1.0 - w.s) * w.q2[k];
    poly_derivative(N, 2 * d, dN);
    poly_derivative(Dt, 2 * d, dD);
    poly_mul(dN, 2 * d - 1, Dt, 2 * d, g);
    poly_mul(N, 2 * d, dD, 2 * d - 1, a);
    deg = 4 * d - 1;
    for (int k = 0; k <= deg; k++) g[k] -= a[k];
  }
  int count = real_roots(g, deg, w.deriv, w.roots1, w.roots2, cand);
  cand[count++] = -1.0;
  cand[count++] = 1.0;
  return count;
}

// The best gain of one move for the run at z; on a gain above the
// tolerance, z_new (nvars) holds the new point.
double best_move(Work &w, const RowModel &m, const Moves &mv, int k, const double *z,
                 double *z_new) {
  SEXP cs = VECTOR_ELT(mv.cols, k);
  const int *J = INTEGER(cs);
  int nj = (int)XLENGTH(cs);
  int v1 = mv.var1[k], v2 = mv.var2[k];
  memcpy(w.zt, z, sizeof(double) * w.nvars);
  if (nj == 0) return 0.0;
  SEXP ms = VECTOR_ELT(mv.monos, k);
  const int *monos = INTEGER(ms);
  int nm = (int)XLENGTH(ms);
  for (int q = 0; q < nm; q++) w.phi_old[q] = monomial(m, monos[q], z);
  for (int a = 0; a < nj; a++) w.pos[J[a]] = a;
  if (mv.type[k] == 0) {
    int d = mv.degree[k];
    if (d < 1) return 0.0;
    double lo, hi;
    line_interval(mv, z, w.nvars, v1, v2, &lo, &hi);
    if (hi - lo <= 1e-12) return 0.0;
    double c = 0.5 * (lo + hi), r = 0.5 * (hi - lo);
    for (int node = 0; node <= d; node++) {
      double t = c + r * w.nodes[d][node];
      w.zt[v1] = z[v1] + t;
      if (v2 >= 0) w.zt[v2] = z[v2] - t;
      delta_on_J(m, monos, nm, w.phi_old, w.zt, w.pos, nj, w.rows + (size_t)node * nj);
    }
    const double *Vinv = w.vinv[d];
    for (int j = 0; j <= d; j++) {
      double *e = w.E + (size_t)j * nj;
      for (int a = 0; a < nj; a++) {
        double s = 0.0;
        for (int node = 0; node <= d; node++)
          s += Vinv[j * (d + 1) + node] * w.rows[(size_t)node * nj + a];
        e[a] = s;
      }
    }
    move_polynomials(w, J, nj, d);
    double tau0 = -c / r;
    double current = objective_at(w, d, tau0);
    // the exact maximum: the ends of the interval and every stationary point
    int count = stationary_points(w, d, w.cand);
    double best = current, best_tau = tau0;
    for (int q = 0; q < count; q++) {
      double f = objective_at(w, d, w.cand[q]);
      if (f > best) { best = f; best_tau = w.cand[q]; }
    }
    double t = fmin(fmax(c + r * best_tau, lo), hi);
    memcpy(z_new, z, sizeof(double) * w.nvars);
    z_new[v1] = fmin(fmax(z[v1] + t, mv.lo[v1]), mv.hi[v1]);
    if (v2 >= 0) z_new[v2] = fmin(fmax(z[v2] - t, mv.lo[v2]), mv.hi[v2]);
    return gain(w, best, current);
  }
  // discrete values or categorical levels: each in turn
  double current = objective(w, 0.0, 0.0, 0.0, 0.0);
  double best_gain = 0.0;
  int count;
  const double *vals = nullptr;
  if (mv.type[k] == 1) {
    SEXP vs = VECTOR_ELT(mv.values, k);
    vals = REAL(vs);
    count = (int)XLENGTH(vs);
  } else {
    count = m.levels[v1];
  }
  for (int c = 0; c < count; c++) {
    double value = vals ? vals[c] : (double)(c + 1);
    if (value == z[v1]) continue;
    w.zt[v1] = value;
    if (vals && !point_feasible(mv, w.zt, w.nvars)) continue;
    delta_on_J(m, monos, nm, w.phi_old, w.zt, w.pos, nj, w.E);
    double q1 = 0.0, r1 = 0.0;
    for (int a = 0; a < nj; a++) { q1 += w.g[J[a]] * w.E[a]; if (w.trace) r1 += w.g2[J[a]] * w.E[a]; }
    double q2 = sub_form(w.Minv, w.p, J, nj, w.E, w.E);
    double r2 = w.trace ? sub_form(w.P, w.p, J, nj, w.E, w.E) : 0.0;
    double gval = gain(w, objective(w, q1, q2, r1, r2), current);
    if (gval > best_gain) {
      best_gain = gval;
      memcpy(z_new, w.zt, sizeof(double) * w.nvars);
    }
  }
  return best_gain;
}

// x_o, g = M^-1 x_o, s and (A, I) g2 = P x_o, w for the point z.
void load_run(Work &w, const RowModel &m, const double *z) {
  eval_row(m, z, w.xo);
  sym_times(w.Minv, w.xo, w.g, w.p);
  w.s = dot(w.xo, w.g, w.p);
  if (w.trace) {
    sym_times(w.P, w.xo, w.g2, w.p);
    w.w = dot(w.xo, w.g2, w.p);
  }
}

// Replaces the run x_o by x_n: M^-1 + U D U' with U = [b1 b2],
// b1 = M^-1 x_n, b2 = M1^-1 x_o, and P = M^-1 W M^-1 follows by
// P + U D Q' + Q D U' + U D (U'W U) D U', Q = M^-1 W U (old M^-1). The new
// run's g = M^-1 x_n and g2 = P x_n follow from these terms in O(p).
bool replace_run(Work &w, const double *xn, double *buf) {
  int p = w.p;
  double *b1 = buf, *b2 = buf + p, *q1 = buf + 4 * p, *q2 = buf + 5 * p;
  sym_times(w.Minv, xn, b1, p);
  double c1 = 1.0 + dot(xn, b1, p);
  // b2 = (M^-1 - b1 b1'/c1) x_o = g - (b1'x_o / c1) b1
  double f = dot(b1, w.xo, p) / c1;
  for (int i = 0; i < p; i++) b2[i] = w.g[i] - f * b1[i];
  double c2 = 1.0 - dot(w.xo, b2, p);
  if (!(c1 > 0) || !(c2 > 1e-12)) return false;
  double d1 = -1.0 / c1, d2 = 1.0 / c2;
  double dP[4] = {0.0, 0.0, 0.0, 0.0};
  if (w.trace) {
    // With P = M^-1 W M^-1: q1 = M^-1 W b1 = P x_n, q2 = M^-1 W b2 = g2 - f q1,
    // and the forms b'W b from P's products with x_n and x_o.
    sym_times(w.P, xn, q1, p);
    for (int i = 0; i < p; i++) q2[i] = w.g2[i] - f * q1[i];
    double s11 = dot(xn, q1, p), xo_q1 = dot(w.xo, q1, p);
    double s12 = dot(xn, w.g2, p) - f * s11;
    double s22 = w.w - 2.0 * f * xo_q1 + f * f * s11;
    // P + U D Q' + Q D U' + U (D U'W U D) U'
    double e11 = d1 * s11 * d1, e12 = d1 * s12 * d2, e22 = d2 * s22 * d2;
    for (int j = 0; j < p; j++) {
      double *col = w.P + (size_t)j * p;
      double a1 = d1 * q1[j] + e11 * b1[j] + e12 * b2[j];
      double a2 = d2 * q2[j] + e12 * b1[j] + e22 * b2[j];
      double a3 = d1 * b1[j], a4 = d2 * b2[j];
      for (int i = 0; i < p; i++) col[i] += a1 * b1[i] + a2 * b2[i] + a3 * q1[i] + a4 * q2[i];
    }
    w.trace_value += d1 * s11 + d2 * s22;
    // the coefficients of P_new x_n - P x_n on b1, b2, q1, q2
    double n1 = dot(b1, xn, p), n2 = dot(b2, xn, p), m1 = dot(q1, xn, p), m2 = dot(q2, xn, p);
    dP[0] = d1 * m1 + e11 * n1 + e12 * n2;
    dP[1] = d2 * m2 + e12 * n1 + e22 * n2;
    dP[2] = d1 * n1;
    dP[3] = d2 * n2;
  }
  for (int j = 0; j < p; j++) {
    double *col = w.Minv + (size_t)j * p;
    double a1 = d1 * b1[j], a2 = d2 * b2[j];
    for (int i = 0; i < p; i++) col[i] += a1 * b1[i] + a2 * b2[i];
  }
  // the new run's g = M_new^-1 x_n = b1 + d1 b1 (b1'x_n) + d2 b2 (b2'x_n)
  double k1 = 1.0 + d1 * dot(b1, xn, p), k2 = d2 * dot(b2, xn, p);
  memcpy(w.xo, xn, sizeof(double) * p);
  for (int i = 0; i < p; i++) w.g[i] = k1 * b1[i] + k2 * b2[i];
  w.s = dot(w.xo, w.g, p);
  if (w.trace) {
    for (int i = 0; i < p; i++)
      w.g2[i] = q1[i] + dP[0] * b1[i] + dP[1] * b2[i] + dP[2] * q1[i] + dP[3] * q2[i];
    w.w = dot(w.xo, w.g2, p);
  }
  return true;
}

}  // namespace

// coord_rows(Z, model): the n x p model rows of the points (rows of Z).
extern "C" SEXP coord_rows(SEXP Z, SEXP model) {
  MatrixShape zs = double_matrix_arg(Z, "Z");
  RowModel m = model_arg(model, zs.cols);
  points_arg(REAL(Z), zs.rows, m, "Z");
  checked_product((size_t)zs.rows, (size_t)m.p, "the model rows");
  double *z = (double *)R_alloc(zs.cols > 0 ? zs.cols : 1, sizeof(double));
  double *row = (double *)R_alloc(m.p, sizeof(double));
  SEXP out = Rf_protect(Rf_allocMatrix(REALSXP, zs.rows, m.p));
  double *X = REAL(out);
  const double *pz = REAL(Z);
  for (int i = 0; i < zs.rows; i++) {
    for (int v = 0; v < zs.cols; v++) z[v] = pz[at(i, v, zs.rows)];
    eval_row(m, z, row);
    for (int c = 0; c < m.p; c++) X[at(i, c, zs.rows)] = row[c];
  }
  Rf_unprotect(1);
  return out;
}

// coord_pass(Z, model, moves, Minv, P, W, opts): one pass over every run and
// every move. opts = (trace criterion 0/1, mode 0 exchange / 1 sensitivity,
// tolerance, grid points). The grid entry is checked but no longer read:
// the maximum along a move is found exactly. Returns list(Z, moves made, trace value).
extern "C" SEXP coord_pass(SEXP Z, SEXP model, SEXP moves, SEXP Minv, SEXP P, SEXP W,
                           SEXP opts) {
  MatrixShape zs = double_matrix_arg(Z, "Z");
  RowModel m = model_arg(model, zs.cols);
  points_arg(REAL(Z), zs.rows, m, "Z");
  Moves mv = moves_arg(moves, m);
  const double *o = real_vector(opts, "opts", 4);
  Work w;
  w.p = m.p;
  w.nvars = m.nvars;
  w.trace = o[0] != 0.0;
  w.mode = o[1] != 0.0;
  w.tol = o[2];
  if (!(w.tol >= 0.0 && w.tol < 1.0)) Rf_error("'opts' tolerance must be in [0, 1)");
  if (!(o[3] >= 3.0 && o[3] <= 100000.0)) Rf_error("'opts' grid must be in 3..100000");
  w.grid = (int)o[3];
  int p = m.p;
  size_t pp = checked_product((size_t)p, (size_t)p, "the inverse");
  const double *mi = square_matrix_arg(Minv, "Minv", p);
  finite_entries_arg(mi, (R_xlen_t)pp, "Minv", false);
  w.Minv = (double *)R_alloc(pp, sizeof(double));
  memcpy(w.Minv, mi, pp * sizeof(double));
  w.P = nullptr;
  w.W = nullptr;
  w.trace_value = 0.0;
  if (w.trace) {
    const double *pm = square_matrix_arg(P, "P", p);
    const double *wm = square_matrix_arg(W, "W", p);
    finite_entries_arg(pm, (R_xlen_t)pp, "P", false);
    finite_entries_arg(wm, (R_xlen_t)pp, "W", false);
    w.P = (double *)R_alloc(pp, sizeof(double));
    memcpy(w.P, pm, pp * sizeof(double));
    w.W = (double *)R_alloc(pp, sizeof(double));
    memcpy(w.W, wm, pp * sizeof(double));
    for (size_t k = 0; k < pp; k++) w.trace_value += w.W[k] * w.Minv[k];
  }
  int nv = m.nvars > 0 ? m.nvars : 1;
  w.xo = (double *)R_alloc(p, sizeof(double));
  w.g = (double *)R_alloc(p, sizeof(double));
  w.g2 = (double *)R_alloc(p, sizeof(double));
  w.row = (double *)R_alloc(p, sizeof(double));
  w.zt = (double *)R_alloc(nv, sizeof(double));
  w.E = (double *)R_alloc((size_t)(kMaxDegree + 1) * p, sizeof(double));
  w.Y = nullptr;
  w.q1 = (double *)R_alloc(2 * kMaxDegree + 1, sizeof(double));
  w.q2 = (double *)R_alloc(2 * kMaxDegree + 1, sizeof(double));
  w.r1 = (double *)R_alloc(2 * kMaxDegree + 1, sizeof(double));
  w.r2 = (double *)R_alloc(2 * kMaxDegree + 1, sizeof(double));
  w.rows = (double *)R_alloc((size_t)(kMaxDegree + 1) * p, sizeof(double));
  w.phi_old = (double *)R_alloc(m.nmono, sizeof(double));
  w.pos = (int *)R_alloc(p, sizeof(int));
  w.pa = (double *)R_alloc(kMaxPoly, sizeof(double));
  w.pb = (double *)R_alloc(kMaxPoly, sizeof(double));
  w.pg = (double *)R_alloc(kMaxPoly, sizeof(double));
  w.pN = (double *)R_alloc(kMaxPoly, sizeof(double));
  w.pD = (double *)R_alloc(kMaxPoly, sizeof(double));
  w.pdN = (double *)R_alloc(kMaxPoly, sizeof(double));
  w.pdD = (double *)R_alloc(kMaxPoly, sizeof(double));
  w.deriv = (double *)R_alloc((size_t)kMaxPoly * kMaxPoly, sizeof(double));
  w.roots1 = (double *)R_alloc(kMaxPoly + 2, sizeof(double));
  w.roots2 = (double *)R_alloc(kMaxPoly + 2, sizeof(double));
  w.cand = (double *)R_alloc(kMaxPoly + 2, sizeof(double));
  for (int d = 0; d <= kMaxDegree; d++) {
    w.vinv[d] = (double *)R_alloc((size_t)(d + 1) * (d + 1), sizeof(double));
    vandermonde_inverse(d, w.nodes[d], w.vinv[d]);
  }
  double *buf = (double *)R_alloc((size_t)7 * p, sizeof(double));
  double *z = (double *)R_alloc(nv, sizeof(double));
  double *z_new = (double *)R_alloc(nv, sizeof(double));
  double *xn = (double *)R_alloc(p, sizeof(double));

  SEXP out_z = Rf_protect(Rf_duplicate(Z));
  double *pz = REAL(out_z);
  int n = zs.rows, made = 0;
  for (int i = 0; i < n; i++) {
    if (i % 16 == 0) R_CheckUserInterrupt();
    for (int v = 0; v < m.nvars; v++) z[v] = pz[at(i, v, n)];
    load_run(w, m, z);
    for (int k = 0; k < mv.count; k++) {
      double gval = best_move(w, m, mv, k, z, z_new);
      if (!(gval > w.tol)) continue;
      if (w.mode == 0) {
        eval_row(m, z_new, xn);
        if (!replace_run(w, xn, buf)) continue;
        memcpy(z, z_new, sizeof(double) * m.nvars);
      } else {
        memcpy(z, z_new, sizeof(double) * m.nvars);
        load_run(w, m, z);
      }
      made++;
    }
    for (int v = 0; v < m.nvars; v++) pz[at(i, v, n)] = z[v];
  }
  SEXP out = Rf_protect(Rf_allocVector(VECSXP, 3));
  SET_VECTOR_ELT(out, 0, out_z);
  SET_VECTOR_ELT(out, 1, Rf_ScalarInteger(made));
  SET_VECTOR_ELT(out, 2, Rf_ScalarReal(w.trace_value));
  Rf_unprotect(2);
  return out;
}
