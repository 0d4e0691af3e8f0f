// Optimal approximate designs for the plain D criterion and for the linear
// criteria trace(W M^-1) (A: W = I, I: W the region matrix, L: W = H H'),
// without side constraints, by the randomized exchange algorithm (REX) of
// Harman, Filova and Richtarik (JASA 2020).
//
// One iteration: the sensitivity of every active candidate (level-3 BLAS on
// the compact matrix of active rows), the leading boundary exchange (weight
// from the weakest support point to the strongest candidate), then optimal
// exchanges between all pairs of a random permutation of the support joined
// with the 4p strongest candidates. Each exchange is a rank-two change of M
// whose best step has a closed form, so it costs O(p^2) with M^-1 kept up to
// date by Woodbury; M and its factor are rebuilt from the weights once per
// iteration, so rounding cannot accumulate.
//
// Candidates are dropped from the active set as the design improves:
//  - D: a candidate with zero weight whose variance lies below the bound of
//    Harman and Pronzato (2007) cannot support any D-optimal design;
//  - A, I, L: candidates with zero weight whose sensitivity has fallen far
//    below the criterion value (a working-set rule).
// Whatever was dropped, the run stops only when the efficiency bound of the
// equivalence theorem, taken over all N candidates at the final weights,
// reaches the target; candidates that break it are taken back in.
//
// Every function here that can reach the R API holds plain data only (R's
// errors and interrupts leave through longjmp); scratch is R_alloc'd.
#include <math.h>
#include <string.h>
#include <time.h>

#include <R_ext/Random.h>
#include <R_ext/Utils.h>

#include "quorvel.h"

// REX's greedy set: the kGreedyFactor * p candidates of largest sensitivity.
constexpr int kGreedyFactor = 4;

// A pivot whose squared residual norm falls below this share of the largest
// squared row norm counts as zero: the rows left do not add a dimension.
constexpr double kRankTolerance = 1e-12;

// The working-set rule of the linear criteria drops a candidate whose
// sensitivity is below value * (1 - kWorkingSetSpread * sqrt(excess)),
// where excess = max sensitivity / value - 1; only once excess is small.
constexpr double kWorkingSetSpread = 4.0;
constexpr double kWorkingSetStart = 0.01;

struct FirstOrderInput {
  const double *X;  // N x p candidates, column-major
  int N, p;
  int code;         // CRIT_A, CRIT_I (linear) or CRIT_D
  const double *H;  // p x p lower Cholesky factor of W; null for D
  const double *start;
  double target;
  int max_iter;
  double time_limit;
  int verbose;
};

// The state of one run. Weights are kept for all N candidates; every
// candidate with positive weight is active.
struct FirstOrderState {
  const FirstOrderInput *in;
  double *w;        // N weights
  int *active;      // active candidates, ascending
  int n_active;
  char *is_active;  // N flags
  double *XA;       // n_active x p rows of the active candidates
  double *Y;        // N x p product scratch
  double *v;        // N sensitivities (the first n_active for the active set)
  double *M, *Linv, *Minv, *G;  // p x p; G maps rows to sensitivity vectors
  double *u_k, *u_l, *t_k, *t_l, *row;  // p each
  int *pool;        // support joined with the greedy set (at most N)
  int *greedy;      // positions in the active set, kGreedyFactor * p
  char *in_pool;    // N flags, all clear between uses
  double value;     // D: log det M; linear: trace(W M^-1)
  double v_max;
};

// ---------------------------------------------------------------------------
// Arguments.

