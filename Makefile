# Set-up: `make run` or `make test`; everything else is reached from there.
BUILD_DIR    ?= build
SANITIZE_DIR ?= build-sanitize
JOBS         ?= $(shell nproc)
DEMO_ROOT    ?= $(CURDIR)/$(BUILD_DIR)/demo
DEMO_FOLDER  := $(DEMO_ROOT)/Kestrix/VLX Corvel
ADDRESS      ?= localhost
PORT         ?= 7278

# `make test` and `make sanitize` run ctest through $(TEST_NET) when it is set; .ci/run sets it
# to scripts/loopback-only (a network namespace with only loopback up).
TEST_NET     ?=
TEST_RUNNER  := $(if $(TEST_NET),$(abspath $(TEST_NET)))
# What `make run` builds: the server, the simulated rig's plug-in and the tool that prepares
# its data folder.
RUN_TARGETS  := vlx-rest vlx-simcamera vlx-simrig
# and the web view that vlx-rest serves at /
RUN_TARGETS  += vlx-web
# `make run` serves the poses to VRPN clients too (VRPN_PORT=0 picks a free port).
VRPN_PORT    ?= 3883

.PHONY: deps test-deps configure build test run demo demo-folder demo-reset sanitize bench clean
.PHONY: screenshots web-bench fuzz

deps:
	@scripts/install-deps

test-deps:
	@scripts/install-deps --test

configure:
	@cmake -S . -B $(BUILD_DIR) -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null

build: test-deps configure
	@cmake --build $(BUILD_DIR) -j $(JOBS)

# The browser tests fail rather than skip here: `build` has installed what they need.
test: build
	@cd $(BUILD_DIR) && VLX_REQUIRE_BROWSER_TESTS=1 $(TEST_RUNNER) ctest --output-on-failure --no-tests=error -j $(JOBS) --timeout 600

# The demo data folder is prepared once, so ids and statuses set over HTTP survive the next
# `make run`; `make demo-reset` starts it over.
demo: deps configure
	@cmake --build $(BUILD_DIR) -j $(JOBS) --target $(RUN_TARGETS)
	@$(MAKE) --no-print-directory demo-folder

# The demo data folder from the built rig tool, only when it has no models yet.
demo-folder:
	@if [ ! -f "$(DEMO_FOLDER)/models.db" ]; then \
		mkdir -p "$(DEMO_FOLDER)" && \
		$(BUILD_DIR)/bin/vlx-simrig $(BUILD_DIR)/bin/sim.xml "$(DEMO_FOLDER)"; \
	fi

demo-reset:
	@rm -rf "$(DEMO_ROOT)"
	@$(MAKE) --no-print-directory demo
	@echo "The demo data folder is new: $(DEMO_FOLDER)"

run: demo
	@echo "The web view:          http://$(ADDRESS):$(PORT)/"
	@echo "Tracking starts with:  curl -X POST http://$(ADDRESS):$(PORT)/VLXapi/Start"
	@echo "then read poses with:  curl http://$(ADDRESS):$(PORT)/VLXapi/GetSingleMeasurement"
	@echo "                  or:  curl -N http://$(ADDRESS):$(PORT)/VLXapi/StartTrackerDataStream"
	@echo "The server's log:      $(DEMO_FOLDER)/vlxrack.log"
	@echo "VRPN clients:          TargetA@localhost:$(VRPN_PORT) (also TargetB, TargetC)"
	@VLX_APPDATA="$(DEMO_ROOT)" exec $(BUILD_DIR)/bin/vlx-rest -a $(ADDRESS) -p $(PORT) -g sim \
		--vrpn_enabled 1 --vrpn_port $(VRPN_PORT)

sanitize: test-deps
	@cmake -S . -B $(SANITIZE_DIR) -DCMAKE_BUILD_TYPE=Debug -DVLX_SANITIZE=ON -DVLX_BUILD_BENCH=OFF >/dev/null
	@cmake --build $(SANITIZE_DIR) -j $(JOBS)
	@cd $(SANITIZE_DIR) && ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
		$(TEST_RUNNER) ctest --output-on-failure --no-tests=error -j $(JOBS) --timeout 900

bench: build
	@set -e; for b in $(BUILD_DIR)/bench/*Bench; do echo "== $$b"; $$b; done

clean:
	rm -rf $(BUILD_DIR) $(SANITIZE_DIR)

# Screenshots of the web view on the default and the hard scene, checked for drawn targets.
screenshots: build
	@cd $(BUILD_DIR) && VLX_REQUIRE_BROWSER_TESTS=1 ctest -R '^web_screenshots$$' --output-on-failure
	@echo "Screenshots: $(BUILD_DIR)/screenshots/main-default.png $(BUILD_DIR)/screenshots/main-hard.png"

# The web view at 120 fps on the hard scene: frames drawn per second and the tab's memory over
# two minutes (WEB_BENCH_SECONDS to change that).
WEB_BENCH_SECONDS ?= 120
web-bench: build
	@VLX_BIN_DIR=$(CURDIR)/$(BUILD_DIR)/bin node tests/web/fluid.bench.mjs $(WEB_BENCH_SECONDS)

# The libFuzzer targets (fuzz/), built by clang with ASan and UBSan in $(FUZZ_DIR), each run for
# FUZZ_SECONDS on seeds made by the project's own tools, FUZZ_PARALLEL at a time; prints the
# executions per target and fails when one finds something (kept in $(FUZZ_DIR)/fuzz-artifacts).
FUZZ_DIR      ?= build-fuzz
FUZZ_SECONDS  ?= 600
FUZZ_PARALLEL ?= 1
fuzz: test-deps configure
	@cmake --build $(BUILD_DIR) -j $(JOBS) --target vlx-simrig
	@CC=clang CXX=clang++ cmake -S . -B $(FUZZ_DIR) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVLX_FUZZ=ON \
		-DVLX_BUILD_TESTS=OFF -DVLX_BUILD_BENCH=OFF >/dev/null
	@cmake --build $(FUZZ_DIR) -j $(JOBS) --target fuzzers
	@scripts/fuzz $(FUZZ_DIR) $(FUZZ_SECONDS) $(FUZZ_PARALLEL) $(BUILD_DIR)/bin/vlx-simrig
