# Side constraints of approximate designs: checked once when they are
# stated, checked again against the model matrix when a design is solved,
# and translated into the arguments of the conic solver.

#' Side constraints for approximate designs
#'
#' States the side constraints of an approximate design problem, each by
#' name. Every value is checked here; the checks that need the candidates
#' (lengths, parameter names, feasibility that can be seen in advance) are
#' made by \code{\link{approx_design}}.
#'
#' @param cost cost of one run at each candidate point (N non-negative
#'   numbers). Used with \code{budget} or \code{cost_weight}.
#' @param budget largest average cost per run, \eqn{\sum_k w_k c_k \le}
#'   \code{budget}. Solved through the cost-weighted problem, with the weight
#'   of the cost found by bisection.
#' @param cost_weight price of cost in the objective: the design maximises
#'   its criterion value minus \code{cost_weight} times its average cost
#'   (for D, the logarithm of the criterion value). Exclusive with
#'   \code{budget}.
#' @param max_weight upper bound on every weight, in (0, 1].
#' @param min_weight lower bound on the weights: one number for all
#'   candidates, or one per candidate (for instance \code{(1 - f)} times a
#'   reference design to keep every weight at least that share of it).
#' @param groups the group of each candidate (N values, no NA), with
#'   \code{group_totals}: the total weight of each group (named by group, or
#'   in the order of \code{sort(unique(groups))}), summing to 1.
#' @param group_totals see \code{groups}.
#' @param equality_coefs,equality_targets linear equalities with whole-number
#'   coefficients: \code{equality_coefs} an N x q integer matrix (one column
#'   per equation, at most p equations), \code{equality_targets} the q
#'   right-hand sides, so that \code{t(equality_coefs) \%*\% w} equals them.
#' @param moments targets for the weighted means of model-matrix columns,
#'   \eqn{\sum_k w_k x_{kj}}: a vector named by column (or of length p with NA
#'   for the free ones).
#' @param orthogonal pairs of parameters whose entry of the information
#'   matrix must be 0: a list of pairs, or a two-column matrix, of column
#'   names or numbers.
#' @param max_correlation limits on the absolute correlations
#'   \eqn{|M_{ij}| / \sqrt{M_{ii} M_{jj}}}: one number in [0, 1] for every
#'   pair, or a symmetric p x p matrix (\code{NA} or \code{Inf} off the
#'   diagonal: no limit). Limits below 1e-4 are imposed as orthogonality.
#' @param ridge a non-negative number added to the diagonal of the
#'   information matrix (A, I and D criteria).
#' @param prior a prior information matrix (p x p, symmetric positive
#'   semidefinite) added to the information matrix (A, I and D criteria).
#' @return A list of class \code{"design_constraints"}.
#' @examples
#' cand <- candidate_grid(x1 = 11, x2 = 11)
#' design_constraints(cost = 1 + cand$x1 + cand$x2 + 2, budget = 2.5,
#'                    max_weight = 0.2)
#' @export
design_constraints <- function(cost = NULL, budget = NULL, cost_weight = NULL,
                               max_weight = NULL, min_weight = NULL,
                               groups = NULL, group_totals = NULL,
                               equality_coefs = NULL, equality_targets = NULL,
                               moments = NULL, orthogonal = NULL,
                               max_correlation = NULL, ridge = 0, prior = NULL) {
  if (!is.null(cost)) cost <- check_vector(cost, "cost", lower = 0)
  if (!is.null(budget)) {
    budget <- check_number(budget, "budget", 0, Inf, lower_open = TRUE)
    if (is.null(cost)) stop_arg("budget", "needs the 'cost' of each candidate")
  }
  if (!is.null(cost_weight)) {
    cost_weight <- check_number(cost_weight, "cost_weight", 0, Inf)
    if (is.null(cost)) stop_arg("cost_weight", "needs the 'cost' of each candidate")
    if (!is.null(budget)) stop_arg("cost_weight", "and 'budget' exclude each other: give one")
  }
  if (!is.null(cost) && is.null(budget) && is.null(cost_weight))
    stop_arg("cost", "needs 'budget' (a cap on the average cost) or 'cost_weight'")
  if (!is.null(max_weight)) max_weight <- check_number(max_weight, "max_weight", 0, 1,
                                                       lower_open = TRUE)
  if (!is.null(min_weight)) {
    min_weight <- check_vector(min_weight, "min_weight", lower = 0, upper = 1)
    if (sum(min_weight) > 1 && length(min_weight) > 1)
      stop_arg("min_weight", "must sum to at most 1, not ", format(sum(min_weight)))
  }
  check_group_args(groups, group_totals)
  check_equality_args(equality_coefs, equality_targets)
  if (!is.null(moments)) moments <- check_vector(moments, "moments", na_ok = TRUE)
  if (!is.null(orthogonal)) orthogonal <- pair_list(orthogonal, "orthogonal")
  if (!is.null(max_correlation)) max_correlation <- check_correlation_limits(max_correlation)
  ridge <- check_number(ridge, "ridge", 0, Inf)
  if (!is.null(prior)) prior <- check_matrix(prior, "prior")
  structure(list(cost = cost, budget = budget, cost_weight = cost_weight,
                 max_weight = max_weight, min_weight = min_weight,
                 groups = groups, group_totals = group_totals,
                 equality_coefs = equality_coefs, equality_targets = equality_targets,
                 moments = moments, orthogonal = orthogonal,
                 max_correlation = max_correlation, ridge = ridge, prior = prior),
            class = "design_constraints")
}

