# Factor spaces: the region an experiment can be run in, described by its
# factors (continuous ranges, discrete numeric values, categorical levels),
# mixture groups and linear constraints, without a list of candidates.

#' A factor space
#'
#' Describes where an experiment can be run: continuous factors with their
#' ranges, discrete numeric factors with their allowed values, categorical
#' factors with their levels, groups of mixture components that sum to 1
#' and linear inequality constraints. \code{\link{exact_design}} improves
#' designs on a factor space by coordinate exchange and
#' \code{\link{approx_design}} refines a grid towards the optimum over the
#' space; \code{\link{candidate_grid}} turns a space into a grid.
#'
#' Internally each continuous or discrete factor is coded to \eqn{[-1, 1]}
#' over its range (mixture components keep their proportions); designs are
#' reported in the user's units, and the model formula is evaluated in the
#' user's units.
#'
#' \strong{Exact designs on a space.} \code{exact_design(model, space, n)}
#' runs coordinate exchange (Meyer and Nachtsheim 1995): from random
#' feasible starts, each run's coordinates are improved one at a time (a
#' continuous factor along its feasible interval, a pair of mixture
#' components along \eqn{x_i + t, x_j - t}, discrete and categorical
#' factors over their values) until a pass over all runs moves nothing.
#' The criterion along a continuous coordinate is a ratio of polynomials;
#' it is evaluated on a grid and the best grid cell polished by golden
#' section (\code{\link{coordinate_control}}). A design reported
#' \code{"converged"} has no coordinate move, as found by that search,
#' that improves the criterion by more than the tolerance, checked from an
#' inverse computed afresh from the returned runs. The model formula must be
#' a polynomial in the factors (up to degree 6); criteria D, A and I (I:
#' the region is the uniform distribution on the space, with exact moments
#' on a box, else the average over a feasible grid; or give \code{region}).
#' The starts run through the future framework when it is installed (see
#' \code{\link{exact_design}}).
#'
#' \strong{Approximate designs on a space.} \code{approx_design(model,
#' space)} solves on a coarse grid of the space, then maximises the
#' sensitivity function of the current design locally (coordinate ascent
#' with the same one-dimensional searches) from the support points, the
#' 50 grid points of largest sensitivity and 50 random feasible points, adds
#' the maxima as candidates and solves again, until the efficiency goal
#' \code{control$efficiency} is proven, the time limit
#' (\code{control$time_limit}, for the whole call) is reached or five rounds
#' in a row bring no gain. The sensitivity function is a polynomial on the
#' space; an upper bound of it over the whole space is proven by its
#' Bernstein expansion on boxes, subdivided where needed (Garloff 1986),
#' with mixtures, constraints, discrete and categorical factors taken into
#' account. Where that bound reaches \code{control$min_efficiency} the
#' certificate \code{efficiency_bound} holds over the whole space
#' (\code{bound_proven = TRUE}) and \code{optimal} is \code{TRUE}; otherwise
#' it is relative to the points searched (the grid and the local maxima;
#' \code{optimal = NA}), the print says so on the bound's line, and
#' \code{proven_bound} holds the bound proven over the whole space.
#'
#' \strong{GLMs and nonlinear models on a space.} A
#' \code{\link{glm_model}} or \code{\link{nonlinear_model}} at a single
#' guess of its parameters (a locally optimal design) goes on a space too,
#' with criteria D and A (and I with \code{region}, the p x p moment matrix
#' of the rows of information, given). Its rows of information are not
#' polynomials in the factors, so the searches check points instead of
#' solving exactly: \code{exact_design()} moves each coordinate of each run
#' to the best of 201 grid points of its feasible range, refined by nested
#' grids (to 1e-10 of the range) around the three best grid maxima and the
#' current value (discrete and categorical factors: every value); its
#' status \code{"converged: no coordinate move among the points checked
#' improves ..."} says that the last pass, from inverses computed afresh,
#' found no move among those points that improves the criterion by more
#' than the tolerance, not that each coordinate is at its exact maximum.
#' \code{approx_design()} refines a grid as above (the sensitivity function
#' maximised by the same line searches; on a box, the support and its
#' weights also polished jointly by L-BFGS-B); its \code{efficiency_bound}
#' is relative to the points searched (\code{bound_proven = FALSE},
#' \code{optimal = NA} at best), since the Bernstein bound needs a
#' polynomial. Pseudo-Bayesian models (several rows of parameter values,
#' \code{combine = "average"}; criteria D and A) run the same searches on
#' the criterion averaged over the rows, the approximate design certified
#' by the averaged equivalence theorem relative to the points searched
#' (see \code{\link{glm_model}}). Standardized maximin models
#' (\code{combine = "maximin"}) get approximate designs the same way: each
#' row standardized against its own locally D-optimal design found on the
#' space, the maxima of the measure-weighted sensitivity added each round,
#' the minimax bound relative to the points searched; their exact designs
#' are refused on a space (round the approximate design with
#' \code{\link{round_design}}, or pass a grid such as
#' \code{candidate_grid(space, levels = 21)}). A nonlinear mean cannot
#' take a categorical factor.
#'
#' @param ... named factors: a numeric vector of length 2 (the range
#'   \code{c(low, high)} of a continuous factor), a numeric vector of three
#'   or more distinct values (a discrete numeric factor; use
#'   \code{\link{discrete_levels}} for two values), or a character vector /
#'   factor of levels (a categorical factor).
#' @param mixture \code{NULL}, a character vector naming continuous factors
#'   that are the proportions of a mixture (they sum to 1; their ranges,
#'   inside \eqn{[0, 1]}, bound each proportion), or a list of such vectors
#'   for several mixtures.
#' @param constraints \code{NULL}; a formula such as
#'   \code{~ temp + 20 * time <= 450} (linear in the numeric factors, with
#'   \code{<=} or \code{>=}), or a list of such formulas; or a list with a
#'   matrix \code{A} (one named column per numeric factor used) and a
#'   vector \code{b}, meaning \code{A \%*\% x <= b} in the user's units.
#' @return An object of class \code{"factor_space"}.
#' @seealso \code{\link{candidate_grid}}, \code{\link{exact_design}},
#'   \code{\link{approx_design}}
#' @examples
#' s <- factor_space(temp = c(300, 400), time = c(1, 5), catalyst = c("A", "B", "C"),
#'                   constraints = ~ temp + 20 * time <= 450)
#' s
#' head(candidate_grid(s, levels = 3))
#' m <- factor_space(a = c(0.1, 1), b = c(0, 1), c = c(0, 1), mixture = c("a", "b", "c"))
#' m
#' @export
factor_space <- function(..., mixture = NULL, constraints = NULL) {
  given <- list(...)
  if (length(given) == 0)
    stop("factor_space() needs at least one factor, e.g. factor_space(x = c(-1, 1))",
         call. = FALSE)
  labels <- names(given)
  if (is.null(labels) || any(!nzchar(labels)))
    stop("every factor given to factor_space() must be named, e.g. factor_space(x = c(-1, 1))",
         call. = FALSE)
  if (anyDuplicated(labels))
    stop("factor names given to factor_space() must be unique ('",
         labels[anyDuplicated(labels)], "' is repeated)", call. = FALSE)
  check_factor_names(labels, "factor_space()")
  factors <- Map(space_factor, given, labels)
  space <- structure(list(factors = factors, names = labels), class = "factor_space")
  space$mixtures <- check_mixtures(mixture, factors)
  space$constraints <- check_space_constraints(constraints, space)
  space
}

