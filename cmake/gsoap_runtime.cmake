# The gSOAP runtime (stdsoap2.cpp), compiled from Debian's source package of the same release as
# the installed soapcpp2, with this build's flags: position-independent, hidden, and instrumented
# like the project's own code in sanitizer and fuzzing builds. Every binary that holds gSOAP code
# links the target shd_gsoap_runtime.
#
# Sets GSOAP_INCLUDE_DIR (the source package's stdsoap2.h), GSOAP_DEFINES (to be used by every
# file that includes stdsoap2.h: the sizes below change the layout of struct soap) and
# SHD_GSOAP_VERSION.

# The code generator's release, e.g. 2.8.124. (-V prints it and exits; -v would also translate
# its empty input and leave generated files in the working directory.)
execute_process(COMMAND ${SOAPCPP2} -V INPUT_FILE /dev/null WORKING_DIRECTORY ${CMAKE_BINARY_DIR}
  OUTPUT_VARIABLE _soapcpp2_out ERROR_VARIABLE _soapcpp2_out RESULT_VARIABLE _soapcpp2_rc)
if(NOT _soapcpp2_rc EQUAL 0 OR NOT _soapcpp2_out MATCHES "^[ \t\r\n]*([0-9]+\\.[0-9]+\\.[0-9]+)")
  message(FATAL_ERROR "Cannot read the release of ${SOAPCPP2} (soapcpp2 -V said: ${_soapcpp2_out})")
endif()
set(SHD_SOAPCPP2_RELEASE ${CMAKE_MATCH_1})

# The Debian version of the gsoap package that installed soapcpp2, e.g. 2.8.124-2: the source
# package fetched is exactly that one.
set(SHD_GSOAP_DEBIAN_VERSION "" CACHE STRING
  "Debian version of the gsoap source package to compile the runtime from (empty: the installed gsoap package's)")
set(_gsoap_version "${SHD_GSOAP_DEBIAN_VERSION}")
if(NOT _gsoap_version)
  execute_process(COMMAND dpkg-query -W -f=\${Version} gsoap
    OUTPUT_VARIABLE _gsoap_version ERROR_QUIET RESULT_VARIABLE _dpkg_rc)
  if(NOT _dpkg_rc EQUAL 0 OR NOT _gsoap_version)
    message(FATAL_ERROR "Debian's gsoap package is not installed (run scripts/setup.sh), or set SHD_GSOAP_DEBIAN_VERSION")
  endif()
endif()

# The source package, fetched once into the build tree.
set(SHD_GSOAP_SOURCE_CACHE ${CMAKE_BINARY_DIR}/gsoap-source CACHE PATH
  "Folder that holds Debian's gsoap source package (fetched there when missing)")
set(_cached "")
if(EXISTS ${SHD_GSOAP_SOURCE_CACHE}/version)
  file(STRINGS ${SHD_GSOAP_SOURCE_CACHE}/version _cached LIMIT_COUNT 1)
endif()
if(NOT _cached STREQUAL _gsoap_version OR NOT EXISTS ${SHD_GSOAP_SOURCE_CACHE}/src/gsoap/stdsoap2.cpp)
  message(STATUS "Fetching Debian's gsoap source package ${_gsoap_version}")
  execute_process(
    COMMAND ${CMAKE_CURRENT_LIST_DIR}/fetch_gsoap_source.sh ${_gsoap_version} ${SHD_GSOAP_SOURCE_CACHE}
    RESULT_VARIABLE _fetch_rc)
  if(NOT _fetch_rc EQUAL 0)
    message(FATAL_ERROR "Could not fetch Debian's gsoap source package ${_gsoap_version} into ${SHD_GSOAP_SOURCE_CACHE}")
  endif()
endif()
set(_gsoap_src ${SHD_GSOAP_SOURCE_CACHE}/src/gsoap)

# The runtime and the code generator must be the same release.
file(STRINGS ${_gsoap_src}/stdsoap2.h _gsoap_version_line REGEX "^#define GSOAP_VERSION [0-9]+")
string(REGEX REPLACE "^#define GSOAP_VERSION ([0-9]+).*" "\\1" _gsoap_number "${_gsoap_version_line}")
math(EXPR _major "${_gsoap_number} / 100000")
math(EXPR _minor "(${_gsoap_number} / 1000) % 100")
math(EXPR _patch "${_gsoap_number} % 1000")
set(SHD_GSOAP_VERSION ${_major}.${_minor}.${_patch})
if(NOT SHD_GSOAP_VERSION STREQUAL SHD_SOAPCPP2_RELEASE)
  message(FATAL_ERROR
    "gSOAP release mismatch: ${SOAPCPP2} is release ${SHD_SOAPCPP2_RELEASE}, but the runtime source in "
    "${SHD_GSOAP_SOURCE_CACHE} (Debian ${_gsoap_version}) is release ${SHD_GSOAP_VERSION}. The generated code "
    "only works with the runtime of its own release: install the gsoap package of the same version, or "
    "delete ${SHD_GSOAP_SOURCE_CACHE} to fetch the matching source package.")
