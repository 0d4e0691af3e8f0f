# print, summary, plot and as.data.frame for approximate designs.

criterion_label <- function(crit) {
  switch(crit$name,
         D = "D (det(M)^(1/p))",
         A = if (is.null(crit$H)) "A (1/trace(M^-1))" else "A (1/trace(H' M^-1 H))",
         I = "I (1/average prediction variance)",
         G = "G (1/max prediction variance)",
         alias = "alias (1 - mean |correlation|)")
}

format_bound <- function(x) {
  if (is.na(x$efficiency_bound))
    return(paste0("not available", if (!is.null(x$bound_note)) paste0(" (", x$bound_note, ")")))
  format(signif(x$efficiency_bound, 7))
}

#' @export
print.approx_design <- function(x, ...) {
  cat("Approximate ", x$criterion$name, "-optimal design on ", nrow(x$X),
      " candidates, ", ncol(x$X), " parameters\n", sep = "")
  cat("  criterion value: ", format(signif(x$value, 7)), "   ", criterion_label(x$criterion), "\n", sep = "")
  cat("  support size:    ", nrow(x$support), "\n", sep = "")
  cat("  efficiency >=    ", format_bound(x), "\n", sep = "")
  cat("  solver status:   ", x$status, " (", x$iterations, " iterations",
      if (x$solves > 1) paste0(", ", x$solves, " solves"), ", ",
      format(signif(sum(x$time), 3)), " s)\n", sep = "")
  if (isTRUE(x$max_violation > 1e-9))
    cat("  largest constraint violation: ", format(signif(x$max_violation, 3)),
        " (relative, '", x$violated, "')\n", sep = "")
  if (is.na(x$optimal)) cat("  solved, not certified\n")
  else if (!x$optimal) cat("  NOT certified optimal\n")
  invisible(x)
}

#' Summary of an approximate design
#'
#' @param object a result of \code{\link{approx_design}}.
#' @param ... not used.
#' @return An object of class \code{"summary.approx_design"}: the support
#'   points with their factor values and weights, the criterion value, the
#'   equivalence-theorem check (the largest value of the sensitivity
#'   function over the candidates against its bound: p for D and G, the
#'   criterion's trace for A and I), the certified lower bound on the
#'   efficiency, the active side constraints and the solver's report.
#' @examples
#' d <- approx_design(~ x + I(x^2), candidate_grid(x = 21))
#' summary(d)
#' @export
summary.approx_design <- function(object, ...) {
  x <- object
  check <- if (!anyNA(x$weights) && x$criterion$name %in% c("D", "A", "I", "G")) {
    sens <- sensitivity(x$X, information_matrix(x), x$criterion)
    if (!is.null(sens)) c(max_sensitivity = max(sens$s), bound = sens$bound)
  }
  structure(list(design = x, support = x$support, check = check,
                 active = x$constraints$active),
            class = "summary.approx_design")
}

#' @export
print.summary.approx_design <- function(x, digits = 6, ...) {
  d <- x$design
  print(d)
  if (length(x$active))
    cat("  side constraints:", paste(x$active, collapse = ", "), "\n")
  if (!is.null(d$cost)) cat("  average cost:    ", format(signif(d$cost, 7)), "\n", sep = "")
  if (!anyNA(d$residuals))
    cat("  residuals:        primal ", format(signif(d$residuals[["primal"]], 3)),
        ", dual ", format(signif(d$residuals[["dual"]], 3)),
        ", gap ", format(signif(d$residuals[["gap"]], 3)), "\n", sep = "")
  if (!is.null(d$rounds))
    cat("  column generation: ", d$rounds, " rounds, working set of ", d$working_set,
        " candidates\n", sep = "")
  if (!is.null(x$check)) {
    what <- if (d$criterion$name %in% c("D", "G")) "variance function" else "sensitivity function"
    cat("\nEquivalence theorem: max ", what, " = ", format(signif(x$check[[1]], digits)),
        " against ", format(signif(x$check[[2]], digits)),
        if (d$criterion$name %in% c("D", "G")) " (= p)" else " (= trace(W M^-1))",
        if (length(x$active)) "; with side constraints the maximum may exceed it", "\n", sep = "")
  }
  cat("\nSupport (", nrow(x$support), " points):\n", sep = "")
  print(x$support, digits = digits, row.names = FALSE)
  invisible(x)
}

