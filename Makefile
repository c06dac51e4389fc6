# The two set-up commands: `make run` boots the default virtual board, `make test` builds
# everything with clang-19's AddressSanitizer and UndefinedBehaviorSanitizer (the board's own code
# at -O1) and runs every test, and writes
# build/asan/junit.xml, a JUnit test case for every test (every GoogleTest case its own).
# `make images` builds the two firmware images into build/release/firmware/ and prints their
# sizes by section. `make fuzz` builds the fuzz targets with clang++-19 (libFuzzer, ASan, UBSan)
# into build/fuzz/, shows that the build catches an overrun of firmware memory, and runs each
# target for FUZZ_SECONDS over its seed corpus in fuzz/corpus/<target>/; new inputs land in
# build/fuzz/corpus/<target>/, findings in build/fuzz/. fuzz/README.md has the long runs. Then a
# mutation run boots MUTANTS changed copies of the images and maps with the sanitizer build of
# boardsim and counts crashes, hangs and broken outputs (fuzz/mutate_images.py), and
# STORE_MUTANTS copies whose stores and call arguments are changed are booted twice each and
# compared (--aim stores).
# `make coverage` builds with clang's source-based coverage into build/coverage/, runs the tests
# and boots every board, and reports the module folders' line and branch coverage (HTML, the lcov
# tracefile build/coverage/coverage.info and one line per folder). `make test` builds that build's
# boardsim too: the parity of coverage compares the images' lines with it.
# `make board-readme` regenerates boards/README.md from the board-file schema; `make expected`
# rewrites the expected report of every board in boards/expected/.
ARGS ?=
# Builds and tests run on every processor of the machine unless JOBS says otherwise.
JOBS ?= $(shell nproc 2>/dev/null || echo 2)
RUN_DIR := build/release
TEST_DIR := build/asan
FUZZ_DIR := build/fuzz
COVERAGE_DIR := build/coverage
FUZZ_SECONDS ?= 30
MUTANTS ?= 1600
STORE_MUTANTS ?= 600
FUZZ_TARGETS := print_engine_fuzz compact_print_fuzz hob_list_fuzz vpd_image_fuzz \
                print_engine_diff_fuzz compact_print_diff_fuzz lan_macs_fuzz \
                capability_list_fuzz bus_probes_fuzz hdt_buffer_debug_fuzz pei_inputs_fuzz \
                s3_save_table_fuzz board_file_fuzz board_overlay_fuzz pe_image_fuzz link_map_fuzz \
                expected_report_fuzz sweep_shard_fuzz gdb_packet_fuzz
GEN := -G Ninja -DCMAKE_EXPORT_COMPILE_COMMANDS=ON

.PHONY: run test images setup bench fuzz coverage board-readme expected first-minutes

# Each target installs what it needs (scripts/setup.sh) and builds only what it uses.
setup:
	@scripts/setup.sh test

run:
	@scripts/setup.sh run
	@cmake -S . -B $(RUN_DIR) $(GEN) -DCMAKE_BUILD_TYPE=RelWithDebInfo > /dev/null
	@cmake --build $(RUN_DIR) -j $(JOBS) --target boardsim > $(RUN_DIR)/build.log 2>&1 || (cat $(RUN_DIR)/build.log; exit 1)
	@$(RUN_DIR)/tools/boardsim/boardsim $(ARGS)

# TESTS=REGEX runs only the tests whose names match (after building everything), for example
# `make test TESTS=nics` after an edit to the MAC collection.
TESTS ?=
test:
	@scripts/setup.sh test
	@cmake -S . -B $(COVERAGE_DIR) $(GEN) -DCMAKE_BUILD_TYPE=Debug -DCMAKE_C_COMPILER=clang-19 \
	  -DCMAKE_CXX_COMPILER=clang++-19 -DBOARD_COVERAGE=ON > /dev/null
	cmake --build $(COVERAGE_DIR) -j $(JOBS) --target boardsim
	@cmake -S . -B $(TEST_DIR) $(GEN) -DCMAKE_BUILD_TYPE=Debug -DCMAKE_C_COMPILER=clang-19 \
	  -DCMAKE_CXX_COMPILER=clang++-19 -DBOARD_SANITIZE=ON -DBOARD_REQUIRE_TESTS=ON \
	  -DBOARD_COVERAGE_BOARDSIM=$(CURDIR)/$(COVERAGE_DIR)/tools/boardsim/boardsim > /dev/null
	cmake --build $(TEST_DIR) -j $(JOBS)
	@rm -rf $(TEST_DIR)/junit && mkdir -p $(TEST_DIR)/junit
	@status=0; ctest --test-dir $(TEST_DIR) --output-on-failure -j $(JOBS) $(if $(TESTS),-R '$(TESTS)') \
	  --output-junit junit-ctest.xml || status=$$?; \
	  python3 scripts/junit_merge.py $(TEST_DIR)/junit-ctest.xml $(TEST_DIR)/junit $(TEST_DIR)/junit.xml \
	  && echo "JUnit report: $(TEST_DIR)/junit.xml"; exit $$status

