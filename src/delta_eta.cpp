// Criterion values after every exchange in an exact design whose points fall
// into groups. Group g adds X_g' A X_g to the information matrix, with a
// weight matrix A that depends on how many points the group holds, so an
// exchange across groups changes the weights of both groups concerned.
#include <limits.h>
#include <stdio.h>
#include <string.h>

#include <R_ext/Memory.h>
#include <R_ext/Utils.h>

#include "quorvel.h"

// What the exchanges read of one group, taken from the argument lists once.
// A weight matrix that no exchange reads is left null and never checked.
struct GroupData {
  const double *design;        // X_g, rows x m; null for an empty group
  int rows;                    // n_g
  const double *contribution;  // C_g, m x m, or null
  const double *a0;            // A0_g, n_g x n_g
  const double *a_plus;        // A+_g, (n_g + 1) x (n_g + 1)
  const double *a_minus;       // A-_g, (n_g - 1) x (n_g - 1), or null
};

// Scratch shared by all exchanges, allocated once for the whole call.
struct ExchangeScratch {
  double *mnew;    // m x m: information matrix after the exchange
  double *k;       // m x m: one group's share X' A X
  double *design;  // up to (n_max + 1) x m: the group design being tried
  double *ax;      // up to (n_max + 1) x m: A times that design
};

static const double *weight_matrix(SEXP weights, int g, int which, int size,
                                   bool may_be_null) {
  static const char *const kind[] = {"current", "one point larger",
                                     "one point smaller"};
  R_xlen_t at = 3 * (R_xlen_t)g + which;
  SEXP a = VECTOR_ELT(weights, at);
  if (may_be_null && Rf_isNull(a)) return nullptr;
  char name[96];
  snprintf(name, sizeof name, "weights[[%lld]] (group %d, %s)",
           (long long)(at + 1), g + 1, kind[which]);
  double_matrix_arg(a, name, size, size);
  return REAL(a);
}

// Reads and checks group g. design_points is how many design points lie in
// the group, candidates how many candidate rows; they decide which exchanges
// can touch the group and hence which weight matrices are read.
static GroupData read_group(SEXP weights, SEXP group_designs,
                            SEXP contributions, int g, int m, int design_points,
                            int candidates, int k, int N) {
  GroupData d = {nullptr, 0, nullptr, nullptr, nullptr, nullptr};
  char name[64];

  SEXP xg = VECTOR_ELT(group_designs, g);
  if (!Rf_isNull(xg)) {
    snprintf(name, sizeof name, "group_designs[[%d]]", g + 1);
    d.rows = double_matrix_arg(xg, name, -1, m).rows;
    d.design = REAL(xg);
  }
  if (design_points > 0 && d.rows == 0)
    Rf_error("group %d holds design points but its design matrix "
             "'group_designs[[%d]]' has no rows", g + 1, g + 1);

  SEXP cg = VECTOR_ELT(contributions, g);
  if (!Rf_isNull(cg)) {
    snprintf(name, sizeof name, "contributions[[%d]]", g + 1);
    double_matrix_arg(cg, name, m, m);
    d.contribution = REAL(cg);
  }

  bool exchange_within = design_points > 0;
  bool candidate_moves_in = candidates > 0 && design_points < k;
  bool point_moves_out = design_points > 0 && candidates < N;
  if (exchange_within) d.a0 = weight_matrix(weights, g, 0, d.rows, false);
  if (candidate_moves_in) d.a_plus = weight_matrix(weights, g, 1, d.rows + 1, false);
  if (point_moves_out) d.a_minus = weight_matrix(weights, g, 2, d.rows - 1, true);
  return d;
}

// Copies the rows x m matrix src into dst with dst_rows rows, leaving out
// row `drop` (-1: none). The rows kept stay in order from the top.
static void copy_rows(const double *src, int rows, int m, int drop, double *dst,
                      int dst_rows) {
  for (int l = 0; l < m; l++) {
    const double *from = src + (size_t)l * rows;
    double *to = dst + (size_t)l * dst_rows;
    for (int r = 0, out = 0; r < rows; r++)
      if (r != drop) to[out++] = from[r];
  }
}

