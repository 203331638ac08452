# `make` builds the four programs and what make install takes besides them (links,
# message catalogues, bash completion) into build/, configured as CMAKE_FLAGS and
# PREFIX say; later runs keep CMAKE_FLAGS, but PREFIX is /usr/local unless given to
# that command. `make check` builds and tests in build directories of its own, so
# build/ is never reconfigured by it; `make check` first installs the packages that
# building and testing need, `make demo` those that building and running need.
BUILD ?= build
# The prefix the programs are built for (they look for their catalogues under it) and
# that install and uninstall write under: each command that does not give it means the
# default, never what an earlier command gave.
PREFIX ?= /usr/local
CHECK_BUILD ?= build-check
ASAN_BUILD ?= build-asan
SYSTEM_BUILD ?= build-system
# make deb: the Debian package, built in a copy of the sources there (tools/deb.sh).
DEB_BUILD ?= build-deb
JOBS ?= $(shell nproc)
CMAKE_FLAGS ?=
# make fuzz: AFL++ on an instrumented ASan+UBSan build of its own (see fuzz/run.sh).
FUZZ_BUILD ?= build-fuzz
FUZZ_CXX ?= afl-clang-lto++
FUZZ_SECONDS ?= 60
FUZZ_JOBS ?= 4
FUZZ_TARGET ?=

# The build type only when build/ is new: what the user configured stays. The prefix
# every time (CMAKE_FLAGS, given after it, can still override it).
CONFIGURE = cmake -S . -B $(BUILD) \
	$(if $(wildcard $(BUILD)/CMakeCache.txt),,-DCMAKE_BUILD_TYPE=RelWithDebInfo) \
	-DCMAKE_INSTALL_PREFIX=$(PREFIX) $(CMAKE_FLAGS) >/dev/null

# The make that cmake --build runs is a sub-make of this one: it would name every
# directory it enters and leaves.
MAKEFLAGS += --no-print-directory

# The check builds install into a prefix inside themselves, where the tests can make
# the installed programs find their catalogues in a temporary DESTDIR.
CHECK_CONFIGURE = -DKIV_WERROR=ON -DCMAKE_INSTALL_PREFIX=$(abspath $(1))/prefix $(CMAKE_FLAGS)

.PHONY: all deps check check-normal check-asan check-system demo install install-strip uninstall \
	po-update format clean bench fuzz fuzz-keep deb

all:
	$(CONFIGURE)
	cmake --build $(BUILD) -j $(JOBS) --target programs

deps:
	@tools/deps.sh

# The suite runs on the default build (the pinned liblzma), on its ASan build, and once on
# a build against the system's liblzma.
check: deps
	$(MAKE) check-normal
	$(MAKE) check-asan
	$(MAKE) check-system

# Configures build directory $(1) with the settings $(2) beside those of every check
# build, builds everything in it, says which liblzma its programs run with, and runs the
# suite.
define CHECK_RUN
	cmake -S . -B $(1) $(2) $(call CHECK_CONFIGURE,$(1)) >/dev/null
	cmake --build $(1) -j $(JOBS)
	@echo "$(1): testing with $$($(1)/kiv --version | sed -n 2p)"
	cd $(1) && ctest --output-on-failure -j $(JOBS)
endef

check-normal:
	$(call CHECK_RUN,$(CHECK_BUILD),-DCMAKE_BUILD_TYPE=RelWithDebInfo)

check-asan:
	$(call CHECK_RUN,$(ASAN_BUILD),-DCMAKE_BUILD_TYPE=Debug -DKIV_SANITIZE=ON)

check-system:
	$(call CHECK_RUN,$(SYSTEM_BUILD),-DCMAKE_BUILD_TYPE=RelWithDebInfo -DKIV_LIBLZMA=system)

demo:
	@tools/deps.sh build
	@$(MAKE) all
	@tools/demo.sh $(BUILD)

# PREFIX=/usr, DESTDIR=/tmp/stage and CMAKE_FLAGS work here as for `make`.
install: all
	DESTDIR="$(DESTDIR)" cmake --install $(BUILD)

install-strip: all
	DESTDIR="$(DESTDIR)" cmake --install $(BUILD) --strip

# Removes what `make install` with the same PREFIX and DESTDIR wrote; fails when none
# of it was there. The build tree only lends its list of files: it is not reconfigured.
uninstall:
	$(if $(wildcard $(BUILD)/uninstall.cmake),,$(CONFIGURE))
	DESTDIR="$(DESTDIR)" cmake -DCMAKE_INSTALL_PREFIX=$(PREFIX) -P $(BUILD)/uninstall.cmake

# The Debian package in $(DEB_BUILD)/, its build running the test suite; lintian must have
# nothing to say. First installs what building and testing it needs, as make check does.
deb: deps
	DEB_BUILD_OPTIONS="parallel=$(JOBS) $(DEB_BUILD_OPTIONS)" tools/deb.sh $(DEB_BUILD)

# po/kiv.pot from the sources, merged into every po/LANG.po.
po-update:
	$(CONFIGURE)
	cmake --build $(BUILD) --target po-update

fuzz:
	@tools/deps.sh fuzz
	cmake -S . -B $(FUZZ_BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKIV_SANITIZE=ON \
		-DKIV_TESTS=OFF -DCMAKE_CXX_COMPILER=$(FUZZ_CXX) -DCMAKE_AR=$$(command -v llvm-ar) \
		-DCMAKE_RANLIB=$$(command -v llvm-ranlib) $(CMAKE_FLAGS) >/dev/null
	cmake --build $(FUZZ_BUILD) -j $(JOBS)
	FUZZ_SECONDS=$(FUZZ_SECONDS) FUZZ_JOBS=$(FUZZ_JOBS) FUZZ_TARGET=$(FUZZ_TARGET) \
		fuzz/run.sh $(FUZZ_BUILD)

# What `make fuzz` learnt becomes the kept corpus, fuzz/corpus/ (see fuzz/keep.sh).
fuzz-keep:
	FUZZ_TARGET=$(FUZZ_TARGET) fuzz/keep.sh $(FUZZ_BUILD)

format:
	clang-format -i $$(git ls-files '*.cpp' '*.h')

clean:
	rm -rf $(BUILD) $(CHECK_BUILD) $(ASAN_BUILD) $(SYSTEM_BUILD) $(DEB_BUILD)

bench: all
	cmake --build $(BUILD) -j $(JOBS) --target bench_programs
	bench/run.sh $(BUILD)