check_group_args <- function(groups, totals) {
  if (is.null(groups) != is.null(totals))
    stop_arg(if (is.null(groups)) "group_totals" else "groups",
             "needs '", if (is.null(groups)) "groups" else "group_totals", "' as well")
  if (is.null(groups)) return(invisible())
  if (!(is.atomic(groups) && is.null(dim(groups))) || length(groups) == 0)
    stop_arg("groups", "must be a vector with the group of each candidate, not ", describe(groups))
  if (anyNA(groups)) stop_arg("groups", "must not contain NA (entry ", which(is.na(groups))[1], ")")
  totals <- check_vector(totals, "group_totals", lower = 0, upper = 1)
  if (abs(sum(totals) - 1) > 1e-9)
    stop_arg("group_totals", "must sum to 1 (every candidate is in one group), not ",
             format(sum(totals), digits = 10))
  invisible()
}

check_equality_args <- function(coefs, targets) {
  if (is.null(coefs) != is.null(targets))
    stop_arg(if (is.null(coefs)) "equality_targets" else "equality_coefs",
             "needs '", if (is.null(coefs)) "equality_coefs" else "equality_targets", "' as well")
  if (is.null(coefs)) return(invisible())
  if (is.null(dim(coefs))) coefs <- matrix(coefs, ncol = 1)
  coefs <- check_matrix(coefs, "equality_coefs")
  if (any(coefs != round(coefs)) || any(abs(coefs) > .Machine$integer.max))
    stop_arg("equality_coefs", "must hold whole numbers (32-bit integers)")
  check_vector(targets, "equality_targets", length = per(ncol(coefs), "column of 'equality_coefs'"))
  invisible()
}

# Pairs of parameters, as a list of pairs or a two-column matrix of names
# or column numbers.
pair_list <- function(x, name) {
  if (is.matrix(x) || is.data.frame(x)) {
    if (ncol(x) != 2) stop_arg(name, "must have two columns (one pair per row), not ", ncol(x))
    x <- lapply(seq_len(nrow(x)), function(r) unlist(x[r, ], use.names = FALSE))
  }
  if (is.atomic(x) && length(x) == 2) x <- list(x)
  if (!is.list(x) || length(x) == 0)
    stop_arg(name, "must be a list of pairs of parameters, not ", describe(x))
  for (k in seq_along(x)) {
    pair <- x[[k]]
    if (!(is.character(pair) || is.numeric(pair)) || length(pair) != 2 || anyNA(pair))
      stop_arg(name, "must list pairs of two parameter names or column numbers (pair ", k,
               " is ", describe(pair), ")")
  }
  x
}

