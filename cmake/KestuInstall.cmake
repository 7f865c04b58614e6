# `cmake --install`: the runner and the command line, the libraries a C++
# broker or embedder links (base, compiler, project, runtime, wire, driver
# and the broker library) with their headers, a CMake package config with
# imported targets (`find_package(Kestu)`, `Kestu::broker`, `Kestu::runtime`,
# ...) and a pkg-config file (`pkg-config --cflags --libs kestu`).
#
# The package config is written here rather than exported: the in-tree
# targets carry source-tree include paths, and the imported targets only
# need the installed layout below.
#
#   bin/kestu-runner, bin/kestu
#   include/kestu/<folder>/*.h      (base, compiler, project, runtime, wire, driver)
#   include/kestu/tools/broker.h, request.h
#   lib/libkestu_<name>.a
#   lib/cmake/Kestu/KestuConfig.cmake, KestuConfigVersion.cmake
#   lib/pkgconfig/kestu.pc
#   share/doc/kestu/brokers.md, errors.md, language.md

include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

file(STRINGS ${PROJECT_SOURCE_DIR}/tools/cli/cli_version.h KESTU_VERSION_LINE
     REGEX "KESTU_VERSION = \"[0-9.]+\"")
string(REGEX MATCH "[0-9]+\\.[0-9]+\\.[0-9]+" KESTU_PACKAGE_VERSION "${KESTU_VERSION_LINE}")
if(NOT KESTU_PACKAGE_VERSION)
  set(KESTU_PACKAGE_VERSION 0.0.0)
endif()

# Link order for static libraries: each before the ones it uses.
set(KESTU_INSTALLED_LIBRARIES driver wire project runtime compiler broker base)

install(TARGETS kestu-runner kestu RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
foreach(lib IN LISTS KESTU_INSTALLED_LIBRARIES)
  install(TARGETS kestu_${lib} ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR})
endforeach()
foreach(folder base compiler project runtime wire driver)
  install(DIRECTORY ${PROJECT_SOURCE_DIR}/src/${folder}/
          DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/kestu/${folder}
          FILES_MATCHING PATTERN "*.h")
endforeach()
install(FILES ${PROJECT_SOURCE_DIR}/tools/broker/broker.h ${PROJECT_SOURCE_DIR}/tools/broker/request.h
        DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/kestu/tools)
foreach(doc brokers errors language)
  if(EXISTS ${PROJECT_SOURCE_DIR}/docs/${doc}.md)
    install(FILES ${PROJECT_SOURCE_DIR}/docs/${doc}.md DESTINATION ${CMAKE_INSTALL_DOCDIR})
  endif()
endforeach()

set(KESTU_CONFIG_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/Kestu)

# The imported targets link as the in-tree ones do. Their links are read once
# every folder has been processed, so the config follows the libraries'
# own target_link_libraries.
function(_kestu_installed_links out target)
  set(mapped "")
  get_target_property(links ${target} INTERFACE_LINK_LIBRARIES)
  if(NOT links)
    set(links "")
  endif()
  foreach(link IN LISTS links)
    string(REGEX REPLACE "^\\$<LINK_ONLY:(.*)>$" "\\1" link "${link}")
    if(link MATCHES "^kestu_(.+)$" AND CMAKE_MATCH_1 IN_LIST KESTU_INSTALLED_LIBRARIES)
      list(APPEND mapped Kestu::${CMAKE_MATCH_1})
    elseif(link STREQUAL "OpenSSL::Crypto")
      list(APPEND mapped OpenSSL::Crypto)
    elseif(link STREQUAL "${KESTU_UTF8PROC}")
      # The compiler's static utf8proc, by its path (Debian's libutf8proc-dev).
      list(APPEND mapped "${KESTU_UTF8PROC}")
    elseif(TARGET ${link})
      get_target_property(type ${link} TYPE)
      if(NOT type STREQUAL "INTERFACE_LIBRARY")
        message(FATAL_ERROR "${target} links ${link}, which the install rules do not install")
      endif()
      # Header-only interface targets: their headers are installed with
      # their folder; keep what they link.
      _kestu_installed_links(inner ${link})
      list(APPEND mapped ${inner})
    else()
      message(FATAL_ERROR "${target} links ${link}, which the package config cannot name")
    endif()
  endforeach()
  list(REMOVE_DUPLICATES mapped)
  set(${out} "${mapped}" PARENT_SCOPE)
endfunction()

function(_kestu_write_package_config)
  set(KESTU_IMPORTED_LIBRARIES "")
  foreach(lib IN LISTS KESTU_INSTALLED_LIBRARIES)
    _kestu_installed_links(links kestu_${lib})
    list(JOIN links " " links)
    string(PREPEND KESTU_IMPORTED_LIBRARIES "_kestu_library(${lib} ${links})\n")
  endforeach()
  configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/KestuConfig.cmake.in
    ${CMAKE_BINARY_DIR}/KestuConfig.cmake
    INSTALL_DESTINATION ${KESTU_CONFIG_DIR}
    PATH_VARS CMAKE_INSTALL_INCLUDEDIR CMAKE_INSTALL_LIBDIR CMAKE_INSTALL_BINDIR)
endfunction()
cmake_language(DEFER DIRECTORY ${PROJECT_SOURCE_DIR} CALL _kestu_write_package_config)
write_basic_package_version_file(${CMAKE_BINARY_DIR}/KestuConfigVersion.cmake
  VERSION ${KESTU_PACKAGE_VERSION} COMPATIBILITY SameMinorVersion)
install(FILES ${CMAKE_BINARY_DIR}/KestuConfig.cmake ${CMAKE_BINARY_DIR}/KestuConfigVersion.cmake
        DESTINATION ${KESTU_CONFIG_DIR})

# pkg-config: the libraries in link order, then libcrypto (SHA-256). The
# file finds its prefix from where it lies, so the tree can move.
set(KESTU_PC_LIBS "")
foreach(lib IN LISTS KESTU_INSTALLED_LIBRARIES)
  string(APPEND KESTU_PC_LIBS " -lkestu_${lib}")
endforeach()
file(RELATIVE_PATH KESTU_PC_UP ${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_LIBDIR}/pkgconfig ${CMAKE_INSTALL_PREFIX})
configure_file(${CMAKE_CURRENT_LIST_DIR}/kestu.pc.in ${CMAKE_BINARY_DIR}/kestu.pc @ONLY)
install(FILES ${CMAKE_BINARY_DIR}/kestu.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
