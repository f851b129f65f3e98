# Set-up: `make run` or `make test`; everything else is reached from there.
BUILD_DIR    ?= build
SANITIZE_DIR ?= build-sanitize
JOBS         ?= $(shell nproc)
DEMO_ROOT    := $(CURDIR)/$(BUILD_DIR)/demo
DEMO_FOLDER  := $(DEMO_ROOT)/Kestrix/VLX Corvel
ADDRESS      ?= localhost
PORT         ?= 7278

.PHONY: deps build test run sanitize bench clean

deps:
	@scripts/install-deps

build: deps
	@cmake -S . -B $(BUILD_DIR) -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
	@cmake --build $(BUILD_DIR) -j $(JOBS)

test: build
	@cd $(BUILD_DIR) && ctest --output-on-failure -j $(JOBS) --timeout 600

run: build
	@mkdir -p "$(DEMO_FOLDER)"
	@$(BUILD_DIR)/bin/vlx-simrig $(BUILD_DIR)/bin/sim.xml "$(DEMO_FOLDER)"
	@echo "Tracking starts with:  curl -X POST http://$(ADDRESS):$(PORT)/VLXapi/Start"
	@echo "then read poses with:  curl http://$(ADDRESS):$(PORT)/VLXapi/GetSingleMeasurement"
	@echo "                  or:  curl -N http://$(ADDRESS):$(PORT)/VLXapi/StartTrackerDataStream"
	@VLX_APPDATA="$(DEMO_ROOT)" $(BUILD_DIR)/bin/vlx-rest -a $(ADDRESS) -p $(PORT) -g sim

sanitize: deps
	@cmake -S . -B $(SANITIZE_DIR) -DCMAKE_BUILD_TYPE=Debug -DVLX_SANITIZE=ON -DVLX_BUILD_BENCH=OFF >/dev/null
	@cmake --build $(SANITIZE_DIR) -j $(JOBS)
	@cd $(SANITIZE_DIR) && ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
		ctest --output-on-failure -j $(JOBS) --timeout 900

bench: build
	@set -e; for b in $(BUILD_DIR)/bench/*Bench; do echo "== $$b"; $$b; done

clean:
	rm -rf $(BUILD_DIR) $(SANITIZE_DIR)
