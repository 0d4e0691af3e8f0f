# Run by ./configure. Finds the SCS solver's C sources, checks them, builds
# them once into a cached static library and writes src/Makevars and
# src/scs-config.h.
#
# The sources are taken from the first of these that gives them:
#   1. QUORVEL_SCS_SRC, an unpacked SCS source tree;
#   2. a download cached by an earlier installation;
#   3. the source distribution of scs==3.3.1 on the Python package index that
#      pip is configured with (its sha256 checked against the index);
#   4. CRAN's 'scs' R package, accepted only when it carries a 3.3.x core.
#
# Environment:
#   QUORVEL_SCS_SRC       an unpacked SCS source tree to use
#   QUORVEL_CACHE_DIR     where downloads and builds are kept
#                         (default ~/.cache/quorvel)
#   QUORVEL_SCS_REFRESH   1: download again even when a copy is cached
#   QUORVEL_ALLOW_NO_SCS  1: when no usable solver can be had, build the
#                         package without it (no approximate designs)
#   QUORVEL_PYTHON        the Python interpreter to use (default python3)

wanted_version <- "3.3.1"

# How the library is compiled; the package's own sources get the same
# defines (src/Makevars), so that both see the solver's records with one
# layout. Without DLONG and SFLOAT the solver's ints are 32-bit and its
# reals doubles.
scs_defines <- "-DUSE_LAPACK -DUSE_SPECTRAL_CONES -DR_LANG -DCTRLC=1"

# Fields of the solver's records that the package reads or sets; a source
# tree of another 3.3.x version is accepted only when it has all of them.
required_fields <- c(
  "iter", "status_val", "scale_updates", "rejected_accel_steps",
  "accepted_accel_steps", "pobj", "dobj", "res_pri", "res_dual", "gap",
  "res_infeas", "res_unbdd_a", "res_unbdd_p", "setup_time", "solve_time",
  "comp_slack", "lin_sys_time", "cone_time", "accel_time", "lin_sys_solver",
  "adaptive_diag_scale", "dsize"
)

say <- function(...) cat("configure: ", ..., "\n", sep = "")

stop_configure <- function(...) {
  cat("\nconfigure: ERROR: ", ..., "\n\n", sep = "")
  quit(save = "no", status = 1)
}

env_flag <- function(name) identical(Sys.getenv(name), "1")

cache_dir <- function() {
  dir <- Sys.getenv("QUORVEL_CACHE_DIR",
                    file.path(path.expand("~"), ".cache", "quorvel"))
  dir.create(dir, recursive = TRUE, showWarnings = FALSE)
  if (!dir.exists(dir))
    stop_configure("cannot create the cache folder ", dir,
                   ". Set QUORVEL_CACHE_DIR to a writable folder.")
  normalizePath(dir)
}

# --- obtaining the sources ---------------------------------------------------

pypi_file <- function() paste0("scs-", wanted_version, ".tar.gz")

file_sha256 <- function(path) {
  out <- suppressWarnings(tryCatch(
    system2("sha256sum", shQuote(path), stdout = TRUE, stderr = FALSE),
    error = function(e) character()))
  if (length(out) == 0) return(NA_character_)
  sub(" .*$", "", out[1])
}

# A cached PyPI download is used again only when it still has the sha256
# that the index listed when it was fetched.
cached_pypi_tarball <- function(download_dir) {
  tarball <- file.path(download_dir, pypi_file())
  recorded <- paste0(tarball, ".sha256")
  if (!file.exists(tarball) || !file.exists(recorded)) return(NULL)
  expected <- trimws(readLines(recorded, warn = FALSE)[1])
  got <- file_sha256(tarball)
  if (!is.na(got) && !identical(got, expected)) {
    say("the cached ", tarball, " no longer has its sha256; downloading it again")
    unlink(c(tarball, recorded))
    return(NULL)
  }
  tarball
}

python_command <- function() {
  given <- Sys.getenv("QUORVEL_PYTHON", "python3")
  if (nzchar(Sys.which(given))) return(given)
  NULL
}

