// A proven upper bound of a polynomial over boxes cut by linear
// inequalities: best-first branch and bound on tensor Bernstein
// coefficients. The largest coefficient of a polynomial in the Bernstein
// basis of a box bounds it there (range enclosure), and halving a box
// along one axis by de Casteljau's algorithm gives the coefficients of
// both halves, which converge to the polynomial's values as boxes shrink
// (Garloff 1986, "Convergent bounds for the range of multivariate
// polynomials", Interval Mathematics 1985, LNCS 212:37-56; Zettler and
// Garloff 1998, IEEE Trans. Autom. Control 43:425-431). The halving works
// one axis at a time on the tensor, O(n m) per box (m coefficients, degree
// n along the axis), so a box costs no new evaluation of the polynomial.
//
// A box cut by the inequalities G y <= h is bounded also through the
// Lagrangian relaxation d(y) + lambda'(h - G y), lambda >= 0, whose
// coefficients are d's plus an affine term at the control points: with
// lambda the constraints' multipliers at a boundary maximum the bound
// closes quadratically instead of linearly. Every lambda >= 0 is valid;
// each cutting row's multiplier in turn minimises the relaxed bound (a
// convex, piecewise linear function of it), and the smaller of the plain
// and the relaxed bound is kept.
//
// Rounding: the root coefficients carry the margin given by the caller;
// each halving adds at most n eps max|b| (convex combinations), and the
// affine term is added with its own margin. The corner coefficients are
// the polynomial's values at the box's corners: the feasible ones give the
// largest value found.
#include <math.h>
#include <string.h>
#include <float.h>
#include <time.h>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "quorvel.h"

namespace {

struct Problem {
  int k, m, r, nroots;
  const int *n;            // degree per axis
  const int *stride;       // stride of each axis in the tensor (axis 1 fastest)
  const double *G;         // r x k
  const double *rhs;       // r x nroots
  const double *margin;    // per root
  const double *root_abs;  // max |coefficient| per root
  const double *width0;    // k x nroots: the root boxes' widths
  int nmax;
};

struct Pool {
  int cap, used_top, nfree;
  double *coef, *lo, *hi, *ub;
  int *root, *depth, *free_slots, *heap, nheap;
};

struct Best {
  double value;
  int root;
  double *point;  // k
};

double seconds_now() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return (double)ts.tv_sec + 1e-9 * (double)ts.tv_nsec;
}

void heap_push(Pool *P, int slot) {
  int i = P->nheap++;
  P->heap[i] = slot;
  while (i > 0) {
    int parent = (i - 1) / 2;
    if (P->ub[P->heap[parent]] >= P->ub[P->heap[i]]) break;
    int t = P->heap[parent];
    P->heap[parent] = P->heap[i];
    P->heap[i] = t;
    i = parent;
  }
}

int heap_pop(Pool *P) {
  int top = P->heap[0];
  P->heap[0] = P->heap[--P->nheap];
  int i = 0;
  for (;;) {
    int l = 2 * i + 1, r = l + 1, big = i;
    if (l < P->nheap && P->ub[P->heap[l]] > P->ub[P->heap[big]]) big = l;
    if (r < P->nheap && P->ub[P->heap[r]] > P->ub[P->heap[big]]) big = r;
    if (big == i) break;
    int t = P->heap[big];
    P->heap[big] = P->heap[i];
    P->heap[i] = t;
    i = big;
  }
  return top;
}

int take_slot(Pool *P) {
  if (P->nfree > 0) return P->free_slots[--P->nfree];
  if (P->used_top < P->cap) return P->used_top++;
  return -1;
}

void release_slot(Pool *P, int slot) { P->free_slots[P->nfree++] = slot; }

// Queues the box whose coefficients are in `slot` already by its bound.
void queue_box(Pool *P, int slot, const double *lo, const double *hi, int k, double ub,
               int root, int depth) {
  memcpy(P->lo + (size_t)slot * k, lo, (size_t)k * sizeof(double));
  memcpy(P->hi + (size_t)slot * k, hi, (size_t)k * sizeof(double));
  P->ub[slot] = ub;
  P->root[slot] = root;
  P->depth[slot] = depth;
  heap_push(P, slot);
}

