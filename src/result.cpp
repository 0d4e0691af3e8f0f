// The criterion value that a solve reports for the solver's primal solution
// x: computed from the weights (its first N entries) for the criterion code
// asked for, whichever program was solved, less the cost part.
#include <math.h>
#include <string.h>

#include "quorvel.h"

// Subtracts cost_k * cost_weight * w_k from the running value, k ascending.
static double less_cost(double value, const SolveContext *ctx,
                        const ProblemPlan *plan, const double *w) {
  if (Rf_isNull(ctx->cost) || !(plan->cost_weight > 0) || plan->N <= 0) return value;
  const double *cost = REAL(ctx->cost);
  for (int k = 0; k < plan->N; k++) value -= (cost[k] * plan->cost_weight) * w[k];
  return value;
}

// A and I: the sum of the epigraph variables u, then v (ridge) and v'
// (prior), which together make up 1 / trace(H' Mtot^-1 H); where they are
// is the A program's own layout (a_layout()).
static double a_program_value(const SolveContext *ctx, const ProblemPlan *plan,
                              const double *x) {
  const ALayout L = a_layout(plan->p, plan->N, plan->n, plan->diag_shift, plan->n_prior);
  double value = 0.0;
  for (int k = 0; k < L.N; k++) value += x[L.u + k];
  value = less_cost(value, ctx, plan, x);
  for (int i = 0; i < L.n_ridge; i++) value += x[L.v + i];
  for (int j = 0; j < L.r; j++) value += x[L.vp + j];
  return value;
}

// D: t/p is minus the log of the geometric mean of the eigenvalues.
static double d_program_value(const SolveContext *ctx, const ProblemPlan *plan,
                              const double *x) {
  double value = -x[d_t_column(plan->N)] / (double)plan->p;
  return exp(less_cost(value, ctx, plan, x));
}

// G: the G value of the weights themselves, negative ones taken as 0, so
// that it does not depend on which program produced them.
static double g_value_of_weights(const SolveContext *ctx, const ProblemPlan *plan,
                                 const double *x) {
  int N = plan->N, p = plan->p;
  const double *X = REAL(ctx->X);
  double *clipped = (double *)S_alloc(N > 0 ? N : 1, sizeof(double));
  for (int k = 0; k < N; k++)
    if (x[k] > 0) clipped[k] = x[k];  // a NaN weight stays 0
  double *B = (double *)R_alloc((size_t)N * p, sizeof(double));
  for (int j = 0; j < p; j++)
    for (int k = 0; k < N; k++)
      B[k + (size_t)j * N] = sqrt(clipped[k]) * X[k + (size_t)j * N];
  double *M = (double *)R_alloc((size_t)p * p, sizeof(double));
  memset(M, 0, (size_t)p * p * sizeof(double));
  la::syrk("L", "T", p, N, 1.0, B, la::lead(N), 0.0, M, la::lead(p));
  double value = crit_internal(M, X, nullptr, p, N, CRIT_G, 1);
  return less_cost(value, ctx, plan, x);
}

// Alias: one minus the mean absolute correlation of the parameter pairs
// under the weights as they are (not clipped).
static double alias_value_of_weights(const SolveContext *ctx,
                                     const ProblemPlan *plan, const double *x) {
  int N = plan->N, p = plan->p;
  const double *X = REAL(ctx->X);
  double sum = 0.0;
  for (int j = 1; j < p; j++)
    for (int k = 0; k < j; k++) {
      const double *xj = X + (size_t)j * N, *xk = X + (size_t)k * N;
      double s_jk = 0.0, s_jj = 0.0, s_kk = 0.0;
      for (int i = 0; i < N; i++) {
        s_jk += x[i] * xj[i] * xk[i];
        s_jj += x[i] * xj[i] * xj[i];
        s_kk += x[i] * xk[i] * xk[i];
      }
      double r = s_jk * s_jk / (s_jj * s_kk);
      if (r > 0) sum += sqrt(r);
    }
  double value = 1.0 - sum / ((p - 1) * p * 0.5);
  return less_cost(value, ctx, plan, x);
}

double solution_criterion_value(const SolveContext *ctx, const ProblemPlan *plan,
                                const double *x) {
  switch (plan->code) {
    case CRIT_A:
    case CRIT_I: return a_program_value(ctx, plan, x);
    case CRIT_D: return d_program_value(ctx, plan, x);
    case CRIT_G: return g_value_of_weights(ctx, plan, x);
    default: return alias_value_of_weights(ctx, plan, x);
  }
}
