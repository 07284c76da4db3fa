# Front door: `make run` shows the bundled sample capture, `make test` runs
# every test. Both install what is missing first (Debian packages with
# apt-get, Python packages into .venv) and build the native core.

PYTHON ?= python3
VENV := .venv
PY := $(VENV)/bin/python
BUILD_DIR := build/py
SAMPLE := samples/sample.pml
SYS_PKGS := g++ make pkg-config libgtest-dev libpcre2-dev
FUZZ_PKGS := clang libclang-rt-14-dev
PY_BUILD_DEPS := "scikit-build-core>=0.10" "pybind11>=3,<4" cmake ninja
PY_DEV_DEPS := pytest "tqdm>=4.60" pandas pyarrow
SUDO := $(shell [ "$$(id -u)" = 0 ] || echo sudo)

.PHONY: all setup system-deps build test test-native test-python run sample bench clean

all: build

# Debian packages, installed only when missing.
system-deps:
	@missing=""; for p in $(SYS_PKGS) $(EXTRA_PKGS); do \
	  dpkg -s $$p >/dev/null 2>&1 || missing="$$missing $$p"; done; \
	if [ -n "$$missing" ]; then \
	  echo "Installing Debian packages:$$missing"; \
	  $(SUDO) apt-get update -qq && \
	  DEBIAN_FRONTEND=noninteractive $(SUDO) apt-get install -y -qq $$missing >/dev/null; \
	fi

$(VENV)/.deps-ok: pyproject.toml Makefile
	@test -x $(PY) || $(PYTHON) -m venv $(VENV)
	$(PY) -m pip install -q --disable-pip-version-check $(PY_BUILD_DEPS) $(PY_DEV_DEPS)
	@touch $@

setup: system-deps $(VENV)/.deps-ok

# Editable install: Python sources are used in place, the native module and
# the C++ tests are built (incrementally) in $(BUILD_DIR).
build: setup
	VANTREL_TESTS=ON $(PY) -m pip install -q --disable-pip-version-check \
	  --no-build-isolation --no-deps -C build-dir=$(BUILD_DIR) -e .

test-native: build
	$(VENV)/bin/ctest --test-dir $(BUILD_DIR) --output-on-failure --no-tests=error -j2

test-python: build
	$(PY) -m pytest -q

test: test-native test-python

run: build
	$(PY) -m vantrel_reader tour $(SAMPLE)

# Regenerates the bundled sample capture from its description.
sample: setup
	$(PY) tests/make_sample.py

clean:
	rm -rf build $(VENV)
