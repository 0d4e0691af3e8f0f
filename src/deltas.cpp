// Exchange deltas for exact designs. For every design point t and every
// candidate i, each routine gives the change of its criterion when x_t is
// replaced by x_i. The D, A, I and G deltas come in closed form from
// rank-one updates of the inverse information matrix, so the work is a few
// level-3 BLAS products over all candidates at once plus O(1) per exchange;
// the G delta adds a maximum over candidates, searched from the largest
// variances down. The alias delta updates the information matrix itself and
// measures it.
//
// Every function that can reach the R API holds plain data only: Rf_error
// and R's allocation failures unwind with longjmp, past any destructor.
// Scratch lives in protected R objects or in R's transient allocator.
#include <string.h>

#include <algorithm>

#include <R_ext/Utils.h>

#include "quorvel.h"

// The candidate matrix and the design, checked and unpacked.
struct Design {
  const double *X;  // N x m, column-major; row i is the candidate x_i
  int N;
  int m;
  const int *idx;   // k entries, 1-based rows of X
  int k;
};

// Checks X and idx before anything is read: X a double matrix whose sizes
// BLAS can index, idx an integer vector of rows 1..N, k x N a legal result.
static Design design_args(SEXP idx, SEXP X) {
  Design d;
  MatrixShape shape = double_matrix_arg(X, "X");
  d.N = shape.rows;
  d.m = shape.cols;
  checked_product((size_t)d.N, (size_t)d.m, "the candidate matrix");
  d.X = REAL(X);
  d.idx = index_vector_arg(idx, "idx", -1, d.N);
  // With N = 0 no index passes the check above, so k is 0 as well.
  checked_product((size_t)XLENGTH(idx), (size_t)d.N, "the k x N result");
  d.k = (int)XLENGTH(idx);
  checked_product((size_t)d.k, (size_t)d.m, "the k x m matrix of design rows");
  return d;
}

// A fresh rows x cols double matrix, left protected: the caller counts it
// into its final Rf_unprotect.
static double *protected_matrix(int rows, int cols, SEXP *object) {
  SEXP s = Rf_protect(Rf_allocMatrix(REALSXP, rows, cols));
  if (object) *object = s;
  return REAL(s);
}

static double *protected_vector(int length) {
  return REAL(Rf_protect(Rf_allocVector(REALSXP, length)));
}

// out[r] = sum_j A[r, j] B[r, j] for rows x cols matrices; 0 when cols = 0.
// Column by column, so that both matrices are read in storage order.
static void row_dots(const double *A, const double *B, int rows, int cols,
                     double *out) {
  for (int r = 0; r < rows; r++) out[r] = 0.0;
  for (int j = 0; j < cols; j++) {
    const double *a = A + at(0, j, rows), *b = B + at(0, j, rows);
    for (int r = 0; r < rows; r++) out[r] += a[r] * b[r];
  }
}

// out[c] = sum_r A[r, c] B[r, c] for rows x cols matrices; 0 when rows = 0.
static void column_dots(const double *A, const double *B, int rows, int cols,
                        double *out) {
  for (int c = 0; c < cols; c++) {
    const double *a = A + at(0, c, rows), *b = B + at(0, c, rows);
    double sum = 0.0;
    for (int r = 0; r < rows; r++) sum += a[r] * b[r];
    out[c] = sum;
  }
}

// D[t, ] = X[idx[t] - 1, ]: the k x m matrix of the design rows.
static void gather_design_rows(const Design *d, double *D) {
  for (int j = 0; j < d->m; j++)
    for (int t = 0; t < d->k; t++)
      D[at(t, j, d->k)] = d->X[at(d->idx[t] - 1, j, d->N)];
}

// out[t] = per_candidate[idx[t] - 1], optionally through the leverage guard.
static void gather_design_values(const Design *d, const double *per_candidate,
                                 bool guarded, double *out) {
  for (int t = 0; t < d->k; t++) {
    double value = per_candidate[d->idx[t] - 1];
    out[t] = guarded ? leverage_guard(value) : value;
  }
}

// Zeros for a product over an empty inner dimension (m = 0). BLAS should
// write them itself with beta = 0, but some builds return early and leave
// C as it was, which here is uninitialised memory.
static bool empty_product(int rows, int inner, int cols, double *C) {
  if (inner > 0) return false;
  size_t count = (size_t)rows * (size_t)cols;
  for (size_t e = 0; e < count; e++) C[e] = 0.0;
  return true;
}

