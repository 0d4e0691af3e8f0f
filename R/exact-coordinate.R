# Exact designs on a factor space by coordinate exchange (Meyer and
# Nachtsheim 1995, Technometrics 37:60-69): from a random feasible start,
# each pass visits every run and every coordinate of it and moves the
# coordinate to its best value along its feasible range; passes repeat until
# a pass, started from an inverse computed afresh from the runs, moves
# nothing. The passes run natively (src/coordinate_exchange.cpp).
#
# The model row of a point is needed at many points per pass, far too often
# for model.matrix(). The formula's terms are polynomials of bounded degree
# in the factors, so the row is fitted once, exactly, as a linear map of the
# monomials of the coded factors (least squares on random points, checked
# to rounding on fresh points): f(x) = C' phi(z). The native code evaluates
# the monomials. A model that is not such a polynomial (log(), exp(), ...)
# is refused with the advice to use a candidate grid.

# ---------------------------------------------------------------------------
# Coding: one variable per factor; continuous and discrete factors coded to
# [-1, 1] over their range, mixture components kept as proportions,
# categorical factors as their level number 1..L.

space_coding <- function(space) {
  f <- space$factors
  in_mix <- space$names %in% unlist(space$mixtures)
  type <- vapply(f, function(x) x$type, "")
  k <- length(f)
  coding <- list(names = space$names, type = type, mixture = in_mix,
                 mid = numeric(k), half = rep(1, k), levels = integer(k),
                 lo = rep(-1, k), hi = rep(1, k))
  for (j in seq_len(k)) {
    if (type[j] == "categorical") {
      coding$levels[j] <- length(f[[j]]$levels)
      coding$lo[j] <- 1
      coding$hi[j] <- coding$levels[j]
    } else if (in_mix[j]) {
      coding$lo[j] <- f[[j]]$range[1]
      coding$hi[j] <- f[[j]]$range[2]
    } else {
      coding$mid[j] <- mean(f[[j]]$range)
      coding$half[j] <- diff(f[[j]]$range) / 2
    }
  }
  coding
}

decode_points <- function(space, coding, Z) {
  out <- lapply(seq_along(space$factors), function(j) {
    f <- space$factors[[j]]
    if (f$type == "categorical") return(factor(f$levels[Z[, j]], levels = f$levels))
    x <- coding$mid[j] + coding$half[j] * Z[, j]
    if (f$type == "discrete") x <- f$values[vapply(x, function(v) which.min(abs(v - f$values)), 1L)]
    if (f$type == "continuous") x <- pmin(pmax(x, f$range[1]), f$range[2])
    x
  })
  stats::setNames(as.data.frame(out, col.names = space$names), space$names)
}

# ---------------------------------------------------------------------------
# The monomial structure of the model.

# Exponent rows: numeric variables with total degree <= D, and for each
# categorical factor no indicator or the indicator of one level 2..L
# (counted as degree 1). NULL when there would be more than `cap`.
monomial_basis <- function(coding, D, cap = 3000) {
  E <- matrix(0L, 1, length(coding$names))
  total <- 0L
  for (v in seq_along(coding$names)) {
    choices <- if (coding$levels[v] > 0) c(0L, 2:coding$levels[v]) else 0:D
    cost <- if (coding$levels[v] > 0) as.integer(choices > 0) else choices
    idx <- expand.grid(r = seq_len(nrow(E)), c = seq_along(choices))
    keep <- total[idx$r] + cost[idx$c] <= D
    idx <- idx[keep, ]
    if (nrow(idx) > cap) return(NULL)
    E <- E[idx$r, , drop = FALSE]
    E[, v] <- choices[idx$c]
    total <- total[idx$r] + cost[idx$c]
  }
  E
}

monomials_at <- function(E, coding, Z) {
  Phi <- matrix(1, nrow(Z), nrow(E))
  for (v in seq_along(coding$names)) {
    for (e in setdiff(unique(E[, v]), 0L)) {
      cols <- which(E[, v] == e)
      factor <- if (coding$levels[v] > 0) as.numeric(Z[, v] == e) else Z[, v]^e
      Phi[, cols] <- Phi[, cols] * factor
    }
  }
  Phi
}

