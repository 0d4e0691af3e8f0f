# Proven upper bounds of a variance function over a factor space.
#
# On a factor space the model row is a polynomial, f~(z) = Ct' phi(z), in
# the coded factors (see fit_model_structure()), so a variance function
# d(z) = f~(z)' A f~(z) (A = M^-1 for D and G, M^-1 W M^-1 for A and I) is
# a polynomial too, of degree at most twice the model's in each factor.
# Its largest value over a box is bounded by the largest of its
# coefficients in the tensor Bernstein basis of the box (the range
# enclosing property), and the bound converges to the maximum as the box
# is subdivided (Garloff 1986, "Convergent bounds for the range of
# multivariate polynomials", Interval Mathematics 1985, LNCS 212:37-56;
# Zettler and Garloff 1998, IEEE Trans. Autom. Control 43:425-431).
# A branch and bound over boxes gives a bound that holds over the whole
# space, and the feasible points it evaluates give the largest value found.
#
# Regions: the continuous factors span a box; a mixture group's last
# component is eliminated (x_q = 1 - the others), which turns the simplex
# into a polytope of the other components; the space's linear constraints
# and the mixture bounds are linear inequalities in these coordinates.
# Discrete and categorical factors take each of their values in turn. A box
# that meets no point of the polytope is dropped; one that straddles its
# boundary is bounded whole, which is only looser (never wrong) and
# tightens as it is split.
#
# The Bernstein coefficients come from the values of d at the tensor
# Chebyshev-Lobatto nodes of the box (corners included), through the
# inverse of the Bernstein collocation matrix at those nodes, applied along
# each axis in turn. Rounding is covered by a margin of the norm of these
# inverses times the size of the values.

bernstein_nodes <- function(n) if (n == 0) 0.5 else (1 - cos(pi * (0:n) / n)) / 2

# The map from the values of a degree-n polynomial at bernstein_nodes(n) of
# [0, 1] to its Bernstein coefficients.
bernstein_from_values <- function(n) {
  if (n == 0) return(matrix(1))
  t <- bernstein_nodes(n)
  B <- outer(t, 0:n, function(t, i) choose(n, i) * t^i * (1 - t)^(n - i))
  solve(B)
}

# Bernstein coefficients of nb boxes at once: V holds the values at the
# tensor nodes, one column per box, the first axis varying fastest. Each
# step multiplies along the leading axis and rotates it to the end, so
# after k steps the layout is (box, axis 1, ..., axis k).
bernstein_coefficients <- function(V, maps, n) {
  nb <- ncol(V)
  W <- V
  for (i in seq_along(maps)) W <- t(maps[[i]] %*% matrix(W, n[i] + 1L))
  matrix(W, nb)
}

