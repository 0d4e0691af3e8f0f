// The point moves of exact designs in blocks and whole plots, scored in
// closed form. Group g of a layout adds X_g'(I - c_g J)X_g to the
// information matrix M (no effects: c = 0; random effects: c = eta / (1 +
// n_g eta); fixed block effects: c = 1 / n_g beyond the first block; Goos
// and Vandebroek 2001, Statistics and Computing 11:179-186, and 2003,
// Technometrics 45:235-245). Moving one run of the group from b to a keeps
// n_g, so with s the sum of the group's rows
//   M' = K + a a' - c (f + a)(f + a)',  K = M - b b' + c s s',  f = s - b,
// a rank-two change of K: det(M') = det(K) det(I + C V'K^-1 V) (matrix
// determinant lemma) and trace(M'^-1) = trace(K^-1) - trace((C^-1 +
// V'K^-1 V)^-1 V'K^-2 V) (Woodbury), V = [a, f + a], C = diag(1, -c).
// One factorisation of K per point of a group, then O(p^2) per candidate.
//
// Plain data only: R errors unwind with longjmp past any destructor.
#include <math.h>
#include <string.h>

#include "args.h"
#include "lapack.h"
#include "quorvel.h"

// K^-1 in place of K, and log det K, from the factor of K at unit diagonal;
// false when K is singular by that test (a pivot below 1e-7, as the R
// layer's scaled_cholesky judges). `scale` holds p doubles of scratch.
bool scaled_inverse(double *K, int p, double *scale, double *log_det) {
  for (int a = 0; a < p; a++) {
    double v = K[at(a, a, p)];
    if (!(v > 0.0) || !R_FINITE(v)) return false;
    scale[a] = sqrt(v);
  }
  for (int b = 0; b < p; b++)
    for (int a = 0; a < p; a++) K[at(a, b, p)] /= scale[a] * scale[b];
  if (la::potrf_lower(p, K, p) != 0) return false;
  double ld = 0.0;
  for (int a = 0; a < p; a++) {
    double r = K[at(a, a, p)];
    if (!(r >= 1e-7)) return false;
    ld += 2.0 * log(r) + 2.0 * log(scale[a]);
  }
  int info = 0;
  F77_CALL(dpotri)("L", &p, K, &p, &info FCONE);
  if (info != 0) return false;
  for (int b = 0; b < p; b++)
    for (int a = b; a < p; a++) {
      double v = K[at(a, b, p)] / (scale[a] * scale[b]);
      K[at(a, b, p)] = v;
      K[at(b, a, p)] = v;
    }
  *log_det = ld;
  return true;
}

namespace {

void symmetric_times(const double *S, const double *x, int p, double *out) {
  for (int a = 0; a < p; a++) {
    double acc = 0.0;
    for (int b = 0; b < p; b++) acc += S[at(a, b, p)] * x[b];
    out[a] = acc;
  }
}

double dot(const double *x, const double *y, int p) {
  double acc = 0.0;
  for (int a = 0; a < p; a++) acc += x[a] * y[a];
  return acc;
}

}  // namespace

// The data of one point move search, shared by its two passes.
struct PointMoveData {
  const double *x, *m, *s, *cs;
  const int *point, *cls, *pcls, *open;
  int N, p;
  bool is_trace;
};

// K = M - b b' + c s s' for entry e, its inverse in place (scaled_inverse),
// log det K, trace K^-1, f = s - b and K^-1 f; false when K is singular.
static bool entry_inverse(const PointMoveData *d, R_xlen_t e, double *K, double *work,
                          double *log_det, double *trace_K) {
  int p = d->p, N = d->N, own = d->point[e] - 1;
  double ce = d->cs[e];
  const double *se = d->s + (size_t)e * p;
  double *scale = work, *f = work + 2 * p, *Kf = work + 3 * p, *b = work + 5 * p;
  for (int j = 0; j < p; j++) b[j] = d->x[at(own, j, N)];
  for (int q = 0; q < p; q++)
    for (int r = 0; r < p; r++)
      K[at(r, q, p)] = d->m[at(r, q, p)] - b[r] * b[q] + ce * se[r] * se[q];
  if (!scaled_inverse(K, p, scale, log_det)) return false;
  for (int j = 0; j < p; j++) f[j] = se[j] - b[j];
  symmetric_times(K, f, p, Kf);
  *trace_K = 0.0;
  for (int j = 0; j < p; j++) *trace_K += K[at(j, j, p)];
  return true;
}

