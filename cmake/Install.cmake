# Installing and packaging: the programs, plugins and service (component
# "server", package dravon) and the SDK (component "dev", package
# dravon-dev: headers, static libraries, CMake package, pkg-config files,
# plugin template).
#
# DRAVON_INSTALL_SYSTEM_FILES puts the service unit into /lib/systemd/system
# and its defaults into /etc/default, as a package needs them; without it
# (any other install prefix) both go to share/dravon/ as samples to copy.
include(CMakePackageConfigHelpers)

option(DRAVON_INSTALL_SYSTEM_FILES "Install the service unit and defaults into /lib/systemd and /etc" OFF)

set(doc_directory ${CMAKE_INSTALL_DATAROOTDIR}/doc/dravon)
set(dev_doc_directory ${CMAKE_INSTALL_DATAROOTDIR}/doc/dravon-dev)

install(TARGETS dravon-server dravon dravon-mcap dravon-board-sim RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT server)
# Run by the server, not by users: in the package's library directory.
if(TARGET dravon-fleet)
  install(TARGETS dravon-fleet RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT server)
endif()
install(TARGETS dravon-plugin-host RUNTIME DESTINATION ${CMAKE_INSTALL_LIBDIR}/dravon COMPONENT server)
# Debian wants a compressed changelog beside the copyright in each package.
find_program(GZIP gzip REQUIRED)
file(MAKE_DIRECTORY ${CMAKE_BINARY_DIR}/packaging)
execute_process(COMMAND ${GZIP} -9nc ${PROJECT_SOURCE_DIR}/packaging/changelog
  OUTPUT_FILE ${CMAKE_BINARY_DIR}/packaging/changelog.gz RESULT_VARIABLE gzip_result)
if(NOT gzip_result EQUAL 0)
  message(FATAL_ERROR "gzip of packaging/changelog failed: ${gzip_result}")
endif()
install(FILES README.md packaging/copyright ${CMAKE_BINARY_DIR}/packaging/changelog.gz DESTINATION ${doc_directory}
  COMPONENT server)
# The README's reference pages and its picture, where its links find them.
install(DIRECTORY docs/ DESTINATION ${doc_directory}/docs COMPONENT server FILES_MATCHING PATTERN "*.md" PATTERN "*.png"
  PATTERN man EXCLUDE)
install(FILES examples/robot.toml DESTINATION ${doc_directory}/examples COMPONENT server OPTIONAL)
install(DIRECTORY examples/fleet DESTINATION ${doc_directory}/examples COMPONENT server)
install(DIRECTORY examples/gps DESTINATION ${doc_directory}/examples COMPONENT server)

# ---- man pages: one scdoc source each, built and compressed here ----
find_program(SCDOC scdoc)
if(SCDOC)
  set(man_pages)
  foreach(page dravon-server.1 dravon.1 dravon-mcap.1 dravon-fleet.1 robot.toml.5)
    string(REGEX MATCH "[0-9]$" section ${page})
    set(built ${CMAKE_BINARY_DIR}/man/${page}.gz)
    add_custom_command(OUTPUT ${built}
      COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/man
      COMMAND sh -c "${SCDOC} < ${PROJECT_SOURCE_DIR}/docs/man/${page}.scd | ${GZIP} -9n > ${built}"
      DEPENDS ${PROJECT_SOURCE_DIR}/docs/man/${page}.scd
      COMMENT "Building the man page ${page}"
      VERBATIM)
    install(FILES ${built} DESTINATION ${CMAKE_INSTALL_MANDIR}/man${section} COMPONENT server)
    list(APPEND man_pages ${built})
  endforeach()
  add_custom_target(dravon-man-pages ALL DEPENDS ${man_pages})
else()
  message(STATUS "man pages not built: no scdoc (install scdoc)")
endif()

# ---- the service ----
# The service reads its configuration from DRAVON_CONFIG_FILE, the example
# configuration to begin with (a conffile of the package: an edited one
# survives an upgrade).
if(DRAVON_INSTALL_SYSTEM_FILES)
  set(DRAVON_DEFAULTS_FILE /etc/default/dravon)
  set(DRAVON_CONFIG_FILE /etc/dravon/robot.toml)
  set(unit_directory /lib/systemd/system)
  set(defaults_directory /etc/default)
  set(config_directory /etc/dravon)
else()
  set(DRAVON_DEFAULTS_FILE ${CMAKE_INSTALL_FULL_DATADIR}/dravon/dravon.default)
  set(DRAVON_CONFIG_FILE ${CMAKE_INSTALL_FULL_DATADIR}/dravon/robot.toml)
  set(unit_directory ${CMAKE_INSTALL_DATADIR}/dravon)
  set(defaults_directory ${CMAKE_INSTALL_DATADIR}/dravon)
  set(config_directory ${CMAKE_INSTALL_DATADIR}/dravon)
