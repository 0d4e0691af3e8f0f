// Optimal approximate designs for the plain D criterion and for the linear
// criteria trace(W M^-1) (A: W = I, I: W the region matrix, L: W = H H'),
// without side constraints, by the randomized exchange algorithm (REX) of
// Harman, Filova and Richtarik (JASA 2020).
//
// One iteration: the sensitivity of every candidate of the working set, the
// leading boundary exchange (weight from the weakest support point to the
// strongest candidate), then optimal exchanges between all pairs of a random
// permutation of the support joined with the 4p strongest candidates. Each
// exchange is a rank-two change of M whose best step has a closed form, so
// it costs O(p^2) with M^-1 kept up to date by Woodbury; M and its factor
// are rebuilt from the weights once per iteration, so rounding cannot
// accumulate.
//
// Large candidate sets are handled in rounds. A round starts with a pass
// over all N candidates at the current weights: its efficiency bound is the
// stopping test (so a run stops only on a bound taken over all N at the
// weights it returns); candidates that provably cannot support an optimal
// design are excluded for good (the bound of Harman and Pronzato 2007 for
// D, the rule proven at linear_rule_excludes() for A, I and L); and the
// iterations then run on a working set: the support, joined with the
// strongest of the remaining candidates (all of them when there are few).
// A round ends when the working set's efficiency gap has shrunk a thousand
// times, or the target is reached on it, or a limit is hit; the next pass
// over all N either confirms the stop or brings the candidates that break
// it into the next working set. With many candidates the very first round
// runs on a random sample, which also gives the start's pivots.
//
// The passes over the candidates go in panels of kPanel rows: the panel's
// p columns stay in cache while the p sensitivity columns are formed, and
// for D only the triangle of the inverse Cholesky factor is used. This
// in-house kernel does not depend on the BLAS R links: with the reference
// BLAS a dgemm per panel takes about four times as long.
//
// Every function here that can reach the R API holds plain data only (R's
// errors and interrupts leave through longjmp); scratch is R_alloc'd.
#include <math.h>
#include <string.h>
#include <time.h>

#include <algorithm>

#include <R_ext/Random.h>
#include <R_ext/Utils.h>

#include "quorvel.h"

// REX's greedy set: the kGreedyFactor * p candidates of largest sensitivity.
constexpr int kGreedyFactor = 4;

// A pivot whose squared residual norm falls below this share of the largest
// squared row norm counts as zero: the rows left do not add a dimension.
constexpr double kRankTolerance = 1e-12;

// Rows per panel of the passes over the candidates (a multiple of the
// vector width, so that the compiler vectorises the loops over a panel).
constexpr int kPanel = 64;

// The working set holds the kWorkingShare-th part of the candidates, at
// least kWorkingMin of them, besides the support; with fewer than twice that
// many candidates left every one of them is in it.
constexpr int kWorkingShare = 32;
constexpr int kWorkingMin = 2048;

// With more than four times the working set's size of candidates (and no
// start given), the start's pivots are searched in a random sample of that
// size (a pass over all N per pivot would cost more than the iterations),
// and the first round runs on the sample, until its efficiency gap is at
// most kSampleRoundGap, before any pass over all N.
constexpr double kSampleRoundGap = 1e-2;

static int working_set_size(int N) {
  return N / kWorkingShare > kWorkingMin ? N / kWorkingShare : kWorkingMin;
}

// A round ends (and a pass over all candidates follows) once the working
// set's efficiency gap 1 - bound has shrunk to this share of the gap over
// all candidates at the round's start, or the target is reached on it.
constexpr double kRoundGapShrink = 1e-3;

// Added to the criterion code: every iteration on all candidates.
constexpr int kPlainRun = 8;

// The exclusion rules compare a computed sensitivity with a threshold; the
// threshold is lowered by this relative margin so that rounding in the
// sensitivities does not exclude a candidate the exact rule keeps. (Were
// one excluded all the same, no claim would be wrong: the stopping test
// still takes every one of the N candidates.)
constexpr double kRuleMargin = 1e-9;

struct FirstOrderInput {
  const double *X;  // N x p candidates, column-major
  int N, p;
  int code;         // CRIT_A, CRIT_I (linear) or CRIT_D
  bool plain;       // every iteration on all candidates
  const double *H;  // p x p lower Cholesky factor of W; null for D
  const double *start;
  double target;
  int max_iter;
  double time_limit;
  int verbose;
};

// The state of one run. Weights are kept for all N candidates; every
// candidate with positive weight is in the working set.
struct FirstOrderState {
  const FirstOrderInput *in;
  double *w;         // N weights
  int *active;       // the working set, ascending (room for N)
  int n_active;
  int capacity;      // rows of XA, S and v
  char *in_work;     // N flags: in the working set
  char *excluded;    // N flags: proven unable to support an optimal design
  double *XA;        // n_active x p rows of the working set
  double *S;         // rows sqrt(w_k) x_k of the support (capacity x p)
  double *v;         // sensitivities of the working set
  double *v_all;     // N sensitivities from the last pass over all candidates
  double *d_all;     // N variances x' M^-1 x (linear criteria: the exclusion rule)
  double *scratch;   // N doubles: selection of the working set
  int *sample;       // the start's sample (n_sample candidates), or null
  int n_sample;
  double *M, *Linv, *Minv, *G;  // p x p; G maps rows to sensitivity vectors
  double *LT;        // Linv', upper triangular: x' M^-1 x = |x' LT|^2
  double *u_k, *u_l, *t_k, *t_l, *row, *xk;  // p each
  int *pool;         // support joined with the greedy set (room for N)
  int *greedy;       // positions in the working set, kGreedyFactor * p
  char *in_pool;     // N flags, all clear between uses
  double value;      // D: log det M; linear: trace(W M^-1)
  double v_max;      // largest sensitivity over the working set
  int n_excluded;
};

// ---------------------------------------------------------------------------
// Arguments.

// 'code' is the criterion code, plus kPlainRun for a run with every
// iteration on all candidates (no exclusions, no working set: plain REX,
// the reference the rounds are compared with).
static int criterion_arg(SEXP code, bool *plain) {
  int c = int_scalar_arg(code, "code");
  if (XLENGTH(code) != 1) Rf_error("'code' must be a single integer");
  if (c == NA_INTEGER)
    Rf_error("unknown optimality criterion: 'code' is NA");
  *plain = c >= kPlainRun && c - kPlainRun <= CRIT_D;
  if (*plain) c -= kPlainRun;
  if (c != CRIT_A && c != CRIT_I && c != CRIT_D)
    Rf_error("unknown optimality criterion: the first-order algorithm takes codes "
             "0 (A), 1 (I) and 2 (D), or these plus %d for a plain run, not %d",
             kPlainRun, c);
  return c;
}