static void put_candidate_row(const double *X, int N, int i, int m, double *dst,
                              int dst_rows, int row) {
  for (int l = 0; l < m; l++)
    dst[row + (size_t)l * dst_rows] = X[i + (size_t)l * N];
}

// s->k = D' A D for the rows x m design D in s->design; only the upper
// triangle of A is read.
static void group_share(const double *A, int rows, int m, ExchangeScratch *s) {
  la::symm("L", "U", rows, m, 1.0, A, la::lead(rows), s->design, la::lead(rows),
           0.0, s->ax, la::lead(rows));
  la::gemm("T", "N", m, m, rows, 1.0, s->design, la::lead(rows), s->ax,
           la::lead(rows), 0.0, s->k, la::lead(m));
}

static void add_matrix(double *target, double alpha, const double *src, int count) {
  la::axpy(count, alpha, src, 1, target, 1);
}

// Candidate i takes the place of a design point in its own group: row `row`
// of the group design changes and the weights stay.
static void exchange_within_group(const GroupData *g, const double *X, int N,
                                  int i, int row, const double *M0, int m,
                                  ExchangeScratch *s) {
  int mm = m * m;
  copy_rows(g->design, g->rows, m, -1, s->design, g->rows);
  put_candidate_row(X, N, i, m, s->design, g->rows, row);
  group_share(g->a0, g->rows, m, s);

  memcpy(s->mnew, M0, (size_t)mm * sizeof(double));
  if (g->contribution) add_matrix(s->mnew, -1.0, g->contribution, mm);
  add_matrix(s->mnew, 1.0, s->k, mm);
}

// Candidate i joins its group `to` at the end, and the design point at row
// `row` leaves its group `from`; both groups change their weights.
static void exchange_across_groups(const GroupData *to, const GroupData *from,
                                   const double *X, int N, int i, int row,
                                   const double *M0, int m, ExchangeScratch *s) {
  int mm = m * m;
  int grown = to->rows + 1;
  if (to->rows > 0) copy_rows(to->design, to->rows, m, -1, s->design, grown);
  put_candidate_row(X, N, i, m, s->design, grown, to->rows);
  group_share(to->a_plus, grown, m, s);

  memcpy(s->mnew, M0, (size_t)mm * sizeof(double));
  if (to->contribution) add_matrix(s->mnew, -1.0, to->contribution, mm);
  if (from->contribution) add_matrix(s->mnew, -1.0, from->contribution, mm);
  add_matrix(s->mnew, 1.0, s->k, mm);

  // Without weights for the smaller size the group contributes nothing more;
  // a group left with no rows contributes nothing either.
  int shrunk = from->rows - 1;
  if (!from->a_minus || shrunk == 0) return;
  copy_rows(from->design, from->rows, m, row, s->design, shrunk);
  group_share(from->a_minus, shrunk, m, s);
  add_matrix(s->mnew, 1.0, s->k, mm);
}

// W = X' X in full, for the I criterion.
static double *candidate_gram(const double *X, int N, int m, size_t mm) {
  double *W = (double *)S_alloc(mm > 0 ? mm : 1, sizeof(double));
  la::syrk("U", "T", m, N, 1.0, X, la::lead(N), 0.0, W, la::lead(m));
  for (int j = 0; j < m; j++)
    for (int r = j + 1; r < m; r++) W[r + (size_t)j * m] = W[j + (size_t)r * m];
  return W;
}

// The criterion worker takes its scratch from R's transient allocator on
// every call; releasing it after each exchange keeps k * N evaluations from
// piling up until the call returns.
static double exchange_value(const double *mnew, const double *X,
                             const double *W, int m, int N, int code) {
  const void *mark = vmaxget();
  double value = crit_internal(mnew, X, W, m, N, code, 0);
  vmaxset(mark);
  if (code == CRIT_I) value *= N;
  if (code == CRIT_D) value *= m;
  return value;
}