# Random points of the box (not necessarily feasible): enough to identify
# a polynomial, which is the same function everywhere.
box_points <- function(coding, count) {
  Z <- vapply(seq_along(coding$names), function(v) {
    if (coding$levels[v] > 0) as.numeric(sample.int(coding$levels[v], count, replace = TRUE))
    else stats::runif(count, -1, 1)
  }, numeric(count))
  matrix(Z, count)
}

# C with f(x) = C' phi(z) over the monomial rows E, at the lowest degree
# that fits the formula exactly, drawn with a fixed local seed (the
# caller's random numbers are left alone).
fit_model_structure <- function(model, space, coding) {
  with_local_seed(20261214L, {
    for (D in 1:6) {
      E <- monomial_basis(coding, D)
      if (is.null(E)) break
      Z <- box_points(coding, 2L * nrow(E) + 20L)
      X <- model_matrix(model, decode_fit_points(space, coding, Z))
      C <- qr.coef(qr(monomials_at(E, coding, Z)), X)
      C[is.na(C)] <- 0
      Z2 <- box_points(coding, 50L)
      Phi2 <- monomials_at(E, coding, Z2)
      X2 <- model_matrix(model, decode_fit_points(space, coding, Z2))
      err <- abs(Phi2 %*% C - X2)
      scale <- apply(abs(Phi2) %*% abs(C) + abs(X2), 2, max)
      if (all(err <= 1e-9 * rep(pmax(scale, .Machine$double.xmin), each = nrow(err))))
        return(list(E = E, C = C, names = colnames(X), degree = D))
    }
  })
  stop("the model is not a polynomial of degree at most 6 in the factors of the space ",
       "(after coding); coordinate exchange needs polynomial terms: use a grid of the space, ",
       "candidate_grid(space, levels = ...), as the candidates instead", call. = FALSE)
}

# Fitting points decoded without snapping discrete factors to their values
# (the polynomial is identified on the whole range).
decode_fit_points <- function(space, coding, Z) {
  out <- lapply(seq_along(space$factors), function(j) {
    f <- space$factors[[j]]
    if (f$type == "categorical") factor(f$levels[Z[, j]], levels = f$levels)
    else coding$mid[j] + coding$half[j] * Z[, j]
  })
  stats::setNames(as.data.frame(out, col.names = space$names), space$names)
}

with_local_seed <- function(seed, expr) {
  saved <- save_rng()
  on.exit(restore_rng(saved))
  set.seed(seed, kind = "Mersenne-Twister", normal.kind = "Inversion", sample.kind = "Rejection")
  expr
}

# The internal model: f~ = f T with T = C_S^-1 for p monomials S chosen by
# pivoted QR of the column-scaled C', so that the internal rows are well
# scaled in the coded factors whatever the user's units (X~ = X T; D
# changes by the constant det(T)^2, A and I use W~ = T' W T).
internal_model <- function(fit, coding) {
  C <- fit$C
  p <- ncol(C)
  norms <- sqrt(colSums(C^2))
  if (any(norms == 0))
    stop("the model term '", fit$names[which(norms == 0)[1]], "' is zero over the space",
         call. = FALSE)
  Cn <- C / rep(norms, each = nrow(C))
  q <- qr(t(Cn), LAPACK = TRUE)
  d <- abs(diag(qr.R(q)))
  if (length(d) < p || d[p] <= 1e-10 * d[1])
    stop("the model has fewer than ", p, " linearly independent terms over the space: ",
         "no design can estimate it (drop terms)", call. = FALSE)
  S <- q$pivot[seq_len(p)]
  # T = C_S^-1 = diag(1 / norms) Cn_S^-1, through the well-scaled Cn
  Sinv <- solve(Cn[S, , drop = FALSE])
  T <- Sinv / norms
  Ct <- Cn %*% Sinv
  Ct[abs(Ct) < 1e-13 * rep(apply(abs(Ct), 2, max), each = nrow(Ct))] <- 0
  keep <- which(rowSums(Ct != 0) > 0)
  list(E = fit$E[keep, , drop = FALSE], Ct = Ct[keep, , drop = FALSE], T = T, p = p,
       names = fit$names)
}