// W symmetric positive definite; returns its lower Cholesky factor H.
static const double *weight_matrix_factor(SEXP W, int p) {
  const double *w = square_matrix_arg(W, "W", p);
  finite_matrix_arg(W, "W");
  double scale = 0.0;
  for (size_t e = 0; e < (size_t)p * p; e++) scale = fmax(scale, fabs(w[e]));
  for (int j = 0; j < p; j++)
    for (int i = j + 1; i < p; i++)
      if (fabs(w[i + (size_t)j * p] - w[j + (size_t)i * p]) > 1e-10 * scale)
        Rf_error("'W' must be symmetric");
  double *H = (double *)R_alloc((size_t)p * p, sizeof(double));
  memcpy(H, w, (size_t)p * p * sizeof(double));
  if (la::potrf_lower(p, H, p) != 0)
    Rf_error("'W' must be positive definite (a singular W, as for c-optimality, "
             "needs the conic solver)");
  for (int j = 0; j < p; j++)
    for (int i = 0; i < j; i++) H[i + (size_t)j * p] = 0.0;
  return H;
}

static const double *start_arg(SEXP start, int N) {
  if (Rf_isNull(start)) return nullptr;
  const double *s = double_vector_arg(start, "start", N);
  double sum = 0.0;
  for (int k = 0; k < N; k++) {
    if (!R_FINITE(s[k]) || s[k] < 0)
      Rf_error("'start' must have finite, non-negative entries only");
    sum += s[k];
  }
  if (!(sum > 0)) Rf_error("'start' must have a positive entry");
  return s;
}

static FirstOrderInput first_order_args(SEXP X, SEXP code, SEXP W, SEXP start,
                                        SEXP efficiency, SEXP max_iter,
                                        SEXP time_limit, SEXP verbose) {
  FirstOrderInput in;
  MatrixShape shape = double_matrix_arg(X, "X");
  if (shape.rows < 1 || shape.cols < 1)
    Rf_error("'X' must have at least one row and one column, not %d x %d",
             shape.rows, shape.cols);
  checked_product((size_t)shape.rows, (size_t)shape.cols, "the candidate matrix");
  in.X = REAL(X);
  in.N = shape.rows;
  in.p = shape.cols;
  finite_matrix_arg(X, "X");
  in.code = criterion_arg(code, &in.plain);
  if (in.code == CRIT_D) {
    if (!Rf_isNull(W)) Rf_error("'W' must be NULL for the D criterion");
    in.H = nullptr;
  } else {
    if (Rf_isNull(W)) Rf_error("'W' must be given for the A and I criteria");
    in.H = weight_matrix_factor(W, in.p);
  }
  in.start = start_arg(start, in.N);
  in.target = real_scalar_arg(efficiency, "efficiency");
  if (XLENGTH(efficiency) != 1 || !(in.target > 0 && in.target <= 1))
    Rf_error("'efficiency' must be a single number in (0, 1]");
  in.max_iter = int_scalar_arg(max_iter, "max_iter");
  if (XLENGTH(max_iter) != 1 || in.max_iter == NA_INTEGER || in.max_iter < 0)
    Rf_error("'max_iter' must be a single non-negative integer");
  in.time_limit = real_scalar_arg(time_limit, "time_limit");
  if (XLENGTH(time_limit) != 1 || ISNAN(in.time_limit) || !(in.time_limit > 0))
    Rf_error("'time_limit' must be a single positive number of seconds (Inf for none)");
  in.verbose = logical_scalar_arg(verbose, "verbose");
  if (XLENGTH(verbose) != 1 || in.verbose == NA_LOGICAL)
    Rf_error("'verbose' must be TRUE or FALSE");
  return in;
}

// ---------------------------------------------------------------------------
// Small dense helpers (p x p and length-p work; never over the candidates).


static double seconds_since(const struct timespec *t0) {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return (double)(t.tv_sec - t0->tv_sec) + 1e-9 * (double)(t.tv_nsec - t0->tv_nsec);
}

// out = S x for the symmetric p x p S (full storage) and row k of X.
static void times_row(const double *S, const double *X, int N, int p, int k,
                      double *row, double *out) {
  for (int j = 0; j < p; j++) row[j] = X[at(k, j, N)];
  for (int i = 0; i < p; i++) out[i] = 0.0;
  for (int j = 0; j < p; j++) {
    const double xj = row[j];
    const double *col = S + at(0, j, p);
    for (int i = 0; i < p; i++) out[i] += col[i] * xj;
  }
}

static double dot_p(const double *a, const double *b, int p) {
  double s = 0.0;
  for (int i = 0; i < p; i++) s += a[i] * b[i];
  return s;
}

// out = H' u for the lower triangular H.
static void lower_transpose_times(const double *H, const double *u, int p, double *out) {
  for (int j = 0; j < p; j++) {
    double s = 0.0;
    for (int i = j; i < p; i++) s += H[at(i, j, p)] * u[i];
    out[j] = s;
  }
}


// ---------------------------------------------------------------------------
// Start: pivoted Gram-Schmidt picks p rows that span the parameter space,
// each the row farthest from the span of those before it (the pivots of a
// column-pivoted QR of X'). Equal weights on them give a nonsingular M.
// Distances are taken with every column scaled to a largest entry of 1, so
// that a parameter measured in small units does not look like a lost rank.
// The search runs over the n rows listed in `rows` (all N when null).
// Returns the rank found: p on success; -(i + 1) when column i is zero on
// these rows.