check_correlation_limits <- function(x) {
  if (is.matrix(x)) {
    if (nrow(x) != ncol(x)) stop_arg("max_correlation", "must be a square matrix, not ",
                                     nrow(x), " x ", ncol(x))
    if (!is.numeric(x)) stop_arg("max_correlation", "must be numeric, not ", typeof(x))
    if (any(is.nan(x))) stop_arg("max_correlation", "must not contain NaN (use NA or Inf for no limit)")
    off <- x[row(x) != col(x)]
    finite <- off[is.finite(off)]
    if (any(finite < 0 | finite > 1) || any(off == -Inf, na.rm = TRUE))
      stop_arg("max_correlation", "must have limits in [0, 1] (NA or Inf: no limit)")
    same <- (is.na(x) & is.na(t(x))) | (!is.na(x) & !is.na(t(x)) & x == t(x))
    if (!all(same | row(x) == col(x))) stop_arg("max_correlation", "must be symmetric")
    return(x)
  }
  check_number(x, "max_correlation", 0, 1)
}

# ---------------------------------------------------------------------------
# The constraints against the model matrix: every size and name checked,
# infeasibility that shows in advance refused, and the native arguments
# prepared.

resolve_constraints <- function(con, X, criterion) {
  if (is.null(con)) con <- design_constraints()
  if (!inherits(con, "design_constraints"))
    stop_arg("constraints", "must be NULL or made by design_constraints(), not ", describe(con))
  N <- nrow(X)
  p <- ncol(X)
  out <- list(N = N, p = p, cost = NULL, budget = NULL, cost_weight = 0,
              max_weight = 1, min_weight = NULL, groups = NULL, int_targets = NULL,
              int_coefs = NULL, moments = NULL, corr_bounds = NULL,
              ridge = con$ridge, prior = NULL, active = character())
  if (!is.null(con$cost)) {
    out$cost <- check_length(con$cost, "cost", N)
    out$budget <- con$budget
    out$cost_weight <- con$cost_weight %||% 0
    if (!is.null(out$budget) && out$budget < min(out$cost))
      stop_arg("budget", "is below the cheapest candidate's cost (", format(min(out$cost)),
               "): no design fits it")
    out$active <- c(out$active, if (is.null(out$budget)) "cost_weight" else "budget")
  }
  out <- resolve_weight_bounds(out, con, N)
  out <- resolve_groups(out, con, N)
  out <- resolve_equalities(out, con, N, p)
  out <- resolve_moments(out, con, X)
  out$corr_bounds <- correlation_bound_matrix(con, X)
  if (!is.null(out$corr_bounds)) out$active <- c(out$active, "correlation")
  if (!is.null(con$prior)) {
    out$prior <- check_psd(con$prior, "prior", p)
    out$active <- c(out$active, "prior")
  }
  if (out$ridge > 0) out$active <- c(out$active, "ridge")
  check_criterion_constraints(out, criterion)
  out$rows <- constraint_rows(X, out)
  out
}

check_length <- function(x, name, N) {
  if (length(x) != N)
    stop_arg(name, "must have one entry per candidate (", N, "), not ", length(x))
  x
}

resolve_weight_bounds <- function(out, con, N) {
  if (!is.null(con$max_weight)) {
    if (con$max_weight * N < 1 - 1e-12)
      stop_arg("max_weight", "is below 1/N = 1/", N, ": the weights cannot sum to 1")
    out$max_weight <- con$max_weight
    out$active <- c(out$active, "max_weight")
  }
  if (!is.null(con$min_weight)) {
    lower <- con$min_weight
    if (length(lower) == 1) lower <- rep(lower, N)
    lower <- check_length(lower, "min_weight", N)
    if (sum(lower) > 1 + 1e-12)
      stop_arg("min_weight", "adds up to ", format(sum(lower)), " over the candidates, more than 1")
    if (any(lower > out$max_weight))
      stop_arg("min_weight", "exceeds 'max_weight' at candidate ", which(lower > out$max_weight)[1])
    if (any(lower > 0)) {
      out$min_weight <- lower
      out$active <- c(out$active, "min_weight")
    }
  }
  out
}

