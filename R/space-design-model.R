# GLMs and nonlinear models (glm_model(), nonlinear_model()) on a factor
# space, at a single guess of the parameters (locally optimal designs,
# Chernoff 1953). Their rows of information, sqrt(lambda(eta)) f(x) for a
# GLM and the gradient of the mean for a nonlinear model, are not
# polynomials in the factors, so neither the exact one-dimensional maxima
# of the coordinate exchange of a linear model (exact-coordinate.R) nor the
# Bernstein bound of the sensitivity function over the space
# (space-bounds.R) apply. Here, in R:
#
# - exact designs: coordinate exchange (Meyer and Nachtsheim 1995,
#   Technometrics 37:60-69), each coordinate searched on a grid of its
#   feasible range refined by nested grids around the best grid points and
#   around the current value; "converged" says that no move among the
#   points so checked improves the criterion;
# - approximate designs: the grid refinement of approx-space.R (Fedorov
#   1972, ch. 2; Yang, Biedermann and Tang 2013, JASA 108:1411-1420), with
#   the sensitivity function maximised by the same line searches, the
#   support polished jointly in positions and weights on boxes, and a
#   certificate relative to the points searched only.
#
# Several rows of parameter values with prior weights pi_k (pseudo-Bayesian
# D and A, Chaloner and Verdinelli 1995, sec. 2.3) run on the same
# searches with the criterion averaged over the rows: the exchange scores
# sum_k pi_k log det M_k (D) or sum_k pi_k trace M_k^-1 (A), each move by
# the rank-two update of every M_k^-1; the refinement solves the averaged
# criterion on its candidates by the robust route (model-bayes.R) and adds
# the maxima of the averaged sensitivity sum_k pi_k r_k'B_k r_k, whose
# equivalence theorem gives the bound relative to the points searched.
# Standardized maximin D approximate designs run on the same refinement
# (model-maximin-space.R): each row standardized against its own locally
# D-optimal design found on the space, the maxima of d_lambda added, the
# bound relative to the points searched. Their exact designs are refused
# on a space (the exchange would score the smallest efficiency against
# references no search certifies).

# ---------------------------------------------------------------------------
# The problem.

model_space_setup <- function(model, space, criterion, dots, n, control, fun) {
  K <- nrow(model$values)
  maximin <- K > 1 && model$combine == "maximin"
  if (maximin && fun == "exact_design")
    stop_arg("model", "has ", K, " rows of parameter values combined by \"maximin\": ",
             "standardized maximin exact designs are not available on a factor space; ",
             "round the approximate design, round_design(approx_design(model, space), n), ",
             "or pass a grid of the space as the candidates, e.g. ",
             "exact_design(model, candidate_grid(space, levels = 21), n = ...)")
  if (K > 1) {
    given <- names(dots)[!vapply(dots, is.null, TRUE)]
    if (length(given))
      stop_arg(given[1], "is not used by a ",
               if (maximin) "standardized maximin design (its criterion is D)"
               else "pseudo-Bayesian design (its criteria are the averaged D and plain A)",
               "; leave it out")
  }
  check_model_on_space(model, space)
  coding <- space_coding(space)
  setup <- list(space = space, coding = coding, model = model, n = n, control = control,
                moves = model_space_moves(space, coding), K = K,
                # (maximin: the measure on the rows, set by each round)
                prior = if (maximin) rep(1 / K, K) else if (K > 1) model$weights else 1)
  # the rows at random feasible points: the parameters' number and names,
  # the columns' scale (the search works on rows of unit size, so that
  # columns at 1e-8 and 1e8 do not spoil the inverse) and, for a nonlinear
  # model, the check of deriv()'s gradient against central differences
  Zs <- with_local_seed(7L, random_points(setup, 60L))
  points <- decode_points(space, coding, Zs)
  R <- do.call(rbind, lapply(seq_len(K), function(k) model_rows_at(model, points, k, check = TRUE)))
  scale <- sqrt(colMeans(R^2))
  scale[!is.finite(scale) | scale == 0] <- 1
  setup$scale <- scale
  setup$p <- ncol(R)
  setup$fast <- glm_polynomial_rows(model, space, coding)
  crit_name <- check_string(criterion, "criterion", criteria)
  if (maximin && crit_name != "D")
    stop_arg("criterion", "must be \"D\" for a standardized maximin design, not \"",
             crit_name, "\"")
  if (K > 1 && !crit_name %in% c("D", "A"))
    stop_arg("criterion", "must be \"D\" or \"A\" for a pseudo-Bayesian design, not \"",
             crit_name, "\"")
  if (!crit_name %in% c("D", "A", "I"))
    stop_arg("criterion", "must be \"D\", \"A\" or \"I\" for designs on a factor space, not \"",
             crit_name, "\"")
  if (crit_name == "I" && is.null(dots$region))
    stop_arg("region", "(the p x p moment matrix of the rows of information over the region) ",
             "must be given for the I criterion of a GLM or nonlinear model on a factor space: ",
             "its rows depend on the guess, so no default region is taken")
  crit <- criterion_setup(crit_name, dots, R, fun)
  setup$crit <- crit
  setup$trace <- crit$name != "D"
  if (setup$trace) {
    Wt <- crit$W / outer(scale, scale)
    setup$Wt <- (Wt + t(Wt)) / 2
  }
  setup$control$tolerance <- control$tolerance %||% if (setup$trace) 1e-8 else 1e-10
  setup
}

