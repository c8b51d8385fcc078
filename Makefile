# The two commands of the README: `make demo` and `make test`. Both set up a fresh machine.
PYTHON ?= python3
JOBS ?= $(shell nproc)
BUILD := build
ASAN_BUILD := build-sanitize
# Tests and the demo import the package of this checkout, whatever the path file names.
RUN_HERE := PYTHONPATH=$(CURDIR)/python
# The test modules' compiled, assertion-rewritten form is kept (in __pycache__ beside them), so that
# later runs read it instead of rewriting every module again in each worker.
PYTEST_CACHE := env -u PYTHONDONTWRITEBYTECODE
CMAKE_FLAGS := -G Ninja -DCMAKE_BUILD_TYPE=Release -DPython_EXECUTABLE=$(shell command -v $(PYTHON)) \
    -DKELVARA_BUILD_JOBS=$(JOBS)

.PHONY: all setup configure build build-tests demo test build-sanitize test-sanitize bench clean

all: build

setup:
	@PYTHON=$(PYTHON) bash scripts/setup.sh

configure: setup
	@cmake -S . -B $(BUILD) $(CMAKE_FLAGS) -DKELVARA_MODULE_DIR=$(CURDIR)/python/kelvara > /dev/null

# The extension module alone: what the package and the demo need.
build: configure
	@cmake --build $(BUILD) -j $(JOBS) --target extension
	@$(PYTHON) scripts/dev_paths.py

# Everything, the C++ test programs included.
build-tests: configure
	@cmake --build $(BUILD) -j $(JOBS)
	@$(PYTHON) scripts/dev_paths.py

demo: build
	$(RUN_HERE) $(PYTHON) examples/demo.py

# Run as root (a container, CI), the suites drop the capabilities that override file permissions,
# so that the write-protection tests (read-only folders and files) bind and run instead of skipping.
UNPRIVILEGED := $(shell [ "$$(id -u)" = 0 ] && command -v setpriv > /dev/null && \
    echo setpriv --inh-caps=-dac_override,-dac_read_search --bounding-set=-dac_override,-dac_read_search)

test: build-tests
	$(UNPRIVILEGED) ctest --test-dir $(BUILD) --output-on-failure -j $(JOBS)
	$(PYTEST_CACHE) $(RUN_HERE) $(UNPRIVILEGED) $(PYTHON) -m pytest -q -n $(JOBS) tests/python

# The same suites with AddressSanitizer and UndefinedBehaviorSanitizer, compiled with clang: it
# instruments the code in about half the time gcc takes and can leave the header-only third-party
# libraries uninstrumented (cmake/sanitizer_ignorelist.txt).
SANITIZE_CXX := clang++-14
SANITIZER_RUNTIME = $(shell $(SANITIZE_CXX) -print-file-name=libclang_rt.asan-$(shell uname -m).so)
build-sanitize: setup
	@bash -c 'source scripts/debian_packages.sh && install_debian_packages clang-14 libclang-rt-14-dev'
	@cmake -S . -B $(ASAN_BUILD) $(CMAKE_FLAGS) -DCMAKE_BUILD_TYPE=Sanitize -DKELVARA_SANITIZE=ON \
	    -DCMAKE_CXX_COMPILER=$(SANITIZE_CXX) -DKELVARA_MODULE_DIR=$(CURDIR)/$(ASAN_BUILD)/module > /dev/null
	@cmake --build $(ASAN_BUILD) -j $(JOBS)
	@$(PYTHON) scripts/dev_paths.py

