# Thin wrapper over CMake + Ninja.
BUILD ?= build
JOBS ?= $(shell nproc)
CMAKE_FLAGS ?=
TSAN_COMPONENTS := $(shell grep -v '^\#' scripts/tsan-components 2>/dev/null | tr '\n' ' ')
TSAN_LABELS := $(shell grep -v '^\#' scripts/tsan-components 2>/dev/null | paste -sd'|')

.PHONY: all deps configure build test run bench tsan clean

all: build

deps:
	@bash scripts/install-deps

$(BUILD)/build.ninja:
	cmake -S . -B $(BUILD) -G Ninja $(CMAKE_FLAGS)

configure: $(BUILD)/build.ninja

build: deps configure
	cmake --build $(BUILD) -j $(JOBS)

test: build
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS) --timeout 300

run: build
	@bash scripts/run

bench: deps
	cmake -S . -B $(BUILD)-bench -G Ninja -DKESH_BENCH=ON -DCMAKE_BUILD_TYPE=Release
	cmake --build $(BUILD)-bench -j $(JOBS)
	@for b in $$(find $(BUILD)-bench/src -maxdepth 2 -type f -name 'kesh_*_bench*' -perm -u+x | sort); do echo "== $$b"; $$b; done

tsan: deps
	@if [ -z "$(TSAN_COMPONENTS)" ]; then echo "tsan: no components listed in scripts/tsan-components"; exit 0; fi
	cmake -S . -B $(BUILD)-tsan -G Ninja -DKESH_TSAN=ON
	cmake --build $(BUILD)-tsan -j $(JOBS) --target $(foreach c,$(TSAN_COMPONENTS),kesh_$(c)_test)
	cd $(BUILD)-tsan && TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1" ctest --output-on-failure -j $(JOBS) --timeout 600 -L '^($(TSAN_LABELS))$$'

clean:
	rm -rf $(BUILD) $(BUILD)-bench $(BUILD)-tsan