# The model's factors must be factors of the space (or numbers in the
# formula's environment); a nonlinear mean takes numbers only.
check_model_on_space <- function(model, space) {
  vars <- if (inherits(model, "glm_model")) all.vars(model$formula) else model$factors
  env <- environment(model$formula) %||% globalenv()
  lacking <- vars[!vars %in% space$names & !vapply(vars, exists, TRUE, envir = env)]
  if (length(lacking))
    stop_arg("model", "uses ", paste0("'", lacking, "'", collapse = ", "),
             ", which ", if (length(lacking) > 1) "are not factors" else "is not a factor",
             " of the space")
  if (inherits(model, "nonlinear_model")) {
    cat_used <- vars[vars %in% space$names & vapply(vars, function(v) {
      f <- space$factors[[match(v, space$names)]]
      !is.null(f) && f$type == "categorical"
    }, TRUE)]
    if (length(cat_used))
      stop_arg("model", "uses the categorical factor '", cat_used[1], "', which a nonlinear ",
               "mean cannot take (it needs numbers); code it as a discrete numeric factor")
  }
  invisible()
}

# The moves of one run: a continuous factor along its range (direction e_j),
# a pair of mixture components along x_i + t, x_j - t, a discrete factor
# over its values, a categorical factor over its levels. type, var1 (0-based)
# and values are laid out as random_points() reads them.
model_space_moves <- function(space, coding) {
  k <- length(coding$names)
  type <- integer()
  var1 <- integer()
  values <- list()
  dir <- list()
  add <- function(t, v, vals = NULL, d = NULL) {
    type <<- c(type, t)
    var1 <<- c(var1, v - 1L)
    values[length(type)] <<- list(vals)
    dir[length(type)] <<- list(d)
  }
  unit <- function(j) replace(numeric(k), j, 1)
  for (j in seq_along(space$factors)) {
    f <- space$factors[[j]]
    if (coding$mixture[j]) next
    switch(f$type,
           continuous = add(0L, j, d = unit(j)),
           discrete = add(1L, j, vals = (f$values - coding$mid[j]) / coding$half[j]),
           categorical = add(2L, j, vals = seq_along(f$levels)))
  }
  for (g in space$mixtures) {
    idx <- match(g, space$names)
    for (a in seq_along(idx)) for (b in seq_along(idx))
      if (a < b) add(0L, idx[a], d = unit(idx[a]) - unit(idx[b]))
  }
  con <- coded_constraints(space, coding)
  list(type = type, var1 = var1, values = values, dir = dir, A = con$A, b = con$b)
}

# For a GLM whose linear predictor is a polynomial in the coded factors (up
# to degree 6), its model rows by the native monomial evaluation of the
# coordinate exchange of linear models (space-model.R), f = f~ T^-1: the
# searches evaluate rows at many points, and model.matrix() costs about a
# millisecond a call. NULL for other models (model.matrix() is used).
# What is reported (the converged pass, the bound) is computed from
# model.matrix() rows.
glm_polynomial_rows <- function(model, space, coding) {
  if (!inherits(model, "glm_model")) return(NULL)
  fit <- tryCatch(fit_model_structure(model$formula, space, coding), error = function(e) NULL)
  if (is.null(fit)) return(NULL)
  im <- tryCatch(internal_model(fit, coding), error = function(e) NULL)
  if (is.null(im)) return(NULL)
  B <- align_parameters(model$values, fit$names, "coefficients")
  list(native = native_model(im, coding), Tinv = solve(im$T), B = B)
}

# The rows of information at coded points, in the search's unit scale. A
# nonlinear model's gradient is taken as it is: at a single point it may
# vanish in a parameter (Michaelis-Menten at x = 0), which is no error.
# exact = TRUE: from model.matrix() (GLM) even where the fast rows exist.
# A list of one such matrix per row of parameter values, the factors' part
# of a GLM's rows computed once for all of them.
space_rows_all <- function(setup, Z, exact = FALSE, draws = seq_len(setup$K)) {
  if (!exact && !is.null(setup$fast)) {
    F <- .Call(coord_rows, Z, setup$fast$native) %*% setup$fast$Tinv
    unit <- rep(setup$scale, each = nrow(F))
    return(lapply(draws, function(k) {
      lambda <- glm_weights(setup$model$family, drop(F %*% setup$fast$B[k, ]))
      F * (sqrt(lambda) / unit)
    }))
  }
  points <- decode_points(setup$space, setup$coding, Z)
  lapply(draws, function(k) {
    R <- if (inherits(setup$model, "glm_model")) glm_rows(setup$model, points, k)
         else check_model_values(nonlinear_eval(setup$model, points, setup$model$values[k, ])$gradient,
                                 "formula")
    R / rep(setup$scale, each = nrow(R))
  })
}