// The score of moving entry e's run to candidate i from the determinant
// lemma and Woodbury (see the head of this file), given K^-1 a (Ka), K^-1 f
// (Kf) and their products; NaN when the move is not scored.
static double move_score(const PointMoveData *d, double ce, double log_det, double trace_K,
                         double q_aa, double q_af, double q_ff, double r_aa, double r_af,
                         double r_ff) {
  double G11 = q_aa, G12 = q_aa + q_af, G22 = q_aa + 2.0 * q_af + q_ff;
  if (!d->is_trace) {
    double factor = (1.0 + G11) * (1.0 - ce * G22) + ce * G12 * G12;
    if (!(factor > 0.0)) return R_NaN;
    return log_det + log(factor);
  }
  double R11 = r_aa, R12 = r_aa + r_af, R22 = r_aa + 2.0 * r_af + r_ff, score;
  if (ce == 0.0) {
    score = trace_K - R11 / (1.0 + G11);
  } else {
    double m11 = 1.0 + G11, m22 = G22 - 1.0 / ce;
    double det2 = m11 * m22 - G12 * G12;
    score = trace_K - (m22 * R11 - 2.0 * G12 * R12 + m11 * R22) / det2;
  }
  return score > 0.0 ? score : R_NaN;
}

static bool may_take(const PointMoveData *d, R_xlen_t e, int i) {
  return i != d->point[e] - 1 && d->cls[i] == d->pcls[e] && d->open[i];
}

// Every move of entry e scored with K^-1 in full, O(p^2) per candidate; the
// best so far updated when a move is strictly better. False when K is
// singular.
static bool exact_entry(const PointMoveData *d, R_xlen_t e, double *K, double *work,
                        double *best, int *best_entry, int *best_cand) {
  int p = d->p, N = d->N;
  double log_det, trace_K;
  if (!entry_inverse(d, e, K, work, &log_det, &trace_K)) return false;
  double *a = work + p, *f = work + 2 * p, *Kf = work + 3 * p, *Ka = work + 4 * p;
  double q_ff = dot(f, Kf, p), r_ff = dot(Kf, Kf, p);
  for (int i = 0; i < N; i++) {
    if (!may_take(d, e, i)) continue;
    for (int j = 0; j < p; j++) a[j] = d->x[at(i, j, N)];
    symmetric_times(K, a, p, Ka);
    double q_aa = dot(a, Ka, p), q_af = dot(Ka, f, p);
    double r_aa = d->is_trace ? dot(Ka, Ka, p) : 0.0, r_af = d->is_trace ? dot(Ka, Kf, p) : 0.0;
    double score = move_score(d, d->cs[e], log_det, trace_K, q_aa, q_af, q_ff, r_aa, r_af, r_ff);
    if (ISNAN(score) || !(d->is_trace ? score < *best : score > *best)) continue;
    *best = score;
    *best_entry = (int)e + 1;
    *best_cand = i + 1;
  }
  return true;
}