resolve_groups <- function(out, con, N) {
  if (is.null(con$groups)) return(out)
  groups <- check_length(con$groups, "groups", N)
  levels <- sort(unique(groups))
  totals <- con$group_totals
  if (length(totals) != length(levels))
    stop_arg("group_totals", "must have one total per group (", length(levels), "), not ",
             length(totals))
  if (!is.null(names(totals))) {
    if (!setequal(names(totals), as.character(levels)))
      stop_arg("group_totals", "must be named by the groups: ",
               paste(levels, collapse = ", "))
    totals <- totals[as.character(levels)]
  }
  index <- match(groups, levels)
  size <- tabulate(index, length(levels))
  lower <- out$min_weight %||% rep(0, N)
  fits <- totals <= size * out$max_weight + 1e-12 &
    totals >= vapply(split(lower, index), sum, numeric(1)) - 1e-12
  if (!all(fits))
    stop_arg("group_totals", "cannot be met within the weight bounds by group '",
             levels[which(!fits)[1]], "'")
  out$groups <- list(index = index, totals = unname(totals), levels = levels)
  out$active <- c(out$active, "groups")
  out
}

resolve_equalities <- function(out, con, N, p) {
  if (is.null(con$equality_coefs)) return(out)
  coefs <- con$equality_coefs
  if (is.null(dim(coefs))) coefs <- matrix(coefs, ncol = 1)
  if (nrow(coefs) != N)
    stop_arg("equality_coefs", "must have one row per candidate (", N, "), not ", nrow(coefs))
  q <- ncol(coefs)
  if (q > p)
    stop_arg("equality_coefs", "may have at most ", p, " columns (one per model parameter), not ", q)
  targets <- con$equality_targets
  reach <- apply(coefs, 2, range)
  outside <- targets < reach[1, ] - 1e-12 | targets > reach[2, ] + 1e-12
  if (any(outside))
    stop_arg("equality_targets", "entry ", which(outside)[1], " (", targets[which(outside)[1]],
             ") is outside the range of its coefficients: no weights reach it")
  out$int_coefs <- matrix(0L, N, p)
  out$int_coefs[, seq_len(q)] <- as.integer(coefs)
  out$int_targets <- c(as.numeric(targets), rep(NA_real_, p - q))
  out$equality_count <- q
  out$active <- c(out$active, "equalities")
  out
}

resolve_moments <- function(out, con, X) {
  if (is.null(con$moments)) return(out)
  p <- ncol(X)
  targets <- con$moments
  full <- rep(NA_real_, p)
  if (!is.null(names(targets))) {
    unknown <- setdiff(names(targets), colnames(X))
    if (length(unknown))
      stop_arg("moments", "names ", paste0("'", unknown, "'", collapse = ", "),
               ", not columns of the model matrix (", paste(colnames(X), collapse = ", "), ")")
    full[match(names(targets), colnames(X))] <- targets
  } else {
    if (length(targets) != p)
      stop_arg("moments", "must be named by model-matrix columns or have ", p,
               " entries (NA: free), not ", length(targets))
    full <- targets
  }
  set <- which(!is.na(full))
  for (j in set) {
    r <- range(X[, j])
    if (full[j] < r[1] - 1e-12 || full[j] > r[2] + 1e-12)
      stop_arg("moments", "target for '", colnames(X)[j], "' (", full[j],
               ") is outside the range of that column: no weights reach it")
  }
  if (length(set)) {
    out$moments <- full
    out$active <- c(out$active, "moments")
  }
  out
}

parameter_index <- function(id, X, name) {
  if (is.character(id)) {
    k <- match(id, colnames(X))
    if (anyNA(k))
      stop_arg(name, "names ", paste0("'", id[is.na(k)], "'", collapse = ", "),
               ", not a column of the model matrix (", paste(colnames(X), collapse = ", "), ")")
    return(k)
  }
  if (any(id != round(id)) || any(id < 1 | id > ncol(X)))
    stop_arg(name, "column numbers must be in 1..", ncol(X))
  as.integer(id)
}

