# Host builds of the two firmware modules: static libraries linked with the virtual board.
# Module code compiles with the same restrictions as in an image (no exceptions, no RTTI).
set(BOARD_MODULE_HOST_FLAGS -fno-exceptions -fno-rtti -fno-threadsafe-statics)

# add_board_module(<target> <source dir> [DEFINES ...])
function(add_board_module target dir)
  cmake_parse_arguments(ARG "" "" "DEFINES" ${ARGN})
  file(GLOB_RECURSE sources CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/${dir}/*.cpp)
  add_library(${target} STATIC ${sources})
  target_include_directories(${target} PUBLIC ${PROJECT_SOURCE_DIR}/${dir})
  target_link_libraries(${target} PUBLIC board_platform sim_machine)
  target_compile_options(${target} PRIVATE ${BOARD_MODULE_HOST_FLAGS} ${BOARD_FUZZ_COVERAGE})
  target_compile_definitions(${target} PUBLIC ${ARG_DEFINES})
  if(BOARD_COVERAGE)
    target_compile_options(${target} PRIVATE -fprofile-instr-generate -fcoverage-mapping)
  endif()
endfunction()
