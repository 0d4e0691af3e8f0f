# D, A and I designs with linear side constraints (budget, weight cap and
# floor, groups, equalities, moments, orthogonal pairs, ridge, prior; a
# floor on every weight keeps all candidates in the Newton system) on
# full quadratic models, N = 121 to 68,921: quorvel (method "auto") against
# cvxpy + Clarabel at tolerance 1e-9, when a Python environment with both
# can be had (created once from PyPI in ~/.cache/quorvel/venv-cvxpy).
# Goal: every row at most 0.5x the reference's time, the value within
# 1e-7 relative of it or better, violations below 1e-9, and the N = 68,921
# rows under 2 s. Elapsed and CPU seconds are both shown: on a shared
# machine the CPU time is the steadier measure.
#
#   make bench BENCH=constrained
suppressPackageStartupMessages(library(quorvel))
source(file.path("bench", "grids.R"))

reference_tolerance <- 1e-9
reference_timeout <- 900

# The Python interpreter of the cached virtual environment, created on the
# first run; NULL (with a message) when it cannot be had.
reference_python <- function() {
  venv <- file.path(Sys.getenv("HOME"), ".cache", "quorvel", "venv-cvxpy")
  python <- file.path(venv, "bin", "python")
  has_modules <- function() {
    file.exists(python) &&
      identical(suppressWarnings(system2(python, c("-c", shQuote("import cvxpy, clarabel")),
                                         stdout = FALSE, stderr = FALSE)), 0L)
  }
  if (has_modules()) return(python)
  cat("creating", venv, "with cvxpy and clarabel from PyPI ...\n")
  ok <- identical(suppressWarnings(system2("python3", c("-m", "venv", shQuote(venv)),
                                           stdout = FALSE, stderr = FALSE)), 0L) &&
    identical(suppressWarnings(system2(file.path(venv, "bin", "pip"),
                                       c("install", "-q", "cvxpy", "clarabel", "numpy"),
                                       stdout = FALSE, stderr = FALSE)), 0L)
  if (ok && has_modules()) return(python)
  cat("no Python environment with cvxpy and clarabel: the reference columns are skipped\n")
  NULL
}

# The problem's data as the reference script reads it (original units).
write_problem <- function(dir, X, crit, stated) {
  N <- nrow(X)
  p <- ncol(X)
  put <- function(x, name) utils::write.table(x, file.path(dir, name), row.names = FALSE,
                                              col.names = FALSE)
  put(X, "X.txt")
  Q <- diag(stated$ridge %||% 0, p) + (stated$prior %||% matrix(0, p, p))
  put(Q, "Q.txt")
  writeLines(crit, file.path(dir, "criterion.txt"))
  if (crit != "D") {
    W <- if (crit == "A") diag(p) else crossprod(X) / N
    e <- eigen(W, symmetric = TRUE)
    put(e$vectors %*% diag(sqrt(pmax(e$values, 0)), p), "C.txt")
  }
  put(rep_len(stated$min_weight %||% 0, N), "lower.txt")
  put(rep(if (is.null(stated$max_weight)) Inf else stated$max_weight, N), "upper.txt")
  rows <- equality_rows(X, stated)
  if (!is.null(rows)) {
    put(rows$A, "A.txt")
    put(rows$b, "b.txt")
  }
  if (!is.null(stated$budget)) {
    put(matrix(stated$cost, 1), "G.txt")
    put(stated$budget, "h.txt")
  }
}

`%||%` <- function(a, b) if (is.null(a)) b else a

# The equality rows besides the sum to one (the last group total, implied
# by the others and the sum, is left out).
equality_rows <- function(X, stated) {
  A <- NULL
  b <- NULL
  if (!is.null(stated$groups)) {
    lev <- sort(unique(stated$groups))
    for (g in seq_along(lev)[-length(lev)]) {
      A <- rbind(A, as.numeric(stated$groups == lev[g]))
      b <- c(b, stated$group_totals[g])
    }
  }
  if (!is.null(stated$equality_coefs)) {
    E <- as.matrix(stated$equality_coefs)
    A <- rbind(A, t(E))
    b <- c(b, stated$equality_targets)
  }
  for (nm in names(stated$moments)) {
    A <- rbind(A, X[, nm])
    b <- c(b, stated$moments[[nm]])
  }
  for (pair in stated$orthogonal) {
    A <- rbind(A, X[, pair[1]] * X[, pair[2]])
    b <- c(b, 0)
  }
  if (is.null(A)) NULL else list(A = A, b = b)
}