# The p x p matrix of bounds on parameter correlations that the solver
# reads: 0 for orthogonal pairs, the limit for limited ones, Inf elsewhere.
correlation_bound_matrix <- function(con, X) {
  p <- ncol(X)
  if (is.null(con$orthogonal) && is.null(con$max_correlation)) return(NULL)
  if (p < 2)
    stop_arg(if (is.null(con$orthogonal)) "max_correlation" else "orthogonal",
             "needs a model with at least two parameters")
  F <- matrix(Inf, p, p)
  limits <- con$max_correlation
  if (!is.null(limits)) {
    if (is.matrix(limits)) {
      if (nrow(limits) != p)
        stop_arg("max_correlation", "must be a ", p, " x ", p, " matrix, not ",
                 nrow(limits), " x ", ncol(limits))
      off <- row(limits) != col(limits) & !is.na(limits)
      F[off] <- limits[off]
    } else {
      F[row(F) != col(F)] <- limits
    }
    F[F >= 1] <- Inf  # a limit of 1 holds for every design
  }
  for (pair in con$orthogonal) {
    k <- parameter_index(pair, X, "orthogonal")
    if (k[1] == k[2]) stop_arg("orthogonal", "pairs two different parameters, not '",
                               colnames(X)[k[1]], "' with itself")
    F[k[1], k[2]] <- F[k[2], k[1]] <- 0
  }
  if (all(is.infinite(F[upper.tri(F)]))) return(NULL)
  F
}

check_criterion_constraints <- function(con, criterion) {
  informative <- con$ridge > 0 || !is.null(con$prior)
  if (criterion == "alias" && informative)
    stop_arg(if (con$ridge > 0) "ridge" else "prior",
             "does not apply to the alias criterion")
  if (criterion == "G") {
    if (!is.null(con$prior)) stop_arg("prior", "does not apply to the G criterion")
    if (con$ridge > 0 && is.null(con$cost))
      stop_arg("ridge", "applies to the G criterion only together with a cost")
  }
  invisible()
}

# ---------------------------------------------------------------------------
# The constraint rows: one object, built once per approx_design() call from
# the resolved constraints and the model matrix, that every route, the
# polish, the violation check, the certificate and the pricing read.
#
#   A, b    the side equalities A'w = b, one column of A per row: whole-number
#           equalities, moment targets, orthogonal pairs (sum_k w_k x_ki x_kj
#           = -prior_ij, so that M_ij = 0 with the prior and ridge added), in
#           the user's units
#   kind, label  "equality" / "moment" / "orthogonal" and a name per row
#   size    the largest |entry| of each row (1 for a row of zeros): A / size
#           is the row at unit size, the same in every column scaling
#   unit    the factor that takes each row to the model's columns at unit
#           size (1 / s_j for a moment, 1 / (s_i s_j) for an orthogonal pair,
#           1 for whole numbers), the units of the equilibrated programs
#   pair_i, pair_j  the parameters of each orthogonal row (NA otherwise)
#   cones   the correlation limits |M_ij| <= f sqrt(M_ii M_jj) as second-order
#           cones u(w) = U'w + u0, (f (M_ii + M_jj), 2 M_ij, f (M_jj - M_ii))
#           in K, on the columns at unit size (3 columns of U per pair), and
#           `pairs` (i, j, f)
#   groups, budget (cost, bound and the cost's unit, its mean), lower (NULL:
#           all 0), upper: the polytope's own rows and the budget
#   column_size  the sizes s of the model's columns (only where a moment,
#           pair or cone needs them)
#   bounded whether anything but the simplex bounds the weights
# The sum to one and the group totals are not stored as rows (the polytope
# has them in closed form); equality_rows() gives them as rows where needed.

