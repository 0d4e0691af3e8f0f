# Optimal approximate designs on a factor space (continuous factors without
# a candidate list): solve on a coarse grid of the space, then add the
# points where the sensitivity function of the current design is largest,
# found by local maximisation from many starts, and solve again, until the
# largest sensitivity found certifies the efficiency goal (the grid
# refinement of the equivalence theorem, as in Fedorov 1972, ch. 2, and
# the adaptive grids of Yang, Biedermann and Tang 2013, JASA 108:1411-1420).
#
# The local maximisation is coordinate ascent of the variance function,
# d(x) = f(x)'M^-1 f(x) for D and f(x)'M^-1 W M^-1 f(x) for A and I, with
# the moves of the coordinate exchange (src/coordinate_exchange.cpp, its
# sensitivity mode): along each continuous coordinate the variance is a
# polynomial, maximised by a grid and a golden-section polish; discrete and
# categorical factors take each value.

space_approx_design <- function(model, space, criterion, dots, constraints, method, control,
                                call) {
  if (!is.null(constraints))
    stop_arg("constraints", "(side constraints on the weights) are not available on a factor ",
             "space; describe the region by the space's own constraints")
  method <- check_string(method, "method", c("auto", "first-order", "interior-point", "conic"))
  control <- check_control(control)
  if (inherits(model, "design_model"))
    return(model_space_approx_design(model, space, criterion, uniform_region(dots, model, space),
                                     method, control, call))
  started <- elapsed_seconds()
  dots <- uniform_region(dots, model, space)
  setup <- coordinate_setup(model, space, criterion, dots, NA_integer_, coordinate_control())
  refuse_singular_on_space(setup$crit)
  crit <- setup$crit
  extra <- switch(crit$name, A = list(H = crit$H), I = list(region = crit$W), list())
  grid <- initial_candidates(setup)
  # each round's candidates are a few hundred to a few thousand points: the
  # interior-point route solves them in a fraction of the first-order
  # algorithm's time
  round_method <- if (method == "auto") "interior-point" else method
  goal <- control$efficiency
  time_left <- function() control$time_limit - (elapsed_seconds() - started)
  r <- refine_on_space(setup, grid, round_solver(model, crit$name, extra, round_method, control),
                       maxima = function(design, cand) sensitivity_maxima(setup, design, cand),
                       polish = function(design, cand, deadline)
                         polish_support(setup, design, cand, deadline),
                       prove = function(design, seconds) space_proof(setup, design, seconds, goal),
                       goal, time_left, max_rounds = 200L)
  design <- r$design
  proof <- r$proof
  # a proof made in the last round is of this design, with the full budget
  if (!anyNA(design$weights) && is.null(proof))
    proof <- space_proof(setup, design, max(min(time_left(), 5), 0.1), goal)
  space_design_result(design, setup, control, proof, r$bound, r$candidates, r$searched, r$rounds,
                      started, call)
}

# One round's solve on the candidates `cand` within `time_limit` seconds.
round_solver <- function(model, criterion, extra, method, control) {
  function(cand, time_limit) {
    ctrl <- control
    ctrl$time_limit <- time_limit
    suppressWarnings(do.call(approx_design, c(list(model, cand, criterion), extra,
                                              list(method = method, control = ctrl))))
  }
}