# R puts its own library folders and the system's first on LD_LIBRARY_PATH
# (etc/ldpaths), and there a system libpython can shadow the one that the
# user's Python was built with. Python runs without those entries: the
# system folders are searched by the loader anyway, after the user's own.
library_path_without_r <- function() {
  dirs <- strsplit(Sys.getenv("LD_LIBRARY_PATH"), ":", fixed = TRUE)[[1]]
  keep <- nzchar(dirs) & dirs != R.home("lib") & !grepl("^/(usr/)?lib", dirs)
  paste(dirs[keep], collapse = ":")
}

# Returns the tarball's path, or the reason why there is none.
download_from_pypi <- function(download_dir) {
  python <- python_command()
  if (is.null(python))
    return(structure(NA_character_, why = paste0(
      "Python 3 was not found (", Sys.getenv("QUORVEL_PYTHON", "python3"),
      "); install it with pip (Debian: apt-get install python3 python3-pip)")))
  say("downloading scs==", wanted_version, " (source distribution) from the",
      " Python package index that pip uses")
  out <- suppressWarnings(system2(python, c(shQuote("tools/pypi_sdist.py"), "scs",
                                            wanted_version, shQuote(download_dir)),
                                  stdout = TRUE, stderr = TRUE,
                                  env = paste0("LD_LIBRARY_PATH=", library_path_without_r())))
  status <- attr(out, "status")
  path <- if (length(out)) out[length(out)] else ""
  if (!is.null(status) && status != 0 || !file.exists(path))
    return(structure(NA_character_, why = paste(out, collapse = "\n  ")))
  path
}

# CRAN's 'scs' package; on a machine that cannot reach CRAN this fails at
# once (no name resolution) or after the short time-out set here.
download_from_cran <- function(download_dir) {
  repos <- getOption("repos")
  if (is.null(repos) || identical(unname(repos["CRAN"]), "@CRAN@"))
    repos <- c(CRAN = "https://cloud.r-project.org")
  say("trying CRAN's 'scs' source package")
  options(timeout = 30)
  notes <- character()
  got <- tryCatch(withCallingHandlers(
    utils::download.packages("scs", destdir = download_dir,
                             type = "source", repos = repos, quiet = TRUE),
    warning = function(w) {
      notes <<- c(notes, conditionMessage(w))
      invokeRestart("muffleWarning")
    }), error = function(e) e)
  if (inherits(got, "error")) notes <- c(notes, conditionMessage(got))
  if (inherits(got, "error") || NROW(got) == 0 || !file.exists(got[1, 2]))
    return(structure(NA_character_, why = paste(unique(notes), collapse = "; ")))
  got[1, 2]
}

unpack <- function(tarball, src_root) {
  dest <- file.path(src_root, sub("\\.tar\\.gz$", "", basename(tarball)))
  if (!dir.exists(dest)) {
    tmp <- paste0(dest, ".partial")
    unlink(tmp, recursive = TRUE)
    if (utils::untar(tarball, exdir = tmp) != 0)
      stop_configure("cannot unpack ", tarball,
                     "; delete it and run the installation again.")
    file.rename(tmp, dest)
  }
  dest
}

# Each candidate source is a function returning an SCS tree, or NULL with
# the reason kept for the final message.
source_attempts <- new.env()
note_attempt <- function(what, why) assign(what, why, envir = source_attempts)

tree_from_tarball <- function(tarball, cache) {
  find_scs_tree(unpack(tarball, file.path(cache, "sources")))
}

given_tree <- function() {
  given <- Sys.getenv("QUORVEL_SCS_SRC")
  if (!nzchar(given)) return(NULL)
  if (!dir.exists(given))
    stop_configure("QUORVEL_SCS_SRC names ", given, ", which is not a folder.")
  say("using the SCS sources in ", given)
  find_scs_tree(normalizePath(given))
}

cached_tree <- function(cache, download_dir) {
  if (env_flag("QUORVEL_SCS_REFRESH")) return(NULL)
  tarball <- cached_pypi_tarball(download_dir)
  if (is.null(tarball)) return(NULL)
  say("using the cached download ", tarball)
  tree_from_tarball(tarball, cache)
}

pypi_tree <- function(cache, download_dir) {
  tarball <- download_from_pypi(download_dir)
  if (is.na(tarball)) {
    note_attempt("PyPI", attr(tarball, "why"))
    say("PyPI: ", attr(tarball, "why"))
    return(NULL)
  }
  tree_from_tarball(tarball, cache)
}

