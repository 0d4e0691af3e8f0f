// The one private header of quorvel's native core: shared constants, the
// routine prototypes and the criterion worker.
#ifndef QUORVEL_H
#define QUORVEL_H

#include "lapack.h"  // first: it fixes how R's headers declare the Fortran calls

#define R_NO_REMAP
#include <Rinternals.h>
#include <R_ext/Rdynload.h>

#include "args.h"
#include "solver_records.h"

// Position of element (row, col) of a column-major matrix with `rows` rows.
static inline size_t at(int row, int col, int rows) {
  return (size_t)row + (size_t)col * (size_t)rows;
}

// Criterion codes, one numbering for every routine.
enum CriterionCode { CRIT_A = 0, CRIT_I = 1, CRIT_D = 2, CRIT_G = 3, CRIT_ALIAS = 4 };

// 2^-52: floor of the Cholesky diagonal in the D value, smallest diagonal the
// alias measure accepts, smallest denominator of the rank-one update.
constexpr double kFloor = 2.220446049250313e-16;

// A design point whose variance is 1 would make the exchange formulas divide
// by zero; within 1e-8 of 1 it is taken as 0.99999999.
static inline double leverage_guard(double s) {
  return (s - 1.0 < 1e-8 && 1.0 - s < 1e-8) ? 0.99999999 : s;
}

// ---------------------------------------------------------------------------
// The solve context: the fourteen arguments of R_scs_solve in their order,
// then the solver records. The record pointers start null and are set as
// each record is allocated, so that the cleanup frees exactly what exists.
// Where each block of rows of a conic program starts (0-based rows of A;
// -1 for a block the program does not have). The shared blocks record
// themselves as they are emitted, so the layout is known in one place and
// the solve hands it back to R (the pricing of column generation reads it).
struct RowLayout {
  int sum, ortho, groups, integer, moments, lower, upper, corr, alias;
};
void reset_row_layout(RowLayout *layout);
SEXP row_layout_vector(const RowLayout *layout);

struct SolveContext {
  SEXP X;               // candidate matrix, N x p
  SEXP cost;            // cost per candidate, or NULL
  SEXP corr_bounds;     // p x p bounds on parameter correlations, or NULL
  SEXP groups;          // list(group of each candidate from 0, group targets), or NULL
  SEXP int_targets;     // targets of the integer-coefficient rows (NA: none), or NULL
  SEXP int_coefs;       // integer coefficient matrix, N rows, or NULL
  SEXP moment_targets;  // targets of the moment rows (NA: none), or NULL
  SEXP unused;          // not read
  SEXP ref_design;      // reference weights, or NULL
  SEXP crit_matrix;     // H of the A and I criteria, p x p
  SEXP prior;           // prior factor Z, p rows, or NULL
  SEXP warm_start;      // list(x, y, s), or NULL
  SEXP int_opts;        // criterion code and integer solver settings
  SEXP real_opts;       // real solver settings and builder parameters
  ScsCone *cone;
  ScsData *data;
  ScsSettings *settings;
  ScsSolution *solution;
  ScsInfo *info;
  ScsWork *work;
  RowLayout layout;  // filled by the builders
};

// Which conic program serves a criterion code.
enum Formulation { FORM_A, FORM_D, FORM_G, FORM_ALIAS };

// Everything the driver derives from the inputs before it allocates: the
// formulation, the builder parameters, the side-constraint counts and the
// exact sizes of the program.
struct ProblemPlan {
  int code;
  Formulation form;
  int p, N, n_prior;
  double cost_weight, diag_shift, ref_factor, max_weight;
  bool has_groups;
  int n_groups, n_ortho, n_corr, n_int_rows, n_moment_rows;
  int n, m, nnz, n_soc;
};

// Sizes of one formulation before the shared side constraints are added.
struct ProblemSizes {
  double n, m, nnz, n_soc;  // doubles, so that no product can overflow
};

// Argument checks of R_scs_solve: stop with a clear R error on malformed input.
void check_solve_args(const SolveContext *ctx);