# The coordinates the bound works in: the continuous factors outside
# mixtures (coded to [-1, 1]) and, for each mixture group, either all but
# its last component (proportions; the simplex is then a polytope of them),
# or, with `collapsed` and where no upper bound or constraint cuts the
# group's simplex, the coordinates u in [0, 1]^(q-1) of the collapsed cube
# (x_1 = u_1, x_2 = (1 - u_1) u_2, ..., x_q = prod (1 - u_j), on the
# simplex above the lower bounds), which cover the simplex by a box, so
# that no box straddles its edges (the variance there rises outwards). Also
# the discrete and categorical factors' combinations of values; the linear
# inequalities G y <= h - C combo; the degree of the variance function in
# each coordinate. NULL when the combinations are too many to take in turn.
reduced_coordinates <- function(setup, collapsed = FALSE, max_combinations = 4096) {
  coding <- setup$coding
  space <- setup$space
  E <- setup$im$E
  k_all <- length(coding$names)
  cont <- which(coding$type == "continuous" & !coding$mixture)
  groups <- lapply(space$mixtures, function(g) match(g, coding$names))
  con <- coded_constraints(space, coding)
  cube <- vapply(groups, function(g) {
    room <- 1 - sum(coding$lo[g])
    collapsed && all(coding$hi[g] >= coding$lo[g] + room - 1e-12) &&
      (!nrow(con$A) || all(con$A[, g] == 0))
  }, TRUE)
  free <- unlist(lapply(groups, function(g) g[-length(g)]))
  vars <- c(cont, free)
  last_of <- c(rep(0L, length(cont)),
               unlist(lapply(groups, function(g) rep(g[length(g)], length(g) - 1L))))
  degree <- c(vapply(cont, function(v) max(E[, v]), 0),
              unlist(lapply(groups, function(g) rep(max(rowSums(E[, g, drop = FALSE])),
                                                    length(g) - 1L))))
  others <- which(coding$type %in% c("discrete", "categorical"))
  values <- lapply(others, function(v) {
    if (coding$type[v] == "categorical") return(seq_len(coding$levels[v]))
    (space$factors[[v]]$values - coding$mid[v]) / coding$half[v]
  })
  if (prod(lengths(values)) > max_combinations) return(NULL)
  combos <- if (length(others)) as.matrix(expand.grid(values, KEEP.OUT.ATTRS = FALSE))
            else matrix(0, 1, 0)
  # inequalities in the coded factors, then x_last = 1 - sum(free)
  Afull <- con$A
  b <- con$b
  for (g in groups[!cube]) {
    q <- length(g)
    lo <- coding$lo[g[q]]
    hi <- coding$hi[g[q]]
    row <- numeric(k_all)
    row[g[-q]] <- 1
    Afull <- rbind(Afull, row, -row)            # sum(free) <= 1 - lo, -sum(free) <= hi - 1
    b <- c(b, 1 - lo, hi - 1)
  }
  G <- Afull[, vars, drop = FALSE]
  for (j in seq_along(vars)) if (last_of[j] > 0) {
    G[, j] <- G[, j] - Afull[, last_of[j]]
  }
  for (g in groups) b <- b - Afull[, g[length(g)]]
  lo <- coding$lo[vars]
  hi <- coding$hi[vars]
  in_cube <- vars %in% unlist(groups[cube])
  lo[in_cube] <- 0
  hi[in_cube] <- 1
  list(vars = vars, free_groups = groups, cube = cube, mix_lo = coding$lo,
       others = others, combos = combos,
       lo = lo, hi = hi, degree = 2L * as.integer(degree),
       G = unname(G), h = unname(b), C = unname(Afull[, others, drop = FALSE]), k_all = k_all)
}

# Full coded points from reduced coordinates Y and combination indices.
reduced_to_full <- function(red, Y, combo) {
  Z <- matrix(0, nrow(Y), red$k_all)
  Z[, red$vars] <- Y
  if (length(red$others)) Z[, red$others] <- red$combos[combo, , drop = FALSE]
  for (i in seq_along(red$free_groups)) {
    g <- red$free_groups[[i]]
    q <- length(g)
    if (red$cube[i]) {
      lo <- red$mix_lo[g]
      room <- 1 - sum(lo)
      rest <- rep(1, nrow(Z))
      for (j in seq_len(q - 1L)) {
        u <- Z[, g[j]]
        Z[, g[j]] <- lo[j] + room * rest * u
        rest <- rest * (1 - u)
      }
      Z[, g[q]] <- lo[q] + room * rest
    } else {
      Z[, g[q]] <- 1 - rowSums(Z[, g[-q], drop = FALSE])
    }
  }
  Z
}

# The right-hand sides h - C combo, one column per combination.
reduced_rhs <- function(red) {
  if (!length(red$h)) return(matrix(0, 0, nrow(red$combos)))
  red$h - red$C %*% t(red$combos)
}

