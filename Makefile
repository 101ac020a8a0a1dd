# The two commands on a fresh Debian 12 machine (as root):
#   make run    install what is missing, build, record on the simulated card
#   make test   install what is missing, build, run every test
JOBS ?= $(shell nproc)
PRESET ?= default
ifeq ($(CI),true)
PRESET := ci
endif
BUILD := build/$(PRESET)

.PHONY: all deps build test run asan clean

all: build

deps:
	scripts/install-deps

build: deps
	cmake --preset $(PRESET)
	cmake --build --preset $(PRESET) -j $(JOBS)

test: build asan
	ctest --preset $(PRESET) -j $(JOBS)

# Unit and integration suites under the address and undefined sanitizers.
asan: deps
	cmake --preset asan
	cmake --build --preset asan -j $(JOBS)
	ctest --preset asan -j $(JOBS)

# Until the command-line tool exists: the example client on the simulated card.
run: build
	KVQUSB_SIMULATE=1 $(BUILD)/examples/find_card

clean:
	rm -rf build
