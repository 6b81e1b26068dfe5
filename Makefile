# Every target sets up what it needs: a virtual environment with the build tools and
# the runtime and test dependencies, then an editable build of the package whose
# CMake build directory (build/) is kept between runs, so rebuilds are incremental.
PYTHON ?= python3
VENV   := .venv
BIN    := $(VENV)/bin
DEPS   := $(VENV)/.deps-installed
BUILD_TOOLS := "scikit-build-core>=0.10" "pybind11>=3.0,<4" cmake ninja

.PHONY: build run test bench clean

$(BIN)/python:
	$(PYTHON) -m venv $(VENV)

$(DEPS): pyproject.toml | $(BIN)/python
	$(BIN)/python -m pip install -q --upgrade pip
	$(BIN)/python -m pip install -q $(BUILD_TOOLS)
	$(BIN)/python -m pip install -q --no-build-isolation -e ".[test]"
	touch $(DEPS)

build: $(DEPS)
	mkdir -p build
	flock build/.lock $(BIN)/python -m pip install -q --no-build-isolation --no-deps -e .

run: build
	$(BIN)/python -m zelkor run job examples/jobs/example_job.py \
		--testbed-file examples/testbed.yaml || [ $$? -eq 1 ]

test: build
	$(BIN)/python -m pytest -q -n 4 $(PYTEST_ARGS)

# BENCH_QUICK=1 makes it a smoke run of small sizes (what CI runs); files named
# bench/_*.py are the scripts' helpers.
bench: build
	for script in $(filter-out bench/_%,$(wildcard bench/*.py)); do $(BIN)/python $$script || exit 1; done

clean:
	rm -rf build $(VENV)