# Largest violation of the stated constraints by weights w, relative to
# each row's size.
violation <- function(w, X, stated) {
  v <- max(abs(sum(w) - 1), -w)
  rows <- equality_rows(X, stated)
  if (!is.null(rows)) v <- max(v, abs(drop(rows$A %*% w) - rows$b) / apply(abs(rows$A), 1, max))
  if (!is.null(stated$budget)) v <- max(v, (sum(w * stated$cost) - stated$budget) / max(stated$cost))
  if (!is.null(stated$max_weight)) v <- max(v, w - stated$max_weight)
  if (!is.null(stated$min_weight)) v <- max(v, stated$min_weight - w)
  v
}

design_value <- function(w, X, crit, stated) {
  p <- ncol(X)
  M <- crossprod(X, X * w) + diag(stated$ridge %||% 0, p) + (stated$prior %||% matrix(0, p, p))
  W <- if (crit == "D") NULL else if (crit == "A") diag(p) else crossprod(X) / nrow(X)
  if (crit == "D") return(exp(determinant(M)$modulus[[1]] / p))
  1 / sum(diag(solve(M, W)))
}

run_reference <- function(python, X, crit, stated) {
  dir <- tempfile("constrained-")
  dir.create(dir)
  on.exit(unlink(dir, recursive = TRUE))
  write_problem(dir, X, crit, stated)
  status <- suppressWarnings(system2(python, c(shQuote(file.path("bench", "cvxpy_design.py")),
                                               shQuote(dir), reference_tolerance),
                                     stdout = FALSE, stderr = FALSE, timeout = reference_timeout))
  info <- file.path(dir, "info.txt")
  if (!identical(status, 0L) || !file.exists(info))
    return(list(status = "failed", seconds = NA_real_, cpu = NA_real_,
                w = rep(NA_real_, nrow(X))))
  lines <- readLines(info)
  list(status = lines[1], seconds = as.numeric(lines[2]), cpu = as.numeric(lines[3]),
       w = scan(file.path(dir, "w.txt"), quiet = TRUE))
}

problems <- function() {
  plane <- cube(11, 2)
  plane21 <- cube(21, 2)
  c11 <- cube(11, 3)
  c21 <- cube(21, 3)
  c41 <- cube(41, 3)
  cost <- function(cand) 1 + (cand$x1 + 1) / 2
  q2 <- quadratic_model(2)
  q3 <- quadratic_model(3)
  centre <- function(cand) ifelse(cand$x1 == 0, 2 / nrow(cand), 0)
  list(
    list("D budget", plane, q2, "D", list(cost = cost(plane), budget = 1.35)),
    list("A cap", plane, q2, "A", list(max_weight = 0.05)),
    list("I floor", plane, q2, "I", list(min_weight = 0.002)),
    list("D groups + floor", plane21, q2, "D",
         list(groups = as.integer(plane21$x2 > 0), group_totals = c(0.6, 0.4),
              min_weight = centre(plane21))),
    list("D floor", plane21, q2, "D", list(min_weight = 0.5 / nrow(plane21))),
    list("D floor + groups", c11, q3, "D", list(groups = as.integer(c11$x3 > 0),
                                                group_totals = c(0.55, 0.45),
                                                min_weight = 0.3 / nrow(c11))),
    list("A budget + cap", plane21, q2, "A", list(cost = cost(plane21), budget = 1.4,
                                                  max_weight = 0.04)),
    list("I equality", plane21, q2, "I",
         list(equality_coefs = cbind(as.integer(plane21$x1 > 0)), equality_targets = 0.3)),
    list("D ridge + budget", c11, q3, "D", list(ridge = 0.01, cost = cost(c11), budget = 1.4)),
    list("A groups", c11, q3, "A", list(groups = as.integer(c11$x3 > 0),
                                        group_totals = c(0.55, 0.45))),
    list("D budget + cap", c21, q3, "D", list(cost = cost(c21), budget = 1.4, max_weight = 0.03)),
    list("A budget + cap", c21, q3, "A", list(cost = cost(c21), budget = 1.4, max_weight = 0.03)),
    list("I groups + floor", c21, q3, "I", list(groups = as.integer(c21$x3 > 0),
                                                group_totals = c(0.5, 0.5),
                                                min_weight = centre(c21))),
    list("D moments + pair", c21, q3, "D", list(moments = c(x1 = 0.1),
                                                orthogonal = list(c("x1", "x2")))),
    list("A ridge + prior + cap", c21, q3, "A",
         list(ridge = 0.01, prior = diag(c(1, rep(0, 9))), max_weight = 0.03)),
    list("D budget + cap", c41, q3, "D", list(cost = cost(c41), budget = 1.4, max_weight = 0.03)),
    list("A budget", c41, q3, "A", list(cost = cost(c41), budget = 1.4)))
}

