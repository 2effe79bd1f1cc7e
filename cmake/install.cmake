# Installation.
#
# cmake --install puts, under the prefix: the library with its SONAME links and its working
# settings (SHDCli.ini beside it), SHDCli.h and SHDCli_version.h, the pkg-config module shdcli
# (relocatable unless SHD_PKGCONFIG_RELOCATABLE is off), the CMake package (find_package(SHDCli)
# gives SHDCli::SHDCli), shd-server, shdcli, the example settings (beside the library and in
# share/shdcli), the man pages and the services' WSDL and XSD files. The component "service" (left
# out of a plain install) holds the server's systemd unit and its settings under /etc; the Debian
# packages (debian/, built with dpkg-buildpackage) install it too.
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

# ---- The services' WSDL and XSD: the documents shd-server serves (server/CMakeLists.txt) ---------
# The same qualified form that other stacks' code generators read, made when shd-server is built.
set(SHD_WSDL_DIR ${SHD_GEN_DIR}/server_documents)
foreach(service Registry:registry Notification:notification)
  string(REPLACE ":" ";" parts ${service})
  list(GET parts 0 prefix)
  list(GET parts 1 folder)
  install(FILES ${SHD_WSDL_DIR}/${folder}/SHD${prefix}.wsdl DESTINATION ${CMAKE_INSTALL_DATADIR}/shdcli/wsdl
          COMPONENT dev)
  install(FILES ${SHD_WSDL_DIR}/${folder}/ns.xsd DESTINATION ${CMAKE_INSTALL_DATADIR}/shdcli/wsdl
          RENAME SHD${prefix}.xsd COMPONENT dev)
endforeach()

# ---- The library, its headers, the CMake package and the pkg-config file ------------------------
install(TARGETS SHDCli EXPORT SHDCliTargets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT lib NAMELINK_COMPONENT dev)
install(FILES ${CMAKE_SOURCE_DIR}/include/SHDCli.h ${CMAKE_BINARY_DIR}/include/SHDCli_version.h
  DESTINATION ${CMAKE_INSTALL_INCLUDEDIR} COMPONENT dev)
install(EXPORT SHDCliTargets NAMESPACE SHDCli:: DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/SHDCli COMPONENT dev)
write_basic_package_version_file(${CMAKE_BINARY_DIR}/SHDCliConfigVersion.cmake
  VERSION ${PROJECT_VERSION_MAJOR}.${PROJECT_VERSION_MINOR}.${PROJECT_VERSION_PATCH} COMPATIBILITY SameMajorVersion)
file(WRITE ${CMAKE_BINARY_DIR}/SHDCliConfig.cmake "include(\${CMAKE_CURRENT_LIST_DIR}/SHDCliTargets.cmake)\n")
install(FILES ${CMAKE_BINARY_DIR}/SHDCliConfig.cmake ${CMAKE_BINARY_DIR}/SHDCliConfigVersion.cmake
  DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/SHDCli COMPONENT dev)
# The pkg-config module shdcli. By default it finds the prefix from its own folder, so that an
# installed tree (or an unpacked package) can be moved; the Debian packages set
# SHD_PKGCONFIG_RELOCATABLE=OFF for the fixed prefix=/usr that PKG_CONFIG_SYSROOT_DIR expects.
option(SHD_PKGCONFIG_RELOCATABLE "pkg-config file that finds its prefix from its own folder" ON)
if(SHD_PKGCONFIG_RELOCATABLE)
  file(RELATIVE_PATH SHD_PC_PREFIX /shd-prefix/${CMAKE_INSTALL_LIBDIR}/pkgconfig /shd-prefix)
  string(REGEX REPLACE "/$" "" SHD_PC_PREFIX "\${pcfiledir}/${SHD_PC_PREFIX}")
else()
  set(SHD_PC_PREFIX ${CMAKE_INSTALL_PREFIX})
endif()
configure_file(${CMAKE_SOURCE_DIR}/cmake/shdcli.pc.in ${CMAKE_BINARY_DIR}/shdcli.pc @ONLY)
install(FILES ${CMAKE_BINARY_DIR}/shdcli.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig COMPONENT dev)

# ---- Settings examples and man pages --------------------------------------------------------------
install(FILES ${CMAKE_SOURCE_DIR}/dist/SHDCli.ini.example DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT lib)
# The working settings beside the library: plain HTTP to the installed shd-server's default port.
install(FILES ${CMAKE_SOURCE_DIR}/dist/SHDCli.ini DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT lib)
install(FILES ${CMAKE_SOURCE_DIR}/dist/SHDCli.ini.example DESTINATION ${CMAKE_INSTALL_DATADIR}/shdcli COMPONENT lib)
install(FILES ${CMAKE_SOURCE_DIR}/dist/shd-server.ini.example DESTINATION ${CMAKE_INSTALL_DATADIR}/shdcli
  COMPONENT server)
install(FILES ${CMAKE_SOURCE_DIR}/dist/man/shd-server.8 DESTINATION ${CMAKE_INSTALL_MANDIR}/man8 COMPONENT server)
install(FILES ${CMAKE_SOURCE_DIR}/dist/man/shdcli.1 DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT tools)

