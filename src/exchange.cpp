// The exchange search for exact designs, one start, as a native loop:
// Fedorov's exchange (Fedorov 1972, Theory of Optimal Experiments, ch. 3),
// the modified Fedorov exchange (Cook and Nachtsheim 1980, Technometrics
// 22:315-324) and the k-exchange (Johnson and Nachtsheim 1983,
// Technometrics 25:271-277), for the D, A, I, G and alias criteria.
//
// The design is held as its distinct points with their counts, so a step
// costs the same for 20 runs as for 100000 runs on a few points. Every
// exchange made
//   - changes the multiset of runs (a run at its own point is no exchange),
//   - meets the resource limits (group counts, caps, a budget),
//   - leaves the information matrix nonsingular, judged on its Cholesky
//     factor at unit diagonal (so columns at 1e-8 and 1e8 are judged alike),
//   - improves the criterion, computed afresh from the counts, by more than
//     the tolerance relative to its own size (D: of the determinant).
// When the best exchange by the closed forms fails the last two tests, the
// next best in the order (value, candidate, point) is tried, until one
// holds or none is left. So no exchange is ever undone and a start cannot
// cycle. A start ends (stop 0) only after a step of every point against
// every candidate from matrices and terms computed afresh from the runs
// found no exchange that holds up: the full check that makes the R layer's
// "converged" honest.
//
// D, A and I: the change of the criterion for a pair (run x_t, candidate
// x_i) comes from the closed forms of two rank-one updates (Fedorov 1972),
// the same as the package's kernels d_delta, a_delta and i_delta:
//   D: det(M - x_t x_t' + x_i x_i') = det(M) (1 + d_i - s_t - d_i s_t + h^2),
//   A, I: trace(W M^-1) falls by (v_i + (2 h1 h2 - w_t (1 + u_i)) / a)
//         / (1 + u_i + h1^2 / a),  a = 1 - s_t,
// with u_i = d_i = x_i'M^-1 x_i, v_i = x_i'M^-1 W M^-1 x_i, kept for every
// candidate by rank-two steps (variance_terms_update) and recomputed every
// `refresh` exchanges (variance_terms). A pair is computed only when the
// candidate's upper bound on its gain (D: d_i - min_t s_t by Cauchy-Schwarz;
// A, I: the bound derived in R/exact-exchange.R) can beat the best pair
// found so far. G and alias: the kernels g_delta and alias_delta give the
// whole table of a step.
//
// Only plain data in every frame: Rf_error, R's allocation failures and an
// interrupt unwind with longjmp, past any destructor. An interrupt is
// polled through R_ToplevelExec, so the loop returns its state so far.
#include <float.h>
#include <math.h>
#include <stdlib.h>
#include <string.h>



#include <R_ext/Utils.h>

#include "args.h"
#include "lapack.h"
#include "quorvel.h"

namespace {

// True when the user has interrupted: R_CheckUserInterrupt runs inside
// R_ToplevelExec, whose jump ends there instead of unwinding this loop.
void check_interrupt(void *) { R_CheckUserInterrupt(); }
bool interrupt_pending() { return R_ToplevelExec(check_interrupt, nullptr) == FALSE; }

enum Method { METHOD_FEDOROV = 0, METHOD_MODIFIED = 1, METHOD_KEXCHANGE = 2 };
enum Stop { STOP_NONE_FOUND = 0, STOP_LIMIT = 1, STOP_INTERRUPTED = 2 };

struct Limits {
  const double *cost;   // N costs, or NULL
  double budget_limit;  // total cost allowed (Inf without a budget)
  const int *group;     // N group numbers, or NULL: an exchange stays in its group
  const double *cap;    // N caps on the counts, or NULL
  double total;         // the design's total cost
};

struct Pair {
  double key;  // larger is better
  int i;       // candidate (0-based) that comes in
  int o;       // the point (candidate, 0-based) one run leaves
  int t;       // position of o in the step's list of points
};

struct Search {
  SEXP Xs;  // the candidate matrix as an R object (for the kernels)
  const double *X;
  int N, p, n, code, method, k, max_exchanges, refresh;
  double tolerance;
  const double *W;  // p x p (A, I), or NULL
  SEXP Ws;
  Limits lim;
  bool screened;  // D, A, I: closed forms on the candidates that can win

  int *counts;  // runs at each candidate
  int *points;  // the distinct points, `npts` of them
  int *where;   // position of a candidate in `points`, -1 when absent
  int npts;

  double *M, *Minv, score;
  SEXP terms;      // N x 1 (D) or N x 2 (A, I), protected by the caller
  const double *u;  // its data
  bool fresh_terms;  // computed afresh from M^-1 since the last exchange
  PROTECT_INDEX terms_index;

