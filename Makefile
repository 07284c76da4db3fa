# Front door: `make run` shows the bundled sample capture, `make test` runs
# every test. Both install what is missing first (Debian packages with
# apt-get, Python packages into .venv) and build the native core.

PYTHON ?= python3
VENV := .venv
PY := $(VENV)/bin/python
BUILD_DIR := build/py
SAMPLE := samples/sample.pml
SYS_PKGS := g++ make pkg-config libgtest-dev libpcre2-dev
# The symbol tests build real Windows binaries and PDB files with these.
SYS_PKGS += clang-14 lld-14
# The viewer's and the report's browser tests drive Debian's headless Chromium.
VIEW_PKGS := chromium chromium-driver fonts-dejavu-core
FUZZ_PKGS := clang libclang-rt-14-dev
PY_BUILD_DEPS := "scikit-build-core>=0.10" "pybind11>=3,<4" cmake ninja
PY_DEV_DEPS := pytest "tqdm>=4.60" pandas pyarrow "pysigma>=2.0,<3" starlette uvicorn selenium \
  "dask[dataframe]" distributed duckdb polars jinja2 matplotlib "symbolic>=12" "pefile>=2023.2.7" \
  pyahocorasick
LINT_DEPS := "ruff>=0.6" "mypy>=1.10"
SUDO := $(shell [ "$$(id -u)" = 0 ] || echo sudo)

.PHONY: all setup system-deps build test test-native test-python run sample bench clean \
  fuzz fuzz-build fuzz-smoke test-sanitize lint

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
	@$(MAKE) --no-print-directory EXTRA_PKGS="$(VIEW_PKGS)" system-deps
	$(PY) -m pytest -q

test: test-native test-python

# The formatter, the linter and the type checker over the Python code.
lint: setup
	$(PY) -m pip install -q --disable-pip-version-check $(LINT_DEPS)
	$(VENV)/bin/ruff format --check vantrel_reader tests bench fuzz
	$(VENV)/bin/ruff check vantrel_reader tests bench fuzz
	$(VENV)/bin/mypy

run: build
	$(PY) -m vantrel_reader tour $(SAMPLE)

# Regenerates the bundled sample capture from its description.
sample: setup
	$(PY) tests/make_sample.py

clean:
	rm -rf build $(VENV)

# Fuzzing (clang, libFuzzer, AddressSanitizer + UndefinedBehaviorSanitizer):
# `make fuzz FUZZ_SECONDS=600` runs each target for that long, one after the
# other, on a corpus kept in build/fuzz/corpus/<target> (seeded by
# fuzz/make_corpus.py); `make fuzz-smoke` is the one-minute run of CI. A
# finding stops the run and is written to build/fuzz/artifacts/.
FUZZ_DIR := build/fuzz
FUZZ_TARGETS := fuzz_open fuzz_read fuzz_filter
FUZZ_SECONDS ?= 60
FUZZ_FLAGS := -max_len=32768 -rss_limit_mb=2048 -timeout=30 -dict=fuzz/pml.dict \
  -print_final_stats=1

fuzz-build: setup
	@$(MAKE) --no-print-directory EXTRA_PKGS="$(FUZZ_PKGS)" system-deps
	$(VENV)/bin/cmake -S . -B $(FUZZ_DIR) -G Ninja -DCMAKE_MAKE_PROGRAM=$(CURDIR)/$(VENV)/bin/ninja \
	  -DCMAKE_CXX_COMPILER=clang++ -DVANTREL_PYTHON=OFF -DVANTREL_FUZZ=ON >/dev/null
	$(VENV)/bin/cmake --build $(FUZZ_DIR) -j2 --target $(FUZZ_TARGETS)
	$(PY) fuzz/make_corpus.py $(FUZZ_DIR)/seeds

# One process per target (one core); the full log is kept next to the corpus.
fuzz: fuzz-build
	@mkdir -p $(FUZZ_DIR)/artifacts $(FUZZ_DIR)/logs
	@for t in $(FUZZ_TARGETS); do \
	  mkdir -p $(FUZZ_DIR)/corpus/$$t; \
	  echo "== $$t: $(FUZZ_SECONDS) s"; \
	  if ! $(FUZZ_DIR)/fuzz/$$t $(FUZZ_FLAGS) -max_total_time=$(FUZZ_SECONDS) \
	      -artifact_prefix=$(FUZZ_DIR)/artifacts/$$t- $(FUZZ_DIR)/corpus/$$t $(FUZZ_DIR)/seeds \
	      >$(FUZZ_DIR)/logs/$$t.log 2>&1; then \
	    tail -n 80 $(FUZZ_DIR)/logs/$$t.log; echo "$$t: finding, see $(FUZZ_DIR)/artifacts"; exit 1; \
	  fi; \
	  grep -E '^#[0-9]+.*(INITED|DONE)|^stat::' $(FUZZ_DIR)/logs/$$t.log; \
	done

fuzz-smoke:
	@$(MAKE) --no-print-directory fuzz FUZZ_SECONDS=60

# Every C++ and Python test under AddressSanitizer + UndefinedBehaviorSanitizer.
# The instrumented module is built in its own dir and staged with the package's
# Python files; pytest runs from a second venv (no editable install in it) with
# the sanitizer runtime preloaded into the interpreter (with the C++ runtime,
# so that ASan finds the real __cxa_throw to wrap). PYTHONSAFEPATH keeps every
# interpreter, the tests' own children too, from importing the unbuilt
# package of the working directory.
SAN_DIR := build/sanitize
SAN_VENV := $(SAN_DIR)/venv
SAN_ENV := ASAN_OPTIONS=detect_leaks=0:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1 PYTHONSAFEPATH=1

test-sanitize: build
	$(VENV)/bin/cmake -S . -B $(SAN_DIR) -G Ninja -DCMAKE_MAKE_PROGRAM=$(CURDIR)/$(VENV)/bin/ninja \
	  -DVANTREL_SANITIZE=address,undefined -DVANTREL_TESTS=ON -DPython_EXECUTABLE=$(CURDIR)/$(PY) \
	  -Dpybind11_DIR=$$($(PY) -m pybind11 --cmakedir) >/dev/null
	$(VENV)/bin/cmake --build $(SAN_DIR) -j2
	ASAN_OPTIONS=abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1 \
	  $(VENV)/bin/ctest --test-dir $(SAN_DIR) --output-on-failure --no-tests=error -j2
	rm -rf $(SAN_DIR)/stage && mkdir -p $(SAN_DIR)/stage
	cp -r vantrel_reader $(SAN_DIR)/stage/ && rm -rf $(SAN_DIR)/stage/vantrel_reader/native
	cp $(SAN_DIR)/_pml_core*.so $(SAN_DIR)/stage/vantrel_reader/
	@test -x $(SAN_VENV)/bin/python || $(PYTHON) -m venv $(SAN_VENV)
	$(SAN_VENV)/bin/python -m pip install -q --disable-pip-version-check $(PY_DEV_DEPS)
	LD_PRELOAD="$$($(CXX) -print-file-name=libasan.so) $$($(CXX) -print-file-name=libstdc++.so)" $(SAN_ENV) PYTHONPATH=$(CURDIR)/$(SAN_DIR)/stage \
	  $(SAN_VENV)/bin/python -m pytest -q -p no:cacheprovider
