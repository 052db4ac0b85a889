# dravon_library(<name> SOURCES ... [DEPENDS ...])
#   A static library libdravon-<name>.a with the alias Dravon::<name>; code
#   includes its header from the repository root ("threads/threads.h").
function(dravon_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPENDS" ${ARGN})
  add_library(${name} STATIC ${ARG_SOURCES})
  add_library(Dravon::${name} ALIAS ${name})
  set_target_properties(${name} PROPERTIES OUTPUT_NAME dravon-${name})
  target_include_directories(${name} PUBLIC $<BUILD_INTERFACE:${PROJECT_SOURCE_DIR}>)
  target_link_libraries(${name} PUBLIC ${ARG_DEPENDS})
endfunction()

# dravon_test(<name> SOURCES ... [DEPENDS ...] [TIMEOUT s] [LABELS ...])
#   A GoogleTest program whose cases CTest discovers one by one. Every case
#   gets a time-out, so a deadlock fails instead of hanging the run. Label
#   "concurrent" marks the cases that the ThreadSanitizer build runs.
function(dravon_test name)
  if(NOT DRAVON_BUILD_TESTS)
    return()
  endif()
  cmake_parse_arguments(ARG "" "TIMEOUT" "SOURCES;DEPENDS;LABELS" ${ARGN})
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 30)
  endif()
  add_executable(${name} ${ARG_SOURCES})
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR})
  target_link_libraries(${name} PRIVATE ${ARG_DEPENDS} GTest::gtest GTest::gtest_main Threads::Threads)
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
  gtest_discover_tests(${name}
    DISCOVERY_TIMEOUT 60
    PROPERTIES TIMEOUT ${ARG_TIMEOUT} LABELS "${ARG_LABELS}")
endfunction()

# dravon_plugin(<name> SOURCES ... [DEPENDS ...] [OUTPUT_DIRECTORY dir])
#   A plugin shared object <name>.so, exporting only its two entry points.
function(dravon_plugin name)
  cmake_parse_arguments(ARG "" "OUTPUT_DIRECTORY" "SOURCES;DEPENDS" ${ARGN})
  if(NOT ARG_OUTPUT_DIRECTORY)
    set(ARG_OUTPUT_DIRECTORY ${DRAVON_PLUGIN_OUTPUT_DIRECTORY})
  endif()
  add_library(${name} MODULE ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE Dravon::plugin-api ${ARG_DEPENDS})
  set_target_properties(${name} PROPERTIES
    PREFIX ""
    OUTPUT_NAME ${name}
    LIBRARY_OUTPUT_DIRECTORY ${ARG_OUTPUT_DIRECTORY}
    CXX_VISIBILITY_PRESET hidden
    VISIBILITY_INLINES_HIDDEN ON)
endfunction()