// Fills the plan from the context (formulation, counts, sizes); stops with
// "unknown optimality criterion" for a code outside 0..4 and with a clear
// error when the program would not fit 32-bit indices.
void plan_problem(const SolveContext *ctx, ProblemPlan *plan);

// Sets the sizes of the data record, points it at zeroed arrays of those
// sizes from `zalloc`, and allocates the cone arrays. `zalloc` returns
// zero-filled memory or stops with an R error.
typedef void *(*ZeroAllocator)(size_t count, size_t size);
void allocate_problem_arrays(SolveContext *ctx, const ProblemPlan *plan,
                             ZeroAllocator zalloc);

// Calls the plan's data builder, then its cone builder.
void build_problem(SolveContext *ctx, const ProblemPlan *plan);

// Stops with an R error when b, c or A holds a value that is not finite or
// is beyond the magnitude that the solver's arithmetic can take.
void refuse_unsafe_program(const ScsData *data);

// Shared by the solver's callers (solve.cpp, cone_program.cpp): zeroed
// memory or an R error, and an interrupt heard by the solver during its
// set-up handed on to R where SIGINT has a handler.
void *heap_zalloc(size_t count, size_t size);
void pass_interrupt_to_r(void);

// Where the auxiliary variables live. Each family of design points (the
// candidates, the unit vectors of the ridge, the prior columns) has a p-vector
// per point, stored entry by entry (all points' entry 0, then entry 1, ...),
// and one epigraph scalar per point.
struct ALayout {
  int p, N;
  int n_ridge;   // p when diag_shift > 0, else 0
  int r;         // columns of the prior factor, 0 when there is none
  double shift;  // diag_shift, the fixed weight of each unit vector
  int z, u;      // first column of the candidates' vectors and epigraphs
  int y, v;      // the same for the ridge
  int q, vp;     // the same for the prior columns
};

// The A program's layout of variables for p parameters, N candidates, n
// variables, the ridge diag_shift and r prior columns (a_opt.cpp): its builder
// and the criterion value of its solution read it from here.
ALayout a_layout(int p, int N, int n, double diag_shift, int r);

// The D program's variables: the N weights, then t (its epigraph of
// -log det) and v (the cone's perspective variable, fixed to 1).
static inline int d_t_column(int N) { return N; }
static inline int d_v_column(int N) { return N + 1; }

// The criterion value a solve reports for the solver's primal solution x.
double solution_criterion_value(const SolveContext *ctx, const ProblemPlan *plan,
                                const double *x);

// Base sizes of each formulation, with its own ridge and prior terms.
ProblemSizes D_spec_opt_sizes(int p, int N);
ProblemSizes A_opt_sizes(int p, int N, double diag_shift, int n_prior);
ProblemSizes G_opt_sizes(int p, int N, double diag_shift);
ProblemSizes alias_opt_sizes(int p, int N);

// ---------------------------------------------------------------------------
// Assembly of the constraint matrix, shared by every formulation.

// Coordinate triplets, written block by block in ascending row order and
// converted to compressed columns at the end. emit() refuses to pass the
// capacity, so no builder can write past the arrays the driver sized.
struct TripletWriter {
  int *col;
  int *row;
  double *val;
  int count;
  int capacity;
  RowLayout *layout;  // where the blocks record their first rows, or null
};

// Records the first row of a block in the writer's layout, if it has one.
static inline void mark_block(TripletWriter *w, int RowLayout::*block, int row) {
  if (w->layout) w->layout->*block = row;
}

[[noreturn]] void nonzero_mismatch(int written, int allocated);

static inline void emit(TripletWriter *w, int row, int col, double value) {
  if (w->count >= w->capacity) nonzero_mismatch(w->count + 1, w->capacity);
  w->col[w->count] = col;
  w->row[w->count] = row;
  w->val[w->count] = value;
  w->count++;
}

// A writer for nnz entries; with a layout, the shared blocks record where
// they start in it.
TripletWriter triplet_writer(int nnz, RowLayout *layout = nullptr);

// Checks the count against the capacity and stores the triplets in the data
// record's A as compressed sparse columns (n columns).
void finish_assembly(TripletWriter *w, ScsData *data, int n);