# The model as the native routines take it.
native_model <- function(im, coding) {
  E <- im$E
  atoms <- lapply(seq_len(nrow(E)), function(m) which(E[m, ] != 0))
  coefs <- lapply(seq_len(nrow(E)), function(m) which(im$Ct[m, ] != 0))
  var <- unlist(atoms)
  list(mono_start = c(0L, cumsum(lengths(atoms))),
       atom_var = as.integer(var - 1L),
       atom_val = as.integer(unlist(lapply(seq_len(nrow(E)), function(m) E[m, atoms[[m]]]))),
       atom_kind = as.integer(coding$levels[var] > 0),
       coef_start = c(0L, cumsum(lengths(coefs))),
       coef_col = as.integer(unlist(coefs) - 1L),
       coef_val = as.double(unlist(lapply(seq_len(nrow(E)), function(m) im$Ct[m, coefs[[m]]]))),
       p = as.integer(im$p), levels = as.integer(coding$levels))
}

# The moves of one run: each continuous factor along its range, each pair
# of components of a mixture (x_i + t, x_j - t), each discrete factor over
# its values and each categorical factor over its levels; with the model
# columns each changes and its polynomial degree.
space_moves <- function(space, coding, im) {
  E <- im$E
  rows_of <- function(vars) which(rowSums(E[, vars, drop = FALSE] != 0) > 0)
  cols_of <- function(vars)
    as.integer(which(colSums(im$Ct[rows_of(vars), , drop = FALSE] != 0) > 0) - 1L)
  moves <- list()
  add <- function(type, v1, v2 = 0L, values = NULL) {
    vars <- c(v1, if (v2 > 0) v2)
    degree <- if (type == 0L) max(0L, rowSums(E[, vars, drop = FALSE])) else 0L
    moves[[length(moves) + 1L]] <<- list(type = type, var1 = v1 - 1L, var2 = v2 - 1L,
                                         degree = as.integer(degree), cols = cols_of(vars),
                                         values = values, monos = as.integer(rows_of(vars) - 1L))
  }
  for (j in seq_along(space$factors)) {
    f <- space$factors[[j]]
    if (coding$mixture[j]) next
    switch(f$type,
           continuous = add(0L, j),
           discrete = add(1L, j, values = (f$values - coding$mid[j]) / coding$half[j]),
           categorical = add(2L, j))
  }
  for (g in space$mixtures) {
    idx <- match(g, space$names)
    for (a in seq_along(idx)) for (b in seq_along(idx)) if (a < b) add(0L, idx[a], idx[b])
  }
  con <- coded_constraints(space, coding)
  list(type = vapply(moves, function(m) m$type, 0L),
       var1 = vapply(moves, function(m) m$var1, 0L),
       var2 = vapply(moves, function(m) m$var2, 0L),
       degree = vapply(moves, function(m) m$degree, 0L),
       cols = lapply(moves, function(m) m$cols),
       values = lapply(moves, function(m) m$values),
       lo = as.double(coding$lo), hi = as.double(coding$hi), A = con$A, b = con$b,
       monos = lapply(moves, function(m) m$monos))
}

# A x <= b in user units becomes (A diag(half)) z <= b - A mid, each row
# scaled to a largest coefficient of 1.
coded_constraints <- function(space, coding) {
  A <- space$constraints$A
  if (nrow(A) == 0) return(list(A = matrix(0, 0, length(coding$names)), b = numeric()))
  Ac <- A * rep(coding$half, each = nrow(A))
  bc <- space$constraints$b - drop(A %*% coding$mid)
  s <- apply(abs(Ac), 1, max)
  list(A = unname(Ac / s), b = unname(bc / s))
}