// C = A B for A (rows x inner) and B (inner x cols); beta = 0, so C need
// not be initialised.
static void product_nn(const double *A, const double *B, int rows, int inner,
                       int cols, double *C) {
  if (empty_product(rows, inner, cols, C)) return;
  la::gemm("N", "N", rows, cols, inner, 1.0, A, la::lead(rows), B,
           la::lead(inner), 0.0, C, la::lead(rows));
}

// C = A B' for A (rows x inner) and B (cols x inner).
static void product_nt(const double *A, const double *B, int rows, int inner,
                       int cols, double *C) {
  if (empty_product(rows, inner, cols, C)) return;
  la::gemm("N", "T", rows, cols, inner, 1.0, A, la::lead(rows), B,
           la::lead(cols), 0.0, C, la::lead(rows));
}

// C = B S for the symmetric m x m matrix S (upper triangle read) and B
// (rows x m).
static void times_symmetric(const double *B, const double *S, int rows, int m,
                            double *C) {
  la::symm("R", "U", rows, m, 1.0, S, la::lead(m), B, la::lead(rows), 0.0, C,
           la::lead(rows));
}

// C = S B for the symmetric m x m matrix S (upper triangle read) and B
// (m x cols).
static void symmetric_times(const double *S, const double *B, int m, int cols,
                            double *C) {
  la::symm("L", "U", m, cols, 1.0, S, la::lead(m), B, la::lead(m), 0.0, C,
           la::lead(m));
}

// The A and I deltas share one formula, two Sherman-Morrison steps on a
// trace: remove x_t (variance s_t, quadratic form w_t), then add x_i
// (u_i, v_i), with the cross terms H1[t, i] and H2[t, i]. The terms that
// depend on t alone are computed once per design point in `per_point`
// (3k doubles), with the same operations as inline, so the entries do not
// change by a bit.
static void trace_deltas(const double *u, const double *v, const double *s,
                         const double *w, const double *H1, const double *H2,
                         int k, int N, double *per_point, double *out) {
  double *a = per_point, *a2 = per_point + k, *w_over_a = per_point + 2 * (size_t)k;
  for (int t = 0; t < k; t++) {
    a[t] = 1.0 - s[t];
    a2[t] = a[t] * a[t];
    w_over_a[t] = w[t] / a[t];
  }
  for (int i = 0; i < N; i++)
    for (int t = 0; t < k; t++) {
      size_t e = at(t, i, k);
      double h1 = H1[e], h2 = H2[e];
      double num = ((2.0 * h1 / a[t]) * h2 + v[i]) + (h1 * h1 / a2[t]) * w[t];
      double den = (h1 * h1 / a[t] + u[i]) + 1.0;
      out[e] = -(w_over_a[t] - num / den);
    }
}

// d_delta(idx, X, Minv): Fedorov's delta, det(M - x_t x_t' + x_i x_i') =
// det(M) (1 + delta), so a positive entry raises the determinant.
extern "C" SEXP d_delta(SEXP idx, SEXP X, SEXP Minv) {
  Design d = design_args(idx, X);
  const int N = d.N, m = d.m, k = d.k;
  const double *Mi = square_matrix_arg(Minv, "Minv", m);

  SEXP result;
  double *out = protected_matrix(k, N, &result);
  double *C = protected_matrix(N, m, nullptr);
  double *dv = protected_vector(N);
  double *s = protected_vector(k);
  double *F = protected_matrix(k, m, nullptr);
  double *G = protected_matrix(k, m, nullptr);
  double *H = protected_matrix(k, N, nullptr);

  product_nn(d.X, Mi, N, m, m, C);  // all of Minv is read here
  row_dots(d.X, C, N, m, dv);       // d_i = x_i' Minv x_i
  gather_design_values(&d, dv, false, s);
  gather_design_rows(&d, F);
  product_nn(F, Mi, k, m, m, G);
  product_nt(G, d.X, k, m, N, H);   // H[t, i] = x_t' Minv x_i

  for (int i = 0; i < N; i++)
    for (int t = 0; t < k; t++) {
      size_t e = at(t, i, k);
      out[e] = dv[i] - (dv[i] * s[t] + s[t]) + H[e] * H[e];
    }
  Rf_unprotect(7);
  return result;
}