# The refinement of an approximate design on a space, for every kind of
# model: each round solves on the candidates (`solve_on`), finds the
# maxima of the sensitivity over the space from the design (`maxima`),
# moves the support to its optimum (`polish`) and, where the points
# searched meet the goal, proves the bound over the whole space or finds
# the point that stops the proof (`prove`; NULL where no proof exists, as
# for models whose rows are not polynomials). The candidates of the next
# round are the grid, the support and the points found. It stops at the
# goal, when nothing new is found, at the time limit, after five rounds
# without progress, or at max_rounds.
refine_on_space <- function(setup, grid, solve_on, maxima, polish, prove, goal, time_left,
                            max_rounds) {
  cand <- grid
  rounds <- 0L
  searched <- 0L
  proof <- NULL
  bound <- NA_real_
  best <- -Inf
  stalled <- 0L
  solved <- NULL
  repeat {
    rounds <- rounds + 1L
    solve_started <- elapsed_seconds()
    design <- solve_on(cand, max(time_left(), 1e-3))
    solve_seconds <- elapsed_seconds() - solve_started
    proof <- NULL
    if (anyNA(design$weights)) break
    found <- maxima(design, cand)
    searched <- searched + found$starts
    bound <- found$bound
    if (identical(design$status_code, 1L))
      solved <- list(design = design, bound = bound, candidates = nrow(cand), searched = searched)
    fresh <- new_points(setup, found, cand)
    # the support moved to its optimum joins the next candidates; where the
    # points searched meet the goal, the proof's point is the next
    # candidate instead and the polish would be discarded
    if (bound < goal) {
      moved <- polish(design, cand, elapsed_seconds() + min(time_left(), 5))
      if (!is.null(moved))
        fresh <- unique_rows(rbind(fresh, new_points(setup, list(Z = moved, s = rep(Inf, nrow(moved)),
                                                                 limit = 0), cand)))
    }
    if (bound >= goal || nrow(fresh) == 0) {
      if (is.null(prove)) break
      # the points searched meet the goal: prove it over the whole space, or
      # add the largest point the proof found
      # (2 s: the bound proves the minimum efficiency in a fraction of that;
      # closing the last 1e-6 of a 6-factor constrained space takes most of it)
      proof <- prove(design, min(time_left(), 2))
      if (is.null(proof) || proof$efficiency >= goal || time_left() <= 0) break
      # a bound short of the goal with no point found where the design
      # falls short of it (none above the equivalence theorem's value over
      # the goal): the proof's budget ended, not the design's accuracy, and
      # a new round would only move the design by less than the goal asks
      if (proof$lower <= proof$found$limit * max(1 + 1e-9, 1 / goal)) break
      fresh <- new_points(setup, proof$found, cand)
    }
    # stop at the time limit, when nothing new is found, or when five rounds
    # in a row leave the bound where it was (the solver's own accuracy; the
    # bound is the proven one once the points searched meet the goal)
    current <- if (is.null(proof)) bound else proof$efficiency
    stalled <- if (current > best + 1e-9) 0L else stalled + 1L
    best <- max(best, current)
    if (nrow(fresh) == 0 || time_left() <= 0 || stalled >= 5L || rounds >= max_rounds) break
    # a round with less time left than this round's solve took would
    # return a design cut short in place of the one in hand
    if (time_left() < solve_seconds) break
    # the next candidates: the grid, this design's support and the new
    # points; points that lost their weight are dropped, so that the weight
    # of a support point moving towards its optimum is not split among
    # stale neighbours
    held <- cand[design$weights > 1e-9 * max(design$weights), , drop = FALSE]
    cand <- unique_rows(rbind(grid, held, fresh))
  }
  # a last solve cut short by the time limit: the last design solved is
  # returned instead, with the bound of the points searched for it
  out <- list(design = design, bound = bound, proof = proof, candidates = nrow(cand), searched = searched, rounds = rounds)
  if (!identical(design$status_code, 1L) && !is.null(solved))
    out <- list(design = solved$design, bound = solved$bound, proof = NULL,
                candidates = solved$candidates, searched = solved$searched, rounds = rounds)
  out
}

# The result: the efficiency bound over the whole space where the proof
# holds (optimal TRUE when it reaches min_efficiency), else the bound
# relative to the points searched (optimal NA, or FALSE below the goal).
space_design_result <- function(design, setup, control, proof, searched_bound, candidates,
                                searched, rounds, started, call, unproven = NULL) {
  design$call <- call
  design$space <- setup$space
  design$rounds <- rounds
  design$proven_bound <- if (is.null(proof)) NA_real_ else min(proof$efficiency, 1)
  design$time <- elapsed_seconds() - started
  if (anyNA(design$weights)) {
    design$efficiency_bound <- NA_real_
    design$bound_proven <- FALSE
    design$optimal <- FALSE
    class(design) <- c("space_approx_design", class(design))
    return(design)
  }
  searched_note <- paste0("the largest sensitivity over ", candidates,
                          " candidates and the local maxima of coordinate ascent from ",
                          searched, " starts (", rounds, " round", if (rounds > 1) "s", ")")
  proven <- !is.na(design$proven_bound) && design$proven_bound >= control$min_efficiency
  solved <- design$status_code == 1L
  if (proven) {
    design$efficiency_bound <- design$proven_bound
    design$bound_proven <- TRUE
    design$bound_note <- paste0(
      "over the whole space: p / an upper bound of the sensitivity function proven by its ",
      "Bernstein expansion on ", proof$boxes, " boxes (largest value found ",
      format(signif(proof$lower, 10)), ", bound ", format(signif(proof$upper, 10)), ")")
    design$optimal <- solved
  } else {
    design$efficiency_bound <- min(searched_bound, 1)
    design$bound_proven <- FALSE
    design$bound_note <- paste0(
      "relative to the points searched: ", searched_note,
      if (is.na(design$proven_bound))
        paste0("; ", unproven %||% paste0("no bound over the whole space (too many factors, ",
                                          "or combinations of discrete levels, for the Bernstein bound)"))
      else paste0("; proven over the whole space: ", format(signif(design$proven_bound, 7))))
    design$optimal <- if (solved && design$efficiency_bound >= control$min_efficiency) NA else FALSE
  }
  if (isFALSE(design$optimal))
    warning("the design is not certified optimal over the space: its efficiency bound ",
            if (!proven) "(relative to the points searched) ", "is ",
            signif(design$efficiency_bound, 4), call. = FALSE)
  class(design) <- c("space_approx_design", class(design))
  design
}

