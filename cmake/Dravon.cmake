include(GNUInstallDirs)
include(${CMAKE_CURRENT_LIST_DIR}/DravonPlugin.cmake)

# Where an install puts things, relative to its prefix. Headers keep their
# directories below include/dravon/, so "loader/plugin-api.h" works with
# -I<prefix>/include/dravon as it does in the source tree.
set(DRAVON_INSTALL_INCLUDEDIR ${CMAKE_INSTALL_INCLUDEDIR}/dravon)
set(DRAVON_INSTALL_PLUGINDIR ${CMAKE_INSTALL_LIBDIR}/dravon/plugins)
set(DRAVON_INSTALL_CMAKEDIR ${CMAKE_INSTALL_LIBDIR}/cmake/Dravon)

# dravon_install_headers(<file>...): public headers, paths relative to the
#   current source directory, installed below include/dravon/<directory>/.
function(dravon_install_headers)
  file(RELATIVE_PATH directory ${PROJECT_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR})
  install(FILES ${ARGN} DESTINATION ${DRAVON_INSTALL_INCLUDEDIR}/${directory} COMPONENT dev)
endfunction()

# dravon_library(<name> SOURCES ... HEADERS ... [DEPENDS ...])
#   A static library libdravon-<name>.a with the alias Dravon::<name>; code
#   includes its header from the repository root ("threads/threads.h"). The
#   library and its headers are installed and exported as Dravon::<name>.
function(dravon_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;HEADERS;DEPENDS" ${ARGN})
  add_library(${name} STATIC ${ARG_SOURCES})
  add_library(Dravon::${name} ALIAS ${name})
  set_target_properties(${name} PROPERTIES OUTPUT_NAME dravon-${name})
  target_include_directories(${name} PUBLIC $<BUILD_INTERFACE:${PROJECT_SOURCE_DIR}>
                                            $<INSTALL_INTERFACE:${DRAVON_INSTALL_INCLUDEDIR}>)
  target_link_libraries(${name} PUBLIC ${ARG_DEPENDS})
  install(TARGETS ${name} EXPORT DravonTargets ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT dev)
  dravon_install_headers(${ARG_HEADERS})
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

# dravon_isolated_tests(<test target>)
#   The target's tests once more with DRAVON_TEST_ISOLATE=1 (named
#   <test>.isolated): the servers and hosts they start run each plugin in a
#   process of its own.
function(dravon_isolated_tests name)
  if(NOT DRAVON_BUILD_TESTS)
    return()
  endif()
  gtest_discover_tests(${name}
    TEST_SUFFIX .isolated
    DISCOVERY_TIMEOUT 60
    PROPERTIES TIMEOUT 120 ENVIRONMENT DRAVON_TEST_ISOLATE=1 LABELS isolated)
  add_dependencies(${name} dravon-plugin-host)
  target_compile_definitions(${name} PRIVATE DRAVON_PLUGIN_HOST_PATH="$<TARGET_FILE:dravon-plugin-host>")
endfunction()

# dravon_plugin(<name> SOURCES ... [DEPENDS ...] [OUTPUT_DIRECTORY dir] [INSTALL])
#   A plugin shared object <name>.so, exporting only its entry points and
#   build stamp; INSTALL puts it into the installed plugins directory.
# dravon_plugin_library(<plugin> <prefix> <pkg-config module> <Debian package>)
# Finds a library a plugin needs as the imported target PkgConfig::<prefix>
# and sets <prefix>_USABLE. Without it, and in the 32-bit build (Debian's
# multilib compilers have no 32-bit builds of these libraries beside them),
# it says that the plugin and its tests are skipped; the caller returns.
function(dravon_plugin_library name prefix module debian)
  set(${prefix}_USABLE FALSE PARENT_SCOPE)
  if(CMAKE_SIZEOF_VOID_P EQUAL 4)
    message(STATUS "${name} plugin skipped, and its tests: no 32-bit ${module} in this build")
    return()
  endif()
  find_package(PkgConfig REQUIRED)
  pkg_check_modules(${prefix} IMPORTED_TARGET GLOBAL ${module})
  if(NOT ${prefix}_FOUND)
    message(STATUS "${name} plugin skipped, and its tests: ${module} not found (Debian: ${debian})")
    return()
  endif()
  set(${prefix}_USABLE TRUE PARENT_SCOPE)
endfunction()

function(dravon_plugin name)
  cmake_parse_arguments(ARG "INSTALL" "OUTPUT_DIRECTORY" "SOURCES;DEPENDS" ${ARGN})
  if(NOT ARG_OUTPUT_DIRECTORY)
    set(ARG_OUTPUT_DIRECTORY ${DRAVON_PLUGIN_OUTPUT_DIRECTORY})
  endif()
  add_library(${name} MODULE ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE Dravon::plugin-api ${ARG_DEPENDS})
  dravon_plugin_properties(${name})
  set_target_properties(${name} PROPERTIES LIBRARY_OUTPUT_DIRECTORY ${ARG_OUTPUT_DIRECTORY})
  if(ARG_INSTALL)
    install(TARGETS ${name} LIBRARY DESTINATION ${DRAVON_INSTALL_PLUGINDIR} COMPONENT server)
  endif()
endfunction()
