# Most of a virtual-board source's compile time goes into the templates of the libraries it uses
# (JSON, {fmt}, the standard containers), compiled again in every file. Compiled as one
# translation unit a folder, each folder compiles them once.
# board_unity_by_folder(<target>): the target's sources are compiled as one unit per folder.
# Sources with compile options of their own (the fuzz build's coverage) stay on their own.
function(board_unity_by_folder target)
  get_target_property(sources ${target} SOURCES)
  get_target_property(source_dir ${target} SOURCE_DIR)
  foreach(source IN LISTS sources)
    get_filename_component(folder ${source} ABSOLUTE BASE_DIR ${source_dir})
    get_filename_component(folder ${folder} DIRECTORY)
    get_filename_component(folder ${folder} NAME)
    set_source_files_properties(${source} TARGET_DIRECTORY ${target} PROPERTIES UNITY_GROUP ${folder})
  endforeach()
  set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_MODE GROUP)
endfunction()