// Stores a box and queues it by its bound; false when the pool is full.
bool store_box(Pool *P, const double *b, const double *lo, const double *hi, int m, int k,
               double ub, int root, int depth) {
  int slot = take_slot(P);
  if (slot < 0) return false;
  memcpy(P->coef + (size_t)slot * m, b, (size_t)m * sizeof(double));
  queue_box(P, slot, lo, hi, k, ub, root, depth);
  return true;
}

// Whether the box meets the polytope (min over the box of g'y <= h, with
// room for rounding; a box kept wrongly only loosens the bound), and
// whether some row cuts it (max over the box of g'y > h).
void box_position(const Problem *pr, const double *lo, const double *hi, int root, bool *meets,
                  bool *cut, bool *cutting) {
  *meets = true;
  *cut = false;
  for (int s = 0; s < pr->r; s++) {
    double lowest = 0, highest = 0, size = fabs(pr->rhs[s + (size_t)pr->r * root]);
    for (int j = 0; j < pr->k; j++) {
      double g = pr->G[s + (size_t)pr->r * j];
      lowest += g > 0 ? g * lo[j] : g * hi[j];
      highest += g > 0 ? g * hi[j] : g * lo[j];
      size += fabs(g) * fmax(fabs(lo[j]), fabs(hi[j]));
    }
    double h = pr->rhs[s + (size_t)pr->r * root];
    if (lowest - h > 1e-9 * size) *meets = false;
    cutting[s] = highest > h;
    if (cutting[s]) *cut = true;
  }
}

// The largest of the m coefficients b and the largest of their sizes, in
// independent lanes (the maximum does not depend on the order it is taken
// in; one chain of comparisons would wait on each in turn), two to a
// vector register where SSE2 is there (every x86-64 processor).
inline void coefficient_range(const double *b, int m, double *top, double *biggest) {
  double t = -INFINITY, a = 0;
  int i = 0;
#if defined(__SSE2__)
  const __m128d sign = _mm_set1_pd(-0.0);
  __m128d t0 = _mm_set1_pd(-INFINITY), t1 = t0, t2 = t0, t3 = t0;
  __m128d a0 = _mm_setzero_pd(), a1 = a0, a2 = a0, a3 = a0;
  for (; i + 8 <= m; i += 8) {
    const __m128d v0 = _mm_loadu_pd(b + i), v1 = _mm_loadu_pd(b + i + 2);
    const __m128d v2 = _mm_loadu_pd(b + i + 4), v3 = _mm_loadu_pd(b + i + 6);
    t0 = _mm_max_pd(t0, v0);
    t1 = _mm_max_pd(t1, v1);
    t2 = _mm_max_pd(t2, v2);
    t3 = _mm_max_pd(t3, v3);
    a0 = _mm_max_pd(a0, _mm_andnot_pd(sign, v0));
    a1 = _mm_max_pd(a1, _mm_andnot_pd(sign, v1));
    a2 = _mm_max_pd(a2, _mm_andnot_pd(sign, v2));
    a3 = _mm_max_pd(a3, _mm_andnot_pd(sign, v3));
  }
  double lanes[4];
  _mm_storeu_pd(lanes, _mm_max_pd(_mm_max_pd(t0, t1), _mm_max_pd(t2, t3)));
  _mm_storeu_pd(lanes + 2, _mm_max_pd(_mm_max_pd(a0, a1), _mm_max_pd(a2, a3)));
  t = lanes[0] > lanes[1] ? lanes[0] : lanes[1];
  a = lanes[2] > lanes[3] ? lanes[2] : lanes[3];
#endif
  double t0s = t, t1s = -INFINITY, a0s = a, a1s = 0;
  for (; i + 2 <= m; i += 2) {
    t0s = b[i] > t0s ? b[i] : t0s;
    t1s = b[i + 1] > t1s ? b[i + 1] : t1s;
    a0s = fabs(b[i]) > a0s ? fabs(b[i]) : a0s;
    a1s = fabs(b[i + 1]) > a1s ? fabs(b[i + 1]) : a1s;
  }
  for (; i < m; i++) {
    t0s = b[i] > t0s ? b[i] : t0s;
    a0s = fabs(b[i]) > a0s ? fabs(b[i]) : a0s;
  }
  *top = t0s > t1s ? t0s : t1s;
  *biggest = a0s > a1s ? a0s : a1s;
}

