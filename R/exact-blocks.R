# Exact designs whose runs are positions in blocks or whole plots: the
# layout of the runs and the information matrix it gives.
#
# Every layout is a list of groups (blocks, whole plots, or one group for a
# plain design with fixed runs or caps). Group g with n_g runs X_g adds
# X_g' A_g X_g to the information matrix:
#   no block effects      A = I;
#   random effects        A = V^-1 = I - eta / (1 + n_g eta) J  (V = I + eta J);
#   fixed block effects   A = I - J / n_g for every block but the first, A = I
#                         for the first: the information of the model's p
#                         parameters when one indicator column per block
#                         beyond the first joins the model (the Schur
#                         complement of the indicators' block of the full
#                         information matrix; its determinant differs from
#                         that of the full matrix by the constant prod n_g).
#                         This sum over blocks is what the search works on;
#                         the design reports the information with block
#                         effects that sum to zero (see reported_information).

structured_requested <- function(blocks, whole_plots, whole_plot_sizes, fixed, max_repeats)
  !is.null(blocks) || !is.null(whole_plots) || !is.null(whole_plot_sizes) || !is.null(fixed) ||
    !is.null(max_repeats)

# Refuses arguments that do not go together, each message naming the one
# to drop.
check_layout_arguments <- function(groups, blocks, whole_plots, whole_plot_sizes,
                                   hard_to_change, block_effects, eta_given, start) {
  plots <- !is.null(whole_plots) || !is.null(whole_plot_sizes)
  if (!is.null(groups) && (!is.null(blocks) || plots))
    stop_arg("groups", "cannot be combined with ",
             if (!is.null(blocks)) "'blocks'" else "'whole_plots' / 'whole_plot_sizes'",
             ": whole plots and blocks replace candidate groups")
  if (!is.null(blocks) && plots)
    stop_arg("blocks", "cannot be combined with whole plots ('whole_plots' / 'whole_plot_sizes')")
  if (!is.null(whole_plots) && !is.null(whole_plot_sizes))
    stop_arg("whole_plot_sizes", "and 'whole_plots' give the same thing; pass one of them")
  if (!is.null(hard_to_change) && !plots)
    stop_arg("hard_to_change", "needs 'whole_plots' or 'whole_plot_sizes'")
  if (plots && is.null(hard_to_change))
    stop_arg("hard_to_change", "must name the hard-to-change factors of a split-plot design")
  if (!is.null(block_effects) && is.null(blocks))
    stop_arg("block_effects", "applies only to designs in 'blocks'")
  if (eta_given && !plots && !is.null(blocks) && !identical(block_effects, "random"))
    stop_arg("eta", "applies to random block effects (block_effects = \"random\") and ",
             "whole plots, not to fixed blocks")
}

# Sizes of `count` groups of n runs: one number (that many groups, as equal
# as possible) or the sizes themselves, which must add up to n.
group_sizes <- function(x, n, name) {
  x <- check_vector(x, name, lower = 1, integer = TRUE)
  if (length(x) == 0) stop_arg(name, "must not be empty")
  if (length(x) == 1) {
    if (x > n) stop_arg(name, "asks for ", x, " groups of the n = ", n, " new runs; at most n")
    return(as.integer(n %/% x + (seq_len(x) <= n %% x)))
  }
  if (sum(x) != n)
    stop_arg(name, "sizes add up to ", sum(x), ", not to the number of runs n = ", n)
  as.integer(x)
}