#' Data frame of a design
#'
#' @param x a result of \code{\link{approx_design}}.
#' @param row.names,optional not used.
#' @param all \code{TRUE} for every candidate, \code{FALSE} (default) for
#'   the support only.
#' @param ... not used.
#' @return A data frame with the candidate row number, the factor values
#'   and the weight of each point.
#' @examples
#' d <- approx_design(~ x + I(x^2), candidate_grid(x = 21))
#' as.data.frame(d)
#' @export
as.data.frame.approx_design <- function(x, row.names = NULL, optional = FALSE, all = FALSE, ...) {
  all <- check_flag(all, "all")
  if (!all) return(x$support)
  data.frame(row = seq_len(nrow(x$X)), x$candidates, weight = x$weights,
             row.names = NULL, check.names = FALSE)
}

# The candidate columns that a plot shows: the numeric factors that vary.
plotted_factors <- function(candidates) {
  keep <- vapply(candidates, function(v) is.numeric(v) && length(unique(v)) > 1, logical(1))
  names(candidates)[keep]
}

#' Plot an approximate design
#'
#' Two panels: the weights over the candidates (one factor: stems at the
#' factor values; two factors: circles whose area is the weight on the
#' plane of the factors; three or more: a scatterplot matrix of the
#' numeric factors, each circle's area the total weight that projects
#' there; otherwise stems over the candidate number), and
#' the variance (D, G) or sensitivity (A, I) function over the candidates
#' with its bound from the equivalence theorem.
#'
#' @param x a result of \code{\link{approx_design}}.
#' @param ... further graphical parameters for the weights panel (one or
#'   two factors).
#' @return \code{x}, invisibly.
#' @examples
#' d <- approx_design(~ x + I(x^2), candidate_grid(x = 21))
#' plot(d)
#' d3 <- approx_design(~ x1 + x2 + x3, candidate_grid(x1 = 3, x2 = 3, x3 = 3))
#' plot(d3)
#' @export
plot.approx_design <- function(x, ...) {
  if (anyNA(x$weights)) stop("the design has no weights to plot (status \"", x$status, "\")",
                             call. = FALSE)
  sens <- if (x$criterion$name %in% c("D", "A", "I", "G"))
    sensitivity(x$X, information_matrix(x), x$criterion)
  factors <- plotted_factors(x$candidates)
  title <- paste0(x$criterion$name, "-optimal design")
  if (length(factors) >= 3) return(invisible(plot_approx_pairs(x, sens, factors, title)))
  old <- graphics::par(mfrow = c(1, if (is.null(sens)) 1 else 2))
  on.exit(graphics::par(old))
  if (length(factors) == 2) plot_weights_plane(x, factors, title, ...)
  else plot_weight_stems(x, factors, title, ...)
  if (!is.null(sens)) {
    if (length(factors) == 2 && on_full_grid(x$candidates, factors))
      plot_sensitivity_plane(x, sens, factors)
    else plot_sensitivity(x, sens, factors)
  }
  invisible(x)
}

level_spacing <- function(v) {
  u <- sort(unique(v))
  if (length(u) < 2) 1 else min(diff(u))
}

# Three or more factors: the weights as a scatterplot matrix, beside the
# sensitivity over the candidate number.
plot_approx_pairs <- function(x, sens, factors, title) {
  split <- if (is.null(sens)) 1 else 0.6
  rows <- x$support$row
  plot_factor_pairs(x$candidates, rows, x$weights[rows], factors,
                    paste(title, "(circle area: weight)"), fig = c(0, split, 0, 1))
  if (!is.null(sens)) {
    old <- graphics::par(fig = c(split, 1, 0, 1), new = TRUE)
    on.exit(graphics::par(old))
    plot_sensitivity(x, sens, factors)
  }
  x
}

on_full_grid <- function(candidates, factors) {
  a <- candidates[[factors[1]]]
  b <- candidates[[factors[2]]]
  length(unique(a)) * length(unique(b)) == nrow(candidates) && !anyDuplicated(cbind(a, b))
}

plot_weight_stems <- function(x, factors, title, ...) {
  at <- if (length(factors) == 1) x$candidates[[factors]] else seq_along(x$weights)
  graphics::plot(at, x$weights, type = "h", lwd = 2, ylim = c(0, max(x$weights)),
                 xlab = if (length(factors) == 1) factors else "candidate",
                 ylab = "weight", main = title, ...)
  graphics::points(at[x$support$row], x$weights[x$support$row], pch = 19)
}

plot_weights_plane <- function(x, factors, title, ...) {
  a <- x$candidates[[factors[1]]]
  b <- x$candidates[[factors[2]]]
  graphics::plot(a, b, pch = ".", col = "grey60", xlab = factors[1], ylab = factors[2],
                 main = title, asp = 1, ...)
  rows <- x$support$row
  graphics::symbols(a[rows], b[rows], circles = sqrt(x$weights[rows]),
                    inches = 0.25, add = TRUE, bg = "grey80")
}

sensitivity_label <- function(x)
  if (x$criterion$name %in% c("D", "G")) "variance d(x)" else "sensitivity"