// a_delta(idx, X, Minv): trace(M^-1) - trace((M - x_t x_t' + x_i x_i')^-1),
// the decrease of the A criterion.
extern "C" SEXP a_delta(SEXP idx, SEXP X, SEXP Minv) {
  Design d = design_args(idx, X);
  const int N = d.N, m = d.m, k = d.k;
  const double *Mi = square_matrix_arg(Minv, "Minv", m);

  SEXP result;
  double *out = protected_matrix(k, N, &result);
  double *Q = protected_matrix(m, m, nullptr);
  double *E = protected_matrix(N, m, nullptr);
  double *F = protected_matrix(N, m, nullptr);
  double *u = protected_vector(N);
  double *v = protected_vector(N);
  double *s = protected_vector(k);
  double *w = protected_vector(k);
  double *D = protected_matrix(k, m, nullptr);
  double *G1 = protected_matrix(k, m, nullptr);
  double *G2 = protected_matrix(k, m, nullptr);
  double *H1 = protected_matrix(k, N, nullptr);
  double *H2 = protected_matrix(k, N, nullptr);

  times_symmetric(Mi, Mi, m, m, Q);  // Q = Minv^2; the left Minv read whole
  times_symmetric(d.X, Mi, N, m, E);
  times_symmetric(d.X, Q, N, m, F);
  row_dots(d.X, E, N, m, u);         // u_i = x_i' Minv x_i
  row_dots(d.X, F, N, m, v);         // v_i = x_i' Minv^2 x_i
  gather_design_values(&d, u, true, s);
  gather_design_values(&d, v, false, w);
  gather_design_rows(&d, D);
  times_symmetric(D, Mi, k, m, G1);
  times_symmetric(D, Q, k, m, G2);
  product_nt(G1, d.X, k, m, N, H1);  // x_t' Minv x_i
  product_nt(G2, d.X, k, m, N, H2);  // x_t' Minv^2 x_i

  double *per_point = (double *)R_alloc(3 * (size_t)k + 1, sizeof(double));
  trace_deltas(u, v, s, w, H1, H2, k, N, per_point, out);
  Rf_unprotect(13);
  return result;
}

// i_delta(idx, X, W, unused, Minv): trace(W M^-1) minus the same after the
// exchange, the decrease of the I criterion without its divisor. The fourth
// argument is not read.
extern "C" SEXP i_delta(SEXP idx, SEXP X, SEXP W, SEXP, SEXP Minv) {
  Design d = design_args(idx, X);
  const int N = d.N, m = d.m, k = d.k;
  const double *Wm = square_matrix_arg(W, "W", m);
  const double *Mi = square_matrix_arg(Minv, "Minv", m);

  SEXP result;
  double *out = protected_matrix(k, N, &result);
  double *Xt = protected_matrix(m, N, nullptr);
  double *P = protected_matrix(m, N, nullptr);
  double *Q = protected_matrix(m, N, nullptr);
  double *u = protected_vector(N);
  double *v = protected_vector(N);
  double *s = protected_vector(k);
  double *w = protected_vector(k);
  double *D = protected_matrix(k, m, nullptr);
  double *F = protected_matrix(k, m, nullptr);
  double *G1 = protected_matrix(k, m, nullptr);
  double *G2 = protected_matrix(k, m, nullptr);
  double *H1 = protected_matrix(k, N, nullptr);
  double *H2 = protected_matrix(k, N, nullptr);

  for (int j = 0; j < m; j++)
    for (int i = 0; i < N; i++) Xt[at(j, i, m)] = d.X[at(i, j, N)];
  symmetric_times(Mi, Xt, m, N, P);  // column i is Minv x_i
  symmetric_times(Wm, P, m, N, Q);   // column i is W Minv x_i
  column_dots(Xt, P, m, N, u);       // u_i = x_i' Minv x_i
  column_dots(P, Q, m, N, v);        // v_i = x_i' Minv W Minv x_i
  gather_design_values(&d, u, true, s);
  gather_design_values(&d, v, false, w);
  gather_design_rows(&d, D);
  for (int j = 0; j < m; j++)        // F[t, ] = (Minv x_t)'
    for (int t = 0; t < k; t++) F[at(t, j, k)] = P[at(j, d.idx[t] - 1, m)];
  times_symmetric(D, Mi, k, m, G1);
  times_symmetric(F, Wm, k, m, G2);
  product_nt(G1, d.X, k, m, N, H1);  // x_t' Minv x_i
  product_nn(G2, P, k, m, N, H2);    // x_t' Minv W Minv x_i

  double *per_point = (double *)R_alloc(3 * (size_t)k + 1, sizeof(double));
  trace_deltas(u, v, s, w, H1, H2, k, N, per_point, out);
  Rf_unprotect(14);
  return result;
}

// The largest of x[0..n-1], n >= 1: a later entry wins only when it is
// greater, so a NaN never replaces the running value.
static double running_max(const double *x, int n) {
  double largest = x[0];
  for (int j = 1; j < n; j++)
    if (x[j] > largest) largest = x[j];
  return largest;
}