# A correlation limit below this is imposed as orthogonality (M_ij = 0), the
# same judgement as the conic programs'. Limits are correlations, so the
# judgement does not depend on the columns' units.
orthogonal_limit <- 1e-4
is_orthogonal <- function(f) f < orthogonal_limit

constraint_rows <- function(X, con) {
  N <- nrow(X)
  p <- ncol(X)
  cols <- list()
  b <- unit <- numeric()
  at_i <- at_j <- integer()
  kind <- label <- character()
  add <- function(coef, target, k, l, u, i = NA_integer_, j = NA_integer_) {
    cols[[length(cols) + 1L]] <<- as.numeric(coef)
    b <<- c(b, target); kind <<- c(kind, k); label <<- c(label, l)
    unit <<- c(unit, u); at_i <<- c(at_i, i); at_j <<- c(at_j, j)
  }
  pairs <- limited_pairs(con$corr_bounds)
  ortho <- is_orthogonal(pairs$f)
  needs_sizes <- !is.null(con$moments) || nrow(pairs) > 0
  s <- if (needs_sizes) column_sizes(X)
  prior <- if (nrow(pairs)) added_information(con, p)
  if (!is.null(con$int_targets))
    for (j in which(!is.na(con$int_targets)))
      add(con$int_coefs[, j], con$int_targets[j], "equality", paste0("equality ", j), 1)
  if (!is.null(con$moments))
    for (j in which(!is.na(con$moments)))
      add(X[, j], con$moments[j], "moment", colnames(X)[j] %||% paste0("column ", j), 1 / s[j])
  for (k in which(ortho)) {
    i <- pairs$i[k]; j <- pairs$j[k]
    add(X[, i] * X[, j], -prior[i, j], "orthogonal",
        paste(colnames(X)[c(i, j)] %||% c(i, j), collapse = ":"), 1 / (s[i] * s[j]), i, j)
  }
  A <- if (length(cols)) do.call(cbind, cols) else matrix(0, N, 0)
  size <- if (length(cols)) apply(abs(A), 2, max) else numeric()
  size[!(size > 0)] <- 1
  rows <- list(N = N, p = p, A = A, b = b, kind = kind, label = label, size = size, unit = unit,
               pair_i = at_i, pair_j = at_j,
               cones = correlation_cones(X, s, prior, pairs[!ortho, , drop = FALSE]),
               groups = con$groups, lower = con$min_weight, upper = con$max_weight,
               budget = if (!is.null(con$budget)) {
                 unit_cost <- mean(con$cost)
                 if (!(unit_cost > 0)) unit_cost <- 1
                 list(cost = con$cost, bound = con$budget, unit = unit_cost)
               },
               column_size = s,
               bounded = any(c("max_weight", "min_weight", "groups") %in% con$active))
  structure(rows, class = "constraint_rows")
}

# The limited parameter pairs i < j of the bound matrix F (finite entries
# of its upper triangle, column by column) with their limits f.
limited_pairs <- function(F) {
  if (is.null(F)) return(data.frame(i = integer(), j = integer(), f = numeric()))
  ij <- which(is.finite(F) & upper.tri(F), arr.ind = TRUE)
  data.frame(i = ij[, 1], j = ij[, 2], f = F[ij])
}

# The cones of the correlation limits on the columns at unit size: for each
# pair three columns of U and three entries of u0 (the prior's part).
correlation_cones <- function(X, s, prior, pairs) {
  m <- nrow(pairs)
  U <- matrix(0, nrow(X), 3L * m)
  u0 <- numeric(3L * m)
  for (k in seq_len(m)) {
    i <- pairs$i[k]; j <- pairs$j[k]; f <- pairs$f[k]
    xi <- X[, i] / s[i]
    xj <- X[, j] / s[j]
    Pii <- prior[i, i] / s[i]^2; Pjj <- prior[j, j] / s[j]^2; Pij <- prior[i, j] / (s[i] * s[j])
    U[, 3L * k - 2:0] <- cbind(f * (xi^2 + xj^2), 2 * xi * xj, f * (xj^2 - xi^2))
    u0[3L * k - 2:0] <- c(f * (Pii + Pjj), 2 * Pij, f * (Pjj - Pii))
  }
  list(U = U, u0 = u0, pairs = pairs)
}