static int pivot_rows(const FirstOrderInput *in, const int *rows, int n, int *chosen) {
  const int N = in->N, p = in->p;
  double *residual = (double *)R_alloc(n, sizeof(double));
  double *proj = (double *)R_alloc(n, sizeof(double));
  double *Q = (double *)R_alloc((size_t)p * p, sizeof(double));  // orthonormal rows
  double *scale = (double *)R_alloc(p, sizeof(double));
  double *x = (double *)R_alloc(p, sizeof(double));
  // the rows searched, as a compact n x p block (X itself when all N)
  const double *B = in->X;
  if (rows) {
    double *copy = (double *)R_alloc((size_t)n * p, sizeof(double));
    for (int i = 0; i < p; i++)
      for (int r = 0; r < n; r++) copy[at(r, i, n)] = in->X[at(rows[r], i, N)];
    B = copy;
  }
  for (int r = 0; r < n; r++) residual[r] = 0.0;
  for (int i = 0; i < p; i++) {
    const double *col = B + at(0, i, n);
    double largest = 0.0;
    for (int r = 0; r < n; r++) largest = fmax(largest, fabs(col[r]));
    if (largest == 0.0) return -(i + 1);
    scale[i] = largest;
    for (int r = 0; r < n; r++) residual[r] += (col[r] / largest) * (col[r] / largest);
  }
  double largest = 0.0;
  for (int r = 0; r < n; r++) largest = fmax(largest, residual[r]);
  for (int j = 0; j < p; j++) {
    int best = 0;
    for (int r = 1; r < n; r++)
      if (residual[r] > residual[best]) best = r;
    if (!(residual[best] > kRankTolerance * largest)) return j;
    chosen[j] = rows ? rows[best] : best;
    // q_j = (scaled x_best minus its projection on q_0..q_{j-1}) / its norm
    for (int i = 0; i < p; i++) x[i] = B[at(best, i, n)] / scale[i];
    for (int l = 0; l < j; l++) {
      double c = 0.0;
      for (int i = 0; i < p; i++) c += Q[at(l, i, p)] * x[i];
      for (int i = 0; i < p; i++) x[i] -= c * Q[at(l, i, p)];
    }
    double norm = sqrt(dot_p(x, x, p));
    for (int i = 0; i < p; i++) Q[at(j, i, p)] = x[i] / norm;
    // proj = (B diag(1/scale)) q_j, one matrix-vector product over the rows
    for (int i = 0; i < p; i++) x[i] = Q[at(j, i, p)] / scale[i];
    la::gemv("N", n, p, 1.0, B, n, x, 1, 0.0, proj, 1);
    for (int r = 0; r < n; r++) residual[r] -= proj[r] * proj[r];
    residual[best] = -1.0;  // never chosen twice
    R_CheckUserInterrupt();
  }
  return p;
}

// Distinct candidates drawn uniformly (a partial Fisher-Yates shuffle of
// 0..N-1 in `perm`), sorted.
static int *random_sample(int N, int n) {
  int *perm = (int *)R_alloc(N, sizeof(int));
  for (int k = 0; k < N; k++) perm[k] = k;
  for (int i = 0; i < n; i++) {
    int j = i + (int)(unif_rand() * (N - i));
    if (j >= N) j = N - 1;
    int tmp = perm[i];
    perm[i] = perm[j];
    perm[j] = tmp;
  }
  std::sort(perm, perm + n);
  return perm;
}

// Equal weights on p pivot rows: searched in a random sample when N is
// large (and over all N when the sample does not span the parameter space,
// so that a rank error is about the candidates, not the sample).
static void greedy_start(FirstOrderState *s) {
  const FirstOrderInput *in = s->in;
  const int N = in->N, p = in->p;
  int *chosen = (int *)R_alloc(p, sizeof(int));
  int rank = -1;
  if (N > 4 * working_set_size(N) && !in->plain) {
    s->n_sample = working_set_size(N);
    s->sample = random_sample(N, s->n_sample);
    rank = pivot_rows(in, s->sample, s->n_sample, chosen);
  }
  if (rank != p) rank = pivot_rows(in, nullptr, N, chosen);
  if (rank < 0)
    Rf_error("the candidates do not determine all %d parameters: column %d of 'X' "
             "is zero", p, -rank);
  if (rank < p)
    Rf_error("the candidates do not determine all %d parameters: the candidate "
             "matrix 'X' has rank %d", p, rank);
  for (int k = 0; k < N; k++) s->w[k] = 0.0;
  for (int j = 0; j < p; j++) s->w[chosen[j]] = 1.0 / p;
}

// ---------------------------------------------------------------------------
// Information matrix, its factor and the sensitivity map.

// M = sum of w_k x_k x_k' over the support (inside the working set): the
// rows sqrt(w_k) x_k gathered into S, then one symmetric rank-k update.
static void information_matrix(FirstOrderState *s) {
  const FirstOrderInput *in = s->in;
  const int N = in->N, p = in->p;
  int n = 0;
  for (int a = 0; a < s->n_active; a++)
    if (s->w[s->active[a]] > 0) n++;
  int r = 0;
  for (int a = 0; a < s->n_active; a++) {
    int k = s->active[a];
    if (!(s->w[k] > 0)) continue;
    double root = sqrt(s->w[k]);
    for (int j = 0; j < p; j++) s->S[at(r, j, n)] = root * in->X[at(k, j, N)];
    r++;
  }
  la::syrk("L", "T", p, n, 1.0, s->S, la::lead(n), 0.0, s->M, p);
  for (int j = 0; j < p; j++)
    for (int i = 0; i < j; i++) s->M[at(i, j, p)] = s->M[at(j, i, p)];
}

// Factors M and sets Linv, LT, Minv, G and the criterion value. Returns
// false when M is not numerically positive definite.
static bool factor_information(FirstOrderState *s) {
  const int p = s->in->p;
  memcpy(s->Linv, s->M, (size_t)p * p * sizeof(double));
  if (la::potrf_lower(p, s->Linv, p) != 0) return false;
  double log_det = 0.0;
  for (int i = 0; i < p; i++) {
    // L_ii^2 / M_ii: the share of parameter i's information left after the
    // ones before it; below the rank tolerance M is singular in all but name.
    double lii = s->Linv[at(i, i, p)];
    if (!(lii * lii > kRankTolerance * s->M[at(i, i, p)])) return false;
    log_det += 2.0 * log(lii);
  }
  if (la::trtri_lower(p, s->Linv, p) != 0) return false;
  for (int j = 0; j < p; j++)
    for (int i = 0; i < j; i++) s->Linv[at(i, j, p)] = 0.0;
  // Minv = Linv' Linv
  la::gemm("T", "N", p, p, p, 1.0, s->Linv, p, s->Linv, p, 0.0, s->Minv, p);
  // d(x) = |Linv x|^2 = |x' LT|^2 with LT = Linv' upper triangular
  for (int j = 0; j < p; j++)
    for (int i = 0; i < p; i++) s->LT[at(i, j, p)] = s->Linv[at(j, i, p)];
  if (s->in->code == CRIT_D) {
    memcpy(s->G, s->LT, (size_t)p * p * sizeof(double));
    s->value = log_det;
  } else {
    // psi(x) = |H' M^-1 x|^2: the rows are X M^-1 H; trace(W M^-1) = |Linv H|_F^2
    la::gemm("N", "N", p, p, p, 1.0, s->Minv, p, s->in->H, p, 0.0, s->G, p);
    double trace = 0.0;  // trace(H' M^-1 H) = sum of H .* G
    for (size_t e = 0; e < (size_t)p * p; e++) trace += s->in->H[e] * s->G[e];
    s->value = trace;
  }
  return true;
}