# The states of the rows of every row of parameter values (a list Rs) and
# the score averaged with the prior's weights (one row: its own score);
# NULL when any information matrix is singular.
model_space_state <- function(setup, Rs) {
  parts <- lapply(Rs, function(R) rows_state(setup, R))
  if (any(vapply(parts, is.null, TRUE))) return(NULL)
  list(parts = parts, score = sum(setup$prior * vapply(parts, `[[`, 0, "score")))
}

# ---------------------------------------------------------------------------
# One-dimensional searches shared by the exchange and the sensitivity
# ascent.

# Along direction d from each row of Z0 (L lines), t in [tlo, thi]: the
# values of value_of() (larger is better) on a grid of `grid` points and at
# t = 0, then nested grids of 101 points around the three best local maxima
# of the grid and around t = 0, each zoom keeping the two cells around its
# best point (width / 50 per zoom: from two grid cells, 1e-2 of the range,
# to 3.2e-11 of it after five zooms). Every zoom of every line is one
# evaluation of the rows, whose cost is mostly per call. Returns the best t
# and value of each line and the value at t = 0.
line_maxima <- function(Z0, d, tlo, thi, value_of, grid = 201L, zooms = 5L) {
  L <- nrow(Z0)
  steps <- (seq_len(grid) - 1) / (grid - 1)
  T <- cbind(tlo + outer(thi - tlo, steps), 0)
  V <- matrix(value_of(points_along(Z0, d, T)), L)
  V[!is.finite(V)] <- -Inf
  best_t <- T[cbind(seq_len(L), max.col(V, ties.method = "first"))]
  best_v <- apply(V, 1, max)
  h <- (thi - tlo) / (grid - 1)
  brackets <- lapply(seq_len(L), function(l) {
    g <- V[l, seq_len(grid)]
    left <- c(-Inf, g[-grid])
    right <- c(g[-1], -Inf)
    peaks <- which(g >= left & g >= right & is.finite(g))
    peaks <- peaks[order(g[peaks], decreasing = TRUE)][seq_len(min(3L, length(peaks)))]
    a <- c(T[l, pmax(peaks - 1L, 1L)], max(tlo[l], -h[l]))
    b <- c(T[l, pmin(peaks + 1L, grid)], min(thi[l], h[l]))
    cbind(line = l, a = a, b = b)
  })
  B <- do.call(rbind, brackets)
  fine <- (0:100) / 100
  for (z in seq_len(zooms)) {
    TB <- B[, "a"] + outer(B[, "b"] - B[, "a"], fine)
    VB <- matrix(value_of(points_along(Z0[B[, "line"], , drop = FALSE], d, TB)), nrow(B))
    VB[!is.finite(VB)] <- -Inf
    k <- max.col(VB, ties.method = "first")
    vk <- VB[cbind(seq_len(nrow(B)), k)]
    tk <- TB[cbind(seq_len(nrow(B)), k)]
    for (r in which(vk > best_v[B[, "line"]])) {
      l <- B[r, "line"]
      if (vk[r] > best_v[l]) { best_v[l] <- vk[r]; best_t[l] <- tk[r] }
    }
    B[, "a"] <- TB[cbind(seq_len(nrow(B)), pmax(k - 1L, 1L))]
    B[, "b"] <- TB[cbind(seq_len(nrow(B)), pmin(k + 1L, 101L))]
  }
  list(t = best_t, value = best_v, value0 = V[, grid + 1L])
}

# The points Z0[l, ] + T[l, j] d, line by line (rows l fastest).
points_along <- function(Z0, d, T) {
  L <- nrow(Z0)
  m <- ncol(T)
  Z0[rep(seq_len(L), m), , drop = FALSE] + as.vector(T) %o% d
}

# The feasible interval of t for z + t d: the box of the coded factors and
# the space's constraints A z <= b (t = 0 always in it: rounding at a
# boundary does not shut a run in).
feasible_interval <- function(setup, z, d) {
  lo <- -Inf
  hi <- Inf
  on <- which(d != 0)
  room_lo <- (setup$coding$lo[on] - z[on]) / d[on]
  room_hi <- (setup$coding$hi[on] - z[on]) / d[on]
  lo <- max(lo, pmin(room_lo, room_hi))
  hi <- min(hi, pmax(room_lo, room_hi))
  A <- setup$moves$A
  if (nrow(A)) {
    ad <- drop(A %*% d)
    slack <- setup$moves$b - drop(A %*% z)
    up <- ad > 1e-14
    down <- ad < -1e-14
    if (any(up)) hi <- min(hi, slack[up] / ad[up])
    if (any(down)) lo <- max(lo, slack[down] / ad[down])
  }
  c(min(lo, 0), max(hi, 0))
}

