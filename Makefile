# Entry points: make build, make check, make run (and later bench, fuzz, soak).
BUILD      ?= build
ASAN_BUILD ?= build-asan
JOBS       ?= $(shell nproc)
CMAKE_GEN  := -G Ninja

.PHONY: all build check run deps clean test test-asan check-php

all: build

# Installs what the build needs when it is missing (apt-get, as root only).
deps:
	@bash scripts/deps.sh

build: deps
	cmake -S . -B $(BUILD) $(CMAKE_GEN) -DCMAKE_BUILD_TYPE=Release
	cmake --build $(BUILD) -j $(JOBS)
	bash php/build.sh $(BUILD)

test: build
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS)

test-asan: deps
	cmake -S . -B $(ASAN_BUILD) $(CMAKE_GEN) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVILNOR_SANITIZE=ON
	cmake --build $(ASAN_BUILD) -j $(JOBS)
	cd $(ASAN_BUILD) && ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
	  ctest --output-on-failure -j $(JOBS)

check-php: build
	bash php/check.sh $(BUILD)

check: test test-asan check-php

run: build
	@bash scripts/run.sh $(BUILD)
	@if [ -e $(BUILD)/php/modules/vilnorapi.so ]; then \
	  php -n -d extension=$(BUILD)/php/modules/vilnorapi.so examples/php_example.php $(BUILD)/run/php_example.vdb; fi

clean:
	rm -rf $(BUILD) $(ASAN_BUILD)
