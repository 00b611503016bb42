# Front door. `make run` builds and starts the application (on a virtual display when there is
# none), `make test` builds everything and runs every test, `make bench` runs the benchmarks,
# `make fuzz` builds the fuzz targets with clang in ASAN_BUILD, beside the sanitized tests, and runs
# each for FUZZ_SECONDS. `make tsan` builds the program and the C++ tests with ThreadSanitizer (clang, in
# TSAN_BUILD) and runs the tests of the threaded parts; any report outside the toolkit's
# libraries (scripts/tsan.supp) fails them. `make asan` builds them with AddressSanitizer and
# UndefinedBehaviorSanitizer (clang, in ASAN_BUILD) and runs the C++ tests of the labels
# ASAN_LABELS; any report fails them.
BUILD ?= build
JOBS ?= $(shell nproc)
FUZZ_SECONDS ?= 60
TSAN_BUILD ?= build-tsan
# The host, its frames, outbox and claims; the line protocol and WhatsApp clients; the
# application's background threads and its command threads; the hand-off onto the window's main
# loop.
# The tool's shadow memory counts as the process's own, so tests of how much memory a read holds
# tell nothing under it.
TSAN_SKIPPED = an_over_long_line_is_skipped|holds_the_host_s_memory_flat|a_burst_leaves_the_resident_memory
TSAN_TESTS = ^([A-Za-z]+/)?(Frames|Host|HostEnd|HostRelay|Outbox[A-Za-z]*|ProfileNames|QueueExtensionCommand|BrowserSends|LineClient|LineClientTest|WhatsApp[A-Za-z]*|PeriodicSyncThread|NotificationPollerThread|FileWatcher[A-Za-z]*|IntervalWait|DirWatch[A-Za-z]*|Upkeep|CommandQueue[A-Za-z]*|MainLoop)\.

ASAN_BUILD ?= build-asan
# The unit and process tests: the window ones run WebKitGTK and Chromium, whose libraries are not
# built with the tools, and take most of the time.
ASAN_LABELS ?= unit|process
# Not C++ tests. A cap on the address space, which the tool's shadow memory breaks; the memory
# figures, as under ThreadSanitizer; and a death test whose program dies in this build too, but by
# std::terminate without an active exception rather than by the deadlock it expects; and the
# page's pace beside background work, a measure of time that the tool's slowing of every access
# makes meaningless.
ASAN_SKIPPED = ^(ui_|layers|format|link_scheme)|a_client_that_writes_without_end_is_stopped_at_the_output_limit|a_client_released_by_its_own_handler_ends_the_program_at_once|commands_polled_every_half_second_are_answered_without_a_gap_over_two_seconds|$(TSAN_SKIPPED)

.PHONY: bootstrap configure build run test bench fuzz tsan asan install clean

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
	cmake -S . -B $(ASAN_BUILD) -G Ninja -DZOMET_ASAN=ON -DCMAKE_CXX_COMPILER=clang++
	cmake --build $(ASAN_BUILD) -j $(JOBS) --target fuzz_targets
	scripts/fuzz $(ASAN_BUILD) $(FUZZ_SECONDS)

tsan: bootstrap
	cmake -S . -B $(TSAN_BUILD) -G Ninja -DZOMET_TSAN=ON -DCMAKE_CXX_COMPILER=clang++
	cmake --build $(TSAN_BUILD) -j $(JOBS) --target zomet zomet_tests
	TSAN_OPTIONS="halt_on_error=1 exitcode=66 second_deadlock_stack=1 suppressions=$(CURDIR)/scripts/tsan.supp" \
	  ctest --test-dir $(TSAN_BUILD) --output-on-failure -j $(JOBS) -R '$(TSAN_TESTS)' -E '$(TSAN_SKIPPED)'

asan: bootstrap
	cmake -S . -B $(ASAN_BUILD) -G Ninja -DZOMET_ASAN=ON -DCMAKE_CXX_COMPILER=clang++
	cmake --build $(ASAN_BUILD) -j $(JOBS) --target zomet zomet_tests
	ASAN_OPTIONS="abort_on_error=0 exitcode=66 detect_leaks=1 strict_string_checks=1" \
	UBSAN_OPTIONS="print_stacktrace=1 halt_on_error=1 exitcode=66" \
	  ctest --test-dir $(ASAN_BUILD) --output-on-failure -j $(JOBS) -L '$(ASAN_LABELS)' -E '$(ASAN_SKIPPED)'

clean:
	rm -rf $(BUILD) $(TSAN_BUILD) $(ASAN_BUILD)