# The values of a discrete or categorical move that keep the point feasible.
feasible_values <- function(setup, z, m) {
  v <- setup$moves$var1[m] + 1L
  vals <- setup$moves$values[[m]]
  A <- setup$moves$A
  if (!nrow(A) || setup$moves$type[m] == 2L) return(vals)
  ok <- vapply(vals, function(x) {
    z[v] <- x
    all(drop(A %*% z) <= setup$moves$b + 1e-12)
  }, TRUE)
  vals[ok | vals == z[v]]
}

# ---------------------------------------------------------------------------
# exact_design() of a GLM or nonlinear model on a space.

model_coordinate_design <- function(model, space, n, criterion, dots, restarts, control, call) {
  setup <- model_space_setup(model, space, criterion, dots, n, control, "exact_design")
  if (n < setup$p)
    stop_arg("n", "must be at least the number of parameters p = ", setup$p,
             " (fewer runs cannot estimate the model), not ", n)
  check_memory(n, "n", 8 * as.numeric(n) * (8 * length(setup$coding$names) + 3 * setup$p + 10))
  check_memory(restarts, "restarts", 16 * as.numeric(restarts))
  runs <- run_starts(restarts, function(r, progress) model_coordinate_run(setup, r, progress),
                     label = "coordinate-exchange starts")
  scores <- vapply(runs, function(x) x$score, 0)
  best <- runs[[if (setup$trace) which.min(scores) else which.max(scores)]]
  model_space_exact_design(setup, best, scores, restarts, call)
}

# A random feasible start of n runs whose information is nonsingular.
model_space_start <- function(setup) {
  for (attempt in 1:20) {
    Z <- random_points(setup, setup$n)
    Rs <- space_rows_all(setup, Z)
    if (all(vapply(Rs, function(R) qr(R, tol = 1e-9)$rank, 0L) == setup$p)) return(Z)
  }
  stop("no start of ", setup$n, " runs with a nonsingular information matrix was found ",
       "among random points of the space: the model may not be estimable over the space ",
       "at this guess", call. = FALSE)
}

# One start: passes over every run and every move until a pass moves
# nothing (converged) or the pass limit. Each move is searched from the
# inverse computed afresh from the current runs, and made only when the
# criterion computed afresh from the moved runs improves by more than the
# tolerance (relative: of the determinant for D, of the trace for A, I).
model_coordinate_run <- function(setup, r, progress = NULL) {
  Z <- model_space_start(setup)
  R <- space_rows_all(setup, Z)
  st <- model_space_state(setup, R)
  trace <- st$score
  moves <- 0L
  converged <- FALSE
  passes <- 0L
  for (pass in seq_len(setup$control$max_passes)) {
    passes <- pass
    moved <- 0L
    for (i in seq_len(setup$n)) for (m in seq_along(setup$moves$type)) {
      step <- best_run_move(setup, Z, R, st, i, m)
      if (is.null(step)) next
      R2 <- R
      for (k in seq_along(R2)) R2[[k]][i, ] <- step$r[[k]]
      st2 <- model_space_state(setup, R2)
      if (is.null(st2) || !improves(setup, st$score, st2$score)) next
      Z[i, ] <- step$z
      R <- R2
      st <- st2
      moved <- moved + 1L
    }
    trace <- c(trace, st$score)
    if (!is.null(progress))
      progress(amount = 0, message = sprintf("start %d, pass %d: %d moves", r, pass, moved))
    if (moved == 0L && is.null(setup$fast)) { converged <- TRUE; break }
    if (moved == 0L) {
      # the pass that is to be reported as converged runs on the rows of
      # model.matrix() (the fast rows agree with them to rounding)
      setup$fast <- NULL
      R <- space_rows_all(setup, Z)
      st <- model_space_state(setup, R)
    }
    moves <- moves + moved
  }
  list(Z = Z, score = st$score, trace = trace, moves = moves, passes = passes,
       converged = converged)
}

improves <- function(setup, old, new) {
  tol <- setup$control$tolerance
  if (setup$trace) new < old * (1 - tol) else new > old + log1p(tol)
}

