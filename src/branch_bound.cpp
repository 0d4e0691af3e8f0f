// Exact D-, A- and I-optimal designs proven optimal by branch and bound.
//
// An exact design gives n_k runs to candidate k, sum n_k = n. A node of the
// tree fixes integer bounds l_k <= n_k <= u_k; its relaxation is the
// approximate design problem over the weights w_k = n_k / n with
// l_k / n <= w_k <= u_k / n, the group totals and, where given, the budget
// sum_k c_k w_k <= B (Welch 1982; Ahipasaoglu 2021, "A branch-and-bound
// algorithm for the exact optimal experimental design problem", Statistics
// and Computing; the continuous relaxations of Sagnol and Harman 2015).
//
// The node's bound never comes from the relaxation's solver. With Phi the
// concave information function (D: det(M)^(1/p); A, I: 1 / trace(W M^-1))
// and any weights w with M(w) nonsingular,
//   Phi(v) <= Phi(w) + grad Phi(w)'(v - w) = Phi(w) * h'v / h'w
// for every feasible v, where h_k = x_k' M^-1 x_k (D, h'w = p) or
// h_k = x_k' M^-1 W M^-1 x_k (A and I, h'w = trace(W M^-1)) (Kiefer and
// Wolfowitz 1960; Pukelsheim 1993, ch. 7). The largest h'v over the box-
// constrained simplex is greedy (fill the largest h first up to their upper
// bounds); with a budget it is bounded by Lagrangian duality,
//   max h'v <= y B + max_box (h - y c)'v   for every y >= 0,
// minimised over y by golden section. Every node bound is thus evaluated on
// the weights the node returns, and it holds for any w, feasible or not.
//
// The relaxation is solved by pairwise exchanges of weight between the
// candidate of largest and that of smallest sensitivity among those that
// can move (the vertex-exchange steps of Bohning 1986 and Yu 2011, bounded
// like the working-pair steps of SMO): each step is a rank-two change of M,
// applied to M^-1, the sensitivities (and F' M^-1 X' for A and I) in one
// pass by the Woodbury identity, so a step costs O(N p). The bound is looked
// at after 2, 4, 8, ... steps on these updated terms; only when that look
// says the node may stop is M^-1 computed afresh from the weights and the
// bound taken on it (every bound that prunes, is kept or fixes counts is a
// fresh one). The solve stops as soon as the bound prunes the node, or the
// relaxation's value shows that it cannot, or the relaxation has converged.
// A budget enters the steps through a multiplier y on the cost, found by
// bisection on the cost of the weights.
//
// The search is best-first on the bounds with a depth-first dive: a node is
// branched on the fractional count with the largest estimated drop of its
// lowered child's bound (pseudo-costs learnt from the children solved so
// far), and the child on the side the count rounds to is solved next,
// warm-started from its parent's weights.
// Counts are fixed by duality where a child's greedy bound at the node's
// weights already falls below the prune level (see fix_by_duality), and a
// node's loops then run over the candidates that can still take runs.
// Every node's relaxation is rounded to an exact design (a candidate
// incumbent). Interrupts are polled through R_ToplevelExec, so that an
// interrupted search returns its best design and its proven gap.
//
// Every function that can reach the R API holds plain data only; scratch is
// R_alloc'd (R's errors and interrupts leave through longjmp).
#include <math.h>
#include <string.h>
#include <time.h>

#include <algorithm>

#include <R_ext/Utils.h>

#include "quorvel.h"
#include "lapack.h"