# The side equalities at unit size (A / size), or in the columns-at-unit-size
# units of the equilibrated programs (A * unit).
rows_at_unit_size <- function(rows)
  list(A = scale_columns(rows$A, 1 / rows$size), b = rows$b / rows$size)
rows_in_unit_columns <- function(rows)
  list(A = scale_columns(rows$A, rows$unit), b = rows$b * rows$unit)

# Every equality the weights must meet, at unit size, as columns of a
# matrix with one row per candidate (only the candidates `at`, all by
# default): the group totals (which imply the sum to one) or the sum, then
# the side equalities; `with_sum` keeps the sum row beside the groups.
equality_rows <- function(rows, at = NULL, with_sum = FALSE) {
  side <- rows_at_unit_size(rows)
  groups <- rows$groups
  index <- groups$index
  A <- side$A
  if (!is.null(at)) {
    A <- A[at, , drop = FALSE]
    index <- index[at]
  }
  n <- nrow(A)
  G <- if (!is.null(groups)) outer(index, seq_along(groups$totals), "==") * 1
  sum_row <- is.null(groups) || with_sum
  list(A = cbind(if (sum_row) rep(1, n), G, A),
       b = c(if (sum_row) 1, groups$totals, side$b),
       kind = c(if (sum_row) "sum", rep("group", length(groups$totals)), rows$kind),
       label = c(if (sum_row) "sum", as.character(groups$levels), rows$label),
       size = c(if (sum_row) 1, rep(1, length(groups$totals)), rows$size))
}

#' @export
print.design_constraints <- function(x, ...) {
  given <- names(Filter(function(v) !is.null(v) && !identical(v, 0), unclass(x)))
  cat("Design constraints:", if (length(given)) paste(given, collapse = ", ") else "none", "\n")
  invisible(x)
}

# ---------------------------------------------------------------------------
# Feasible weights, verified. A solver meets its rows to its own tolerance
# and may leave small negative weights; zeroing them and renormalising would
# move every equality. Instead the weights are polished on their support:
# the weights at a bound are fixed there, and the least-norm correction of
# the others onto the linear equalities (sum 1, group totals, integer
# equalities, moments, orthogonal pairs; the budget when it binds or is
# exceeded) is applied, repeating while a corrected weight leaves its
# bounds. The result is then checked against every constraint on the
# returned numbers. Every route's weights go through this one polisher.

# Relative violation below which a constraint counts as met.
feasibility_tolerance <- 1e-6

# w: weights on all candidates; rows: the constraint rows; budget_binds:
# the route found the budget binding (its multiplier positive), so it is
# met from the start rather than only once exceeded.
polish_weights <- function(w, rows, budget_binds = FALSE) {
  lo <- rows$lower %||% 0
  upper <- rows$upper
  w[!is.finite(w)] <- 0
  # the solver's noise within 1e-9 of the largest weight of a bound goes to
  # the bound; the correction below restores the equalities
  near <- 1e-9 * max(w)
  if (is.null(rows$lower)) {
    # only candidates with weight enter the rows' products (a weight at 0
    # stays there): a million candidates cost no matrix of their size
    on <- which(w > near)
    w <- replace(numeric(length(w)), on, w[on])
  } else {
    at_lower <- w - lo <= near
    w[at_lower] <- lo[at_lower]
    on <- which(w != 0)
  }
  if (upper < 1) w[on][upper - w[on] <= near] <- upper
  w[on] <- pmin(pmax(w[on], if (length(lo) == 1) lo else lo[on]), upper)
  if (!length(on)) return(w)
  lo_on <- if (length(lo) == 1) lo else lo[on]
  eq <- equality_rows(rows, at = on)
  budget <- rows$budget
  cost <- if (!is.null(budget)) budget$cost[on] / budget$unit
  budget_row <- FALSE
  add_budget <- function() {
    # met a hair inside, so that rounding cannot put it over
    eq$A <<- cbind(eq$A, cost)
    eq$b <<- c(eq$b, budget$bound / budget$unit * (1 - 1e-14))
    budget_row <<- TRUE
  }
  if (budget_binds && !is.null(budget)) add_budget()
  v <- w[on]
  for (round in 1:20) {
    # weights at 0 or at a bound stay where they are
    free <- which(v > lo_on & v < upper)
    if (!length(free)) break
    r <- eq$b - drop(crossprod(eq$A, v))
    step <- least_norm_step(eq$A[free, , drop = FALSE], r)
    if (is.null(step)) break
    moved <- v[free] + step
    out <- moved < (if (length(lo_on) == 1) lo_on else lo_on[free]) | moved > upper
    v[free] <- moved
    v <- pmin(pmax(v, lo_on), upper)
    over_budget <- !is.null(budget) && !budget_row && sum(cost * v) > budget$bound / budget$unit * (1 + 1e-12)
    if (over_budget) { add_budget(); next }
    if (!any(out)) break
  }
  w[on] <- v
  w
}

