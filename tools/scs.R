# Run by ./configure. Finds the SCS solver's C sources, checks them, builds
# them once into a cached static library and writes src/Makevars.
#
# Environment:
#   QUORVEL_SCS_SRC      an unpacked SCS source tree (or an unpacked 'scs' R
#                        source package) to use instead of downloading one
#   QUORVEL_CACHE_DIR    where downloads and builds are kept
#                        (default ~/.cache/quorvel)
#   QUORVEL_SCS_REFRESH  1: download CRAN's 'scs' package again even if a
#                        copy is cached
#   QUORVEL_REQUIRE_SCS  1: stop when no suitable solver can be built
#                        (default: build the package without the solver)

wanted_version <- "3.3.1"

# Fields of the solver's records that the package reads or sets; a source
# tree of another version is accepted only when it has all of them.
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

cached_tarball <- function(download_dir) {
  found <- list.files(download_dir, pattern = "^scs_.*\\.tar\\.gz$",
                      full.names = TRUE)
  if (length(found) == 0) return(NULL)
  found[order(file.mtime(found), decreasing = TRUE)][1]
}

download_scs_package <- function(download_dir) {
  repos <- getOption("repos")
  if (is.null(repos) || identical(unname(repos["CRAN"]), "@CRAN@"))
    repos <- c(CRAN = "https://cloud.r-project.org")
  say("downloading the 'scs' source package from CRAN")
  # R warns on the way (a missing index format, say) without failing; keep
  # the warnings to explain a failure, not to cause one.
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
    stop_configure(
      "could not download CRAN's 'scs' source package",
      if (length(notes)) paste0(" (", paste(notes, collapse = "; "), ")"),
      ".\n  Check the network connection and the CRAN mirror",
      " (options(repos)), or download and unpack SCS ", wanted_version,
      " yourself and set QUORVEL_SCS_SRC to its folder.")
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

obtain_source_root <- function(cache) {
  given <- Sys.getenv("QUORVEL_SCS_SRC")
  if (nzchar(given)) {
    if (!dir.exists(given))
      stop_configure("QUORVEL_SCS_SRC names ", given, ", which is not a folder.")
    say("using the SCS sources in ", given)
    return(normalizePath(given))
  }
  download_dir <- file.path(cache, "downloads")
  dir.create(download_dir, recursive = TRUE, showWarnings = FALSE)
  tarball <- if (env_flag("QUORVEL_SCS_REFRESH")) NULL else cached_tarball(download_dir)
  if (is.null(tarball)) tarball <- download_scs_package(download_dir)
  else say("using the cached download ", tarball)
  unpack(tarball, file.path(cache, "sources"))
}

# The SCS tree is the folder holding include/glbopts.h; in CRAN's package it
# sits at scs/src/scs.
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
  if (identical(version, wanted_version) && logdet && length(missing) == 0)
    return(NULL)
  if (!identical(version, wanted_version) && logdet && length(missing) == 0) {
    say("WARNING: SCS ", version, " found instead of ", wanted_version,
        "; it has the log-determinant cone and every field the package",
        " uses, so it is accepted.")
    return(NULL)
  }
  paste0("found SCS ", version, " in ", tree, ":",
         if (!logdet) "\n  it has no log-determinant cone (no src/**/logdet_cone.c);",
         if (length(missing))
           paste0("\n  its records lack the fields ",
                  paste(missing, collapse = ", "), ";"),
         "\n  its source folders are:\n", source_listing(tree))
}

# --- building ------------------------------------------------------------------

r_config <- function(var) {
  out <- system2(file.path(R.home("bin"), "R"), c("CMD", "config", var),
                 stdout = TRUE)
  paste(out, collapse = " ")
}

scs_sources <- function(tree) {
  in_dir <- function(d, recursive = FALSE)
    list.files(file.path(tree, d), pattern = "\\.c$", full.names = TRUE,
               recursive = recursive)
  c(in_dir("src", recursive = TRUE), in_dir("linsys"),
    in_dir("linsys/cpu/direct"), in_dir("linsys/external/amd"),
    in_dir("linsys/external/qdldl"))
}