# AddressSanitizer's redzones make stack frames several times larger: the deepest nesting the tests
# load (a thousand nested records) needs more than the usual 8 MB of stack there.
SANITIZER_STACK_KB := 65536
test-sanitize: build-sanitize
	ulimit -s $(SANITIZER_STACK_KB) && \
	    ASAN_OPTIONS=detect_leaks=0 $(UNPRIVILEGED) ctest --test-dir $(ASAN_BUILD) --output-on-failure -j $(JOBS)
	ulimit -s $(SANITIZER_STACK_KB) && \
	    $(PYTEST_CACHE) LD_PRELOAD="$(SANITIZER_RUNTIME)" \
	    ASAN_OPTIONS=detect_leaks=0 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
	    KELVARA_EXTENSION_DIR=$(CURDIR)/$(ASAN_BUILD)/module \
	    $(RUN_HERE) $(UNPRIVILEGED) $(PYTHON) -m pytest -q -n $(JOBS) -p no:cacheprovider tests/python

# Speed and memory compared with peer packages (installed here, never by the package itself).
# The C++ benchmark programs are built with the rest, in the same configuration as `make build`.
# Each peer as module=package (the name it is imported by, the name it is installed by).
BENCH_PEERS := gdstk=gdstk shapely=shapely klayout=klayout mapbox_earcut=mapbox-earcut triangle=triangle
bench: setup
	@for peer in $(BENCH_PEERS); do \
	    $(PYTHON) -c "import $${peer%%=*}" 2>/dev/null || $(PYTHON) -m pip install -q $${peer#*=} || exit 1; \
	done
	@cmake -S . -B $(BUILD) $(CMAKE_FLAGS) -DKELVARA_MODULE_DIR=$(CURDIR)/python/kelvara \
	    -DKELVARA_BENCHMARKS=ON > /dev/null
	@cmake --build $(BUILD) -j $(JOBS)
	@$(PYTHON) scripts/dev_paths.py
	$(RUN_HERE) $(PYTHON) benchmarks/run.py

clean:
	rm -rf $(BUILD) $(ASAN_BUILD) python/kelvara/extension*.so

# Fuzzing: libFuzzer harnesses of the core readers and geometry entries (clang, in $(FUZZ_BUILD))
# and atheris harnesses of the Python face. The tools are installed here, never by `make test`,
# which only replays the saved inputs. FUZZ_SECONDS per harness; FUZZ_HARNESSES picks some.
FUZZ_BUILD := build-fuzz
FUZZ_SECONDS ?= 60
FUZZ_HARNESSES ?=
# The extension module of this build (in $(FUZZ_BUILD)/module) serves the atheris harnesses: it
# runs inside the interpreter under the runtime atheris ships, which carries AddressSanitizer,
# UndefinedBehaviorSanitizer and libFuzzer but not the C++ part of UBSan, so the checks that need
# that part (dynamic types of objects and of called functions) are left out of this build.
FUZZ_CXX_FLAGS := -g -fno-omit-frame-pointer -fsanitize=fuzzer-no-link,address,undefined \
    -fno-sanitize=vptr,function -fno-sanitize-recover=undefined

.PHONY: fuzz fuzz-build fuzz-seeds

fuzz-build: setup
	@PYTHON=$(PYTHON) bash fuzz/setup.sh
	@cmake -S . -B $(FUZZ_BUILD) $(CMAKE_FLAGS) -DCMAKE_CXX_COMPILER=clang++-14 \
	    -DCMAKE_CXX_FLAGS="$(FUZZ_CXX_FLAGS)" -DKELVARA_FUZZ=ON -DKELVARA_TESTS=OFF \
	    -DKELVARA_MODULE_DIR=$(CURDIR)/$(FUZZ_BUILD)/module > /dev/null
	@cmake --build $(FUZZ_BUILD) -j $(JOBS) --target fuzz_harnesses extension

fuzz: fuzz-build build
	$(RUN_HERE) $(PYTHON) fuzz/run.py $(FUZZ_BUILD) $(FUZZ_SECONDS) $(FUZZ_HARNESSES)

# Rewrites the seed corpus with the package itself.
fuzz-seeds: build
	$(RUN_HERE) $(PYTHON) fuzz/write_seeds.py
