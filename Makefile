# Kestu: build, test and demo entry points. Everything below works on a fresh
# Debian machine; `deps` installs the packages it needs when run as root.

# Every target's Debian packages, in one list: libclang-rt-14-dev carries
# libFuzzer and clang's sanitizer runtimes (make fuzz), clang-format the
# layout that make format applies and .ci/run checks.
PACKAGES := cmake ninja-build g++ clang libgtest-dev libbenchmark-dev libssl-dev strace \
  python3 python3-mypy nodejs pkg-config libutf8proc-dev clang-format libclang-rt-14-dev
# The playground's WebAssembly toolchain and the browser its page is tested
# in: `make deps` installs them when run as root, but nothing else needs
# them; without them `make test` skips the module's and the page's tests.
# node-acorn is the optimiser emscripten's link step runs under node.
WASM_PACKAGES := emscripten node-acorn chromium
JOBS ?= $(shell nproc 2>/dev/null || echo 2)
BUILD ?= build
ASAN_BUILD ?= build-asan
FUZZ_SECONDS ?= 30

.PHONY: all deps node-deps build pgo test install sanitize demo bench fuzz format format-check clean \
  wasm wasm-if-present playground-screenshot bench-wasm graphs

all: build

deps:
	@missing=""; optional=""; \
	for p in $(PACKAGES); do dpkg -s $$p >/dev/null 2>&1 || missing="$$missing $$p"; done; \
	for p in $(WASM_PACKAGES); do dpkg -s $$p >/dev/null 2>&1 || optional="$$optional $$p"; done; \
	if [ -n "$$missing$$optional" ] && [ "$$(id -u)" = 0 ]; then \
	  echo "installing:$$missing$$optional"; \
	  apt-get update -qq && DEBIAN_FRONTEND=noninteractive apt-get install -y -qq $$missing $$optional; \
	elif [ -n "$$missing" ]; then \
	  echo "missing packages:$$missing"; \
	  echo "run: sudo apt-get install -y$$missing"; exit 1; \
	elif [ -n "$$optional" ]; then \
	  echo "optional packages missing (the playground's module and page tests skip):$$optional"; \
	fi

# Profile-guided optimisation of the runner: `make pgo` trains a profile
# from the benchmark requests with an instrumented build in build-pgo; `make
# build` and `make bench` compile with it when there is one newer than every
# source (PGO=auto; a stale profile is left alone), train one first with
# PGO=train, and never use one with PGO=off.
PGO ?= auto
PGO_DIR := $(CURDIR)/build-pgo/profile
PGO_FRESH = $(and $(wildcard $(PGO_DIR)/.trained),$(if $(shell find src -newer \
  $(PGO_DIR)/.trained -print -quit 2>/dev/null),,fresh))
PGO_FLAGS = -DKESTU_PGO_DIR=$(PGO_DIR) -DKESTU_PGO=$(if $(filter off,$(PGO)),off,$(if \
  $(or $(filter train,$(PGO)),$(PGO_FRESH)),use,off))

$(BUILD)/build.ninja: | deps
	cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Release $(PGO_FLAGS)

build: deps $(if $(filter train,$(PGO)),pgo) $(BUILD)/build.ninja
	cmake -S . -B $(BUILD) $(PGO_FLAGS) >/dev/null
	cmake --build $(BUILD) -j $(JOBS)

pgo: deps
	cmake -S . -B build-pgo -G Ninja -DCMAKE_BUILD_TYPE=Release -DKESTU_TESTS=OFF -DKESTU_BENCH=ON \
	  -DKESTU_PGO=generate -DKESTU_PGO_DIR=$(PGO_DIR)
	cmake --build build-pgo -j $(JOBS) --target kestu-runner bench_request
	rm -rf $(PGO_DIR)
	KESTU_REQUEST_ITERATIONS=10 build-pgo/bin/bench_request >/dev/null
	touch $(PGO_DIR)/.trained
	@# Objects compiled with an older profile are rebuilt with this one.
	@for b in $(BUILD) build-bench; do [ ! -f $$b/build.ninja ] || cmake --build $$b --target clean; done

