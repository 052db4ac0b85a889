# Building Dravon plugins: used by this project's own plugins and installed
# with the CMake package, where find_package(Dravon) includes it.

# dravon_plugin_properties(<target>)
#   Makes a MODULE library a plugin: <name>.so without the "lib" prefix,
#   position-independent, C++17, hidden visibility, so that it exports only
#   what DRAVON_PLUGIN marks (its entry points and build stamp).
function(dravon_plugin_properties target)
  set_target_properties(${target} PROPERTIES
    PREFIX ""
    SUFFIX ".so"
    POSITION_INDEPENDENT_CODE ON
    CXX_VISIBILITY_PRESET hidden
    VISIBILITY_INLINES_HIDDEN ON)
  target_compile_features(${target} PRIVATE cxx_std_17)
endfunction()

# dravon_add_plugin(<name> <source>...)
#   A plugin <name>.so built against the installed Dravon and linked to
#   Dravon::plugin-api (link further Dravon:: libraries as usual). Installing
#   the project puts it into the plugins directory of that Dravon
#   (DRAVON_PLUGIN_DIR), where the server finds it by its file name.
function(dravon_add_plugin name)
  add_library(${name} MODULE ${ARGN})
  target_link_libraries(${name} PRIVATE Dravon::plugin-api)
  dravon_plugin_properties(${name})
  if(DEFINED DRAVON_PLUGIN_DIR)
    install(TARGETS ${name} LIBRARY DESTINATION ${DRAVON_PLUGIN_DIR})
  endif()
endfunction()