  // Per step: the points T tried for removal and their terms.
  int *T;
  int nT;
  double *G1, *G2, *s, *w;  // rows (M^-1 x_t)', (M^-1 W M^-1 x_t)'; s_t; w_t
  double *kappa;            // x_t'M^-1 W M^-1 W M^-1 x_t
  int *seen, n_seen;        // candidates computed in a step with a passing pair
  double *seen_key;         // and their largest keys
  int *run_open;            // points of T that the screen lets through
  SEXP clusters;            // nearby candidates (screening_layout), or NULL
  double *h1, *h2;          // per point of T, for one candidate
  // Fresh matrices of a trial.
  double *M_try, *Minv_try, *scale;
  double score_try;
  SEXP Minv_s, M_s;  // p x p R matrices handed to the kernels
};

double key_threshold(const Search *S) {
  if (S->code == CRIT_D) return expm1(S->tolerance);
  return S->tolerance * fmax(fabs(S->score), DBL_MIN);
}

// Relative improvement of `now` over `before`, as the R layer computes it.
double improvement(const Search *S, double now, double before) {
  if (S->code == CRIT_D) return now - before;
  double scale = fmax(fabs(before), DBL_MIN);
  bool larger = S->code == CRIT_G;
  return larger ? (now - before) / scale : (before - now) / scale;
}

// ---------------------------------------------------------------------------
// Fresh matrices.

// M = sum over the points of count x x' (lower and upper triangle).
void information(const Search *S, double *M) {
  int p = S->p;
  memset(M, 0, sizeof(double) * (size_t)p * p);
  for (int r = 0; r < S->npts; r++) {
    int i = S->points[r];
    double c = S->counts[i];
    for (int b = 0; b < p; b++) {
      double xb = c * S->X[at(i, b, S->N)];
      if (xb == 0.0) continue;
      for (int a = b; a < p; a++) M[at(a, b, p)] += xb * S->X[at(i, a, S->N)];
    }
  }
  for (int b = 0; b < p; b++)
    for (int a = b + 1; a < p; a++) M[at(b, a, p)] = M[at(a, b, p)];
}

// The score of M and its inverse, or false when M is singular: its factor
// at unit diagonal has a pivot below 1e-7 (scaled_inverse).
bool fresh_score(Search *S, const double *M, double *Minv, double *score) {
  int p = S->p;
  double logdet;
  memcpy(Minv, M, sizeof(double) * (size_t)p * p);
  if (!scaled_inverse(Minv, p, S->scale, &logdet)) return false;
  switch (S->code) {
    case CRIT_D: *score = logdet; break;
    case CRIT_A:
    case CRIT_I: {
      double sum = 0.0;
      for (size_t e = 0; e < (size_t)p * p; e++) sum += (S->W ? S->W[e] : 0.0) * Minv[e];
      if (!S->W)
        for (int a = 0; a < p; a++) sum += Minv[at(a, a, p)];
      *score = sum;
      break;
    }
    case CRIT_G: *score = crit_internal(M, S->X, nullptr, p, S->N, CRIT_G, 0); break;
    default: *score = crit_internal(M, nullptr, nullptr, p, 1, CRIT_ALIAS, 0); break;
  }
  return R_FINITE(*score);
}

// The per-candidate terms from M^-1 afresh (variance_terms).
void refresh_terms(Search *S) {
  if (!S->screened) return;
  memcpy(REAL(S->Minv_s), S->Minv, sizeof(double) * (size_t)S->p * S->p);
  SEXP fresh = variance_terms(S->Xs, S->Minv_s, S->code == CRIT_D ? R_NilValue : S->Ws);
  REPROTECT(S->terms = fresh, S->terms_index);
  S->u = REAL(S->terms);
  S->fresh_terms = true;
}

// ---------------------------------------------------------------------------
// The design as points and counts.

void add_run(Search *S, int i) {
  if (S->counts[i]++ == 0) {
    S->where[i] = S->npts;
    S->points[S->npts++] = i;
  }
}

void remove_run(Search *S, int i) {
  if (--S->counts[i] == 0) {
    int r = S->where[i], last = S->points[--S->npts];
    S->points[r] = last;
    S->where[last] = r;
    S->where[i] = -1;
  }
}

bool allowed(const Search *S, int out, int in) {
  if (in == out) return false;
  const Limits *l = &S->lim;
  if (l->group && l->group[in] != l->group[out]) return false;
  if (l->cap && S->counts[in] + 1.0 > l->cap[in]) return false;
  if (l->cost && l->total - l->cost[out] + l->cost[in] > l->budget_limit) return false;
  return true;
}

// ---------------------------------------------------------------------------
// The points a step tries to remove.

struct Ranked {
  double variance;
  int point;
};

int by_variance(const void *a, const void *b) {
  const Ranked *x = (const Ranked *)a, *y = (const Ranked *)b;
  if (x->variance < y->variance) return -1;
  if (x->variance > y->variance) return 1;
  return x->point - y->point;
}

double variance_at(const Search *S, int i) {
  int p = S->p;
  double v = 0.0;
  for (int b = 0; b < p; b++) {
    double xb = S->X[at(i, b, S->N)], acc = 0.0;
    for (int a = 0; a < p; a++) acc += S->Minv[at(a, b, p)] * S->X[at(i, a, S->N)];
    v += xb * acc;
  }
  return v;
}

// All points (Fedorov), the points in turn (modified Fedorov: the step-th
// in the order of the candidates), or the points of the k runs of smallest
// prediction variance (k-exchange).
void points_to_try(Search *S, int step, bool all) {
  if (all || S->method == METHOD_FEDOROV) {
    // The distinct points in the order of the candidates: sorted by
    // insertion (a design has few), not found by a pass over every candidate.
    S->nT = S->npts;
    for (int r = 0; r < S->npts; r++) {
      int i = S->points[r], j = r;
      for (; j > 0 && S->T[j - 1] > i; j--) S->T[j] = S->T[j - 1];
      S->T[j] = i;
    }
    return;
  }
  if (S->method == METHOD_MODIFIED) {
    int target = (step - 1) % S->npts, seen = 0;
    for (int i = 0; i < S->N; i++)
      if (S->counts[i] > 0 && seen++ == target) {
        S->T[0] = i;
        break;
      }
    S->nT = 1;
    return;
  }
  Ranked *ranked = (Ranked *)R_alloc((size_t)S->npts, sizeof(Ranked));
  for (int r = 0; r < S->npts; r++) {
    ranked[r].point = S->points[r];
    ranked[r].variance = variance_at(S, S->points[r]);
  }
  qsort(ranked, (size_t)S->npts, sizeof(Ranked), by_variance);
  int runs = 0;
  S->nT = 0;
  for (int r = 0; r < S->npts && runs < S->k; r++) {
    S->T[S->nT++] = ranked[r].point;
    runs += S->counts[ranked[r].point];
  }
}

// ---------------------------------------------------------------------------
// The closed forms and their bounds (D, A, I).

void point_terms(Search *S) {
  int p = S->p, k = S->nT;
  bool trace = S->code != CRIT_D;
  for (int t = 0; t < k; t++) {
    int i = S->T[t];
    double st = 0.0;
    for (int a = 0; a < p; a++) {
      double acc = 0.0;
      for (int b = 0; b < p; b++) acc += S->Minv[at(a, b, p)] * S->X[at(i, b, S->N)];
      S->G1[at(t, a, k)] = acc;
      st += acc * S->X[at(i, a, S->N)];
    }
    S->s[t] = st;
    if (!trace) continue;
    double wt = 0.0;
    for (int a = 0; a < p; a++) {  // W M^-1 x_t, then M^-1 W M^-1 x_t
      double acc = 0.0;
      for (int b = 0; b < p; b++)
        acc += (S->W ? S->W[at(a, b, p)] : (a == b)) * S->G1[at(t, b, k)];
      S->h2[a] = acc;
      wt += acc * S->G1[at(t, a, k)];
    }
    for (int a = 0; a < p; a++) {
      double acc = 0.0;
      for (int b = 0; b < p; b++) acc += S->Minv[at(a, b, p)] * S->h2[b];
      S->G2[at(t, a, k)] = acc;
    }
    S->w[t] = wt;
    double kt = 0.0;
    for (int a = 0; a < p; a++) kt += S->h2[a] * S->G2[at(t, a, k)];
    S->kappa[t] = kt;
  }
}

// The key of pair (T[t], i) from the closed forms; NaN when not a number.
double pair_key(const Search *S, int t, int i, double h1, double h2) {
  const double *u = S->u;
  double ui = u[i], st = S->s[t];
  if (S->code == CRIT_D) return ui - (ui * st + st) + h1 * h1;
  double vi = u[S->N + i], a = 1.0 - st, wt = S->w[t];
  double num = ((2.0 * h1 / a) * h2 + vi) + (h1 * h1 / (a * a)) * wt;
  double den = (h1 * h1 / a + ui) + 1.0;
  return -(wt / a - num / den);
}

// What the screen needs of the points T (see screen_candidates): per point
// s_t, and for A and I w_t and kappa_t = x_t'M^-1 W M^-1 W M^-1 x_t; the
// rows (M^-1 x_t)' and (M^-1 W M^-1 x_t)'; left protected (two objects).
void screen_inputs(Search *S, SEXP *runs, SEXP *directions) {
  int k = S->nT, p = S->p;
  bool trace = S->code != CRIT_D;
  *runs = Rf_protect(Rf_allocMatrix(REALSXP, k, trace ? 3 : 1));
  *directions = Rf_protect(Rf_allocMatrix(REALSXP, k, trace ? 2 * p : p));
  double *r = REAL(*runs), *d = REAL(*directions);
  memcpy(d, S->G1, sizeof(double) * (size_t)k * p);
  memcpy(r, S->s, sizeof(double) * (size_t)k);
  if (!trace) return;
  memcpy(d + (size_t)k * p, S->G2, sizeof(double) * (size_t)k * p);
  memcpy(r + k, S->w, sizeof(double) * (size_t)k);
  memcpy(r + 2 * (size_t)k, S->kappa, sizeof(double) * (size_t)k);
}

// Whether pair a comes before pair b: larger key, then lower candidate,
// then lower point. Keys of one pair do not depend on the other pairs a
// step computes, so the order does not depend on which candidates the
// bounds let through.
bool before(const Pair *a, const Pair *b) {
  if (a->key != b->key) return a->key > b->key;
  if (a->i != b->i) return a->i < b->i;
  return a->o < b->o;
}

// Keeps q in *best when it passes the threshold, comes after `last` (the
// pair tried before, NULL for none) and before the best so far.
void offer(Pair *best, const Pair *q, const Pair *last, double threshold) {
  if (ISNAN(q->key) || !(q->key > threshold)) return;
  if (last && !before(last, q)) return;
  if (best->i < 0 || before(q, best)) *best = *q;
}

// Every point of T against candidate i, by the closed forms; records the
// candidate and its largest key among the pairs that pass, for tie_break().
void closed_form_pairs(Search *S, int i, Pair *best, const Pair *last, double threshold) {
  int p = S->p, k = S->nT, N = S->N;
  bool trace = S->code != CRIT_D;
  for (int t = 0; t < k; t++) S->h1[t] = S->h2[t] = 0.0;
  for (int a = 0; a < p; a++) {
    double xa = S->X[at(i, a, N)];
    if (xa == 0.0) continue;
    const double *g1 = S->G1 + (size_t)a * k, *g2 = S->G2 + (size_t)a * k;
    add_multiple(S->h1, g1, xa, k);
    if (trace) add_multiple(S->h2, g2, xa, k);
  }
  double largest = R_NegInf;
  for (int t = 0; t < k; t++) {
    int o = S->T[t];
    if (!S->run_open[t] || !allowed(S, o, i)) continue;
    Pair q = {pair_key(S, t, i, S->h1[t], S->h2[t]), i, o, t};
    offer(best, &q, last, threshold);
    if (q.key > threshold && (!last || before(last, &q))) largest = fmax(largest, q.key);
  }
  if (largest > R_NegInf) {
    S->seen[S->n_seen] = i;
    S->seen_key[S->n_seen++] = largest;
  }
}

// Keys within rounding (1e-12, relative) of the best count as equal, and
// of equal ones the lowest candidate, then the lowest point, is taken: the
// values of one pair differ in their last digits with the columns' units,
// and the exchange made must not depend on them.
Pair tie_break(Search *S, Pair best, double threshold) {
  if (best.i < 0) return best;
  double level = best.key - 1e-12 * fabs(best.key);
  int lowest = best.i;
  for (int j = 0; j < S->n_seen; j++)
    if (S->seen_key[j] >= level && S->seen[j] < lowest) lowest = S->seen[j];
  Pair found = {R_NegInf, -1, -1, -1};
  int keep = S->n_seen;
  closed_form_pairs(S, lowest, &found, nullptr, threshold);
  S->n_seen = keep;
  for (int t = 0; t < S->nT; t++) {
    int o = S->T[t];
    if (!S->run_open[t] || !allowed(S, o, lowest)) continue;
    double key = pair_key(S, t, lowest, S->h1[t], S->h2[t]);
    if (key >= level && key > threshold) {
      Pair q = {key, lowest, o, t};
      return q;
    }
  }
  return best;
}

// The best pair after `last` by the closed forms. The candidate of the
// largest coarse bound (coarse_gain_bound) is computed against every point
// first; its best pair sets the level that the others must beat, and only
// the candidates and points that the screen (screen_candidates, through the
// clusters) finds able to beat it are computed. The level sits below the
// best key by the rounding of the terms (of size `scale`), so the pair
// found is the best of all pairs. After a pair that did not hold up, the
// level is the threshold alone.
Pair best_closed_form(Search *S, const Pair *last, SEXP runs, SEXP directions) {
  Pair best = {R_NegInf, -1, -1, -1};
  S->n_seen = 0;
  double threshold = key_threshold(S);
  int N = S->N, k = S->nT;
  SEXP coarse = Rf_protect(coarse_gain_bound(S->terms, runs));
  const double *bound = REAL(coarse);
  const double *u = S->u;
  int top = 0;
  double top_bound = bound[0];
  double scale = 0.0;  // D: the largest variance (with the top, in one pass)
  if (S->code == CRIT_D && u[0] > scale) scale = u[0];
  for (int i = 1; i < N; i++) {
    if (bound[i] > top_bound) {
      top_bound = bound[i];
      top = i;
    }
    if (S->code == CRIT_D && u[i] > scale) scale = u[i];
  }
  for (int t = 0; t < k; t++) S->run_open[t] = 1;
  closed_form_pairs(S, top, &best, last, threshold);
  double floor = best.i >= 0 && !last ? fmax(best.key, threshold) : threshold;
  if (S->code != CRIT_D) {
    for (int t = 0; t < k; t++)
      if (1.0 - S->s[t] >= 1e-6) scale = fmax(scale, S->w[t] / (1.0 - S->s[t]));
  }
  double level = floor - 1e-9 * fmax(fmax(fabs(bound[top]), fabs(floor)), scale);
  // When few candidates pass the coarse bound, computing their pairs costs
  // less than bounding them through the clusters.
  int passing = 0;
  for (int i = 0; i < N; i++) passing += bound[i] > level;
  if (Rf_isNull(S->clusters) || (double)passing * k <= 2.0 * N) {
    for (int i = 0; i < N; i++)
      if (i != top && bound[i] > level) closed_form_pairs(S, i, &best, last, threshold);
    Rf_unprotect(1);
    return last ? best : tie_break(S, best, threshold);
  }
  memcpy(REAL(S->Minv_s), S->Minv, sizeof(double) * (size_t)S->p * S->p);
  SEXP chosen = Rf_protect(screen_checked_candidates(
      S->terms, runs, Rf_ScalarReal(level), coarse, S->Xs, S->Minv_s,
      S->code == CRIT_D ? R_NilValue : S->Ws, S->clusters, directions));
  SEXP cands = VECTOR_ELT(chosen, 0), open = VECTOR_ELT(chosen, 1);
  for (int t = 0; t < k; t++) S->run_open[t] = 0;
  for (R_xlen_t j = 0; j < XLENGTH(open); j++) S->run_open[INTEGER(open)[j] - 1] = 1;
  for (R_xlen_t j = 0; j < XLENGTH(cands); j++) {
    int i = INTEGER(cands)[j] - 1;
    if (i != top) closed_form_pairs(S, i, &best, last, threshold);
  }
  Rf_unprotect(2);
  return last ? best : tie_break(S, best, threshold);
}

// The best pair after `last` in a kernel's table (k x N, column-major);
// without `last`, ties within rounding go to the lowest candidate, then the
// lowest point, as in tie_break().
Pair best_in_table(const Search *S, const double *table, const Pair *last) {
  Pair best = {R_NegInf, -1, -1, -1};
  double threshold = key_threshold(S);
  int k = S->nT;
  for (int i = 0; i < S->N; i++)
    for (int t = 0; t < k; t++) {
      int o = S->T[t];
      if (!allowed(S, o, i)) continue;
      Pair q = {table[at(t, i, k)], i, o, t};
      offer(&best, &q, last, threshold);
    }
  if (last || best.i < 0) return best;
  double level = best.key - 1e-12 * fabs(best.key);
  for (int i = 0; i <= best.i; i++)
    for (int t = 0; t < k; t++) {
      double key = table[at(t, i, k)];
      if (key >= level && key > threshold && allowed(S, S->T[t], i)) {
        Pair q = {key, i, S->T[t], t};
        return q;
      }
    }
  return best;
}

// The kernel's table for the points T (G, alias); left protected.
SEXP kernel_table(Search *S) {
  SEXP idx = Rf_protect(Rf_allocVector(INTSXP, S->nT));
  for (int t = 0; t < S->nT; t++) INTEGER(idx)[t] = S->T[t] + 1;
  SEXP table;
  if (S->code == CRIT_G) {
    memcpy(REAL(S->Minv_s), S->Minv, sizeof(double) * (size_t)S->p * S->p);
    table = g_delta(idx, S->Xs, R_NilValue, S->Minv_s);
  } else {
    memcpy(REAL(S->M_s), S->M, sizeof(double) * (size_t)S->p * S->p);
    table = alias_delta(idx, S->Xs, S->M_s, R_NilValue);
  }
  Rf_unprotect(1);
  return Rf_protect(table);
}

// ---------------------------------------------------------------------------
// Making an exchange.

// The rank-two step of the per-candidate terms after x_out -> x_in, from
// the inverse before the exchange: u1 = M^-1 x_in, then (adding first keeps
// the intermediate matrix nonsingular) u2 = M1^-1 x_out with
// M1^-1 = M^-1 - u1 u1' / (1 + x_in'u1). Returns false when the step is
// ill-conditioned; the terms are then recomputed instead.
bool update_terms(Search *S, int in, int out) {
  int p = S->p, N = S->N;
  SEXP B = Rf_protect(Rf_allocMatrix(REALSXP, p, 2));
  SEXP g = Rf_protect(Rf_allocVector(REALSXP, 2));
  double *u1 = REAL(B), *u2 = REAL(B) + p;
  double c1 = 0.0;
  for (int a = 0; a < p; a++) {
    double acc = 0.0;
    for (int b = 0; b < p; b++) acc += S->Minv[at(a, b, p)] * S->X[at(in, b, N)];
    u1[a] = acc;
    c1 += acc * S->X[at(in, a, N)];
  }
  double proj = 0.0;  // u1' x_out
  for (int a = 0; a < p; a++) proj += u1[a] * S->X[at(out, a, N)];
  double c2 = 0.0;
  for (int a = 0; a < p; a++) {
    double acc = 0.0;
    for (int b = 0; b < p; b++) acc += S->Minv[at(a, b, p)] * S->X[at(out, b, N)];
    u2[a] = acc - u1[a] * proj / (1.0 + c1);
    c2 += u2[a] * S->X[at(out, a, N)];
  }
  bool ok = R_FINITE(c1) && R_FINITE(c2) && 1.0 + c1 > 1e-12 && 1.0 - c2 > 1e-12;
  if (ok) {
    REAL(g)[0] = -1.0 / (1.0 + c1);
    REAL(g)[1] = 1.0 / (1.0 - c2);
    memcpy(REAL(S->Minv_s), S->Minv, sizeof(double) * (size_t)p * p);
    bool trace = S->code != CRIT_D;
    // The terms are the loop's own (variance_terms made them), so the step
    // writes into them.
    variance_terms_update_in_place(S->Xs, S->terms, B, g, trace ? S->Minv_s : R_NilValue,
                                   trace ? S->Ws : R_NilValue);
  }
  Rf_unprotect(2);
  return ok;
}

// Moves one run from pair.o to pair.i when the design it gives is
// nonsingular and better by more than the tolerance, computed afresh.
bool try_exchange(Search *S, const Pair *q) {
  remove_run(S, q->o);
  add_run(S, q->i);
  information(S, S->M_try);
  bool ok = fresh_score(S, S->M_try, S->Minv_try, &S->score_try) &&
            improvement(S, S->score_try, S->score) > S->tolerance;
  if (!ok) {
    remove_run(S, q->i);
    add_run(S, q->o);
    return false;
  }
  bool updated = S->screened && update_terms(S, q->i, q->o);
  if (updated) S->fresh_terms = false;
  size_t pp = (size_t)S->p * S->p;
  memcpy(S->M, S->M_try, sizeof(double) * pp);
  memcpy(S->Minv, S->Minv_try, sizeof(double) * pp);
  S->score = S->score_try;
  if (S->lim.cost) S->lim.total += S->lim.cost[q->i] - S->lim.cost[q->o];
  if (S->screened && !updated) refresh_terms(S);
  return true;
}

// The best exchange for the points T that holds up, tried in order; false
// when none is left.
bool make_exchange(Search *S) {
  SEXP table = R_NilValue, runs = R_NilValue, directions = R_NilValue;
  if (S->screened) {
    point_terms(S);
    screen_inputs(S, &runs, &directions);
  } else {
    table = kernel_table(S);
  }
  Pair last;
  bool have_last = false, made = false;
  for (;;) {
    Pair q = S->screened ? best_closed_form(S, have_last ? &last : nullptr, runs, directions)
                         : best_in_table(S, REAL(table), have_last ? &last : nullptr);
    if (q.i < 0) break;
    if (try_exchange(S, &q)) {
      made = true;
      break;
    }
    last = q;
    have_last = true;
  }
  Rf_unprotect(S->screened ? 2 : 1);
  return made;
}

// ---------------------------------------------------------------------------
// Arguments.

Limits limits_arg(SEXP limits, int N) {
  Limits l = {nullptr, R_PosInf, nullptr, nullptr, 0.0};
  if (Rf_isNull(limits)) return l;
  list_arg(limits, "limits", 4);
  SEXP cost = VECTOR_ELT(limits, 0), budget = VECTOR_ELT(limits, 1);
  SEXP group = VECTOR_ELT(limits, 2), cap = VECTOR_ELT(limits, 3);
  if (!Rf_isNull(cost)) {
    l.cost = double_vector_arg(cost, "limits$cost", N);
    finite_entries_arg(l.cost, N, "limits$cost", false);
    l.budget_limit = real_scalar_arg(budget, "limits$budget");
    if (ISNAN(l.budget_limit)) Rf_error("'limits$budget' must be a number, not NA");
  }
  if (!Rf_isNull(group)) l.group = int_vector_arg(group, "limits$group", N);
  if (!Rf_isNull(cap)) {
    l.cap = double_vector_arg(cap, "limits$cap", N);
    for (int i = 0; i < N; i++)
      if (ISNAN(l.cap[i])) Rf_error("'limits$cap' must not contain NA (entry %d)", i + 1);
  }
  return l;
}

}  // namespace

