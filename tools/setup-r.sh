#!/bin/sh
# Makes sure that R and the test tooling (testthat; future, future.apply and
# progressr, which the suite uses for parallel starts) are installed; with --vignettes,
# also pandoc and the R packages knitr and rmarkdown that build the
# vignettes (for `make check`). On a fresh Debian machine, as root, it
# installs what is missing from Debian's packages; otherwise it stops and
# names the command to run. CRAN is never contacted.
set -e
PACKAGES="r-base-dev r-cran-testthat r-cran-future r-cran-future.apply r-cran-progressr"
VIGNETTES=no
if [ "$1" = "--vignettes" ]; then
  VIGNETTES=yes
  PACKAGES="$PACKAGES pandoc r-cran-knitr r-cran-rmarkdown"
fi

have_r() { command -v R >/dev/null 2>&1 && command -v Rscript >/dev/null 2>&1; }
have_r_packages() {
  Rscript --vanilla -e "quit(status = if (all(vapply(c($1), requireNamespace, NA, quietly = TRUE))) 0 else 1)" \
    >/dev/null 2>&1
}
have_all() {
  have_r && have_r_packages '"testthat", "future", "future.apply", "progressr"' || return 1
  [ "$VIGNETTES" = no ] && return 0
  command -v pandoc >/dev/null 2>&1 && have_r_packages '"knitr", "rmarkdown"'
}
describe_missing() {
  if ! have_r; then echo "R"; return; fi
  if ! have_r_packages '"testthat"'; then echo "the R package testthat"; return; fi
  if ! have_r_packages '"future", "future.apply", "progressr"'; then
    echo "the R packages future, future.apply and progressr (the suite runs starts on future workers)"; return
  fi
  if ! command -v pandoc >/dev/null 2>&1; then echo "pandoc (to build the vignettes)"; return; fi
  echo "the R packages knitr and rmarkdown (to build the vignettes)"
}

if have_all; then exit 0; fi

missing=$(describe_missing)
if [ "$(id -u)" = 0 ] && command -v apt-get >/dev/null 2>&1; then
  echo "setup: $missing is missing; installing $PACKAGES from Debian's packages"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends $PACKAGES >/dev/null
  if have_all; then exit 0; fi
  echo "setup: the installation of $PACKAGES did not provide $(describe_missing)" >&2
  exit 1
fi
echo "setup: $missing is missing. Install it with:" >&2
echo "  sudo apt-get update && sudo apt-get install --no-install-recommends $PACKAGES" >&2
exit 1
