# Argument checks shared by every exported function. Each stops with a
# message that names the argument and says what was expected, so that no
# malformed value ever reaches a native routine.

stop_arg <- function(name, ...) stop("'", name, "' ", ..., call. = FALSE)

describe <- function(x) {
  if (is.null(x)) return("NULL")
  if (is.matrix(x)) return(sprintf("a %d x %d %s matrix", nrow(x), ncol(x), typeof(x)))
  if (is.data.frame(x)) return("a data frame")
  if (is.function(x)) return("a function")
  if (is.list(x)) return(sprintf("a list of length %d", length(x)))
  if (length(x) == 1) return(sprintf("%s %s", typeof(x), format(x)))
  sprintf("a %s vector of length %d", typeof(x), length(x))
}

# One number; `finite` refuses NA, NaN and +-Inf, else only NA and NaN are
# refused unless `na_ok`.
check_number <- function(x, name, lower = -Inf, upper = Inf, finite = TRUE,
                         integer = FALSE, lower_open = FALSE, upper_open = FALSE,
                         na_ok = FALSE) {
  if (!is.numeric(x) || length(x) != 1 || is.object(x))
    stop_arg(name, "must be a single number, not ", describe(x))
  if (is.na(x)) {
    if (na_ok && !is.nan(x)) return(NA_real_)
    stop_arg(name, "must be a number, not ", if (is.nan(x)) "NaN" else "NA")
  }
  if (finite && !is.finite(x)) stop_arg(name, "must be finite, not ", x)
  if (integer && is.finite(x) && x != round(x)) stop_arg(name, "must be a whole number, not ", x)
  below <- if (lower_open) x <= lower else x < lower
  above <- if (upper_open) x >= upper else x > upper
  if (below || above)
    stop_arg(name, "must be in ", if (lower_open) "(" else "[", format(lower), ", ",
             format(upper), if (upper_open) ")" else "]", ", not ", format(x))
  as.numeric(x)
}

check_count <- function(x, name, lower = 1, upper = Inf)
  as.integer(check_number(x, name, lower = lower, upper = min(upper, .Machine$integer.max),
                          integer = TRUE))

check_flag <- function(x, name) {
  if (!is.logical(x) || length(x) != 1 || is.na(x))
    stop_arg(name, "must be TRUE or FALSE, not ", describe(x))
  x
}

check_string <- function(x, name, choices) {
  if (!is.character(x) || length(x) != 1 || is.na(x))
    stop_arg(name, "must be one of ", paste0('"', choices, '"', collapse = ", "),
             ", not ", describe(x))
  hit <- choices[tolower(choices) == tolower(x)]
  if (length(hit) != 1)
    stop_arg(name, "must be one of ", paste0('"', choices, '"', collapse = ", "),
             ', not "', x, '"')
  hit
}

# A numeric vector of the given length; NA entries are allowed only with
# `na_ok` (they then mean "no constraint"), NaN and +-Inf never unless
# `infinite_ok`.
check_vector <- function(x, name, length = NULL, lower = -Inf, upper = Inf,
                         na_ok = FALSE, infinite_ok = FALSE, integer = FALSE) {
  if (!is.numeric(x) || is.factor(x) || is.matrix(x) && min(dim(x)) > 1)
    stop_arg(name, "must be a numeric vector, not ", describe(x))
  x <- stats::setNames(as.vector(x), names(x))
  if (!is.null(length) && length(x) != length)
    stop_arg(name, "must have ", length, " entries (one per ", attr(length, "per") %||% "entry",
             "), not ", length(x))
  nan <- is.nan(x)
  if (any(nan)) stop_arg(name, "must not contain NaN (entry ", which(nan)[1], ")")
  na <- is.na(x)
  if (any(na) && !na_ok) stop_arg(name, "must not contain NA (entry ", which(na)[1], ")")
  inf <- !na & is.infinite(x)
  if (any(inf) && !infinite_ok)
    stop_arg(name, "must be finite (entry ", which(inf)[1], " is ", x[which(inf)[1]], ")")
  ok <- na | (x >= lower & x <= upper)
  if (!all(ok)) {
    k <- which(!ok)[1]
    stop_arg(name, "must have entries in [", format(lower), ", ", format(upper),
             "] (entry ", k, " is ", format(x[k]), ")")
  }
  if (integer && any(!na & x != round(x))) {
    k <- which(!na & x != round(x))[1]
    stop_arg(name, "must have whole-number entries (entry ", k, " is ", format(x[k]), ")")
  }
  x
}