# The best point for run i along move m among the points checked, or NULL
# when none improves the criterion by more than the tolerance. The change
# of the criterion when row f_i gives way to f comes from the rank-two
# update of M^-1 (Fedorov 1972, ch. 3): det M' / det M = (1 + a)(1 - c) +
# b^2 with a = f'M^-1 f, b = f'M^-1 f_i, c = f_i'M^-1 f_i; and
# trace(W M'^-1) = trace(W M^-1) - ((c - 1) alpha - 2 b beta + (1 + a) gamma)
# / ((1 + a)(c - 1) - b^2) with alpha, beta, gamma the same forms in P.
# With several rows of parameter values, each M_k is updated so and the
# changes averaged: D by the prior's geometric mean of the determinant
# ratios, A by the change of sum_k pi_k trace M_k^-1 relative to it.
best_run_move <- function(setup, Z, R, st, i, m) {
  change_of <- function(k) {
    sk <- st$parts[[k]]
    fi <- R[[k]][i, ]
    Mf <- drop(sk$Minv %*% fi)
    c0 <- sum(fi * Mf)
    if (setup$trace) {
      Pf <- drop(sk$P %*% fi)
      g0 <- sum(fi * Pf)
    }
    function(F) {
      a <- rowSums((F %*% sk$Minv) * F)
      b <- drop(F %*% Mf)
      ratio <- (1 + a) * (1 - c0) + b^2
      if (!setup$trace) return(ratio)
      alpha <- rowSums((F %*% sk$P) * F)
      beta <- drop(F %*% Pf)
      new <- sk$score - ((c0 - 1) * alpha - 2 * b * beta + (1 + a) * g0) / (-ratio)
      ifelse(ratio > 1e-12 & new > 0, new, NaN)
    }
  }
  changes <- lapply(seq_along(R), change_of)
  gain_of_rows <- function(Fs) {
    if (length(Fs) == 1L) {
      x <- changes[[1]](Fs[[1]])
      if (!setup$trace) return(ifelse(x > 0, x - 1, -Inf))
      return(ifelse(is.nan(x), -Inf, (st$score - x) / st$score))
    }
    X <- vapply(seq_along(Fs), function(k) changes[[k]](Fs[[k]]), numeric(nrow(Fs[[1]])))
    X <- matrix(X, nrow(Fs[[1]]))
    if (!setup$trace) {
      ok <- apply(X > 0, 1, all)
      X[!ok, ] <- 1
      return(ifelse(ok, expm1(drop(log(X) %*% setup$prior)), -Inf))
    }
    new <- drop(X %*% setup$prior)
    ifelse(is.nan(new), -Inf, (st$score - new) / st$score)
  }
  value_of <- function(Zp) gain_of_rows(space_rows_all(setup, Zp))
  z <- Z[i, ]
  if (setup$moves$type[m] == 0L) {
    d <- setup$moves$dir[[m]]
    range <- feasible_interval(setup, z, d)
    if (range[2] - range[1] <= 0) return(NULL)
    out <- line_maxima(matrix(z, 1), d, range[1], range[2], value_of)
    if (!(out$value > setup$control$tolerance) || out$t == 0) return(NULL)
    znew <- z + out$t * d
  } else {
    v <- setup$moves$var1[m] + 1L
    vals <- feasible_values(setup, z, m)
    vals <- vals[vals != z[v]]
    if (!length(vals)) return(NULL)
    Zp <- matrix(z, length(vals), length(z), byrow = TRUE)
    Zp[, v] <- vals
    g <- value_of(Zp)
    k <- which.max(g)
    if (!(g[k] > setup$control$tolerance)) return(NULL)
    znew <- Zp[k, ]
  }
  list(z = znew, r = lapply(space_rows_all(setup, matrix(znew, 1)), function(r) r[1, ]))
}

model_space_exact_design <- function(setup, best, scores, restarts, call) {
  runs <- decode_points(setup$space, setup$coding, best$Z)
  n <- nrow(runs)
  p <- setup$p
  log_scale <- 2 * sum(log(setup$scale))
  to_value <- function(score) if (setup$trace) 1 / (n * score) else exp((score + log_scale) / p) / n
  design <- coordinate_result(setup, runs, model_rows_at(setup$model, runs, 1L, check = FALSE),
                              best, scores, restarts, to_value, model_converged_status(setup),
                              "coordinate exchange (grid and local refinement)", call)
  if (setup$K > 1) design <- robust_space_exact(design, setup)
  warn_coordinate_end(design, setup, best)
  design
}

# A pseudo-Bayesian exact design on a space: judged, as a rounded robust
# design is (model-robust-exact.R), by its averaged criterion computed
# afresh from its runs with the model's own rows; its information matrix
# (that of every exact design) is the one at the first row of values.
robust_space_exact <- function(design, setup) {
  design$criterion <- list(name = setup$crit$name, code = criterion_code[[setup$crit$name]],
                           W = NULL, H = NULL, robust = "average")
  values <- robust_values(design)
  design$value <- values[["value"]]
  design$loss <- values[["loss"]]
  design$efficiency <- NA_real_
  class(design) <- c("space_exact_design", "robust_exact_design",
                     setdiff(class(design), "space_exact_design"))
  design
}