python <- reference_python()
# one untimed run per criterion first, so that loading and byte-compiling
# the package's functions is not counted (nor is Python's import of cvxpy)
warm <- cube(5, 2)
for (crit in c("D", "A", "I"))
  invisible(approx_design(quadratic_model(2), warm, crit,
                          constraints = design_constraints(max_weight = 0.2)))
rows <- list()
for (pb in problems()) {
  X <- model_matrix(pb[[3]], pb[[2]])
  stated <- pb[[5]]
  con <- do.call(design_constraints, stated)
  timing <- system.time(d <- suppressWarnings(approx_design(X, criterion = pb[[4]],
                                                            constraints = con)),
                        gcFirst = TRUE)
  secs <- timing[["elapsed"]]
  cpu <- timing[["user.self"]] + timing[["sys.self"]]
  ours <- design_value(d$weights, X, pb[[4]], stated)
  row <- data.frame(problem = pb[[1]], N = nrow(X), method = d$method, status = d$status,
                    seconds = secs, cpu = cpu, value = signif(ours, 10),
                    violation = signif(violation(d$weights, X, stated), 2),
                    bound = signif(d$efficiency_bound, 6), stringsAsFactors = FALSE)
  if (!is.null(python)) {
    ref <- run_reference(python, X, pb[[4]], stated)
    # The reference's weights hold many tiny negative entries (each within
    # its tolerance, together up to ~1e-6 of weight: `ref_negative`). As a
    # design they are clipped at 0 and rescaled to sum 1 (`rel_value` and
    # `ref_violation` compare that design); `rel_raw` compares the raw
    # weights, negative ones included, which no design can have.
    ok <- all(is.finite(ref$w))
    clean <- if (ok) pmax(ref$w, 0) / sum(pmax(ref$w, 0)) else ref$w
    theirs <- if (ok) design_value(clean, X, pb[[4]], stated) else NA_real_
    raw <- if (ok) design_value(ref$w, X, pb[[4]], stated) else NA_real_
    row$ref_status <- ref$status
    row$ref_seconds <- round(ref$seconds, 3)
    row$ref_cpu <- round(ref$cpu, 3)
    row$ref_negative <- signif(-sum(pmin(ref$w, 0)), 2)
    row$ref_violation <- signif(if (ok) violation(clean, X, stated) else NA, 2)
    row$rel_value <- signif(ours / theirs - 1, 2)  # > 0: quorvel's design is better
    row$rel_raw <- signif(ours / raw - 1, 2)
    row$time_ratio <- round(secs / ref$seconds, 4)
    row$cpu_ratio <- round(cpu / ref$cpu, 4)
  }
  rows[[length(rows) + 1]] <- row
  print(row, row.names = FALSE)
}
table <- do.call(rbind, rows)
cat("\n")
print(table, row.names = FALSE)
if (!is.null(python)) {
  cat("\ngoal met (time ratio <= 0.5, value >= reference's design - 1e-7 relative,",
      "violation < 1e-9):",
      sum(table$time_ratio <= 0.5 & table$rel_value >= -1e-7 & table$violation < 1e-9,
          na.rm = TRUE), "of", nrow(table), "rows\n")
}
big <- table$N == 68921
cat("N = 68,921 rows under 2 s:", sum(table$seconds[big] < 2), "of", sum(big), "elapsed,",
    sum(table$cpu[big] < 2), "of", sum(big), "in CPU time\n")
