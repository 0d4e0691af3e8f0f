# The routes of approx_design() and what they share: the contract of their
# result, its constructor, and the call's one deadline.
#
# A route (the first-order algorithm, the interior-point method, the conic
# programs, Elfving's program for a singular criterion matrix) is a variant that computes weights; approx_design() then checks
# them and builds the result. Every route returns its solution through
# route_result(), and must provide:
#   w           the weights on all N candidates, in the user's candidate
#               order (NA everywhere when the route ended without a design);
#               they need not be polished: new_approx_design() polishes,
#               checks the constraints and computes the certificate on them
#   state       the package's own status, one of route_states:
#                 "solved"       the route's own optimality test passed
#                 "inexact"      weights, but the test did not pass (an
#                                iteration, round or accuracy limit)
#                 "infeasible"   no weights meet the constraints
#                 "interrupted"  the user interrupted (weights may remain)
#                 "time limit"   the call's deadline passed (weights may remain)
#                 "failed"       the solver broke down (unbounded or
#                                indeterminate program, a numerical failure
#                                without weights)
#   status      the words the user reads (by default the state; a route may
#               say more: "first-order algorithm converged", "infeasible:
#               <reason>", "budget not reached")
#   iterations, solves, residuals (primal, dual, gap; NA where the route has
#               none), time (setup, solve; seconds)
# and may provide: rounds and working_set (working-set routes), multipliers
# (the interior-point route's, in its own convention), solution (the raw
# conic solution, for a warm start), layout (the conic program's first rows
# of its blocks), budget_binds (the route found the budget binding), and
# certificate_multipliers (see approx-certificate.R). A route's state is
# input to the checks, never their verdict: `optimal` in the result needs
# "solved" and the checks on the returned weights.

route_states <- c("solved", "inexact", "infeasible", "interrupted", "time limit", "failed")

route_result <- function(w, state, status = state, iterations = 0L, solves = 1L,
                         residuals = c(primal = NA_real_, dual = NA_real_, gap = NA_real_),
                         time = c(setup = 0, solve = 0), ...) {
  if (!(length(state) == 1L && state %in% route_states))
    stop("internal: a route's state must be one of ", paste(route_states, collapse = ", "),
         ", not ", describe(state), call. = FALSE)
  c(list(w = w, state = state, status = status, iterations = iterations, solves = solves,
         residuals = residuals, time = time), list(...))
}

# The states whose solve leaves weights to use.
has_weights <- function(state) state %in% c("solved", "inexact", "interrupted", "time limit")

# The numeric code the result object has carried for its state.
state_code <- function(state)
  switch(state, solved = 1L, inexact = 2L, "time limit" = 2L, infeasible = -2L,
         interrupted = -5L, failed = -4L)

# The call's one deadline. `control$deadline` is set by approx_design() when
# the call starts, so that time_limit bounds the whole call; every route and
# every solve reads the time left from here.
remaining_time <- function(control) {
  if (is.null(control$deadline) || !is.finite(control$deadline)) return(control$time_limit)
  control$deadline - elapsed_seconds()
}
out_of_time <- function(control) remaining_time(control) <= 0