# The smallest change d of the free weights with A_f'd = r (least squares
# when the rows are dependent).
least_norm_step <- function(Af, r) {
  if (all(abs(r) == 0)) return(numeric(nrow(Af)))
  s <- tryCatch(svd(Af), error = function(e) NULL)
  if (is.null(s)) return(NULL)
  keep <- s$d > 1e-12 * max(s$d)
  if (!any(keep)) return(NULL)
  drop(s$u[, keep, drop = FALSE] %*% (crossprod(s$v[, keep, drop = FALSE], r) / s$d[keep]))
}

# Every constraint checked on the weights w: the relative violation of each
# (0 when met), the largest and its constraint.
constraint_violations <- function(w, X, con) {
  rows <- con$rows
  v <- c(sum = abs(sum(w) - 1), nonnegative = max(0, -w))
  if (!is.null(rows$lower)) v["min_weight"] <- max(0, rows$lower - w)
  if (rows$upper < 1) v["max_weight"] <- max(0, w - rows$upper)
  if (!is.null(rows$groups)) {
    totals <- vapply(seq_along(rows$groups$totals),
                     function(g) sum(w[rows$groups$index == g]), numeric(1))
    v["groups"] <- max(abs(totals - rows$groups$totals))
  }
  # the side equalities at unit size (orthogonal pairs are checked below,
  # as correlations)
  side <- rows_at_unit_size(rows)
  off <- abs(drop(crossprod(side$A, w)) - side$b)
  # (by the kinds' names: a for loop over a named vector drops the names)
  kinds <- c(equality = "equalities", moment = "moments")
  for (k in names(kinds))
    if (any(rows$kind == k)) v[[kinds[[k]]]] <- max(off[rows$kind == k])
  if (!is.null(rows$budget))
    v["budget"] <- max(0, sum(rows$budget$cost * w) - rows$budget$bound) / rows$budget$bound
  if (!is.null(con$corr_bounds)) {
    s <- rows$column_size
    Xs <- scale_columns(X, 1 / s)
    M <- weighted_information(Xs, w) + added_information(con, ncol(X)) / outer(s, s)
    pairs <- limited_pairs(con$corr_bounds)
    ij <- cbind(pairs$i, pairs$j)
    r <- abs(M[ij]) / sqrt(M[ij[, c(1, 1), drop = FALSE]] * M[ij[, c(2, 2), drop = FALSE]])
    r[!is.finite(r)] <- 0
    excess <- pmax(0, r - pairs$f)
    ortho <- is_orthogonal(pairs$f)
    if (any(ortho)) v["orthogonal"] <- max(excess[ortho])
    if (any(!ortho)) v["correlation"] <- max(excess[!ortho])
  }
  v
}

largest_violation <- function(w, X, con) {
  if (anyNA(w)) return(structure(NA_real_, constraint = NA_character_))
  v <- constraint_violations(w, X, con)
  structure(max(v), constraint = names(v)[which.max(v)])
}