// The bound of one box (coefficients b), and its feasible corners offered
// as the largest value found. `lin` is scratch of (r + 1) m doubles,
// `grad`, `lambda`, `idx` and `keep` of k, r, k and m.
double box_bound(const Problem *pr, const double *b, const double *lo, const double *hi,
                 int root, int depth, const bool *cutting, bool cut, double *lin,
                 double *grad, double *lambda, int *idx, int *keep, Best *best) {
  const int k = pr->k, m = pr->m;
  double top, biggest;
  coefficient_range(b, m, &top, &biggest);
  // the corners: index 0 or n_j along each axis
  for (int c = 0; c < (1 << k) && k < 30; c++) {
    size_t at = 0;
    for (int j = 0; j < k; j++)
      if (c & (1 << j)) at += (size_t)pr->n[j] * pr->stride[j];
    if (b[at] <= best->value) continue;
    bool ok = true;
    for (int s = 0; s < pr->r && ok; s++) {
      double gy = 0, size = fabs(pr->rhs[s + (size_t)pr->r * root]);
      for (int j = 0; j < k; j++) {
        double term = pr->G[s + (size_t)pr->r * j] * ((c & (1 << j)) ? hi[j] : lo[j]);
        gy += term;
        size += fabs(term);
      }
      // feasible up to rounding, relative to the row's size
      if (gy - pr->rhs[s + (size_t)pr->r * root] > 1e-12 * size) ok = false;
    }
    if (!ok) continue;
    best->value = b[at];
    best->root = root;
    for (int j = 0; j < k; j++) best->point[j] = (c & (1 << j)) ? hi[j] : lo[j];
  }
  double margin = pr->margin[root] +
                  4.0 * (depth + 1) * (pr->nmax + 1) * DBL_EPSILON * pr->root_abs[root];
  if (!cut) return top + margin;
  // the affine terms h_s - g_s'y at the control points y = lo + w i / n,
  // one block of m per cutting row, and the sum so far in `total`
  double *total = lin + (size_t)pr->r * m;
  for (int i = 0; i < m; i++) total[i] = b[i];
  double extra = 0;
  for (int s = 0; s < pr->r; s++) {
    lambda[s] = 0;
    if (!cutting[s]) continue;
    double *l = lin + (size_t)s * m, h = pr->rhs[s + (size_t)pr->r * root], size = fabs(h);
    for (int j = 0; j < k; j++) {
      grad[j] = pr->G[s + (size_t)pr->r * j];
      size += fabs(grad[j]) * fmax(fabs(lo[j]), fabs(hi[j]));
    }
    for (int j = 0; j < k; j++) idx[j] = 0;
    for (int i = 0; i < m; i++) {
      double v = h;
      for (int j = 0; j < k; j++) v -= grad[j] * (lo[j] + (hi[j] - lo[j]) * idx[j] / pr->n[j]);
      l[i] = v;
      for (int j = 0; j < k; j++) {
        if (++idx[j] <= pr->n[j]) break;
        idx[j] = 0;
      }
    }
    // the multiplier: the minimum over lambda >= 0 of the convex, piecewise
    // linear max_i (total_i + lambda l_i), by bisection on the slope of the
    // active line
    double lam_lo = 0, lam_hi = 0, slope;
    int active = 0;
    double fmax_v = -INFINITY;
    for (int i = 0; i < m; i++)
      if (total[i] > fmax_v || (total[i] == fmax_v && l[i] > l[active])) {
        fmax_v = total[i];
        active = i;
      }
    slope = l[active];
    if (slope < 0) {
      lam_hi = fabs(top) > 0 ? fabs(top) / size : 1;
      for (int t = 0; t < 60; t++) {
        double f = -INFINITY;
        int a2 = 0;
        for (int i = 0; i < m; i++) {
          double v = total[i] + lam_hi * l[i];
          if (v > f || (v == f && l[i] > l[a2])) {
            f = v;
            a2 = i;
          }
        }
        if (l[a2] >= 0) break;
        lam_lo = lam_hi;
        lam_hi *= 2;
      }
      // bisection; after a few steps only the lines that can be the largest
      // somewhere in the bracket are kept (a line below the largest of the
      // lines' minima over the bracket at both its ends never is)
      int nkeep = m;
      for (int i = 0; i < m; i++) keep[i] = i;
      for (int t = 0; t < 40; t++) {
        if (t == 8) {
          double floor_v = -INFINITY;
          for (int i = 0; i < m; i++)
            floor_v = fmax(floor_v, fmin(total[i] + lam_lo * l[i], total[i] + lam_hi * l[i]));
          nkeep = 0;
          for (int i = 0; i < m; i++)
            if (fmax(total[i] + lam_lo * l[i], total[i] + lam_hi * l[i]) >= floor_v) keep[nkeep++] = i;
        }
        double mid = 0.5 * (lam_lo + lam_hi), f = -INFINITY;
        int a2 = keep[0];
        for (int q = 0; q < nkeep; q++) {
          const int i = keep[q];
          double v = total[i] + mid * l[i];
          if (v > f || (v == f && l[i] > l[a2])) {
            f = v;
            a2 = i;
          }
        }
        if (l[a2] < 0) lam_lo = mid;
        else lam_hi = mid;
      }
      // both ends are valid multipliers: keep the better
      double f_lo = -INFINITY, f_hi = -INFINITY;
      for (int q = 0; q < nkeep; q++) {
        const int i = keep[q];
        f_lo = fmax(f_lo, total[i] + lam_lo * l[i]);
        f_hi = fmax(f_hi, total[i] + lam_hi * l[i]);
      }
      lambda[s] = f_lo <= f_hi ? lam_lo : lam_hi;
    }
    if (lambda[s] > 0) {
      for (int i = 0; i < m; i++) total[i] += lambda[s] * l[i];
      // rounding of the affine term at the control points and of the sums
      extra += 8.0 * (k + 2) * DBL_EPSILON * lambda[s] * size;
    }
  }
  double relaxed = -INFINITY, total_abs = 0;
  for (int i = 0; i < m; i++) {
    relaxed = fmax(relaxed, total[i]);
    total_abs = fmax(total_abs, fabs(total[i]));
  }
  extra += 4.0 * (pr->r + 1) * DBL_EPSILON * (biggest + total_abs);
  return fmin(top, relaxed + extra) + margin;
}

