# Entry points: make build, make check, make run; also bench, fuzz, soak,
# and the packages (deb, wheel, pecl).
BUILD      ?= build
ASAN_BUILD ?= build-asan
TSAN_BUILD ?= build-tsan
FUZZ_BUILD ?= build-fuzz
CLANG_BUILD ?= build-clang
FUZZ_TIME  ?= 60
FUZZERS    := config_fuzz image_fuzz api_fuzz
SOAK_TIME  ?= 600
CHECK_SOAK_TIME ?= 60
JOBS       ?= $(shell nproc)
CMAKE_GEN  := -G Ninja
# Extra arguments of every ctest run (make check adds a JUnit report).
CTEST_ARGS ?=
PACKAGE_BUILD ?= build-packages

BENCH_BUILD ?= build-bench
BENCH_N    ?= 200000,2000000
BENCH_ARGS ?= --repeat 2

.PHONY: all build check check-format check-thread-safety run deps clean test test-asan test-tsan fuzz fuzz-build check-php \
  check-fuzz bench bench-micro bench-build soak check-soak asan-build bench-python bench-tools bench-node bench-oo7 \
  bench-parallel bench-commits deb wheel pecl packages check-packages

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
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS) $(CTEST_ARGS)

SAN_ENV := ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1

asan-build: deps
	cmake -S . -B $(ASAN_BUILD) $(CMAKE_GEN) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVILNOR_SANITIZE=ON
	cmake --build $(ASAN_BUILD) -j $(JOBS)

test-asan: asan-build
	cd $(ASAN_BUILD) && $(SAN_ENV) ctest --output-on-failure -j $(JOBS) $(CTEST_ARGS)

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
	cd $(TSAN_BUILD) && TSAN_OPTIONS=halt_on_error=1 ctest --output-on-failure -j $(JOBS) -R '^Concurrency\.' $(CTEST_ARGS)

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

# The lock contracts (src/base/threadsafety.h) checked by clang's
# -Wthread-safety, an error like every warning: the engine, the checks and
# the vilnor command, built once unoptimised.
check-thread-safety:
	@bash scripts/deps.sh clang
	cmake -S . -B $(CLANG_BUILD) $(CMAKE_GEN) -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ -DVILNOR_TESTS=OFF
	cmake --build $(CLANG_BUILD) -j $(JOBS) --target vilnorcore vilnorcheck vilnor

# check-format, check-thread-safety, test, test-asan, test-tsan, check-soak,
# check-php, check-fuzz and check-packages, each run to its end
# (scripts/check.sh), then one line per step and one of everything
# ("check: N passed, N failed, N skipped"); fails when any step failed.
check:
	@bash scripts/check.sh $(MAKE) JOBS=$(JOBS)

# Debian packages of a build for /usr (in $(PACKAGE_BUILD)/packages): the
# library, its -dev files, the vilnor command, the REBOL library and the PHP
# extension; the Python wheel and the PECL archive of the extension beside them.
deb: deps
	@bash scripts/deps.sh dpkg-dev
	@bash scripts/deb.sh $(PACKAGE_BUILD) $(JOBS)

wheel: deps
	@rm -f $(PACKAGE_BUILD)/packages/vilnor-*.whl
	python3 -m pip wheel --quiet --no-build-isolation --no-deps -w $(PACKAGE_BUILD)/packages ./python
	@ls $(PACKAGE_BUILD)/packages/vilnor-*.whl

pecl:
	@bash scripts/pecl.sh $(PACKAGE_BUILD)

packages: deb wheel pecl

# The packages installed and used: the .deb files with dpkg in a scratch
# root (and the PECL archive built against them), the wheel from its file.
check-packages: packages
	bash tests/install/deb_check.sh $(PACKAGE_BUILD)
	bash tests/install/wheel_check.sh python3 $(PACKAGE_BUILD)/packages