// ---------------------------------------------------------------------------
// g_delta. Entry [t, i] is 1 / max_j A_tij - 1 / max_j h_j, where A_tij is
// the variance at candidate j once design point t is removed and candidate
// i added. With l_t the guarded variance at x_t, a = 1 - l_t,
// o_tj = x_t' Minv x_j and g_ji = x_j' Minv x_i, in this order of operations:
//   w_tj = o_tj / a,   v_tj = w_tj o_tj + h_j             (x_t removed)
//   e = w_tj o_ti + g_ji,   A_tij = v_tj - e^2 / (v_ti + 1)   (x_i added)
// Every maximum is a running one over j = 0, 1, ..., N-1: it starts at the
// value of j = 0, and a later value replaces it only when it is greater. So
// a NaN at j = 0 makes it NaN, later NaNs are passed over, and otherwise it
// is the value of the first j that attains the largest value A* (which
// settles the sign of a zero maximum).
//
// Why most j need not be looked at. Let den = v_ti + 1 > 0. Then
// q = e^2 / den is +0, positive, +Inf or NaN, and since rounding is
// monotone, fl(v_tj - q) <= v_tj for every q >= 0: each A_tij is at most
// v_tj, or NaN. Take any B <= A*, such as a value A_tij already computed. A
// j with v_tj < B has A_tij < A* or NaN, so it is not the first j attaining
// A* and cannot pass it: leaving it out keeps the running maximum as it is.
// Hence, per design point t, the candidates are ranked by v_tj, largest
// first (those with a NaN v_tj have a NaN A_tij and are not ranked). Each
// exchange starts from j = 0 and the leading ranked candidates, walks down
// the ranking and stops at the first j whose v_tj is below the best value so
// far. Of the values examined, one replaces the best when it is greater, or
// equal and from a smaller j; that keeps the first attaining j, so the
// result is the running maximum to the last bit, ties and signed zeros
// included. When den is not positive (Minv is then not the inverse of the
// design's information matrix) the bound fails, and the exchange reads every
// j in order, as the running rule itself does. So do exchanges whose walks
// would be long, as after the removal from a saturated design, where the
// variances before the addition say little about those after it.
//
// Memory. The candidates i come in narrow panels; a panel computes g_ji only
// for the rows j that one of its exchanges may examine, as one dgemm of those
// rows of X Minv by the panel's rows of X, so no N x N matrix is held. With the
// reference BLAS each g_ji is the same dot product in the same order
// whichever block holds it; with another BLAS two blocks may differ in
// rounding, which the bound above does not depend on.

// Ranked candidates examined first by every exchange: a high start for the
// walk, from one small product shared by all design points.
constexpr int kLeadingCandidates = 8;
// Leading positions of a ranking sorted at once: this many, or N / 16 when
// that is more. The rest is sorted only when a walk reaches it.
constexpr int kSortedHead = 1024;
// Columns of a panel: a narrow panel keeps the union of its exchanges' walks
// small. Its product holds at most kPanelDoubles (32 MiB) even when it needs
// every row, so the width shrinks for N beyond 2^18.
constexpr int kPanelWidth = 16;
constexpr size_t kPanelDoubles = (size_t)1 << 22;

struct RankedCandidate {
  double variance;  // v_tj
  int row;          // j
};

// What every exchange of g_delta reads, and the rankings.
struct GTerms {
  const double *X;  // N x m
  int N, m, k;
  const double *C;   // N x m: X Minv
  const double *Ct;  // m x N: its transpose, whose rows gather quickly
  const double *h;   // N: x_j' Minv x_j
  const double *Ot;  // N x k: Ot[j, t] = o_tj
  const double *a;   // k: 1 - l_t
  RankedCandidate *ranked;  // list t starts at ranked + t N
  int *ranked_count;        // k: length of each list
  int *sorted_count;        // k: length of each list's sorted head
  int *leading;             // k: entries of each list examined first
};

// The best value of one exchange so far and the first row attaining it.
struct Largest {
  double value;
  int row;
};

static inline void offer(Largest *best, double value, int row) {
  if (value > best->value || (value == best->value && row < best->row)) {
    best->value = value;
    best->row = row;
  }
}

static inline double removed_variance(const GTerms *g, int t, int j) {
  double o = g->Ot[at(j, t, g->N)];
  double w = o / g->a[t];
  return w * o + g->h[j];
}

// A_tij, given v_tj as removed_variance computes it.
static inline double exchanged_variance(const GTerms *g, int t, int j,
                                        double v_tj, double o_ti, double g_ji,
                                        double den) {
  double w = g->Ot[at(j, t, g->N)] / g->a[t];
  double e = w * o_ti + g_ji;
  return v_tj - e * e / den;
}

