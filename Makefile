# Front door: `make demo` runs the viewer on its built-in demo, `make test` runs every test.
# Both install what is missing first (scripts/deps.sh). Underneath is a plain CMake project.
BUILD_DIR ?= build
JOBS ?= $(shell nproc)
PREFIX ?= /usr/local

.PHONY: all deps configure build test demo install fuzz test-asan clean

all: build

deps:
	@bash scripts/deps.sh

configure: deps
	@cmake -S . -B $(BUILD_DIR) -G Ninja

build: configure
	@cmake --build $(BUILD_DIR) -j $(JOBS)

test: build
	@cd $(BUILD_DIR) && ctest --output-on-failure -j $(JOBS) --timeout 600

demo: build
	@bash scripts/demo.sh $(BUILD_DIR)

# The programs, manual pages, desktop entry and examples under PREFIX (bin/, share/, lib/gridlume/).
install: build
	@cmake --install $(BUILD_DIR) --prefix $(PREFIX)

# Hardening runs: libFuzzer targets (FUZZ_SECONDS each) and the tests under ASan/UBSan.
fuzz: deps
	@bash scripts/fuzz.sh

test-asan: deps
	@bash scripts/test-asan.sh

clean:
	rm -rf $(BUILD_DIR)