reduced_feasible <- function(red, Y, rhs, CB) {
  if (!nrow(red$G)) return(rep(TRUE, nrow(Y)))
  slack <- tcrossprod(Y, red$G) - t(rhs[, CB, drop = FALSE])
  rowSums(slack > 1e-12) == 0
}

#' @noRd
# The largest value of d(z) = f~(z)' A f~(z) over the space: `upper`, a
# proven bound, and `lower`, the largest value at a feasible point found
# (`point`, in coded units), by branch and bound until upper <= lower
# (1 + rel_tol), or upper <= target (a bound that is good enough), or a
# value above the target is found (it cannot be proven), or `seconds` have
# passed. `known` is a value already attained at a feasible
# point. NULL when the space's discrete and categorical combinations are
# too many, or the tensor coefficients of one box.
variance_bound <- function(setup, A, rel_tol = 1e-8, seconds = 5, known = -Inf,
                           target = -Inf) {
  red <- reduced_coordinates(setup, collapsed = TRUE)
  if (is.null(red)) return(NULL)
  A <- (A + t(A)) / 2
  value_at <- function(Z) {
    X <- .Call(coord_rows, Z, setup$native)
    rowSums((X %*% A) * X)
  }
  rhs <- reduced_rhs(red)
  nc <- nrow(red$combos)
  k <- length(red$vars)
  if (k == 0) {
    Y <- matrix(0, nc, 0)
    ok <- reduced_feasible(red, Y, rhs, seq_len(nc))
    if (!any(ok)) return(NULL)
    Z <- reduced_to_full(red, Y, seq_len(nc))[ok, , drop = FALSE]
    v <- value_at(Z)
    top <- which.max(v)
    margin <- 16 * ncol(A) * .Machine$double.eps * max(abs(v))
    return(list(upper = max(v) + margin, lower = max(v), point = Z[top, , drop = FALSE],
                boxes = 0L, closed = TRUE))
  }
  n <- pmax(red$degree, 1L)
  m <- prod(n + 1L)
  # the tensor coefficients of one box; beyond 1e5 (a quadratic model in
  # more than 7 continuous factors) a box costs too much to subdivide
  if (m > 1e5) return(NULL)
  root <- root_coefficients(red, n, value_at, ncol(A))
  b <- .Call(bernstein_bound, root$coef, root$LO, root$HI, as.integer(n),
             red$G, rhs, root$margin,
             c(known, target, rel_tol, seconds, max_pool_boxes(m)))
  if (b[[4]] == 0) return(NULL)                  # no box meets the space
  best <- known
  point <- NULL
  if (b[[3]] > 0) {
    # the largest value found, recomputed at its point
    Z <- reduced_to_full(red, matrix(b[4 + seq_len(k)], 1), as.integer(b[[3]]))
    v <- value_at(Z)
    if (v > best) { best <- v; point <- Z }
  }
  upper <- max(b[[1]], best)
  list(upper = upper, lower = best, point = point, boxes = as.integer(b[[4]]),
       closed = upper <= best + rel_tol * abs(best))
}

# The pool of boxes the native branch and bound may hold: 256 MB of
# coefficients.
max_pool_boxes <- function(m) max(16, floor(256e6 / (8 * m)))

# The tensor Bernstein coefficients of d on the whole box of each
# combination of discrete values (one column each), from its values at the
# tensor Chebyshev-Lobatto nodes, with their rounding margin: the norm of
# the per-axis maps times the size of the values.
root_coefficients <- function(red, n, value_at, p) {
  nc <- nrow(red$combos)
  m <- prod(n + 1L)
  maps <- lapply(n, bernstein_from_values)
  norm <- prod(vapply(maps, function(T) max(rowSums(abs(T))), 0))
  nodes <- as.matrix(expand.grid(lapply(n, bernstein_nodes), KEEP.OUT.ATTRS = FALSE))
  Y <- rep(1, m) %o% red$lo + nodes * rep(1, m) %o% (red$hi - red$lo)
  V <- vapply(seq_len(nc), function(i) value_at(reduced_to_full(red, Y, rep(i, m))), numeric(m))
  V <- matrix(V, m, nc)
  list(coef = t(bernstein_coefficients(V, maps, n)),
       LO = matrix(rep(red$lo, each = nc), nc), HI = matrix(rep(red$hi, each = nc), nc),
       margin = 16 * (p + sum(n + 1L)) * .Machine$double.eps * norm * apply(abs(V), 2, max))
}