# Contours of the sensitivity over the plane of two factors; the bound of
# the equivalence theorem is the thick red contour.
plot_sensitivity_plane <- function(x, sens, factors) {
  a <- x$candidates[[factors[1]]]
  b <- x$candidates[[factors[2]]]
  ua <- sort(unique(a))
  ub <- sort(unique(b))
  z <- matrix(NA_real_, length(ua), length(ub))
  z[cbind(match(a, ua), match(b, ub))] <- sens$s
  graphics::contour(ua, ub, z, xlab = factors[1], ylab = factors[2], asp = 1,
                    main = paste(sensitivity_label(x), "(bound in red)"), col = "grey40")
  graphics::contour(ua, ub, z, levels = sens$bound, add = TRUE, col = "red", lwd = 2,
                    drawlabels = FALSE)
  graphics::points(a[x$support$row], b[x$support$row], pch = 19)
}

plot_sensitivity <- function(x, sens, factors) {
  at <- if (length(factors) == 1) x$candidates[[factors]] else seq_along(sens$s)
  ord <- order(at)
  graphics::plot(at[ord], sens$s[ord], type = if (length(factors) == 1) "l" else "p",
                 pch = 20, cex = 0.5,
                 ylim = c(0, max(sens$s, sens$bound) * 1.05),
                 xlab = if (length(factors) == 1) factors else "candidate",
                 ylab = sensitivity_label(x),
                 main = "Equivalence theorem")
  graphics::abline(h = sens$bound, lty = 2, col = "red")
}

# Scatterplot matrix of three or more factors inside the figure region
# `fig`: each off-diagonal cell shows the candidates (grey) projected on
# two factors and circles whose area is the total size (count or weight)
# of the design points that project there; the diagonal names the factor.
plot_factor_pairs <- function(candidates, rows, size, factors, title, fig = c(0, 1, 0, 1)) {
  k <- length(factors)
  old <- graphics::par(c("fig", "mar", "mgp", "tcl", "cex.axis", "new"))
  on.exit(graphics::par(old))
  graphics::par(fig = fig, mar = c(0, 0, 2, 0), new = FALSE)
  graphics::plot.new()
  graphics::title(main = title)
  top <- fig[3] + (fig[4] - fig[3]) * 0.93
  w <- (fig[2] - fig[1]) / k
  h <- (top - fig[3]) / k
  projected <- function(i, j)
    stats::aggregate(list(size = size), list(a = candidates[[factors[j]]][rows],
                                             b = candidates[[factors[i]]][rows]), sum)
  biggest <- max(unlist(lapply(seq_len(k), function(i)
    lapply(setdiff(seq_len(k), i), function(j) projected(i, j)$size))))
  for (i in seq_len(k)) for (j in seq_len(k)) {
    graphics::par(fig = c(fig[1] + (j - 1) * w, fig[1] + j * w, top - i * h, top - (i - 1) * h),
                  mar = c(1.6, 1.9, 0.2, 0.2), mgp = c(1, 0.25, 0), tcl = -0.2,
                  cex.axis = 0.7, new = TRUE)
    if (i == j) {
      graphics::plot.new()
      graphics::box(col = "grey70")
      graphics::text(0.5, 0.5, factors[i], cex = 1.2, font = 2)
      next
    }
    a <- candidates[[factors[j]]]
    b <- candidates[[factors[i]]]
    pad <- function(v) range(v) + c(-0.1, 0.1) * diff(range(v))
    graphics::plot(pad(a), pad(b), type = "n", xlab = "", ylab = "", axes = FALSE)
    graphics::box(col = "grey70")
    if (i == k) graphics::axis(1)
    if (j == 1) graphics::axis(2, las = 1)
    grid <- unique(cbind(a, b))
    graphics::points(grid[, 1], grid[, 2], pch = ".", col = "grey60")
    at <- projected(i, j)
    # radii in inches: the largest circle fills 0.45 of the spacing of the
    # levels (neighbours do not overlap), within 5% and 10% of the cell
    inch <- graphics::par("pin") / c(diff(graphics::par("usr")[1:2]), diff(graphics::par("usr")[3:4]))
    gap <- min(level_spacing(a) * inch[1], level_spacing(b) * inch[2])
    cell <- min(graphics::par("pin"))
    largest <- max(0.05 * cell, min(0.45 * gap, 0.1 * cell))
    radius <- largest * sqrt(at$size / biggest)
    graphics::symbols(at$a, at$b, circles = radius * diff(graphics::par("usr")[1:2]) /
                        graphics::par("pin")[1], inches = FALSE, add = TRUE,
                      bg = grDevices::adjustcolor("grey40", 0.5), fg = "grey10")
  }
}