cran_tree <- function(cache, download_dir) {
  tarball <- download_from_cran(download_dir)
  if (is.na(tarball)) {
    note_attempt("CRAN", paste("could not download 'scs':", attr(tarball, "why")))
    return(NULL)
  }
  tree <- tree_from_tarball(tarball, cache)
  version <- scs_version(tree)
  if (!startsWith(version, "3.3.")) {
    note_attempt("CRAN", paste0(basename(tarball), " carries SCS ", version,
                                ", not a 3.3.x core"))
    return(NULL)
  }
  tree
}

obtain_tree <- function(cache) {
  tree <- given_tree()
  if (!is.null(tree)) return(tree)
  download_dir <- file.path(cache, "downloads")
  dir.create(download_dir, recursive = TRUE, showWarnings = FALSE)
  for (attempt in list(cached_tree, pypi_tree, cran_tree)) {
    tree <- attempt(cache, download_dir)
    if (!is.null(tree)) return(tree)
  }
  NULL
}

# The SCS tree is the folder holding include/glbopts.h: scs_source/ in the
# Python source distribution, scs/src/scs in CRAN's package.
find_scs_tree <- function(root) {
  hits <- list.files(root, pattern = "^glbopts\\.h$", recursive = TRUE,
                     full.names = TRUE)
  hits <- hits[basename(dirname(hits)) == "include"]
  if (length(hits) == 0)
    stop_configure("no SCS source tree (include/glbopts.h) was found under ",
                   root, ".\n  Point QUORVEL_SCS_SRC at an unpacked SCS ",
                   wanted_version, " source tree.")
  dirname(dirname(hits[which.min(nchar(hits))]))
}

# --- checking the sources ----------------------------------------------------

scs_version <- function(tree) {
  lines <- readLines(file.path(tree, "include", "glbopts.h"), warn = FALSE)
  hit <- regmatches(lines, regexpr('SCS_VERSION[^"]*"[^"]+"', lines))
  if (length(hit) == 0) return(NA_character_)
  sub('.*"([^"]+)"$', "\\1", hit[1])
}

has_logdet_cone <- function(tree)
  length(list.files(file.path(tree, "src"), pattern = "^logdet_cone\\.c$",
                    recursive = TRUE)) > 0

missing_fields <- function(tree) {
  header <- paste(readLines(file.path(tree, "include", "scs.h"), warn = FALSE),
                  collapse = "\n")
  present <- vapply(required_fields, function(f)
    grepl(paste0("[^A-Za-z0-9_]", f, "(\\[[0-9]+\\])?;"), header), logical(1))
  required_fields[!present]
}

source_listing <- function(tree) {
  dirs <- list.dirs(tree, full.names = FALSE, recursive = TRUE)
  dirs <- dirs[nzchar(dirs) & grepl("^(src|include|linsys)", dirs)]
  paste(" ", sort(dirs), collapse = "\n")
}

# Returns NULL when the tree can be used, else a description of what is wrong.
problems_with <- function(tree, version) {
  logdet <- has_logdet_cone(tree)
  missing <- missing_fields(tree)
  same_minor <- !is.na(version) && startsWith(version, "3.3.")
  if (same_minor && logdet && length(missing) == 0) {
    if (!identical(version, wanted_version))
      say("WARNING: SCS ", version, " found instead of ", wanted_version,
          "; it has the log-determinant cone and every field the package",
          " uses, so it is accepted.")
    return(NULL)
  }
  paste0("found SCS ", version, " in ", tree, ":",
         if (!same_minor) paste0("\n  it is not a ", sub("\\.[0-9]+$", "", wanted_version),
                                 ".x version;"),
         if (!logdet) "\n  it has no log-determinant cone (no src/**/logdet_cone.c);",
         if (length(missing))
           paste0("\n  its records lack the fields ",
                  paste(missing, collapse = ", "), ";"),
         "\n  its source folders are:\n", source_listing(tree))
}

# --- building ------------------------------------------------------------------