# ---------------------------------------------------------------------------
# The largest prediction variance of a design over a continuous region.

# The polynomial structure of `model` over `space` (see
# fit_model_structure()) with what the native rows and moves need; NULL
# when the model is not a polynomial of bounded degree there.
variance_setup <- function(model, space) {
  coding <- space_coding(space)
  fit <- tryCatch(fit_model_structure(model, space, coding), error = function(e) NULL)
  if (is.null(fit)) return(NULL)
  im <- tryCatch(internal_model(fit, coding), error = function(e) NULL)
  if (is.null(im)) return(NULL)
  setup <- list(space = space, coding = coding, model = model, im = im,
                native = native_model(im, coding))
  setup$moves <- space_moves(space, coding, im)
  setup
}

# The largest value of f(x)' V f(x) over `space`, f the model's columns:
# `upper` a proven bound (NA where the model is not a polynomial
# there), `lower` the largest value found at a point of the space.
space_peak <- function(model, space, V, known = -Inf, seconds = 5) {
  setup <- variance_setup(model, space)
  if (is.null(setup) || setup$im$p != ncol(V)) return(NULL)
  Tinv <- internal_inverse(setup$im$T)
  A <- Tinv %*% V %*% t(Tinv)
  b <- variance_bound(setup, A, rel_tol = 1e-9, seconds = seconds, known = known)
  if (is.null(b)) return(NULL)
  list(upper = b$upper, lower = b$lower, boxes = b$boxes, closed = b$closed)
}

# T^-1 of the internal model's map f~ = f T. T's rows carry the sizes of
# the model's columns (1e8 apart for factors in raw units), so it is
# inverted with its rows scaled to unit size: T^-1 = (D T)^-1 D.
internal_inverse <- function(T) {
  r <- 1 / apply(abs(T), 1, max)
  sweep(solve(T * r), 2, r, "*")
}

# The box spanned by the runs, in the coded units of the evaluation, as a
# factor space: numeric factors over their range, categorical ones over
# their levels. NULL when a factor takes a single value.
runs_box_space <- function(runs, vars, xlev) {
  vars <- intersect(vars, names(runs))
  args <- lapply(vars, function(v) {
    x <- runs[[v]]
    if (is.numeric(x)) return(if (diff(range(x)) > 0) range(x))
    lv <- xlev[[v]] %||% (if (is.factor(x)) levels(x) else sort(unique(as.character(x))))
    if (length(lv) >= 2) lv
  })
  if (!length(vars) || any(vapply(args, is.null, TRUE))) return(NULL)
  do.call(factor_space, stats::setNames(args, vars))
}