# ---------------------------------------------------------------------------
# Random feasible points: uniform in the box (mixtures: uniform on the
# simplex of the proportions above their lower bounds), kept when the
# upper bounds and the constraints hold.

random_points <- function(setup, count) {
  coding <- setup$coding
  got <- matrix(0, 0, length(coding$names))
  for (round in 1:50) {
    batch <- max(100L, 4L * count)
    Z <- box_points(coding, batch)
    for (v in which(coding$type == "discrete")) {
      vals <- setup$moves$values[[which(setup$moves$var1 == v - 1L & setup$moves$type == 1L)]]
      Z[, v] <- vals[sample.int(length(vals), batch, replace = TRUE)]
    }
    for (g in setup$space$mixtures) {
      idx <- match(g, coding$names)
      lo <- coding$lo[idx]
      E <- matrix(stats::rexp(batch * length(idx)), batch)
      Z[, idx] <- rep(lo, each = batch) + (1 - sum(lo)) * E / rowSums(E)
    }
    ok <- apply(Z >= rep(coding$lo, each = batch) - 1e-12 & Z <= rep(coding$hi, each = batch) + 1e-12, 1, all)
    con <- setup$moves
    if (nrow(con$A)) ok <- ok & apply(Z %*% t(con$A) <= rep(con$b, each = batch) + 1e-12, 1, all)
    got <- rbind(got, Z[ok, , drop = FALSE])
    if (nrow(got) >= count) return(got[seq_len(count), , drop = FALSE])
  }
  stop("random points rarely meet the constraints of the space (fewer than ", count,
       " of ", 50 * max(100L, 4L * count), " draws): widen the ranges or the constraints",
       call. = FALSE)
}

# ---------------------------------------------------------------------------
# The problem.

coordinate_setup <- function(model, space, criterion, dots, n, control) {
  if (!inherits(model, "formula"))
    stop_arg("model", "must be a model formula for designs on a factor space")
  coding <- space_coding(space)
  fit <- fit_model_structure(model, space, coding)
  im <- internal_model(fit, coding)
  setup <- list(space = space, coding = coding, model = model, im = im,
                native = native_model(im, coding), n = n, control = control)
  setup$moves <- space_moves(space, coding, im)
  p <- im$p
  # the user-unit criterion and its internal W~ = T' W T
  sample_X <- model_matrix(model, decode_points(space, coding, with_local_seed(7L, random_points(setup, 2L * p + 10L))))
  crit <- criterion_setup(criterion, dots, sample_X, "exact_design")
  if (!crit$name %in% c("D", "A", "I"))
    stop_arg("criterion", "must be \"D\", \"A\" or \"I\" for designs on a factor space, not \"",
             crit$name, "\"")
  if (crit$name == "I" && is.null(dots$region)) {
    Wt <- region_moments(setup)
    Tinv <- solve(im$T)
    crit$W <- t(Tinv) %*% Wt %*% Tinv
    setup$region_note <- attr(Wt, "note")
  } else if (crit$name != "D") {
    Wt <- t(im$T) %*% crit$W %*% im$T
  }
  setup$crit <- crit
  setup$trace <- crit$name != "D"
  setup$control$tolerance <- control$tolerance %||% if (setup$trace) 1e-8 else 1e-10
  setup$Wt <- if (setup$trace) (Wt + t(Wt)) / 2
  setup
}

