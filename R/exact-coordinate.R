# Exact designs on a factor space by coordinate exchange (Meyer and
# Nachtsheim 1995, Technometrics 37:60-69): from a random feasible start,
# each pass visits every run and every coordinate of it and moves the
# coordinate to its best value along its feasible range; passes repeat until
# a pass, started from an inverse computed afresh from the runs, moves
# nothing. The passes run natively (src/coordinate_exchange.cpp). The model
# structure they work on is built in space-model.R.

# ---------------------------------------------------------------------------
# One start: passes until a pass from a freshly computed inverse moves
# nothing (converged) or the pass limit.

coordinate_run <- function(setup, r, Z = NULL, progress = NULL) {
  n <- setup$n
  p <- setup$im$p
  if (is.null(Z)) Z <- coordinate_start(setup)
  trace <- numeric()
  converged <- FALSE
  moves <- 0L
  # (the last entry, a grid size, is no longer read by the native pass)
  opts <- c(as.numeric(setup$trace), 0, setup$control$tolerance, 33)
  for (pass in seq_len(setup$control$max_passes + 1L)) {
    st <- coordinate_state(setup, Z)
    if (is.null(st)) break
    trace <- c(trace, st$score)
    if (pass > setup$control$max_passes) break
    out <- .Call(coord_pass, Z, setup$native, setup$moves, st$Minv, st$P, setup$Wt, opts)
    if (!is.null(progress)) progress(amount = 0, message = sprintf("start %d, pass %d: %d moves", r, pass, out[[2]]))
    if (out[[2]] == 0L) { converged <- TRUE; break }
    moves <- moves + out[[2]]
    Z <- out[[1]]
  }
  list(Z = Z, score = trace[length(trace)], trace = trace, moves = moves,
       passes = min(length(trace), setup$control$max_passes), converged = converged)
}

# The internal information matrix of the runs, its inverse, P = M^-1 W M^-1
# and the score (D: log det; A, I: trace(W~ M^-1)); NULL when singular.
coordinate_state <- function(setup, Z) rows_state(setup, .Call(coord_rows, Z, setup$native))

# The same from the model rows R of the runs (any model: linear, GLM or
# nonlinear rows), computed afresh.
rows_state <- function(setup, R) {
  M <- crossprod(R)
  Minv <- inverse_or_null(M)
  if (is.null(Minv)) return(NULL)
  Minv <- (Minv + t(Minv)) / 2
  if (setup$trace) {
    P <- Minv %*% setup$Wt %*% Minv
    list(Minv = Minv, P = (P + t(P)) / 2, score = sum(setup$Wt * Minv))
  } else {
    R_chol <- tryCatch(chol(M), error = function(e) NULL)
    if (is.null(R_chol)) return(NULL)
    list(Minv = Minv, P = NULL, score = 2 * sum(log(diag(R_chol))))
  }
}

# A random feasible start whose information matrix is nonsingular: random
# runs, or, when random runs are singular (an interaction of categorical
# factors needs runs in every pair of levels, which n random runs rarely
# cover), a start that spans the model by construction.
coordinate_start <- function(setup) {
  for (attempt in 1:3) {
    Z <- random_points(setup, setup$n)
    if (full_rank_runs(setup, Z)) return(Z)
  }
  Z <- spanning_start(setup)
  if (!is.null(Z) && full_rank_runs(setup, Z)) return(Z)
  stop("no start of ", setup$n, " runs with a nonsingular information matrix was found ",
       "among random points of the space: the model may not be estimable over the space",
       call. = FALSE)
}

full_rank_runs <- function(setup, Z)
  qr(.Call(coord_rows, Z, setup$native), tol = 1e-9)$rank == setup$im$p

# p runs that span the model: random feasible points, visited in random
# order, each kept when its model row adds a dimension to the span of the
# rows kept so far (Gram-Schmidt, orthogonalised twice); then n - p random
# runs. NULL when a pool of max(20 p, 200) points does not span the model.
spanning_start <- function(setup) {
  p <- setup$im$p
  pool <- random_points(setup, max(20L * p, 200L))
  X <- .Call(coord_rows, pool, setup$native)
  Q <- matrix(0, p, 0)
  keep <- integer()
  for (i in seq_len(nrow(pool))) {
    r <- X[i, ] - Q %*% crossprod(Q, X[i, ])
    r <- r - Q %*% crossprod(Q, r)
    size <- sqrt(sum(r^2))
    if (size <= 1e-6 * sqrt(sum(X[i, ]^2))) next
    Q <- cbind(Q, r / size)
    keep <- c(keep, i)
    if (length(keep) == p) break
  }
  if (length(keep) < p) return(NULL)
  Z <- pool[keep, , drop = FALSE]
  if (setup$n > p) Z <- rbind(Z, random_points(setup, setup$n - p))
  Z[sample.int(nrow(Z)), , drop = FALSE]
}

# ---------------------------------------------------------------------------
# exact_design() on a factor space.