static int criterion_arg(SEXP code) {
  int c = int_scalar_arg(code, "code");
  if (XLENGTH(code) != 1) Rf_error("'code' must be a single integer");
  if (c == NA_INTEGER)
    Rf_error("unknown optimality criterion: 'code' is NA");
  if (c != CRIT_A && c != CRIT_I && c != CRIT_D)
    Rf_error("unknown optimality criterion: the first-order algorithm takes codes "
             "0 (A), 1 (I) and 2 (D), not %d", c);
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
  in.code = criterion_arg(code);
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

// out[r] = sum_j Y[r, j]^2 for an n x p column-major Y.
static void row_squares(const double *Y, int n, int p, double *out) {
  for (int r = 0; r < n; r++) out[r] = 0.0;
  for (int j = 0; j < p; j++) {
    const double *y = Y + at(0, j, n);
    for (int r = 0; r < n; r++) out[r] += y[r] * y[r];
  }
}

// ---------------------------------------------------------------------------
// Start: pivoted Gram-Schmidt picks p rows that span the parameter space,
// each the row farthest from the span of those before it (the pivots of a
// column-pivoted QR of X'). Equal weights on them give a nonsingular M.
// Distances are taken with every column scaled to a largest entry of 1, so
// that a parameter measured in small units does not look like a lost rank.

static void greedy_start(const FirstOrderInput *in, double *w) {
  const int N = in->N, p = in->p;
  double *residual = (double *)R_alloc(N, sizeof(double));
  double *proj = (double *)R_alloc(N, sizeof(double));
  double *Q = (double *)R_alloc((size_t)p * p, sizeof(double));  // orthonormal rows
  double *scale = (double *)R_alloc(p, sizeof(double));
  double *x = (double *)R_alloc(p, sizeof(double));
  int *chosen = (int *)R_alloc(p, sizeof(int));
  for (int k = 0; k < N; k++) residual[k] = 0.0;
  for (int i = 0; i < p; i++) {
    const double *col = in->X + at(0, i, N);
    double largest = 0.0;
    for (int k = 0; k < N; k++) largest = fmax(largest, fabs(col[k]));
    if (largest == 0.0)
      Rf_error("the candidates do not determine all %d parameters: column %d of 'X' "
               "is zero", p, i + 1);
    scale[i] = largest;
    for (int k = 0; k < N; k++) residual[k] += (col[k] / largest) * (col[k] / largest);
  }
  double largest = 0.0;
  for (int k = 0; k < N; k++) largest = fmax(largest, residual[k]);
  for (int j = 0; j < p; j++) {
    int best = 0;
    for (int k = 1; k < N; k++)
      if (residual[k] > residual[best]) best = k;
    if (!(residual[best] > kRankTolerance * largest))
      Rf_error("the candidates do not determine all %d parameters: the candidate "
               "matrix 'X' has rank %d", p, j);
    chosen[j] = best;
    // q_j = (scaled x_best minus its projection on q_0..q_{j-1}) / its norm
    for (int i = 0; i < p; i++) x[i] = in->X[at(best, i, N)] / scale[i];
    for (int l = 0; l < j; l++) {
      double c = 0.0;
      for (int i = 0; i < p; i++) c += Q[at(l, i, p)] * x[i];
      for (int i = 0; i < p; i++) x[i] -= c * Q[at(l, i, p)];
    }
    double norm = sqrt(dot_p(x, x, p));
    for (int i = 0; i < p; i++) Q[at(j, i, p)] = x[i] / norm;
    // proj = (X diag(1/scale)) q_j, one matrix-vector product over all candidates
    for (int i = 0; i < p; i++) x[i] = Q[at(j, i, p)] / scale[i];
    la::gemv("N", N, p, 1.0, in->X, N, x, 1, 0.0, proj, 1);
    for (int k = 0; k < N; k++) residual[k] -= proj[k] * proj[k];
    residual[best] = -1.0;  // never chosen twice
    R_CheckUserInterrupt();
  }
  for (int k = 0; k < N; k++) w[k] = 0.0;
  for (int j = 0; j < p; j++) w[chosen[j]] = 1.0 / p;
}

// ---------------------------------------------------------------------------
// Information matrix, its factor and the sensitivity map.

// M = sum of w_k x_k x_k' over the active candidates with positive weight:
// the rows sqrt(w_k) x_k gathered into Y, then one symmetric rank-k update.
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
    for (int j = 0; j < p; j++) s->Y[at(r, j, n)] = root * in->X[at(k, j, N)];
    r++;
  }
  la::syrk("L", "T", p, n, 1.0, s->Y, la::lead(n), 0.0, s->M, p);
  for (int j = 0; j < p; j++)
    for (int i = 0; i < j; i++) s->M[at(i, j, p)] = s->M[at(j, i, p)];
}