`%||%` <- function(a, b) if (is.null(a)) b else a

# Columns the package adds beside the factors in the tables of its results
# (the runs of a design, its support, a randomised run order) and reads
# back (fixed runs, evaluate_design() of a design): a factor of the same
# name would be mistaken for them, so factors may not take these names.
bookkeeping_columns <- c("row", "weight", "count", "run", "block", "whole_plot", "group",
                         "fixed")

# Refuses factor names that are bookkeeping columns; `where` names the
# argument (or function) the factors came from.
check_factor_names <- function(names, where) {
  taken <- intersect(names, bookkeeping_columns)
  if (length(taken))
    stop(where, " has a factor named ", paste0("'", taken, "'", collapse = ", "),
         ": the package uses ", if (length(taken) > 1) "these names" else "this name",
         " for its own columns of designs (", paste(bookkeeping_columns, collapse = ", "),
         "); rename the factor", call. = FALSE)
  invisible(names)
}

per <- function(n, what) structure(n, per = what)

# A numeric matrix of finite values with the given shape (NULL: any).
check_matrix <- function(x, name, nrow = NULL, ncol = NULL, allow_inf = FALSE) {
  if (is.data.frame(x)) x <- as.matrix(x)
  if (!is.matrix(x) || !is.numeric(x))
    stop_arg(name, "must be a numeric matrix, not ", describe(x))
  if (!is.null(nrow) && nrow(x) != nrow || !is.null(ncol) && ncol(x) != ncol)
    stop_arg(name, "must be a ", nrow %||% "any", " x ", ncol %||% "any",
             " matrix, not ", nrow(x), " x ", ncol(x))
  # a double matrix whose sum is finite has finite entries only (NA, NaN
  # and Inf propagate through it): a large X skips the entry-wise scan
  clean <- !allow_inf && is.double(x) && is.finite(sum(x))
  bad <- if (clean) FALSE else if (allow_inf) is.na(x) else !is.finite(x)
  if (any(bad)) {
    k <- which(bad, arr.ind = TRUE)[1, ]
    stop_arg(name, "must have ", if (allow_inf) "no NA or NaN" else "finite",
             " entries (entry [", k[1], ", ", k[2], "] is ", x[k[1], k[2]], ")")
  }
  if (!is.double(x)) storage.mode(x) <- "double"
  x
}

# A symmetric positive semidefinite p x p matrix (symmetric to rounding).
check_psd <- function(x, name, p, definite = FALSE) {
  x <- check_matrix(x, name, p, p)
  # tolerances relative to the matrix's own size: a matrix at 1e-12 is as
  # good as one at 1
  scale <- max(abs(x))
  if (!is.finite(scale))
    stop_arg(name, "is too large to work with (its entries reach ", format(scale), ")")
  if (scale == 0) scale <- 1
  if (max(abs(x - t(x))) > 1e-10 * scale)
    stop_arg(name, "must be symmetric")
  x <- (x + t(x)) / 2
  ev <- eigen(x / scale, symmetric = TRUE, only.values = TRUE)$values * scale
  tol <- 1e-10 * max(abs(ev))
  if (any(ev < -tol))
    stop_arg(name, "must be positive semidefinite (its smallest eigenvalue is ",
             signif(min(ev), 3), ")")
  if (definite && min(ev) <= tol)
    stop_arg(name, "must be positive definite (it is singular)")
  x
}

# Refuses arguments passed through `...` that the function does not know.
check_dots_used <- function(dots, known, fun) {
  extra <- setdiff(names(dots), known)
  if (length(dots) && (is.null(names(dots)) || any(!nzchar(names(dots)))))
    stop("unnamed argument passed to ", fun, "() through '...'", call. = FALSE)
  if (length(extra))
    stop("unknown argument", if (length(extra) > 1) "s", " to ", fun, "(): ",
         paste0("'", extra, "'", collapse = ", "), call. = FALSE)
}

# A size in memory as people read it: "3.7 GB".
format_bytes <- function(bytes) {
  units <- c("bytes", "kB", "MB", "GB", "TB", "PB")
  k <- max(1, min(length(units), floor(log(max(bytes, 1), 1024)) + 1))
  sprintf("%.3g %s", bytes / 1024^(k - 1), units[k])
}
