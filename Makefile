# `make` builds the four programs into build/; `make check` and `make demo` first install
# whatever is missing.
BUILD ?= build
ASAN_BUILD ?= build-asan
JOBS ?= $(shell nproc)
CMAKE_FLAGS ?=
# make fuzz: AFL++ on an instrumented ASan+UBSan build of its own (see fuzz/run.sh).
FUZZ_BUILD ?= build-fuzz
FUZZ_CXX ?= afl-clang-lto++
FUZZ_SECONDS ?= 60
FUZZ_JOBS ?= 4
FUZZ_TARGET ?=

.PHONY: all deps check check-normal check-asan demo format clean bench install fuzz

all:
	cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo $(CMAKE_FLAGS) >/dev/null
	cmake --build $(BUILD) -j $(JOBS)

deps:
	@tools/deps.sh

check: deps
	$(MAKE) check-normal
	$(MAKE) check-asan

check-normal:
	cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKIV_WERROR=ON $(CMAKE_FLAGS) >/dev/null
	cmake --build $(BUILD) -j $(JOBS)
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS)

check-asan:
	cmake -S . -B $(ASAN_BUILD) -DCMAKE_BUILD_TYPE=Debug -DKIV_WERROR=ON -DKIV_SANITIZE=ON $(CMAKE_FLAGS) >/dev/null
	cmake --build $(ASAN_BUILD) -j $(JOBS)
	cd $(ASAN_BUILD) && ctest --output-on-failure -j $(JOBS)

demo: deps all
	tools/demo.sh $(BUILD)

install: all
	cmake --install $(BUILD) $(if $(PREFIX),--prefix $(PREFIX))

fuzz:
	@tools/deps.sh fuzz
	cmake -S . -B $(FUZZ_BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKIV_SANITIZE=ON \
		-DKIV_TESTS=OFF -DCMAKE_CXX_COMPILER=$(FUZZ_CXX) -DCMAKE_AR=$$(command -v llvm-ar) \
		-DCMAKE_RANLIB=$$(command -v llvm-ranlib) $(CMAKE_FLAGS) >/dev/null
	cmake --build $(FUZZ_BUILD) -j $(JOBS)
	FUZZ_SECONDS=$(FUZZ_SECONDS) FUZZ_JOBS=$(FUZZ_JOBS) FUZZ_TARGET=$(FUZZ_TARGET) \
		fuzz/run.sh $(FUZZ_BUILD)

format:
	clang-format -i $$(git ls-files '*.cpp' '*.h')

clean:
	rm -rf $(BUILD) $(ASAN_BUILD)

bench: all
	bench/run.sh $(BUILD)