# ---- Programs ---------------------------------------------------------------------------------------
if(TARGET shd-server)
  # Under systemd (Type=notify) the server reports when it listens.
  find_package(PkgConfig QUIET)
  if(PkgConfig_FOUND)
    pkg_check_modules(SHD_SYSTEMD QUIET IMPORTED_TARGET libsystemd)
  endif()
  if(SHD_SYSTEMD_FOUND)
    target_compile_definitions(shd-server PRIVATE SHD_WITH_SYSTEMD)
    target_link_libraries(shd-server PRIVATE PkgConfig::SHD_SYSTEMD)
  endif()
  install(TARGETS shd-server RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT server)
endif()
if(TARGET shdcli)
  # Finds the library of its own tree wherever that tree was installed or unpacked.
  file(RELATIVE_PATH SHD_BIN_TO_LIB /shd-prefix/${CMAKE_INSTALL_BINDIR} /shd-prefix/${CMAKE_INSTALL_LIBDIR})
  set_target_properties(shdcli PROPERTIES INSTALL_RPATH "\$ORIGIN/${SHD_BIN_TO_LIB}")
  install(TARGETS shdcli RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT tools)
endif()

# ---- Files only the packages carry: the service and its settings under /etc --------------------
# EXCLUDE_FROM_ALL: a plain cmake --install (into any prefix) leaves them out; debian/rules
# installs the component "service" into the shd-server package.
# The packaged settings are the example's, with the tree kept in the service's state folder.
file(READ ${CMAKE_SOURCE_DIR}/dist/shd-server.ini.example SHD_PACKAGED_SERVER_INI)
string(REPLACE "\ndata_file =\n" "\ndata_file = /var/lib/shd-server/tree.xml\n" SHD_PACKAGED_SERVER_INI
  "${SHD_PACKAGED_SERVER_INI}")
string(REPLACE "\ndata_folder =\n" "\ndata_folder = /var/lib/shd-server\n" SHD_PACKAGED_SERVER_INI
  "${SHD_PACKAGED_SERVER_INI}")
file(GENERATE OUTPUT ${CMAKE_BINARY_DIR}/packaging/shd-server.ini CONTENT "${SHD_PACKAGED_SERVER_INI}")
install(FILES ${CMAKE_BINARY_DIR}/packaging/shd-server.ini DESTINATION /etc/shd-server
  COMPONENT service EXCLUDE_FROM_ALL)
install(FILES ${CMAKE_SOURCE_DIR}/dist/systemd/shd-server.service DESTINATION /lib/systemd/system
  COMPONENT service EXCLUDE_FROM_ALL)

# ---- What tests/install needs to know ---------------------------------------------------------------
if(TARGET test_install)
  if(SHD_SANITIZE STREQUAL "address")
    set(SHD_SANITIZE_FLAGS "-fsanitize=address,undefined")
  elseif(SHD_SANITIZE STREQUAL "thread")
    set(SHD_SANITIZE_FLAGS "-fsanitize=thread")
  else()
    set(SHD_SANITIZE_FLAGS "")
  endif()
  target_compile_definitions(test_install PRIVATE
    SHD_CMAKE_COMMAND="${CMAKE_COMMAND}"
    SHD_C_COMPILER="${CMAKE_C_COMPILER}"
    SHD_CXX_COMPILER="${CMAKE_CXX_COMPILER}"
    SHD_SANITIZE_FLAGS="${SHD_SANITIZE_FLAGS}"
    SHD_LIBDIR="${CMAKE_INSTALL_LIBDIR}"
    SHDCLI_TEST_VERSION_MAJOR=${PROJECT_VERSION_MAJOR}
    SHDCLI_TEST_VERSION_MINOR=${PROJECT_VERSION_MINOR}
    SHDCLI_TEST_VERSION_PATCH=${PROJECT_VERSION_PATCH})
  # Everything the installation holds, and the examples, are built before these tests run.
  add_dependencies(test_install shd-server shd-hello-c shd-hello-cpp)
  foreach(target shdcli shd-demo)
    if(TARGET ${target})
      add_dependencies(test_install ${target})
    endif()
  endforeach()
  # The Debian packages, built by dpkg-buildpackage from a copy of the tree and checked with lintian
  # (in the plain build only: the packages are built with the distribution's flags, whatever this
  # build's are), for the tests DebPackages.* that unpack and use them.
  if(NOT SHD_SANITIZE)
    add_test(NAME debian_packages_build
      COMMAND ${CMAKE_SOURCE_DIR}/tests/install/build_debian_packages.sh ${CMAKE_SOURCE_DIR}
        ${CMAKE_BINARY_DIR}/debian-packages ${SHD_GSOAP_SOURCE_CACHE})
    set_tests_properties(debian_packages_build PROPERTIES TIMEOUT 1800 FIXTURES_SETUP debian_packages)
    # The gtest tests are known only once discovered: this file, read by ctest after the list of
    # discovered tests, makes those that use the packages wait for them.
    set(shd_deb_tests DebPackages.UnpackedTheyServeAndBuildAndRunTheExamples
      DebPackages.TheSymbolsFileFailsTheBuildWhenAnExportChanges)
    file(WRITE ${CMAKE_BINARY_DIR}/tests/debian_packages_tests.cmake
      "set_tests_properties(${shd_deb_tests} PROPERTIES FIXTURES_REQUIRED debian_packages)\n")
    set_property(DIRECTORY ${CMAKE_SOURCE_DIR}/tests APPEND PROPERTY TEST_INCLUDE_FILES
      ${CMAKE_BINARY_DIR}/tests/debian_packages_tests.cmake)
  endif()
endif()
