# Factor spaces: their checks, their printout and their grids.

test_that("a factor space reads ranges, values, levels, mixtures and constraints", {
  s <- factor_space(temp = c(300, 400), time = c(1, 5), speed = c(10, 20, 40),
                    press = discrete_levels(c(2, 1)), cat = c("A", "B", "C"),
                    constraints = list(~ temp + 20 * time <= 450, ~ temp >= 310))
  types <- vapply(s$factors, function(f) f$type, "")
  expect_identical(unname(types), c("continuous", "continuous", "discrete", "discrete", "categorical"))
  expect_identical(s$factors$press$values, c(1, 2))
  A <- s$constraints$A
  expect_equal(unname(A[1, ]), c(1, 20, 0, 0, 0))
  expect_equal(unname(A[2, ]), c(-1, 0, 0, 0, 0))
  expect_equal(s$constraints$b, c(450, -310))
  out <- capture.output(print(s))
  expect_true(any(grepl("temp: continuous on \\[300, 400\\]", out)))
  expect_true(any(grepl("cat: categorical: A, B, C", out)))
  expect_true(any(grepl("constraint:.*<= 450", out)))
  m <- factor_space(a = c(0.2, 1), b = c(0, 1), c = c(0, 0.5), mixture = c("a", "b", "c"))
  expect_true(any(grepl("mixture: a \\+ b \\+ c = 1", capture.output(print(m)))))
  # the matrix form is the same constraint
  s2 <- factor_space(temp = c(300, 400), time = c(1, 5),
                     constraints = list(A = matrix(c(1, 20), 1, dimnames = list(NULL, c("temp", "time"))),
                                        b = 450))
  expect_equal(unname(s2$constraints$A[1, ]), c(1, 20))
})

test_that("bad factor spaces are refused with messages naming the argument", {
  cases <- list(
    list(quote(factor_space()), "at least one factor"),
    list(quote(factor_space(c(0, 1))), "must be named"),
    list(quote(factor_space(x = c(0, 1), x = c(2, 3))), "unique"),
    list(quote(factor_space(x = c(5, 1))), "'x' must be a range"),
    list(quote(factor_space(x = c(0, NA))), "'x' must not contain NA"),
    list(quote(factor_space(x = c(0, Inf))), "'x' must be finite"),
    list(quote(factor_space(x = c(1, 2, 2))), "'x' must have distinct values"),
    list(quote(factor_space(g = c("a", NA))), "'g' must list at least two"),
    list(quote(factor_space(g = "a")), "'g' must list at least two"),
    list(quote(factor_space(x = list(1))), "'x' must be a range"),
    list(quote(factor_space(a = c(0, 1), b = c(0, 1), mixture = c("a", "z"))), "'mixture' names unknown"),
    list(quote(factor_space(a = c(0, 1), b = c(0, 2), mixture = c("a", "b"))), "inside \\[0, 1\\]"),
    list(quote(factor_space(a = c(0.6, 1), b = c(0.5, 1), mixture = c("a", "b"))), "cannot sum to 1"),
    list(quote(factor_space(a = c(0, 1), mixture = "a")), "at least two factors"),
    list(quote(factor_space(x = c(0, 1), y = c(0, 1), constraints = ~ x * y <= 1)), "must be linear"),
    list(quote(factor_space(x = c(0, 1), constraints = ~ z <= 1)), "not a numeric factor"),
    list(quote(factor_space(x = c(0, 1), g = c("a", "b"), constraints = ~ g <= 1)), "not a numeric factor"),
    list(quote(factor_space(x = c(0, 1), constraints = ~ x + 1)), "must be formulas such as"),
    list(quote(factor_space(x = c(0, 1), constraints = "x <= 1")), "'constraints' must be a formula"),
    list(quote(factor_space(x = c(0, 1), constraints = list(A = matrix(1, 1, 1), b = 1))), "column names"),
    list(quote(factor_space(x = c(0, 1), constraints = ~ 0 * x <= 1)), "does not involve"),
    list(quote(discrete_levels(c(1, 1))), "'values' must have at least two distinct"))
  for (case in cases) expect_error(eval(case[[1]]), case[[2]])
})

test_that("grids of a space keep to its constraints and mixtures", {
  s <- factor_space(temp = c(300, 400), time = c(1, 5), cat = c("A", "B"),
                    constraints = ~ temp + 20 * time <= 450)
  g <- candidate_grid(s, levels = 5)
  full <- expand.grid(temp = seq(300, 400, 25), time = seq(1, 5, 1), cat = c("A", "B"))
  expect_identical(nrow(g), sum(full$temp + 20 * full$time <= 450))
  expect_true(all(g$temp + 20 * g$time <= 450))
  expect_s3_class(g$cat, "factor")
  m <- factor_space(a = c(0.2, 1), b = c(0, 1), c = c(0, 0.5), mixture = c("a", "b", "c"))
  gm <- candidate_grid(m, levels = 5)
  expect_equal(unname(rowSums(gm)), rep(1, nrow(gm)))
  expect_true(all(gm$a >= 0.2 - 1e-12 & gm$c <= 0.5 + 1e-12))
  # the plain grid keeps working
  expect_identical(nrow(candidate_grid(x1 = 3, x2 = 4)), 12L)
  expect_error(candidate_grid(s, levels = c(temp = 3, speed = 2)), "'levels' must be one number")
})

test_that("mixture lattices are counted before they are built, and built without waste", {
  # the {4, 10} lattice: the compositions of 10 into 4 parts, counted by brute force
  four <- factor_space(a = c(0, 1), b = c(0, 1), c = c(0, 1), d = c(0, 1),
                       mixture = c("a", "b", "c", "d"), x = c(-1, 1))
  steps <- expand.grid(rep(list(0:10), 4))
  steps <- steps[rowSums(steps) == 10, ]
  g <- candidate_grid(four, levels = 11)
  expect_identical(nrow(g), nrow(steps) * 11L)
  key <- function(P) sort(unname(apply(round(as.matrix(P) * 10), 1, paste, collapse = ",")))
  expect_identical(key(unique(g[c("a", "b", "c", "d")])), key(steps / 10))
  # 8 components at 50 levels: 231,917,400 lattice points, refused before any is built
  eight <- do.call(factor_space, c(stats::setNames(rep(list(c(0, 1)), 8), letters[1:8]),
                                   list(mixture = letters[1:8])))
  expect_error(candidate_grid(eight, levels = 50),
               "'levels' would give a grid of 231,917,400 points")
  # the lattice times the other factors' grid
  expect_error(candidate_grid(four, levels = 400), "'levels' would give a grid of 4,298,720,000")  # choose(402, 3) * 400
})