namespace {

constexpr int kCodeA = 0, kCodeI = 1, kCodeD = 2;
// A node whose relaxation already beats the prune level is branched once
// the relative gap between its bound and its relaxation's value is below
// this (its children are solved anyway). The bound kept is the node's
// order in the best-first search and its children's start, so it is worth
// some steps: on the benchmarks' instances 1e-3 (D) and 1e-2 (A, I) took
// half the time of 1e-1 and less than 1e-4.
constexpr double kDiveGapD = 1e-3, kDiveGapAI = 1e-2;
// Status codes returned to R.
constexpr int kOptimal = 0, kTimeLimit = 1, kNodeLimit = 2, kInterrupted = 3, kInfeasible = 4;

double now_seconds() {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return t.tv_sec + 1e-9 * t.tv_nsec;
}

bool interrupt_requested() {
  struct Probe {
    static void check(void *) { R_CheckUserInterrupt(); }
  };
  return R_ToplevelExec(Probe::check, nullptr) == FALSE;
}

struct Problem {
  int N, p, code, n, G;
  const double *Xt;   // p x N: candidate k's row in column k
  const double *F;    // p x p, F F' = W (A and I), else NULL
  const int *group;   // group of each candidate, 0..G-1
  const int *total;   // runs per group
  const double *cost; // cost per run at each candidate, or NULL
  double budget;      // largest total cost of the n runs (with cost)
};

// The relaxation's working state at one node.
struct State {
  double *w;      // weights
  double *Minv;   // p x p
  double *Y;      // p x N: F' M^-1 x_k (A, I)
  double *h;      // sensitivities
  double logdet, phi;  // log det M; trace(W M^-1)
  double *M, *L, *u, *Fu, *t;  // scratch
  double *v, *Fv, *vv;  // scratch of the rank-two step
  int *order;     // scratch for the greedy bound
  int *act;       // the node's candidates that can take runs (upper bound > 0)
  int nact;
};

void alloc_state(State *s, const Problem *P) {
  const size_t N = P->N, p = P->p;
  s->w = (double *)R_alloc(N, sizeof(double));
  s->Minv = (double *)R_alloc(p * p, sizeof(double));
  s->Y = P->F ? (double *)R_alloc(p * N, sizeof(double)) : nullptr;
  s->h = (double *)R_alloc(N, sizeof(double));
  s->M = (double *)R_alloc(p * p, sizeof(double));
  s->L = (double *)R_alloc(p * p, sizeof(double));
  s->u = (double *)R_alloc(p, sizeof(double));
  s->Fu = (double *)R_alloc(p, sizeof(double));
  s->v = (double *)R_alloc(p, sizeof(double));
  s->Fv = (double *)R_alloc(p, sizeof(double));
  s->vv = (double *)R_alloc(2 * p, sizeof(double));
  s->t = (double *)R_alloc(N, sizeof(double));
  s->order = (int *)R_alloc(N, sizeof(int));
  s->act = (int *)R_alloc(N, sizeof(int));
  s->nact = 0;
}

// (four partial sums, so that the products pipeline without reassociation)
static inline double dot(const double *a, const double *b, int p) {
  double s0 = 0, s1 = 0, s2 = 0, s3 = 0;
  int r = 0;
  for (; r + 4 <= p; r += 4) {
    s0 += a[r] * b[r];
    s1 += a[r + 1] * b[r + 1];
    s2 += a[r + 2] * b[r + 2];
    s3 += a[r + 3] * b[r + 3];
  }
  for (; r < p; r++) s0 += a[r] * b[r];
  return (s0 + s1) + (s2 + s3);
}

// u = M^-1 x (M^-1 symmetric, p x p).
static inline void inverse_times(const double *Minv, const double *x, double *u, int p) {
  for (int r = 0; r < p; r++) u[r] = 0;
  for (int c = 0; c < p; c++) {
    const double xc = x[c];
    const double *col = Minv + (size_t)c * p;
    for (int r = 0; r < p; r++) u[r] += col[r] * xc;
  }
}

// M, its inverse and (unless value_only) the sensitivities afresh from the
// weights; false when M is not positive definite (judged on the factor at
// unit diagonal).
bool refresh(State *s, const Problem *P, bool value_only = false) {
  const int N = P->N, p = P->p;
  double *M = s->M;
  std::fill(M, M + (size_t)p * p, 0.0);
  for (int k = 0; k < N; k++) {
    const double wk = s->w[k];
    if (wk <= 0) continue;
    const double *x = P->Xt + (size_t)k * p;
    for (int c = 0; c < p; c++) {
      const double a = wk * x[c];
      for (int r = c; r < p; r++) M[r + (size_t)c * p] += a * x[r];
    }
  }
  double *dg = s->u;
  for (int r = 0; r < p; r++) {
    const double v = M[r + (size_t)r * p];
    if (!(v > 0) || !isfinite(v)) return false;
    dg[r] = 1 / sqrt(v);
  }
  double *L = s->L;
  for (int c = 0; c < p; c++)
    for (int r = 0; r < p; r++)
      L[r + (size_t)c * p] = r >= c ? M[r + (size_t)c * p] * dg[r] * dg[c] : 0.0;
  if (la::potrf_lower(p, L, p) != 0) return false;
  double logdet = 0;
  for (int r = 0; r < p; r++) {
    const double d = L[r + (size_t)r * p];
    if (!(d >= 1e-7)) return false;
    logdet += 2 * log(d) - 2 * log(dg[r]);
  }
  if (la::trtri_lower(p, L, p) != 0) return false;
  // Minv = D L^-T L^-1 D with D = diag(dg)
  for (int c = 0; c < p; c++)
    for (int r = c; r < p; r++) {
      double acc = 0;
      for (int q = r; q < p; q++) acc += L[q + (size_t)r * p] * L[q + (size_t)c * p];
      acc *= dg[r] * dg[c];
      s->Minv[r + (size_t)c * p] = acc;
      s->Minv[c + (size_t)r * p] = acc;
    }
  s->logdet = logdet;
  if (!P->F) {
    if (value_only) return true;
    for (int q = 0; q < s->nact; q++) {
      const int k = s->act[q];
      const double *x = P->Xt + (size_t)k * p;
      inverse_times(s->Minv, x, s->u, p);
      s->h[k] = dot(x, s->u, p);
    }
    return true;
  }
  double phi = 0;
  for (int c = 0; c < p; c++)
    for (int r = 0; r < p; r++) {
      double acc = 0;
      for (int q = 0; q < p; q++) acc += P->F[q + (size_t)r * p] * s->Minv[q + (size_t)c * p];
      s->M[r + (size_t)c * p] = acc;  // F' M^-1
    }
  for (int r = 0; r < p; r++)
    for (int q = 0; q < p; q++) phi += s->M[r + (size_t)q * p] * P->F[q + (size_t)r * p];
  s->phi = phi;
  if (value_only) return isfinite(phi) && phi > 0;
  for (int q = 0; q < s->nact; q++) {
    const int k = s->act[q];
    const double *x = P->Xt + (size_t)k * p;
    double *y = s->Y + (size_t)k * p;
    double acc2 = 0;
    for (int r = 0; r < p; r++) {
      double acc = 0;
      for (int c = 0; c < p; c++) acc += s->M[r + (size_t)c * p] * x[c];
      y[r] = acc;
      acc2 += acc * acc;
    }
    s->h[k] = acc2;
  }
  return isfinite(phi) && phi > 0;
}

// (t1, t2) = (x'u_i, x'u_j) from vv = u_i and u_j interleaved, both in one
// vector lane pair where the compiler has vector types.
static inline void pair_products(const double *x, const double *vv, int p, double *t1,
                                 double *t2) {
  int r = 0;
  double a = 0, c = 0;
#ifdef QV_LANES
  Lanes s0 = {0, 0}, s1 = {0, 0};
  for (; r + 2 <= p; r += 2) {
    s0 += load_lanes(vv + 2 * r) * x[r];
    s1 += load_lanes(vv + 2 * r + 2) * x[r + 1];
  }
  s0 += s1;
  a = s0[0];
  c = s0[1];
#endif
  for (; r < p; r++) {
    a += x[r] * vv[2 * r];
    c += x[r] * vv[2 * r + 1];
  }
  *t1 = a;
  *t2 = c;
}

// The pair step's change M += a x_i x_i' - a x_j x_j' in one pass, by the
// Woodbury identity with V = M^-1 [x_i x_j]:
//   M^-1 -= V K V',  K = [[a (1 - a d_j), a^2 d_ij], [a^2 d_ij, -a (1 + a d_i)]] / q,
// q = (1 + a d_i)(1 - a d_j) + a^2 d_ij^2 = det(M_new) / det(M). Each
// candidate's products t = V' x_m are taken together, so its row is read
// once: h_m drops by t'K t (D); F' M^-1 x_m by F'V K t (A and I). O(N p).
void rank_two(State *s, const Problem *P, int i, int j, double a, const double *ui,
              const double *uj, double di, double dj, double dij) {
  const int p = P->p;
  const double q = (1 + a * di) * (1 - a * dj) + a * a * dij * dij;
  const double k11 = a * (1 - a * dj) / q, k12 = a * a * dij / q, k22 = -a * (1 + a * di) / q;
  s->logdet += log(q);
  for (int c = 0; c < p; c++) {
    const double bi = k11 * ui[c] + k12 * uj[c], bj = k12 * ui[c] + k22 * uj[c];
    double *col = s->Minv + (size_t)c * p;
    for (int r = 0; r < p; r++) col[r] -= bi * ui[r] + bj * uj[r];
  }
  // u_i and u_j interleaved, for pair_products()
  double *vv = s->vv;
  for (int r = 0; r < p; r++) { vv[2 * r] = ui[r]; vv[2 * r + 1] = uj[r]; }
  if (P->F) {
    double *Fi = s->Fu, *Fj = s->Fv;
    double nii = 0, nij = 0, njj = 0;
    for (int r = 0; r < p; r++) {
      const double *f = P->F + (size_t)r * p;
      Fi[r] = dot(f, ui, p);
      Fj[r] = dot(f, uj, p);
      nii += Fi[r] * Fi[r];
      nij += Fi[r] * Fj[r];
      njj += Fj[r] * Fj[r];
    }
    s->phi -= k11 * nii + 2 * k12 * nij + k22 * njj;
    for (int qa = 0; qa < s->nact; qa++) {
      const int m = s->act[qa];
      const double *x = P->Xt + (size_t)m * p;
      double t1, t2;
      pair_products(x, vv, p, &t1, &t2);
      const double ci = k11 * t1 + k12 * t2, cj = k12 * t1 + k22 * t2;
      double *y = s->Y + (size_t)m * p;
      double acc = 0;
      int r = 0;
#ifdef QV_LANES
      Lanes acc2 = {0, 0};
      for (; r + 2 <= p; r += 2) {
        const Lanes v = load_lanes(y + r) - (ci * load_lanes(Fi + r) + cj * load_lanes(Fj + r));
        store_lanes(y + r, v);
        acc2 += v * v;
      }
      acc = acc2[0] + acc2[1];
#endif
      for (; r < p; r++) {
        y[r] -= ci * Fi[r] + cj * Fj[r];
        acc += y[r] * y[r];
      }
      s->h[m] = acc;
    }
  } else {
    for (int qa = 0; qa < s->nact; qa++) {
      const int m = s->act[qa];
      const double *x = P->Xt + (size_t)m * p;
      double t1, t2;
      pair_products(x, vv, p, &t1, &t2);
      s->h[m] -= k11 * t1 * t1 + 2 * k12 * t1 * t2 + k22 * t2 * t2;
    }
  }
}

// The log of the criterion value Phi of the current weights.
double log_value(const State *s, const Problem *P) {
  return P->F ? -log(s->phi) : s->logdet / P->p;
}

// The gradient of log Phi: h / p (D) and h / trace(W M^-1) (A, I); its
// inner product with the weights is 1.
double grad(const State *s, const Problem *P, int k) {
  return P->F ? s->h[k] / s->phi : s->h[k] / P->p;
}

// Node bounds in weights.
// Node bounds in counts, and the candidates whose upper bound is positive
// (the others hold no weight: the loops skip them).
struct Box {
  const int *lo, *hi;
  const int *act;
  int nact;
};

// max g'v over the box-constrained simplex with the group totals, greedy
// per group, minus y times the cost when y > 0 (then y B is added).
double best_in_box(const double *g, const Box *b, const Problem *P, double y, int *order) {
  const int N = b->nact;
  const double n = P->n;
  for (int q = 0; q < N; q++) order[q] = b->act[q];
  auto value = [&](int k) { return g[k] - (y > 0 ? y * P->cost[k] : 0.0); };
  auto larger = [&](int a, int c) { return value(a) > value(c); };
  if (P->G > 1)
    std::sort(order, order + N, [&](int a, int c) { return P->group[a] < P->group[c]; });
  // Per group, only the candidates the fill can reach need their order:
  // those with room first, and of them the best rest + 1 sorted (each takes
  // at least one run; fix_by_duality reads the one after the fill too).
  for (int k0 = 0; k0 < N;) {
    const int gr = P->group[order[k0]];
    int k1 = k0, rest = P->total[gr];
    while (k1 < N && P->group[order[k1]] == gr) rest -= b->lo[order[k1++]];
    int *free_end = std::partition(order + k0, order + k1, [&](int k) { return b->hi[k] > b->lo[k]; });
    const long nfree = free_end - (order + k0);
    const long m = std::min(nfree, (long)std::max(rest, 0) + 1);
    if (m < nfree) std::nth_element(order + k0, order + k0 + m, free_end, larger);
    std::sort(order + k0, order + k0 + m, larger);
    k0 = k1;
  }
  double best = y > 0 ? y * P->budget / n : 0.0;
  int k0 = 0;
  while (k0 < N) {
    const int gr = P->group[order[k0]];
    int k1 = k0;
    double rest = P->total[gr];
    while (k1 < N && P->group[order[k1]] == gr) {
      const int k = order[k1];
      rest -= b->lo[k];
      best += value(k) * b->lo[k] / n;
      k1++;
    }
    for (int q = k0; q < k1 && rest > 0; q++) {
      const int k = order[q];
      const double add = std::min((double)(b->hi[k] - b->lo[k]), rest);
      best += value(k) * add / n;
      rest -= add;
    }
    k0 = k1;
  }
  return best;
}

// The smallest total cost over the node's box (per group, cheapest first).
double cheapest_cost(const Box *b, const Problem *P, double *g, int *order) {
  for (int q = 0; q < b->nact; q++) g[b->act[q]] = -P->cost[b->act[q]];
  return -best_in_box(g, b, P, 0.0, order) * P->n;
}

// An upper bound on max g'v over the node's feasible set: greedy without a
// budget; with one, the Lagrangian bound minimised over y by golden section
// on [0, Y] (beyond Y the bound exceeds its value at y = 0).
double linear_bound(const double *g, const Box *b, const Problem *P, double y_hint, int *order,
                    double cmin) {
  double best = best_in_box(g, b, P, 0.0, order);
  if (!P->cost) return best;
  double gmax = 0;
  for (int q = 0; q < b->nact; q++) gmax = std::max(gmax, fabs(g[b->act[q]]));
  const double slack = (P->budget - cmin) / P->n;
  double top = slack > 0 ? 2 * (best + gmax) / slack : 1e3 * std::max(y_hint, 1.0);
  if (y_hint > 0) best = std::min(best, best_in_box(g, b, P, y_hint, order));
  double a = 0, c = top;
  const double r = 0.6180339887498949;
  double x1 = c - r * (c - a), x2 = a + r * (c - a);
  double f1 = best_in_box(g, b, P, x1, order), f2 = best_in_box(g, b, P, x2, order);
  for (int it = 0; it < 60; it++) {
    if (f1 < f2) {
      c = x2; x2 = x1; f2 = f1; x1 = c - r * (c - a);
      f1 = best_in_box(g, b, P, x1, order);
    } else {
      a = x1; x1 = x2; f1 = f2; x2 = a + r * (c - a);
      f2 = best_in_box(g, b, P, x2, order);
    }
    best = std::min(best, std::min(f1, f2));
  }
  return best;
}

// The node bound on log Phi at the current weights.
double node_bound(State *s, const Problem *P, const Box *b, double y, double cmin) {
  double *g = s->t;
  for (int q = 0; q < b->nact; q++) g[b->act[q]] = grad(s, P, b->act[q]);
  const double top = linear_bound(g, b, P, y, s->order, cmin);
  return log_value(s, P) + log(std::max(top, 1e-300));
}

// log Phi along a pair step: weight a moved from candidate j to i.
double step_value(const State *s, const Problem *P, int i, int j, double a, double di, double dj,
                  double dij, double si, double sj, double sij) {
  const double q = (1 + a * di) * (1 - a * dj) + a * a * dij * dij;
  if (!(q > 1e-14)) return -INFINITY;
  if (!P->F) return log(q) / P->p;
  const double phi = s->phi + a * ((a * dj - 1) * si - 2 * a * dij * sij + (1 + a * di) * sj) / q;
  return phi > 0 ? -log(phi) : -INFINITY;
}

// One pair step at multiplier y on the cost; returns false when no pair
// improves the Lagrangian by a relative 1e-12.
bool pair_step(State *s, const Problem *P, const Box *b, double y) {
  const int N = P->N, p = P->p;
  const double n = P->n;
  // the most violating pair within a group
  int bi = -1, bj = -1;
  double best_gap = 0;
  const double scale = P->F ? 1 / s->phi : 1.0 / p;  // grad() = h * scale
  for (int gr = 0; gr < P->G; gr++) {
    int i = -1, j = -1;
    double gi = -INFINITY, gj = INFINITY;
    for (int q = 0; q < b->nact; q++) {
      const int k = b->act[q];
      if (P->group[k] != gr) continue;
      const double gk = s->h[k] * scale - (y > 0 ? y * P->cost[k] : 0.0);
      const double c = s->w[k] * n;
      if (c < b->hi[k] * (1 - 1e-12) && gk > gi) { gi = gk; i = k; }
      if (c > b->lo[k] * (1 + 1e-12) + 1e-300 && gk < gj) { gj = gk; j = k; }
    }
    if (i >= 0 && j >= 0 && i != j && gi - gj > best_gap) { best_gap = gi - gj; bi = i; bj = j; }
  }
  if (bi < 0 || best_gap <= 1e-12) return false;
  const int i = bi, j = bj;
  const double amax = std::min(b->hi[i] / n - s->w[i], s->w[j] - b->lo[j] / n);
  if (!(amax > 0)) return false;
  const double *xi = P->Xt + (size_t)i * p, *xj = P->Xt + (size_t)j * p;
  // d_i, d_j and d_ij = x_i' M^-1 x_j; for A and I also the h's and their
  // cross term s_ij = (F' M^-1 x_i)'(F' M^-1 x_j)
  double *uj = s->v, *ui = s->u;
  inverse_times(s->Minv, xj, uj, p);
  const double dj = dot(xj, uj, p), dij = dot(xi, uj, p);
  inverse_times(s->Minv, xi, ui, p);
  const double di = dot(xi, ui, p);
  double si = 0, sj = 0, sij = 0;
  if (P->F) {
    si = s->h[i];
    sj = s->h[j];
    sij = dot(s->Y + (size_t)i * p, s->Y + (size_t)j * p, p);
  }
  const double dc = y > 0 ? y * (P->cost[i] - P->cost[j]) : 0.0;
  auto f = [&](double a) { return step_value(s, P, i, j, a, di, dj, dij, si, sj, sij) - a * dc; };
  double a;
  const double det2 = di * dj - dij * dij;
  if (!P->F && dc == 0 && det2 > 0) {
    a = std::min(amax, std::max(0.0, (di - dj) / (2 * det2)));
  } else {
    double lo = 0, hi = amax;
    const double r = 0.6180339887498949;
    double x1 = hi - r * (hi - lo), x2 = lo + r * (hi - lo);
    double f1 = f(x1), f2 = f(x2);
    for (int it = 0; it < 50 && hi - lo > 1e-13 * amax; it++) {
      if (f1 < f2) { lo = x1; x1 = x2; f1 = f2; x2 = lo + r * (hi - lo); f2 = f(x2); }
      else { hi = x2; x2 = x1; f2 = f1; x1 = hi - r * (hi - lo); f1 = f(x1); }
    }
    a = 0.5 * (lo + hi);
    if (f(amax) > f(a)) a = amax;
  }
  if (!(a > 0) || !(f(a) > f(0))) return false;
  s->w[i] += a;
  s->w[j] -= a;
  if (s->w[j] < b->lo[j] / n) s->w[j] = b->lo[j] / n;
  rank_two(s, P, i, j, a, ui, uj, di, dj, dij);
  return true;
}

// Weights brought into the node's box with the group totals met exactly:
// clipped, then the surplus or shortage spread over the room left.
void into_box(double *w, const Box *b, const Problem *P, bool uniform) {
  const int N = P->N;
  const double n = P->n;
  for (int gr = 0; gr < P->G; gr++) {
    double sum = 0, room_up = 0, room_down = 0;
    for (int k = 0; k < N; k++) {
      if (P->group[k] != gr) continue;
      const double lo = b->lo[k] / n, hi = b->hi[k] / n;
      if (uniform) w[k] = lo;
      w[k] = std::min(hi, std::max(lo, w[k]));
      sum += w[k];
      room_up += hi - w[k];
      room_down += w[k] - lo;
    }
    const double target = P->total[gr] / n;
    if (sum < target && room_up > 0) {
      const double f = std::min(1.0, (target - sum) / room_up);
      for (int k = 0; k < N; k++)
        if (P->group[k] == gr) w[k] += f * (b->hi[k] / n - w[k]);
    } else if (sum > target && room_down > 0) {
      const double f = std::min(1.0, (sum - target) / room_down);
      for (int k = 0; k < N; k++)
        if (P->group[k] == gr) w[k] -= f * (w[k] - b->lo[k] / n);
    }
  }
}

// A node of the tree: its count bounds, the weights it (or its parent)
// reached, the budget's multiplier and its bound on log Phi.
struct Node {
  int *lo, *hi;
  double *w;
  double y, bound;
  int depth;
  // how the node was made: the count branched on (-1 at the root), the
  // side (0 down, 1 up), the distance of the parent's weight to that side
  // and the parent's bound, for the pseudo-costs
  int branched, side;
  double moved, parent_bound;
  Node *next_free;
};

struct Pool {
  Node *free_list;
  int N;
  size_t bytes;
};

Node *new_node(Pool *pool) {
  Node *node = pool->free_list;
  if (node) {
    pool->free_list = node->next_free;
    return node;
  }
  node = (Node *)R_alloc(1, sizeof(Node));
  node->lo = (int *)R_alloc(pool->N, sizeof(int));
  node->hi = (int *)R_alloc(pool->N, sizeof(int));
  node->w = (double *)R_alloc(pool->N, sizeof(double));
  pool->bytes += sizeof(Node) + (size_t)pool->N * (2 * sizeof(int) + sizeof(double));
  return node;
}

void release(Pool *pool, Node *node) {
  node->next_free = pool->free_list;
  pool->free_list = node;
}

// A max-heap of open nodes on their bounds.
struct Heap {
  Node **a;
  int size, cap;
};

void heap_push(Heap *h, Node *node) {
  if (h->size == h->cap) {
    const int cap = 2 * h->cap;
    Node **a = (Node **)R_alloc(cap, sizeof(Node *));
    memcpy(a, h->a, h->size * sizeof(Node *));
    h->a = a;
    h->cap = cap;
  }
  int k = h->size++;
  h->a[k] = node;
  while (k > 0 && h->a[(k - 1) / 2]->bound < h->a[k]->bound) {
    std::swap(h->a[k], h->a[(k - 1) / 2]);
    k = (k - 1) / 2;
  }
}

Node *heap_pop(Heap *h) {
  Node *top = h->a[0];
  h->a[0] = h->a[--h->size];
  int k = 0;
  for (;;) {
    int c = 2 * k + 1;
    if (c >= h->size) break;
    if (c + 1 < h->size && h->a[c + 1]->bound > h->a[c]->bound) c++;
    if (h->a[k]->bound >= h->a[c]->bound) break;
    std::swap(h->a[k], h->a[c]);
    k = c;
  }
  return top;
}

// The search's incumbent and counters.
struct Search {
  int *best;          // counts of the incumbent
  double best_value;  // its log Phi (-Inf: none)
  double gap;         // requested relative gap
  double pruned;      // largest bound of a pruned node
  int *trial;
  double *trial_w;
  long nodes, steps;
  // pseudo-costs: per count and side, the sum of the bound's drops per unit
  // of the weight's distance moved, and their number
  double *cost_sum[2];
  int *cost_n[2];
  double all_sum[2];
  long all_n[2];
};

// Records the drop of a child's bound below its parent's (Benichou et al.
// 1971, "Experiments in mixed-integer linear programming", Math.
// Programming 1).
void record_pseudo_cost(Search *S, const Node *node, double bound) {
  const int k = node->branched, d = node->side;
  if (k < 0 || !isfinite(bound) || !isfinite(node->parent_bound)) return;
  const double unit = std::max(0.0, node->parent_bound - bound) / std::max(node->moved, 1e-6);
  S->cost_sum[d][k] += unit;
  S->cost_n[d][k]++;
  S->all_sum[d] += unit;
  S->all_n[d]++;
}

// A side's estimated drop per unit: the count's own average, else that of
// every count.
double pseudo_cost(const Search *S, int k, int d) {
  if (S->cost_n[d][k] > 0) return S->cost_sum[d][k] / S->cost_n[d][k];
  return S->all_n[d] > 0 ? S->all_sum[d] / S->all_n[d] : 1.0;
}

// log Phi of the exact design with the given counts, -Inf when singular.
double counts_value(const int *counts, State *scratch, const Problem *P) {
  for (int k = 0; k < P->N; k++) scratch->w[k] = (double)counts[k] / P->n;
  if (!refresh(scratch, P, true)) return -INFINITY;
  return log_value(scratch, P);
}

// The level at or below which a node bound is pruned: the incumbent's value
// divided by 1 - gap.
double prune_level(const Search *S) { return S->best_value - log1p(-S->gap); }

// Rounds weights to counts in the box with the group totals (largest
// remainders first) and keeps them when within the budget and better.
void try_rounding(const double *w, const Box *b, const Problem *P, Search *S, State *scratch) {
  const int N = P->N;
  int *c = S->trial;
  for (int gr = 0; gr < P->G; gr++) {
    int sum = 0;
    for (int k = 0; k < N; k++) {
      if (P->group[k] != gr) continue;
      int v = (int)floor(w[k] * P->n + 1e-9);
      c[k] = std::min(b->hi[k], std::max(b->lo[k], v));
      sum += c[k];
    }
    while (sum != P->total[gr]) {
      int pick = -1;
      double score = 0;
      for (int k = 0; k < N; k++) {
        if (P->group[k] != gr) continue;
        const double rem = w[k] * P->n - c[k];
        if (sum < P->total[gr] && c[k] < b->hi[k] && (pick < 0 || rem > score)) { pick = k; score = rem; }
        if (sum > P->total[gr] && c[k] > b->lo[k] && (pick < 0 || rem < score)) { pick = k; score = rem; }
      }
      if (pick < 0) return;
      if (sum < P->total[gr]) { c[pick]++; sum++; } else { c[pick]--; sum--; }
    }
  }
  if (P->cost) {
    double total = 0;
    for (int k = 0; k < N; k++) total += c[k] * P->cost[k];
    if (total > P->budget * (1 + 1e-12)) return;
  }
  const double v = counts_value(c, scratch, P);
  if (v > S->best_value) {
    S->best_value = v;
    memcpy(S->best, c, N * sizeof(int));
  }
}

// Fixing by duality (without a budget): for a count that the greedy bound
// leaves at its lower bound, the bound of the child that raises it by one
// is the greedy bound with the last 1/n of the group's filled mass given to
// it instead; for a count the greedy fills to its upper bound, the child
// that lowers it gives its 1/n to the next best room. Both are exact greedy
// bounds of the child at the node's weights; a child whose bound is at or
// below the prune level is cut off by fixing the count, and its bound is
// kept for the search's overall bound.
void fix_by_duality(const State *s, const Problem *P, Search *S, int *lo, int *hi) {
  const double n = P->n;
  double *g = s->t;
  int *order = s->order;
  for (int q = 0; q < s->nact; q++) g[s->act[q]] = grad(s, P, s->act[q]);
  Box b = {lo, hi, s->act, s->nact};
  const double top = best_in_box(g, &b, P, 0.0, order);  // orders by group, then g
  const int N = s->nact;
  const double base = log_value(s, P);
  const double level = prune_level(S);
  int k0 = 0;
  while (k0 < N) {
    const int gr = P->group[order[k0]];
    int k1 = k0;
    while (k1 < N && P->group[order[k1]] == gr) k1++;
    // the greedy fill of the group: its threshold position and leftover
    double rest = P->total[gr];
    for (int q = k0; q < k1; q++) rest -= lo[order[q]];
    int last = -1;       // position of the last filled candidate
    double left = rest;  // mass still to give before position q
    double *fill = S->trial_w;
    for (int q = k0; q < k1; q++) {
      const int k = order[q];
      const double add = std::min((double)(hi[k] - lo[k]), std::max(left, 0.0));
      fill[k] = add;
      left -= add;
      if (add > 0) last = q;
    }
    if (rest >= 1 && last >= 0) {
      // h of the last unit of filled mass, and of the next unit of room
      double tail = 0, need = 1;
      for (int q = last; q >= k0 && need > 0; q--) {
        const double take = std::min(fill[order[q]], need);
        tail += take * g[order[q]];
        need -= take;
      }
      double next = 0, room_need = 1;
      for (int q = k0; q < k1 && room_need > 0; q++) {
        const int k = order[q];
        const double room = hi[k] - lo[k] - fill[k];
        const double take = std::min(room, room_need);
        next += take * g[k];
        room_need -= take;
      }
      for (int q = k0; q < k1; q++) {
        const int k = order[q];
        if (lo[k] == hi[k]) continue;
        double child = INFINITY;
        bool raise = false;
        if (fill[k] == 0 && need <= 0) {
          child = top + (g[k] - tail) / n;
          raise = true;
        } else if (fill[k] == hi[k] - lo[k]) {
          child = room_need > 0 ? -INFINITY : top + (next - g[k]) / n;
        } else {
          continue;
        }
        const double bound = child > 0 ? base + log(child) : -INFINITY;
        if (bound > level) continue;
        S->pruned = std::max(S->pruned, bound);
        if (raise) hi[k] = lo[k]; else lo[k] = hi[k];
      }
    }
    k0 = k1;
  }
}

// Solves a node's relaxation from the weights in `node->w` until its bound
// prunes it, its value shows it cannot be pruned, or it converges. Returns
// the bound (-Inf: no nonsingular design in the node's box).
double solve_node(Node *node, State *s, const Problem *P, Search *S, int max_steps) {
  const int N = P->N;
  s->nact = 0;
  for (int k = 0; k < N; k++)
    if (node->hi[k] > 0) s->act[s->nact++] = k;
  Box b = {node->lo, node->hi, s->act, s->nact};
  // the group totals must fit the node's bounds
  for (int gr = 0; gr < P->G; gr++) {
    double low = 0, high = 0;
    for (int k = 0; k < N; k++)
      if (P->group[k] == gr) { low += b.lo[k]; high += b.hi[k]; }
    if (low > P->total[gr] || high < P->total[gr]) return -INFINITY;
  }
  double cmin = 0;
  if (P->cost) {
    cmin = cheapest_cost(&b, P, s->t, s->order);
    if (cmin > P->budget * (1 + 1e-12)) return -INFINITY;
  }
  memcpy(s->w, node->w, N * sizeof(double));
  into_box(s->w, &b, P, false);
  if (!refresh(s, P)) {
    into_box(s->w, &b, P, true);
    if (!refresh(s, P)) return -INFINITY;
  }
  double y = P->cost ? node->y : 0.0;
  double bound = INFINITY;
  // the budget's multiplier by bisection on the weights' cost: [ylo, yhi]
  double ylo = 0, yhi = -1;
  const int check = std::min(64, std::max(8, N / 8));
  for (int round = 0; round < (P->cost ? 40 : 1); round++) {
    const double dive_gap = P->F ? kDiveGapAI : kDiveGapD;
    // (with a budget the bound is a search over the multiplier, dearer than
    // fresh terms: it is looked at every `check` steps, on fresh terms only)
    int steps = 0, since = 0, every = P->cost ? check : std::min(2, check);
    bool moved = true, fresh = true;
    while (steps < max_steps || !fresh) {
      int done = 0;
      if (steps < max_steps) {
        while (done < every && (moved = pair_step(s, P, &b, y))) done++;
        every = std::min(2 * every, check);
        steps += done;
        since += done;
        S->steps += done;
        if (done > 0) fresh = false;
      }
      const double level = prune_level(S);
      if (!fresh && !P->cost && since < check && steps < max_steps) {
        // a first look on the terms kept by the rank-two updates, which only
        // decides whether to stop and look again on fresh ones (the bound
        // that prunes, is kept or fixes counts is always a fresh one)
        const double ub = node_bound(s, P, &b, y, cmin), value = log_value(s, P);
        if (moved && ub > level && ub - value > 1e-10 && !(value > level && ub - value < dive_gap))
          continue;
      }
      // the bound is evaluated on M^-1 computed afresh from these weights
      if (!fresh) {
        if (!refresh(s, P)) return -INFINITY;
        fresh = true;
        since = 0;
      }
      const double ub = node_bound(s, P, &b, y, cmin);
      bound = std::min(bound, ub);
      if (bound <= level) { node->y = y; return bound; }
      const double value = log_value(s, P);
      double cost = 0;
      if (P->cost) for (int k = 0; k < N; k++) cost += s->w[k] * P->cost[k] * P->n;
      const bool feasible = !P->cost || cost <= P->budget * (1 + 1e-12);
      // converged, or the relaxation's own value is above the prune level
      if (!moved || ub - value <= 1e-10 || steps >= max_steps) break;
      if (feasible && value > level && ub - value < dive_gap) break;
    }
    if (!P->cost) break;
    double cost = 0;
    for (int k = 0; k < N; k++) cost += s->w[k] * P->cost[k] * P->n;
    if (cost > P->budget * (1 + 1e-9)) {
      ylo = y;
      y = yhi < 0 ? std::max(2 * y, 1.0 / std::max(P->budget / P->n, 1e-300)) : 0.5 * (y + yhi);
    } else {
      if (y == 0 || cost >= P->budget * (1 - 1e-6)) break;
      yhi = y;
      y = 0.5 * (ylo + y);
    }
    if (yhi > 0 && yhi - ylo <= 1e-9 * yhi) break;
  }
  node->y = y;
  memcpy(node->w, s->w, N * sizeof(double));
  if (!P->cost) fix_by_duality(s, P, S, node->lo, node->hi);
  try_rounding(s->w, &b, P, S, s);
  return bound;
}

}  // namespace