# The proof over the whole space: a proven upper bound of the sensitivity
# function (see variance_bound()) and the efficiency bound it gives, with
# the largest point found; NULL where no bound can be had.
space_proof <- function(setup, design, seconds, goal) {
  sm <- sensitivity_matrices(setup, design)
  A <- if (setup$trace) sm$P else sm$Minv
  # the bound is refined until it proves the goal or closes on the maximum
  b <- variance_bound(setup, A, rel_tol = 1e-9, seconds = max(seconds, 0.05),
                      target = sm$limit / goal)
  if (is.null(b)) return(NULL)
  found <- list(Z = b$point, s = b$lower, limit = sm$limit)
  list(efficiency = sm$limit / b$upper, upper = b$upper, lower = b$lower, boxes = b$boxes,
       found = found)
}

unique_rows <- function(points) {
  points <- points[!duplicated(points), , drop = FALSE]
  rownames(points) <- NULL
  points
}

odd_levels <- function(levels) levels + (levels %% 2 == 0)

# The first candidates: a grid of the space with an odd number of levels
# (which keeps the centres of the ranges), or, when that grid would exceed
# 100,000 points, 20,000 random feasible points with their continuous
# coordinates moved to the grid's levels. Mixture lattices are made finer
# until the grid can estimate the model: bounds on the components can leave
# a coarse lattice with too few distinct blends.
initial_candidates <- function(setup) {
  space <- setup$space
  levels <- odd_levels(grid_levels(space, 2000))
  in_mix <- unlist(space$mixtures)
  for (finer in 0:4) {
    points <- grid_candidates(setup, levels, (levels - 1L) * 2L^finer + 1L)
    X <- .Call(coord_rows, encode_points(space, setup$coding, points), setup$native)
    if (!length(in_mix) || qr(X, tol = 1e-9)$rank == setup$im$p) break
  }
  points
}

grid_candidates <- function(setup, levels, mixture_levels) {
  space <- setup$space
  cont <- space$names[vapply(space$factors, function(f) f$type == "continuous", TRUE)]
  per_factor <- stats::setNames(ifelse(cont %in% unlist(space$mixtures), mixture_levels, levels),
                                cont)
  size <- prod(vapply(space$factors, function(f)
    switch(f$type, continuous = levels, discrete = length(f$values), categorical = length(f$levels)), 1))
  if (size <= 1e5) return(space_grid(space, levels = per_factor))
  coding <- setup$coding
  Z <- with_local_seed(13L, random_points(setup, 20000L))
  on_grid <- which(coding$type == "continuous" & !coding$mixture)
  step <- 2 / (levels - 1)
  Z[, on_grid] <- pmin(pmax(round((Z[, on_grid] + 1) / step) * step - 1, -1), 1)
  points <- decode_points(space, coding, Z)
  points <- points[space_feasible(space, points), , drop = FALSE]
  points <- points[!duplicated(points), , drop = FALSE]
  rownames(points) <- NULL
  points
}

# The matrices of the sensitivity function of `design` in the internal
# rows: M^-1, P = M^-1 W M^-1 (A, I) and the value it is held to by the
# equivalence theorem (D: p; A, I: trace(W M^-1)).
sensitivity_matrices <- function(setup, design) {
  im <- setup$im
  M <- information_matrix(design)
  Mt <- crossprod(im$T, M %*% im$T)
  Minv <- inverse_or_null(Mt)
  Minv <- (Minv + t(Minv)) / 2
  P <- if (setup$trace) { Q <- Minv %*% setup$Wt %*% Minv; (Q + t(Q)) / 2 }
  list(Minv = Minv, P = P, limit = if (setup$trace) sum(setup$Wt * Minv) else im$p)
}