// layout_point_move(X, M, trace, points, sums, c, class_of, point_class,
// room): the best point move. X the N x p candidate rows, M the p x p
// information matrix, trace FALSE for D (score log det M, larger better),
// TRUE for A and I (score trace(M^-1), smaller better). For each of the m
// entries (a run's point in its group): points[e] its candidate row
// (1-based), sums[, e] the sum of its group's rows, c[e] its group's c.
// Candidate i may take the run when class_of[i] == point_class[e], room[i]
// is TRUE and i is not the point itself. Returns c(score, entry, candidate)
// of the best move (entry and candidate 1-based; NA when no move is
// allowed), or NULL when some K is singular.
//
// Two passes. The first scores every move in O(p) from the rows
// Y_i = K0^-1 x_i of the entries' common K0 = M + c s s' (one group's
// entries share s and c): K = K0 - b b' is a rank-one change of K0, so
// K^-1 a = Y_a + (b'Y_a / (1 - b'K0^-1 b)) K0^-1 b (Sherman and Morrison).
// The second scores again, with K^-1 in full, the moves of the entries
// whose best first-pass score comes within 1e-7 of the best of all (and of
// entries whose 1 - b'K0^-1 b is too small to trust the shortcut), in the
// same order, so the move chosen is the one the full scoring chooses.
extern "C" SEXP layout_point_move(SEXP X, SEXP M, SEXP trace, SEXP points, SEXP sums, SEXP c,
                                  SEXP class_of, SEXP point_class, SEXP room) {
  MatrixShape shape = double_matrix_arg(X, "X");
  int N = shape.rows, p = shape.cols;
  if (N < 1 || p < 1) Rf_error("'X' must have at least one row and one column");
  checked_product((size_t)N, (size_t)p, "the candidate matrix");
  PointMoveData d;
  d.N = N;
  d.p = p;
  d.x = REAL(X);
  d.m = square_matrix_arg(M, "M", p);
  d.is_trace = logical_scalar_arg(trace, "trace") != 0;
  R_xlen_t count = XLENGTH(points);
  d.point = index_vector_arg(points, "points", -1, N);
  double_matrix_arg(sums, "sums", p, (int)count);
  d.s = REAL(sums);
  d.cs = double_vector_arg(c, "c", count);
  d.cls = int_vector_arg(class_of, "class_of", N);
  d.pcls = int_vector_arg(point_class, "point_class", count);
  if (TYPEOF(room) != LGLSXP || XLENGTH(room) != N)
    Rf_error("'room' must be a logical vector of %d entries", N);
  d.open = LOGICAL(room);
  for (R_xlen_t e = 0; e < count; e++)
    if (!R_FINITE(d.cs[e]) || d.cs[e] < 0.0) Rf_error("'c' must hold finite numbers >= 0");

  size_t pp = (size_t)p * p;
  double *K = (double *)R_alloc(pp, sizeof(double));
  double *K0 = (double *)R_alloc(pp, sizeof(double));
  double *Y = (double *)R_alloc((size_t)N * p, sizeof(double));
  double *work = (double *)R_alloc(9 * (size_t)p, sizeof(double));
  double *a = work + p, *f = work + 2 * p, *Kf = work + 3 * p, *b = work + 5 * p,
         *bt = work + 6 * p, *scale0 = work + 7 * p;
  double *entry_top = (double *)R_alloc(count > 0 ? (size_t)count : 1, sizeof(double));
  double worst = d.is_trace ? R_PosInf : R_NegInf;
  double top = worst;
  R_xlen_t group_start = -1;
  bool shortcut = false;
  for (R_xlen_t e = 0; e < count; e++) {
    const double *se = d.s + (size_t)e * p;
    double ce = d.cs[e];
    double log_det, trace_K;
    if (!entry_inverse(&d, e, K, work, &log_det, &trace_K)) return R_NilValue;
    entry_top[e] = worst;
    // a new group: its K0^-1 and the rows Y_i for its candidates
    bool same = group_start >= 0 && d.cs[group_start] == ce &&
                d.pcls[group_start] == d.pcls[e] &&
                memcmp(d.s + (size_t)group_start * p, se, (size_t)p * sizeof(double)) == 0;
    if (!same) {
      group_start = e;
      for (int q = 0; q < p; q++)
        for (int r = 0; r < p; r++) K0[at(r, q, p)] = d.m[at(r, q, p)] + ce * se[r] * se[q];
      double ld0;
      shortcut = scaled_inverse(K0, p, scale0, &ld0);
      if (shortcut)
        for (int i = 0; i < N; i++)
          if (d.cls[i] == d.pcls[e]) {
            for (int j = 0; j < p; j++) a[j] = d.x[at(i, j, N)];
            symmetric_times(K0, a, p, Y + (size_t)i * p);
          }
    }
    if (!shortcut) {
      entry_top[e] = R_NaN;  // scored in full in the second pass
      continue;
    }
    symmetric_times(K0, b, p, bt);
    double beta = 1.0 - dot(b, bt, p);
    if (!(beta > 1e-6)) {
      entry_top[e] = R_NaN;
      continue;
    }
    double q_ff = dot(f, Kf, p), r_ff = dot(Kf, Kf, p), q_bf = dot(bt, Kf, p),
           r_bb = dot(bt, bt, p);
    for (int i = 0; i < N; i++) {
      if (!may_take(&d, e, i)) continue;
      const double *y = Y + (size_t)i * p;
      const double *xi = d.x + i;
      double yb = 0.0, ya = 0.0, q_af = 0.0;
      for (int j = 0; j < p; j++) {
        double aj = xi[(size_t)j * N];
        yb += y[j] * b[j];
        ya += y[j] * aj;
        q_af += aj * Kf[j];
      }
      double w = yb / beta;
      double q_aa = ya + w * yb, r_aa = 0.0, r_af = 0.0;
      if (d.is_trace) {
        double yy = dot(y, y, p), ybt = dot(y, bt, p), yKf = dot(y, Kf, p);
        r_aa = yy + 2.0 * w * ybt + w * w * r_bb;
        r_af = yKf + w * q_bf;
      }
      double score = move_score(&d, ce, log_det, trace_K, q_aa, q_af, q_ff, r_aa, r_af, r_ff);
      if (ISNAN(score)) continue;
      if (d.is_trace ? score < entry_top[e] : score > entry_top[e]) entry_top[e] = score;
    }
    if (d.is_trace ? entry_top[e] < top : entry_top[e] > top) top = entry_top[e];
  }
  double margin = 1e-7 * (R_FINITE(top) ? (fabs(top) > 1.0 ? fabs(top) : 1.0) : 1.0);
  double best = worst;
  int best_entry = NA_INTEGER, best_cand = NA_INTEGER;
  for (R_xlen_t e = 0; e < count; e++) {
    double t = entry_top[e];
    // no move scored by the shortcut: every entry in full, as before
    bool near = ISNAN(t) || !R_FINITE(top) ||
                (R_FINITE(t) && (d.is_trace ? t <= top + margin : t >= top - margin));
    if (near && !exact_entry(&d, e, K, work, &best, &best_entry, &best_cand)) return R_NilValue;
  }
  SEXP out = Rf_protect(Rf_allocVector(REALSXP, 3));
  REAL(out)[0] = best_entry == NA_INTEGER ? NA_REAL : best;
  REAL(out)[1] = best_entry == NA_INTEGER ? NA_REAL : best_entry;
  REAL(out)[2] = best_cand == NA_INTEGER ? NA_REAL : best_cand;
  Rf_unprotect(1);
  return out;
}

