# make test: install what is missing, build, run the C++ and the Python tests.
# make demo: build, start the test trading server, run an example session.
PYTHON ?= python3
BUILD_DIR := build/py
APT_PACKAGES := libboost1.81-dev libssl-dev nlohmann-json3-dev libspdlog-dev libcurl4-openssl-dev libgtest-dev openssl
PIP_PACKAGES := scikit-build-core cmake ninja pytest websockets cryptography
export PIP_ROOT_USER_ACTION := ignore
export PIP_DISABLE_PIP_VERSION_CHECK := 1

.PHONY: deps build test demo bench clean

deps:
	@missing=""; for p in $(APT_PACKAGES); do dpkg -s $$p >/dev/null 2>&1 || missing="$$missing $$p"; done; \
	if [ -n "$$missing" ]; then \
	  echo "installing:$$missing"; \
	  if [ "$$(id -u)" = 0 ]; then SUDO=; else SUDO=sudo; fi; \
	  $$SUDO apt-get update -qq && DEBIAN_FRONTEND=noninteractive $$SUDO apt-get install -y -qq $$missing >/dev/null; \
	fi
	@$(PYTHON) -c "import scikit_build_core, cmake, ninja, pytest, websockets, cryptography" 2>/dev/null || \
	  $(PYTHON) -m pip install -q $(PIP_PACKAGES)

# One build serves both: the wheel installed for pytest and the C++ tests for ctest.
build: deps
	$(PYTHON) -m pip install -q --no-build-isolation . \
	  -Cbuild-dir=$(BUILD_DIR) -Ccmake.define.ORVIK_TESTS=ON -Cbuild.verbose=false

test: build
	ctest --test-dir $(BUILD_DIR) --output-on-failure --no-tests=error -j 8
	$(PYTHON) -m pytest -q tests

bench: build
	$(PYTHON) bench/bench.py --sign-helper $(BUILD_DIR)/bench/orvik-sign-time

demo: build
	$(PYTHON) examples/demo.py

clean:
	rm -rf build
