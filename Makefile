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

.PHONY: all deps build test run asan windows windows-test clean

all: build

deps:
	scripts/install-deps

build: deps
	cmake --preset $(PRESET)
	cmake --build --preset $(PRESET) -j $(JOBS)

test: build asan windows-test
	ctest --preset $(PRESET) -j $(JOBS)

# Unit and integration suites under the address and undefined sanitizers.
asan: deps
	cmake --preset asan
	cmake --build --preset asan -j $(JOBS)
	ctest --preset asan -j $(JOBS)

# The Windows DLL, cross-compiled with mingw-w64: build/windows/bin/KVQUSBLib.dll
windows: deps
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
KVQUSB_TOOL := $(BUILD)/tools/kvqusb/kvqusb
DEMO_CARD ?= gen=1,signal=sine,tone=440
run: build
	$(KVQUSB_TOOL) --simulate=$(DEMO_CARD) info
	$(KVQUSB_TOOL) --simulate=$(DEMO_CARD) record -o $(BUILD)/demo.wav --force \
	  --rate 44100 --frame 2 --time 3

clean:
	rm -rf build
