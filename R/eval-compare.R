# Several designs side by side.

#' Compare designs side by side
#'
#' Evaluates each design with \code{\link{evaluate_design}} (the same
#' settings for all) and puts the main figures in one table, one column
#' per design.
#'
#' @param designs a named list of designs (anything
#'   \code{\link{evaluate_design}} takes) or of their evaluations.
#' @param ... settings passed to \code{\link{evaluate_design}} for every
#'   design that is not yet evaluated (e.g. \code{model}, \code{alpha},
#'   \code{effect_size}, \code{region}).
#' @return An object of class \code{"design_comparison"}: \code{table}, a
#'   data frame with one row per figure (runs, parameters, efficiencies per
#'   run and relative, the largest VIF, the largest absolute correlation and
#'   alias entry, the smallest and mean parameter power, the smallest effect
#'   power, the mean and largest prediction variance) and one column per
#'   design; and \code{evaluations}, the list of evaluations. \code{plot()}
#'   draws their FDS curves on one plot (\code{which = "fds"}) or their
#'   parameter powers side by side (\code{which = "power"}).
#' @examples
#' full <- expand.grid(x1 = c(-1, 1), x2 = c(-1, 1), x3 = c(-1, 1))
#' half <- full[full$x1 * full$x2 * full$x3 == 1, ]
#' cmp <- compare_designs(list(full = full, half = half), model = ~ x1 + x2 + x3)
#' cmp
#' plot(cmp, "fds")
#' @export
compare_designs <- function(designs, ...) {
  if (!is.list(designs) || is.data.frame(designs) || inherits(designs, c("exact_design", "approx_design")) ||
      length(designs) < 1)
    stop_arg("designs", "must be a named list of designs, e.g. list(a = d1, b = d2), not ",
             describe(designs))
  labels <- names(designs)
  if (is.null(labels) || any(!nzchar(labels)) || anyDuplicated(labels))
    stop_arg("designs", "must be a list with distinct names, e.g. list(a = d1, b = d2)")
  evals <- Map(function(d, label) {
    if (inherits(d, "design_evaluation")) return(d)
    tryCatch(evaluate_design(d, ...), error = function(e)
      stop("design '", label, "' of 'designs': ", conditionMessage(e), call. = FALSE))
  }, designs, labels)
  table <- do.call(cbind, lapply(evals, comparison_figures))
  colnames(table) <- labels
  out <- data.frame(figure = rownames(table), table, row.names = NULL, check.names = FALSE)
  structure(list(table = out, evaluations = evals), class = "design_comparison")
}

comparison_figures <- function(ev) {
  s <- summary(ev)
  eff <- stats::setNames(ev$efficiency$per_run, ev$efficiency$criterion)
  rel <- stats::setNames(ev$efficiency$relative, ev$efficiency$criterion)
  pw <- ev$parameters$power[ev$parameters$parameter != "(Intercept)"]
  vif <- ev$parameters$vif
  fig <- c(runs = ev$n, parameters = ev$p,
           "D per run" = eff[["D"]], "A per run" = eff[["A"]],
           "I per run" = eff[["I"]], "G per run" = eff[["G"]],
           "D relative" = rel[["D"]], "A relative" = rel[["A"]],
           "I relative" = rel[["I"]], "G relative" = rel[["G"]],
           "max VIF" = if (all(is.na(vif))) NA else max(vif, na.rm = TRUE),
           "max |correlation|" = s$max_correlation, "max |alias|" = s$max_alias,
           "min power" = if (length(pw)) min(pw) else NA,
           "mean power" = if (length(pw)) mean(pw) else NA,
           "min effect power" = min(ev$terms$power[ev$terms$term != "(Intercept)"]),
           "mean prediction variance" = ev$prediction[["mean"]],
           "max prediction variance" = ev$prediction[["max"]])
  matrix(fig, ncol = 1, dimnames = list(names(fig), NULL))
}

#' @export
print.design_comparison <- function(x, digits = 4, ...) {
  cat("Comparison of ", length(x$evaluations), " designs\n\n", sep = "")
  shown <- x$table
  shown[-1] <- lapply(shown[-1], function(v) signif(v, digits))
  print(shown, row.names = FALSE, right = FALSE)
  notes <- unique(unlist(lapply(x$evaluations, function(e)
    e$efficiency$note[is.na(e$efficiency$relative)])))
  if (length(notes)) cat("\nrelative efficiencies NA: ", paste(notes, collapse = "; "), "\n",
                         sep = "")
  invisible(x)
}

#' @export
as.data.frame.design_comparison <- function(x, row.names = NULL, optional = FALSE, ...) x$table

#' Plot a comparison of designs
#'
#' @param x a result of \code{\link{compare_designs}}.
#' @param which \code{"fds"}: the fraction-of-design-space curves of all
#'   designs on one plot; \code{"power"}: the parameter powers of the
#'   designs side by side, for the parameters they share.
#' @param scaled for \code{"fds"}: the scaled prediction variance or the
#'   variance itself (use \code{FALSE} to compare designs of different
#'   sizes at their own size).
#' @param ... further graphical parameters.
#' @return \code{x}, invisibly.
#' @examples
#' full <- expand.grid(x1 = c(-1, 1), x2 = c(-1, 1), x3 = c(-1, 1))
#' cmp <- compare_designs(list(full = full, half = full[c(1, 4, 6, 7), ]),
#'                        model = ~ x1 + x2 + x3)
#' plot(cmp, "power")
#' @export
plot.design_comparison <- function(x, which = "fds", scaled = TRUE, ...) {
  which <- check_string(which, "which", c("fds", "power"))
  scaled <- check_flag(scaled, "scaled")
  if (which == "fds") plot_fds(x$evaluations, scaled, legend = TRUE, ...)
  else plot_power_comparison(x$evaluations, ...)
  invisible(x)
}

plot_power_comparison <- function(evals, ...) {
  params <- Reduce(intersect, lapply(evals, function(e) e$parameters$parameter))
  params <- setdiff(params, "(Intercept)")
  if (!length(params)) stop("the designs share no parameter to compare", call. = FALSE)
  P <- vapply(evals, function(e) e$parameters$power[match(params, e$parameters$parameter)],
              numeric(length(params)))
  P <- matrix(P, nrow = length(params), dimnames = list(params, names(evals)))
  P[is.na(P)] <- 0
  cols <- rep(grDevices::palette.colors(max(3, length(evals)), "Okabe-Ito")[-1],
              length.out = length(evals))
  old <- graphics::par(mar = c(max(4, 0.45 * max(nchar(params)) + 2), 4, 3, 1))
  on.exit(graphics::par(old))
  graphics::barplot(t(P), beside = TRUE, ylim = c(0, 1.15), col = cols, border = NA, las = 2,
                    ylab = "power", main = "Parameter power", legend.text = names(evals),
                    args.legend = list(x = "top", horiz = TRUE, bty = "n"), ...)
  graphics::abline(h = 0.8, lty = 2, col = "grey40")
}