// out[r] = |x_r' G|^2 for the n rows x_r of the column-major block X
// (leading dimension ld); G is p x p, and upper triangular when `upper`
// (then only its triangle is read). The rows go in panels of kPanel: the
// panel's columns stay in cache while its p sensitivity columns are formed,
// two at a time (each load of a column feeds two products), and the fixed
// panel length lets the compiler vectorise the loops over a panel.
static inline __attribute__((always_inline)) void
quadratic_rows_body(const double *X, size_t ld, int n, int p, const double *G, bool upper,
                    double *out) {
  double y0[kPanel], y1[kPanel], acc[kPanel];
  const int whole = n - n % kPanel;
  for (int r0 = 0; r0 < whole; r0 += kPanel) {
    for (int r = 0; r < kPanel; r++) acc[r] = 0.0;
    int j = 0;
    for (; j + 1 < p; j += 2) {
      const double *g0 = G + at(0, j, p), *g1 = G + at(0, j + 1, p);
      const int top0 = upper ? j + 1 : p, top1 = upper ? j + 2 : p;
      for (int r = 0; r < kPanel; r++) y0[r] = y1[r] = 0.0;
      for (int i = 0; i < top0; i++) {
        const double *x = X + (size_t)i * ld + r0;
        const double a = g0[i], b = g1[i];
        for (int r = 0; r < kPanel; r++) {
          y0[r] += x[r] * a;
          y1[r] += x[r] * b;
        }
      }
      for (int i = top0; i < top1; i++) {
        const double *x = X + (size_t)i * ld + r0;
        const double b = g1[i];
        for (int r = 0; r < kPanel; r++) y1[r] += x[r] * b;
      }
      for (int r = 0; r < kPanel; r++) acc[r] += y0[r] * y0[r] + y1[r] * y1[r];
    }
    if (j < p) {
      const double *g = G + at(0, j, p);
      for (int r = 0; r < kPanel; r++) y0[r] = 0.0;
      for (int i = 0; i < p && (!upper || i <= j); i++) {
        const double *x = X + (size_t)i * ld + r0;
        const double gi = g[i];
        for (int r = 0; r < kPanel; r++) y0[r] += x[r] * gi;
      }
      for (int r = 0; r < kPanel; r++) acc[r] += y0[r] * y0[r];
    }
    memcpy(out + r0, acc, sizeof acc);
  }
  for (int r = whole; r < n; r++) {
    double sum = 0.0;
    for (int j = 0; j < p; j++) {
      const double *g = G + at(0, j, p);
      const int top = upper ? j + 1 : p;
      double t = 0.0;
      for (int i = 0; i < top; i++) t += X[(size_t)i * ld + r] * g[i];
      sum += t * t;
    }
    out[r] = sum;
  }
}

// With GCC or Clang on x86-64 the kernel is also compiled for AVX2 with
// fused multiply-add, and that copy runs on processors that have both
// (about 1.5 to 2 times faster than the baseline SSE2 code).
#if (defined(__GNUC__) || defined(__clang__)) && defined(__x86_64__)
#define KERNEL_DISPATCH 1
__attribute__((target("avx2,fma"))) static void
quadratic_rows_avx2(const double *X, size_t ld, int n, int p, const double *G, bool upper,
                    double *out) {
  quadratic_rows_body(X, ld, n, p, G, upper, out);
}
#else
#define KERNEL_DISPATCH 0
#endif

void quadratic_rows(const double *X, size_t ld, int n, int p, const double *G, bool upper,
                    double *out) {
#if KERNEL_DISPATCH
  static int fast = -1;
  if (fast < 0) {
    __builtin_cpu_init();
    fast = __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
  }
  if (fast) {
    quadratic_rows_avx2(X, ld, n, p, G, upper, out);
    return;
  }
#endif
  quadratic_rows_body(X, ld, n, p, G, upper, out);
}

static bool sensitivity_is_triangular(const FirstOrderState *s) {
  return s->in->code == CRIT_D;
}

// v[a] = sensitivity of working-set candidate a, and their largest.
static void active_sensitivities(FirstOrderState *s) {
  const int n = s->n_active, p = s->in->p;
  quadratic_rows(s->XA, (size_t)n, n, p, s->G, sensitivity_is_triangular(s), s->v);
  s->v_max = 0.0;
  for (int a = 0; a < n; a++)
    if (s->v[a] > s->v_max) s->v_max = s->v[a];
}

// The equivalence theorem's lower bound on the efficiency of the design
// when the largest sensitivity over the candidates is v_max:
// D: p / max d(x); linear: trace(W M^-1) / max x' M^-1 W M^-1 x.
static double efficiency_bound(const FirstOrderState *s, double v_max) {
  double numerator = (s->in->code == CRIT_D) ? (double)s->in->p : s->value;
  return v_max > 0 ? numerator / v_max : 0.0;
}

// ---------------------------------------------------------------------------
// The working set and the passes over all candidates.

// Room for n rows in XA, S and v (their contents are rebuilt after a call).
static void reserve_rows(FirstOrderState *s, int n) {
  if (n <= s->capacity) return;
  const int N = s->in->N, p = s->in->p;
  int grown = s->capacity > N / 2 ? N : 2 * s->capacity;
  int capacity = n > grown ? n : grown;
  s->XA = (double *)R_alloc((size_t)capacity * p, sizeof(double));
  s->S = (double *)R_alloc((size_t)capacity * p, sizeof(double));
  s->v = (double *)R_alloc(capacity, sizeof(double));
  s->capacity = capacity;
}

static void gather_working_set(FirstOrderState *s) {
  const int N = s->in->N, p = s->in->p;
  int n = 0;
  for (int k = 0; k < N; k++)
    if (s->in_work[k]) n++;
  reserve_rows(s, n);
  n = 0;
  for (int k = 0; k < N; k++)
    if (s->in_work[k]) s->active[n++] = k;
  s->n_active = n;
  for (int j = 0; j < p; j++) {
    const double *x = s->in->X + at(0, j, N);
    double *xa = s->XA + at(0, j, n);
    for (int a = 0; a < n; a++) xa[a] = x[s->active[a]];
  }
}

