# Candidate grids and full quadratic models shared by the benchmarks.
cube <- function(side, factors) {
  names <- paste0("x", seq_len(factors))
  do.call(candidate_grid, stats::setNames(rep(list(side), factors), names))
}
quadratic_model <- function(factors) {
  x <- paste0("x", seq_len(factors))
  stats::as.formula(paste("~ (", paste(x, collapse = " + "), ")^2 +",
                          paste0("I(", x, "^2)", collapse = " + ")))
}