// Larger variance first, then the smaller row: a strict total order, as no
// NaN is ranked.
static bool ranks_before(const RankedCandidate &x, const RankedCandidate &y) {
  if (x.variance != y.variance) return x.variance > y.variance;
  return x.row < y.row;
}

// Ranks the candidates of design point t. Only a head of the list is sorted
// at once, since most walks end early in it; the rest comes after every
// entry of the head, unsorted until a walk has to go there.
static void rank_candidates(const GTerms *g, int t) {
  RankedCandidate *list = g->ranked + at(0, t, g->N);
  int n = 0;
  for (int j = 0; j < g->N; j++) {
    double v = removed_variance(g, t, j);
    if (ISNAN(v)) continue;
    list[n].variance = v;
    list[n].row = j;
    n++;
  }
  int head = n / 16 > kSortedHead ? n / 16 : kSortedHead;
  if (head < n) std::nth_element(list, list + head, list + n, ranks_before);
  else head = n;
  std::sort(list, list + head, ranks_before);
  g->ranked_count[t] = n;
  g->sorted_count[t] = head;
  g->leading[t] = n < kLeadingCandidates ? n : kLeadingCandidates;
}

// Sorts the rest of list t unless position q is in its sorted head.
static void sort_ranked_through(const GTerms *g, int t, int q) {
  if (q < g->sorted_count[t]) return;
  RankedCandidate *list = g->ranked + at(0, t, g->N);
  std::sort(list + g->sorted_count[t], list + g->ranked_count[t], ranks_before);
  g->sorted_count[t] = g->ranked_count[t];
}

// A set of candidate rows with the position of each. A row belongs to the
// set when its stamp is the set's id, so a new id empties the set at once.
struct RowSet {
  int *rows;      // members, in the order added
  int count;
  int *position;  // N: position[j] of a member j
  int *stamp;     // N
  int id;
};

static RowSet row_set(int N) {
  RowSet s;
  s.rows = (int *)R_alloc(N > 0 ? N : 1, sizeof(int));
  s.position = (int *)R_alloc(N > 0 ? N : 1, sizeof(int));
  s.stamp = (int *)R_alloc(N > 0 ? N : 1, sizeof(int));
  for (int j = 0; j < N; j++) s.stamp[j] = -1;
  s.count = 0;
  s.id = 0;
  return s;
}

static void clear_rows(RowSet *s) {
  s->id++;
  s->count = 0;
}

static void add_row(RowSet *s, int j) {
  if (s->stamp[j] == s->id) return;
  s->stamp[j] = s->id;
  s->position[j] = s->count;
  s->rows[s->count++] = j;
}

// out[r, ] = C[rows[r], ]: the set's rows of X Minv.
static void gather_rows_of_C(const GTerms *g, const RowSet *s, double *out) {
  for (int r = 0; r < s->count; r++) {
    const double *row = g->Ct + at(0, s->rows[r], g->m);
    for (int col = 0; col < g->m; col++) out[at(r, col, s->count)] = row[col];
  }
}

// out = A X[first .. first + width - 1, ]': g_ji for the rows j of A
// (rows x m, leading dimension lda) and the candidates i of a panel.
static void rows_times_panel(const GTerms *g, const double *A, int lda,
                             int rows, int first, int width, double *out) {
  if (rows == 0 || empty_product(rows, g->m, width, out)) return;
  la::gemm("N", "T", rows, width, g->m, 1.0, A, lda, g->X + first,
           la::lead(g->N), 0.0, out, la::lead(rows));
}

// How an exchange finds its maximum: it is already known (NaN at j = 0), by
// the walk down the ranking, or only by reading every j, which its whole
// panel then does.
enum ExchangeSearch : unsigned char { SEARCH_DONE, SEARCH_RANKED, SEARCH_ALL };

// The exchanges (t, first + c) of one panel, c < width, t fastest.
struct Panel {
  int first;
  int width;
  Largest *best;           // k x width
  ExchangeSearch *search;  // k x width
  int *walk_end;           // k: ranked positions any walk of t may reach
};

// Exchange (t, i): o_ti and den = v_ti + 1, x_i added after x_t is removed.
struct Exchange {
  int t;
  double o_ti;
  double den;
};

static inline Exchange exchange(const GTerms *g, int t, int i) {
  Exchange x;
  x.t = t;
  x.o_ti = g->Ot[at(i, t, g->N)];
  x.den = removed_variance(g, t, i) + 1.0;
  return x;
}