// The sensitivities of all N candidates at the current weights (into
// v_all); returns their largest.
static double all_candidates_pass(FirstOrderState *s) {
  const int N = s->in->N;
  quadratic_rows(s->in->X, (size_t)N, N, s->in->p, s->G, sensitivity_is_triangular(s),
                 s->v_all);
  double v_max = 0.0;
  for (int k = 0; k < N; k++)
    if (s->v_all[k] > v_max) v_max = s->v_all[k];
  return v_max;
}

// D. Harman and Pronzato (2007, Stat. Probab. Lett. 77:90-94): at any
// design whose variances over all candidates reach at most p + eps, no
// candidate with d(x) < p (1 + eps/2 - sqrt(eps (4 + eps - 4/p)) / 2)
// supports a D-optimal design.
static double d_rule_threshold(int p, double d_max) {
  double eps = fmax(d_max - p, 0.0);
  return p * (1.0 + eps / 2.0 - sqrt(eps * (4.0 + eps - 4.0 / p)) / 2.0);
}

// Linear criteria Phi(M) = trace(W M^-1), W = H H' positive definite, with
// psi(x) = |H' M^-1 x|^2 and d(x) = x' M^-1 x at the current design (M),
// maximum sensitivity over all candidates max psi = (1 + eps) Phi(M).
// Claim: a candidate x with
//   sqrt(psi(x)) + sqrt(d(x) Phi(M) eps / (1 + eps)) < sqrt(Phi(M) / (1 + eps))
// supports no optimal design.
// Proof. Let M* be an optimal information matrix, Phi* = Phi(M*), and
// g_A(Y) = 2 trace(Y' H) - trace(Y' A Y) for p x p matrices Y. For A > 0,
// g_A is maximised by Y = A^-1 H with maximum Phi(A), and
// g_A(A^-1 H) - g_A(Y) = trace(D' A D) with D = Y - A^-1 H (expand g_A).
// (1) Phi* >= Phi(M) / (1 + eps): for every design xi* and Y,
//     Phi(M(xi*)) = max_Y g_M(xi*)(Y) >= 2 trace(Y'H) - max_x |Y' x|^2;
//     Y = t M^-1 H with t = 1 / (1 + eps) gives Phi(M)^2 / max psi.
// (2) With Y* = M*^-1 H and D = Y* - M^-1 H:
//     trace(D' M D) = Phi(M) - g_M(Y*) = Phi(M) - 2 Phi* + sum_k w_k psi*(x_k)
//     <= Phi(M) - Phi*, since psi*(x) = |H' M*^-1 x|^2 <= Phi* at every
//     candidate (equivalence theorem at the optimum). By (1),
//     trace(D' M D) <= Phi(M) eps / (1 + eps).
// (3) |D' x|^2 = |D' M^1/2 M^-1/2 x|^2 <= trace(D' M D) x' M^-1 x.
// (4) A support point x of an optimal design has psi*(x) = Phi*
//     (equivalence theorem), so by the triangle inequality
//     sqrt(Phi*) = |Y*' x| <= |H' M^-1 x| + |D' x|
//                <= sqrt(psi(x)) + sqrt(d(x) Phi(M) eps / (1 + eps)),
//     and sqrt(Phi*) >= sqrt(Phi(M) / (1 + eps)) by (1). A candidate that
//     breaks this cannot be a support point. As eps -> 0 the rule excludes
//     every candidate below the optimal level Phi*.
static bool linear_rule_excludes(double psi, double d, double value, double eps) {
  double lhs = sqrt(psi) + sqrt(d * value * eps / (1.0 + eps));
  return lhs < (1.0 - kRuleMargin) * sqrt(value / (1.0 + eps));
}

// Excludes, for good, the candidates of zero weight that the rule of the
// criterion proves unable to support an optimal design, given the last pass
// over all candidates (largest sensitivity v_max). Returns their count.
static int exclude_candidates(FirstOrderState *s, double v_max) {
  const FirstOrderInput *in = s->in;
  const int N = in->N, p = in->p;
  int count = 0;
  if (in->code == CRIT_D) {
    double threshold = (1.0 - kRuleMargin) * d_rule_threshold(p, v_max);
    for (int k = 0; k < N; k++)
      if (!s->excluded[k] && s->w[k] == 0.0 && s->v_all[k] < threshold) {
        s->excluded[k] = 1;
        count++;
      }
  } else {
    double eps = v_max / s->value - 1.0;
    if (!(eps > 0)) return 0;
    quadratic_rows(in->X, (size_t)N, N, p, s->LT, true, s->d_all);
    for (int k = 0; k < N; k++)
      if (!s->excluded[k] && s->w[k] == 0.0 &&
          linear_rule_excludes(s->v_all[k], s->d_all[k], s->value, eps)) {
        s->excluded[k] = 1;
        count++;
      }
  }
  s->n_excluded += count;
  return count;
}

// The next working set, after a pass over all candidates: the support,
// the strongest of the candidates not excluded (all of them when fewer
// than twice the working-set size are left).
static void choose_working_set(FirstOrderState *s) {
  const int N = s->in->N;
  int size = working_set_size(N);
  int m = 0;
  for (int k = 0; k < N; k++)
    if (!s->excluded[k]) s->scratch[m++] = s->v_all[k];
  if (m <= 2 * size || s->in->plain) {
    for (int k = 0; k < N; k++) s->in_work[k] = !s->excluded[k];
  } else {
    // the size-th largest sensitivity left; ties at it only while room is left
    std::nth_element(s->scratch, s->scratch + (m - size), s->scratch + m);
    double cut = s->scratch[m - size];
    int room = size;
    for (int k = 0; k < N; k++) {
      s->in_work[k] = !s->excluded[k] && s->v_all[k] > cut;
      room -= s->in_work[k];
    }
    for (int k = 0; k < N && room > 0; k++)
      if (!s->excluded[k] && s->v_all[k] == cut) {
        s->in_work[k] = 1;
        room--;
      }
  }
  for (int k = 0; k < N; k++)
    if (s->w[k] > 0) s->in_work[k] = 1;
  gather_working_set(s);
}

// ---------------------------------------------------------------------------
// Exchanges. Moving alpha of weight from candidate k to candidate l changes
// M by alpha (x_l x_l' - x_k x_k'), a rank-two update. With the Gram terms
// a = x_l' M^-1 x_l, b = x_k' M^-1 x_k, c = x_l' M^-1 x_k and
// den(alpha) = -1 + alpha (b - a) + alpha^2 (a b - c^2)
// (so det M(alpha) = -den(alpha) det M, positive definite while den < 0):
//   D: log det M(alpha) - log det M = log(-den(alpha));
//   linear, with a2, b2, c2 the same terms in M^-1 W M^-1:
//   trace(W M^-1) - trace(W M(alpha)^-1)
//     = alpha (n0 + n1 alpha) / den(alpha),
//   n0 = b2 - a2, n1 = a2 b + a b2 - 2 c c2.
// Both are concave in alpha on the interval where M(alpha) is positive
// definite, so the best step in [-w_l, w_k] is a stationary point or an end.