# The largest prediction variance over the region of an evaluation, with
# how it was found: over a finite region (candidates, points given) the
# maximum itself; over the runs' box or a factor space, the largest value
# found and an upper bound proven by the Bernstein expansion of the
# polynomial variance function; for a model that is not a polynomial, the
# largest value at the box's corners, the runs and local ascent from the
# best points of the sample (not proven).
region_peak <- function(src, fit, coding, V, pv, runs_pv) {
  finite <- list(lower = max(pv), upper = max(pv), proven = TRUE,
                 note = paste("the largest over the", length(pv), "points of the region"))
  if (is.null(src$model)) return(finite)
  space <- src$space
  if (is.null(space)) {
    if (!grepl("sample", fit$region_note %||% "")) return(finite)
    runs <- apply_coding(src$runs, coding$table)
    space <- runs_box_space(runs, all.vars(src$model), fit$xlev)
    model <- src$model                     # the box is in coded units already
    where <- "the box of the runs"
  } else {
    model <- coded_model(src$model, coding$table)
    where <- "the design's factor space"
  }
  known <- max(c(pv, runs_pv))
  peak <- if (!is.null(space)) space_peak(model, space, V, known)
  if (!is.null(peak))
    return(list(lower = peak$lower, upper = peak$upper, proven = TRUE,
                note = paste0("over ", where, ": an upper bound proven by the Bernstein ",
                              "expansion of the variance function (", peak$boxes, " boxes; ",
                              "largest variance found ", format(signif(peak$lower, 6)),
                              ", bound ", format(signif(peak$upper, 6)), ")")))
  found <- ascend_box(src, fit, coding, V, pv)
  list(lower = max(known, found), upper = NA_real_, proven = FALSE,
       note = paste0("over ", where, ": the largest found at its corners, the runs and by ",
                     "local ascent (not proven)"))
}

# The model on the evaluation's coded factors, written on the user's
# factors: each numeric factor v becomes I((v - mid) / half), so that a
# factor space in the user's units gives the evaluation's columns.
coded_model <- function(model, table) {
  if (is.null(table) || !nrow(table)) return(model)
  swap <- function(e) {
    if (is.name(e)) {
      k <- match(as.character(e), table$factor)
      if (is.na(k)) return(e)
      mid <- (table$low[k] + table$high[k]) / 2
      half <- (table$high[k] - table$low[k]) / 2
      if (!(half > 0)) half <- 1
      return(call("I", call("/", call("(", call("-", e, mid)), half)))
    }
    if (is.call(e)) e[-1] <- lapply(as.list(e[-1]), swap)
    e
  }
  out <- model
  out[[2]] <- swap(model[[2]])
  out
}

# The box's corners, then local ascent (bounded quasi-Newton on the
# numeric factors, categorical ones held) from the ten points of the sample
# with the largest variance; for models that are not polynomials.
ascend_box <- function(src, fit, coding, V, pv) {
  runs <- apply_coding(src$runs, coding$table)
  vars <- intersect(all.vars(src$model), names(runs))
  num <- vars[vapply(runs[vars], is.numeric, TRUE)]
  if (!length(num)) return(-Inf)
  lo <- vapply(runs[num], min, 0)
  hi <- vapply(runs[num], max, 0)
  tt <- stats::delete.response(fit$terms)
  value <- function(x, base) {
    if (!is.null(x)) base[num] <- as.list(x)
    R <- tryCatch(region_matrix(tt, base, fit$xlev, colnames(V)), error = function(e) NULL)
    if (is.null(R)) return(-Inf)
    max(prediction_variance(R, V))
  }
  # the region's rows are this sample (the same fixed seed)
  sample <- apply_coding(box_sample(src$runs, vars, length(pv)), coding$table)
  starts <- sample[order(pv, decreasing = TRUE)[seq_len(min(10L, length(pv)))], , drop = FALSE]
  best <- -Inf
  if (length(num) <= 10) {
    corners <- as.matrix(expand.grid(lapply(num, function(v) c(lo[[v]], hi[[v]]))))
    base <- starts[rep(1L, nrow(corners)), , drop = FALSE]
    base[num] <- as.data.frame(corners)
    best <- value(NULL, base)
  }
  for (i in seq_len(nrow(starts))) {
    base <- starts[i, , drop = FALSE]
    out <- tryCatch(stats::optim(unlist(base[num]), function(x) -value(x, base), method = "L-BFGS-B",
                                 lower = lo, upper = hi), error = function(e) NULL)
    if (!is.null(out)) best <- max(best, -out$value)
  }
  best
}

# ---------------------------------------------------------------------------
# A design made on a factor space is evaluated against that space.