endif()
install(FILES examples/robot.toml DESTINATION ${config_directory} COMPONENT server)
set(DRAVON_DOC_FULL_DIR ${CMAKE_INSTALL_PREFIX}/${doc_directory})
configure_file(packaging/dravon.service.in ${CMAKE_BINARY_DIR}/packaging/dravon.service @ONLY)
install(FILES ${CMAKE_BINARY_DIR}/packaging/dravon.service DESTINATION ${unit_directory} COMPONENT server)
if(DRAVON_INSTALL_SYSTEM_FILES)
  install(FILES packaging/dravon.default DESTINATION ${defaults_directory} RENAME dravon COMPONENT server)
else()
  install(FILES packaging/dravon.default DESTINATION ${defaults_directory} COMPONENT server)
endif()

# ---- the SDK ----
install(EXPORT DravonTargets NAMESPACE Dravon:: DESTINATION ${DRAVON_INSTALL_CMAKEDIR} COMPONENT dev)
configure_package_config_file(cmake/DravonConfig.cmake.in ${CMAKE_BINARY_DIR}/cmake/DravonConfig.cmake
  INSTALL_DESTINATION ${DRAVON_INSTALL_CMAKEDIR}
  PATH_VARS DRAVON_INSTALL_PLUGINDIR DRAVON_INSTALL_INCLUDEDIR)
write_basic_package_version_file(${CMAKE_BINARY_DIR}/cmake/DravonConfigVersion.cmake
  COMPATIBILITY SameMajorVersion)
install(FILES ${CMAKE_BINARY_DIR}/cmake/DravonConfig.cmake ${CMAKE_BINARY_DIR}/cmake/DravonConfigVersion.cmake
  cmake/DravonPlugin.cmake DESTINATION ${DRAVON_INSTALL_CMAKEDIR} COMPONENT dev)

# The .pc files find the prefix from their own place, so a staged install
# (cmake --install --prefix P) works as well as the package.
set(pc_directory ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
file(RELATIVE_PATH DRAVON_PC_TO_PREFIX /root/${pc_directory} /root)
foreach(pc dravon-plugin dravon)
  configure_file(cmake/${pc}.pc.in ${CMAKE_BINARY_DIR}/pkgconfig/${pc}.pc @ONLY)
  install(FILES ${CMAKE_BINARY_DIR}/pkgconfig/${pc}.pc DESTINATION ${pc_directory} COMPONENT dev)
endforeach()
install(FILES packaging/copyright ${CMAKE_BINARY_DIR}/packaging/changelog.gz DESTINATION ${dev_doc_directory}
  COMPONENT dev)
install(DIRECTORY examples/plugin-template DESTINATION ${dev_doc_directory}/examples COMPONENT dev)

# ---- Debian packages: cpack -G DEB in the build tree ----
set(CPACK_PACKAGE_NAME dravon)
set(CPACK_PACKAGE_VENDOR "Dravon developers")
set(CPACK_PACKAGE_CONTACT "Dravon developers <dravon@example.org>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "hardware server for mobile robots, with plugins")
set(CPACK_PACKAGING_INSTALL_PREFIX ${CMAKE_INSTALL_PREFIX})
set(CPACK_STRIP_FILES ON)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL server dev)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION misc)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_SERVER_PACKAGE_NAME dravon)
set(CPACK_DEBIAN_SERVER_PACKAGE_SECTION misc)
set(CPACK_COMPONENT_SERVER_DESCRIPTION
  "robot hardware server with plugins\n"
  "dravon-server loads plugins (one shared object per device or service) and\n"
  "connects them and network clients through an in-process message router.\n"
  "Includes the plugins example (an echo), serial (the robot's controller\n"
  "boards), mqtt (a fleet through an MQTT broker) and gps (positions from\n"
  "gpsd), a recorder of every message into MCAP files, the dravon client,\n"
  "dravon-mcap (what a recording holds, and its recovery), the board\n"
  "simulator and a systemd service reading /etc/dravon/robot.toml.")
set(CPACK_DEBIAN_SERVER_PACKAGE_CONTROL_EXTRA ${PROJECT_SOURCE_DIR}/packaging/conffiles)
set(CPACK_DEBIAN_DEV_PACKAGE_NAME dravon-dev)
set(CPACK_DEBIAN_DEV_PACKAGE_SECTION libdevel)
set(CPACK_COMPONENT_DEV_DESCRIPTION
  "SDK for plugins of the Dravon robot hardware server\n"
  "Headers, static libraries, a CMake package (find_package(Dravon)),\n"
  "pkg-config files and a plugin template for building plugins of\n"
  "dravon-server.")
set(CPACK_DEBIAN_DEV_PACKAGE_DEPENDS "dravon (= ${PROJECT_VERSION})")
include(CPack)