# What a converged search of a GLM or nonlinear model checked: the last
# pass, from inverses computed afresh, found no move among these points
# that improves the criterion by more than the tolerance. It is not an
# exact maximum along each coordinate.
model_converged_status <- function(setup)
  paste0("converged: no coordinate move among the points checked improves the ",
         if (setup$K > 1) "pseudo-Bayesian " , "criterion by ",
         "more than ", format(setup$control$tolerance), " (relative, ",
         if (setup$K > 1 && setup$trace) "of the prior's mean of the traces"
         else if (setup$K > 1) "of the prior's geometric mean of the determinants"
         else if (setup$trace) "of the trace" else "of the determinant", "); points checked: ",
         "201 grid points along each continuous coordinate's feasible range, refined by ",
         "nested grids (to 1e-10 of the range) around the three best grid maxima and the ",
         "current value; every value of a discrete or categorical factor")

# ---------------------------------------------------------------------------
# approx_design() of a GLM or nonlinear model on a space.

model_space_approx_design <- function(model, space, criterion, dots, method, control, call) {
  started <- elapsed_seconds()
  setup <- model_space_setup(model, space, criterion, dots, NA_integer_, coordinate_control(),
                             "approx_design")
  crit <- setup$crit
  refuse_singular_on_space(crit)
  robust <- setup$K > 1
  if (robust && model$combine == "maximin")
    return(maximin_space_design(model, space, setup, method, control, call, started))
  if (robust && !method %in% c("auto", "first-order"))
    stop_arg("method", "must be \"auto\" or \"first-order\" for a pseudo-Bayesian design, not \"",
             method, "\"")
  extra <- if (robust) list()
           else switch(crit$name, A = list(H = crit$H), I = list(region = crit$W), list())
  grid <- model_space_grid(setup)
  # a pseudo-Bayesian design is solved on each round's candidates by the
  # working-set barrier of model-bayes.R, certified over those candidates
  round_method <- if (method == "auto" && !robust) "interior-point" else method
  # (no proof over the whole space: the rows are not polynomials)
  r <- refine_on_space(setup, grid, round_solver(model, crit$name, extra, round_method, control),
                       maxima = function(design, cand) model_sensitivity_maxima(setup, design, cand),
                       polish = function(design, cand, deadline)
                         model_polish_support(setup, design, cand, deadline),
                       prove = NULL, control$efficiency,
                       time_left = function() control$time_limit - (elapsed_seconds() - started),
                       max_rounds = 100L)
  space_design_result(r$design, setup, control, NULL, r$bound, r$candidates, r$searched,
                      r$rounds, started, call,
                      unproven = paste0("no bound over the whole space (the rows of a ",
                                        if (inherits(model, "glm_model")) "GLM" else "nonlinear model",
                                        " are not polynomials in the factors, which the ",
                                        "Bernstein bound needs)"))
}

# The first candidates: an odd grid of the space (as for a linear model),
# its mixture lattices made finer until the rows span the parameters.
model_space_grid <- function(setup) {
  space <- setup$space
  levels <- odd_levels(grid_levels(space, 2000))
  for (finer in 0:4) {
    points <- grid_candidates(setup, levels, (levels - 1L) * 2L^finer + 1L)
    Rs <- space_rows_all(setup, encode_points(space, setup$coding, points))
    if (all(vapply(Rs, function(R) qr(R, tol = 1e-9)$rank, 0L) == setup$p)) return(points)
  }
  stop("a grid of the space cannot estimate the model at this guess (the rows of ",
       "information have rank below ", setup$p, ")", call. = FALSE)
}

# The sensitivity function d(x) = r(x)'B r(x) (B = M^-1 for D, M^-1 W M^-1
# for A and I) of `design` in the search's unit rows, and its limit (p, or
# trace(W M^-1)).
model_sensitivity <- function(setup, design) {
  M <- information_matrix(design) / outer(setup$scale, setup$scale)
  Minv <- inverse_or_null(M)
  Minv <- (Minv + t(Minv)) / 2
  B <- if (setup$trace) Minv %*% setup$Wt %*% Minv else Minv
  list(B = (B + t(B)) / 2, limit = if (setup$trace) sum(setup$Wt * Minv) else setup$p)
}