# The moments E[f~ f~'] of the internal rows over the space: exact for a
# box of continuous, discrete and categorical factors (uniform, independent);
# with mixtures or constraints, the average over the feasible points of a
# grid of the space.
region_moments <- function(setup) {
  space <- setup$space
  coding <- setup$coding
  im <- setup$im
  if (length(space$mixtures) || nrow(space$constraints$A)) {
    grid <- space_grid(space, levels = grid_levels(space, 20000))
    Z <- encode_points(space, coding, grid)
    X <- .Call(coord_rows, Z, setup$native)
    return(structure(crossprod(X) / nrow(X),
                     note = paste("the average over", nrow(X), "feasible grid points")))
  }
  E <- im$E
  moment <- function(v, a, b) {
    if (coding$levels[v] > 0) {
      L <- coding$levels[v]
      if (a == 0 && b == 0) return(1)
      if (a == 0 || b == 0 || a == b) return(1 / L)
      return(0)
    }
    k <- a + b
    if (coding$type[v] == "discrete") {
      vals <- (space$factors[[v]]$values - coding$mid[v]) / coding$half[v]
      return(mean(vals^k))
    }
    if (k %% 2) 0 else 1 / (k + 1)
  }
  m <- nrow(E)
  G <- matrix(1, m, m)
  for (v in seq_along(coding$names)) {
    ev <- E[, v]
    if (all(ev == 0)) next
    G <- G * outer(ev, ev, Vectorize(function(a, b) moment(v, a, b)))
  }
  structure(crossprod(im$Ct, G %*% im$Ct), note = "exact moments of the uniform distribution")
}

grid_levels <- function(space, target) {
  cont <- sum(vapply(space$factors, function(f) f$type == "continuous", TRUE))
  other <- prod(vapply(space$factors, function(f)
    switch(f$type, continuous = 1, discrete = length(f$values), categorical = length(f$levels)), 1))
  max(2L, min(21L, floor((target / other)^(1 / max(cont, 1)))))
}

encode_points <- function(space, coding, points) {
  Z <- vapply(seq_along(space$factors), function(j) {
    f <- space$factors[[j]]
    v <- points[[f$name]]
    if (f$type == "categorical") as.numeric(match(as.character(v), f$levels))
    else (v - coding$mid[j]) / coding$half[j]
  }, numeric(nrow(points)))
  matrix(Z, nrow(points))
}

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
  opts <- c(as.numeric(setup$trace), 0, setup$control$tolerance, setup$control$grid)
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
coordinate_state <- function(setup, Z) {
  X <- .Call(coord_rows, Z, setup$native)
  M <- crossprod(X)
  Minv <- inverse_or_null(M)
  if (is.null(Minv)) return(NULL)
  Minv <- (Minv + t(Minv)) / 2
  if (setup$trace) {
    P <- Minv %*% setup$Wt %*% Minv
    list(Minv = Minv, P = (P + t(P)) / 2, score = sum(setup$Wt * Minv))
  } else {
    list(Minv = Minv, P = NULL, score = 2 * sum(log(diag(chol(M)))))
  }
}

# A random feasible start whose information matrix is nonsingular.
coordinate_start <- function(setup) {
  for (attempt in 1:20) {
    Z <- random_points(setup, setup$n)
    X <- .Call(coord_rows, Z, setup$native)
    if (qr(X, tol = 1e-9)$rank == setup$im$p) return(Z)
  }
  stop("20 random starts of ", setup$n, " runs all had a singular information matrix: ",
       "the model may not be estimable over the space", call. = FALSE)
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
  control <- if (inherits(control, "exchange_control")) coordinate_control()
             else check_coordinate_control(control)
  setup <- coordinate_setup(model, space, criterion, dots, n, control)
  if (n < setup$im$p)
    stop_arg("n", "must be at least the number of parameters p = ", setup$im$p,
             " (fewer runs cannot estimate the model), not ", n)
  runs <- run_starts(restarts, function(r, progress) coordinate_run(setup, r, progress = progress),
                     label = "coordinate-exchange starts")
  scores <- vapply(runs, function(x) x$score, 0)
  better <- if (setup$trace) which.min(scores) else which.max(scores)
  best <- runs[[better]]
  space_exact_design(setup, best, scores, restarts, call)
}