// One group's share change when its run moves from x to y (Goos and
// Vandebroek 2003): with C = X'X and the group's row sum s, the share
// C - c s s' becomes (C - x x' + y y') - c (s - x + y)(s - x + y)', added to
// the p x p matrix T.
static void add_share_change(double *T, const double *X, int N, int p, int from, int to,
                             const double *s, double c, double *moved) {
  if (from == to) return;
  for (int j = 0; j < p; j++) moved[j] = s[j] - X[at(from, j, N)] + X[at(to, j, N)];
  for (int q = 0; q < p; q++)
    for (int r = 0; r < p; r++)
      T[at(r, q, p)] += X[at(to, r, N)] * X[at(to, q, N)] - X[at(from, r, N)] * X[at(from, q, N)] -
                        c * (moved[r] * moved[q] - s[r] * s[q]);
}

// layout_swap_scores(X, M, trace, moves, groups, sums, c): the score after
// each of K swaps between two runs of different groups. moves is a K x 4
// integer matrix of candidate rows (1-based): the first run's old and new
// point, the second run's old and new point; groups the K x 2 groups of
// the two runs (columns of sums, entries of c); sums the p x G row sums of
// the groups, c their c. Each swap's matrix is formed in O(p^2) and
// factored at unit diagonal: the score is log det (trace FALSE, -Inf when
// singular) or trace of the inverse (trace TRUE, Inf when singular).
extern "C" SEXP layout_swap_scores(SEXP X, SEXP M, SEXP trace, SEXP moves, SEXP groups, SEXP sums,
                                   SEXP c) {
  MatrixShape shape = double_matrix_arg(X, "X");
  int N = shape.rows, p = shape.cols;
  if (N < 1 || p < 1) Rf_error("'X' must have at least one row and one column");
  checked_product((size_t)N, (size_t)p, "the candidate matrix");
  const double *x = REAL(X);
  const double *m = square_matrix_arg(M, "M", p);
  bool is_trace = logical_scalar_arg(trace, "trace") != 0;
  if (TYPEOF(moves) != INTSXP || !Rf_isMatrix(moves) || Rf_ncols(moves) != 4)
    Rf_error("'moves' must be an integer matrix of 4 columns");
  int K = Rf_nrows(moves);
  const int *mv = index_vector_arg(moves, "moves", (R_xlen_t)K * 4, N);
  MatrixShape sum_shape = double_matrix_arg(sums, "sums");
  if (sum_shape.rows != p || sum_shape.cols < 1)
    Rf_error("'sums' must be a matrix of %d rows and at least one column", p);
  int G = sum_shape.cols;
  const double *s = REAL(sums);
  if (TYPEOF(groups) != INTSXP || !Rf_isMatrix(groups) || Rf_ncols(groups) != 2 ||
      Rf_nrows(groups) != K)
    Rf_error("'groups' must be an integer matrix of %d rows and 2 columns", K);
  const int *gr = index_vector_arg(groups, "groups", (R_xlen_t)K * 2, G);
  const double *cs = double_vector_arg(c, "c", G);
  for (int g = 0; g < G; g++)
    if (!R_FINITE(cs[g]) || cs[g] < 0.0) Rf_error("'c' must hold finite numbers >= 0");

  size_t pp = (size_t)p * p;
  double *T = (double *)R_alloc(pp, sizeof(double));
  double *work = (double *)R_alloc(2 * (size_t)p, sizeof(double));
  SEXP out = Rf_protect(Rf_allocVector(REALSXP, K));
  double *score = REAL(out);
  for (int k = 0; k < K; k++) {
    memcpy(T, m, pp * sizeof(double));
    for (int side = 0; side < 2; side++) {
      int g = gr[k + side * K] - 1;
      add_share_change(T, x, N, p, mv[k + 2 * side * K] - 1, mv[k + (2 * side + 1) * K] - 1,
                       s + (size_t)g * p, cs[g], work + p);
    }
    double log_det;
    if (!scaled_inverse(T, p, work, &log_det)) {
      score[k] = is_trace ? R_PosInf : R_NegInf;
      continue;
    }
    if (!is_trace) {
      score[k] = log_det;
    } else {
      double t = 0.0;
      for (int j = 0; j < p; j++) t += T[at(j, j, p)];
      score[k] = t;
    }
  }
  Rf_unprotect(1);
  return out;
}