# The C compiler and flags with which R compiles a package's C code: R's own
# preprocessor flags (-DNDEBUG among them, so that the solver's internal
# assertions can never abort the R session), CFLAGS and the PIC flags, with
# the user's Makevars applied as R CMD INSTALL applies them.
r_compile_command <- function() {
  mk <- tempfile(fileext = ".mk")
  on.exit(unlink(mk))
  writeLines(c("print-compile:", "\t@echo '$(CC) $(ALL_CPPFLAGS) $(ALL_CFLAGS)'"), mk)
  makefiles <- file.path(R.home("etc"), "Makeconf")
  user <- Sys.getenv("R_MAKEVARS_USER", file.path(path.expand("~"), ".R", "Makevars"))
  if (file.exists(user)) makefiles <- c(makefiles, user)
  make <- Sys.getenv("MAKE", "make")
  args <- c("-s", paste("-f", shQuote(c(makefiles, mk))), "print-compile")
  env <- c(paste0("R_HOME=", R.home()), paste0("R_SHARE_DIR=", R.home("share")),
           paste0("R_INCLUDE_DIR=", R.home("include")))
  out <- suppressWarnings(system2(make, args, stdout = TRUE, stderr = TRUE, env = env))
  if (!is.null(attr(out, "status")) || length(out) == 0)
    stop_configure("cannot read R's compiler flags with '", make, "':\n",
                   paste(out, collapse = "\n"))
  cmd <- trimws(gsub("[[:space:]]+", " ", out[length(out)]))
  if (!grepl("-DNDEBUG", cmd, fixed = TRUE)) cmd <- paste(cmd, "-DNDEBUG")
  cmd
}

scs_sources <- function(tree) {
  in_dir <- function(d, recursive = FALSE)
    list.files(file.path(tree, d), pattern = "\\.c$", full.names = TRUE,
               recursive = recursive)
  c(in_dir("src", recursive = TRUE), in_dir("linsys"),
    in_dir("linsys/cpu/direct"), in_dir("linsys/external/amd"),
    in_dir("linsys/external/qdldl"))
}

scs_includes <- function(tree)
  paste0("-I", shQuote(file.path(tree, c("include", "linsys",
         "linsys/external/amd", "linsys/external/qdldl"))), collapse = " ")

# --- local fixes -----------------------------------------------------------------

# The projection onto the log-determinant cone backtracks its line searches
# with no floor on the step. Where the objective cannot decrease along the
# search direction (a degenerate point: the information matrix of a
# candidate matrix without full column rank does it), the step shrinks to
# zero and the loop never ends; R hangs at full CPU inside one solver
# iteration, where neither the time limit nor an interrupt is looked at.
# These edits end each backtracking loop once the step falls below 1e-300:
# the Newton projection then reports failure, as it does after too many
# gradient steps, and SCS falls back to its interior-point projection,
# whose own loops are bounded the same way and by its iteration limit.
smallest_step_define <- "#define QUORVEL_SMALLEST_STEP 1e-300 /* quorvel: floor of the backtracking steps */"

scs_fixes <- list(
  list(file = "log_cone_Newton.c",
       from = "\n      step_size *= BETA_NEWTON;\n",
       to = paste0("\n      step_size *= BETA_NEWTON;\n",
                   "      if (!(step_size > QUORVEL_SMALLEST_STEP)) {\n",
                   "        stats->iter = MAX_GRAD_STEPS_REACHED;\n",
                   "        return -1;\n",
                   "      }\n")),
  list(file = "log_cone_IPM.c",
       from = "\n  while (step_size > step_max_dom) {\n",
       to = "\n  while (step_size > step_max_dom && step_size > QUORVEL_SMALLEST_STEP) {\n"),
  list(file = "log_cone_IPM.c",
       from = "\n            step_size *= BETA_IPM;\n",
       to = paste0("\n            step_size *= BETA_IPM;\n",
                   "            if (!(step_size > QUORVEL_SMALLEST_STEP)) backtrack = false;\n")),
  list(file = "log_cone_IPM.c",
       from = "\n              step_size *= BETA_IPM;\n",
       to = paste0("\n              step_size *= BETA_IPM;\n",
                   "              if (!(step_size > QUORVEL_SMALLEST_STEP)) backtrack = false;\n")))

fixes_text <- function()
  paste(c(smallest_step_define, vapply(scs_fixes, function(f) paste(f$file, f$to), "")),
        collapse = "\n")

