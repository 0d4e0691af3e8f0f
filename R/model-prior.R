# Priors as product quadrature rules. A pseudo-Bayesian criterion is an
# integral over the prior; for a smooth integrand a Gauss rule of a few
# nodes per parameter replaces thousands of draws (Gotwalt, Jones and
# Steinberg 2009 use such rules for Bayesian designs of GLMs). The nodes
# and weights come from the eigen-decomposition of the Jacobi matrix of the
# orthogonal polynomials (Golub and Welsch 1969): Hermite polynomials for a
# normal prior, Legendre polynomials for a uniform one. An m-node rule
# integrates every polynomial of degree up to 2m - 1 exactly.

#' A prior as a product quadrature rule
#'
#' Nodes and weights of a Gauss quadrature rule for each parameter of
#' independent normal or uniform priors, and their product over the
#' parameters: the rows of parameter values and their weights for a
#' pseudo-Bayesian design. An m-node rule gives the prior's expectation of
#' any polynomial of degree up to 2m - 1 in each parameter exactly.
#'
#' @param parameters a named list with one entry per parameter: for
#'   \code{type = "normal"} the mean and standard deviation
#'   (\code{c(mean, sd)}, Gauss--Hermite nodes), for \code{type = "uniform"}
#'   the bounds (\code{c(lower, upper)}, Gauss--Legendre nodes); a single
#'   number fixes the parameter at that value.
#' @param nodes the number of nodes per parameter: one number, or one per
#'   parameter.
#' @param type \code{"normal"} or \code{"uniform"}: one, or one per
#'   parameter.
#' @return A data frame with one column per parameter and one row per node
#'   of the product rule (\code{prod(nodes)} rows), with attribute
#'   \code{"weights"} (summing to 1). \code{\link{glm_model}} and
#'   \code{\link{nonlinear_model}} take it as their values and use those
#'   weights unless given others.
#' @references Golub, G. H. and Welsch, J. H. (1969) Calculation of Gauss
#'   quadrature rules. \emph{Mathematics of Computation} 23, 221--230.
#'   Gotwalt, C. M., Jones, B. A. and Steinberg, D. M. (2009) Fast
#'   computation of designs robust to parameter uncertainty for nonlinear
#'   settings. \emph{Technometrics} 51, 88--95.
#' @examples
#' q <- prior_quadrature(list(e0 = 0, emax = c(1, 0.1), ed50 = c(25, 5)), nodes = 5)
#' nrow(q)                                 # 25 nodes
#' sum(attr(q, "weights") * q$ed50^2)      # 25^2 + 5^2
#' m <- nonlinear_model(~ e0 + emax * dose / (ed50 + dose), q)
#' approx_design(m, data.frame(dose = seq(0, 150, by = 1)))$support
#' @export
prior_quadrature <- function(parameters, nodes = 5, type = "normal") {
  if (!is.list(parameters) || length(parameters) == 0 || is.null(names(parameters)) ||
      any(is.na(names(parameters)) | !nzchar(names(parameters))))
    stop_arg("parameters", "must be a named list, e.g. list(ed50 = c(25, 5)), not ",
             describe(parameters))
  if (anyDuplicated(names(parameters)))
    stop_arg("parameters", "names '", names(parameters)[anyDuplicated(names(parameters))], "' twice")
  k <- length(parameters)
  nodes <- check_vector(nodes, "nodes", lower = 1)
  if (!length(nodes) %in% c(1, k) || any(nodes != round(nodes)) || any(nodes > 100))
    stop_arg("nodes", "must be whole numbers from 1 to 100, one or one per parameter (", k, ")")
  if (!is.character(type) || !length(type) %in% c(1, k))
    stop_arg("type", "must be \"normal\" or \"uniform\", one or one per parameter (", k, ")")
  type <- vapply(type, check_string, "", name = "type", choices = c("normal", "uniform"))
  nodes <- rep_len(nodes, k)
  type <- rep_len(type, k)
  rules <- lapply(seq_len(k), function(j)
    parameter_rule(parameters[[j]], names(parameters)[j], nodes[j], type[j]))
  values <- expand.grid(lapply(rules, `[[`, "x"), KEEP.OUT.ATTRS = FALSE)
  weights <- Reduce(`*`, expand.grid(lapply(rules, `[[`, "w"), KEEP.OUT.ATTRS = FALSE))
  names(values) <- names(parameters)
  structure(values, weights = as.vector(weights / sum(weights)))
}

# The rule of one parameter: its nodes x and weights w on its prior.
parameter_rule <- function(entry, name, m, type) {
  where <- paste0("parameters$", name)
  if (!is.numeric(entry) || !length(entry) %in% 1:2 || any(!is.finite(entry)))
    stop_arg(where, "must be ", if (type == "normal") "c(mean, sd)" else "c(lower, upper)",
             " or one fixed value, not ", describe(entry))
  if (length(entry) == 1) return(list(x = entry, w = 1))
  if (type == "normal") {
    if (!(entry[2] > 0)) stop_arg(where, "must have a positive standard deviation, not ", entry[2])
    r <- gauss_rule(m, function(i) sqrt(i))
    return(list(x = entry[1] + entry[2] * r$x, w = r$w))
  }
  if (!(entry[2] > entry[1])) stop_arg(where, "must have lower < upper, not ", entry[1], ", ", entry[2])
  r <- gauss_rule(m, function(i) i / sqrt(4 * i^2 - 1))
  list(x = (entry[1] + entry[2]) / 2 + (entry[2] - entry[1]) / 2 * r$x, w = r$w)
}

# Golub-Welsch: the nodes are the eigenvalues of the symmetric tridiagonal
# Jacobi matrix (zero diagonal for these symmetric weight functions, the
# i-th off-diagonal entry beta(i)), the weights the squared first
# components of its unit eigenvectors (normalised to sum 1).
gauss_rule <- function(m, beta) {
  if (m == 1) return(list(x = 0, w = 1))
  J <- matrix(0, m, m)
  off <- beta(seq_len(m - 1))
  J[cbind(1:(m - 1), 2:m)] <- off
  J[cbind(2:m, 1:(m - 1))] <- off
  e <- eigen(J, symmetric = TRUE)
  w <- e$vectors[1, ]^2
  o <- order(e$values)
  # both weight functions are even: the rule is made exactly symmetric, so
  # that odd central moments vanish to rounding
  x <- e$values[o]
  x <- (x - rev(x)) / 2
  w <- w[o]
  w <- (w + rev(w)) / 2
  list(x = x, w = w / sum(w))
}