// Offers the ranked candidates at positions from..to-1 of the exchange's
// design point to `best`, down to the first whose variance is below the
// best value so far. Their g_ji are column[rows->position[j]].
static void walk_ranking(const GTerms *g, const Exchange *x, int from, int to,
                         const double *column, const RowSet *rows,
                         Largest *best) {
  const RankedCandidate *list = g->ranked + at(0, x->t, g->N);
  for (int q = from; q < to && !(list[q].variance < best->value); q++) {
    int j = list[q].row;
    offer(best, exchanged_variance(g, x->t, j, list[q].variance, x->o_ti,
                                   column[rows->position[j]], x->den),
          j);
  }
}

// The start of every exchange of the panel: j = 0 and the leading ranked
// candidates, whose g_ji are in `lead_values` (rows of `lead_rows`).
// Returns whether some exchange must read every j.
static bool start_exchanges(const GTerms *g, const RowSet *lead_rows,
                            const double *lead_values, Panel *p) {
  bool reads_all = false;
  for (int c = 0; c < p->width; c++) {
    const double *column = lead_values + at(0, c, lead_rows->count);
    for (int t = 0; t < g->k; t++) {
      Exchange x = exchange(g, t, p->first + c);
      Largest best;
      double g_0i = column[lead_rows->position[0]];
      best.value = exchanged_variance(g, t, 0, removed_variance(g, t, 0),
                                      x.o_ti, g_0i, x.den);
      best.row = 0;
      ExchangeSearch search = SEARCH_RANKED;
      if (ISNAN(best.value))
        search = SEARCH_DONE;
      else if (!(x.den > 0.0))
        search = SEARCH_ALL;
      else
        walk_ranking(g, &x, 0, g->leading[t], column, lead_rows, &best);
      reads_all = reads_all || search == SEARCH_ALL;
      p->search[at(t, c, g->k)] = search;
      p->best[at(t, c, g->k)] = best;
    }
  }
  return reads_all;
}

// For each design point t, the end of the ranked positions that a walk of
// the panel can reach: a walk stops below its best value, and that value
// never falls below the smallest start of the panel's walks of t. The rows
// of those positions go into `rows`.
static void collect_walk_rows(const GTerms *g, Panel *p, RowSet *rows) {
  for (int t = 0; t < g->k; t++) {
    double lowest = R_PosInf;
    for (int c = 0; c < p->width; c++) {
      size_t e = at(t, c, g->k);
      if (p->search[e] == SEARCH_RANKED && p->best[e].value < lowest)
        lowest = p->best[e].value;
    }
    const RankedCandidate *list = g->ranked + at(0, t, g->N);
    int q = g->leading[t];
    while (q < g->ranked_count[t]) {
      sort_ranked_through(g, t, q);
      if (list[q].variance < lowest) break;
      add_row(rows, list[q++].row);
    }
    p->walk_end[t] = q;
  }
}

// The ranked positions of design point t, from the leading ones to
// walk_end, whose variance is not below `start`: the most a walk that starts
// there can examine. The list is sorted that far, by collect_walk_rows.
static int walk_bound(const GTerms *g, const Panel *p, int t, double start) {
  const RankedCandidate *list = g->ranked + at(0, t, g->N);
  int low = g->leading[t], high = p->walk_end[t];  // first below `start`
  while (low < high) {
    int mid = low + (high - low) / 2;
    if (list[mid].variance < start) high = mid;
    else low = mid + 1;
  }
  return low - g->leading[t];
}

// Whether the walks of the panel may examine more values than half of what
// reading every j costs: a walk reads out of order and divides twice per
// value, a scan in order divides once.
static bool walks_cost_more(const GTerms *g, const Panel *p) {
  double walked = 0.0;
  for (int c = 0; c < p->width; c++)
    for (int t = 0; t < g->k; t++) {
      size_t e = at(t, c, g->k);
      if (p->search[e] == SEARCH_RANKED)
        walked += walk_bound(g, p, t, p->best[e].value);
    }
  return 2.0 * walked > (double)g->k * p->width * g->N;
}

// Finishes every exchange of the panel into out (k x N) by its walk, from
// the g_ji of `rows` in `values`; none reads every j.
static void finish_exchanges(const GTerms *g, const Panel *p,
                             const RowSet *rows, const double *values,
                             double c0, double *out) {
  for (int c = 0; c < p->width; c++) {
    const double *column = values + at(0, c, rows->count);
    for (int t = 0; t < g->k; t++) {
      Largest best = p->best[at(t, c, g->k)];
      if (p->search[at(t, c, g->k)] == SEARCH_RANKED) {
        Exchange x = exchange(g, t, p->first + c);
        walk_ranking(g, &x, g->leading[t], p->walk_end[t], column, rows, &best);
      }
      out[at(t, p->first + c, g->k)] = 1.0 / best.value - c0;
    }
  }
}