// out = (a + b) / 2 entry by entry (out may be a), four at a time, which
// the compiler turns into vector instructions.
inline void mean_rows(double *out, const double *a, const double *b, int len) {
  int i = 0;
  for (; i + 4 <= len; i += 4) {
    const double x0 = 0.5 * (a[i] + b[i]), x1 = 0.5 * (a[i + 1] + b[i + 1]);
    const double x2 = 0.5 * (a[i + 2] + b[i + 2]), x3 = 0.5 * (a[i + 3] + b[i + 3]);
    out[i] = x0;
    out[i + 1] = x1;
    out[i + 2] = x2;
    out[i + 3] = x3;
  }
  for (; i < len; i++) out[i] = 0.5 * (a[i] + b[i]);
}

// Halves the tensor b at the midpoint of `axis` by de Casteljau's
// algorithm into left and right. Along the first axis the fibers are
// contiguous and taken one at a time; along the others the st fibers of a
// block lie side by side, and each step of the algorithm is taken on all
// of them at once, row by row (the same operations on each entry, in the
// same order as one fiber at a time: the same numbers).
void halve(const Problem *pr, const double *b, int axis, double *left, double *right) {
  const int n = pr->n[axis], st = pr->stride[axis], m = pr->m;
  const int block = st * (n + 1);
  if (st > 1) {
    // the right half is the working rows: row n - level is final after
    // step `level`, and row 0 after it is row `level` of the left half
    for (int base = 0; base < m; base += block) {
      const double *src = b + base;
      double *L = left + base, *R = right + base;
      memcpy(L, src, (size_t)st * sizeof(double));
      memcpy(R + (size_t)n * st, src + (size_t)n * st, (size_t)st * sizeof(double));
      for (int i = 0; i < n; i++) {
        double *row = R + (size_t)i * st;
        const double *here = src + (size_t)i * st, *next = here + st;
        mean_rows(row, here, next, st);
      }
      memcpy(L + st, R, (size_t)st * sizeof(double));
      for (int level = 2; level <= n; level++) {
        for (int i = 0; i + level <= n; i++) {
          double *row = R + (size_t)i * st;
          const double *next = R + (size_t)(i + 1) * st;
          mean_rows(row, row, next, st);
        }
        memcpy(L + (size_t)level * st, R, (size_t)st * sizeof(double));
      }
    }
    return;
  }
  // along the first axis (st = 1) each block of n + 1 entries is one
  // fiber, worked in place in the right half
  for (int base = 0; base < m; base += block) {
    double *f = right + base;
    memcpy(f, b + base, (size_t)block * sizeof(double));
    left[base] = f[0];
    for (int level = 1; level <= n; level++) {
      for (int i = 0; i + level <= n; i++) f[i] = 0.5 * (f[i] + f[i + 1]);
      left[base + level] = f[0];
    }
  }
}

}  // namespace