// delta_eta(idx, X, M0, pos, code, own_value, grp, weights, group_designs,
// contributions): entry [t, i] is the criterion value of the design in which
// candidate i replaces design point t; own_value where i is t's own row.
extern "C" SEXP delta_eta(SEXP idx, SEXP X, SEXP M0, SEXP pos, SEXP code,
                          SEXP own_value, SEXP grp, SEXP weights,
                          SEXP group_designs, SEXP contributions) {
  MatrixShape xs = double_matrix_arg(X, "X");
  int N = xs.rows, m = xs.cols;
  double_matrix_arg(M0, "M0", m, m);
  const int *design = index_vector_arg(idx, "idx", -1, N);
  if (XLENGTH(idx) > INT_MAX) Rf_error("'idx' has too many entries");
  int k = (int)XLENGTH(idx);
  checked_product((size_t)k, (size_t)N, "the k x N result");
  const int *row_in_group = index_vector_arg(pos, "pos", k, INT_MAX);
  int criterion = int_scalar_arg(code, "code");
  double own = real_scalar_arg(own_value, "own_value");

  list_arg(group_designs, "group_designs", -1);
  if (XLENGTH(group_designs) > INT_MAX / 3) Rf_error("too many groups");
  int G = (int)XLENGTH(group_designs);
  list_arg(weights, "weights", 3 * (R_xlen_t)G);
  list_arg(contributions, "contributions", G);
  const int *group = index_vector_arg(grp, "grp", N, G);

  int *design_points = (int *)S_alloc(G > 0 ? G : 1, sizeof(int));
  int *candidates = (int *)S_alloc(G > 0 ? G : 1, sizeof(int));
  for (int i = 0; i < N; i++) candidates[group[i] - 1]++;
  for (int t = 0; t < k; t++) design_points[group[design[t] - 1] - 1]++;

  GroupData *groups = (GroupData *)R_alloc(G > 0 ? G : 1, sizeof(GroupData));
  int largest = 0;
  for (int g = 0; g < G; g++) {
    groups[g] = read_group(weights, group_designs, contributions, g, m,
                           design_points[g], candidates[g], k, N);
    if (groups[g].rows > largest) largest = groups[g].rows;
  }
  for (int t = 0; t < k; t++) {
    int h = group[design[t] - 1] - 1;
    if (row_in_group[t] > groups[h].rows)
      Rf_error("'pos' entry %d is %d, but the design matrix of group %d has %d rows",
               t + 1, row_in_group[t], h + 1, groups[h].rows);
  }

  // Every exchange works in the same buffers: two m x m matrices and two
  // group-sized ones that fit the largest group grown by one point.
  size_t mm = checked_product((size_t)m, (size_t)m, "the information matrix");
  size_t group_entries = checked_product((size_t)largest + 1, (size_t)m,
                                         "a group design matrix");
  ExchangeScratch scratch;
  scratch.mnew = (double *)R_alloc(mm > 0 ? mm : 1, sizeof(double));
  scratch.k = (double *)R_alloc(mm > 0 ? mm : 1, sizeof(double));
  scratch.design = (double *)R_alloc(group_entries > 0 ? group_entries : 1, sizeof(double));
  scratch.ax = (double *)S_alloc(group_entries > 0 ? group_entries : 1, sizeof(double));

  const double *x = REAL(X), *m0 = REAL(M0);
  const double *W = (criterion == CRIT_I) ? candidate_gram(x, N, m, mm) : nullptr;

  SEXP result = Rf_protect(Rf_allocMatrix(REALSXP, k, N));
  double *out = REAL(result);
  for (int i = 0; i < N; i++) {
    R_CheckUserInterrupt();
    const GroupData *to = &groups[group[i] - 1];
    for (int t = 0; t < k; t++) {
      double *entry = out + t + (size_t)i * k;
      if (design[t] - 1 == i) {
        *entry = own;
        continue;
      }
      const GroupData *from = &groups[group[design[t] - 1] - 1];
      int row = row_in_group[t] - 1;
      if (to == from)
        exchange_within_group(to, x, N, i, row, m0, m, &scratch);
      else
        exchange_across_groups(to, from, x, N, i, row, m0, m, &scratch);
      *entry = exchange_value(scratch.mnew, x, W, m, N, criterion);
    }
  }
  Rf_unprotect(1);
  return result;
}
