# print, summary, plot and as.data.frame for exact designs.

describe_runs <- function(x) {
  paste0(x$n, " runs", if (!is.null(x$n_fixed) && x$n_fixed > 0)
           paste0(" (", x$n_fixed, " fixed, ", x$n_new, " new)"),
         " at ", nrow(x$support), " distinct points",
         if (!is.null(x$groups)) paste0(" in ", length(unique(x$design$group)), " groups (eta = ",
                                         format(x$groups$eta), ")"),
         describe_layout(x))
}

# Blocks and whole plots of a design, in words.
describe_layout <- function(x) {
  kind <- x$layout$kind
  if (is.null(kind) || kind == "none") return("")
  count <- length(unique(x$design[[x$layout$column]]))
  if (kind == "blocks")
    return(paste0(" in ", count, " blocks (", x$block_effects, " block effects",
                  if (!is.null(x$eta)) paste0(", eta = ", format(x$eta)), ")"))
  paste0(" in ", count, " whole plots (hard to change: ",
         paste(x$layout$hard_to_change, collapse = ", "), "; eta = ", format(x$eta), ")")
}

# One line per block or whole plot: its label, the plot's hard-to-change
# setting and the candidate rows of its runs (* marks fixed runs, ? a fixed
# run away from the candidates); at most `most` lines.
print_units <- function(x, most = 12L) {
  column <- x$layout$column
  if (is.null(column)) return(invisible())
  runs <- x$design
  units <- unique(runs[[column]])
  for (u in utils::head(units, most)) {
    members <- runs[runs[[column]] == u, , drop = FALSE]
    shown <- ifelse(is.na(members$row), "?", as.character(members$row))
    if (!is.null(members$fixed)) shown <- paste0(shown, ifelse(members$fixed, "*", ""))
    setting <- if (!is.null(x$layout$hard_to_change))
      paste0(" (", paste(x$layout$hard_to_change, "=",
                         vapply(members[1, x$layout$hard_to_change, drop = FALSE], format, ""),
                         collapse = ", "), ")")
    cat("  ", sub("_", " ", column), " ", u, setting, ": rows ", paste(shown, collapse = " "), "\n",
        sep = "")
  }
  if (length(units) > most)
    cat("  ... ", length(units) - most, " more (as.data.frame() gives every run)\n", sep = "")
}

# The variance components a design with blocks, whole plots or groups
# assumes, in words; NULL for independent runs.
variance_components <- function(x) {
  if (!is.null(x$block_effects) && x$block_effects == "fixed")
    return(paste0("fixed block effects: one parameter per block beyond the first ",
                  "(effects summing to zero; the intercept is the average block's level)"))
  if (is.null(x$eta)) return(NULL)
  unit <- random_unit(x)
  paste0("random ", unit, " effects: ", unit, " variance / error variance = eta = ",
         format(x$eta))
}

random_unit <- function(x)
  switch(x$layout$kind %||% "groups", blocks = "block", `split-plot` = "whole-plot", "group")

# The model rows of every run of a design (fixed runs included).
design_runs_matrix <- function(x) x$run_X %||% x$X[x$design$row, , drop = FALSE]

# The criterion value of the design's information (block or plot effects
# eliminated, see reported_information) against that of the same runs
# analysed as independent runs without blocks or plots. Both cover the
# model's p parameters; eliminating effects only removes information
# (X'(I - P_C)X and X'V^-1 X are below X'X), so the figure is at most 1.
unblocked_efficiency <- function(x) {
  if (is.null(x$eta) && is.null(x$block_effects)) return(NULL)
  if (!x$criterion$name %in% c("D", "A", "I", "G")) return(NA_real_)
  plain <- values_of_matrix(crossprod(design_runs_matrix(x)) / x$n, x$criterion,
                            x$X)[["value"]]
  if (!(plain > 0)) return(NA_real_)
  values_of_matrix(x$information / x$n, x$criterion, x$X)[["value"]] / plain
}

# What a structured design's information holds, in words (NULL for
# independent runs): the definition its value and efficiencies use.
information_basis <- function(x) {
  if (identical(x$block_effects, "fixed"))
    return("fixed block effects summing to zero eliminated, intercept at the average block")
  if (is.null(x$eta)) return(NULL)
  paste0("GLS information with random ", random_unit(x), " effects, eta = ", format(x$eta))
}