# The layout of the n new runs and the fixed runs.
structured_layout <- function(n, problem, fixed, blocks, block_effects, eta, whole_plots,
                              whole_plot_sizes, hard_to_change) {
  f <- if (is.null(fixed)) 0L else nrow(fixed$X)
  if (!is.null(blocks)) {
    effects <- check_string(block_effects %||% "fixed", "block_effects", c("fixed", "random"))
    sizes <- group_sizes(blocks, n, "blocks")
    kind <- "blocks"
    column <- "block"
    default_fixed <- rep("0", f)
  } else if (!is.null(whole_plots) || !is.null(whole_plot_sizes)) {
    effects <- "random"
    sizes <- if (!is.null(whole_plots)) group_sizes(check_count(whole_plots, "whole_plots"), n,
                                                     "whole_plots")
             else group_sizes(whole_plot_sizes, n, "whole_plot_sizes")
    kind <- "split-plot"
    column <- "whole_plot"
    # runs made before, without their plots: each one a whole plot of its own
    default_fixed <- as.character(length(sizes) + seq_len(f))
  } else {
    effects <- "none"
    sizes <- n
    kind <- "none"
    column <- NULL
    default_fixed <- rep("1", f)
  }
  new_labels <- as.character(seq_along(sizes))
  fixed_labels <- default_fixed
  if (f > 0 && !is.null(fixed$labels)) {
    if (!identical(fixed$label_column, column))
      stop_arg("fixed", "has a '", fixed$label_column, "' column, but the design has ",
               if (is.null(column)) "neither blocks nor whole plots" else paste0("no ", fixed$label_column, "s"))
    fixed_labels <- fixed$labels
  }
  labels <- order_labels(unique(c(new_labels, fixed_labels)))
  layout <- list(kind = kind, effects = effects, column = column,
                 eta = if (effects == "random") eta,
                 labels = labels, G = length(labels),
                 slot_group = match(rep(new_labels, sizes), labels),
                 fixed_group = match(fixed_labels, labels), sizes = sizes,
                 hard_to_change = NULL)
  if (kind == "split-plot")
    layout$hard_to_change <- check_hard_to_change(hard_to_change, problem)
  layout
}

order_labels <- function(labels) {
  numbers <- suppressWarnings(as.numeric(labels))
  if (!anyNA(numbers)) labels[order(numbers)] else labels
}

check_hard_to_change <- function(x, problem) {
  if (!is.character(x) || length(x) == 0 || anyNA(x))
    stop_arg("hard_to_change", "must name one or more factors of the candidates, not ",
             describe(x))
  factors <- names(problem$candidates)
  bad <- setdiff(x, factors)
  if (length(bad))
    stop_arg("hard_to_change", "names ", paste0("'", bad, "'", collapse = ", "),
             ", which ", if (length(bad) > 1) "are not factors" else "is not a factor",
             " of the candidates (", paste0("'", factors, "'", collapse = ", "), ")")
  unique(x)
}

# A_g for a group of `size` runs.
group_weight <- function(layout, g, size) {
  I <- diag(nrow = size)
  switch(layout$effects,
         none = I,
         random = I - layout$eta / (1 + size * layout$eta) * matrix(1, size, size),
         fixed = if (g == 1L) I else I - matrix(1 / size, size, size))
}

# The design matrix of group g (its fixed runs, then its new runs) for the
# new runs' candidate rows `rows`, from the regression rows X (candidates)
# and Xf (fixed runs).
group_design <- function(layout, rows, g, X, Xf) {
  rbind(Xf[layout$fixed_group == g, , drop = FALSE],
        X[rows[layout$slot_group == g], , drop = FALSE])
}

# Each group's design matrix, its weight matrix and share X_g' A_g X_g, and
# their sum M.
layout_information <- function(layout, rows, X, Xf) {
  designs <- lapply(seq_len(layout$G), function(g) group_design(layout, rows, g, X, Xf))
  weights <- lapply(seq_len(layout$G), function(g) group_weight(layout, g, nrow(designs[[g]])))
  shares <- Map(function(D, A) crossprod(D, A %*% D), designs, weights)
  list(designs = designs, weights = weights, shares = shares, M = Reduce(`+`, shares))
}