#' Discrete numeric levels of a factor
#'
#' Marks a numeric vector as the allowed values of a discrete factor in
#' \code{\link{factor_space}} (needed for two values, which would otherwise
#' be read as a continuous range).
#'
#' @param values numeric vector of at least two distinct finite values.
#' @return \code{values}, sorted, with class \code{"discrete_levels"}.
#' @examples
#' factor_space(x = c(-1, 1), pressure = discrete_levels(c(1, 2)))
#' @export
discrete_levels <- function(values) {
  values <- check_vector(values, "values")
  if (length(values) < 2 || anyDuplicated(values))
    stop_arg("values", "must have at least two distinct values")
  structure(sort(values), class = "discrete_levels")
}

space_factor <- function(x, name) {
  if (is.factor(x) || is.character(x)) {
    if (anyNA(x) || length(x) < 2 || anyDuplicated(as.character(x)))
      stop_arg(name, "must list at least two distinct levels without NA")
    lv <- if (is.factor(x)) levels(droplevels(x)) else as.character(x)
    return(list(name = name, type = "categorical", levels = lv))
  }
  if (!is.numeric(x))
    stop_arg(name, "must be a range c(low, high), discrete values or levels, not ", describe(x))
  discrete <- inherits(x, "discrete_levels") || length(x) >= 3
  x <- check_vector(unclass(x), name)
  if (discrete) {
    if (anyDuplicated(x)) stop_arg(name, "must have distinct values")
    x <- sort(x)
    return(list(name = name, type = "discrete", values = x, range = range(x)))
  }
  if (length(x) != 2 || !(x[1] < x[2]))
    stop_arg(name, "must be a range c(low, high) with low < high, not ",
             paste(format(x), collapse = ", "))
  list(name = name, type = "continuous", range = x)
}