# The reference of the printed efficiency, in words.
efficiency_reference <- function(x) {
  if (identical(x$status, "rounded")) return("against the approximate design it rounds")
  basis <- information_basis(x)
  if (is.null(basis)) return("against the optimal approximate design")
  paste0("against the optimal approximate design of independent runs; ", basis)
}

#' @export
print.exact_design <- function(x, ...) {
  cat("Exact ", x$criterion$name, "-optimal design on ", nrow(x$X), " candidates, ",
      ncol(x$X), " parameters: ", describe_runs(x), "\n", sep = "")
  cat("  criterion value: ", format(signif(x$value, 7)), "   ", criterion_label(x$criterion),
      " per run\n", sep = "")
  if (!is.na(x$efficiency))
    cat("  efficiency:      ", format(signif(x$efficiency, 6)),
        " (", efficiency_reference(x), ")\n", sep = "")
  print_units(x)
  if (x$status == "rounded") {
    cat("  rounded from an approximate design\n")
  } else {
    cat("  search:          ", x$restarts, " start", if (x$restarts > 1) "s", ", ",
        x$exchanges, " exchanges from the best (", x$control$method, "), ", x$status, "\n",
        sep = "")
  }
  invisible(x)
}

#' Summary of an exact design
#'
#' @param object a result of \code{\link{exact_design}} or
#'   \code{\link{round_design}}.
#' @param efficiency compute the efficiency relative to the optimal
#'   approximate design when the design does not carry it (D, A, I and G;
#'   this solves the approximate problem once).
#' @param ... not used.
#' @return An object of class \code{"summary.exact_design"}: the design,
#'   its efficiency, the final criterion values of the starts and the
#'   distinct runs with their counts. For designs in blocks, whole plots or
#'   groups also \code{variance_components} (the block or plot effects
#'   assumed, in words) and \code{unblocked_efficiency}: the criterion
#'   value of the design against that of the same runs analysed as
#'   independent runs without blocks (\code{NA} for alias).
#'
#'   \strong{Efficiency of designs in blocks, whole plots or groups.} The
#'   information of such a design is that of the model's p parameters with
#'   the block or plot effects eliminated: with fixed blocks, block effects
#'   that sum to zero over the blocks (the intercept is the level of the
#'   average block), \eqn{X'(I - P_C)X} for the sum-to-zero block columns
#'   C; with random blocks, whole plots or groups, the generalised least
#'   squares information \eqn{X'V^{-1}X}, \eqn{V = I + \eta Z Z'}. This is
#'   the information \code{\link{evaluate_design}} uses. The efficiency
#'   compares it, per run, with the optimal approximate design of
#'   independent runs (no blocks or plots) on the same candidates: no
#'   design with the structure has more information, so the figure is at
#'   most 1 and is also a lower bound on the efficiency against the best
#'   design with the same structure. The textbook 2^4 design in two blocks
#'   that confounds the four-factor interaction has D-efficiency 1 for the
#'   model with all two-factor interactions.
#' @examples
#' d <- exact_design(~ x + I(x^2), candidate_grid(x = 21), n = 4, restarts = 2)
#' summary(d)
#' @export
summary.exact_design <- function(object, efficiency = TRUE, ...) {
  efficiency <- check_flag(efficiency, "efficiency")
  x <- object
  if (efficiency && is.na(x$efficiency) && x$criterion$name %in% c("D", "A", "I", "G") &&
      x$value > 0)
    x$efficiency <- efficiency(x)  # the function: R skips the flag when it looks up a call
  structure(list(design = x, support = x$support, restart_values = x$restart_values,
                 unblocked_efficiency = unblocked_efficiency(x),
                 variance_components = variance_components(x)),
            class = "summary.exact_design")
}

