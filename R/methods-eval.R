# print, summary, as.data.frame and plot of design evaluations.

format_power <- function(x) ifelse(is.na(x), "NA", formatC(x, format = "f", digits = 3))

# One row per parameter: its term, the variance of its estimate, VIF,
# power, and the effect power of its term on the term's first row.
evaluation_table <- function(x) {
  pr <- x$parameters
  first <- !duplicated(pr$term)
  effect <- x$terms$power[match(pr$term, x$terms$term)]
  data.frame(term = ifelse(first, pr$term, ""),
             parameter = pr$parameter,
             variance = signif(pr$variance, 4),
             VIF = ifelse(is.na(pr$vif), "", format(round(pr$vif, 3), nsmall = 3)),
             power = format_power(pr$power),
             effect_power = ifelse(first, format_power(effect), ""),
             row.names = NULL, check.names = FALSE, stringsAsFactors = FALSE)
}

describe_power_basis <- function(x) {
  if (!isTRUE(x$default_effect)) return("the anticipated coefficients")
  paste0("effect size ", format(x$effect_size), " sigma (each factor changes the response by ",
         format(x$effect_size), " sigma: across its range, or between its farthest levels)")
}

#' @export
print.design_evaluation <- function(x, ...) {
  cat("Evaluation of a design of ", x$n, " runs, ", x$p, " parameters (", x$structure, ")\n",
      sep = "")
  cat("  power at alpha = ", format(x$alpha), " for ", describe_power_basis(x),
      "; degrees of freedom ", x$df$rule, "\n", sep = "")
  cat("  variance in units of sigma^2\n\n")
  print(evaluation_table(x), row.names = FALSE, right = FALSE)
  if (any(is.na(x$parameters$power)))
    cat("\n  power NA: no degrees of freedom left for the test\n")
  invisible(x)
}

#' Summary of a design evaluation
#'
#' @param object a result of \code{\link{evaluate_design}}.
#' @param ... not used.
#' @return An object of class \code{"summary.design_evaluation"}: the
#'   evaluation, its largest absolute correlation between estimates, the
#'   largest absolute alias entry, the prediction variance summary and the
#'   efficiencies.
#' @examples
#' runs <- expand.grid(x1 = c(-1, 1), x2 = c(-1, 1), x3 = c(-1, 1))
#' summary(evaluate_design(runs, ~ x1 + x2 + x3))
#' @export
summary.design_evaluation <- function(object, ...) {
  x <- object
  C <- x$correlation
  off <- if (ncol(C) > 1) max(abs(C[upper.tri(C)])) else NA_real_
  structure(list(evaluation = x, max_correlation = off,
                 max_alias = if (length(x$alias)) max(abs(x$alias)) else NA_real_,
                 prediction = x$prediction, efficiency = x$efficiency),
            class = "summary.design_evaluation")
}

#' @export
print.summary.design_evaluation <- function(x, digits = 4, ...) {
  ev <- x$evaluation
  print(ev)
  cat("\nLargest |correlation| between estimates: ", format(signif(x$max_correlation, digits)),
      "\n", sep = "")
  if (is.na(x$max_alias)) cat("Alias matrix: no alias terms outside the model\n")
  else cat("Largest |alias| entry: ", format(signif(x$max_alias, digits)), " (",
           ncol(ev$alias), " alias terms)\n", sep = "")
  pv <- x$prediction
  cat("\nPrediction variance over ", ev$region_note, " (units of sigma^2):\n", sep = "")
  cat("  min ", format(signif(pv[["min"]], digits)), ", mean ", format(signif(pv[["mean"]], digits)),
      ", median ", format(signif(pv[["median"]], digits)), ", 90% ",
      format(signif(pv[["q90"]], digits)), ", max ", format(signif(pv[["max"]], digits)),
      "\n", sep = "")
  cat("\nEfficiencies:\n")
  e <- x$efficiency
  e$per_run <- signif(e$per_run, digits)
  e$relative <- signif(e$relative, digits)
  print(e, row.names = FALSE, right = FALSE)
  invisible(x)
}

#' Data frame of a design evaluation
#'
#' @param x a result of \code{\link{evaluate_design}}.
#' @param row.names,optional not used.
#' @param ... not used.
#' @return A data frame with one row per parameter: term, parameter,
#'   variance of the estimate (units of \eqn{\sigma^2}), VIF, degrees of
#'   freedom, coefficient, parameter power and the effect power of its term.
#' @examples
#' runs <- expand.grid(x1 = c(-1, 1), x2 = c(-1, 1))
#' as.data.frame(evaluate_design(runs, ~ x1 * x2))
#' @export
as.data.frame.design_evaluation <- function(x, row.names = NULL, optional = FALSE, ...) {
  out <- x$parameters
  out$effect_power <- x$terms$power[match(out$term, x$terms$term)]
  out
}

