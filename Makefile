# Quick start: `make demo` and `make test`; both install what they need first.
JOBS ?= $(shell nproc)
BUILD ?= build
TEST_BUILD ?= build-test
# Let ccache share objects between checkouts of the project.
export CCACHE_NOHASHDIR ?= true
export CCACHE_BASEDIR ?= $(CURDIR)

.PHONY: all bootstrap build test demo bench fuzz memcheck package install clean

all: build

bootstrap:
	@bash scripts/bootstrap.sh

build: bootstrap
	cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Release -DCR_TESTS=OFF
	cmake --build $(BUILD) -j $(JOBS)

# Tests are built with AddressSanitizer and UndefinedBehaviorSanitizer.
test: bootstrap
	cmake -S . -B $(TEST_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Debug -DCR_SANITIZE=ON -DCR_TESTS=ON
	cmake --build $(TEST_BUILD) -j $(JOBS)
	cd $(TEST_BUILD) && ASAN_OPTIONS=detect_leaks=0 ctest --output-on-failure -j $(JOBS)

# The Debian packages of the release build, in $(BUILD): container-registry_<version>_<arch>.deb
# (the plug-in), container-registry-sandbox_<version>_<arch>.deb (cr-sandbox) and their -dbgsym
# .ddeb, installed with `apt-get install ./$(BUILD)/container-registry_*.deb`.
package: build
	cd $(BUILD) && cpack -G DEB

# Installs the release build under PREFIX (see README.md, "Installing").
PREFIX ?= /usr/local
install: build
	cmake --install $(BUILD) --prefix $(PREFIX)

demo: build
	bash scripts/demo.sh $(BUILD)

bench: build
	bash bench/run.sh $(BUILD)

# Builds the fuzz targets with clang and runs each for FUZZ_SECONDS (by hand; the
# tests only replay the corpora in fuzz/corpus/).
FUZZ_SECONDS ?= 600
# Generated --format templates compared with the reference libraries (needs
# `go`): FUZZ_TEMPLATES of them, the differences appended to
# $(TEST_BUILD)/template-differences.jsonl for the corpus of tests/template_diff.
FUZZ_TEMPLATES ?= 200000
FUZZ_SEED ?= $(shell date +%s)
fuzz: bootstrap
	sh fuzz/run.sh $(FUZZ_SECONDS)
	cmake -S . -B $(TEST_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Debug -DCR_SANITIZE=ON -DCR_TESTS=ON
	cmake --build $(TEST_BUILD) -j $(JOBS) --target cr_template_diff
	python3 tests/template_diff/compare.py --driver $(TEST_BUILD)/tests/template_diff/cr_template_diff \
	  --generate $(FUZZ_TEMPLATES) --seed $(FUZZ_SEED) --found $(TEST_BUILD)/template-differences.jsonl

# The formatting and template tests under valgrind memcheck, on a build without
# sanitizers (by hand; slow): MEMCHECK_TESTS="target ..." picks other tests.
MEMCHECK_BUILD ?= build-memcheck
MEMCHECK_TESTS ?=
memcheck: bootstrap
	JOBS=$(JOBS) bash scripts/memcheck.sh $(MEMCHECK_BUILD) $(MEMCHECK_TESTS)

clean:
	rm -rf $(BUILD) $(TEST_BUILD)
