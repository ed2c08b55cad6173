# Thin wrapper over CMake + Ninja.
BUILD ?= build
JOBS ?= $(shell nproc)
# Most tests wait (on children, sockets, files) far more than they compute:
# under ThreadSanitizer the suite's tests add up to four times their CPU time.
# So ctest runs three tests a core, the load scripts/stress-tests checks the
# suite against; under ThreadSanitizer at most 16 at once, for memory.
TEST_JOBS ?= $(shell echo $$((3 * $(JOBS))))
TSAN_TEST_JOBS ?= $(shell n=$$((3 * $(JOBS))); echo $$((n > 16 ? 16 : n)))
# Where `make install` puts the program (PREFIX/bin) and the rulebook
# (PREFIX/share/kesh/kesh-marketplace, where the installed program looks).
PREFIX ?= $(HOME)/.local
CMAKE_FLAGS ?=
TSAN_COMPONENTS := $(shell grep -v '^\#' scripts/tsan-components 2>/dev/null | tr '\n' ' ')
TSAN_LABELS := $(shell grep -v '^\#' scripts/tsan-components 2>/dev/null | paste -sd'|')

# PRUNE=1 (as .ci/run does) deletes a tree's objects, archives and precompiled
# headers once its binaries are built: the tests need only the binaries, and
# a later build recompiles everything.
PRUNE ?=
PRUNE_FILES := \( -name '*.o' -o -name '*.a' -o -name '*.gch' \)

# Seconds each fuzz target runs for under `make fuzz`.
FUZZ_TIME ?= 60
FUZZ_TARGETS := request_line json_read hook_payload transcript_line work_args summary_guard board_admission team_request http_reply

.PHONY: all deps configure build program test run team-serve install bench tsan tsan-build tsan-test fuzz clean

all: build

deps:
	@bash scripts/install-deps

$(BUILD)/build.ninja:
	cmake -S . -B $(BUILD) -G Ninja $(CMAKE_FLAGS)

configure: $(BUILD)/build.ninja

build: deps configure
	cmake --build $(BUILD) -j $(JOBS)

# The program alone, and what it links: what run and install need, no test.
program: deps configure
	cmake --build $(BUILD) -j $(JOBS) --target kesh

test: build
	$(if $(PRUNE),find $(BUILD) $(PRUNE_FILES) -delete)
	cd $(BUILD) && ctest --output-on-failure -j $(TEST_JOBS) --timeout 300

run: program
	@bash scripts/run

# The team service on 127.0.0.1:7788 over build/team-dev (PG=1: PostgreSQL).
team-serve: build
	@BUILD="$(BUILD)" bash scripts/team-serve

install: program
	@BUILD="$(BUILD)" PREFIX="$(PREFIX)" bash scripts/install

bench: deps
	cmake -S . -B $(BUILD)-bench -G Ninja -DKESH_BENCH=ON -DCMAKE_BUILD_TYPE=Release
	cmake --build $(BUILD)-bench -j $(JOBS) --target kesh_benchmarks
	@want=$$(find src -name '*_bench.cpp' | wc -l); \
	benches=$$(find $(BUILD)-bench/src -path '*/CMakeFiles' -prune -o -type f -name 'kesh_*_bench' -perm -u+x -print | sort); \
	got=$$(echo "$$benches" | grep -c .); \
	if [ "$$got" -ne "$$want" ]; then echo "bench: $$got benchmark programs built for $$want *_bench.cpp files"; exit 1; fi; \
	for b in $$benches; do echo "== $$b"; $$b; done

# MAX_LOAD=N: tsan-build starts no further compile while the load average is
# above N (one always runs).
# tsan = tsan-build, then tsan-test. .ci/run runs the two apart so the
# ThreadSanitizer tree can build beside the plain one; tsan-test alone never
# rebuilds (under PRUNE the objects are gone and a build would start over).
tsan: tsan-build
	@$(MAKE) --no-print-directory tsan-test

tsan-build: deps
	@if [ -z "$(TSAN_COMPONENTS)" ]; then echo "tsan: no components listed in scripts/tsan-components"; exit 0; fi
	cmake -S . -B $(BUILD)-tsan -G Ninja -DKESH_TSAN=ON
	cmake --build $(BUILD)-tsan -j $(JOBS) --target $(foreach c,$(TSAN_COMPONENTS),kesh_$(c)_test) $(if $(MAX_LOAD),-- -l $(MAX_LOAD))
	$(if $(PRUNE),find $(BUILD)-tsan $(PRUNE_FILES) -delete)

tsan-test:
	@if [ -z "$(TSAN_COMPONENTS)" ]; then echo "tsan: no components listed in scripts/tsan-components"; exit 0; fi
	cd $(BUILD)-tsan && TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1" ctest --output-on-failure -j $(TSAN_TEST_JOBS) --timeout 600 -L '^($(TSAN_LABELS))$$'

# Never in CI: clang 19 with libFuzzer, AddressSanitizer and UBSan, each
# target run for FUZZ_TIME seconds at low priority over its seeds and the
# corpus it grew before.
fuzz:
	@bash scripts/install-deps
	@bash scripts/install-deps fuzz
	cmake -S . -B $(BUILD)-fuzz -G Ninja -DKESH_FUZZ=ON -DCMAKE_CXX_COMPILER=clang++-19 $(CMAKE_FLAGS)
	cmake --build $(BUILD)-fuzz -j $(JOBS) --target kesh_fuzz
	@for t in $(FUZZ_TARGETS); do \
	  mkdir -p $(BUILD)-fuzz/corpus/$$t; \
	  echo "== $$t ($(FUZZ_TIME)s)"; \
	  nice $(BUILD)-fuzz/fuzz/kesh_fuzz_$$t -max_total_time=$(FUZZ_TIME) -max_len=65536 \
	    -artifact_prefix=$(BUILD)-fuzz/ $(BUILD)-fuzz/corpus/$$t fuzz/seeds/$$t || exit 1; \
	done

clean:
	rm -rf $(BUILD) $(BUILD)-bench $(BUILD)-tsan $(BUILD)-fuzz