# Blocks, whole plots, fixed runs and caps on repeats belong to the search
# over a candidate list; on a factor space they are refused, not ignored.
refuse_on_space <- function(layout_args) {
  given <- names(Filter(Negate(is.null), layout_args))
  if (length(given))
    stop_arg(given[1], "is not available on a factor space (coordinate exchange); use a ",
             "candidate list, e.g. candidate_grid(space, levels = 5)")
}

coordinate_design <- function(model, space, n, criterion, dots, start, restarts, groups,
                              control, call) {
  if (is.null(n)) stop_arg("n", "(the number of runs) must be given")
  n <- check_count(n, "n")
  restarts <- check_count(restarts, "restarts")
  if (!is.null(start)) stop_arg("start", "is not used on a factor space (the starts are random); leave it NULL")
  if (!is.null(groups)) stop_arg("groups", "is not available on a factor space; leave it NULL")
  if (!is.null(call$eta))
    stop_arg("eta", "is not used on a factor space (it is the variance ratio of groups and ",
             "whole plots, which designs on a factor space do not have); leave it out")
  control <- space_control(control)
  if (inherits(model, "design_model"))
    return(model_coordinate_design(model, space, n, criterion, dots, restarts, control, call))
  setup <- coordinate_setup(model, space, criterion, dots, n, control)
  if (n < setup$im$p)
    stop_arg("n", "must be at least the number of parameters p = ", setup$im$p,
             " (fewer runs cannot estimate the model), not ", n)
  check_space_memory(setup, n, restarts)
  runs <- run_starts(restarts, function(r, progress) coordinate_run(setup, r, progress = progress),
                     label = "coordinate-exchange starts")
  scores <- vapply(runs, function(x) x$score, 0)
  better <- if (setup$trace) which.min(scores) else which.max(scores)
  best <- runs[[better]]
  space_exact_design(setup, best, scores, restarts, call)
}

# exchange_control() is exact_design()'s default, and its settings belong to
# the exchange over a candidate list: left at its defaults it stands for
# coordinate_control(); settings changed in it are refused by name, never
# dropped in silence.
space_control <- function(control) {
  if (!inherits(control, "exchange_control")) return(check_coordinate_control(control))
  default <- unclass(exchange_control())
  changed <- names(default)[!mapply(identical, unclass(control)[names(default)], default)]
  if (length(changed))
    stop_arg("control", "= exchange_control(",
             paste0(changed, " = ", vapply(unclass(control)[changed], function(v)
               paste(format(v), collapse = ", "), ""), collapse = ", "),
             ") is not used on a factor space (coordinate exchange): give ",
             "coordinate_control(tolerance = , max_passes = ) instead")
  coordinate_control()
}

# What a search of n runs holds at its largest, before anything is drawn:
# the batches of random points of a start (four times the runs), the runs'
# model rows and those of the result, per run and restart.
check_space_memory <- function(setup, n, restarts) {
  k <- length(setup$coding$names)
  check_memory(n, "n", 8 * as.numeric(n) * (8 * k + 3 * setup$im$p + 10))
  check_memory(restarts, "restarts", 16 * as.numeric(restarts))
}

#' Settings for coordinate exchange
#'
#' The search behind \code{\link{exact_design}} on a \code{\link{factor_space}}.
#'
#' @param tolerance a move is made only when it improves the criterion by
#'   more than this relative amount (D: of the determinant; A, I: of the
#'   trace); \code{NULL} (default) takes 1e-10 for D and 1e-8 for A and I
#'   (whose optimal runs lie inside the ranges, where coordinate moves
#'   converge slowly). A converged search's status names it: no move of one
#'   coordinate of one run, to its exact best value, improves the criterion
#'   by more than this. For a \code{\link{glm_model}} or
#'   \code{\link{nonlinear_model}} the best value is that of the points
#'   checked (a grid with local refinement), and the status says so.
#' @param max_passes largest number of passes over all runs from one start.
#' @param grid no longer used, kept so that older calls still run: the
#'   criterion along a continuous coordinate is a polynomial, or a ratio of
#'   two, in that coordinate, and its maximum over the coordinate's feasible
#'   range is found exactly (at an end of the range or at a real root of the
#'   derivative). A value given is checked and a warning says it has no
#'   effect.
#' @return A list of class \code{"coordinate_control"}.
#' @examples
#' coordinate_control(tolerance = 1e-8)
#' @export
coordinate_control <- function(tolerance = NULL, max_passes = 1000, grid = NULL) {
  if (!is.null(grid)) {
    check_count(grid, "grid", lower = 3, upper = 10000)
    warning("'grid' has no effect: the best value along each coordinate is found exactly",
            call. = FALSE)
  }
  structure(list(tolerance = if (!is.null(tolerance))
                   check_number(tolerance, "tolerance", 0, 1, upper_open = TRUE),
                 max_passes = check_count(max_passes, "max_passes")),
            class = "coordinate_control")
}

check_coordinate_control <- function(control) {
  if (!inherits(control, "coordinate_control"))
    stop_arg("control", "must be made by coordinate_control() (or exchange_control() at its defaults), not ",
             describe(control))
  control
}