// bernstein_bound(coef, lo, hi, degree, G, rhs, margin, control): coef is
// m x nroots, the tensor Bernstein coefficients of the polynomial on each
// root box (axis 1 fastest); lo, hi nroots x k the root boxes; degree the k
// degrees (m = prod(degree + 1)); G r x k and rhs r x nroots the
// inequalities G y <= rhs of each root; margin the rounding margin of each
// root's coefficients; control = c(known, target, rel_tol, seconds,
// max_boxes). Boxes are refined best first until every box's bound is at
// most max(target, largest found (1 + rel_tol)), the time is out or the
// pool of max_boxes boxes is full. Returns c(upper, largest found, root of
// that point (0 if none), boxes bounded, point (k)).
extern "C" SEXP bernstein_bound(SEXP coef, SEXP lo, SEXP hi, SEXP degree, SEXP G, SEXP rhs,
                                SEXP margin, SEXP control) {
  MatrixShape cs = double_matrix_arg(coef, "coef");
  const int m = cs.rows, nroots = cs.cols;
  MatrixShape ls = double_matrix_arg(lo, "lo", nroots, -1);
  const int k = ls.cols;
  double_matrix_arg(hi, "hi", nroots, k);
  if (k < 1 || k > 20) Rf_error("'lo' must have between 1 and 20 columns, not %d", k);
  const int *deg = int_vector_arg(degree, "degree", k);
  double total = 1;
  for (int j = 0; j < k; j++) {
    if (deg[j] == NA_INTEGER || deg[j] < 1 || deg[j] > 64)
      Rf_error("'degree' must hold integers from 1 to 64");
    total *= deg[j] + 1;
  }
  if (total != (double)m)
    Rf_error("'coef' must have prod(degree + 1) = %.0f rows, not %d", total, m);
  MatrixShape gs = double_matrix_arg(G, "G", -1, k);
  const int r = gs.rows;
  double_matrix_arg(rhs, "rhs", r, nroots);
  const double *mar = double_vector_arg(margin, "margin", nroots);
  const double *ctl = double_vector_arg(control, "control", 5);
  finite_matrix_arg(coef, "coef");
  finite_matrix_arg(lo, "lo");
  finite_matrix_arg(hi, "hi");
  finite_matrix_arg(G, "G");
  finite_matrix_arg(rhs, "rhs");
  finite_entries_arg(mar, nroots, "margin", false);
  if (ISNAN(ctl[0]) || ISNAN(ctl[1]) || !R_FINITE(ctl[2]) || ctl[2] < 0 || ISNAN(ctl[3]) ||
      ctl[3] < 0 || !R_FINITE(ctl[4]) || ctl[4] < 1)
    Rf_error("'control' must be c(known, target, rel_tol >= 0, seconds >= 0, max_boxes >= 1)");
  const double *LO = REAL(lo), *HI = REAL(hi);
  for (int i = 0; i < nroots; i++) {
    if (mar[i] < 0) Rf_error("'margin' must not be negative");
    for (int j = 0; j < k; j++)
      if (!(HI[i + (size_t)nroots * j] >= LO[i + (size_t)nroots * j]))
        Rf_error("'hi' must be at least 'lo' (row %d, column %d)", i + 1, j + 1);
  }
  // at most 256 MB of coefficients
  double cap_d = fmin(ctl[4], 3.2e7 / (double)m);
  if (cap_d < nroots + 2) cap_d = nroots + 2;
  const int cap = (int)cap_d;
  checked_product((size_t)cap, (size_t)m, "the pool of boxes");

  int *stride = (int *)R_alloc(k, sizeof(int));
  int nmax = 0;
  for (int j = 0; j < k; j++) {
    stride[j] = j == 0 ? 1 : stride[j - 1] * (deg[j - 1] + 1);
    if (deg[j] > nmax) nmax = deg[j];
  }
  double *root_abs = (double *)R_alloc(nroots > 0 ? nroots : 1, sizeof(double));
  double *width0 = (double *)R_alloc((size_t)k * (nroots > 0 ? nroots : 1), sizeof(double));
  const double *C = REAL(coef);
  for (int i = 0; i < nroots; i++) {
    double a = 0;
    for (int t = 0; t < m; t++) a = fmax(a, fabs(C[t + (size_t)m * i]));
    root_abs[i] = a;
    for (int j = 0; j < k; j++)
      width0[j + (size_t)k * i] = HI[i + (size_t)nroots * j] - LO[i + (size_t)nroots * j];
  }
  Problem pr = {k, m, r, nroots, deg, stride, REAL(G), REAL(rhs), mar, root_abs, width0, nmax};

  Pool P;
  P.cap = cap;
  P.used_top = 0;
  P.nfree = 0;
  P.nheap = 0;
  P.coef = (double *)R_alloc((size_t)cap * m, sizeof(double));
  P.lo = (double *)R_alloc((size_t)cap * k, sizeof(double));
  P.hi = (double *)R_alloc((size_t)cap * k, sizeof(double));
  P.ub = (double *)R_alloc(cap, sizeof(double));
  P.root = (int *)R_alloc(cap, sizeof(int));
  P.depth = (int *)R_alloc(cap, sizeof(int));
  P.free_slots = (int *)R_alloc(cap, sizeof(int));
  P.heap = (int *)R_alloc(cap, sizeof(int));
  double *left = (double *)R_alloc((size_t)2 * m, sizeof(double));
  double *right = left + m;
  double *lin = (double *)R_alloc((size_t)(r + 1) * m, sizeof(double));
  double *grad = (double *)R_alloc(k, sizeof(double));
  double *lambda = (double *)R_alloc(r > 0 ? r : 1, sizeof(double));
  bool *cutting = (bool *)R_alloc(r > 0 ? r : 1, sizeof(bool));
  int *idx = (int *)R_alloc(k, sizeof(int));
  int *keep = (int *)R_alloc(m, sizeof(int));
  double *lo2 = (double *)R_alloc((size_t)4 * k, sizeof(double));
  double *hi1 = lo2 + k, *clo = lo2 + 2 * k, *chi = lo2 + 3 * k;
  double *point = (double *)R_alloc(k, sizeof(double));
  for (int j = 0; j < k; j++) point[j] = NA_REAL;
  Best best = {ctl[0], -1, point};
  const double target = ctl[1], rel_tol = ctl[2], seconds = ctl[3];
  const double started = seconds_now();

  double settled = -INFINITY, unresolved = -INFINITY;
  double boxes = 0;
  // the threshold below which a box is settled
#define THRESHOLD() \
  (R_FINITE(best.value) ? fmax(target, best.value + rel_tol * fabs(best.value)) : target)
  for (int i = 0; i < nroots; i++) {
    for (int j = 0; j < k; j++) {
      clo[j] = LO[i + (size_t)nroots * j];
      chi[j] = HI[i + (size_t)nroots * j];
    }
    bool meets, cut;
    box_position(&pr, clo, chi, i, &meets, &cut, cutting);
    if (!meets) continue;
    const double *b = C + (size_t)m * i;
    double ub = box_bound(&pr, b, clo, chi, i, 0, cutting, cut, lin, grad, lambda, idx, keep,
                          &best);
    boxes++;
    if (!store_box(&P, b, clo, chi, m, k, ub, i, 0)) unresolved = fmax(unresolved, ub);
  }
  int count = 0;
  while (P.nheap > 0) {
    const double limit = THRESHOLD();
    if (P.ub[P.heap[0]] <= limit) {
      // every box left is settled: the largest bound among them counts
      settled = fmax(settled, P.ub[P.heap[0]]);
      P.nheap = 0;
      break;
    }
    if (unresolved > -INFINITY) break;
    // a value above the target found: the target cannot be proven
    if (R_FINITE(target) && best.value > target) break;
    if (++count % 32 == 0) {
      R_CheckUserInterrupt();
      if (seconds_now() - started > seconds) break;
    }
    const int slot = heap_pop(&P);
    const double *b = P.coef + (size_t)slot * m;
    const double *blo = P.lo + (size_t)slot * k, *bhi = P.hi + (size_t)slot * k;
    const int root = P.root[slot], depth = P.depth[slot] + 1;
    // split along the axis widest relative to the root's width over the degree
    int axis = 0;
    double widest = -1;
    for (int j = 0; j < k; j++) {
      double w0 = width0[j + (size_t)k * root];
      double rel = w0 > 0 ? (bhi[j] - blo[j]) / (w0 / deg[j]) : 0;
      if (rel > widest) {
        widest = rel;
        axis = j;
      }
    }
    if (!(bhi[axis] > blo[axis])) {
      // a single point: its bound stands
      unresolved = fmax(unresolved, P.ub[slot]);
      break;
    }
    // the halves go straight into two free slots of the pool (no copy
    // when they are kept); with fewer than two free, into scratch, from
    // which a kept half is copied into the parent's slot
    int slot_l = take_slot(&P), slot_r = slot_l >= 0 ? take_slot(&P) : -1;
    if (slot_l >= 0 && slot_r < 0) {
      release_slot(&P, slot_l);
      slot_l = -1;
    }
    double *half_l = slot_l >= 0 ? P.coef + (size_t)slot_l * m : left;
    double *half_r = slot_r >= 0 ? P.coef + (size_t)slot_r * m : right;
    halve(&pr, b, axis, half_l, half_r);
    const double mid = 0.5 * (blo[axis] + bhi[axis]);
    memcpy(clo, blo, (size_t)k * sizeof(double));
    memcpy(hi1, bhi, (size_t)k * sizeof(double));
    memcpy(lo2, blo, (size_t)k * sizeof(double));
    memcpy(chi, bhi, (size_t)k * sizeof(double));
    hi1[axis] = mid;
    lo2[axis] = mid;
    release_slot(&P, slot);
    for (int child = 0; child < 2; child++) {
      const double *cb = child == 0 ? half_l : half_r;
      const int held = child == 0 ? slot_l : slot_r;
      const double *xlo = child == 0 ? clo : lo2;
      const double *xhi = child == 0 ? hi1 : chi;
      bool meets, cut;
      box_position(&pr, xlo, xhi, root, &meets, &cut, cutting);
      if (!meets) {
        if (held >= 0) release_slot(&P, held);
        continue;
      }
      double ub = box_bound(&pr, cb, xlo, xhi, root, depth, cutting, cut, lin, grad, lambda,
                            idx, keep, &best);
      boxes++;
      if (ub <= THRESHOLD()) {
        settled = fmax(settled, ub);
        if (held >= 0) release_slot(&P, held);
        continue;
      }
      if (held >= 0) {
        queue_box(&P, held, xlo, xhi, k, ub, root, depth);
        continue;
      }
      // in scratch: the first child's slot is the parent's, so the pool
      // fills only on the second
      if (!store_box(&P, cb, xlo, xhi, m, k, ub, root, depth))
        unresolved = fmax(unresolved, ub);
    }
  }
#undef THRESHOLD
  double upper = fmax(settled, unresolved);
  if (P.nheap > 0) upper = fmax(upper, P.ub[P.heap[0]]);
  SEXP out = PROTECT(Rf_allocVector(REALSXP, 4 + k));
  double *o = REAL(out);
  o[0] = upper;
  o[1] = best.root >= 0 ? best.value : NA_REAL;
  o[2] = best.root + 1;
  o[3] = boxes;
  for (int j = 0; j < k; j++) o[4 + j] = point[j];
  UNPROTECT(1);
  return out;
}