#' Plot a design evaluation
#'
#' @param x a result of \code{\link{evaluate_design}}.
#' @param which \code{"correlation"}: a colour map of the absolute
#'   correlations between the estimates, labelled with the parameters;
#'   \code{"fds"}: the fraction-of-design-space curve; \code{"power"}: bars
#'   of the power of each parameter (and of each term with several
#'   parameters), with the level \code{alpha} marked.
#' @param scaled for \code{"fds"}: the scaled prediction variance (n times
#'   the variance) or the variance itself.
#' @param ... further graphical parameters.
#' @return \code{x}, invisibly.
#' @examples
#' runs <- expand.grid(x1 = c(-1, 0, 1), x2 = c(-1, 0, 1))
#' ev <- evaluate_design(runs, ~ (x1 + x2)^2 + I(x1^2) + I(x2^2))
#' plot(ev, "correlation")
#' plot(ev, "fds")
#' plot(ev, "power")
#' @export
plot.design_evaluation <- function(x, which = "correlation", scaled = TRUE, ...) {
  which <- check_string(which, "which", c("correlation", "fds", "power"))
  scaled <- check_flag(scaled, "scaled")
  switch(which,
         correlation = plot_correlation_map(x, ...),
         fds = plot_fds(list(design = x), scaled, legend = FALSE, ...),
         power = plot_power_bars(x, ...))
  invisible(x)
}

# Absolute correlations in grey-to-red, the parameters on both axes, the
# values written in the cells when there are few.
plot_correlation_map <- function(x, ...) {
  C <- abs(x$correlation)
  p <- ncol(C)
  labels <- colnames(C)
  old <- graphics::par(mar = c(2.5, max(4, 0.5 * max(nchar(labels)) + 1), 
                               max(4, 0.5 * max(nchar(labels)) + 2), 5))
  on.exit(graphics::par(old))
  cols <- grDevices::colorRampPalette(c("white", "#fdd49e", "#ef6548", "#7f0000"))(100)
  graphics::image(seq_len(p), seq_len(p), t(C[p:1, , drop = FALSE]), zlim = c(0, 1), col = cols,
                  axes = FALSE, xlab = "", ylab = "", ...)
  cex <- min(1, 12 / p)
  graphics::axis(3, at = seq_len(p), labels = labels, las = 2, cex.axis = cex, tick = FALSE)
  graphics::axis(2, at = seq_len(p), labels = rev(labels), las = 1, cex.axis = cex, tick = FALSE)
  graphics::abline(h = seq_len(p + 1) - 0.5, v = seq_len(p + 1) - 0.5, col = "grey85")
  if (p <= 12) {
    z <- t(C[p:1, , drop = FALSE])
    graphics::text(rep(seq_len(p), p), rep(seq_len(p), each = p), format(round(z, 2), nsmall = 2),
                   cex = 0.8 * cex, col = ifelse(z > 0.6, "white", "black"))
  }
  graphics::title(sub = "|correlation| between estimates", line = 1)
  legend_bar(cols)
}

legend_bar <- function(cols) {
  usr <- graphics::par("usr")
  w <- (usr[2] - usr[1]) * 0.03
  x0 <- usr[2] + w
  y <- seq(usr[3], usr[4], length.out = length(cols) + 1)
  graphics::rect(x0, y[-length(y)], x0 + w, y[-1], col = cols, border = NA, xpd = TRUE)
  graphics::text(x0 + 1.3 * w, c(usr[3], (usr[3] + usr[4]) / 2, usr[4]), c("0", "0.5", "1"),
                 adj = 0, xpd = TRUE, cex = 0.8)
}

# FDS curves of several evaluations (a named list) on one plot.
plot_fds <- function(evals, scaled = TRUE, legend = TRUE, ...) {
  key <- if (scaled) "scaled" else "variance"
  ymax <- max(vapply(evals, function(e) max(e$fds[[key]]), numeric(1)))
  cols <- grDevices::palette.colors(max(3, length(evals)), "Okabe-Ito")[-1]
  cols <- rep(cols, length.out = length(evals))
  graphics::plot(NA, xlim = c(0, 1), ylim = c(0, ymax * 1.05), xaxs = "i",
                 xlab = "fraction of design space",
                 ylab = if (scaled) "scaled prediction variance (n var / sigma^2)"
                        else "prediction variance (var / sigma^2)",
                 main = "Fraction of design space", ...)
  graphics::grid()
  for (k in seq_along(evals))
    graphics::lines(evals[[k]]$fds$fraction, evals[[k]]$fds[[key]], col = cols[k], lwd = 2,
                    lty = k)
  if (legend)
    graphics::legend("topleft", legend = names(evals), col = cols, lty = seq_along(evals),
                     lwd = 2, bg = "white", inset = 0.02)
}

plot_power_bars <- function(x, ...) {
  pr <- x$parameters
  multi <- x$terms[x$terms$parameters > 1, , drop = FALSE]
  values <- c(pr$power, multi$power)
  labels <- c(pr$parameter, if (nrow(multi)) paste0(multi$term, " (F test)"))
  fill <- c(rep("#4c72b0", nrow(pr)), rep("#dd8452", nrow(multi)))
  values[is.na(values)] <- 0
  old <- graphics::par(mar = c(4, max(4, 0.5 * max(nchar(labels)) + 1), 3, 1))
  on.exit(graphics::par(old))
  at <- graphics::barplot(rev(values), names.arg = rev(labels), horiz = TRUE, las = 1,
                          xlim = c(0, 1), col = rev(fill), border = NA,
                          cex.names = min(1, 14 / length(values)),
                          xlab = "power", main = paste0("Power at alpha = ", format(x$alpha)),
                          ...)
  graphics::abline(v = c(x$alpha, 0.8), lty = c(3, 2), col = c("grey40", "grey40"))
  graphics::text(rev(values), at, format_power(rev(c(pr$power, multi$power))), pos = 4,
                 cex = 0.75, xpd = TRUE)
  invisible(at)
}