// The inputs of the side constraints, read once from the context.
struct SideInputs {
  const double *X;               // N x p
  int N, p;
  const double *cost;            // N, or null
  const double *corr_bounds;     // p x p, or null
  bool has_groups;
  const int *group_of;           // N entries in 0..n_groups-1
  const double *group_target;    // n_groups
  int n_groups;
  const double *int_target;      // p, NA = no row; or null
  const int *int_coef;           // N x (at least the last target used + 1)
  const double *moment_target;   // p, NA = no row; or null
  const double *ref_design;      // N, or null
};

void read_side_inputs(const SolveContext *ctx, int p, int N, SideInputs *in);

// Parameter pairs i < j, visited for j = 1..p-1 and i = 0..j-1.
enum PairBound { PAIR_FREE, PAIR_ORTHOGONAL, PAIR_CORRELATION };
PairBound classify_pair_bound(double f);
// A correlation cone is emitted only for a finite bound of at least 1e-4.
bool emits_correlation_cone(double f);

// svec position of entry (j, i), j >= i, of a symmetric p x p matrix, and
// the scale of its off-diagonal entries.
static inline int svec_index(int i, int j, int p) { return i * p - i * (i - 1) / 2 + (j - i); }
constexpr double kSqrt2 = 1.4142135623730951;

// The shared blocks. Each writes its entries and right-hand sides from row
// `row` on and returns the next free row.
int sum_to_one_row(TripletWriter *w, double *b, int row, int N);
int orthogonality_rows(TripletWriter *w, int row, const SideInputs *in);
// Groups, integer-coefficient rows and moment rows: every program places
// them together, in this order, among its equalities.
int side_equality_rows(TripletWriter *w, double *b, int row, const SideInputs *in);
// Lower bounds on the weights, then the upper bounds directly after them.
int weight_bound_rows(TripletWriter *w, double *b, int row, const SideInputs *in,
                      double ref_factor, double max_weight);
int correlation_cones(TripletWriter *w, int row, const SideInputs *in);

// The three weight rows of a cone on the pair (i, j) with scale f, whose
// slacks are (f (M[j, j] + M[i, i]), 2 M[i, j], f (M[j, j] - M[i, i])): the
// correlation cones, and the first rows of the alias cones.
int pair_cone_rows(TripletWriter *w, int row, const SideInputs *in, int i, int j,
                   double f);

// The cost term of the objective on the weights, when it is active.
void cost_objective(double *c, const SideInputs *in, double cost_weight);

// K^-1 in place of K and log det K from the Cholesky factor of K at unit
// diagonal; false when a pivot falls below 1e-7 (layout_moves.cpp).
bool scaled_inverse(double *K, int p, double *scale, double *log_det);

// Two rows at a time where the compiler has vector types (GCC, clang):
// each lane computes what the scalar loop computes, in the same order, so
// the products are the same to the last bit, in half the instructions.
#if defined(__GNUC__)
#define QV_LANES 1
typedef double Lanes __attribute__((vector_size(16), aligned(8), may_alias));
static inline Lanes load_lanes(const double *x) { return *(const Lanes *)x; }
static inline void store_lanes(double *x, Lanes v) { *(Lanes *)x = v; }
#endif

// sum[t] += d[t] * factor for t < k, two entries per vector operation
// (screening.cpp, exchange.cpp).
static inline void add_multiple(double *sum, const double *d, double factor, int k) {
  int t = 0;
#ifdef QV_LANES
  for (; t + 2 <= k; t += 2) store_lanes(sum + t, load_lanes(sum + t) + load_lanes(d + t) * factor);
#endif
  for (; t < k; t++) sum[t] += d[t] * factor;
}

