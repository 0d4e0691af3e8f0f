#!/bin/sh
# Makes sure that R and the test tooling are installed. On a fresh Debian
# machine, as root, it installs them from Debian's packages; otherwise it
# stops and names the command to run. CRAN is never contacted.
set -e
PACKAGES="r-base-dev r-cran-testthat"

have_r() { command -v R >/dev/null 2>&1 && command -v Rscript >/dev/null 2>&1; }
have_testthat() {
  Rscript --vanilla -e 'quit(status = if (requireNamespace("testthat", quietly = TRUE)) 0 else 1)' \
    >/dev/null 2>&1
}

if have_r && have_testthat; then exit 0; fi

missing="R"
if have_r; then missing="the R package testthat"; fi
if [ "$(id -u)" = 0 ] && command -v apt-get >/dev/null 2>&1; then
  echo "setup: $missing is missing; installing $PACKAGES from Debian's packages"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends $PACKAGES >/dev/null
  if have_r && have_testthat; then exit 0; fi
  echo "setup: the installation of $PACKAGES did not provide R and testthat" >&2
  exit 1
fi
echo "setup: $missing is missing. Install it with:" >&2
echo "  sudo apt-get update && sudo apt-get install --no-install-recommends $PACKAGES" >&2
exit 1
