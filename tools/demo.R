# Real computations with the installed package on quadratic regression,
# x = (1, t, t^2), with 21 equally spaced candidates on [-1, 1].
library(quorvel)
t <- seq(-1, 1, length.out = 21)
X <- cbind(1, t, t^2)
N <- nrow(X)

cat("== Criterion values of the equally weighted design ==\n\n")
M <- crossprod(X) / N
W <- crossprod(X)  # I criterion: trace(M^-1 W) / N, the mean variance over the candidates
crit <- function(code, flag, X = NULL, W = NULL)
  .Call("crit_impl", M, X, W, code, flag, PACKAGE = "quorvel")
print(data.frame(
  criterion = c("A", "I", "D", "G", "alias"),
  raw = c(crit(0L, FALSE), crit(1L, FALSE, X, W), crit(2L, FALSE),
          crit(3L, FALSE, X), crit(4L, FALSE)),
  larger_is_better = c(crit(0L, TRUE), crit(1L, TRUE, X, W), crit(2L, TRUE),
                       crit(3L, TRUE, X), crit(4L, TRUE))), digits = 6, row.names = FALSE)

cat("\n== An exact D-optimal design of 6 runs by Fedorov exchange ==\n\n")
idx <- c(3L, 6L, 9L, 12L, 15L, 18L)  # a poor start
repeat {
  Minv <- solve(crossprod(X[idx, ]))
  delta <- .Call("d_delta", idx, X, Minv, PACKAGE = "quorvel")  # det ratio - 1
  best <- which(delta == max(delta), arr.ind = TRUE)[1, ]
  if (delta[best[1], best[2]] < 1e-9) break
  cat(sprintf("  replace t = %5.2f by t = %5.2f: det grows by %.1f%%\n",
              t[idx[best[1]]], t[best[2]], 100 * delta[best[1], best[2]]))
  idx[best[1]] <- best[2]
}
cat("  design points:", format(sort(t[idx])), "\n")
cat("  D value det(M/6)^(1/3):",
    format(.Call("crit_impl", crossprod(X[idx, ]) / 6, NULL, NULL, 2L, TRUE,
                 PACKAGE = "quorvel")), "(the approximate optimum is (4/27)^(1/3) =",
    format((4 / 27)^(1 / 3)), ")\n")

cat("\n== Optimal approximate designs, one per criterion ==\n\n")
solve <- function(code, H = NULL, cost = NULL, cost_weight = 0, Xc = X)
  .Call("R_scs_solve", Xc, cost, NULL, NULL, NULL, NULL, NULL, NULL, NULL, H,
        NULL, NULL, c(as.integer(code), 100000L, 0L, 1L, 10L, 10L, 1L, 0L),
        c(1e-8, 1e-8, 1e-8, 1.5, 1e-6, 0.1, 0, cost_weight, 0, 0, 1),
        PACKAGE = "quorvel")
Wu <- matrix(c(1, 0, 1 / 3, 0, 1 / 3, 0, 1 / 3, 0, 1 / 5), 3)  # uniform moments on [-1, 1]
designs <- list(
  A = function() solve(0L, H = diag(3)),
  I = function() solve(1L, H = t(chol(Wu))),
  D = function() solve(2L),
  G = function() solve(3L, cost = rep(1, N), cost_weight = 1e-6),
  alias = function() solve(4L, Xc = X[, 1:2]))
results <- lapply(designs, function(f) tryCatch(f(), error = function(e) e))
failed <- vapply(results, inherits, logical(1), "error")
if (any(!failed)) {
  support <- c(1, 6, 11, 16, 21)
  tab <- sapply(results[!failed], function(r) round(r$w[support], 4))
  rownames(tab) <- paste0("w(t = ", format(t[support]), ")")
  print(tab)
  cat("\ncriterion value: ",
      paste(names(results)[!failed], signif(sapply(results[!failed], `[[`, "crit_val"), 6),
            sep = " = ", collapse = ", "), "\n")
}
messages <- vapply(results[failed], conditionMessage, character(1))
for (msg in unique(messages))
  cat(sprintf("  %s: %s\n", paste(names(messages)[messages == msg], collapse = ", "), msg))