# The averaged sensitivity of a pseudo-Bayesian design (weights on the
# candidates cand): d(x) = sum_k pi_k r_k(x)'B_k r_k(x), B_k = M_k^-1 (D)
# or M_k^-1 W M_k^-1 (A), with M_k from the model's own rows; its level is
# p (D) or sum_k pi_k trace(W M_k^-1) (A) (Chaloner and Verdinelli 1995,
# sec. 2.3; the bounds of averaged_certificate()).
robust_sensitivity <- function(setup, design, cand) {
  w <- design$weights
  on <- which(w > 0)
  Rs <- space_rows_all(setup, encode_points(setup$space, setup$coding, cand[on, , drop = FALSE]),
                       exact = TRUE)
  Bs <- list()
  level <- 0
  for (k in seq_len(setup$K)) {
    Minv <- inverse_or_null(crossprod(Rs[[k]] * sqrt(w[on])))
    if (is.null(Minv)) return(NULL)
    Minv <- (Minv + t(Minv)) / 2
    B <- if (setup$trace) Minv %*% setup$Wt %*% Minv else Minv
    Bs[[k]] <- (B + t(B)) / 2
    level <- level + setup$prior[k] * if (setup$trace) sum(setup$Wt * Minv) else setup$p
  }
  list(Bs = Bs, limit = level)
}

# The efficiency bound of the largest sensitivity `top` found: p / top for
# one row of values; for several, the averaged equivalence theorem's
# exp(-(top - p) / p) (D) or 2 - top / level (A).
sensitivity_bound <- function(setup, top, limit) {
  if (setup$K == 1) return(limit / top)
  if (setup$trace) max(0, min(1, 2 - top / limit)) else exp(-max(top - setup$p, 0) / setup$p)
}

# Local maxima of the sensitivity function by coordinate ascent (the line
# searches of the exchange, all starts at once) from the support points,
# the 20 candidates of largest sensitivity and 20 random feasible points;
# the efficiency bound from the largest value seen (grid and maxima).
model_sensitivity_maxima <- function(setup, design, cand) {
  sm <- if (setup$K > 1) robust_sensitivity(setup, design, cand) else model_sensitivity(setup, design)
  if (is.null(sm$Bs)) sm$Bs <- list(sm$B)
  prior <- setup$prior
  sens_of <- function(Rs) {
    out <- 0
    for (k in seq_along(Rs)) out <- out + prior[k] * rowSums((Rs[[k]] %*% sm$Bs[[k]]) * Rs[[k]])
    out
  }
  sens <- function(Z) sens_of(space_rows_all(setup, Z))
  Zc <- encode_points(setup$space, setup$coding, cand)
  on_grid <- sens(Zc)
  top <- order(on_grid, decreasing = TRUE)[seq_len(min(20L, nrow(Zc)))]
  support <- which(design$weights > 1e-6 * max(design$weights))
  Z <- rbind(Zc[unique(c(support, top)), , drop = FALSE],
             with_local_seed(11L, random_points(setup, 20L)))
  s <- sens(Z)
  exact_sens <- function(Z) sens_of(space_rows_all(setup, Z, exact = TRUE))
  for (pass in 1:50) {
    moved <- FALSE
    for (m in seq_along(setup$moves$type)) {
      step <- ascend_move(setup, Z, s, m, sens)
      if (any(step$moved)) moved <- TRUE
      Z <- step$Z
      s <- step$s
    }
    if (!moved) break
  }
  # the values reported, from the rows of model.matrix()
  if (!is.null(setup$fast)) {
    s <- exact_sens(Z)
    on_grid <- exact_sens(Zc)
  }
  list(Z = Z, s = s, limit = sm$limit, bound = sensitivity_bound(setup, max(s, on_grid), sm$limit),
       top = max(s, on_grid), starts = nrow(Z))
}

# One move of every start, kept where it raises the sensitivity by more
# than 1e-12 (relative).
ascend_move <- function(setup, Z, s, m, sens) {
  moved <- rep(FALSE, nrow(Z))
  if (setup$moves$type[m] == 0L) {
    d <- setup$moves$dir[[m]]
    ranges <- vapply(seq_len(nrow(Z)), function(l) feasible_interval(setup, Z[l, ], d), numeric(2))
    open <- which(ranges[2, ] > ranges[1, ])
    if (!length(open)) return(list(Z = Z, s = s, moved = moved))
    out <- line_maxima(Z[open, , drop = FALSE], d, ranges[1, open], ranges[2, open], sens)
    up <- out$value > s[open] * (1 + 1e-12) & out$t != 0
    l <- open[up]
    Z[l, ] <- Z[l, , drop = FALSE] + outer(out$t[up], d)
    s[l] <- out$value[up]
    moved[l] <- TRUE
  } else {
    # every start at every feasible value, in one evaluation
    v <- setup$moves$var1[m] + 1L
    vals <- lapply(seq_len(nrow(Z)), function(l) feasible_values(setup, Z[l, ], m))
    owner <- rep(seq_len(nrow(Z)), lengths(vals))
    Zp <- Z[owner, , drop = FALSE]
    Zp[, v] <- unlist(vals)
    g <- sens(Zp)
    for (l in seq_len(nrow(Z))) {
      at <- which(owner == l)
      k <- at[which.max(g[at])]
      if (length(k) && g[k] > s[l] * (1 + 1e-12)) {
        Z[l, ] <- Zp[k, ]
        s[l] <- g[k]
        moved[l] <- TRUE
      }
    }
  }
  list(Z = Z, s = s, moved = moved)
}

