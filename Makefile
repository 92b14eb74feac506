# The front door. `make run` and `make test` do all the set-up on a fresh Debian 12 machine.
.PHONY: all deps web build run test test-cpp test-asan test-web test-e2e bench fuzz clean

BUILD ?= build
# Tests: two more jobs than cores: a test waiting on its disk or its peer leaves the core to
# another, and on a machine shared with other work more runnable jobs get a larger share of the
# cores. Builds: one job per core when the cores are idle as the build starts, two more when other
# work keeps them busy (scripts/build-jobs).
JOBS ?= $(shell echo $$(( $$(nproc) + 2 )))
BUILD_JOBS ?= $$(scripts/build-jobs)

all: build

deps:
	@scripts/install-deps

web: deps
	@npm --prefix web run --silent build

# The C++ tests run a second time built with AddressSanitizer and UndefinedBehaviorSanitizer (the
# asan preset: no shell, so no window or browser tests). The preset lets undefined behaviour
# recover, so halt_on_error turns every report into a failed test.
# $(call cmake_build,<build folder>): builds it with BUILD_JOBS jobs, saying how many.
cmake_build = jobs=$(BUILD_JOBS) && echo "build jobs: $$jobs" && cmake --build $(1) -j $$jobs
RELEASE_BUILD = cmake --preset release >/dev/null && $(call cmake_build,$(BUILD))
ASAN_BUILD = cmake --preset asan >/dev/null && $(call cmake_build,build-asan)
ASAN_TESTS = ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 \
  ctest --test-dir build-asan --output-on-failure -j $(JOBS) -LE window; \
  status=$$?; scripts/ctest-skips build-asan; exit $$status

build: web
	@$(RELEASE_BUILD)

run: build
	@if [ -z "$$DISPLAY" ] && [ -z "$$WAYLAND_DISPLAY" ]; then \
	  echo "Nessun display grafico: avvia con 'xvfb-run make run'."; exit 1; fi
	@./$(BUILD)/qv-bravon

# The stages one after the other, up to the first that fails (the end-to-end stage runs all its
# parts); at the end, the wall time of each stage (scripts/stage; kept in $(BUILD)/stages.tsv).
test: export QV_STAGES := $(abspath $(BUILD))/stages.tsv
test:
	@rm -f "$$QV_STAGES"; \
	scripts/stage install scripts/install-deps && \
	scripts/stage "web build" npm --prefix web run --silent build && \
	scripts/stage "release build" sh -c '$(RELEASE_BUILD)' && \
	scripts/stage "C++ tests" $(MAKE) --no-print-directory test-cpp && \
	scripts/stage "sanitizer build" sh -c '$(ASAN_BUILD)' && \
	scripts/stage "sanitizer tests" sh -c '$(ASAN_TESTS)' && \
	scripts/stage "Vitest" $(MAKE) --no-print-directory test-web && \
	$(MAKE) --no-print-directory test-e2e; \
	status=$$?; scripts/stage --report; exit $$status

test-cpp:
	@ctest --test-dir $(BUILD) --output-on-failure -j $(JOBS) -LE window; \
	  status=$$?; scripts/ctest-skips $(BUILD); exit $$status

test-asan: deps
	@$(ASAN_BUILD)
	@$(ASAN_TESTS)

test-web:
	@npm --prefix web run --silent test

test-e2e:
	@scripts/run-e2e

# Every benchmark (build/bench/b_all); one file's alone: cmake --build build --target b_<stem>.
bench: build
	@./$(BUILD)/bench/b_all

# clang 16 compiles libstdc++ 12's std::expected once told that its concepts are complete (clang 14
# cannot: it lacks conditionally trivial special members). New inputs go to build-fuzz/corpus, the
# committed seeds stay as they are. Each target runs FUZZ_SECONDS under AddressSanitizer and
# UndefinedBehaviorSanitizer; a crash leaves its input in the working folder (crash-<hash>), which
# goes into fuzz/corpus/<target> with the fix. The spreadsheet readers run under a 512 MB memory
# limit: no input may make them expand what the file declares. The web FIT reader's property runs
# FUZZ_SECONDS with a fresh seed (printed); an input it finds goes into its `found` list.
FUZZ_SECONDS ?= 30
fuzz: deps
	@CC=clang-16 CXX=clang++-16 cmake -S . -B build-fuzz -G Ninja -DQV_BUILD_FUZZ=ON \
	  -DQV_BUILD_SHELL=OFF -DQV_BUILD_TESTS=OFF -DQV_BUILD_BENCH=OFF \
	  "-DCMAKE_CXX_FLAGS=-D__cpp_concepts=202002L -Wno-macro-redefined" >/dev/null
	@$(call cmake_build,build-fuzz) --target qv_fuzz
	@for f in build-fuzz/fuzz/f_*; do n=$$(basename $$f | sed 's/^f_//; s/_fuzz$$//'); mkdir -p build-fuzz/corpus/$$n; \
	  rss=2048; case $$n in tabelle_*) rss=512;; esac; \
	  "$$f" -max_total_time=$(FUZZ_SECONDS) -rss_limit_mb=$$rss build-fuzz/corpus/$$n fuzz/corpus/$$n || exit 1; done
	@seed=$$(od -An -N4 -tu4 /dev/urandom | tr -d ' '); echo "FIT reader: fast-check seed $$seed"; \
	  cd web && FIT_FUZZ_SECONDS=$(FUZZ_SECONDS) FIT_FUZZ_SEED=$$seed npx vitest run src/athlete/fit/fit.fuzz.test.ts

# The Debian package: build/quorvi-bravon_<version>_<arch>.deb (cmake/package.cmake).
.PHONY: package
package: build
	@cmake --build $(BUILD) --target package

clean:
	rm -rf $(BUILD) build-asan build-fuzz web/dist