# The build's output goes to a log (shown when the build fails), so what
# remains is the examples' own.
run: deps
	@mkdir -p $(BUILD)
	@echo "== make build (its output in $(BUILD)/build.log)"
	@$(MAKE) --no-print-directory build JOBS=$(JOBS) >$(BUILD)/build.log 2>&1 || { tail -40 $(BUILD)/build.log; exit 1; }
	@bash scripts/run.sh $(BUILD)

# The comparison with SQLite and LMDB at each N of BENCH_N, its tables also
# drawn as charts (BENCH_CHARTS/vilnor-bench-N.svg, which docs/bench.md
# shows), then OO7, the readers in parallel and the durable commits (Release
# build; the files go to the build directory, which must not be tmpfs). Each
# of the last three also writes its figures as JSON into the build directory
# (docs/bench.md).
BENCH_CHARTS ?= $(CURDIR)/docs/bench
BENCH_OO7_ARGS      ?= --rounds 5
BENCH_PARALLEL_ARGS ?= --rounds 3
BENCH_COMMITS_ARGS  ?= --rounds 3
RUN_OO7      = cd $(BENCH_BUILD) && ./bench/vilnor-oo7 $(BENCH_OO7_ARGS) --json bench-oo7.json
RUN_PARALLEL = cd $(BENCH_BUILD) && ./bench/vilnor-parallel $(BENCH_PARALLEL_ARGS) --json bench-parallel.json
RUN_COMMITS  = cd $(BENCH_BUILD) && ./bench/vilnor-commits $(BENCH_COMMITS_ARGS) --json bench-commits.json
bench: bench-build
	mkdir -p $(BENCH_CHARTS)
	cd $(BENCH_BUILD) && ./bench/vilnor-bench -n $(BENCH_N) $(BENCH_ARGS) --svg $(BENCH_CHARTS)
	$(RUN_OO7)
	$(RUN_PARALLEL)
	$(RUN_COMMITS)

bench-oo7: bench-build
	$(RUN_OO7)

bench-parallel: bench-build
	$(RUN_PARALLEL)

bench-commits: bench-build
	$(RUN_COMMITS)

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

# Seconds and peak memory of `vilnor import` and `export` at BENCH_TOOLS_N
# items (files in the build directory, removed afterwards).
BENCH_TOOLS_N ?= 200000,2000000
bench-tools: build
	python3 bench/tools_bench.py --vilnor $(BUILD)/tools/vilnor -n $(BENCH_TOOLS_N) --dir $(BUILD)/tools-bench

# The Node.js benchmark: vilnor against lmdb, better-sqlite3 and
# classic-level from the npm registry (installed into the bench build
# folder; better-sqlite3 builds from source against node's own headers), at
# NODE_BENCH_N records (files in the build directory, which must not be tmpfs).
NODE_BENCH_N      ?= 200000
NODE_BENCH_REPEAT ?= 3
bench-node: build
	bash bench/node/peers.sh $(BENCH_BUILD)/node-peers
	NODE_PATH=$(BUILD)/node node bench/node_bench.js -n $(NODE_BENCH_N) --repeat $(NODE_BENCH_REPEAT) \
	  --dir $(BENCH_BUILD)/node-bench --peers $(BENCH_BUILD)/node-peers/node_modules

# The peers of the benchmarks come from Debian; RocksDB and WiredTiger only
# here, never for make check.
bench-build:
	@bash scripts/deps.sh libsqlite3-dev liblmdb-dev libbenchmark-dev librocksdb-dev libwiredtiger-dev
	cmake -S . -B $(BENCH_BUILD) $(CMAKE_GEN) -DCMAKE_BUILD_TYPE=Release -DVILNOR_TESTS=OFF
	cmake --build $(BENCH_BUILD) -j $(JOBS) --target vilnor-bench vilnor-micro vilnor-oo7 vilnor-parallel \
	  vilnor-commits

clean:
	rm -rf $(BUILD) $(ASAN_BUILD) $(TSAN_BUILD) $(FUZZ_BUILD) $(CLANG_BUILD) $(BENCH_BUILD) $(PACKAGE_BUILD)