# The support moved jointly with its weights to a local optimum of the
# criterion (the continuous refinement of Fedorov 1972, ch. 2.6), by
# L-BFGS-B with the positions of the continuous factors kept in their
# ranges; on a box only (with mixtures or constraints the candidates are
# refined by the rounds alone). Each point's coordinates at an end of their
# range stay there. The derivatives of the rows in the positions are
# central differences (step 1e-6 of the coded range). Returns coded points,
# or NULL when nothing moved.
model_polish_support <- function(setup, design, cand, deadline) {
  space <- setup$space
  if (length(space$mixtures) || nrow(setup$moves$A)) return(NULL)
  cont <- which(setup$coding$type == "continuous")
  if (!length(cont)) return(NULL)
  w <- design$weights
  on <- which(w > 1e-7 * max(w))
  Z0 <- encode_points(space, setup$coding, cand[on, , drop = FALSE])
  w <- w[on] / sum(w[on])
  free <- which(abs(Z0[, cont, drop = FALSE]) < 1 - 1e-9)   # indices into the n x |cont| block
  if (!length(free)) return(NULL)
  at <- arrayInd(free, c(nrow(Z0), length(cont)))
  place <- cbind(at[, 1], cont[at[, 2]])
  h <- 1e-6
  unpack <- function(theta) {
    Z <- Z0
    Z[place] <- theta[seq_len(nrow(place))]
    lw <- theta[-seq_len(nrow(place))]
    list(Z = Z, w = exp(lw - max(lw)) / sum(exp(lw - max(lw))))
  }
  # (several rows of parameter values: the prior's average of the losses
  # and of their gradients)
  prior <- setup$prior
  last <- list(theta = NULL)
  state <- function(theta) {
    if (identical(theta, last$theta)) return(last$st)
    u <- unpack(theta)
    Rs <- tryCatch(space_rows_all(setup, u$Z), error = function(e) NULL)
    Rcs <- if (!is.null(Rs)) lapply(Rs, function(R)
      tryCatch(chol(crossprod(R * sqrt(u$w))), error = function(e) NULL))
    ok <- !is.null(Rcs) && !any(vapply(Rcs, is.null, TRUE))
    last <<- list(theta = theta, st = if (ok) c(u, list(Rs = Rs, Rcs = Rcs)))
    last$st
  }
  loss <- function(theta) {
    st <- state(theta)
    if (is.null(st)) return(1e300)
    sum(prior * vapply(st$Rcs, function(Rc)
      if (setup$trace) sum(setup$Wt * chol2inv(Rc)) else -2 * sum(log(diag(Rc))), 0))
  }
  gradient <- function(theta) {
    st <- state(theta)
    if (is.null(st) || elapsed_seconds() > deadline) return(rep(0, length(theta)))
    # d r_i / d z_(i, v) by central differences, all free coordinates in one call
    np <- nrow(place)
    Zu <- st$Z[place[, 1], , drop = FALSE]
    Zd <- Zu
    Zu[cbind(seq_len(np), place[, 2])] <- Zu[cbind(seq_len(np), place[, 2])] + h
    Zd[cbind(seq_len(np), place[, 2])] <- Zd[cbind(seq_len(np), place[, 2])] - h
    Ruds <- space_rows_all(setup, rbind(Zu, Zd))
    g_w <- 0
    g_t <- 0
    for (k in seq_along(st$Rs)) {
      Minv <- chol2inv(st$Rcs[[k]])
      B <- if (setup$trace) Minv %*% setup$Wt %*% Minv else Minv
      BR <- st$Rs[[k]] %*% B
      g_w <- g_w - prior[k] * rowSums(BR * st$Rs[[k]])
      Rud <- Ruds[[k]]
      dR <- (Rud[seq_len(np), , drop = FALSE] - Rud[np + seq_len(np), , drop = FALSE]) / (2 * h)
      g_t <- g_t - prior[k] * 2 * st$w[place[, 1]] * rowSums(dR * BR[place[, 1], , drop = FALSE])
    }
    g_l <- st$w * (g_w - sum(st$w * g_w))
    c(g_t, g_l)
  }
  theta0 <- c(Z0[place], log(w))
  start <- loss(theta0)
  bounds <- c(rep(-1 + h, nrow(place)), rep(-Inf, length(w)))
  out <- tryCatch(stats::optim(theta0, loss, gradient, method = "L-BFGS-B",
                               lower = bounds, upper = -bounds,
                               control = list(maxit = 300, factr = 0, pgtol = 0)),
                  error = function(e) NULL)
  if (is.null(out) || !(out$value < start)) return(NULL)
  unpack(out$par)$Z
}