// Factors M and sets Linv, Minv, G and the criterion value. Returns false
// when M is not numerically positive definite.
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
  if (s->in->code == CRIT_D) {
    // d(x) = |Linv x|^2: the sensitivity rows are X Linv'
    for (int j = 0; j < p; j++)
      for (int i = 0; i < p; i++) s->G[at(i, j, p)] = s->Linv[at(j, i, p)];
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

// v[a] = sensitivity of active candidate a: one product X_A G, then the row
// sums of squares.
static void active_sensitivities(FirstOrderState *s) {
  const int n = s->n_active, p = s->in->p;
  la::gemm("N", "N", n, p, p, 1.0, s->XA, la::lead(n), s->G, p, 0.0, s->Y, la::lead(n));
  row_squares(s->Y, n, p, s->v);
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

// The sensitivity that every point of an optimal support attains: p for D,
// the criterion value for the linear criteria.
static double optimal_level(const FirstOrderState *s) {
  return (s->in->code == CRIT_D) ? (double)s->in->p : s->value;
}

// ---------------------------------------------------------------------------
// The active set.

static void gather_active_rows(FirstOrderState *s) {
  const int N = s->in->N, p = s->in->p;
  int n = 0;
  for (int k = 0; k < N; k++)
    if (s->is_active[k]) s->active[n++] = k;
  s->n_active = n;
  for (int j = 0; j < p; j++) {
    const double *x = s->in->X + at(0, j, N);
    double *xa = s->XA + at(0, j, n);
    for (int a = 0; a < n; a++) xa[a] = x[s->active[a]];
  }
}

// Below this sensitivity a candidate with zero weight leaves the active
// set; 0 when nothing may leave yet.
static double drop_threshold(const FirstOrderState *s) {
  const int p = s->in->p;
  if (s->in->code == CRIT_D) {
    // Harman and Pronzato (2007): with eps = max d - p, no point with
    // d(x) < p (1 + eps/2 - sqrt(eps (4 + eps - 4/p)) / 2) supports a
    // D-optimal design.
    double eps = fmax(s->v_max - p, 0.0);
    return p * (1.0 + eps / 2.0 - sqrt(eps * (4.0 + eps - 4.0 / p)) / 2.0);
  }
  double excess = s->v_max / s->value - 1.0;
  if (!(excess < kWorkingSetStart)) return 0.0;
  return s->value * (1.0 - kWorkingSetSpread * sqrt(fmax(excess, 0.0)));
}

static void drop_candidates(FirstOrderState *s) {
  double threshold = drop_threshold(s);
  int dropped = 0;
  for (int a = 0; a < s->n_active; a++) {
    int k = s->active[a];
    if (s->w[k] == 0.0 && s->v[a] < threshold) {
      s->is_active[k] = 0;
      dropped++;
    }
  }
  if (dropped > 0) gather_active_rows(s);
}

// The sensitivity of all N candidates (into v, by candidate). Returns the
// efficiency bound over all of them; when it misses the target, every
// inactive candidate above the optimal level is taken back.
static double check_all_candidates(FirstOrderState *s) {
  const int N = s->in->N, p = s->in->p;
  la::gemm("N", "N", N, p, p, 1.0, s->in->X, N, s->G, p, 0.0, s->Y, N);
  row_squares(s->Y, N, p, s->v);
  double v_max = 0.0;
  for (int k = 0; k < N; k++)
    if (s->v[k] > v_max) v_max = s->v[k];
  double bound = efficiency_bound(s, v_max);
  if (bound < s->in->target) {
    double level = optimal_level(s);
    int before = s->n_active;
    for (int k = 0; k < N; k++)
      if (s->v[k] > level) s->is_active[k] = 1;
    gather_active_rows(s);
    if (s->in->verbose)
      Rprintf("all %d candidates: efficiency >= %.9f; %d taken back\n", N, bound,
              s->n_active - before);
  }
  return bound;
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
static double exchange_gain(int code, const PairTerms *t, double alpha) {
  double den = exchange_denominator(t, alpha);
  if (!(den < -1e-12)) return R_NegInf;
  if (code == CRIT_D) return log(-den);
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

static void rex_iteration(FirstOrderState *s) {
  leading_exchange(s);
  int n = exchange_pool(s);
  for (int i = 0; i < n - 1; i++)
    for (int j = i + 1; j < n; j++) exchange(s, s->pool[i], s->pool[j]);
}

// ---------------------------------------------------------------------------
// The run.

static void allocate_state(FirstOrderState *s, const FirstOrderInput *in) {
  const int N = in->N, p = in->p;
  size_t np = (size_t)N * p, pp = (size_t)p * p;
  s->in = in;
  s->w = (double *)R_alloc(N, sizeof(double));
  s->active = (int *)R_alloc(N, sizeof(int));
  s->is_active = (char *)R_alloc(N, sizeof(char));
  s->XA = (double *)R_alloc(np, sizeof(double));
  s->Y = (double *)R_alloc(np, sizeof(double));
  s->v = (double *)R_alloc(N, sizeof(double));
  s->M = (double *)R_alloc(pp, sizeof(double));
  s->Linv = (double *)R_alloc(pp, sizeof(double));
  s->Minv = (double *)R_alloc(pp, sizeof(double));
  s->G = (double *)R_alloc(pp, sizeof(double));
  s->u_k = (double *)R_alloc(p, sizeof(double));
  s->u_l = (double *)R_alloc(p, sizeof(double));
  s->t_k = (double *)R_alloc(p, sizeof(double));
  s->t_l = (double *)R_alloc(p, sizeof(double));
  s->row = (double *)R_alloc(p, sizeof(double));
  s->pool = (int *)R_alloc(N, sizeof(int));
  s->greedy = (int *)R_alloc((size_t)kGreedyFactor * p, sizeof(int));
  s->in_pool = (char *)S_alloc(N, sizeof(char));
  memset(s->is_active, 1, N);
  s->value = 0.0;
  s->v_max = 0.0;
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

// first_order_impl(X, code, W, start, efficiency, max_iter, time_limit,
// verbose): see R/first_order.R for the arguments and the result.
extern "C" SEXP first_order_impl(SEXP X, SEXP code, SEXP W, SEXP start,
                                 SEXP efficiency, SEXP max_iter, SEXP time_limit,
                                 SEXP verbose) {
  struct timespec t0;
  clock_gettime(CLOCK_MONOTONIC, &t0);
  FirstOrderInput in = first_order_args(X, code, W, start, efficiency, max_iter,
                                        time_limit, verbose);
  FirstOrderState s;
  allocate_state(&s, &in);
  if (in.start) {
    memcpy(s.w, in.start, (size_t)in.N * sizeof(double));
  } else {
    greedy_start(&in, s.w);
  }
  gather_active_rows(&s);
  GetRNGstate();
  refresh_design(&s);

  const char *status;
  double bound = 0.0;
  bool checked = false;  // bound holds the check over all N candidates
  int iterations = 0;
  for (;;) {
    active_sensitivities(&s);
    if (in.verbose)
      Rprintf("iteration %d: efficiency >= %.9f on %d active candidates, support %d\n",
              iterations, efficiency_bound(&s, s.v_max), s.n_active, support_size(&s));
    if (efficiency_bound(&s, s.v_max) >= in.target) {
      bound = check_all_candidates(&s);
      if (bound >= in.target) {
        checked = true;
        status = "converged";
        break;
      }
      continue;  // candidates taken back in: their sensitivities first
    }
    if (iterations >= in.max_iter) {
      status = "iteration limit";
      break;
    }
    if (seconds_since(&t0) >= in.time_limit) {
      status = "time limit";
      break;
    }
    if (iterations > 0) drop_candidates(&s);
    rex_iteration(&s);
    iterations++;
    refresh_design(&s);
    R_CheckUserInterrupt();
  }
  PutRNGstate();
  if (!checked) bound = check_all_candidates(&s);
  return first_order_result(&s, bound, iterations, status, seconds_since(&t0));
}
