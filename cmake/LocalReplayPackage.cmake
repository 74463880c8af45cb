# Installing the libraries, their public headers and the tools, and the exported CMake package
# that other projects find with find_package(LocalFileNetworkReplayStreaming CONFIG REQUIRED).
#
# Libraries and modules go to <prefix>/lib (never a multiarch folder: the host's module manager
# looks for modules in ../lib beside the program), headers to
# <prefix>/include/LocalFileNetworkReplayStreaming, programs to <prefix>/bin. Installed programs
# find their libraries through the relative RUNPATH $ORIGIN/../lib, libraries each other through
# $ORIGIN, so a moved install still runs.
include_guard(GLOBAL)

set(CMAKE_INSTALL_LIBDIR lib CACHE PATH "Folder of the installed libraries and modules (relative to the prefix)")
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

set(LOCALREPLAY_PACKAGE_NAME LocalFileNetworkReplayStreaming)
set(LOCALREPLAY_INSTALL_INCLUDEDIR ${CMAKE_INSTALL_INCLUDEDIR}/${LOCALREPLAY_PACKAGE_NAME})
set(LOCALREPLAY_INSTALL_CMAKEDIR ${CMAKE_INSTALL_LIBDIR}/cmake/${LOCALREPLAY_PACKAGE_NAME})

file(RELATIVE_PATH _localreplay_bin_to_lib
  ${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR} ${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_LIBDIR})
set(LOCALREPLAY_PROGRAM_RUNPATH "$ORIGIN/${_localreplay_bin_to_lib}")
# RUNPATH rather than RPATH: LD_LIBRARY_PATH still wins, as users expect.
add_link_options("LINKER:--enable-new-dtags")

# A shared library or module of the package: versioned (SONAME lib<name>.so.<major>, with the
# unversioned name kept as the link the module manager opens by name), its public include
# folders installed and rewritten for the install tree, the target exported as
# LocalFileNetworkReplayStreaming::<name>.
function(localreplay_package_library Target)
  set_target_properties(${Target} PROPERTIES
    VERSION ${PROJECT_VERSION}
    SOVERSION ${PROJECT_VERSION_MAJOR}
    INSTALL_RPATH "$ORIGIN"
    EXPORT_NAME ${Target})
  add_library(${LOCALREPLAY_PACKAGE_NAME}::${Target} ALIAS ${Target})

  get_target_property(Includes ${Target} INTERFACE_INCLUDE_DIRECTORIES)
  set(Rewritten "")
  foreach(Dir IN LISTS Includes)
    if(Dir MATCHES "^\\$<")
      list(APPEND Rewritten "${Dir}")
    else()
      install(DIRECTORY ${Dir}/ DESTINATION ${LOCALREPLAY_INSTALL_INCLUDEDIR} FILES_MATCHING PATTERN "*.h")
      list(APPEND Rewritten "$<BUILD_INTERFACE:${Dir}>")
    endif()
  endforeach()
  list(APPEND Rewritten "$<INSTALL_INTERFACE:${LOCALREPLAY_INSTALL_INCLUDEDIR}>")
  set_target_properties(${Target} PROPERTIES INTERFACE_INCLUDE_DIRECTORIES "${Rewritten}")

  install(TARGETS ${Target} EXPORT ${LOCALREPLAY_PACKAGE_NAME}Targets
    LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
    ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
    RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
endfunction()

# An installed program of the package.
function(localreplay_package_program Target)
  set_target_properties(${Target} PROPERTIES INSTALL_RPATH "${LOCALREPLAY_PROGRAM_RUNPATH}")
  install(TARGETS ${Target} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
endfunction()

# The package files; called once, after every library has been declared.
function(localreplay_package_export)
  install(EXPORT ${LOCALREPLAY_PACKAGE_NAME}Targets
    NAMESPACE ${LOCALREPLAY_PACKAGE_NAME}::
    DESTINATION ${LOCALREPLAY_INSTALL_CMAKEDIR})
  configure_package_config_file(
    ${PROJECT_SOURCE_DIR}/cmake/${LOCALREPLAY_PACKAGE_NAME}Config.cmake.in
    ${PROJECT_BINARY_DIR}/${LOCALREPLAY_PACKAGE_NAME}Config.cmake
    INSTALL_DESTINATION ${LOCALREPLAY_INSTALL_CMAKEDIR}
    PATH_VARS CMAKE_INSTALL_LIBDIR)
  write_basic_package_version_file(
    ${PROJECT_BINARY_DIR}/${LOCALREPLAY_PACKAGE_NAME}ConfigVersion.cmake
    VERSION ${PROJECT_VERSION}
    COMPATIBILITY SameMajorVersion)
  install(FILES
    ${PROJECT_BINARY_DIR}/${LOCALREPLAY_PACKAGE_NAME}Config.cmake
    ${PROJECT_BINARY_DIR}/${LOCALREPLAY_PACKAGE_NAME}ConfigVersion.cmake
    DESTINATION ${LOCALREPLAY_INSTALL_CMAKEDIR})
endfunction()
