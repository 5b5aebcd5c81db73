# make test: install what is missing, build, run the C++ and the Python tests.
# make demo: build, start the test trading server, run an example session.
# make fuzz: build the libFuzzer targets with clang and run each for a fixed number of inputs.
# make sanitize: the C++ and Python tests under AddressSanitizer+UBSan, the C++ tests under TSan.
PYTHON ?= python3
BUILD_DIR := build/py
APT_PACKAGES := libboost1.81-dev libssl-dev nlohmann-json3-dev libspdlog-dev libcurl4-openssl-dev libgtest-dev openssl curl
PIP_PACKAGES := scikit-build-core cmake ninja pytest pytest-xdist websockets cryptography
export PIP_ROOT_USER_ACTION := ignore
export PIP_DISABLE_PIP_VERSION_CHECK := 1

# The module runs on Python 3.10; the demo and the tests do not (the test
# trading server uses asyncio.timeout, and 3.10's websockets lacks what it
# reads of a request). The goals that run them check $(PYTHON) as the
# Makefile is read, before anything is installed or built.
PYTHON_NEEDS := The module needs Python 3.10 or newer; the demo and the tests need Python 3.11 or newer.
ifneq ($(filter test demo bench sanitize test-clang,$(MAKECMDGOALS)),)
PYTHON_FOUND := $(shell $(PYTHON) -c 'import sys; print("%d.%d.%d" % sys.version_info[:3], sys.version_info >= (3, 11))' 2>/dev/null)
ifneq ($(word 2,$(PYTHON_FOUND)),True)
$(info $(PYTHON_NEEDS))
$(error $(PYTHON) is $(if $(PYTHON_FOUND),Python $(word 1,$(PYTHON_FOUND)),no Python that runs))
endif
endif

# As many tests at once as this process may use cores: its CPU affinity,
# which taskset sets, not the machine's count.
CORES = $(shell $(PYTHON) -c 'import os; print(len(os.sched_getaffinity(0)))' 2>/dev/null || echo 2)

# Runs a command with the CMake tools that deps installed for $(PYTHON) first
# on PATH: a venv's own bin folder need not be on it.
TOOLS_PATH = PATH="$$($(PYTHON) -c 'import cmake, ninja; print(cmake.CMAKE_BIN_DIR + ":" + ninja.BIN_DIR)'):$$PATH"

# Installs those of the Debian packages in $(1) that are missing.
define apt_install
@missing=""; for p in $(1); do dpkg -s $$p >/dev/null 2>&1 || missing="$$missing $$p"; done; \
if [ -n "$$missing" ]; then \
  echo "installing:$$missing"; \
  if [ "$$(id -u)" = 0 ]; then SUDO=; else SUDO=sudo; fi; \
  $$SUDO apt-get update -qq && DEBIAN_FRONTEND=noninteractive $$SUDO apt-get install -y -qq $$missing >/dev/null; \
fi
endef

.PHONY: deps build test demo bench fuzz clean sanitize-deps sanitize test-clang

deps:
	$(call apt_install,$(APT_PACKAGES))
	@$(PYTHON) -c "import scikit_build_core, cmake, ninja, pytest, xdist, websockets, cryptography" 2>/dev/null || \
	  $(PYTHON) -m pip install -q $(PIP_PACKAGES)

# One build serves both: the wheel installed for pytest and the C++ tests for ctest.
# pip -v passes the build's own output on as it comes: CMake's configure lines,
# then one ninja line per finished step, counted and timed ("[12/86 95s] ...");
# unbuffered, so that a log file or CI sees each line at once too. The long
# option: pip before 23.1 (Debian's own) has no -C.
build: deps
	NINJA_STATUS='[%f/%t %es] ' PYTHONUNBUFFERED=1 $(PYTHON) -m pip install -v --no-build-isolation . \
	  --config-settings=build-dir=$(BUILD_DIR) --config-settings=cmake.define.ORVIK_TESTS=ON \
	  --config-settings=build.verbose=false

# The Python tests run a module to a process, each process with a test
# trading server of its own, as many processes as there are cores.
test: build
	$(TOOLS_PATH) ctest --test-dir $(BUILD_DIR) --output-on-failure --no-tests=error -j $(CORES)
	$(PYTHON) -m pytest -q -n $(CORES) --dist loadfile tests

bench: build
	$(PYTHON) bench/bench.py --sign-helper $(BUILD_DIR)/bench/orvik-sign-time

demo: build
	$(PYTHON) examples/demo.py

