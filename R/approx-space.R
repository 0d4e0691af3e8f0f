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
  method <- check_string(method, "method", c("auto", "first-order", "conic"))
  control <- check_control(control)
  setup <- coordinate_setup(model, space, criterion, dots, NA_integer_, coordinate_control())
  crit <- setup$crit
  extra <- switch(crit$name, A = list(H = crit$H), I = list(region = crit$W), list())
  cand <- initial_candidates(setup)
  goal <- control$efficiency
  rounds <- 0L
  searched <- 0L
  repeat {
    rounds <- rounds + 1L
    solve <- function() do.call(approx_design, c(list(model, cand, crit$name), extra,
                                                 list(method = method, control = control)))
    design <- if (rounds < 8) suppressWarnings(solve()) else solve()
    if (anyNA(design$weights)) break
    found <- sensitivity_maxima(setup, design, cand)
    searched <- searched + found$starts
    bound <- found$bound
    fresh <- found$points[!duplicated_points(setup, found$points, cand), , drop = FALSE]
    if (bound >= goal || rounds >= 8 || nrow(fresh) == 0) break
    cand <- rbind(cand, fresh)
  }
  design$call <- call
  design$space <- space
  design$efficiency_bound <- if (anyNA(design$weights)) NA_real_ else min(bound, 1)
  design$bound_note <- paste0(
    "over the space, relative to the points searched: the largest sensitivity over ",
    nrow(cand), " candidates and over the local maxima of coordinate ascent from ",
    searched, " starts (", rounds, " rounds)")
  design$rounds <- rounds
  # The bound holds over the points searched; the sensitivity's maximum over
  # the whole space comes from local ascent, which proves nothing beyond
  # them: a design that meets the goal there is not claimed optimal (NA,
  # with bound_note as the reason), one that does not is not optimal.
  design$optimal <- if (!anyNA(design$weights) && design$status_code == 1L &&
                        design$efficiency_bound >= control$min_efficiency) NA else FALSE
  if (!anyNA(design$weights) && isFALSE(design$optimal))
    warning("the design is not certified optimal over the space: its certified efficiency ",
            "(relative to the points searched) is ", signif(design$efficiency_bound, 4),
            call. = FALSE)
  class(design) <- c("space_approx_design", class(design))
  design
}

odd_levels <- function(levels) levels + (levels %% 2 == 0)

# The first candidates: a grid of the space with an odd number of levels
# (which keeps the centres of the ranges), or, when that grid would exceed
# 100,000 points, 20,000 random feasible points with their continuous
# coordinates moved to the grid's levels.
initial_candidates <- function(setup) {
  space <- setup$space
  levels <- odd_levels(grid_levels(space, 2000))
  size <- prod(vapply(space$factors, function(f)
    switch(f$type, continuous = levels, discrete = length(f$values), categorical = length(f$levels)), 1))
  if (size <= 1e5) return(space_grid(space, levels = levels))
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

# Local maxima of the sensitivity function of `design` over the space,
# from its support points, the 50 candidates of largest sensitivity and 50
# random feasible points; and the efficiency bound from the largest
# sensitivity seen (D: p / max d; A, I: trace(W M^-1) / max of
# x'M^-1 W M^-1 x).
sensitivity_maxima <- function(setup, design, cand) {
  im <- setup$im
  M <- information_matrix(design)
  Mt <- crossprod(im$T, M %*% im$T)
  Minv <- inverse_or_null(Mt)
  Minv <- (Minv + t(Minv)) / 2
  P <- if (setup$trace) { Q <- Minv %*% setup$Wt %*% Minv; (Q + t(Q)) / 2 }
  sens <- function(Z) {
    X <- .Call(coord_rows, Z, setup$native)
    if (setup$trace) rowSums((X %*% P) * X) else rowSums((X %*% Minv) * X)
  }
  Zc <- encode_points(setup$space, setup$coding, cand)
  on_grid <- sens(Zc)
  top <- order(on_grid, decreasing = TRUE)[seq_len(min(50L, nrow(Zc)))]
  support <- which(design$weights > 1e-6)
  Z <- rbind(Zc[unique(c(support, top)), , drop = FALSE],
             with_local_seed(11L, random_points(setup, 50L)))
  opts <- c(as.numeric(setup$trace), 1, 1e-12, 33)
  for (pass in 1:200) {
    out <- .Call(coord_pass, Z, setup$native, setup$moves, Minv, P, setup$Wt, opts)
    Z <- out[[1]]
    if (out[[2]] == 0L) break
  }
  s <- sens(Z)
  limit <- if (setup$trace) sum(setup$Wt * Minv) else im$p
  best <- max(s, on_grid)
  keep <- s > limit * (1 + 1e-9)
  points <- decode_points(setup$space, setup$coding, Z[keep, , drop = FALSE])
  list(points = points, bound = limit / best, starts = nrow(Z))
}

# Which rows of `points` (user units) coincide, to 1e-9 in coded units,
# with a candidate or an earlier row.
duplicated_points <- function(setup, points, cand) {
  if (nrow(points) == 0) return(logical())
  Zp <- round(encode_points(setup$space, setup$coding, points), 9)
  Zc <- round(encode_points(setup$space, setup$coding, cand), 9)
  key <- function(Z) apply(Z, 1, paste, collapse = "|")
  kp <- key(Zp)
  kp %in% key(Zc) | duplicated(kp)
}

#' @export
print.space_approx_design <- function(x, ...) {
  cat("On a factor space of ", length(x$space$factors), " factors (candidates: a grid refined ",
      "in ", x$rounds, " round", if (x$rounds > 1) "s", ")\n", sep = "")
  NextMethod()
  cat("  certificate:     ", x$bound_note, "\n", sep = "")
  invisible(x)
}