check_mixtures <- function(mixture, factors) {
  if (is.null(mixture)) return(list())
  groups <- if (is.list(mixture)) mixture else list(mixture)
  seen <- character()
  lapply(groups, function(g) {
    if (!is.character(g) || length(g) < 2 || anyNA(g))
      stop_arg("mixture", "must name at least two factors of a mixture, not ", describe(g))
    unknown <- setdiff(g, names(factors))
    if (length(unknown)) stop_arg("mixture", "names unknown factors: ", paste(unknown, collapse = ", "))
    if (any(g %in% seen) || anyDuplicated(g))
      stop_arg("mixture", "lists a factor twice: ", paste(intersect(g, c(seen, g[duplicated(g)])), collapse = ", "))
    seen <<- c(seen, g)
    for (k in g) {
      f <- factors[[k]]
      if (f$type != "continuous" || f$range[1] < 0 || f$range[2] > 1)
        stop_arg("mixture", "component '", k, "' must be a continuous factor with a range inside [0, 1]")
    }
    lo <- vapply(factors[g], function(f) f$range[1], 0)
    hi <- vapply(factors[g], function(f) f$range[2], 0)
    if (sum(lo) > 1 + 1e-12 || sum(hi) < 1 - 1e-12)
      stop_arg("mixture", "components ", paste(g, collapse = ", "),
               " cannot sum to 1 within their ranges (lower bounds sum to ", format(sum(lo)),
               ", upper bounds to ", format(sum(hi)), ")")
    g
  })
}

# Linear constraints A x <= b on the numeric factors, in the user's units;
# A has one column per factor of the space (zero for categorical ones).
check_space_constraints <- function(constraints, space) {
  numeric <- space$names[vapply(space$factors, function(f) f$type != "categorical", TRUE)]
  empty <- list(A = matrix(0, 0, length(space$names), dimnames = list(NULL, space$names)),
                b = numeric())
  if (is.null(constraints)) return(empty)
  if (inherits(constraints, "formula")) constraints <- list(constraints)
  if (!is.list(constraints))
    stop_arg("constraints", "must be a formula, a list of formulas or list(A = , b = ), not ",
             describe(constraints))
  if (!is.null(names(constraints)) && setequal(names(constraints), c("A", "b")))
    return(constraint_matrix(constraints$A, constraints$b, space, numeric))
  rows <- lapply(constraints, constraint_from_formula, space = space, numeric = numeric)
  list(A = do.call(rbind, lapply(rows, `[[`, "a")), b = vapply(rows, `[[`, 0, "b"))
}

constraint_matrix <- function(A, b, space, numeric) {
  if (is.null(dim(A))) A <- matrix(A, nrow = 1, dimnames = list(NULL, names(A)))
  A <- check_matrix(A, "constraints$A")
  b <- check_vector(b, "constraints$b", length = per(nrow(A), "row of A"))
  if (is.null(colnames(A)) || !all(colnames(A) %in% numeric))
    stop_arg("constraints$A", "must have column names among the numeric factors (",
             paste(numeric, collapse = ", "), ")")
  full <- matrix(0, nrow(A), length(space$names), dimnames = list(NULL, space$names))
  full[, colnames(A)] <- A
  list(A = full, b = b)
}

