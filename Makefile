# Front door. `make run` builds and starts the application (on a virtual display when there is
# none), `make test` builds everything and runs every test, `make bench` runs the benchmarks.
BUILD ?= build
JOBS ?= $(shell nproc)

.PHONY: bootstrap configure build run test bench install clean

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

test: build
	ctest --test-dir $(BUILD) --output-on-failure -j $(JOBS)

bench: build
	@for b in $(BUILD)/bench/*_bench; do echo "== $$b"; $$b || exit 1; done

clean:
	rm -rf $(BUILD)