struct PairTerms {
  double a, b, c;     // in M^-1
  double a2, b2, c2;  // in M^-1 W M^-1 (linear criteria only)
};

static void pair_terms(FirstOrderState *s, int k, int l, PairTerms *t) {
  const FirstOrderInput *in = s->in;
  const int N = in->N, p = in->p;
  times_row(s->Minv, in->X, N, p, l, s->row, s->u_l);
  t->a = dot_p(s->row, s->u_l, p);
  times_row(s->Minv, in->X, N, p, k, s->row, s->u_k);  // row now holds x_k
  t->b = dot_p(s->row, s->u_k, p);
  t->c = dot_p(s->row, s->u_l, p);
  t->a2 = t->b2 = t->c2 = 0.0;
  if (in->code == CRIT_D) return;
  lower_transpose_times(in->H, s->u_l, p, s->t_l);
  lower_transpose_times(in->H, s->u_k, p, s->t_k);
  t->a2 = dot_p(s->t_l, s->t_l, p);
  t->b2 = dot_p(s->t_k, s->t_k, p);
  t->c2 = dot_p(s->t_l, s->t_k, p);
}

static double exchange_denominator(const PairTerms *t, double alpha) {
  return -1.0 + alpha * (t->b - t->a) + alpha * alpha * (t->a * t->b - t->c * t->c);
}

// The gain of the step; -Inf where M(alpha) is (numerically) singular.
// D's gain is log1p of -den - 1, formed without the 1: near the optimum the
// best step of a pair gains about 1e-17, which log(-den) rounds to 0, and a
// weight 3e-9 off its optimum then stays there (its certificate stuck 6e-9
// short of 1).
static double exchange_gain(int code, const PairTerms *t, double alpha) {
  double den = exchange_denominator(t, alpha);
  if (!(den < -1e-12)) return R_NegInf;
  if (code == CRIT_D) return log1p(-alpha * ((t->b - t->a) + alpha * (t->a * t->b - t->c * t->c)));
  double n0 = t->b2 - t->a2;
  double n1 = t->a2 * t->b + t->a * t->b2 - 2.0 * t->c * t->c2;
  return alpha * (n0 + n1 * alpha) / den;
}

// Roots of q2 x^2 + q1 x + q0 (the numerically stable pair); returns the
// count of real roots written.
static int quadratic_roots(double q2, double q1, double q0, double *roots) {
  if (fabs(q2) <= 1e-14 * (fabs(q1) + fabs(q0))) {
    if (q1 == 0.0) return 0;
    roots[0] = -q0 / q1;
    return 1;
  }
  double disc = q1 * q1 - 4.0 * q2 * q0;
  if (disc < 0) return 0;
  double q = -0.5 * (q1 + (q1 >= 0 ? sqrt(disc) : -sqrt(disc)));
  int n = 0;
  roots[n++] = q / q2;
  if (q != 0.0) roots[n++] = q0 / q;
  return n;
}

// The stationary points of the gain in alpha.
static int stationary_steps(int code, const PairTerms *t, double *roots) {
  double d1 = t->b - t->a, d2 = t->a * t->b - t->c * t->c;
  if (code == CRIT_D) {
    if (!(d2 > 0)) return 0;
    roots[0] = -d1 / (2.0 * d2);
    return 1;
  }
  // The derivative's numerator: (n1 d1 - n0 d2) alpha^2 - 2 n1 alpha - n0.
  double n0 = t->b2 - t->a2;
  double n1 = t->a2 * t->b + t->a * t->b2 - 2.0 * t->c * t->c2;
  return quadratic_roots(n1 * d1 - n0 * d2, -2.0 * n1, -n0, roots);
}

// The best step in [lo, hi] (lo <= 0 <= hi); 0 when no step gains.
static double best_step(int code, const PairTerms *t, double lo, double hi) {
  double trial[4] = {lo, hi, 0.0, 0.0};
  double roots[2];
  int n_roots = stationary_steps(code, t, roots);
  for (int r = 0; r < n_roots; r++) trial[2 + r] = fmin(fmax(roots[r], lo), hi);
  double best = 0.0, best_gain = 0.0;
  for (int i = 0; i < 2 + n_roots; i++) {
    double gain = exchange_gain(code, t, trial[i]);
    if (gain > best_gain) {
      best_gain = gain;
      best = trial[i];
    }
  }
  return best;
}

// Woodbury on the rank-two change:
// M(alpha)^-1 = M^-1 - (alpha / den) [(alpha b - 1) u_l u_l'
//               - alpha c (u_l u_k' + u_k u_l') + (1 + alpha a) u_k u_k'],
// u = M^-1 x. A step to an end of the interval leaves an exact zero.
static void apply_exchange(FirstOrderState *s, int k, int l, const PairTerms *t,
                           double alpha) {
  const int p = s->in->p;
  double f = alpha / exchange_denominator(t, alpha);
  double cll = f * (alpha * t->b - 1.0), clk = -f * alpha * t->c,
         ckk = f * (1.0 + alpha * t->a);
  const double *ul = s->u_l, *uk = s->u_k;
  for (int j = 0; j < p; j++) {
    double *col = s->Minv + at(0, j, p);
    double fl = cll * ul[j] + clk * uk[j], fk = clk * ul[j] + ckk * uk[j];
    for (int i = 0; i < p; i++) col[i] -= ul[i] * fl + uk[i] * fk;
  }
  double wk = s->w[k], wl = s->w[l];
  if (alpha >= wk) {
    s->w[k] = 0.0;
    s->w[l] = wl + wk;
  } else if (alpha <= -wl) {
    s->w[l] = 0.0;
    s->w[k] = wk + wl;
  } else {
    s->w[k] = wk - alpha;
    s->w[l] = wl + alpha;
  }
}

static void exchange(FirstOrderState *s, int k, int l) {
  if (s->w[k] == 0.0 && s->w[l] == 0.0) return;
  PairTerms t;
  pair_terms(s, k, l, &t);
  double alpha = best_step(s->in->code, &t, -s->w[l], s->w[k]);
  if (alpha != 0.0) apply_exchange(s, k, l, &t, alpha);
}

