# The two commands on a fresh Debian 12 machine (as root):
#   make run    install what is missing, build, record on the simulated card
#   make test   install what is missing, build, run every test
JOBS ?= $(shell nproc)
PRESET ?= default
ifeq ($(CI),true)
PRESET := ci
endif
BUILD := build/$(PRESET)
WINDOWS_BUILD := build/windows

.PHONY: all deps test-deps build test run asan tsan windows windows-test bench fuzz stress mutate clean

all: build

# What the library and the tool need; test-deps adds what only the tests,
# the benchmarks and the Windows build need.
deps:
	scripts/install-deps

test-deps:
	scripts/install-deps scripts/debian-test-packages.txt

build: test-deps
	cmake --preset $(PRESET)
	cmake --build --preset $(PRESET) -j $(JOBS)

# The Python suite runs inside ctest; its pytest summary line is shown after.
PYTEST_LOG := $(BUILD)/bindings/python/pytest.log
test: build asan tsan windows-test
	rm -f $(PYTEST_LOG)
	ctest --preset $(PRESET) -j $(JOBS); status=$$?; \
	  if [ -f $(PYTEST_LOG) ]; then printf 'Python suite (pytest): %s\n' "$$(tail -n 1 $(PYTEST_LOG))"; fi; \
	  exit $$status

# Unit, integration, system and tool suites under the address and undefined
# sanitizers.
asan: test-deps
	cmake --preset asan
	cmake --build --preset asan -j $(JOBS)
	ctest --preset asan -j $(JOBS)

# The suites that run several threads at once (their names say Concurrent or
# Threads, the driver's CardDriver tests, and the USB teardown tests,
# UsbTeardown, with the event thread of real libusb) under the thread
# sanitizer; only their executables are built.
tsan: test-deps
	cmake --preset tsan
	cmake --build --preset tsan -j $(JOBS)
	ctest --preset tsan -j $(JOBS)

# The Windows DLL, cross-compiled with mingw-w64: build/windows/bin/KVQUSBLib.dll
windows: test-deps
	cmake -S . -B $(WINDOWS_BUILD) -DCMAKE_TOOLCHAIN_FILE=cmake/toolchain-mingw32.cmake \
	  -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKVQUSB_BUILD_TOOLS=OFF -DKVQUSB_BUILD_BENCH=OFF \
	  $(if $(filter true,$(CI)),-DKVQUSB_WERROR=ON)
	cmake --build $(WINDOWS_BUILD) -j $(JOBS)

# Its suites under wine: the unit tests, the DLL through a by-ordinal client,
# the export table.
windows-test: windows
	tests/windows/run-tests $(WINDOWS_BUILD) $(JOBS)

# The command-line tool on the simulated card: what the card is, then three
# seconds of a stereo recording to a WAV file, with progress and summary.
# It builds only the library and the tool (build/run), and installs only what
# they need.
KVQUSB_TOOL := $(BUILD)/tools/kvqusb/kvqusb
RUN_TOOL := build/run/tools/kvqusb/kvqusb
DEMO_CARD ?= gen=1,signal=sine,tone=440
run: deps
	cmake --preset run
	cmake --build --preset run -j $(JOBS)
	$(RUN_TOOL) --simulate=$(DEMO_CARD) info
	$(RUN_TOOL) --simulate=$(DEMO_CARD) record -o build/run/demo.wav --force \
	  --rate 44100 --frame 2 --time 3

# Benchmarks: the table the README quotes (buffer path against memcpy, heap
# allocations, the cost of each call), the SoapySDR module's readStream
# against the C loop and SoapyRemote's throughput (when the module is
# built), then 30 s of real-time recording at 12 MS/s with the tool's
# --verify, then 30 s of `kvqusb scope` at 12 MS/s with its page open in
# headless Chromium.
bench: build
	$(BUILD)/bench/kvqusb_bench
	$(BUILD)/bench/kvqusb_usb_bench
	/usr/bin/python3 bench/python_stream.py $(BUILD)
	if [ -x $(BUILD)/bindings/soapysdr/kvqusb_soapy_bench ]; then \
	  $(BUILD)/bindings/soapysdr/kvqusb_soapy_bench; fi
	scripts/bench-realtime $(BUILD) 30
	/usr/bin/python3 bench/scope_realtime.py $(KVQUSB_TOOL) 30

# Each fuzz target for FUZZ_SECONDS, built with clang under the address and
# undefined sanitizers; new inputs go to build/fuzz/corpus/.
FUZZ_SECONDS ?= 60
FUZZ_BUILD := build/fuzz
FUZZ_FLAGS := -fsanitize=address,undefined,fuzzer-no-link -fno-omit-frame-pointer \
  -fno-sanitize-recover=all
fuzz: test-deps
	cmake -S . -B $(FUZZ_BUILD) -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
	  -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKVQUSB_FUZZ=ON -DKVQUSB_LTO=OFF -DKVQUSB_BUILD_TESTS=OFF \
	  -DKVQUSB_BUILD_TOOLS=OFF -DKVQUSB_BUILD_BENCH=OFF \
	  "-DCMAKE_C_FLAGS=$(FUZZ_FLAGS)" "-DCMAKE_CXX_FLAGS=$(FUZZ_FLAGS)" \
	  "-DCMAKE_EXE_LINKER_FLAGS=-fsanitize=address,undefined" \
	  "-DCMAKE_SHARED_LINKER_FLAGS=-fsanitize=address,undefined"
	cmake --build $(FUZZ_BUILD) -j $(JOBS) --target fuzz_targets
	scripts/run-fuzzers $(FUZZ_BUILD) $(FUZZ_SECONDS)

# The soak: STRESS_SECONDS (10 minutes) of acquisition on the counter signal
# with data-port calls between the buffers; `make test` runs a 30 s form.
STRESS_SECONDS ?= 600
stress: build
	scripts/soak $(BUILD) $(STRESS_SECONDS)

# The mutation check of the suites: small faults put into the library one at
# a time (in a copy of the sources under build/mutate); fails when a suite
# catches none of them. Not part of `make test`.
mutate: test-deps
	scripts/mutate $(CURDIR)/build/mutate -j $(JOBS)

clean:
	rm -rf build
