# A real computation with the installed package: the criterion values of the
# equally weighted design of quadratic regression on 21 points of [-1, 1].
library(quorvel)
t <- seq(-1, 1, length.out = 21)
X <- cbind(1, t, t^2)
M <- crossprod(X) / nrow(X)
W <- crossprod(X)  # I criterion: trace(M^-1 W) / N, the mean variance over the candidates
crit <- function(code, flag, X = NULL, W = NULL)
  .Call("crit_impl", M, X, W, code, flag, PACKAGE = "quorvel")
cat("Quadratic regression, 21 equally spaced points of [-1, 1], equal weights\n\n")
values <- data.frame(
  criterion = c("A", "I", "D", "G", "alias"),
  raw = c(crit(0L, FALSE), crit(1L, FALSE, X, W), crit(2L, FALSE),
          crit(3L, FALSE, X), crit(4L, FALSE)),
  larger_is_better = c(crit(0L, TRUE), crit(1L, TRUE, X, W), crit(2L, TRUE),
                       crit(3L, TRUE, X), crit(4L, TRUE)))
print(values, digits = 6, row.names = FALSE)