// ---------------------------------------------------------------------------
// One REX iteration.

static void sift_down(int *heap, int n, int i, const double *v) {
  for (;;) {
    int least = i, left = 2 * i + 1, right = left + 1;
    if (left < n && v[heap[left]] < v[heap[least]]) least = left;
    if (right < n && v[heap[right]] < v[heap[least]]) least = right;
    if (least == i) return;
    int tmp = heap[i];
    heap[i] = heap[least];
    heap[least] = tmp;
    i = least;
  }
}

// The positions of the `count` largest of v[0..n), in no order (a min-heap).
static void largest_positions(const double *v, int n, int count, int *heap) {
  for (int i = 0; i < count; i++) heap[i] = i;
  for (int i = count / 2 - 1; i >= 0; i--) sift_down(heap, count, i, v);
  for (int i = count; i < n; i++)
    if (v[i] > v[heap[0]]) {
      heap[0] = i;
      sift_down(heap, count, 0, v);
    }
}

// The leading boundary exchange: from the support point of least
// sensitivity to the candidate of largest.
static void leading_exchange(FirstOrderState *s) {
  int weakest = -1, strongest = -1;
  for (int a = 0; a < s->n_active; a++) {
    int k = s->active[a];
    if (s->w[k] > 0 && (weakest < 0 || s->v[a] < s->v[weakest])) weakest = a;
    if (strongest < 0 || s->v[a] > s->v[strongest]) strongest = a;
  }
  if (weakest != strongest) exchange(s, s->active[weakest], s->active[strongest]);
}

// The support joined with the greedy set, in a uniformly random order.
static int exchange_pool(FirstOrderState *s) {
  const int p = s->in->p;
  int n_greedy = kGreedyFactor * p < s->n_active ? kGreedyFactor * p : s->n_active;
  largest_positions(s->v, s->n_active, n_greedy, s->greedy);
  int n = 0;
  for (int a = 0; a < s->n_active; a++) {
    int k = s->active[a];
    if (s->w[k] > 0) {
      s->pool[n++] = k;
      s->in_pool[k] = 1;
    }
  }
  for (int g = 0; g < n_greedy; g++) {
    int k = s->active[s->greedy[g]];
    if (!s->in_pool[k]) {
      s->pool[n++] = k;
      s->in_pool[k] = 1;
    }
  }
  for (int i = 0; i < n; i++) s->in_pool[s->pool[i]] = 0;
  for (int i = n - 1; i > 0; i--) {  // Fisher-Yates
    int j = (int)(unif_rand() * (i + 1));
    if (j > i) j = i;
    int tmp = s->pool[i];
    s->pool[i] = s->pool[j];
    s->pool[j] = tmp;
  }
  return n;
}

// The exchanges between pool[i] and pool[j], j > i, for every i. For the
// fixed k = pool[i], u_k = M^-1 x_k (and t_k = H' u_k) is formed once and
// carried through each exchange by the rank-two change of M^-1 (O(p)
// instead of O(p^2)); it is formed afresh for the next i.
static void pair_exchanges(FirstOrderState *s, int n) {
  const FirstOrderInput *in = s->in;
  const int N = in->N, p = in->p;
  const bool linear = in->code != CRIT_D;
  for (int i = 0; i < n - 1; i++) {
    const int k = s->pool[i];
    bool have_k = false;
    double b = 0.0, b2 = 0.0;
    for (int j = i + 1; j < n; j++) {
      const int l = s->pool[j];
      if (s->w[k] == 0.0 && s->w[l] == 0.0) continue;
      if (!have_k) {
        times_row(s->Minv, in->X, N, p, k, s->xk, s->u_k);
        b = dot_p(s->xk, s->u_k, p);
        if (linear) {
          lower_transpose_times(in->H, s->u_k, p, s->t_k);
          b2 = dot_p(s->t_k, s->t_k, p);
        }
        have_k = true;
      }
      PairTerms t;
      times_row(s->Minv, in->X, N, p, l, s->row, s->u_l);
      t.a = dot_p(s->row, s->u_l, p);
      t.b = b;
      t.c = dot_p(s->xk, s->u_l, p);
      t.a2 = t.b2 = t.c2 = 0.0;
      if (linear) {
        lower_transpose_times(in->H, s->u_l, p, s->t_l);
        t.a2 = dot_p(s->t_l, s->t_l, p);
        t.b2 = b2;
        t.c2 = dot_p(s->t_l, s->t_k, p);
      }
      double alpha = best_step(in->code, &t, -s->w[l], s->w[k]);
      if (alpha == 0.0) continue;
      apply_exchange(s, k, l, &t, alpha);
      // M(alpha)^-1 x_k = u_k - u_l (cll c + clk b) - u_k (clk c + ckk b),
      // the coefficients of apply_exchange's Woodbury step
      double f = alpha / exchange_denominator(&t, alpha);
      double cll = f * (alpha * t.b - 1.0), clk = -f * alpha * t.c,
             ckk = f * (1.0 + alpha * t.a);
      double el = cll * t.c + clk * b, ek = clk * t.c + ckk * b;
      for (int r = 0; r < p; r++) s->u_k[r] = s->u_k[r] * (1.0 - ek) - s->u_l[r] * el;
      b = dot_p(s->xk, s->u_k, p);
      if (linear) {
        for (int r = 0; r < p; r++) s->t_k[r] = s->t_k[r] * (1.0 - ek) - s->t_l[r] * el;
        b2 = dot_p(s->t_k, s->t_k, p);
      }
    }
  }
}

static void rex_iteration(FirstOrderState *s) {
  leading_exchange(s);
  pair_exchanges(s, exchange_pool(s));
}


// ---------------------------------------------------------------------------
// The run.