// Branch and bound for exact designs. X is N x p (columns at unit size),
// code 0 (A), 1 (I) or 2 (D), F (p x p, W = F F') for A and I, n the runs,
// lower and upper the counts' bounds, group (from 0) and totals (runs per
// group), cost (or NULL) and budget (total), start the counts of a first
// incumbent (or NULL); settings = (gap, time limit in seconds, node limit,
// steps per node, verbose). Returns list(counts, value, bound, nodes,
// status, steps, seconds): value and bound are log Phi.
extern "C" SEXP branch_bound_impl(SEXP X, SEXP code, SEXP F, SEXP n_runs, SEXP lower,
                                  SEXP upper, SEXP group, SEXP totals, SEXP cost, SEXP budget,
                                  SEXP start, SEXP settings) {
  if (!Rf_isReal(X) || !Rf_isMatrix(X)) Rf_error("'X' must be a numeric matrix");
  const int N = Rf_nrows(X), p = Rf_ncols(X);
  if (N < 1 || p < 1) Rf_error("'X' must have at least one row and one column");
  const double *Xd = REAL(X);
  for (R_xlen_t k = 0; k < XLENGTH(X); k++)
    if (!isfinite(Xd[k])) Rf_error("'X' must be finite");
  const int crit = Rf_asInteger(code);
  if (crit != kCodeA && crit != kCodeI && crit != kCodeD) Rf_error("'code' must be 0, 1 or 2");
  if (crit != kCodeD && (!Rf_isReal(F) || !Rf_isMatrix(F) || Rf_nrows(F) != p || Rf_ncols(F) != p))
    Rf_error("'F' must be a numeric p x p matrix");
  const int n = Rf_asInteger(n_runs);
  if (n == NA_INTEGER || n < 1) Rf_error("'n' must be a positive count");
  if (!Rf_isInteger(lower) || !Rf_isInteger(upper) || XLENGTH(lower) != N || XLENGTH(upper) != N)
    Rf_error("'lower' and 'upper' must be integer vectors of length N");
  if (!Rf_isInteger(group) || XLENGTH(group) != N || !Rf_isInteger(totals) || XLENGTH(totals) < 1)
    Rf_error("'group' must be an integer vector of length N and 'totals' an integer vector");
  const int G = (int)XLENGTH(totals);
  const int *gp = INTEGER(group), *tot = INTEGER(totals), *lo = INTEGER(lower), *hi = INTEGER(upper);
  for (int k = 0; k < N; k++) {
    if (gp[k] == NA_INTEGER || gp[k] < 0 || gp[k] >= G) Rf_error("'group' out of range");
    if (lo[k] == NA_INTEGER || hi[k] == NA_INTEGER || lo[k] < 0 || hi[k] < lo[k])
      Rf_error("'lower' and 'upper' must satisfy 0 <= lower <= upper");
  }
  long total_runs = 0;
  for (int g = 0; g < G; g++) {
    if (tot[g] == NA_INTEGER || tot[g] < 0) Rf_error("'totals' must be non-negative counts");
    total_runs += tot[g];
  }
  if (total_runs != n) Rf_error("'totals' must add up to n");
  const bool has_cost = !Rf_isNull(cost);
  if (has_cost && (!Rf_isReal(cost) || XLENGTH(cost) != N)) Rf_error("'cost' must be numeric of length N");
  const double B = Rf_asReal(budget);
  if (has_cost && !(B >= 0 && isfinite(B))) Rf_error("'budget' must be a finite number");
  if (!Rf_isNull(start) && (!Rf_isInteger(start) || XLENGTH(start) != N))
    Rf_error("'start' must be NULL or an integer vector of length N");
  if (!Rf_isReal(settings) || XLENGTH(settings) != 5) Rf_error("'settings' must be 5 numbers");
  const double *set = REAL(settings);
  const double gap = set[0], time_limit = set[1], node_limit = set[2];
  const int max_steps = (int)std::min(1e8, std::max(1.0, set[3]));
  const bool verbose = set[4] != 0;
  if (!(gap >= 0 && gap < 1)) Rf_error("'gap' must be in [0, 1)");
  const double started = now_seconds();

  Problem P;
  P.N = N; P.p = p; P.code = crit; P.n = n; P.G = G;
  double *Xt = (double *)R_alloc((size_t)N * p, sizeof(double));
  for (int k = 0; k < N; k++)
    for (int r = 0; r < p; r++) Xt[r + (size_t)k * p] = Xd[k + (size_t)r * N];
  P.Xt = Xt;
  P.F = crit == kCodeD ? nullptr : REAL(F);
  P.group = gp; P.total = tot;
  P.cost = has_cost ? REAL(cost) : nullptr;
  P.budget = B;

  State s, scratch;
  alloc_state(&s, &P);
  alloc_state(&scratch, &P);
  Search S;
  S.best = (int *)R_alloc(N, sizeof(int));
  S.trial = (int *)R_alloc(N, sizeof(int));
  S.trial_w = (double *)R_alloc(N, sizeof(double));
  S.best_value = -INFINITY;
  S.gap = gap;
  S.pruned = -INFINITY;
  S.nodes = 0;
  S.steps = 0;
  for (int d = 0; d < 2; d++) {
    S.cost_sum[d] = (double *)R_alloc(N, sizeof(double));
    S.cost_n[d] = (int *)R_alloc(N, sizeof(int));
    std::fill(S.cost_sum[d], S.cost_sum[d] + N, 0.0);
    std::fill(S.cost_n[d], S.cost_n[d] + N, 0);
    S.all_sum[d] = 0;
    S.all_n[d] = 0;
  }
  std::fill(S.best, S.best + N, 0);
  if (!Rf_isNull(start)) {
    const int *c = INTEGER(start);
    bool ok = true;
    double spent = 0;
    int *sums = (int *)R_alloc(G, sizeof(int));
    std::fill(sums, sums + G, 0);
    for (int k = 0; k < N; k++) {
      if (c[k] == NA_INTEGER || c[k] < lo[k] || c[k] > hi[k]) ok = false;
      else sums[gp[k]] += c[k];
      if (has_cost && ok) spent += c[k] * P.cost[k];
    }
    for (int g = 0; g < G && ok; g++) ok = sums[g] == tot[g];
    if (has_cost && spent > B * (1 + 1e-12)) ok = false;
    if (ok) {
      const double v = counts_value(c, &scratch, &P);
      if (v > -INFINITY) { S.best_value = v; memcpy(S.best, c, N * sizeof(int)); }
    }
  }

  Pool pool = {nullptr, N, 0};
  Heap heap;
  heap.cap = 64;
  heap.size = 0;
  heap.a = (Node **)R_alloc(heap.cap, sizeof(Node *));
  Node *root = new_node(&pool);
  memcpy(root->lo, lo, N * sizeof(int));
  memcpy(root->hi, hi, N * sizeof(int));
  for (int k = 0; k < N; k++) root->w[k] = 1.0 / N;
  root->y = 0;
  root->bound = INFINITY;
  root->depth = 0;
  root->branched = -1;
  int status = kOptimal;
  Node *dive = root;
  const double memory_cap = 2e9;
  while (dive || heap.size > 0) {
    Node *node = dive ? dive : heap_pop(&heap);
    dive = nullptr;
    if (node->bound <= prune_level(&S)) {  // pruned by a later incumbent
      S.pruned = std::max(S.pruned, node->bound);
      release(&pool, node);
      continue;
    }
    if (S.nodes % 16 == 0) {
      if (now_seconds() - started > time_limit) status = kTimeLimit;
      else if (interrupt_requested()) status = kInterrupted;
    }
    if (S.nodes >= node_limit || pool.bytes > memory_cap) status = kNodeLimit;
    if (status != kOptimal) { heap_push(&heap, node); break; }
    S.nodes++;
    const double bound = std::min(node->bound, solve_node(node, &s, &P, &S, max_steps));
    record_pseudo_cost(&S, node, bound);
    if (bound <= prune_level(&S)) {
      S.pruned = std::max(S.pruned, bound);
      release(&pool, node);
      continue;
    }
    node->bound = bound;
    // Branch on the fractional count whose lowering is estimated to lower
    // the bound most: the weight's distance to the lower count times the
    // count's pseudo-cost of going down (Benichou et al. 1971). The rises
    // are not scored: the product of both sides' estimates (Achterberg, Koch
    // and Martin 2005, "Branching rules revisited", Oper. Res. Letters 33)
    // and the most fractional count both took more nodes on the
    // benchmarks' D and A instances. With no fractional count, the first
    // free one.
    int pick = -1;
    double best_score = -1, x_pick = 0;
    for (int k = 0; k < N; k++) {
      if (node->lo[k] == node->hi[k]) continue;
      const double x = node->w[k] * n;
      const double f = x - floor(x);
      double score = 0;
      if (f > 1e-6 && f < 1 - 1e-6) score = f * pseudo_cost(&S, k, 0);
      if (score > best_score) { best_score = score; pick = k; x_pick = x; }
    }
    if (pick < 0) {  // every count is fixed: the node is one design, already rounded
      S.pruned = std::max(S.pruned, S.best_value);
      release(&pool, node);
      continue;
    }
    int split = (int)floor(x_pick);
    split = std::min(node->hi[pick] - 1, std::max(node->lo[pick], split));
    const bool up_first = x_pick - split >= 0.5;
    Node *down = node, *up = new_node(&pool);
    memcpy(up->lo, node->lo, N * sizeof(int));
    memcpy(up->hi, node->hi, N * sizeof(int));
    memcpy(up->w, node->w, N * sizeof(double));
    up->y = node->y;
    up->bound = bound;
    up->depth = node->depth + 1;
    down->depth = node->depth + 1;
    down->hi[pick] = split;
    up->lo[pick] = split + 1;
    down->branched = up->branched = pick;
    down->side = 0;
    up->side = 1;
    down->moved = std::max(0.0, x_pick - split);
    up->moved = std::max(0.0, split + 1 - x_pick);
    down->parent_bound = up->parent_bound = bound;
    if (up_first) { dive = up; heap_push(&heap, down); }
    else { dive = down; heap_push(&heap, up); }
    if (verbose && S.nodes % 1000 == 0)
      REprintf("branch and bound: %ld nodes, %d open, incumbent %.10g, bound %.10g\n", S.nodes,
               heap.size, S.best_value, heap.size ? heap.a[0]->bound : bound);
  }
  if (dive) heap_push(&heap, dive);
  double top = std::max(S.pruned, S.best_value);
  for (int k = 0; k < heap.size; k++) top = std::max(top, heap.a[k]->bound);
  if (status == kOptimal && S.best_value == -INFINITY) status = kInfeasible;

  const char *names[] = {"counts", "value", "bound", "nodes", "status", "steps", "seconds", ""};
  SEXP out = PROTECT(Rf_mkNamed(VECSXP, names));
  SEXP counts = PROTECT(Rf_allocVector(INTSXP, N));
  memcpy(INTEGER(counts), S.best, N * sizeof(int));
  SET_VECTOR_ELT(out, 0, counts);
  SET_VECTOR_ELT(out, 1, Rf_ScalarReal(S.best_value));
  SET_VECTOR_ELT(out, 2, Rf_ScalarReal(top));
  SET_VECTOR_ELT(out, 3, Rf_ScalarReal((double)S.nodes));
  SET_VECTOR_ELT(out, 4, Rf_ScalarInteger(status));
  SET_VECTOR_ELT(out, 5, Rf_ScalarReal((double)S.steps));
  SET_VECTOR_ELT(out, 6, Rf_ScalarReal(now_seconds() - started));
  UNPROTECT(2);
  return out;
}
