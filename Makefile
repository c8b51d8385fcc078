# The two commands of the README: `make demo` and `make test`. Both set up a fresh machine.
PYTHON ?= python3
JOBS ?= $(shell nproc)
BUILD := build
ASAN_BUILD := build-sanitize
# Tests and the demo import the package of this checkout, whatever the path file names.
RUN_HERE := PYTHONPATH=$(CURDIR)/python
CMAKE_FLAGS := -G Ninja -DCMAKE_BUILD_TYPE=Release -DPython_EXECUTABLE=$(shell command -v $(PYTHON))

.PHONY: all setup build demo test test-cpp test-python test-sanitize bench clean

all: build

setup:
	@PYTHON=$(PYTHON) bash scripts/setup.sh

build: setup
	@cmake -S . -B $(BUILD) $(CMAKE_FLAGS) -DKELVARA_MODULE_DIR=$(CURDIR)/python/kelvara > /dev/null
	@cmake --build $(BUILD) -j $(JOBS)
	@$(PYTHON) scripts/dev_paths.py

demo: build
	$(RUN_HERE) $(PYTHON) examples/demo.py

test: build
	ctest --test-dir $(BUILD) --output-on-failure -j $(JOBS)
	$(RUN_HERE) $(PYTHON) -m pytest -q -n $(JOBS) tests/python

# The same suites with AddressSanitizer and UndefinedBehaviorSanitizer.
test-sanitize: setup
	@cmake -S . -B $(ASAN_BUILD) $(CMAKE_FLAGS) -DCMAKE_BUILD_TYPE=Debug -DKELVARA_SANITIZE=ON \
	    -DKELVARA_MODULE_DIR=$(CURDIR)/$(ASAN_BUILD)/module > /dev/null
	@cmake --build $(ASAN_BUILD) -j $(JOBS)
	@$(PYTHON) scripts/dev_paths.py
	ASAN_OPTIONS=detect_leaks=0 ctest --test-dir $(ASAN_BUILD) --output-on-failure -j $(JOBS)
	LD_PRELOAD="$$(g++ -print-file-name=libasan.so) $$(g++ -print-file-name=libubsan.so)" \
	    ASAN_OPTIONS=detect_leaks=0 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
	    KELVARA_EXTENSION_DIR=$(CURDIR)/$(ASAN_BUILD)/module \
	    $(RUN_HERE) $(PYTHON) -m pytest -q -p no:cacheprovider tests/python

# Speed and memory compared with peer packages (installed here, never by the package itself).
bench: build
	@$(PYTHON) -c "import gdstk" 2>/dev/null || $(PYTHON) -m pip install -q gdstk
	@cmake -S . -B $(BUILD) -DKELVARA_BENCHMARKS=ON > /dev/null
	@cmake --build $(BUILD) -j $(JOBS)
	$(PYTHON) benchmarks/run.py

clean:
	rm -rf $(BUILD) $(ASAN_BUILD) python/kelvara/extension*.so