# Local maxima of the sensitivity function of `design` over the space,
# from its support points, the 50 candidates of largest sensitivity and 50
# random feasible points; and the efficiency bound from the largest
# sensitivity seen (D: p / max d; A, I: trace(W M^-1) / max of
# x'M^-1 W M^-1 x).
sensitivity_maxima <- function(setup, design, cand) {
  sm <- sensitivity_matrices(setup, design)
  sens <- function(Z) {
    X <- .Call(coord_rows, Z, setup$native)
    if (setup$trace) rowSums((X %*% sm$P) * X) else rowSums((X %*% sm$Minv) * X)
  }
  Zc <- encode_points(setup$space, setup$coding, cand)
  on_grid <- sens(Zc)
  top <- order(on_grid, decreasing = TRUE)[seq_len(min(50L, nrow(Zc)))]
  support <- which(design$weights > 1e-6)
  Z <- rbind(Zc[unique(c(support, top)), , drop = FALSE],
             with_local_seed(11L, random_points(setup, 50L)))
  opts <- c(as.numeric(setup$trace), 1, 1e-12, 33)
  for (pass in 1:200) {
    out <- .Call(coord_pass, Z, setup$native, setup$moves, sm$Minv, sm$P, setup$Wt, opts)
    Z <- out[[1]]
    if (out[[2]] == 0L) break
  }
  s <- sens(Z)
  best <- max(s, on_grid)
  list(Z = Z, s = s, limit = sm$limit, bound = sm$limit / best, starts = nrow(Z))
}

# The points of `found` (coded rows Z with sensitivities s) worth adding
# as candidates: above the equivalence theorem's value, not within 1e-4 (in
# coded units, largest coordinate) of a better point found in the same
# round, and not already a candidate (to 1e-7); in user units.
new_points <- function(setup, found, cand) {
  empty <- cand[0, , drop = FALSE]
  if (is.null(found$Z) || !length(found$s)) return(empty)
  keep <- which(found$s > found$limit * (1 + 1e-9))
  if (!length(keep)) return(empty)
  keep <- keep[order(found$s[keep], decreasing = TRUE)]
  Z <- found$Z[keep, , drop = FALSE]
  chosen <- integer()
  for (i in seq_len(nrow(Z))) {
    if (length(chosen) &&
        min(max_distances(Z[chosen, , drop = FALSE], Z[i, ])) <= 1e-4)
      next
    chosen <- c(chosen, i)
  }
  Z <- Z[chosen, , drop = FALSE]
  key <- function(Z) apply(round(Z, 7), 1, paste, collapse = "|")
  Zc <- encode_points(setup$space, setup$coding, cand)
  Z <- Z[!key(Z) %in% key(Zc), , drop = FALSE]
  if (!nrow(Z)) return(empty)
  points <- decode_points(setup$space, setup$coding, Z)
  points[space_feasible(setup$space, points), , drop = FALSE]
}

# The largest coordinate difference of each row of Z from the point z (a
# column at a time: apply() over rows calls a function per row).
max_distances <- function(Z, z) {
  d <- abs(Z[, 1] - z[1])
  for (j in seq_len(ncol(Z))[-1]) d <- pmax(d, abs(Z[, j] - z[j]))
  d
}

#' @export
print.space_approx_design <- function(x, ...) {
  cat("On a factor space of ", length(x$space$factors), " factors (candidates: a grid refined ",
      "in ", x$rounds, " round", if (x$rounds > 1) "s", ")\n", sep = "")
  # the bound's line says over what it holds
  lines <- utils::capture.output(NextMethod())
  at <- grep("^  efficiency >=", lines)
  if (length(at) && !is.na(x$efficiency_bound))
    lines[at] <- paste0(lines[at], if (isTRUE(x$bound_proven)) "   (proven over the whole space)"
                                   else "   (relative to the points searched)")
  cat(lines, sep = "\n")
  cat("  certificate:     ", x$bound_note %||% "none", "\n", sep = "")
  invisible(x)
}