// Every exchange of the panel into out (k x N) by the running maximum over
// all j in order, from the full columns g_ji in `values` (N x width); w and
// v are scratch for N doubles each.
static void scan_exchanges(const GTerms *g, const Panel *p,
                           const double *values, double c0, double *w,
                           double *v, double *out) {
  const int N = g->N;
  for (int t = 0; t < g->k; t++) {
    for (int j = 0; j < N; j++) {  // as removed_variance computes them
      double o = g->Ot[at(j, t, N)];
      w[j] = o / g->a[t];
      v[j] = w[j] * o + g->h[j];
    }
    for (int c = 0; c < p->width; c++) {
      int i = p->first + c;
      const double *column = values + at(0, c, N);
      double o_ti = g->Ot[at(i, t, N)];
      double den = v[i] + 1.0;
      double e = w[0] * o_ti + column[0];
      double largest = v[0] - e * e / den;
      for (int j = 1; j < N; j++) {
        e = w[j] * o_ti + column[j];
        double value = v[j] - e * e / den;
        if (value > largest) largest = value;
      }
      out[at(t, i, g->k)] = 1.0 / largest - c0;
    }
  }
}

static int panel_width(int N) {
  size_t width = kPanelDoubles / (size_t)(N > 0 ? N : 1);
  if (width > (size_t)kPanelWidth) width = kPanelWidth;
  if (width > (size_t)N) width = N;
  return width > 0 ? (int)width : 1;
}

// count doubles from R's transient allocator (at least one).
static double *scratch(size_t count) {
  return (double *)R_alloc(count > 0 ? count : 1, sizeof(double));
}

// The terms every exchange reads (h and o through the same products of
// X Minv by X' for all of them) and the ranked candidates of each design
// point; c0 = 1 / max_j h_j.
static GTerms g_terms(const Design *d, const double *Mi, double *c0) {
  const int N = d->N, m = d->m, k = d->k;
  GTerms g;
  g.X = d->X;
  g.N = N;
  g.m = m;
  g.k = k;
  double *C = scratch((size_t)N * m), *Ct = scratch((size_t)N * m);
  double *h = scratch(N), *Ot = scratch((size_t)N * k);
  double *design_C = scratch((size_t)k * m), *l = scratch(k), *a = scratch(k);
  times_symmetric(d->X, Mi, N, m, C);
  row_dots(d->X, C, N, m, h);  // h_j = x_j' Minv x_j
  for (int col = 0; col < m; col++)
    for (int t = 0; t < k; t++)
      design_C[at(t, col, k)] = C[at(d->idx[t] - 1, col, N)];
  product_nt(d->X, design_C, N, m, k, Ot);  // Ot[j, t] = x_j' Minv x_t
  for (int col = 0; col < m; col++)
    for (int j = 0; j < N; j++) Ct[at(col, j, m)] = C[at(j, col, N)];
  gather_design_values(d, h, true, l);
  for (int t = 0; t < k; t++) a[t] = 1.0 - l[t];
  *c0 = 1.0 / running_max(h, N);
  g.C = C;
  g.Ct = Ct;
  g.h = h;
  g.Ot = Ot;
  g.a = a;

  g.ranked = (RankedCandidate *)R_alloc((size_t)N * k, sizeof(RankedCandidate));
  g.ranked_count = (int *)R_alloc(k, sizeof(int));
  g.sorted_count = (int *)R_alloc(k, sizeof(int));
  g.leading = (int *)R_alloc(k, sizeof(int));
  for (int t = 0; t < k; t++) {
    R_CheckUserInterrupt();
    rank_candidates(&g, t);
  }
  return g;
}