# The Node package's test dependencies (the MCP SDK), from package-lock.json.
node-deps: deps
	@if [ ! -d node/node_modules ] || [ node/package-lock.json -nt node/node_modules/.package-lock.json ]; then \
	  cd node && npm ci --no-audit --no-fund --loglevel=error; fi

test: build node-deps wasm-if-present
	cd $(BUILD) && ctest -j $(JOBS) --output-on-failure

# wasm: the playground's WebAssembly module, docs/playground/kestu.js (one
# file, the module inlined), built with Debian's emscripten in WASM_BUILD, and
# the page's program menu, docs/playground/programs.js. Neither is checked
# in. `make test` builds them first when emscripten is installed (WASM=off
# leaves them alone, and their tests skip when they are absent).
WASM_BUILD ?= build-wasm
WASM ?= auto
wasm: deps
	NODE_PATH=/usr/share/nodejs emcmake cmake -S . -B $(WASM_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
	NODE_PATH=/usr/share/nodejs cmake --build $(WASM_BUILD) -j $(JOBS)
	cp $(WASM_BUILD)/kestu.js docs/playground/kestu.js
	node tools/wasm/programs.mjs . docs/playground/programs.js

# graphs: the README's pictures of the examples' dataflow, docs/graphs/*.svg,
# drawn by kestu graph with the cost bound's figures (a test checks they are
# current).
graphs: build
	@mkdir -p docs/graphs
	@for d in examples/*/; do [ -f $$d/main.kestu ] || continue; \
	  $(BUILD)/bin/kestu graph $$d --cost --output docs/graphs/$$(basename $$d).svg || exit 1; done

# playground-screenshot: the README's picture of the playground,
# docs/playground/screenshot.png, taken by the page's browser test.
playground-screenshot: build wasm node-deps
	node tests/wasm/page.mjs --page docs/playground --source . --kestu $(BUILD)/bin/kestu \
	  --artefacts $(BUILD)/tests/wasm \
	  --screenshot docs/playground/screenshot.png

# bench-wasm: the module's size, the page's time to its first check in
# Chromium, and the compute request in the module against the native
# command line and runner (bench/wasm_bench.mjs).
bench-wasm: build wasm node-deps
	node bench/wasm_bench.mjs --module docs/playground/kestu.js --page docs/playground \
	  --kestu $(BUILD)/bin/kestu --source .

wasm-if-present:
	@if [ "$(WASM)" != off ] && command -v emcmake >/dev/null 2>&1; then $(MAKE) --no-print-directory wasm; \
	else echo "no WebAssembly build (emscripten absent or WASM=off): its tests skip"; fi

# install: the runner, the command line, libraries, headers, the CMake package
# config and kestu.pc under PREFIX (make install PREFIX=$$HOME/.local).
PREFIX ?= /usr/local
install: build
	cmake --install $(BUILD) --prefix $(PREFIX)

sanitize: deps node-deps wasm-if-present
	cmake -S . -B $(ASAN_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKESTU_SANITIZE=ON
	cmake --build $(ASAN_BUILD) -j $(JOBS)
	cd $(ASAN_BUILD) && ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 \
	  UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 ctest -j $(JOBS) --output-on-failure

# demo: builds only the two programs the demo runs (not the test suite).
demo: deps $(BUILD)/build.ninja
	cmake --build $(BUILD) -j $(JOBS) --target kestu kestu-runner
	$(BUILD)/bin/kestu run examples/research-brief --tool-reply examples/research-brief/tool-reply.json

bench: deps
	cmake -S . -B build-bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DKESTU_BENCH=ON $(PGO_FLAGS)
	cmake --build build-bench -j $(JOBS)
	@status=0; for b in build-bench/bin/bench_*; do "$$b" || status=1; done; exit $$status

# fuzz: builds the libFuzzer targets with clang, writes their seeds from the
# end-to-end cases and runs each target for FUZZ_SECONDS over those seeds and
# the corpus kept in fuzz/corpus/TARGET; any crash, leak, timeout or failed
# check stops it (the input lands in FUZZ_BUILD/artifacts). Each target then
# reports the code of src/ and tools/ its corpus reaches, and the end names
# the files no target reaches.
FUZZ_BUILD ?= build-fuzz
FUZZ_TARGETS := frame:65536 project:70000 driver:140000 bridge:66000 cost:140000 \
  program:2048 lsp:8192 record:70000 options:4096
fuzz: deps
	CC=clang CXX=clang++ cmake -S . -B $(FUZZ_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
	  -DKESTU_FUZZ=ON -DKESTU_TESTS=OFF
	cmake --build $(FUZZ_BUILD) -j $(JOBS) --target fuzz_seeds \
	  $(foreach t,$(FUZZ_TARGETS),fuzz_$(firstword $(subst :, ,$(t))))
	rm -rf $(FUZZ_BUILD)/seeds $(FUZZ_BUILD)/coverage && $(FUZZ_BUILD)/bin/fuzz_seeds $(FUZZ_BUILD)/seeds
	@set -e; mkdir -p $(FUZZ_BUILD)/artifacts $(FUZZ_BUILD)/coverage; \
	for target in $(FUZZ_TARGETS); do \
	  t=$${target%%:*}; len=$${target##*:}; log=$(FUZZ_BUILD)/fuzz_$$t.log; \
	  mkdir -p $(FUZZ_BUILD)/corpus/$$t $(FUZZ_BUILD)/seeds/$$t; \
	  dict=""; [ -f fuzz/$$t.dict ] && dict="-dict=fuzz/$$t.dict"; \
	  if ! $(FUZZ_BUILD)/bin/fuzz_$$t -max_total_time=$(FUZZ_SECONDS) -max_len=$$len -timeout=20 $$dict \
	      -rss_limit_mb=2048 -print_final_stats=1 -artifact_prefix=$(FUZZ_BUILD)/artifacts/$$t- \
	      $(FUZZ_BUILD)/corpus/$$t $(FUZZ_BUILD)/seeds/$$t fuzz/corpus/$$t >$$log 2>&1; then \
	    tail -n 60 $$log; echo "fuzz_$$t FAILED (log: $$log)"; exit 1; \
	  fi; \
	  echo "fuzz_$$t: $$(grep -o 'stat::number_of_executed_units: *[0-9]*' $$log | grep -o '[0-9]*$$') runs," \
	    "$$(grep -o 'stat::average_exec_per_sec: *[0-9]*' $$log | grep -o '[0-9]*$$') exec/s"; \
	  grep -h '^fuzz_program: ' $$log | tail -n 1; \
	  echo "  reached: $$(fuzz/coverage.sh $(FUZZ_BUILD)/bin/fuzz_$$t $(FUZZ_BUILD)/coverage/$$t.files \
	    $(FUZZ_BUILD)/corpus/$$t $(FUZZ_BUILD)/seeds/$$t fuzz/corpus/$$t)"; \
	done; \
	git ls-files 'src/*.cpp' 'tools/*.cpp' | sort >$(FUZZ_BUILD)/coverage/all; \
	sort -u $(FUZZ_BUILD)/coverage/*.files >$(FUZZ_BUILD)/coverage/reached; \
	echo "files of src/ and tools/ no target reaches:"; \
	comm -23 $(FUZZ_BUILD)/coverage/all $(FUZZ_BUILD)/coverage/reached | sed 's/^/  /'

# format applies .clang-format to every C and C++ file git tracks;
# format-check fails, naming the files, where one is not in that layout.
FORMAT_FILES = git ls-files -z -- '*.cpp' '*.h' '*.c'
# The .kestu files too, with the kestu of the build when there is one (a
# fixture that does not parse on purpose is reported and left alone).
format:
	$(FORMAT_FILES) | xargs -0 clang-format -i
	@if [ -x $(BUILD)/bin/kestu ]; then \
	  git ls-files -z '*.kestu' | xargs -0 $(BUILD)/bin/kestu fmt 2>/dev/null || true; fi

format-check: deps
	@$(FORMAT_FILES) | xargs -0 clang-format --dry-run --Werror || \
	  { echo "files above are not in the .clang-format layout: run make format"; exit 1; }

clean:
	rm -rf $(BUILD) $(ASAN_BUILD) $(FUZZ_BUILD) $(WASM_BUILD) build-bench build-pgo \
	  docs/playground/kestu.js docs/playground/programs.js
