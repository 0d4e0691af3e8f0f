# print, summary, plot and as.data.frame for exact designs.

describe_runs <- function(x) {
  paste0(x$n, " runs at ", nrow(x$support), " distinct points",
         if (!is.null(x$groups)) paste0(" in ", length(unique(x$design$group)), " groups (eta = ",
                                         format(x$groups$eta), ")"))
}

#' @export
print.exact_design <- function(x, ...) {
  cat("Exact ", x$criterion$name, "-optimal design on ", nrow(x$X), " candidates, ",
      ncol(x$X), " parameters: ", describe_runs(x), "\n", sep = "")
  cat("  criterion value: ", format(signif(x$value, 7)), "   ", criterion_label(x$criterion),
      " per run\n", sep = "")
  if (!is.na(x$efficiency))
    cat("  efficiency:      ", format(signif(x$efficiency, 6)),
        " (against the optimal approximate design)\n", sep = "")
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
#'   distinct runs with their counts.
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
  structure(list(design = x, support = x$support, restart_values = x$restart_values),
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
        format(signif(r[2], digits)), "\n", sep = "")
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
#' @param ... not used.
#' @return A data frame with the candidate row number and the factor values
#'   of each run (and its group), or of each distinct point with its count.
#' @examples
#' d <- exact_design(~ x + I(x^2), candidate_grid(x = 21), n = 4, restarts = 2)
#' as.data.frame(d)
#' @export
as.data.frame.exact_design <- function(x, row.names = NULL, optional = FALSE,
                                       distinct = FALSE, ...) {
  if (check_flag(distinct, "distinct")) x$support else x$design
}

#' Plot an exact design
#'
#' Two panels: the runs over the candidates (one factor: stems of the
#' counts at the factor values; two: circles whose area is the count on
#' the plane of the factors; three or more: a scatterplot matrix of the
#' numeric factors, each circle's area the number of runs that project
#' there; otherwise stems over the candidate number), and the criterion
#' value after each exchange of the best start.
#'
#' @param x a result of \code{\link{exact_design}} or
#'   \code{\link{round_design}}.
#' @param ... further graphical parameters for the runs panel (one or two
#'   factors).
#' @return \code{x}, invisibly.
#' @examples
#' d <- exact_design(~ x + I(x^2), candidate_grid(x = 21), n = 4, restarts = 2)
#' plot(d)
#' d3 <- exact_design(~ x1 + x2 + x3, candidate_grid(x1 = 3, x2 = 3, x3 = 3), n = 6,
#'                    restarts = 2)
#' plot(d3)
#' @export
plot.exact_design <- function(x, ...) {
  searched <- length(x$trace) > 1
  if (length(plotted_factors(x$candidates)) >= 3) return(invisible(plot_exact_pairs(x, searched)))
  old <- graphics::par(mfrow = c(1, if (searched) 2 else 1))
  on.exit(graphics::par(old))
  # The runs drawn as the weights n_k / n of an approximate design.
  shown <- list(weights = tabulate(x$rows, nrow(x$X)) / x$n, support = x$support,
                candidates = x$candidates)
  factors <- plotted_factors(x$candidates)
  title <- paste0(x$n, "-run ", x$criterion$name, "-optimal design")
  if (length(factors) >= 2) plot_weights_plane(shown, factors[1:2], title, ...)
  else plot_weight_stems(shown, factors, title, ...)
  if (searched)
    graphics::plot(seq_along(x$trace) - 1, x$trace, type = "s", xlab = "exchange",
                   ylab = paste(x$criterion$name, "value"), main = "Exchanges of the best start")
  invisible(x)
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
