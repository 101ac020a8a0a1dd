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

# Until the command-line tool exists: the example client on the simulated card.
run: build
	KVQUSB_SIMULATE=1 $(BUILD)/examples/find_card

clean:
	rm -rf build
