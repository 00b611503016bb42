# Front door. `make run` builds and starts the application (on a virtual display when there is
# none), `make test` builds everything and runs every test, `make bench` runs the benchmarks,
# `make fuzz` builds the fuzz targets with clang in a folder of their own and runs each for
# FUZZ_SECONDS.
BUILD ?= build
JOBS ?= $(shell nproc)
FUZZ_BUILD ?= build-fuzz
FUZZ_SECONDS ?= 60

.PHONY: bootstrap configure build run test bench fuzz install clean

bootstrap:
	scripts/bootstrap

configure: bootstrap
	cmake -S . -B $(BUILD) -G Ninja

build: configure
	cmake --build $(BUILD) -j $(JOBS)

run: build
	@if [ -n "$$DISPLAY" ] || [ -n "$$WAYLAND_DISPLAY" ]; then $(BUILD)/zomet; \
	else echo "make run: no display, starting under xvfb-run"; \
	  xvfb-run -a -s "-screen 0 1400x1000x24" $(BUILD)/zomet; fi

install: build
	cmake --install $(BUILD)

# The real window, the real Chromium, the largest host frame and the browser tests run on their
# own after the rest: beside the other tests (and each other) they can miss their time limits on a
# busy machine.
ALONE = RealWindow|RealBrowser|Host.a_frame_of_exactly_64_mib_is_read|ui_browser_tests

test: build
	ctest --test-dir $(BUILD) --output-on-failure -j $(JOBS) -E '$(ALONE)'
	ctest --test-dir $(BUILD) --output-on-failure -R '$(ALONE)'

bench: build
	@for b in $(BUILD)/bench/*_bench; do echo "== $$b"; $$b || exit 1; done

fuzz: bootstrap
	cmake -S . -B $(FUZZ_BUILD) -G Ninja -DZOMET_FUZZ=ON -DCMAKE_CXX_COMPILER=clang++
	cmake --build $(FUZZ_BUILD) -j $(JOBS)
	scripts/fuzz $(FUZZ_BUILD) $(FUZZ_SECONDS)

clean:
	rm -rf $(BUILD) $(FUZZ_BUILD)