# ---- make sanitize -----------------------------------------------------------
# Clang 16 for every leg: g++ 12's UBSan reports the module's catch of a forced
# unwind as a reference bound to null, and its TSan does not follow fences.
# Separate build trees: build/asan (tests and module) and build/tsan.
SAN_CXX := clang++-16
SAN_APT_PACKAGES := clang-16 libclang-rt-16-dev llvm-16 ccache
SAN_SYMBOLIZER := /usr/lib/llvm-16/bin/llvm-symbolizer
SAN_CMAKE := -G Ninja -DORVIK_TESTS=ON -DCMAKE_CXX_COMPILER=$(SAN_CXX) -DCMAKE_CXX_COMPILER_LAUNCHER=ccache
# The Python leg of build tree $(1) imports the module built there and no
# other: the tests' conftest fails the run when the module it got lives
# elsewhere (an installed one, when the tree was configured without it).
SAN_PY_LEG = ORVIK_MODULE_DIR=$(CURDIR)/$(1)/python PYTHONPATH=$(CURDIR)/$(1)/python
SAN_LOGS := build/asan/reports
# JOBS=n limits the build's parallel jobs (default: ninja's own).
SAN_NINJA = $(TOOLS_PATH) ninja $(if $(JOBS),-j$(JOBS))
UBSAN_OPTS := print_stacktrace=1:halt_on_error=1:external_symbolizer_path=$(SAN_SYMBOLIZER)
ASAN_OPTS := detect_stack_use_after_return=1:check_initialization_order=1:strict_init_order=1:external_symbolizer_path=$(SAN_SYMBOLIZER)

sanitize-deps: deps
	$(call apt_install,$(SAN_APT_PACKAGES))

sanitize: sanitize-deps
	$(TOOLS_PATH) cmake -S . -B build/asan $(SAN_CMAKE) -DORVIK_SANITIZE=address,undefined -DORVIK_PYTHON=ON
	$(SAN_NINJA) -C build/asan
	ASAN_OPTIONS=detect_leaks=1:$(ASAN_OPTS) UBSAN_OPTIONS=$(UBSAN_OPTS) \
	  $(TOOLS_PATH) ctest --test-dir build/asan --output-on-failure --no-tests=error -j $(CORES)
# The interpreter is not instrumented, so the runtime is preloaded, with the
# C++ library: the runtime's throw wrapper must find it at start-up. Leaks are
# for the C++ tests to find: the interpreter keeps memory until its exit.
# Python objects come from malloc, so that ASan watches them too. Reports go
# to files, also those of the programs that the tests start. As make test,
# a test module to a process, as many as there are cores.
	rm -rf $(SAN_LOGS) && mkdir -p $(SAN_LOGS)
	LD_PRELOAD="$$($(SAN_CXX) -print-file-name=libclang_rt.asan-x86_64.so) $$($(SAN_CXX) -print-file-name=libstdc++.so)" \
	  ASAN_OPTIONS=detect_leaks=0:$(ASAN_OPTS):log_path=$(CURDIR)/$(SAN_LOGS)/report \
	  UBSAN_OPTIONS=$(UBSAN_OPTS) PYTHONMALLOC=malloc $(call SAN_PY_LEG,build/asan) \
	  $(PYTHON) -m pytest -q -n $(CORES) --dist loadfile tests; rc=$$?; \
	  if [ -n "$$(ls $(SAN_LOGS))" ]; then head -n 60 $(SAN_LOGS)/*; exit 1; fi; exit $$rc
	$(TOOLS_PATH) cmake -S . -B build/tsan $(SAN_CMAKE) -DORVIK_SANITIZE=thread -DORVIK_PYTHON=OFF
	$(SAN_NINJA) -C build/tsan
# LLVM 16's TSan cannot lay out its memory under a kernel's larger address
# randomisation: the tests run without it where the kernel lets them.
	norand=$$(setarch -R true 2>/dev/null && echo "setarch -R"); \
	TSAN_OPTIONS=second_deadlock_stack=1:external_symbolizer_path=$(SAN_SYMBOLIZER) \
	  $(TOOLS_PATH) $$norand ctest --test-dir build/tsan --output-on-failure --no-tests=error -j $(CORES)

# ---- make test-clang -----------------------------------------------------------
# The same tests with the library and module built by clang 16 (build/clang).
test-clang: sanitize-deps
	$(TOOLS_PATH) cmake -S . -B build/clang $(SAN_CMAKE) -DORVIK_PYTHON=ON
	$(SAN_NINJA) -C build/clang
	$(TOOLS_PATH) ctest --test-dir build/clang --output-on-failure --no-tests=error -j $(CORES)
	$(call SAN_PY_LEG,build/clang) $(PYTHON) -m pytest -q tests

# Fuzzing needs clang and its runtimes, which nothing else here uses.
FUZZ_APT_PACKAGES := clang-16 libclang-rt-16-dev
FUZZ_BUILD_DIR ?= build/fuzz
FUZZ_BUILD_JOBS ?= 4

fuzz: deps
	$(call apt_install,$(FUZZ_APT_PACKAGES))
	$(TOOLS_PATH) cmake -S . -B $(FUZZ_BUILD_DIR) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_COMPILER=clang++-16 \
	  -DORVIK_FUZZ=ON -DORVIK_PYTHON=OFF -DORVIK_TESTS=OFF
	$(TOOLS_PATH) cmake --build $(FUZZ_BUILD_DIR) -j $(FUZZ_BUILD_JOBS)
	PYTHON=$(PYTHON) sdk-core/fuzz/run_fuzzers.sh $(FUZZ_BUILD_DIR)

clean:
	rm -rf build