# Support points moved to their optimum: the criterion of the design is
# optimised jointly over the weights and the positions of its support
# points (quasi-Newton), each point moving within the face of the space it
# lies on (the bounds and constraints active at it stay active; discrete
# and categorical coordinates stay), as in the continuous refinement of
# Fedorov 1972, ch. 2.6, until `deadline` (elapsed seconds). Returns coded
# points, or NULL when nothing moved.
polish_support <- function(setup, design, cand, deadline) {
  red <- reduced_coordinates(setup)
  if (is.null(red) || !length(red$vars)) return(NULL)
  w <- design$weights
  on <- which(w > 1e-7 * max(w))
  Z0 <- encode_points(setup$space, setup$coding, cand[on, , drop = FALSE])
  w <- w[on] / sum(w[on])
  # one point per cluster (coded distance 1e-3): the heaviest, with the cluster's weight
  order_w <- order(w, decreasing = TRUE)
  owner <- integer(length(w))
  for (i in order_w) {
    heads <- which(owner == seq_along(owner))
    near <- heads[max_distances(Z0[heads, , drop = FALSE], Z0[i, ]) < 1e-3]
    owner[i] <- if (length(near)) near[1] else i
  }
  heads <- which(owner == seq_along(owner))
  w <- vapply(heads, function(h) sum(w[owner == h]), 0)
  Z0 <- Z0[heads, , drop = FALSE]
  combo <- if (length(red$others)) {
    apply(Z0[, red$others, drop = FALSE], 1, function(z)
      which.min(colSums(abs(t(red$combos) - z))))
  } else rep(1L, nrow(Z0))
  Y0 <- Z0[, red$vars, drop = FALSE]
  rhs <- reduced_rhs(red)
  k <- length(red$vars)
  bases <- lapply(seq_len(nrow(Y0)), function(i) {
    y <- Y0[i, ]
    active <- rbind(diag(k)[abs(y - red$lo) < 1e-9 | abs(y - red$hi) < 1e-9, , drop = FALSE],
                    if (nrow(red$G)) red$G[abs(drop(red$G %*% y) - rhs[, combo[i]]) < 1e-9, , drop = FALSE])
    if (!nrow(active)) return(diag(k))
    s <- svd(active, nu = 0, nv = k)
    rank <- sum(s$d > 1e-9 * max(s$d))
    if (rank >= k) return(matrix(0, k, 0))
    s$v[, (rank + 1):k, drop = FALSE]
  })
  dims <- vapply(bases, ncol, 0L)
  if (!sum(dims)) return(NULL)
  # the positions' parameters, point by point: column j of `face` holds
  # each point's j-th direction (zero past its face's dimension)
  n_pts <- nrow(Y0)
  slots <- which(row(matrix(0, k, n_pts)) <= rep(dims, each = k))
  face <- lapply(seq_len(max(dims)), function(j)
    matrix(vapply(bases, function(b) if (ncol(b) >= j) b[, j] else numeric(k), numeric(k)),
           n_pts, k, byrow = TRUE))
  unpack <- function(theta) {
    steps <- matrix(0, k, n_pts)
    steps[slots] <- theta[seq_along(slots)]
    Y <- Y0
    for (j in seq_along(face)) Y <- Y + face[[j]] * steps[j, ]
    lw <- theta[-seq_along(slots)]
    list(Y = Y, w = exp(lw - max(lw)) / sum(exp(lw - max(lw))))
  }
  feasible <- function(Y) all(Y >= rep(red$lo, each = nrow(Y)) - 1e-12) &&
    all(Y <= rep(red$hi, each = nrow(Y)) + 1e-12) && all(reduced_feasible(red, Y, rhs, combo))
  # the loss and the gradient are asked for at the same point in turn
  last <- list(theta = NULL)
  state <- function(theta) {
    if (identical(theta, last$theta)) return(last$st)
    last <<- list(theta = theta, st = state_at(theta))
    last$st
  }
  state_at <- function(theta) {
    u <- unpack(theta)
    if (!feasible(u$Y)) return(NULL)
    X <- .Call(coord_rows, reduced_to_full(red, u$Y, combo), setup$native)
    R <- tryCatch(chol(crossprod(X * sqrt(u$w))), error = function(e) NULL)
    if (is.null(R)) return(NULL)
    c(u, list(X = X, R = R))
  }
  loss <- function(theta) {
    st <- state(theta)
    if (is.null(st)) return(1e300)
    if (setup$trace) sum(setup$Wt * chol2inv(st$R)) else -2 * sum(log(diag(st$R)))
  }
  # the gradient: dL/dw_i = -x_i' B x_i and dL/dx_i = -2 w_i B x_i, with
  # B = M^-1 (D) or M^-1 W M^-1 (A, I); through the softmax of the
  # weights and, for the positions, the exact derivatives of the model
  # rows (polynomials in the coded factors) along each point's face
  J <- reduced_jacobian(red)
  rows_d <- row_gradient_structure(setup)
  gradient <- function(theta) {
    st <- state(theta)
    # past the deadline a zero gradient ends the search where it is
    if (is.null(st) || elapsed_seconds() > deadline) return(rep(0, length(theta)))
    Minv <- chol2inv(st$R)
    B <- if (setup$trace) Minv %*% setup$Wt %*% Minv else Minv
    BX <- st$X %*% B
    g_w <- -rowSums(BX * st$X)
    g_l <- st$w * (g_w - sum(st$w * g_w))
    Z <- reduced_to_full(red, st$Y, combo)
    # dL/dy for every point and reduced coordinate, then along each face
    g_y <- -2 * st$w * row_gradient_products(setup, Z, BX, rows_d) %*% J
    g_steps <- matrix(0, k, n_pts)
    for (j in seq_along(face)) g_steps[j, ] <- rowSums(face[[j]] * g_y)
    g_t <- g_steps[slots]
    c(g_t, g_l)
  }
  theta0 <- c(numeric(sum(dims)), log(w))
  start <- loss(theta0)
  out <- tryCatch(stats::optim(theta0, loss, gradient, method = "L-BFGS-B",
                               control = list(maxit = 300, factr = 0, pgtol = 0)),
                  error = function(e) NULL)
  if (is.null(out) || !(out$value < start)) return(NULL)
  reduced_to_full(red, unpack(out$par)$Y, combo)
}