# boards/README.md is generated from the board-file schema; make test checks that it is current.
board-readme:
	@scripts/setup.sh run
	@cmake -S . -B $(RUN_DIR) $(GEN) -DCMAKE_BUILD_TYPE=RelWithDebInfo > /dev/null
	@cmake --build $(RUN_DIR) -j $(JOBS) --target boardsim
	$(RUN_DIR)/tools/boardsim/boardsim --describe --markdown > boards/README.md

# Rewrites the expected report of every board in boards/, for both builds of the driver; review
# the difference before committing it. make test compares every board with its report.
expected:
	@scripts/setup.sh run
	@cmake -S . -B $(RUN_DIR) $(GEN) -DCMAKE_BUILD_TYPE=RelWithDebInfo > /dev/null
	@cmake --build $(RUN_DIR) -j $(JOBS) --target boardsim boardsim-debug
	@mkdir -p boards/expected
	@for b in boards/*.toml; do n=$$(basename $$b .toml); \
	  $(RUN_DIR)/tools/boardsim/boardsim --board $$b --expect boards/expected/$$n.json --update-expected; \
	  $(RUN_DIR)/tools/boardsim/boardsim-debug --board $$b --expect boards/expected/$$n.debug.json --update-expected; \
	done

images:
	@scripts/setup.sh images
	@cmake -S . -B $(RUN_DIR) $(GEN) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DBOARD_REQUIRE_IMAGES=ON > /dev/null
	@cmake --build $(RUN_DIR) -j $(JOBS) --target images

bench:
	@scripts/setup.sh bench
	@cmake -S . -B $(RUN_DIR) $(GEN) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DBOARD_REQUIRE_BENCH=ON > /dev/null
	cmake --build $(RUN_DIR) -j $(JOBS) --target board_bench
	$(RUN_DIR)/bench/board_bench

coverage:
	@scripts/setup.sh fuzz
	@cmake -S . -B $(COVERAGE_DIR) $(GEN) -DCMAKE_BUILD_TYPE=Debug -DCMAKE_C_COMPILER=clang-19 \
	  -DCMAKE_CXX_COMPILER=clang++-19 -DBOARD_COVERAGE=ON -DBOARD_REQUIRE_TESTS=ON > /dev/null
	cmake --build $(COVERAGE_DIR) -j $(JOBS)
	@scripts/coverage.sh $(COVERAGE_DIR) $(JOBS)

fuzz:
	@scripts/setup.sh fuzz
	@cmake -S . -B $(FUZZ_DIR) $(GEN) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_C_COMPILER=clang-19 \
	  -DCMAKE_CXX_COMPILER=clang++-19 -DBOARD_FUZZ=ON -DBOARD_REQUIRE_TESTS=ON > /dev/null
	cmake --build $(FUZZ_DIR) -j $(JOBS) --target $(FUZZ_TARGETS) sanitizer_probe
	@ctest --test-dir $(FUZZ_DIR) -R '^sanitizer_catches_' --output-on-failure
	@for t in $(FUZZ_TARGETS); do \
	  echo "== $$t: $(FUZZ_SECONDS) s"; \
	  mkdir -p $(FUZZ_DIR)/corpus/$$t; \
	  (cd $(FUZZ_DIR) && ./fuzz/$$t -max_total_time=$(FUZZ_SECONDS) -timeout=10 -rss_limit_mb=4096 \
	    -print_final_stats=1 corpus/$$t ../../fuzz/corpus/$$t) || exit 1; \
	done
	@cmake -S . -B $(TEST_DIR) $(GEN) -DCMAKE_BUILD_TYPE=Debug -DCMAKE_C_COMPILER=clang-19 \
	  -DCMAKE_CXX_COMPILER=clang++-19 -DBOARD_SANITIZE=ON -DBOARD_REQUIRE_IMAGES=ON > /dev/null
	cmake --build $(TEST_DIR) -j $(JOBS) --target boardsim images
	python3 fuzz/mutate_images.py $(TEST_DIR)/tools/boardsim/boardsim $(TEST_DIR)/firmware \
	  --mutants $(MUTANTS) --jobs $(JOBS) --out $(FUZZ_DIR)/mutants
	python3 fuzz/mutate_images.py $(TEST_DIR)/tools/boardsim/boardsim $(TEST_DIR)/firmware \
	  --aim stores --mutants $(STORE_MUTANTS) --jobs $(JOBS) --out $(FUZZ_DIR)/mutants

# A newcomer's first minutes, timed: make run and make test from a fresh clone with an empty
# compiler cache, an edit to one module source, and the slowest compile steps.
first-minutes:
	@scripts/first_minutes.sh