build_key <- function(version, cc, cflags, defines) {
  cc_id <- tryCatch(system2(strsplit(cc, " ")[[1]][1], "--version",
                            stdout = TRUE)[1], error = function(e) cc)
  text <- paste(version, cc, cc_id, cflags, defines, sep = "|")
  f <- tempfile(); writeLines(text, f)
  substr(unname(tools::md5sum(f)), 1, 12)
}

build_library <- function(tree, version, cache) {
  cc <- r_config("CC")
  cflags <- paste(r_config("CFLAGS"), r_config("CPICFLAGS"))
  defines <- "-DUSE_LAPACK -DUSE_SPECTRAL_CONES -DR_LANG -DCTRLC=1"
  out <- file.path(cache, "builds",
                   paste0("scs-", version, "-", build_key(version, cc, cflags, defines)))
  lib <- file.path(out, "libscs.a")
  if (file.exists(lib)) {
    say("using the cached SCS ", version, " build in ", out)
    return(out)
  }
  say("building SCS ", version, " into ", out)
  work <- paste0(out, ".partial")
  unlink(work, recursive = TRUE)
  dir.create(file.path(work, "obj"), recursive = TRUE)
  includes <- paste0("-I", file.path(tree, c("include", "linsys",
                     "linsys/external/amd", "linsys/external/qdldl")),
                     collapse = " ")
  includes <- paste(includes, paste0("-I", R.home("include")))
  sources <- scs_sources(tree)
  for (i in seq_along(sources)) {
    obj <- file.path(work, "obj", sprintf("%03d_%s.o", i,
                     sub("\\.c$", "", basename(sources[i]))))
    args <- c(cflags, defines, includes, "-c", shQuote(sources[i]), "-o", shQuote(obj))
    # The solver's own warnings are not ours to fix; show them only on failure.
    log <- suppressWarnings(system(paste(cc, paste(args, collapse = " "), "2>&1"),
                                   intern = TRUE))
    if (!is.null(attr(log, "status")) || !file.exists(obj))
      stop_configure("compiling ", sources[i], " failed:\n",
                     paste(log, collapse = "\n"), "\nThe sources in ", tree,
                     " may be damaged: delete ", cache, " and try again.")
  }
  objs <- list.files(file.path(work, "obj"), full.names = TRUE)
  ar <- Sys.getenv("AR", "ar")
  if (system(paste(ar, "rcs", shQuote(file.path(work, "libscs.a")),
                   paste(shQuote(objs), collapse = " "))) != 0)
    stop_configure("archiving the SCS objects with '", ar, "' failed.")
  dir.create(file.path(work, "include"))
  file.copy(list.files(file.path(tree, "include"), full.names = TRUE),
            file.path(work, "include"))
  unlink(file.path(work, "obj"), recursive = TRUE)
  unlink(out, recursive = TRUE)
  file.rename(work, out)
  out
}

# --- src/Makevars -------------------------------------------------------------

write_makevars <- function(cppflags, libs) {
  template <- readLines(file.path("src", "Makevars.in"))
  template <- gsub("@SCS_CPPFLAGS@", cppflags, template, fixed = TRUE)
  template <- gsub("@SCS_LIBS@", libs, template, fixed = TRUE)
  writeLines(template, file.path("src", "Makevars"))
}

main <- function() {
  cache <- cache_dir()
  tree <- find_scs_tree(obtain_source_root(cache))
  version <- scs_version(tree)
  problem <- problems_with(tree, version)
  if (!is.null(problem)) {
    advice <- paste0(
      "\n  quorvel needs SCS ", wanted_version, " with its log-determinant",
      " (spectral) cone.\n  Unpack such a source tree and install again with",
      " QUORVEL_SCS_SRC=<its folder>.")
    if (env_flag("QUORVEL_REQUIRE_SCS")) stop_configure(problem, advice)
    cat("\nconfigure: WARNING: ", problem, advice,
        "\n  Building WITHOUT the conic solver: the criterion values and",
        " exchange routines work;\n  approximate designs are not available.\n\n",
        sep = "")
    write_makevars("", "")
    return(invisible())
  }
  out <- build_library(tree, version, cache)
  write_makevars(paste0("-DQUORVEL_HAVE_SCS=1 -I", file.path(out, "include")),
                 file.path(out, "libscs.a"))
  say("SCS ", version, " ready")
}

main()