#' @export
print.summary.exact_design <- function(x, digits = 6, ...) {
  d <- x$design
  print(d)
  if (!is.null(d$groups))
    cat("  (for runs in groups, the efficiency compares with independent runs)\n")
  if (length(x$restart_values) > 1) {
    r <- range(x$restart_values)
    cat("  starts ended between ", format(signif(r[1], digits)), " and ",
        format(signif(r[2], digits)),
        if (identical(d$block_effects, "fixed") && d$criterion$name != "D")
          " (the search's values: intercept at the first block's level)", "\n", sep = "")
  }
  if (!is.null(x$variance_components))
    cat("  variance components assumed: ", x$variance_components, "\n", sep = "")
  if (!is.null(x$unblocked_efficiency))
    cat("  efficiency against the same runs without blocks or plots: ",
        format(signif(x$unblocked_efficiency, digits)), "\n", sep = "")
  if (!is.null(d$layout$column) || isTRUE(d$n_fixed > 0)) {
    cat("\nRuns (", d$n, ", in order of ", d$layout$column %||% "the design", "):\n", sep = "")
    print(d$design, digits = digits, row.names = FALSE)
    return(invisible(x))
  }
  cat("\nRuns (", nrow(x$support), " distinct points):\n", sep = "")
  print(x$support, digits = digits, row.names = FALSE)
  invisible(x)
}

#' Data frame of an exact design
#'
#' @param x a result of \code{\link{exact_design}} or
#'   \code{\link{round_design}}.
#' @param row.names,optional not used.
#' @param distinct \code{FALSE} (default) for one row per run, \code{TRUE}
#'   for one row per distinct point with its count.
#' @param randomize \code{TRUE} for the runs in a random run order within
#'   the restrictions of the design: the runs of a block stay together (the
#'   blocks in their order, the runs within each in random order), whole
#'   plots stay together (the plots in random order, the runs within each
#'   in random order), fixed runs (already made) stay first in their order.
#'   The order comes from R's random number generator: \code{set.seed()}
#'   first gives the same order again. A column \code{run} numbers the
#'   runs in that order.
#' @param ... not used.
#' @return A data frame with the candidate row number and the factor values
#'   of each run (and its group, block or whole plot, and whether it is a
#'   fixed run), or of each distinct point with its count.
#' @examples
#' d <- exact_design(~ x + I(x^2), candidate_grid(x = 21), n = 4, restarts = 2)
#' as.data.frame(d)
#' # a two-level screening design in two blocks, in a randomised run order
#' set.seed(3)
#' b <- exact_design(~ x1 + x2 + x3 + x4, candidate_grid(x1 = 2, x2 = 2, x3 = 2, x4 = 2),
#'                   n = 8, blocks = 2, restarts = 3)
#' as.data.frame(b, randomize = TRUE)
#' @export
as.data.frame.exact_design <- function(x, row.names = NULL, optional = FALSE,
                                       distinct = FALSE, randomize = FALSE, ...) {
  distinct <- check_flag(distinct, "distinct")
  randomize <- check_flag(randomize, "randomize")
  if (distinct && randomize) stop_arg("randomize", "applies to runs, not to distinct points")
  if (distinct) return(x$support)
  if (!randomize) return(x$design)
  runs <- x$design[randomized_order(x), , drop = FALSE]
  rownames(runs) <- NULL
  cbind(run = seq_len(nrow(runs)), runs)
}

# A random run order within the restrictions: fixed runs first as they
# are; blocks in their order, whole plots (and groups) in random order;
# the runs of each in random order.
randomized_order <- function(x) {
  runs <- x$design
  fixed <- if (is.null(runs$fixed)) rep(FALSE, nrow(runs)) else runs$fixed
  column <- x$layout$column %||% if (!is.null(x$groups)) "group"
  unit <- if (is.null(column)) rep(1L, nrow(runs)) else match(runs[[column]], unique(runs[[column]]))
  units <- unique(unit[!fixed])
  if (!identical(column, "block")) units <- units[sample.int(length(units))]
  within <- lapply(units, function(u) {
    members <- which(unit == u & !fixed)
    members[sample.int(length(members))]
  })
  c(which(fixed), unlist(within))
}