// exchange_impl(X, rows, settings, tolerance, W, clusters, limits): one start of the
// exchange search from the runs `rows` (1-based rows of X).
// settings = c(criterion code, method (0 Fedorov, 1 modified, 2 k-exchange),
// k, max_exchanges, refresh); W the p x p criterion matrix of A and I
// (NULL: identity); clusters NULL or as screening_layout() makes them (D, A,
// I); limits NULL or list(cost, budget_limit, group, cap).
// Returns list(rows (sorted), score, exchanges, trace, stop) with stop 0 when
// the full check from fresh matrices found no exchange that holds up, 1 at
// max_exchanges, 2 when interrupted.
extern "C" SEXP exchange_impl(SEXP X, SEXP rows, SEXP settings, SEXP tolerance, SEXP W,
                              SEXP clusters, SEXP limits) {
  Search S;
  memset(&S, 0, sizeof(S));
  MatrixShape shape = double_matrix_arg(X, "X");
  S.N = shape.rows;
  S.p = shape.cols;
  if (S.N < 1 || S.p < 1) Rf_error("'X' must have at least one row and one column");
  checked_product((size_t)S.N, (size_t)S.p, "the candidate matrix");
  finite_matrix_arg(X, "X");
  S.Xs = X;
  S.X = REAL(X);
  S.n = (int)XLENGTH(rows);
  if (S.n < 1) Rf_error("'rows' must hold at least one run");
  const int *start = index_vector_arg(rows, "rows", -1, S.N);
  const int *set = int_vector_arg(settings, "settings", 5);
  S.code = set[0];
  S.method = set[1];
  S.k = set[2];
  S.max_exchanges = set[3];
  S.refresh = set[4];
  if (S.code < CRIT_A || S.code > CRIT_ALIAS) Rf_error("'settings[1]' must be a criterion code 0 to 4");
  if (S.method < 0 || S.method > 2) Rf_error("'settings[2]' must be a method code 0 to 2");
  if (S.k < 1 || S.max_exchanges < 0 || S.refresh < 1)
    Rf_error("'settings' must have k >= 1, max_exchanges >= 0 and refresh >= 1");
  S.tolerance = real_scalar_arg(tolerance, "tolerance");
  if (!(S.tolerance >= 0.0 && S.tolerance < 1.0)) Rf_error("'tolerance' must be in [0, 1)");
  if (!Rf_isNull(W)) {
    S.W = square_matrix_arg(W, "W", S.p);
    finite_matrix_arg(W, "W");
  } else if (S.code == CRIT_I) {
    Rf_error("'W' must be given for the I criterion");
  }
  S.Ws = S.W ? W : R_NilValue;
  if (S.code == CRIT_A && !S.W) {
    // Identity: the kernels' trace terms read W, so make it explicit.
    SEXP I = Rf_protect(Rf_allocMatrix(REALSXP, S.p, S.p));
    memset(REAL(I), 0, sizeof(double) * (size_t)S.p * S.p);
    for (int a = 0; a < S.p; a++) REAL(I)[at(a, a, S.p)] = 1.0;
    S.Ws = I;
    S.W = REAL(I);
  } else {
    Rf_protect(R_NilValue);
  }
  S.lim = limits_arg(limits, S.N);
  S.screened = S.code == CRIT_D || S.code == CRIT_A || S.code == CRIT_I;
  if (S.code == CRIT_ALIAS && S.p < 2) Rf_error("the alias criterion needs at least two columns");

  size_t pp = (size_t)S.p * S.p;
  int kmax = S.n < S.N ? S.n : S.N;
  S.counts = (int *)R_alloc((size_t)S.N, sizeof(int));
  S.where = (int *)R_alloc((size_t)S.N, sizeof(int));
  S.points = (int *)R_alloc((size_t)kmax, sizeof(int));
  S.T = (int *)R_alloc((size_t)kmax, sizeof(int));
  memset(S.counts, 0, sizeof(int) * (size_t)S.N);
  for (int i = 0; i < S.N; i++) S.where[i] = -1;
  for (int r = 0; r < S.n; r++) add_run(&S, start[r] - 1);
  double *block = (double *)R_alloc(6 * pp + (size_t)S.p, sizeof(double));
  S.M = block;
  S.Minv = block + pp;
  S.M_try = block + 2 * pp;
  S.Minv_try = block + 3 * pp;
  S.scale = block + 6 * pp;
  size_t kp = (size_t)kmax * S.p;
  double *per_point = (double *)R_alloc(2 * kp + 5 * (size_t)kmax + S.p, sizeof(double));
  S.G1 = per_point;
  S.G2 = per_point + kp;
  S.s = per_point + 2 * kp;
  S.w = S.s + kmax;
  S.h1 = S.w + kmax;
  S.h2 = S.h1 + kmax;  // kmax + p entries: also the scratch W M^-1 x_t
  S.kappa = S.h2 + kmax + S.p;
  S.run_open = (int *)R_alloc((size_t)kmax, sizeof(int));
  S.seen = (int *)R_alloc((size_t)S.N, sizeof(int));
  S.seen_key = (double *)R_alloc((size_t)S.N, sizeof(double));
  S.clusters = clusters;
  if (S.screened && !Rf_isNull(clusters)) check_screen_clusters(clusters, S.N, S.p);
  S.Minv_s = Rf_protect(Rf_allocMatrix(REALSXP, S.p, S.p));
  S.M_s = Rf_protect(Rf_allocMatrix(REALSXP, S.p, S.p));
  R_ProtectWithIndex(S.terms = R_NilValue, &S.terms_index);

  if (S.lim.cost) {
    for (int r = 0; r < S.n; r++) S.lim.total += S.lim.cost[start[r] - 1];
    if (S.lim.total > S.lim.budget_limit) Rf_error("the start costs more than the budget");
  }
  if (S.lim.cap)
    for (int i = 0; i < S.N; i++)
      if (S.counts[i] > S.lim.cap[i]) Rf_error("the start has more runs than the cap at row %d", i + 1);
  information(&S, S.M);
  if (!fresh_score(&S, S.M, S.Minv, &S.score))
    Rf_error("the start has a singular information matrix");
  refresh_terms(&S);

  double *trace = (double *)R_alloc((size_t)S.max_exchanges + 1, sizeof(double));
  trace[0] = S.score;
  int exchanges = 0, idle = 0, step = 0, stop = STOP_LIMIT;
  while (exchanges < S.max_exchanges) {
    if (interrupt_pending()) {
      stop = STOP_INTERRUPTED;
      break;
    }
    step++;
    points_to_try(&S, step, false);
    if (!make_exchange(&S)) {
      idle++;
      // A modified Fedorov round ends only when none of the points moved.
      int round = S.method == METHOD_MODIFIED ? S.npts : 1;
      if (idle < round) continue;
      // The step that ends a start is the full check: every point against
      // every candidate, from M and M^-1 computed afresh from the counts
      // (as they are after every exchange) and the screen's terms computed
      // afresh from that M^-1. Fedorov's step tried every point already;
      // it is that check when its terms were fresh, else the check follows.
      bool checked = S.method == METHOD_FEDOROV && (!S.screened || S.fresh_terms);
      if (!checked) {
        refresh_terms(&S);
        points_to_try(&S, step, true);
        checked = !make_exchange(&S);
      }
      if (checked) {
        stop = STOP_NONE_FOUND;
        break;
      }
    }
    idle = 0;
    exchanges++;
    trace[exchanges] = S.score;
    if (exchanges % S.refresh == 0) refresh_terms(&S);
  }

  const char *names[] = {"rows", "score", "exchanges", "trace", "stop", ""};
  SEXP out = Rf_protect(Rf_mkNamed(VECSXP, names));
  SEXP final_rows = Rf_allocVector(INTSXP, S.n);
  SET_VECTOR_ELT(out, 0, final_rows);
  int r = 0;
  for (int i = 0; i < S.N; i++)
    for (int c = 0; c < S.counts[i]; c++) INTEGER(final_rows)[r++] = i + 1;
  SET_VECTOR_ELT(out, 1, Rf_ScalarReal(S.score));
  SET_VECTOR_ELT(out, 2, Rf_ScalarInteger(exchanges));
  SEXP tr = Rf_allocVector(REALSXP, exchanges + 1);
  SET_VECTOR_ELT(out, 3, tr);
  memcpy(REAL(tr), trace, sizeof(double) * (size_t)(exchanges + 1));
  SET_VECTOR_ELT(out, 4, Rf_ScalarInteger(stop));
  Rf_unprotect(5);
  return out;
}