# The information a design reports (its value, efficiencies, summaries):
# that of the model's p parameters with the block or plot effects
# eliminated, the same as evaluate_design() gives.
#   random effects: the generalised least squares information X'V^-1 X;
#   fixed blocks:   block effects that sum to zero over the blocks, so the
#                   intercept is the level of the average block, not of the
#                   first: X'(I - P_C)X for the b - 1 sum-to-zero columns C.
# Within the span of the block indicators, the direction orthogonal to C is
# u with u_t = 1 / n_(block of t), so
#   X'(I - P_C)X = sum_g X_g'(I - J/n_g)X_g + s s' / sum_g (1/n_g),
# s = sum_g (mean row of block g). The slopes' share (the Schur complement
# of the intercept as well) is the same in both codings, and the
# determinant differs from the search's by the constant
# b^2 / (n_1 sum_g 1/n_g): the search's D-optimal designs are the same.
reported_information <- function(layout, info) {
  if (layout$effects != "fixed" || layout$G < 2) return(info$M)
  within <- Map(function(D) crossprod(D) - tcrossprod(colSums(D)) / nrow(D), info$designs)
  s <- Reduce(`+`, lapply(info$designs, colMeans))
  M <- Reduce(`+`, within) + tcrossprod(s) / sum(1 / vapply(info$designs, nrow, numeric(1)))
  (M + t(M)) / 2
}

# The search's scores as the values the design reports. With fixed blocks
# the D values move by a constant factor (when the model has an intercept);
# A, I and G values stay the search's own (intercept at the first block).
reported_values <- function(sp, scores) {
  values <- layout_value(sp, scores)
  if (sp$crit$name != "D" || !has_constant_column(sp$X)) return(values)
  sizes <- tabulate(c(sp$layout$slot_group, sp$layout$fixed_group), sp$layout$G)
  values * exp(reported_log_det_shift(sp$layout, sizes) / sp$p)
}

has_constant_column <- function(X)
  any(apply(X, 2, function(v) v[1] != 0 && all(v == v[1])))

# The search's D score (log det of the information with the intercept at
# the first block) to that of the reported information: the shift of
# log det, 0 without fixed blocks.
reported_log_det_shift <- function(layout, sizes) {
  if (layout$effects != "fixed" || layout$G < 2) return(0)
  2 * log(length(sizes)) - log(sizes[1]) - log(sum(1 / sizes))
}

# ---------------------------------------------------------------------------
# exact_design() with a layout: checks, the search and the result.

layout_design <- function(problem, crit, n, restarts, control, call, start, eta, blocks,
                          block_effects, whole_plots, whole_plot_sizes, hard_to_change,
                          fixed, max_repeats) {
  if (!is.null(start))
    stop_arg("start", "must be NULL for designs with blocks, whole plots, fixed runs or ",
             "max_repeats (their starts are random and respect the layout)")
  fixed <- fixed_runs(fixed, problem, problem$model)
  layout <- structured_layout(n, problem, fixed, blocks, block_effects, eta, whole_plots,
                              whole_plot_sizes, hard_to_change)
  total <- n + if (is.null(fixed)) 0L else nrow(fixed$X)
  needed <- ncol(problem$X) + if (layout$effects == "fixed") layout$G - 1L else 0L
  if (total < needed)
    stop_arg("n", "gives ", total, " runs in all, fewer than the ", needed, " parameters",
             if (layout$effects == "fixed") " (model and block effects)")
  caps <- repeat_caps(max_repeats, nrow(problem$X), n, fixed)
  sp <- layout_problem(problem, crit, control, n, layout, fixed, caps)
  search <- layout_search(sp, restarts)
  best <- search$best
  design <- new_layout_design(sp, best$state, problem, fixed, call)
  design$status <- if (best$converged) "converged" else "exchange limit reached"
  design$exchanges <- best$exchanges
  design$trace <- reported_values(sp, best$trace)
  design$restarts <- restarts
  design$restart_values <- reported_values(sp, search$scores)
  design$control <- control
  if (!best$converged)
    warning("the best start stopped at max_exchanges = ", control$max_exchanges,
            " before its exchanges converged", call. = FALSE)
  design
}