static void allocate_state(FirstOrderState *s, const FirstOrderInput *in) {
  const int N = in->N, p = in->p;
  size_t pp = (size_t)p * p;
  s->in = in;
  s->w = (double *)R_alloc(N, sizeof(double));
  s->active = (int *)R_alloc(N, sizeof(int));
  s->n_active = 0;
  s->capacity = 0;
  s->in_work = (char *)S_alloc(N, sizeof(char));
  s->excluded = (char *)S_alloc(N, sizeof(char));
  s->XA = s->S = s->v = nullptr;
  s->v_all = (double *)R_alloc(N, sizeof(double));
  s->d_all = in->code == CRIT_D ? nullptr : (double *)R_alloc(N, sizeof(double));
  s->scratch = (double *)R_alloc(N, sizeof(double));
  s->sample = nullptr;
  s->n_sample = 0;
  s->M = (double *)R_alloc(pp, sizeof(double));
  s->Linv = (double *)R_alloc(pp, sizeof(double));
  s->Minv = (double *)R_alloc(pp, sizeof(double));
  s->G = (double *)R_alloc(pp, sizeof(double));
  s->LT = (double *)R_alloc(pp, sizeof(double));
  s->u_k = (double *)R_alloc(p, sizeof(double));
  s->u_l = (double *)R_alloc(p, sizeof(double));
  s->t_k = (double *)R_alloc(p, sizeof(double));
  s->t_l = (double *)R_alloc(p, sizeof(double));
  s->row = (double *)R_alloc(p, sizeof(double));
  s->xk = (double *)R_alloc(p, sizeof(double));
  s->pool = (int *)R_alloc(N, sizeof(int));
  s->greedy = (int *)R_alloc((size_t)kGreedyFactor * p, sizeof(int));
  s->in_pool = (char *)S_alloc(N, sizeof(char));
  s->value = 0.0;
  s->v_max = 0.0;
  s->n_excluded = 0;
}

// Rounding lets the sum drift from 1 over many exchanges.
static void normalise_weights(FirstOrderState *s) {
  double sum = 0.0;
  for (int a = 0; a < s->n_active; a++) sum += s->w[s->active[a]];
  for (int a = 0; a < s->n_active; a++) s->w[s->active[a]] /= sum;
}

// Weights and information matrix of the new design; stops with an error
// when M is singular (a start that does not determine the parameters).
static void refresh_design(FirstOrderState *s) {
  normalise_weights(s);
  information_matrix(s);
  if (!factor_information(s)) {
    PutRNGstate();
    Rf_error(s->in->start ? "'start' gives a singular information matrix: its "
                            "support does not determine all %d parameters"
                          : "the information matrix became numerically singular "
                            "(%d parameters); the candidates may be nearly collinear",
             s->in->p);
  }
}

static int support_size(const FirstOrderState *s) {
  int n = 0;
  for (int a = 0; a < s->n_active; a++)
    if (s->w[s->active[a]] > 0) n++;
  return n;
}

static SEXP first_order_result(const FirstOrderState *s, double bound, int iterations,
                               const char *status, double seconds) {
  const int N = s->in->N;
  const char *names[] = {"weights", "value", "efficiency", "iterations", "status",
                         "seconds", ""};
  SEXP result = Rf_protect(Rf_mkNamed(VECSXP, names));
  SEXP w = Rf_allocVector(REALSXP, N);
  SET_VECTOR_ELT(result, 0, w);
  memcpy(REAL(w), s->w, (size_t)N * sizeof(double));
  double value = (s->in->code == CRIT_D) ? s->value / s->in->p : s->value;
  SET_VECTOR_ELT(result, 1, Rf_ScalarReal(value));
  SET_VECTOR_ELT(result, 2, Rf_ScalarReal(bound));
  SET_VECTOR_ELT(result, 3, Rf_ScalarInteger(iterations));
  SET_VECTOR_ELT(result, 4, Rf_mkString(status));
  SET_VECTOR_ELT(result, 5, Rf_ScalarReal(seconds));
  Rf_unprotect(1);
  return result;
}

// REX iterations on the working set until its efficiency gap 1 - bound is
// at most `gap` (or the target is reached on it), or a limit is hit.
static void run_round(FirstOrderState *s, int *iterations, double gap,
                      const struct timespec *t0) {
  const FirstOrderInput *in = s->in;
  for (;;) {
    active_sensitivities(s);
    double round_bound = efficiency_bound(s, s->v_max);
    if (in->verbose)
      Rprintf("iteration %d: efficiency >= %.9f on %d active candidates, support %d\n",
              *iterations, round_bound, s->n_active, support_size(s));
    if (round_bound >= in->target || 1.0 - round_bound <= gap ||
        *iterations >= in->max_iter || seconds_since(t0) >= in->time_limit)
      return;
    rex_iteration(s);
    (*iterations)++;
    refresh_design(s);
    R_CheckUserInterrupt();
  }
}

// first_order_impl(X, code, W, start, efficiency, max_iter, time_limit,
// verbose): see R/approx-first-order.R for the arguments and the result.
extern "C" SEXP first_order_impl(SEXP X, SEXP code, SEXP W, SEXP start,
                                 SEXP efficiency, SEXP max_iter, SEXP time_limit,
                                 SEXP verbose) {
  struct timespec t0;
  clock_gettime(CLOCK_MONOTONIC, &t0);
  FirstOrderInput in = first_order_args(X, code, W, start, efficiency, max_iter,
                                        time_limit, verbose);
  FirstOrderState s;
  allocate_state(&s, &in);
  GetRNGstate();
  if (in.start) {
    memcpy(s.w, in.start, (size_t)in.N * sizeof(double));
  } else {
    greedy_start(&s);  // may stop with an error: the RNG state is then not saved
  }
  for (int k = 0; k < in.N; k++) s.in_work[k] = s.w[k] > 0;
  gather_working_set(&s);
  refresh_design(&s);

  const char *status;
  double bound;
  int iterations = 0;
  if (s.sample) {
    // a first round on the start's sample, with no pass over all N before it
    for (int i = 0; i < s.n_sample; i++) s.in_work[s.sample[i]] = 1;
    gather_working_set(&s);
    if (in.verbose)
      Rprintf("a sample of %d candidates as the first working set\n", s.n_active);
    run_round(&s, &iterations, kSampleRoundGap, &t0);
  }
  for (;;) {
    // the stopping test: the bound over all N at the current weights
    double v_max_all = all_candidates_pass(&s);
    bound = efficiency_bound(&s, v_max_all);
    if (bound >= in.target) {
      status = "converged";
      break;
    }
    if (iterations >= in.max_iter) {
      status = "iteration limit";
      break;
    }
    if (seconds_since(&t0) >= in.time_limit) {
      status = "time limit";
      break;
    }
    int excluded = in.plain ? 0 : exclude_candidates(&s, v_max_all);
    choose_working_set(&s);
    if (in.verbose)
      Rprintf("all %d candidates: efficiency >= %.9f; %d more excluded (%d in all), "
              "%d in the working set\n",
              in.N, bound, excluded, s.n_excluded, s.n_active);
    run_round(&s, &iterations, in.plain ? 0.0 : kRoundGapShrink * (1.0 - bound), &t0);
  }
  PutRNGstate();
  return first_order_result(&s, bound, iterations, status, seconds_since(&t0));
}