endif()
message(STATUS "gSOAP ${SHD_GSOAP_VERSION}: soapcpp2 ${SOAPCPP2}, runtime from Debian source ${_gsoap_version}")

# The runtime's flags. The messages carry no multi-reference data (no id/href), so the pointer
# and id hash tables, which the runtime clears for every message, are kept small.
# SHD_GSOAP_STOCK_RUNTIME compiles the runtime as released instead (default sizes, no patches), for
# before/after measurements in bench/; the runtime patch tests fail in such a build.
option(SHD_GSOAP_STOCK_RUNTIME "Compile the gSOAP runtime without the patches and size settings (for measurements)" OFF)
set(GSOAP_INCLUDE_DIR ${_gsoap_src})
set(GSOAP_DEFINES WITH_IPV6 WITH_OPENSSL WITH_GZIP WITH_DOM)
if(NOT SHD_GSOAP_STOCK_RUNTIME)
  list(APPEND GSOAP_DEFINES SOAP_PTRHASH=32 SOAP_IDHASH=19)
endif()

# Patches to the runtime, applied at build time in this order to a copy in the build tree; each
# patch says why. A patch of cmake/patches/ that is not listed here fails the test
# gsoap_patches_are_listed.
set(SHD_GSOAP_PATCHES
  ${CMAKE_CURRENT_LIST_DIR}/patches/gsoap-keep-zlib-state.patch
  ${CMAKE_CURRENT_LIST_DIR}/patches/gsoap-look-aside-buffer.patch
  ${CMAKE_CURRENT_LIST_DIR}/patches/gsoap-look-aside-freed-early.patch
  ${CMAKE_CURRENT_LIST_DIR}/patches/gsoap-string-in-runs.patch
  ${CMAKE_CURRENT_LIST_DIR}/patches/gsoap-write-in-one-send.patch)
if(SHD_BUILD_TESTS AND NOT CMAKE_CROSSCOMPILING)
  file(WRITE ${CMAKE_BINARY_DIR}/gsoap_patches.txt "${SHD_GSOAP_PATCHES}")
  file(WRITE ${CMAKE_BINARY_DIR}/gsoap_patch_folders.txt "${CMAKE_CURRENT_LIST_DIR}/patches")
  add_test(NAME gsoap_patches_are_listed
    COMMAND ${CMAKE_COMMAND} -DLISTED_SOURCES=${CMAKE_BINARY_DIR}/gsoap_patches.txt
      -DLISTED_FOLDERS=${CMAKE_BINARY_DIR}/gsoap_patch_folders.txt "-DPATTERNS=*.patch"
      -P ${CMAKE_CURRENT_LIST_DIR}/../tests/listed_sources.cmake)
endif()
if(SHD_GSOAP_STOCK_RUNTIME)
  message(STATUS "gSOAP runtime compiled as released: no patches, default hash table sizes")
  set(SHD_GSOAP_PATCHES)
endif()
set(_rt ${CMAKE_BINARY_DIR}/gsoap-runtime)
set(_patch_commands)
foreach(_p ${SHD_GSOAP_PATCHES})
  list(APPEND _patch_commands COMMAND patch --quiet --forward -p1 -d ${_rt} -i ${_p})
endforeach()
find_program(SHD_PATCH patch REQUIRED)
add_custom_command(
  OUTPUT ${_rt}/stdsoap2.cpp
  COMMAND ${CMAKE_COMMAND} -E rm -rf ${_rt}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${_rt}
  COMMAND ${CMAKE_COMMAND} -E copy ${_gsoap_src}/stdsoap2.cpp ${_rt}/stdsoap2.cpp
  ${_patch_commands}
  DEPENDS ${_gsoap_src}/stdsoap2.cpp ${SHD_GSOAP_PATCHES}
  COMMENT "gSOAP runtime: stdsoap2.cpp with ${CMAKE_CURRENT_LIST_DIR}/patches"
  VERBATIM)

add_library(shd_gsoap_runtime STATIC ${_rt}/stdsoap2.cpp)
target_include_directories(shd_gsoap_runtime PUBLIC ${GSOAP_INCLUDE_DIR})
target_compile_definitions(shd_gsoap_runtime PUBLIC ${GSOAP_DEFINES})
# The largest single block the runtime asks for (only the runtime's own code reads it). Released,
# it has no bound, so a peer's Content-Length of any size went to malloc as it stood (the body of
# an answer that is not XML is read whole); 2 GiB is above every message limit the library and
# the server allow.
target_compile_definitions(shd_gsoap_runtime PRIVATE SOAP_MAXALLOCSIZE=0x7FFFFFFF)
# Third-party code: its own warnings are not ours to fix.
target_compile_options(shd_gsoap_runtime PRIVATE -w)
set_target_properties(shd_gsoap_runtime PROPERTIES POSITION_INDEPENDENT_CODE ON)
target_link_libraries(shd_gsoap_runtime PUBLIC OpenSSL::SSL OpenSSL::Crypto ZLIB::ZLIB Threads::Threads ${CMAKE_DL_LIBS})