# Moments E[f f'] of the model's columns under the uniform distribution
# over the space: exact over a box (region_moments()) and over a whole
# mixture simplex with continuous process factors (Dirichlet(1, ..., 1)
# moments, E[prod x_i^a_i] = (q - 1)! prod a_i! / (q - 1 + sum a_i)!);
# otherwise the average over a grid of the space (region_moments()).
uniform_moments <- function(setup) {
  space <- setup$space
  coding <- setup$coding
  im <- setup$im
  whole_simplex <- length(space$mixtures) && !nrow(space$constraints$A) &&
    all(coding$lo[coding$mixture] == 0 & coding$hi[coding$mixture] == 1) &&
    all(coding$type[!coding$mixture] == "continuous")
  if (!whole_simplex) {
    Wt <- region_moments(setup)
  } else {
    E <- im$E
    m <- nrow(E)
    G <- matrix(1, m, m)
    for (v in which(!coding$mixture)) {
      k <- outer(E[, v], E[, v], `+`)
      G <- G * ifelse(k %% 2 == 1, 0, 1 / (k + 1))
    }
    for (g in space$mixtures) {
      idx <- match(g, coding$names)
      q <- length(idx)
      S <- matrix(lfactorial(q - 1), m, m)
      total <- matrix(0, m, m)
      for (v in idx) {
        k <- outer(E[, v], E[, v], `+`)
        S <- S + lfactorial(k)
        total <- total + k
      }
      G <- G * exp(S - lfactorial(q - 1 + total))
    }
    Wt <- structure(crossprod(im$Ct, G %*% im$Ct), note = "exact moments of the uniform distribution")
  }
  Tinv <- internal_inverse(im$T)
  structure(t(Tinv) %*% Wt %*% Tinv, note = attr(Wt, "note"))
}

# I per run over the space (one over n times the average prediction
# variance, trace(V Mu)) and the relative efficiencies against the
# approximate design on the space: D, A, I as (own value / reference value)
# times the reference's efficiency bound, a lower bound of the true
# relative efficiency; G, whose approximate optimum has largest variance
# p per run (Kiefer and Wolfowitz 1960), equals its per-run figure.
space_efficiencies <- function(src, coding, Vm, n, per_run, relative) {
  model <- coded_model(src$model, coding$table)
  setup <- variance_setup(model, src$space)
  if (is.null(setup) || setup$im$p != ncol(Vm)) return(NULL)
  Mu <- uniform_moments(setup)
  per_run[["I"]] <- 1 / (n * sum(Vm * Mu))
  value <- rep(NA_real_, 4)
  note <- rep("not computed (relative = FALSE)", 4)
  if (relative) {
    M_run <- solve(n * Vm)
    M_run <- (M_run + t(M_run)) / 2
    for (i in 1:3) {
      crit <- c("D", "A", "I")[i]
      extra <- if (crit == "I") list(region = Mu) else list()
      ref <- tryCatch(suppressWarnings(do.call(approx_design, c(list(model, src$space, crit), extra))),
                      error = function(e) NULL)
      if (is.null(ref) || anyNA(ref$weights) || is.na(ref$efficiency_bound)) {
        note[i] <- "the approximate design on the space could not be computed"
        next
      }
      own <- values_of_matrix(M_run, ref$criterion)[["value"]]
      value[i] <- min(1, own / ref$value * ref$efficiency_bound)
      note[i] <- paste0("against the approximate design on the space, times its efficiency ",
                        "bound ", format(signif(ref$efficiency_bound, 6)),
                        if (isTRUE(ref$bound_proven)) " (proven)" else " (relative to the points searched)")
    }
    value[4] <- per_run[["G"]]
    note[4] <- "the G-optimal approximate design has largest variance p per run"
  }
  list(per_run = per_run, value = value, note = note,
       region_note = paste0("the design's factor space (I: ", attr(Mu, "note"), ")"))
}
