\name{quorvel-package}
\alias{quorvel-package}
\alias{quorvel}
\docType{package}
\title{Optimal Designs of Experiments on Finite Candidate Sets}
\description{
Computes optimal approximate and exact designs of experiments over a finite
set of candidate points under the A, I, D, G and alias criteria. The native
routines are registered with R and called through \code{.Call}: criterion
values of an information matrix (\code{crit_impl}), exchange deltas for exact
designs (\code{d_delta}, \code{a_delta}, \code{i_delta}, \code{g_delta},
\code{alias_delta}), exchange values for grouped designs (\code{delta_eta})
and the utilities \code{dist_impl}, \code{delta_min_impl} and
\code{rank1_update}.
}
\examples{
x <- seq(-1, 1, length.out = 21)
X <- cbind(1, x, x^2)
M <- crossprod(X) / nrow(X)
.Call("crit_impl", M, X, NULL, 2L, TRUE, PACKAGE = "quorvel")
}
\keyword{package}
