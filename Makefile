# Set-up, build and test of quorvel. Everything is installed into
# project-local folders; nothing outside the checkout is touched except the
# solver cache of ./configure (~/.cache/quorvel by default).
R       ?= R
RSCRIPT ?= Rscript
LIB     ?= $(CURDIR)/.lib
BUILD   ?= $(CURDIR)/.build
PKG     := quorvel
VERSION := $(shell sed -n 's/^Version: *//p' DESCRIPTION)

export R_LIBS := $(LIB)
export R_LIBS_USER := $(LIB)

PKG_FILES := DESCRIPTION NAMESPACE configure cleanup R src man tests tools vignettes
# Copies the package's own files (no build products) into the folder named last.
COPY_TO = tar -cf - --exclude='*.o' --exclude='*.so' --exclude='src/Makevars' \
	  --exclude='_builders' $(PKG_FILES) | tar -xf - -C
export MAKEFLAGS := -j2

.PHONY: all deps check-deps install demo test bench check sanitize fuzz valgrind gctorture clean

all: install

# R and testthat, from Debian's packages when they are missing (as root).
deps:
	@sh tools/setup-r.sh
	@mkdir -p $(LIB)

# For R CMD build/check, also pandoc, knitr and rmarkdown, which build the
# vignettes (from Debian's packages when they are missing, as root).
check-deps:
	@sh tools/setup-r.sh --vignettes
	@mkdir -p $(LIB)

# The package is copied to a build folder first, so that the checkout stays
# free of objects and several builds can run side by side (set BUILD and LIB).
install: deps
	@rm -rf $(BUILD)/$(PKG) && mkdir -p $(BUILD)/$(PKG)
	@$(COPY_TO) $(BUILD)/$(PKG)
	@$(R) CMD INSTALL --no-test-load --library=$(LIB) $(BUILD)/$(PKG) > $(BUILD)/install.log 2>&1 \
	  || { cat $(BUILD)/install.log; echo "R CMD INSTALL failed"; exit 1; }
	@sed -n -e '/^configure: WARNING/,/^$$/p' -e '/^configure: \(SCS\|using\|building\|downloading\|trying\|PyPI\)/p' $(BUILD)/install.log
	@echo "installed $(PKG) $(VERSION) into $(LIB)"

demo: install
	@QUORVEL_DEMO_DIR=$(BUILD) $(RSCRIPT) tools/demo.R

# The builder tests compile the configured sources of the build folder.
test: install
	@QUORVEL_BUILT_SRC=$(BUILD)/$(PKG)/src $(RSCRIPT) tools/run-tests.R

bench: install
	@QUORVEL_BUILT_SRC=$(BUILD)/$(PKG)/src $(RSCRIPT) bench/run.R

# The whole suite against a build with address and undefined-behaviour
# sanitizers; any invalid memory access stops the run with a report. An
# allocation too large for the machine returns NULL, as without the
# sanitizer, so that R reports it as its own error.
SAN_DIR := $(BUILD)/sanitize
sanitize:
	@$(MAKE) --no-print-directory install BUILD=$(SAN_DIR)/build LIB=$(SAN_DIR)/lib \
	  R_MAKEVARS_USER=$(CURDIR)/tools/sanitize.mk
	@ASAN_OPTIONS=detect_leaks=0:abort_on_error=1:allocator_may_return_null=1 UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 \
	  LD_PRELOAD="$$(gcc -print-file-name=libasan.so) $$(gcc -print-file-name=libubsan.so)" \
	  R_MAKEVARS_USER=$(CURDIR)/tools/sanitize.mk R_LIBS=$(SAN_DIR)/lib QUORVEL_BUILT_SRC=$(SAN_DIR)/build/$(PKG)/src $(RSCRIPT) tools/run-tests.R

# Every .Call routine called with thousands of malformed arguments, each
# batch in a child R with a time cap; any crash, abort or time-out fails
# the run and is reported with the command that replays it. FUZZ_ARGS
# passes options to tools/fuzz.R (--random N, --seed S, --jobs J).
fuzz: install
	@$(RSCRIPT) tools/fuzz.R --out $(BUILD)/fuzz $(FUZZ_ARGS)

# The solve, kernel, screening and error-path test files under valgrind: an invalid
# access, a use of uninitialised memory or a block definitely lost fails the
# run (R's own memory, still reachable at exit, is not counted).
VALGRIND_FILES ?= solve|deltas|g-delta|delta-eta|first-order|criteria|utilities|exact-screening
VALGRIND_LOG := $(BUILD)/valgrind.log
valgrind: install
	@MAKEFLAGS= FILTER='$(VALGRIND_FILES)' QUORVEL_BUILT_SRC=$(BUILD)/$(PKG)/src $(R) --no-save --no-restore --no-echo \
	  -d "valgrind --leak-check=full --errors-for-leak-kinds=definite --error-exitcode=1 --log-file=$(VALGRIND_LOG)" \
	  -f tools/run-tests.R; status=$$?; \
	  grep -E "ERROR SUMMARY|definitely lost|indirectly lost" $(VALGRIND_LOG); \
	  [ $$status -eq 0 ] || { echo "valgrind found errors (see $(VALGRIND_LOG))"; exit 1; }

# One small call of each .Call routine under gctorture(TRUE): an object
# left unprotected is collected at the next allocation and shows.
gctorture: install
	@$(RSCRIPT) tools/gctorture.R

check: check-deps
	@mkdir -p $(BUILD)/check
	@rm -rf $(BUILD)/check/* && mkdir -p $(BUILD)/check/$(PKG)
	@$(COPY_TO) $(BUILD)/check/$(PKG) && cp .Rbuildignore $(BUILD)/check/$(PKG)/
	cd $(BUILD)/check && $(R) CMD build --no-manual $(PKG) && \
	  _R_CHECK_FORCE_SUGGESTS_=false $(R) CMD check --no-manual $(PKG)_$(VERSION).tar.gz

clean:
	rm -rf $(BUILD) $(LIB) $(PKG)_*.tar.gz $(PKG).Rcheck
	./cleanup
