# Quenlo: `make run` starts the application, `make test` runs every test,
# `make bench` runs the benchmarks, `make screenshots` draws the screens to PNG files. Each installs what is missing first.
# `make test-asan` builds in build-asan with AddressSanitizer and UndefinedBehaviorSanitizer and runs
# every test there but those that start the application (label "app").
BUILD_DIR ?= build
BUILD_TYPE ?= RelWithDebInfo
JOBS ?= $(shell nproc)

.PHONY: all deps configure build run test test-asan bench screenshots install clean

all: build

deps:
	@bash scripts/install-deps.sh

configure: deps
	@if [ ! -f $(BUILD_DIR)/build.ninja ]; then \
		cmake -S . -B $(BUILD_DIR) -G Ninja -DCMAKE_BUILD_TYPE=$(BUILD_TYPE); \
	fi

build: configure
	@cmake --build $(BUILD_DIR) -j $(JOBS)

run: build
	@$(BUILD_DIR)/quenlo

test: build
	@bash scripts/run-tests.sh $(BUILD_DIR)

ASAN_BUILD_DIR ?= build-asan
ASAN_JOBS ?= 4
CCACHE := $(shell command -v ccache 2>/dev/null)
test-asan: deps
	@if [ ! -f $(ASAN_BUILD_DIR)/build.ninja ]; then \
		cmake -S . -B $(ASAN_BUILD_DIR) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
			-DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O1 -g" -DQUENLO_SANITIZE=ON -DQUENLO_BUILD_BENCH=OFF \
			$(if $(CCACHE),-DCMAKE_CXX_COMPILER_LAUNCHER=ccache); \
	fi
	@cmake --build $(ASAN_BUILD_DIR) -j $(ASAN_JOBS)
	@ASAN_OPTIONS=detect_leaks=0 \
		UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1:suppressions=$(CURDIR)/scripts/ubsan-suppressions.txt \
		CTEST_JOBS=$(ASAN_JOBS) bash scripts/run-tests.sh $(ASAN_BUILD_DIR) -LE '^app$$'

# PREFIX defaults to ~/.local: bin/quenlo, lib/quenlo, the desktop entry and the icon.
PREFIX ?= $(HOME)/.local
install: build
	@cmake --install $(BUILD_DIR) --prefix $(PREFIX)

bench: build
	@bash scripts/run-bench.sh $(BUILD_DIR)

screenshots: build
	@bash scripts/screenshots.sh $(BUILD_DIR)

clean:
	rm -rf $(BUILD_DIR)
