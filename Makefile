# The two set-up commands: `make run` boots the default virtual board, `make test` builds
# everything with AddressSanitizer and UndefinedBehaviorSanitizer and runs every test.
# `make images` builds the two firmware images into build/release/firmware/ and prints their
# sizes by section.
ARGS ?=
JOBS ?= 2
RUN_DIR := build/release
TEST_DIR := build/asan
GEN := -G Ninja -DCMAKE_EXPORT_COMPILE_COMMANDS=ON

.PHONY: run test images setup bench

setup:
	@scripts/setup.sh

run: setup
	@cmake -S . -B $(RUN_DIR) $(GEN) -DCMAKE_BUILD_TYPE=RelWithDebInfo > /dev/null
	@cmake --build $(RUN_DIR) -j $(JOBS) --target boardsim boardsim-debug > $(RUN_DIR)/build.log 2>&1 || (cat $(RUN_DIR)/build.log; exit 1)
	@$(RUN_DIR)/tools/boardsim/boardsim $(ARGS)

test: setup
	@cmake -S . -B $(TEST_DIR) $(GEN) -DCMAKE_BUILD_TYPE=Debug -DBOARD_SANITIZE=ON > /dev/null
	cmake --build $(TEST_DIR) -j $(JOBS)
	ctest --test-dir $(TEST_DIR) --output-on-failure -j $(JOBS)

images: setup
	@cmake -S . -B $(RUN_DIR) $(GEN) -DCMAKE_BUILD_TYPE=RelWithDebInfo > /dev/null
	@cmake --build $(RUN_DIR) -j $(JOBS) --target images

bench: setup
	@cmake -S . -B $(RUN_DIR) $(GEN) -DCMAKE_BUILD_TYPE=RelWithDebInfo > /dev/null
	cmake --build $(RUN_DIR) -j $(JOBS) --target board_bench
	$(RUN_DIR)/bench/board_bench