#' Settings for coordinate exchange
#'
#' The search behind \code{\link{exact_design}} on a \code{\link{factor_space}}.
#'
#' @param tolerance a move is made only when it improves the criterion by
#'   more than this relative amount (D: of the determinant; A, I: of the
#'   trace); \code{NULL} (default) takes 1e-10 for D and 1e-8 for A and I
#'   (whose optimal runs lie inside the ranges, where coordinate moves
#'   converge slowly).
#' @param max_passes largest number of passes over all runs from one start.
#' @param grid the points of the grid on which the criterion along a
#'   continuous coordinate is evaluated before a golden-section polish of
#'   the best grid cell (the criterion along a coordinate is a ratio of
#'   polynomials of low degree).
#' @return A list of class \code{"coordinate_control"}.
#' @examples
#' coordinate_control(tolerance = 1e-8)
#' @export
coordinate_control <- function(tolerance = NULL, max_passes = 1000, grid = 33) {
  structure(list(tolerance = if (!is.null(tolerance))
                   check_number(tolerance, "tolerance", 0, 1, upper_open = TRUE),
                 max_passes = check_count(max_passes, "max_passes"),
                 grid = check_count(grid, "grid", lower = 3, upper = 10000)),
            class = "coordinate_control")
}

check_coordinate_control <- function(control) {
  if (!inherits(control, "coordinate_control"))
    stop_arg("control", "must be made by coordinate_control() (or exchange_control()), not ",
             describe(control))
  control
}

space_exact_design <- function(setup, best, scores, restarts, call) {
  space <- setup$space
  runs <- decode_points(space, setup$coding, best$Z)
  X <- model_matrix(setup$model, runs)
  n <- nrow(runs)
  problem <- list(X = X, candidates = runs, model = setup$model)
  design <- new_exact_design(seq_len(n), problem, setup$crit, NULL, call)
  log_det_T <- as.numeric(determinant(setup$im$T, logarithm = TRUE)$modulus)
  to_value <- function(score) switch(setup$crit$name,
                                     D = exp((score - 2 * log_det_T) / setup$im$p) / n,
                                     1 / (n * score))
  design$space <- space
  design$feasible <- all(space_feasible(space, runs))
  design$converged <- best$converged
  design$status <- if (best$converged) "converged: no coordinate move improves the criterion"
                   else "pass limit reached"
  design$exchanges <- best$moves
  design$passes <- best$passes
  design$trace <- to_value(best$trace)
  design$restarts <- restarts
  design$restart_values <- to_value(scores)
  design$control <- c(setup$control, method = "coordinate exchange")
  design$region_note <- setup$region_note
  class(design) <- c("space_exact_design", class(design))
  if (!design$feasible) warning("a run of the design violates the space's constraints", call. = FALSE)
  if (!best$converged)
    warning("the best start stopped at max_passes = ", setup$control$max_passes,
            " before its passes converged", call. = FALSE)
  design
}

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
    ref <- suppressWarnings(do.call(approx_design, c(list(x$model, x$space, crit$name), extra)))
    if (!anyNA(ref$weights) && !is.na(ref$efficiency_bound))
      x$efficiency <- x$value / ref$value * ref$efficiency_bound
  }
  structure(list(design = x, support = x$support, restart_values = x$restart_values),
            class = "summary.exact_design")
}

#' @export
print.space_exact_design <- function(x, ...) {
  cat("Exact ", x$criterion$name, "-optimal design on a factor space of ",
      length(x$space$factors), " factors, ", ncol(x$X), " parameters: ", x$n, " runs\n", sep = "")
  cat("  criterion value: ", format(signif(x$value, 7)), "   ", criterion_label(x$criterion),
      " per run\n", sep = "")
  cat("  search:          ", x$restarts, " start", if (x$restarts > 1) "s", ", ",
      x$exchanges, " coordinate moves in ", x$passes, " passes from the best, ", x$status, "\n",
      sep = "")
  if (!is.na(x$efficiency))
    cat("  efficiency:      at least ", format(signif(x$efficiency, 6)),
        " (against the approximate design on the space, relative to the points its",
        " certificate searched)\n", sep = "")
  if (!is.null(x$region_note)) cat("  I region:        ", x$region_note, "\n", sep = "")
  invisible(x)
}