// Every exchange, panel by panel, into out (k x N).
static void search_panels(const GTerms *g, double c0, double *out) {
  const int N = g->N, m = g->m, k = g->k;
  RowSet lead_rows = row_set(N);  // row 0 and every leading ranked row
  add_row(&lead_rows, 0);
  for (int t = 0; t < k; t++)
    for (int q = 0; q < g->leading[t]; q++)
      add_row(&lead_rows, g->ranked[at(q, t, N)].row);
  double *lead_C = scratch((size_t)lead_rows.count * m);
  gather_rows_of_C(g, &lead_rows, lead_C);

  const int width = panel_width(N);
  double *lead_values = scratch((size_t)lead_rows.count * width);
  double *values = scratch((size_t)N * width);
  double *walk_C = scratch((size_t)N * m);
  double *w = scratch(N), *v = scratch(N);
  RowSet rows = row_set(N);
  Panel p;
  p.best = (Largest *)R_alloc((size_t)k * width, sizeof(Largest));
  p.search =
      (ExchangeSearch *)R_alloc((size_t)k * width, sizeof(ExchangeSearch));
  p.walk_end = (int *)R_alloc(k, sizeof(int));

  for (p.first = 0; p.first < N; p.first += width) {
    R_CheckUserInterrupt();
    p.width = N - p.first < width ? N - p.first : width;
    rows_times_panel(g, lead_C, la::lead(lead_rows.count), lead_rows.count,
                     p.first, p.width, lead_values);
    bool reads_all = start_exchanges(g, &lead_rows, lead_values, &p);
    clear_rows(&rows);
    if (!reads_all) {
      collect_walk_rows(g, &p, &rows);
      reads_all = walks_cost_more(g, &p);
    }
    if (reads_all) {
      rows_times_panel(g, g->C, la::lead(N), N, p.first, p.width, values);
      scan_exchanges(g, &p, values, c0, w, v, out);
    } else {
      gather_rows_of_C(g, &rows, walk_C);
      rows_times_panel(g, walk_C, la::lead(rows.count), rows.count, p.first,
                       p.width, values);
      finish_exchanges(g, &p, &rows, values, c0, out);
    }
  }
}

// g_delta(idx, X, unused, Minv): the increase of the G value, 1 / max_j of
// the variance x_j' M^-1 x_j, when x_t is replaced by x_i. The third argument
// is not read.
extern "C" SEXP g_delta(SEXP idx, SEXP X, SEXP, SEXP Minv) {
  Design d = design_args(idx, X);
  const double *Mi = square_matrix_arg(Minv, "Minv", d.m);

  SEXP result;
  double *out = protected_matrix(d.k, d.N, &result);
  if (d.k > 0) {
    double c0;
    GTerms g = g_terms(&d, Mi, &c0);
    search_panels(&g, c0, out);
  }
  Rf_unprotect(1);
  return result;
}

// The alias measure with thresholds T, or without them when T is null.
static double alias_of(const double *B, const double *T, int m) {
  return T ? alias_measure_thresholded(B, T, m) : alias_measure(B, m);
}

// x = X[row, ], contiguous, for the unit-stride rank-one update.
static void copy_row(const Design *d, int row, double *x) {
  for (int j = 0; j < d->m; j++) x[j] = d->X[at(row, j, d->N)];
}

// alias_delta(idx, X, R, T): the decrease of the alias measure when x_t is
// replaced by x_i, R being the information matrix itself and T the optional
// thresholds (NULL for none).
extern "C" SEXP alias_delta(SEXP idx, SEXP X, SEXP R, SEXP T) {
  Design d = design_args(idx, X);
  const int N = d.N, m = d.m, k = d.k;
  const double *Rm = square_matrix_arg(R, "R", m);
  const double *Tm = Rf_isNull(T) ? nullptr : square_matrix_arg(T, "T", m);
  const size_t mm = (size_t)m * m;
  size_t store_size =
      checked_product(checked_product((size_t)k, (size_t)m, "the rank-one store"),
                      (size_t)m, "the rank-one store");

  SEXP result;
  double *out = protected_matrix(k, N, &result);
  const double base = alias_of(Rm, Tm, m);

  // Q_t = x_t x_t' (lower triangle; the upper stays 0), built once and
  // reused for every candidate.
  double *store = (double *)S_alloc(store_size > 0 ? (long)store_size : 1,
                                    sizeof(double));
  double *xt = (double *)R_alloc(m > 0 ? m : 1, sizeof(double));
  for (int t = 0; t < k; t++) {
    copy_row(&d, d.idx[t] - 1, xt);
    la::syr("L", m, 1.0, xt, 1, store + t * mm, la::lead(m));
  }

  double *B = (double *)R_alloc(mm > 0 ? mm : 1, sizeof(double));
  double *Bt = (double *)R_alloc(mm > 0 ? mm : 1, sizeof(double));
  double *xi = (double *)R_alloc(m > 0 ? m : 1, sizeof(double));
  for (int i = 0; i < N; i++) {
    R_CheckUserInterrupt();
    if (mm > 0) memcpy(B, Rm, mm * sizeof(double));
    copy_row(&d, i, xi);
    la::syr("L", m, 1.0, xi, 1, B, la::lead(m));  // B = R + x_i x_i'
    for (int t = 0; t < k; t++) {
      // All m^2 entries: the upper triangle stays R's and is never read.
      const double *Qt = store + t * mm;
      for (size_t e = 0; e < mm; e++) Bt[e] = B[e] - Qt[e];
      out[at(t, i, k)] = base - alias_of(Bt, Tm, m);
    }
  }
  Rf_unprotect(1);
  return result;
}