new_layout_design <- function(sp, s, problem, fixed, call) {
  layout <- sp$layout
  X <- problem$X
  info <- layout_information(layout, s$rows, X, sp$Xf)
  M <- reported_information(layout, info)
  dimnames(M) <- list(colnames(X), colnames(X))
  total <- sp$n + nrow(sp$Xf)
  values <- values_of_matrix(M / total, sp$crit, X)
  if (sp$crit$name == "D") {
    # log det from the unit-diagonal scaling: exact for columns in raw units
    # too, where a floor on the plain Cholesky diagonal would not be
    value <- exp(scaled_log_det(M) / sp$p) / total
    values <- c(value = value, loss = 1 / value)
  }
  runs <- layout_runs(sp, s, problem, fixed)
  run_X <- rbind(sp$Xf, X[s$rows, , drop = FALSE])[attr(runs, "order"), , drop = FALSE]
  attr(runs, "order") <- NULL
  rownames(run_X) <- NULL
  structure(list(
    rows = sort(s$rows), n = total, n_new = sp$n, n_fixed = nrow(sp$Xf), design = runs,
    support = distinct_runs(runs, names(problem$candidates)),
    criterion = sp$crit, value = values[["value"]], loss = values[["loss"]],
    information = M, efficiency = NA_real_, groups = NULL,
    block_effects = if (layout$kind == "blocks") layout$effects,
    eta = layout$eta,
    layout = list(kind = layout$kind, labels = layout$labels, effects = layout$effects,
                  hard_to_change = layout$hard_to_change, column = layout$column),
    max_repeats = sp$caps, run_X = run_X,
    exchanges = 0L, trace = values[["value"]], restarts = 0L,
    restart_values = numeric(), status = "rounded",
    X = X, candidates = problem$candidates, model = problem$model, call = call),
    class = "exact_design")
}

# One row per run, group by group: the fixed runs of a group first, then its
# new runs by candidate row.
layout_runs <- function(sp, s, problem, fixed) {
  layout <- sp$layout
  cand <- problem$candidates
  new <- data.frame(row = s$rows, cand[s$rows, , drop = FALSE], row.names = NULL,
                    check.names = FALSE)
  group <- layout$slot_group
  is_fixed <- rep(FALSE, sp$n)
  if (!is.null(fixed)) {
    old <- data.frame(row = fixed$rows, fixed$values, row.names = NULL, check.names = FALSE)
    names(old) <- names(new)
    new <- rbind(old, new)
    group <- c(layout$fixed_group, group)
    is_fixed <- c(rep(TRUE, nrow(old)), is_fixed)
  }
  if (!is.null(layout$column)) {
    labels <- layout$labels[group]
    numbers <- suppressWarnings(as.numeric(labels))
    new[[layout$column]] <- if (!anyNA(numbers)) as.integer(numbers) else labels
  }
  if (!is.null(fixed)) new$fixed <- is_fixed
  order <- order(group, !is_fixed, new$row)
  new <- new[order, , drop = FALSE]
  rownames(new) <- NULL
  structure(new, order = order)
}

distinct_runs <- function(runs, factors) {
  key <- row_keys(runs[factors])
  first <- !duplicated(key)
  out <- runs[first, c("row", factors), drop = FALSE]
  out$count <- tabulate(match(key, key[first]))
  out <- out[order(out$row, na.last = TRUE), , drop = FALSE]
  rownames(out) <- NULL
  out
}

# log det M from the Cholesky factor of M scaled to unit diagonal; -Inf
# when M is not positive definite.
scaled_log_det <- function(M) {
  d <- sqrt(diag(M))
  if (any(!(d > 0))) return(-Inf)
  R <- tryCatch(chol(M / outer(d, d)), error = function(e) NULL)
  if (is.null(R)) -Inf else 2 * sum(log(diag(R))) + 2 * sum(log(d))
}