# The source to compile: a fixed copy in `dir` for a file that a fix
# concerns, else the file itself. Each fix must match exactly once.
fixed_source <- function(source, dir) {
  fixes <- Filter(function(f) identical(f$file, basename(source)), scs_fixes)
  if (length(fixes) == 0) return(source)
  text <- paste(readLines(source, warn = FALSE), collapse = "\n")
  for (f in fixes) {
    hits <- gregexpr(f$from, text, fixed = TRUE)[[1]]
    if (sum(hits > 0) != 1)
      stop_configure("cannot apply quorvel's fix of the backtracking loops to ", source,
                     ": the text it changes occurs ", sum(hits > 0), " times instead of once.")
    text <- sub(f$from, f$to, text, fixed = TRUE)
  }
  dir.create(dir, showWarnings = FALSE, recursive = TRUE)
  out <- file.path(dir, basename(source))
  writeLines(c(smallest_step_define, text), out)
  out
}

build_key <- function(version, compile) {
  cc_id <- tryCatch(system2(strsplit(compile, " ")[[1]][1], "--version",
                            stdout = TRUE)[1], error = function(e) compile)
  text <- paste(version, compile, cc_id, scs_defines, fixes_text(), sep = "|")
  f <- tempfile(); writeLines(text, f)
  substr(unname(tools::md5sum(f)), 1, 12)
}

compile_c <- function(compile, tree, source, object) {
  cmd <- paste(compile, scs_defines, scs_includes(tree), "-c", shQuote(source),
               "-o", shQuote(object), "2>&1")
  # The solver's own warnings are not ours to fix; show them only on failure.
  log <- suppressWarnings(system(cmd, intern = TRUE))
  if (!is.null(attr(log, "status")) || !file.exists(object))
    stop_configure("compiling ", source, " failed:\n", paste(log, collapse = "\n"),
                   "\nThe sources in ", tree, " may be damaged: delete ",
                   dirname(dirname(tree)), " and try again.")
}

# The size of each solver record and the offsets of the fields whose
# presence depends on the defines, as the library itself sees them. The
# package checks its own view against these at compile time.
layout_probe <- function(compile, tree, work) {
  src <- file.path(work, "layout.c")
  writeLines(c(
    "#include <stdio.h>", "#include <stddef.h>", "#include \"scs.h\"",
    "int main(void) {",
    "  printf(\"CONE %d\\n\", (int)sizeof(ScsCone));",
    "  printf(\"CONE_D %d\\n\", (int)offsetof(ScsCone, d));",
    "  printf(\"CONE_DSIZE %d\\n\", (int)offsetof(ScsCone, dsize));",
    "  printf(\"SETTINGS %d\\n\", (int)sizeof(ScsSettings));",
    "  printf(\"SETTINGS_ADAPTIVE_DIAG_SCALE %d\\n\", (int)offsetof(ScsSettings, adaptive_diag_scale));",
    "  printf(\"INFO %d\\n\", (int)sizeof(ScsInfo));",
    "  printf(\"DATA %d\\n\", (int)sizeof(ScsData));",
    "  printf(\"SOLUTION %d\\n\", (int)sizeof(ScsSolution));",
    "  printf(\"INT %d\\n\", (int)sizeof(scs_int));",
    "  printf(\"FLOAT %d\\n\", (int)sizeof(scs_float));",
    "  return 0;", "}"), src)
  exe <- file.path(work, "layout")
  cmd <- paste(compile, scs_defines, scs_includes(tree), shQuote(src), "-o",
               shQuote(exe), "2>&1")
  log <- suppressWarnings(system(cmd, intern = TRUE))
  if (!is.null(attr(log, "status")) || !file.exists(exe))
    stop_configure("compiling the record layout probe failed:\n",
                   paste(log, collapse = "\n"))
  out <- system2(exe, stdout = TRUE)
  unlink(c(src, exe))
  out
}