#' Plot an exact design
#'
#' Two panels: the runs over the candidates (one factor: stems of the
#' counts at the factor values; two: circles whose area is the count on
#' the plane of the factors; three or more: a scatterplot matrix of the
#' numeric factors, each circle's area the number of runs that project
#' there; otherwise stems over the candidate number; for designs in blocks,
#' whole plots or groups: every run as a point on the plane of the first
#' two numeric factors, coloured by its block, plot or group, fixed runs
#' as triangles), and the criterion value after each exchange of the best
#' start.
#'
#' @param x a result of \code{\link{exact_design}} or
#'   \code{\link{round_design}}.
#' @param ... further graphical parameters for the runs panel (one or two
#'   factors).
#' @return \code{x}, invisibly.
#' @examples
#' d <- exact_design(~ x + I(x^2), candidate_grid(x = 21), n = 4, restarts = 2)
#' plot(d)
#' # runs coloured by whole plot: x1 hard to change, 4 plots of 3 runs
#' set.seed(1)
#' s <- exact_design(~ x1 + x2 + I(x2^2) + x1:x2, candidate_grid(x1 = 3, x2 = 5), n = 12,
#'                   whole_plots = 4, hard_to_change = "x1", restarts = 3)
#' plot(s)
#' d3 <- exact_design(~ x1 + x2 + x3, candidate_grid(x1 = 3, x2 = 3, x3 = 3), n = 6,
#'                    restarts = 2)
#' plot(d3)
#' @export
plot.exact_design <- function(x, ...) {
  searched <- length(x$trace) > 1
  factors <- plotted_factors(x$candidates)
  column <- x$layout$column %||% if (!is.null(x$groups)) "group"
  if (is.null(column) && length(factors) >= 3) return(invisible(plot_exact_pairs(x, searched)))
  old <- graphics::par(mfrow = c(1, if (searched) 2 else 1))
  on.exit(graphics::par(old))
  # The runs drawn as the weights n_k / n of an approximate design.
  shown <- list(weights = tabulate(x$rows, nrow(x$X)) / x$n, support = x$support,
                candidates = x$candidates)
  title <- paste0(x$n, "-run ", x$criterion$name, "-optimal design")
  if (!is.null(column) && length(factors) >= 1)
    plot_runs_by_unit(x, factors, column, title, ...)
  else if (length(factors) >= 2) plot_weights_plane(shown, factors[1:2], title, ...)
  else plot_weight_stems(shown, factors, title, ...)
  if (searched)
    graphics::plot(seq_along(x$trace) - 1, x$trace, type = "s", xlab = "exchange",
                   ylab = paste(x$criterion$name, "value"), main = "Exchanges of the best start")
  invisible(x)
}

# The runs on the plane of the first two numeric factors (or along the
# first against the run), coloured by block, whole plot or group; runs at
# one point are spread a little around it so that every run shows.
plot_runs_by_unit <- function(x, factors, column, title, ...) {
  runs <- x$design
  unit <- match(runs[[column]], unique(runs[[column]]))
  colours <- grDevices::hcl.colors(max(unit), "Dark 3")
  a <- runs[[factors[1]]]
  b <- if (length(factors) >= 2) runs[[factors[2]]] else seq_len(nrow(runs))
  spread <- function(v) 0.02 * diff(range(v, finite = TRUE)) + 1e-12
  key <- paste(a, b)
  k <- stats::ave(seq_along(key), key, FUN = seq_along) - 1
  angle <- 2 * pi * k / pmax(1, stats::ave(k, key, FUN = length))
  ring <- k > 0
  pch <- if (is.null(runs$fixed)) 19 else ifelse(runs$fixed, 17, 19)
  graphics::plot(a + ring * spread(a) * cos(angle), b + ring * spread(b) * sin(angle),
                 col = colours[unit], pch = pch, xlab = factors[1],
                 ylab = if (length(factors) >= 2) factors[2] else "run", main = title, ...)
  graphics::legend("topright", legend = paste(column, unique(runs[[column]])), col = colours,
                   pch = 19, cex = 0.7, bg = "white")
}

# Three or more factors: the runs as a scatterplot matrix (circle area:
# count), beside the criterion after each exchange.
plot_exact_pairs <- function(x, searched) {
  split <- if (searched) 0.62 else 1
  plot_factor_pairs(x$candidates, x$support$row, x$support$count, plotted_factors(x$candidates),
                    paste0(x$n, "-run ", x$criterion$name, "-optimal design (circle area: runs)"),
                    fig = c(0, split, 0, 1))
  if (searched) {
    old <- graphics::par(fig = c(split, 1, 0, 1), new = TRUE)
    on.exit(graphics::par(old))
    graphics::plot(seq_along(x$trace) - 1, x$trace, type = "s", xlab = "exchange",
                   ylab = paste(x$criterion$name, "value"), main = "Exchanges of the best start")
  }
  x
}
