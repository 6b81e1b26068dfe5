# Every target sets up what it needs: a virtual environment with the build tools and
# the runtime and test dependencies, then an editable build of the package whose
# CMake build directory (build/) is kept between runs, so rebuilds are incremental.
PYTHON ?= python3
VENV      := .venv
BUILD_DIR := build
# Extra scikit-build-core settings of the build (the sanitizer build sets its own).
BUILD_SETTINGS :=
# The installs below are what the tests run, so they also build the test-only modules of
# tests/native (a wheel leaves them out), and a compiler warning fails them.
INSTALL_SETTINGS = --config-settings=build-dir=$(BUILD_DIR)/{wheel_tag} \
                   --config-settings=cmake.define.ZELKOR_TEST_MODULES=ON \
                   --config-settings=cmake.define.ZELKOR_WARNINGS_AS_ERRORS=ON $(BUILD_SETTINGS)
BIN    := $(VENV)/bin
DEPS   := $(VENV)/.deps-installed
# The venv builds without isolation, with the build tools (and versions) that
# pyproject.toml's [build-system] requires for every build.
BUILD_TOOLS = $(shell $(PYTHON) -c 'import shlex, tomllib; \
	print(shlex.join(tomllib.load(open("pyproject.toml", "rb"))["build-system"]["requires"]))')

# The sanitizer build has an environment and a build directory of its own, so it never
# replaces the modules that `make test` runs. Every process of the run has the ASan
# runtime preloaded (the interpreter loads the instrumented modules after start-up);
# leak checks are off, since the interpreter keeps its objects until exit by design.
# Reports go to files in SANITIZE_REPORTS: one from any process fails the run, also
# where that process's exit status goes unchecked.
SANITIZE_VENV     := .venv-sanitize
SANITIZE_BUILD    := build-sanitize
SANITIZE_REPORTS  := $(CURDIR)/$(SANITIZE_BUILD)/reports
SANITIZE_WORKERS  ?= 6
TIDY_JOBS         ?= 4
SANITIZE_SETTINGS := --config-settings=cmake.define.ZELKOR_SANITIZE=ON \
                     --config-settings=cmake.build-type=Debug
# The C++ runtime is preloaded with it, so the checker finds what it wraps (exceptions).
SANITIZE_PRELOAD = $(shell $(CXX) -print-file-name=libasan.so) \
                   $(shell $(CXX) -print-file-name=libstdc++.so)

.PHONY: build run test sanitize sanitize-build wheel-check tidy bench clean

$(BIN)/python:
	$(PYTHON) -m venv $(VENV)

$(DEPS): pyproject.toml | $(BIN)/python
	$(BIN)/python -m pip install -q --upgrade pip
	$(BIN)/python -m pip install -q $(BUILD_TOOLS)
	mkdir -p $(BUILD_DIR)
	flock $(BUILD_DIR)/.lock $(BIN)/python tools/build_progress.py --no-build-isolation \
		$(INSTALL_SETTINGS) -e ".[test]"
	touch $(DEPS)

# The package's Python modules are byte-compiled beside their sources, as an install
# from a wheel has them: an editable install has none, and where the environment keeps
# the interpreter from writing them (PYTHONDONTWRITEBYTECODE), every command would
# compile each module it imports anew. The byte code is checked against the source's
# hash, and a tree that cannot be written is left to compile on import.
build: $(DEPS)
	mkdir -p $(BUILD_DIR)
	flock $(BUILD_DIR)/.lock $(BIN)/python tools/build_progress.py --no-build-isolation --no-deps \
		$(INSTALL_SETTINGS) -e .
	$(BIN)/python tools/compile_bytecode.py python/zelkor

run: build
	$(BIN)/python -m zelkor run job examples/jobs/example_job.py \
		--testbed-file examples/testbed.yaml || [ $$? -eq 1 ]

# The host's types and lint first (a few seconds; pyproject.toml sets both up), then the tests.
test: build
	$(BIN)/python -m mypy
	$(BIN)/python -m ruff check python/zelkor
	$(BIN)/python -m pytest -q -n 4 $(PYTEST_ARGS)

# The sanitizer build alone (CI makes it while the ordinary user's tests run).
sanitize-build:
	$(MAKE) build VENV=$(SANITIZE_VENV) BUILD_DIR=$(SANITIZE_BUILD) \
		BUILD_SETTINGS="$(SANITIZE_SETTINGS)"

sanitize: sanitize-build
	rm -rf $(SANITIZE_REPORTS) && mkdir -p $(SANITIZE_REPORTS)
	status=0; \
	LD_PRELOAD="$(SANITIZE_PRELOAD)" \
	ASAN_OPTIONS=detect_leaks=0:log_path=$(SANITIZE_REPORTS)/asan \
	UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1:log_path=$(SANITIZE_REPORTS)/ubsan \
		$(SANITIZE_VENV)/bin/python -m pytest -q -n $(SANITIZE_WORKERS) $(PYTEST_ARGS) \
		|| status=$$?; \
	if [ -n "$$(ls -A $(SANITIZE_REPORTS))" ]; then \
		cat $(SANITIZE_REPORTS)/*; echo "sanitizer reports above"; exit 1; \
	fi; \
	exit $$status

# The wheel `pip wheel .` makes: built in the build directory of `make build`, where all
# but the test modules is up to date, with the test-module option dropped from its cache
# so it takes its default, as in a build of its own. It holds the package, no test module.
WHEEL_DIR := $(BUILD_DIR)/wheel
wheel-check: build
	rm -rf $(WHEEL_DIR)
	flock $(BUILD_DIR)/.lock $(BIN)/python -m pip wheel -q --no-build-isolation --no-deps \
		--config-settings=build-dir=$(BUILD_DIR)/{wheel_tag} \
		--config-settings=cmake.args=-UZELKOR_TEST_MODULES --wheel-dir $(WHEEL_DIR) .
	$(BIN)/python .ci/check_wheel.py $(WHEEL_DIR)/*.whl

# The checks of .clang-tidy over the native sources, compiled as the build compiles them.
# Debian's clang-tidy is installed where it is missing (as root; others are told how).
# Clang's -Wconversion also covers changes of sign, which the build's compiler leaves to
# -Wsign-conversion: the compiler warnings stay the build's.
tidy: build
	command -v clang-tidy >/dev/null || { [ "$$(id -u)" -eq 0 ] && apt-get install -y -q clang-tidy; } \
		|| { echo "make tidy needs clang-tidy (Debian: apt-get install clang-tidy)"; exit 1; }
	database="$$(dirname "$$(ls $(BUILD_DIR)/*/compile_commands.json | head -n 1)")"; \
	find src tests/native -name '*.cpp' | sort | xargs -P $(TIDY_JOBS) -n 4 clang-tidy --quiet \
		-p "$$database" --extra-arg=-Wno-unknown-warning-option \
		--extra-arg=-Wno-ignored-optimization-argument --extra-arg=-Wno-sign-conversion

# BENCH_QUICK=1 makes it a smoke run of small sizes (what CI runs); files named
# bench/_*.py are the scripts' helpers.
bench: build
	for script in $(filter-out bench/_%,$(wildcard bench/*.py)); do $(BIN)/python $$script || exit 1; done

clean:
	rm -rf $(BUILD_DIR) $(VENV) $(SANITIZE_BUILD) $(SANITIZE_VENV)