build_library <- function(tree, version, cache) {
  compile <- r_compile_command()
  out <- file.path(cache, "builds",
                   paste0("scs-", version, "-", build_key(version, compile)))
  if (file.exists(file.path(out, "libscs.a")) && file.exists(file.path(out, "layout.txt"))) {
    say("using the cached SCS ", version, " build in ", out)
    return(out)
  }
  say("building SCS ", version, " into ", out)
  work <- paste0(out, ".partial")
  unlink(work, recursive = TRUE)
  dir.create(file.path(work, "obj"), recursive = TRUE)
  sources <- vapply(scs_sources(tree), fixed_source, "", dir = file.path(work, "fixed"))
  for (i in seq_along(sources))
    compile_c(compile, tree, sources[i], file.path(work, "obj", sprintf(
      "%03d_%s.o", i, sub("\\.c$", "", basename(sources[i])))))
  objs <- list.files(file.path(work, "obj"), full.names = TRUE)
  ar <- Sys.getenv("AR", "ar")
  if (system(paste(ar, "rcs", shQuote(file.path(work, "libscs.a")),
                   paste(shQuote(objs), collapse = " "))) != 0)
    stop_configure("archiving the SCS objects with '", ar, "' failed.")
  writeLines(layout_probe(compile, tree, work), file.path(work, "layout.txt"))
  writeLines(version, file.path(work, "VERSION"))
  dir.create(file.path(work, "include"))
  file.copy(list.files(file.path(tree, "include"), full.names = TRUE),
            file.path(work, "include"))
  unlink(file.path(work, c("obj", "fixed")), recursive = TRUE)
  unlink(out, recursive = TRUE)
  file.rename(work, out)
  out
}

# --- what the package build reads -------------------------------------------------

write_makevars <- function(cppflags, libs) {
  template <- readLines(file.path("src", "Makevars.in"))
  template <- gsub("@SCS_CPPFLAGS@", cppflags, template, fixed = TRUE)
  template <- gsub("@SCS_LIBS@", libs, template, fixed = TRUE)
  writeLines(template, file.path("src", "Makevars"))
}

# src/scs-config.h: the solver's version and record layout as the library
# was built, for the package's compile-time checks.
write_config_header <- function(version, layout) {
  defs <- character()
  if (!is.null(layout)) {
    kv <- strsplit(layout, " ")
    defs <- vapply(kv, function(x) sprintf("#define QUORVEL_SCS_LAYOUT_%s %s", x[1], x[2]),
                   character(1))
  }
  writeLines(c("// Written by ./configure; not edited by hand.",
               sprintf("#define QUORVEL_SCS_VERSION \"%s\"", version), defs),
             file.path("src", "scs-config.h"))
}

# The installed package reports which solver it was built with.
write_version_file <- function(version) {
  dir.create("inst", showWarnings = FALSE)
  writeLines(version, file.path("inst", "SCS_VERSION"))
}

build_without_solver <- function(problem) {
  cat("\nconfigure: WARNING: ", problem,
      "\n  QUORVEL_ALLOW_NO_SCS=1: building WITHOUT the conic solver; the",
      " criterion values and\n  exchange routines work, approximate designs",
      " are not available.\n\n", sep = "")
  write_makevars("", "")
  write_config_header("none", NULL)
  write_version_file("none")
}

no_solver_advice <- function() paste0(
  "\n  quorvel needs the C sources of SCS ", wanted_version, " with its",
  " log-determinant (spectral) cone.",
  "\n  Either let configure download them: install Python 3 with pip and make",
  " the Python package index reachable,",
  "\n  or download scs-", wanted_version, ".tar.gz (the source distribution",
  " of the Python package 'scs'), unpack it",
  "\n  and install again with QUORVEL_SCS_SRC=<its scs_source folder>.",
  "\n  QUORVEL_ALLOW_NO_SCS=1 builds the package without approximate designs.")

attempts_text <- function() {
  what <- ls(source_attempts)
  if (length(what) == 0) return("")
  paste0(paste0("\n  ", what, ": ", unlist(mget(what, envir = source_attempts)),
                collapse = ""))
}

main <- function() {
  cache <- cache_dir()
  tree <- obtain_tree(cache)
  problem <- if (is.null(tree)) {
    paste0("no SCS ", wanted_version, " sources could be obtained:", attempts_text())
  } else {
    problems_with(tree, scs_version(tree))
  }
  if (!is.null(problem)) {
    if (env_flag("QUORVEL_ALLOW_NO_SCS")) return(invisible(build_without_solver(problem)))
    stop_configure(problem, no_solver_advice())
  }
  version <- scs_version(tree)
  out <- build_library(tree, version, cache)
  write_makevars(paste("-DQUORVEL_HAVE_SCS=1", scs_defines,
                       paste0("-I", shQuote(file.path(out, "include")))),
                 shQuote(file.path(out, "libscs.a")))
  write_config_header(version, readLines(file.path(out, "layout.txt")))
  write_version_file(version)
  say("SCS ", version, " ready")
}

main()
