# Vantor Player. Start with `make run` (build and open the player on the demo
# project) or `make test` (build and run every test). Both install what is
# missing first. See README.md for the other targets.

BUILD      := build
BIN        := $(BUILD)/bin
JOBS       ?= 2
CMAKE_TYPE ?= Release
EMENV      := NODE_PATH=/usr/share/nodejs
DEMO_DIR   := examples/demo
DEMO_PKG   := $(BUILD)/demo.pkg
PLAYER     := $(BIN)/vantor-player
VANTOR     := $(BIN)/vantor

# Folders with WebAssembly modules; the emscripten build runs when one exists.
WASM_DIRS  := $(wildcard scripting/vm/CMakeLists.txt physics/worker/CMakeLists.txt ui/imgui/CMakeLists.txt)

.PHONY: all setup wasm engine native demo player run test test-cpp test-unit test-e2e bench clean

all: player

setup: $(BUILD)/.setup-stamp
$(BUILD)/.setup-stamp: cmake/setup.sh package.json package-lock.json
	@mkdir -p $(BUILD)
	bash cmake/setup.sh
	@touch $@

wasm: setup
ifneq ($(WASM_DIRS),)
	$(EMENV) emcmake cmake -S . -B $(BUILD)/wasm-cmake -DCMAKE_BUILD_TYPE=$(CMAKE_TYPE) > /dev/null
	$(EMENV) cmake --build $(BUILD)/wasm-cmake -j$(JOBS)
endif

engine: wasm
	node tools/bundle/build-engine.mjs

native: engine
	cmake -S . -B $(BUILD)/native -DCMAKE_BUILD_TYPE=$(CMAKE_TYPE) > /dev/null
	cmake --build $(BUILD)/native -j$(JOBS)

DEMO_FILES := $(shell find $(DEMO_DIR) -type f 2>/dev/null)

demo: native $(DEMO_PKG)
player: demo $(PLAYER)

# The demo project's package, packed from its readable folder.
$(DEMO_PKG): $(VANTOR) $(DEMO_FILES)
	$(VANTOR) pack $(DEMO_DIR) -o $@

$(PLAYER): $(DEMO_PKG) $(VANTOR) $(BUILD)/native/host/libvantor_player.a
	$(VANTOR) build $(DEMO_PKG) -o $@

# Opens the player; without a display it runs under Xvfb and saves a screenshot.
run: player
	bash tools/run-player.sh $(PLAYER)

test: player
	$(MAKE) --no-print-directory test-cpp test-unit test-e2e

test-cpp:
	cd $(BUILD)/native && ctest --output-on-failure -j$(JOBS)

test-unit:
	npx vitest run

test-e2e:
	npx vitest run --config vitest.e2e.config.ts

bench:
	@for b in bench/*; do [ -x "$$b" ] && echo "== $$b" && "$$b"; done; true

clean:
	rm -rf $(BUILD)