space_exact_design <- function(setup, best, scores, restarts, call) {
  runs <- decode_points(setup$space, setup$coding, best$Z)
  n <- nrow(runs)
  log_det_T <- as.numeric(determinant(setup$im$T, logarithm = TRUE)$modulus)
  to_value <- function(score) switch(setup$crit$name,
                                     D = exp((score - 2 * log_det_T) / setup$im$p) / n,
                                     1 / (n * score))
  design <- coordinate_result(setup, runs, model_matrix(setup$model, runs), best, scores,
                              restarts, to_value, converged_status(setup), "coordinate exchange",
                              call)
  design$region_note <- setup$region_note
  warn_coordinate_end(design, setup, best)
  design
}

# The result of a coordinate exchange on a space, from its best start:
# the runs, their model rows X, the search's report; `to_value` maps the
# search's scores to the criterion's values per run.
coordinate_result <- function(setup, runs, X, best, scores, restarts, to_value, converged_as,
                              method, call) {
  problem <- list(X = X, candidates = runs, model = setup$model)
  design <- new_exact_design(seq_len(nrow(runs)), problem, setup$crit, NULL, call)
  design$space <- setup$space
  design$feasible <- all(space_feasible(setup$space, runs))
  design$converged <- best$converged
  design$status <- if (best$converged) converged_as else "pass limit reached"
  design$exchanges <- best$moves
  design$passes <- best$passes
  design$trace <- to_value(best$trace)
  design$restarts <- restarts
  design$restart_values <- to_value(scores)
  design$control <- c(setup$control, method = method)
  class(design) <- c("space_exact_design", class(design))
  design
}

warn_coordinate_end <- function(design, setup, best) {
  if (!design$feasible) warning("a run of the design violates the space's constraints", call. = FALSE)
  if (!best$converged)
    warning("the best start stopped at max_passes = ", setup$control$max_passes,
            " before its passes converged", call. = FALSE)
}

# What a converged search verified, on the returned runs: from an inverse
# computed afresh from them, the exact best value along every coordinate of
# every run improves the criterion by no more than the tolerance.
converged_status <- function(setup)
  paste0("converged: no coordinate move improves the criterion by more than ",
         format(setup$control$tolerance), " (relative, ",
         if (setup$trace) "of the trace" else "of the determinant", ")")

# The efficiency of a design on a space is taken against the approximate
# design on the same space (not against the runs as candidates), as the
# lower bound value / reference value * the reference's certified
# efficiency (which is relative to the points its search visited).
#' @export
summary.space_exact_design <- function(object, efficiency = TRUE, ...) {
  efficiency <- check_flag(efficiency, "efficiency")
  x <- object
  if (efficiency && is.na(x$efficiency) && x$value > 0) {
    crit <- x$criterion
    extra <- switch(crit$name, A = list(H = crit$H), I = list(region = crit$W), list())
    robust <- identical(crit$robust, "average")
    if (robust) extra <- list()
    ref <- suppressWarnings(do.call(approx_design, c(list(x$model, x$space, crit$name), extra)))
    if (!anyNA(ref$weights) && !is.na(ref$efficiency_bound)) {
      # a pseudo-Bayesian reference's value on the same scale as the runs'
      ref_value <- if (robust) robust_values(ref)[["value"]] else ref$value
      # no exact design does better than the best approximate design per
      # run: a ratio above 1 says the reference's bound, relative to the
      # points its search visited, was short of the optimum, and 1 is all
      # that can be said
      x$efficiency <- min(1, x$value / ref_value * ref$efficiency_bound)
      x$efficiency_proven <- isTRUE(ref$bound_proven)
    }
  }
  structure(list(design = x, support = x$support, restart_values = x$restart_values),
            class = "summary.exact_design")
}

#' @export
print.space_exact_design <- function(x, ...) {
  cat("Exact ", if (identical(x$criterion$robust, "average")) "pseudo-Bayesian ",
      x$criterion$name, "-optimal design on a factor space of ",
      length(x$space$factors), " factors, ", ncol(x$X), " parameters: ", x$n, " runs\n", sep = "")
  cat("  criterion value: ", format(signif(x$value, 7)), "   ",
      if (identical(x$criterion$robust, "average"))
        paste0("(", if (x$criterion$name == "D") "prior's geometric mean of det(M)^(1/p)"
               else "1 / prior's mean of trace M^-1", ", over ", nrow(x$model$values),
               " parameter values)")
      else criterion_label(x$criterion), " per run\n", sep = "")
  cat("  search:          ", x$restarts, " start", if (x$restarts > 1) "s", ", ",
      x$exchanges, " coordinate moves in ", x$passes, " passes from the best, ", x$status, "\n",
      sep = "")
  if (!is.na(x$efficiency))
    cat("  efficiency:      at least ", format(signif(x$efficiency, 6)),
        " (against the approximate design on the space, ",
        if (isTRUE(x$efficiency_proven)) "whose bound is proven over the whole space)"
        else "relative to the points its certificate searched)", "\n", sep = "")
  if (!is.null(x$region_note)) cat("  I region:        ", x$region_note, "\n", sep = "")
  invisible(x)
}