# The coefficients of a linear formula `~ lhs <= rhs` (or >=), read off by
# evaluating lhs - rhs at the origin and at unit vectors, and checked to be
# linear at random points.
constraint_from_formula <- function(f, space, numeric) {
  text <- paste(deparse(f), collapse = " ")
  if (!inherits(f, "formula") || length(f) != 2 || !is.call(f[[2]]) ||
      !as.character(f[[2]][[1]]) %in% c("<=", ">=", "<", ">"))
    stop_arg("constraints", "must be formulas such as ~ temp + 20 * time <= 450, not ", text)
  e <- f[[2]]
  vars <- all.vars(e)
  unknown <- setdiff(vars, numeric)
  if (length(unknown))
    stop_arg("constraints", "'", text, "' uses ", paste(unknown, collapse = ", "),
             ", which ", if (length(unknown) > 1) "are not numeric factors" else "is not a numeric factor",
             " of the space")
  sign <- if (as.character(e[[1]]) %in% c("<=", "<")) 1 else -1
  env <- environment(f) %||% globalenv()
  value <- function(x) {
    data <- as.list(stats::setNames(x, numeric))
    v <- tryCatch(eval(e[[2]], data, env) - eval(e[[3]], data, env),
                  error = function(err) stop_arg("constraints", "'", text, "' cannot be evaluated: ",
                                                 conditionMessage(err)))
    if (!is.numeric(v) || length(v) != 1 || !is.finite(v))
      stop_arg("constraints", "'", text, "' must give one finite number")
    v
  }
  k <- length(numeric)
  v0 <- value(numeric(k))
  a <- vapply(seq_len(k), function(j) value(replace(numeric(k), j, 1)) - v0, 0)
  for (trial in 1:3) {
    x <- (trial - 2) * 1.7 + seq_len(k) / 3
    if (abs(value(x) - v0 - sum(a * x)) > 1e-8 * max(1, abs(v0), sum(abs(a * x))))
      stop_arg("constraints", "'", text, "' must be linear in the factors")
  }
  row <- stats::setNames(numeric(length(space$names)), space$names)
  row[numeric] <- sign * a
  if (all(row == 0)) stop_arg("constraints", "'", text, "' does not involve any factor")
  list(a = row, b = -sign * v0)
}

#' @export
print.factor_space <- function(x, ...) {
  cat("Factor space with", length(x$factors), "factors\n")
  for (f in x$factors) {
    desc <- switch(f$type,
                   continuous = paste0("continuous on [", format(f$range[1]), ", ", format(f$range[2]), "]"),
                   discrete = paste0("discrete: ", paste(format(f$values), collapse = ", ")),
                   categorical = paste0("categorical: ", paste(f$levels, collapse = ", ")))
    cat("  ", f$name, ": ", desc, "\n", sep = "")
  }
  for (g in x$mixtures) cat("  mixture: ", paste(g, collapse = " + "), " = 1\n", sep = "")
  A <- x$constraints$A
  for (i in seq_len(nrow(A))) {
    used <- which(A[i, ] != 0)
    cat("  constraint: ", paste(paste0(format(A[i, used]), " * ", colnames(A)[used]), collapse = " + "),
        " <= ", format(x$constraints$b[i]), "\n", sep = "")
  }
  invisible(x)
}

