# The model structure of a factor space: the coding of its factors, the
# model row of a point as an exact polynomial in the coded factors, the
# moves along one coordinate, random feasible points and the moments of the
# model over the space. Coordinate exchange (exact-coordinate.R) and
# approximate designs on a space (approx-space.R) both build on it.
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
      Z <- fitting_points(coding, E)
      X <- model_matrix(model, decode_fit_points(space, coding, Z))
      C <- qr.coef(qr(monomials_at(E, coding, Z)), X)
      C[is.na(C)] <- 0
      Z2 <- box_points(coding, 50L)
      Phi2 <- monomials_at(E, coding, Z2)
      X2 <- model_matrix(model, decode_fit_points(space, coding, Z2))
      err <- abs(Phi2 %*% C - X2)
      # a column's size from the fitting points too: a term of one level of
      # a categorical factor can be zero at every checking point
      scale <- pmax(apply(abs(Phi2) %*% abs(C) + abs(X2), 2, max), apply(abs(X), 2, max))
      if (all(err <= 1e-9 * rep(pmax(scale, .Machine$double.xmin), each = nrow(err))))
        return(list(E = E, C = C, names = colnames(X), degree = D))
    }
  })
  stop("the model is not a polynomial of degree at most 6 in the factors of the space ",
       "(after coding); coordinate exchange needs polynomial terms: use a grid of the space, ",
       "candidate_grid(space, levels = ...), as the candidates instead", call. = FALSE)
}

# Random points of the box at which the monomials E are linearly
# independent (as they are as functions: with enough points the least
# squares fit is unique). A categorical factor with many levels, or an
# interaction of two, needs more points than twice the monomials to put
# enough of them on every level or pair of levels: draw more until it has.
fitting_points <- function(coding, E) {
  count <- 2L * nrow(E) + 20L
  Z <- box_points(coding, count)
  for (more in 1:10) {
    if (qr(monomials_at(E, coding, Z))$rank == nrow(E)) break
    Z <- rbind(Z, box_points(coding, count))
  }
  Z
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
    batch <- max(100, 4 * count)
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
       " of ", format(50 * max(100, 4 * count), big.mark = ",", scientific = FALSE), " draws): widen the ranges or the constraints",
       call. = FALSE)
}

# ---------------------------------------------------------------------------
# The problem.

coordinate_setup <- function(model, space, criterion, dots, n, control) {
  if (!inherits(model, "formula"))
    stop_arg("model", "must be a model formula, glm_model() or nonlinear_model() for designs ",
             "on a factor space, not ", describe(model))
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
