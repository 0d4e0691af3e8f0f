// R_scs_solve: an optimal approximate design as the solution of a conic
// program.
#include "quorvel.h"

extern "C" SEXP R_scs_solve(SEXP X, SEXP cost, SEXP corr_bounds, SEXP groups,
                            SEXP int_targets, SEXP int_coefs,
                            SEXP moment_targets, SEXP unused, SEXP ref_design,
                            SEXP crit_matrix, SEXP prior, SEXP warm_start,
                            SEXP int_opts, SEXP real_opts) {
  SolveContext ctx = {X,          cost,        corr_bounds, groups,
                      int_targets, int_coefs,  moment_targets, unused,
                      ref_design, crit_matrix, prior,       warm_start,
                      int_opts,   real_opts,   nullptr,     nullptr,
                      nullptr,    nullptr,     nullptr,     nullptr};
  check_solve_args(&ctx);
  ProblemPlan plan;
  plan_problem(&ctx, &plan);
  // The solver that approximate designs need is SCS 3.3.1 with its
  // log-determinant cone; without it no program is built.
  Rf_error("approximate designs are not available: this installation of "
           "quorvel has no SCS 3.3.1 solver (see the README, 'The SCS solver')");
}
