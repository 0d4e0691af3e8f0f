# Exact designs in groups. Group g with n_g runs X_g adds X_g' V^-1 X_g with
# V^-1 = I - eta / (1 + n_g eta) J; the kernel gets V^-1 for the group's
# size, one more and one fewer. A and I run as A on the candidates
# transformed by a factor of W (trace(W M^-1) = trace(M~^-1) for
# x~ = R^-T x, W = R'R).

grouped_problem <- function(pb, groups, eta) {
  pb$grp <- groups$index
  pb$G <- groups$count
  pb$labels <- groups$labels
  pb$eta <- eta
  pb$vinv <- lapply(0:(pb$n + 1), function(size)
    diag(nrow = size) - eta / (1 + size * eta) * matrix(1, size, size))
  pb$code <- criterion_code[[pb$crit$name]]
  pb$Xk <- pb$X
  if (pb$crit$name %in% c("A", "I")) {
    R <- tryCatch(chol(pb$W), error = function(e) NULL)
    if (is.null(R))
      stop("designs in groups with the ", pb$crit$name, " criterion need a positive definite ",
           if (pb$crit$name == "A") "H H'" else "'region'", call. = FALSE)
    pb$Xk <- pb$X %*% backsolve(R, diag(pb$p))
    pb$code <- 0L
  }
  pb
}

# The group design matrices, their shares of the information matrix and
# the kernel's weight matrices, for the rows `rows` of X.
group_parts <- function(pb, rows, X) {
  n <- length(rows)
  h <- pb$grp[rows]
  members <- split(seq_len(n), factor(h, levels = seq_len(pb$G)))
  sizes <- lengths(members, use.names = FALSE)
  pos <- integer(n)
  pos[unlist(members, use.names = FALSE)] <- sequence(sizes)
  used <- which(sizes > 0)
  designs <- shares <- vector("list", pb$G)
  designs[used] <- lapply(members[used], function(m) X[rows[m], , drop = FALSE])
  shares[used] <- lapply(used, function(g)
    crossprod(designs[[g]], pb$vinv[[sizes[g] + 1]] %*% designs[[g]]))
  weights <- vector("list", 3 * pb$G)
  weights[3 * seq_len(pb$G) - 2] <- pb$vinv[sizes + 1]
  weights[3 * seq_len(pb$G) - 1] <- pb$vinv[sizes + 2]
  larger <- which(sizes > 1)
  weights[3 * larger] <- pb$vinv[sizes[larger]]
  list(pos = pos, designs = designs, shares = shares, weights = weights,
       M = Reduce(`+`, shares[used]))
}

grouped_state <- function(pb, rows) {
  s <- c(with_points(pb, list(rows = rows)), group_parts(pb, rows, pb$Xk))
  s$score <- switch(pb$crit$name,
                    A = , I = {
                      Minv <- inverse_or_null(s$M)
                      if (is.null(Minv)) Inf else sum(diag(Minv))
                    },
                    score_of_matrix(pb, s$M))
  s
}

grouped_apply <- function(pb, s, ex) {
  rows <- s$rows
  rows[ex$t] <- ex$i
  new <- grouped_state(pb, rows)
  if (is.null(scaled_cholesky(new$M)) ||
      !(improvement(pb, new$score, s$score) > pb$control$tolerance)) return(NULL)
  new
}