# A grid over a factor space: `levels` equally spaced values over each
# continuous range (a single number, or one per continuous factor by name),
# every value of discrete and categorical factors, mixtures as their
# simplex lattice, and only the points that meet the constraints.
space_grid <- function(space, levels = 5) {
  cont <- space$names[vapply(space$factors, function(f) f$type == "continuous", TRUE)]
  if (length(levels) == 1) levels <- stats::setNames(rep(levels, length(cont)), cont)
  if (length(cont) && (is.null(names(levels)) || !all(cont %in% names(levels))))
    stop_arg("levels", "must be one number or one number per continuous factor, named (",
             paste(cont, collapse = ", "), ")")
  for (k in cont) check_count(levels[[k]], "levels", lower = 2)
  in_mix <- unlist(space$mixtures)
  parts <- lapply(space$factors[setdiff(space$names, in_mix)], function(f)
    switch(f$type, continuous = seq(f$range[1], f$range[2], length.out = levels[[f$name]]),
           discrete = f$values, categorical = factor(f$levels, levels = f$levels)))
  lattices <- vapply(space$mixtures, function(g) lattice_size(length(g), max(levels[g]) - 1), 0)
  size <- prod(lengths(parts)) * prod(lattices)
  if (size > 1e7)
    stop_arg("levels", "would give a grid of ", format(size, big.mark = ",", scientific = FALSE),
             " points", if (length(lattices)) paste0(" (the mixtures' lattices alone have ",
             paste(format(lattices, big.mark = ",", scientific = FALSE), collapse = " x "), ")"),
             "; at most 10,000,000 are built")
  grid <- if (length(parts)) expand.grid(parts, KEEP.OUT.ATTRS = FALSE, stringsAsFactors = TRUE)
          else data.frame(row.names = 1)
  for (g in space$mixtures) {
    # every row of the grid with every point of the lattice, the grid's
    # rows varying fastest (column by column: no row names to make unique)
    lattice <- mixture_lattice(space, g, max(levels[g]) - 1)
    a <- rep(seq_len(nrow(grid)), times = nrow(lattice))
    b <- rep(seq_len(nrow(lattice)), each = nrow(grid))
    grid <- as.data.frame(c(lapply(grid, `[`, a), lapply(lattice, `[`, b)),
                          optional = TRUE, stringsAsFactors = FALSE)
  }
  grid <- grid[, space$names, drop = FALSE]
  rownames(grid) <- NULL
  grid <- grid[space_feasible(space, grid), , drop = FALSE]
  rownames(grid) <- NULL
  grid
}

# The {q, m} simplex lattice (proportions in steps of 1/m), mapped into the
# components' bounds through the lower bounds (L-pseudocomponents) and kept
# where the upper bounds hold. The compositions of m into q parts are built
# one component at a time, so no step holds more rows than the lattice.
mixture_lattice <- function(space, g, m) {
  m <- max(m, 1)
  lo <- vapply(space$factors[g], function(f) f$range[1], 0)
  hi <- vapply(space$factors[g], function(f) f$range[2], 0)
  steps <- matrix(0L, 1, 0)
  left <- m
  for (k in seq_len(length(g) - 1)) {
    idx <- rep(seq_along(left), left + 1L)
    value <- sequence(left + 1L) - 1L
    steps <- cbind(steps[idx, , drop = FALSE], value)
    left <- left[idx] - value
  }
  steps <- steps[do.call(order, rev(as.data.frame(steps))), , drop = FALSE]  # first fastest
  P <- cbind(steps, m - rowSums(steps)) / m
  X <- sweep(P * (1 - sum(lo)), 2, lo, `+`)
  X <- X[rowSums(X > rep(hi, each = nrow(X)) + 1e-12) == 0, , drop = FALSE]
  stats::setNames(as.data.frame(X), g)
}

# The number of points of the {q, m} simplex lattice: the compositions of
# m into q parts.
lattice_size <- function(q, m) choose(max(m, 1) + q - 1, q - 1)

# Which rows of a data frame of points lie in the space (ranges, mixtures,
# constraints), to a tolerance relative to the size of the terms.
space_feasible <- function(space, points, tol = 1e-9) {
  ok <- rep(TRUE, nrow(points))
  for (f in space$factors) {
    v <- points[[f$name]]
    ok <- ok & switch(f$type,
      continuous = v >= f$range[1] - tol * diff(f$range) & v <= f$range[2] + tol * diff(f$range),
      discrete = vapply(v, function(x) any(abs(x - f$values) <= tol * diff(f$range)), TRUE),
      categorical = as.character(v) %in% f$levels)
  }
  for (g in space$mixtures)
    ok <- ok & abs(rowSums(as.matrix(points[g])) - 1) <= tol
  A <- space$constraints$A
  if (nrow(A)) {
    num <- colnames(A)[colSums(A != 0) > 0]
    P <- as.matrix(points[num])
    lhs <- P %*% t(A[, num, drop = FALSE])
    scale <- abs(P) %*% t(abs(A[, num, drop = FALSE]))
    slack <- sweep(lhs, 2, space$constraints$b) - tol * pmax(scale, rep(abs(space$constraints$b), each = nrow(P)))
    ok <- ok & apply(slack <= 0, 1, all)
  }
  ok
}