# The derivative of the full coded point with respect to the reduced
# coordinates (without the collapsed cube the map is linear): a free
# mixture component moves its group's last component the other way.
reduced_jacobian <- function(red) {
  J <- matrix(0, red$k_all, length(red$vars))
  J[cbind(red$vars, seq_along(red$vars))] <- 1
  for (g in red$free_groups) {
    free <- match(g[-length(g)], red$vars)
    J[g[length(g)], free] <- -1
  }
  J
}

# The products b_i' d f~(z_i) / d z_v of rows B (one per point) with the
# derivatives of the internal model rows at coded points Z, for every
# factor v (zero for discrete and categorical factors, which do not move):
# the model row is f~(z) = Ct' phi(z) over monomials phi, and
# d phi_m / d z_v = E[m, v] phi_(m - e_v), so that
# b' d f~ / d z_v = sum_m (B Ct')_m E[m, v] phi_(m - e_v)(z).
row_gradient_products <- function(setup, Z, B, structure = row_gradient_structure(setup)) {
  out <- matrix(0, nrow(Z), ncol(Z))
  if (is.null(structure)) return(out)
  terms <- monomials_at(structure$lowered, setup$coding, Z) *
    (B %*% t(setup$im$Ct))[, structure$mono, drop = FALSE] *
    rep(structure$power, each = nrow(Z))
  terms %*% structure$by_var
}

# What row_gradient_products() needs of the model, which stays the same
# through a polish: the pairs (m, v) of a monomial and a continuous factor
# in it, the lowered exponents m - e_v, the exponents E[m, v] and the map
# of the pairs to their factors. NULL when no monomial has a continuous
# factor.
row_gradient_structure <- function(setup) {
  E <- setup$im$E
  cont <- which(setup$coding$type == "continuous")
  at <- which(E[, cont, drop = FALSE] > 0, arr.ind = TRUE)
  if (!nrow(at)) return(NULL)
  mono <- at[, 1]
  var <- cont[at[, 2]]
  lowered <- E[mono, , drop = FALSE]
  lowered[cbind(seq_along(mono), var)] <- lowered[cbind(seq_along(mono), var)] - 1L
  by_var <- matrix(0, length(mono), ncol(E))
  by_var[cbind(seq_along(mono), var)] <- 1
  list(mono = mono, lowered = lowered, power = E[cbind(mono, var)], by_var = by_var)
}

# The refinement on a space reads M^-1 at every round; a singular criterion
# matrix (c-optimality, a subset of the parameters) has its optimum at a
# singular M, which the candidate route of Elfving's program serves.
refuse_singular_on_space <- function(crit) {
  if (!(crit$name %in% c("A", "I")) || positive_definite(crit$W)) return(invisible())
  stop_arg(if (crit$name == "A") "H" else "region",
           "gives a singular criterion matrix (c-optimality or a subset of the parameters), ",
           "which designs on a factor space do not serve; give the candidates as a grid of the ",
           "space instead (e.g. candidate_grid(space, levels = 101)), where it is solved and ",
           "certified by Elfving's program")
}
