# Entry points: make build, make check, make run; also bench, fuzz, soak.
BUILD      ?= build
ASAN_BUILD ?= build-asan
TSAN_BUILD ?= build-tsan
FUZZ_BUILD ?= build-fuzz
FUZZ_TIME  ?= 60
FUZZERS    := config_fuzz image_fuzz api_fuzz
SOAK_TIME  ?= 600
CHECK_SOAK_TIME ?= 60
JOBS       ?= $(shell nproc)
CMAKE_GEN  := -G Ninja

BENCH_BUILD ?= build-bench
BENCH_N    ?= 200000,2000000
BENCH_ARGS ?= --repeat 2

.PHONY: all build check check-format run deps clean test test-asan test-tsan fuzz fuzz-build check-php check-fuzz bench bench-micro \
  bench-build soak check-soak asan-build bench-python

all: build

# Installs what the build needs when it is missing (apt-get, as root only).
# The Python tests and benchmark take pytest, hypothesis, lmdb and mypy from Debian.
deps:
	@bash scripts/deps.sh libsqlite3-dev liblmdb-dev libbenchmark-dev python3-pytest python3-hypothesis python3-lmdb python3-mypy

build: deps
	cmake -S . -B $(BUILD) $(CMAKE_GEN) -DCMAKE_BUILD_TYPE=Release
	cmake --build $(BUILD) -j $(JOBS)
	bash php/build.sh $(BUILD)

test: build
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS)

SAN_ENV := ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1

asan-build: deps
	cmake -S . -B $(ASAN_BUILD) $(CMAKE_GEN) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVILNOR_SANITIZE=ON
	cmake --build $(ASAN_BUILD) -j $(JOBS)

test-asan: asan-build
	cd $(ASAN_BUILD) && $(SAN_ENV) ctest --output-on-failure -j $(JOBS)

# Random mixed workloads against the model, with reopens and power loss,
# seed after seed under the sanitizers: `make soak SOAK_TIME=seconds`
# (default ten minutes; VILNOR_SOAK_SEED=n starts at another seed).
# check-soak is the short run of `make check`.
soak: asan-build
	$(SAN_ENV) VILNOR_SOAK_SECONDS=$(SOAK_TIME) $(ASAN_BUILD)/tests/soak_test

check-soak: asan-build
	$(SAN_ENV) VILNOR_SOAK_SECONDS=$(CHECK_SOAK_TIME) $(ASAN_BUILD)/tests/soak_test

check-php: build
	bash php/check.sh $(BUILD)

# The threaded tests under ThreadSanitizer.
TSAN_TESTS := concurrency_test
test-tsan: deps
	cmake -S . -B $(TSAN_BUILD) $(CMAKE_GEN) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVILNOR_TSAN=ON
	cmake --build $(TSAN_BUILD) -j $(JOBS) --target $(TSAN_TESTS)
	cd $(TSAN_BUILD) && TSAN_OPTIONS=halt_on_error=1 ctest --output-on-failure -j $(JOBS) -R '^Concurrency\.'

# libFuzzer targets; `make fuzz FUZZ_TIME=600` runs each for ten minutes.
fuzz-build:
	@bash scripts/deps.sh clang libclang-rt-14-dev
	cmake -S . -B $(FUZZ_BUILD) $(CMAKE_GEN) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_C_COMPILER=clang \
	  -DCMAKE_CXX_COMPILER=clang++ -DVILNOR_FUZZ=ON -DVILNOR_TESTS=OFF
	cmake --build $(FUZZ_BUILD) -j $(JOBS) --target $(FUZZERS)

fuzz: fuzz-build
	@bash scripts/fuzz.sh $(FUZZ_BUILD) $(FUZZ_TIME) $(FUZZERS)

# A smoke run of each fuzz target for about a minute.
check-fuzz: fuzz-build
	@bash scripts/fuzz.sh $(FUZZ_BUILD) 60 $(FUZZERS)

check-format:
	@bash scripts/check_format.sh

check: check-format test test-asan test-tsan check-soak check-php check-fuzz

run: build
	@bash scripts/run.sh $(BUILD)

# The comparison with SQLite and LMDB at each N of BENCH_N (Release build;
# the files go to the build directory, which must not be tmpfs).
bench: bench-build
	cd $(BENCH_BUILD) && ./bench/vilnor-bench -n $(BENCH_N) $(BENCH_ARGS)

# Micro-benchmarks of the engine's hot paths (Google Benchmark).
bench-micro: bench-build
	cd $(BENCH_BUILD) && ./bench/vilnor-micro

# The Python benchmark: vilnor against sqlite3, shelve and lmdb from Python,
# at PY_BENCH_N records (files in the build directory, which must not be tmpfs).
PY_BENCH_N      ?= 200000
PY_BENCH_REPEAT ?= 3
bench-python: build
	python3 python/devrun.py --path $(BUILD)/python --need lmdb bench/python_bench.py -n $(PY_BENCH_N) \
	  --repeat $(PY_BENCH_REPEAT) --dir $(BUILD)/python-bench

bench-build:
	@bash scripts/deps.sh libsqlite3-dev liblmdb-dev libbenchmark-dev
	cmake -S . -B $(BENCH_BUILD) $(CMAKE_GEN) -DCMAKE_BUILD_TYPE=Release -DVILNOR_TESTS=OFF
	cmake --build $(BENCH_BUILD) -j $(JOBS) --target vilnor-bench vilnor-micro

clean:
	rm -rf $(BUILD) $(ASAN_BUILD) $(TSAN_BUILD) $(FUZZ_BUILD) $(BENCH_BUILD)