extern "C" {

// Criterion value of the p x p information matrix M (see criteria.cpp).
double crit_internal(const double *M, const double *X, const double *W, int p,
                     int n, int code, int flag);

// .Call routines, in the order of the registration table.
SEXP dist_impl(SEXP A, SEXP B, SEXP skip);
SEXP delta_min_impl(SEXP D, SEXP s);
SEXP rank1_update(SEXP Minv, SEXP x, SEXP a);
SEXP d_delta(SEXP idx, SEXP X, SEXP Minv);
SEXP a_delta(SEXP idx, SEXP X, SEXP Minv);
SEXP i_delta(SEXP idx, SEXP X, SEXP W, SEXP unused, SEXP Minv);
SEXP g_delta(SEXP idx, SEXP X, SEXP unused, SEXP Minv);
SEXP alias_delta(SEXP idx, SEXP X, SEXP R, SEXP T);
SEXP delta_eta(SEXP idx, SEXP X, SEXP M0, SEXP pos, SEXP code, SEXP own_value,
               SEXP grp, SEXP weights, SEXP group_designs, SEXP contributions);
SEXP crit_impl(SEXP M, SEXP X, SEXP W, SEXP code, SEXP flag);
SEXP R_highs_solve(SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP,
                   SEXP, SEXP, SEXP, SEXP);
SEXP R_highs_available(SEXP);
// Optimal approximate D, A and I designs by randomized exchange (first_order.cpp).
SEXP first_order_impl(SEXP X, SEXP code, SEXP W, SEXP start, SEXP efficiency,
                      SEXP max_iter, SEXP time_limit, SEXP verbose);
// out[r] = |x_r' G|^2 for the n rows x_r of the column-major block X
// (leading dimension ld); G is p x p, only its upper triangle read when
// `upper` (first_order.cpp, which owns the kernel).
void quadratic_rows(const double *X, size_t ld, int n, int p, const double *G, bool upper,
                    double *out);
// The largest |x_r' G|^2 over the rows of X: the pass over all candidates of
// the equivalence-theorem certificate (certificate_pass.cpp).
SEXP largest_quadratic_row(SEXP X, SEXP G, SEXP upper);
// Screening of the exchange candidates of exact designs (screening.cpp).
SEXP variance_terms(SEXP X, SEXP Minv, SEXP W);
SEXP variance_terms_update(SEXP X, SEXP terms, SEXP B, SEXP g, SEXP Minv, SEXP W);
// The same step written into `terms` (a caller's own matrix), returned.
SEXP variance_terms_update_in_place(SEXP X, SEXP terms, SEXP B, SEXP g, SEXP Minv, SEXP W);
SEXP candidate_clusters(SEXP X, SEXP leaf);
SEXP coarse_gain_bound(SEXP terms, SEXP runs);
SEXP screen_candidates(SEXP terms, SEXP runs, SEXP level, SEXP coarse, SEXP X, SEXP Minv,
                       SEXP W, SEXP clusters, SEXP directions);
// The same for a caller that checked the clusters once with
// check_screen_clusters() (the exchange loop, which screens at every step).
void check_screen_clusters(SEXP clusters, int N, int m);
SEXP screen_checked_candidates(SEXP terms, SEXP runs, SEXP level, SEXP coarse, SEXP X,
                               SEXP Minv, SEXP W, SEXP clusters, SEXP directions);
// Approximate designs under linear side constraints by a primal-dual
// interior-point method (interior_point.cpp).
SEXP interior_point_impl(SEXP X, SEXP code, SEXP C, SEXP Q, SEXP lower, SEXP upper,
                         SEXP A, SEXP b, SEXP G, SEXP h, SEXP start, SEXP settings);

// Coordinate exchange on factor spaces (coordinate_exchange.cpp).
SEXP coord_rows(SEXP Z, SEXP model);
SEXP coord_pass(SEXP Z, SEXP model, SEXP moves, SEXP Minv, SEXP P, SEXP W, SEXP opts);
SEXP exchange_impl(SEXP X, SEXP rows, SEXP settings, SEXP tolerance, SEXP W, SEXP clusters,
                   SEXP limits);
SEXP layout_point_move(SEXP X, SEXP M, SEXP trace, SEXP points, SEXP sums, SEXP c,
                       SEXP class_of, SEXP point_class, SEXP room);
SEXP layout_swap_scores(SEXP X, SEXP M, SEXP trace, SEXP moves, SEXP groups, SEXP sums,
                        SEXP c);
// Exact designs proven optimal by branch and bound (branch_bound.cpp).
SEXP branch_bound_impl(SEXP X, SEXP code, SEXP F, SEXP n, SEXP lower, SEXP upper, SEXP group,
                       SEXP totals, SEXP cost, SEXP budget, SEXP start, SEXP settings);

// Criteria averaged over draws of the parameters (averaged.cpp).
SEXP averaged_kernel(SEXP G, SEXP w, SEXP pi, SEXP crit, SEXP curvature);

// Proven upper bounds of polynomials over boxes by Bernstein subdivision
// (poly_bound.cpp).
SEXP bernstein_bound(SEXP coef, SEXP lo, SEXP hi, SEXP degree, SEXP G, SEXP rhs, SEXP margin,
                     SEXP control);

// A general conic program (zero rows and second-order cones) for SCS
// (cone_program.cpp).
SEXP cone_program_impl(SEXP Ax, SEXP Ai, SEXP Ap, SEXP b, SEXP c, SEXP cones, SEXP settings);

SEXP R_scs_solve(SEXP X, SEXP cost, SEXP corr_bounds, SEXP groups,
                 SEXP int_targets, SEXP int_coefs, SEXP moment_targets,
                 SEXP unused, SEXP ref_design, SEXP crit_matrix, SEXP prior,
                 SEXP warm_start, SEXP int_opts, SEXP real_opts);

void R_init_quorvel(DllInfo *dll);

// Problem builders: the data builder fills A, b and c; the cone builder the
// cone description.
void D_spec_opt_populate_Abc(SolveContext *ctx, int p, int N, int nnz, int m,
                             int n, double cost_weight, double diag_shift,
                             double ref_factor, double max_weight, int n_groups,
                             int n_ortho, int n_corr, int n_int_rows,
                             int n_moment_rows);
void D_spec_opt_populate_K(SolveContext *ctx, int p, int N, double max_weight,
                           int n_groups, int n_ortho, int n_soc, int n_int_rows,
                           int n_moment_rows);
void A_opt_populate_Abc(SolveContext *ctx, int p, int N, int nnz, int m, int n,
                        double cost_weight, double diag_shift, double ref_factor,
                        double max_weight, int n_groups, int n_ortho, int n_corr,
                        int n_int_rows, int n_moment_rows);
void A_opt_populate_K(SolveContext *ctx, int p, int N, double max_weight,
                      int n_groups, int n_ortho, int n_corr, int n_soc,
                      int n_int_rows, int n_moment_rows, double diag_shift,
                      int n_prior);
void G_opt_populate_Abc(SolveContext *ctx, int p, int N, int nnz, int m, int n,
                        double cost_weight, double diag_shift, double ref_factor,
                        double max_weight, int n_groups, int n_ortho, int n_corr,
                        int n_int_rows, int n_moment_rows);
void G_opt_populate_K(SolveContext *ctx, int p, int N, double max_weight,
                      int n_groups, int n_ortho, int n_soc, int n_int_rows,
                      int n_moment_rows, double diag_shift, int n_prior);
void alias_opt_populate_Abc(SolveContext *ctx, int p, int N, int nnz, int m,
                            int n, double cost_weight, double ref_factor,
                            double max_weight, int n_groups, int n_ortho,
                            int n_corr, int n_int_rows, int n_moment_rows);
void alias_opt_populate_K(SolveContext *ctx, int p, int N, double max_weight,
                          int n_groups, int n_ortho, int n_soc, int n_int_rows,
                          int n_moment_rows);

}  // extern "C"

// The alias measure of a p x p matrix B (diagonal and lower triangle read):
// +Inf when a diagonal entry is below kFloor, else the mean absolute
// correlation over all parameter pairs. The thresholded variant skips pairs
// whose threshold T[j, i] is +Inf and sums only the excess over T[j, i].
bool alias_has_tiny_diagonal(const double *B, int p);
double alias_measure(const double *B, int p);
double alias_measure_thresholded(const double *B, const double *T, int p);

#endif
