# Installation and .deb packages.
#
# cmake --install puts, under the prefix: the library with its SONAME links and its working
# settings (SHDCli.ini beside it), SHDCli.h and SHDCli_version.h, a relocatable pkg-config file
# (SHDCli.pc and shdcli.pc), the CMake package (find_package(SHDCli) gives SHDCli::SHDCli),
# shd-server, shdcli, the example settings (beside the library and in share/shdcli), the man pages
# and the services' WSDL and XSD files.
# cpack (CPackConfig.cmake in the build folder) makes four .deb packages of the same files plus
# the server's systemd unit and its settings under /etc: libshdcli1, libshdcli-dev, shd-server
# and shdcli.
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

# ---- The services' WSDL and XSD: a soapcpp2 run without -w, into its own folder -----------------
set(SHD_WSDL_DIR ${CMAKE_BINARY_DIR}/generated/wsdl)
set(SHD_WSDL_FLAGS ${SHD_SOAPCPP2_FLAGS})
list(REMOVE_ITEM SHD_WSDL_FLAGS -w)
set(SHD_WSDL_FILES)
foreach(service Registry:registry/registry_service.h Notification:notify/notification_service.h)
  string(REPLACE ":" ";" parts ${service})
  list(GET parts 0 prefix)
  list(GET parts 1 definition)
  set(dir ${SHD_WSDL_DIR}/${prefix})
  add_custom_command(
    OUTPUT ${dir}/SHD${prefix}.wsdl ${dir}/ns.xsd
    COMMAND ${CMAKE_COMMAND} -E make_directory ${dir}
    COMMAND ${SOAPCPP2} ${SHD_WSDL_FLAGS} -p${prefix} -q${prefix} -d ${dir} ${CMAKE_SOURCE_DIR}/${definition}
    DEPENDS ${CMAKE_SOURCE_DIR}/${definition}
    COMMENT "soapcpp2 ${prefix} (WSDL and XSD)"
    VERBATIM)
  list(APPEND SHD_WSDL_FILES ${dir}/SHD${prefix}.wsdl ${dir}/ns.xsd)
  install(FILES ${dir}/SHD${prefix}.wsdl DESTINATION ${CMAKE_INSTALL_DATADIR}/shdcli/wsdl COMPONENT dev)
  install(FILES ${dir}/ns.xsd DESTINATION ${CMAKE_INSTALL_DATADIR}/shdcli/wsdl RENAME SHD${prefix}.xsd
          COMPONENT dev)
endforeach()
add_custom_target(shd-wsdl ALL DEPENDS ${SHD_WSDL_FILES})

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
# The pkg-config file finds the prefix from its own folder, so an installed tree (or an unpacked
# package) can be moved.
file(RELATIVE_PATH SHD_PC_PREFIX_FROM_PCDIR /shd-prefix/${CMAKE_INSTALL_LIBDIR}/pkgconfig /shd-prefix)
string(REGEX REPLACE "/$" "" SHD_PC_PREFIX_FROM_PCDIR "${SHD_PC_PREFIX_FROM_PCDIR}")
configure_file(${CMAKE_SOURCE_DIR}/cmake/SHDCli.pc.in ${CMAKE_BINARY_DIR}/SHDCli.pc @ONLY)
install(FILES ${CMAKE_BINARY_DIR}/SHDCli.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig COMPONENT dev)
install(FILES ${CMAKE_BINARY_DIR}/SHDCli.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig RENAME shdcli.pc
  COMPONENT dev)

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
# EXCLUDE_FROM_ALL: a plain cmake --install (into any prefix) leaves them out; the packaging's
# install of the server component puts them into the shd-server package.
# The packaged settings are the example's, with the tree kept in the service's state folder.
file(READ ${CMAKE_SOURCE_DIR}/dist/shd-server.ini.example SHD_PACKAGED_SERVER_INI)
string(REPLACE "\ndata_file =\n" "\ndata_file = /var/lib/shd-server/tree.xml\n" SHD_PACKAGED_SERVER_INI
  "${SHD_PACKAGED_SERVER_INI}")
string(REPLACE "\ndata_folder =\n" "\ndata_folder = /var/lib/shd-server\n" SHD_PACKAGED_SERVER_INI
  "${SHD_PACKAGED_SERVER_INI}")
file(GENERATE OUTPUT ${CMAKE_BINARY_DIR}/packaging/shd-server.ini CONTENT "${SHD_PACKAGED_SERVER_INI}")
install(FILES ${CMAKE_BINARY_DIR}/packaging/shd-server.ini DESTINATION /etc/shd-server
  COMPONENT server EXCLUDE_FROM_ALL)
install(FILES ${CMAKE_SOURCE_DIR}/dist/systemd/shd-server.service DESTINATION /lib/systemd/system
  COMPONENT server EXCLUDE_FROM_ALL)

# ---- CPack: .deb packages -----------------------------------------------------------------------------
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME shdcli)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION_MAJOR}.${PROJECT_VERSION_MINOR}.${PROJECT_VERSION_PATCH})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Client library of the shared data registry")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL lib dev server tools python)
set(CPACK_COMPONENTS_GROUPING IGNORE)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "SHDCli maintainers <maintainers@shdcli.invalid>")
set(CPACK_DEBIAN_PACKAGE_SECTION libs)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(SHD_DEB_VERSION "${CPACK_PACKAGE_VERSION}")
set(CPACK_DEBIAN_LIB_PACKAGE_NAME libshdcli1)
set(CPACK_DEBIAN_LIB_DESCRIPTION "SHDCli: client library of the shared data registry\n The shared library libSHDCli.so.1 and an example of its settings.")
set(CPACK_DEBIAN_DEV_PACKAGE_NAME libshdcli-dev)
set(CPACK_DEBIAN_DEV_PACKAGE_SECTION libdevel)
set(CPACK_DEBIAN_DEV_PACKAGE_DEPENDS "libshdcli1 (= ${SHD_DEB_VERSION})")
set(CPACK_DEBIAN_DEV_DESCRIPTION "SHDCli: development files\n The header, the pkg-config file, the CMake package and the services' WSDL and XSD.")
set(CPACK_DEBIAN_SERVER_PACKAGE_NAME shd-server)
set(CPACK_DEBIAN_SERVER_PACKAGE_SECTION net)
set(CPACK_DEBIAN_SERVER_PACKAGE_DEPENDS "adduser")
set(CPACK_DEBIAN_SERVER_DESCRIPTION "SHD registry server\n The reference registry server for the SHDCli library, with a systemd service.")
set(CPACK_DEBIAN_SERVER_PACKAGE_CONTROL_EXTRA
  "${CMAKE_SOURCE_DIR}/dist/debian/shd-server/conffiles;${CMAKE_SOURCE_DIR}/dist/debian/shd-server/postinst;${CMAKE_SOURCE_DIR}/dist/debian/shd-server/prerm;${CMAKE_SOURCE_DIR}/dist/debian/shd-server/postrm")
set(CPACK_DEBIAN_SERVER_PACKAGE_CONTROL_STRICT_PERMISSION TRUE)
set(CPACK_DEBIAN_TOOLS_PACKAGE_NAME shdcli)
set(CPACK_DEBIAN_TOOLS_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_TOOLS_PACKAGE_SHLIBDEPS OFF)
set(CPACK_DEBIAN_TOOLS_PACKAGE_DEPENDS "libshdcli1 (= ${SHD_DEB_VERSION}), libc6 (>= 2.34), libstdc++6 (>= 12), libgcc-s1")
set(CPACK_DEBIAN_TOOLS_DESCRIPTION "SHDCli: command-line client\n shdcli reads and changes a shared data registry from the shell.")
set(CPACK_DEBIAN_PYTHON_PACKAGE_NAME python3-shdcli)
set(CPACK_DEBIAN_PYTHON_PACKAGE_SECTION python)
set(CPACK_DEBIAN_PYTHON_PACKAGE_ARCHITECTURE all)
set(CPACK_DEBIAN_PYTHON_PACKAGE_SHLIBDEPS OFF)
set(CPACK_DEBIAN_PYTHON_PACKAGE_DEPENDS "libshdcli1 (= ${SHD_DEB_VERSION}), python3")
set(CPACK_DEBIAN_PYTHON_DESCRIPTION "SHDCli: Python package\n The package shdcli, a binding of the library over ctypes.")
include(CPack)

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
    SHD_CPACK_COMMAND="${CMAKE_CPACK_COMMAND}"
    SHD_C_COMPILER="${CMAKE_C_COMPILER}"
    SHD_CXX_COMPILER="${CMAKE_CXX_COMPILER}"
    SHD_SANITIZE_FLAGS="${SHD_SANITIZE_FLAGS}"
    SHD_LIBDIR="${CMAKE_INSTALL_LIBDIR}"
    SHDCLI_TEST_VERSION_MAJOR=${PROJECT_VERSION_MAJOR}
    SHDCLI_TEST_VERSION_MINOR=${PROJECT_VERSION_MINOR}
    SHDCLI_TEST_VERSION_PATCH=${PROJECT_VERSION_PATCH})
  # Everything the installation holds, and the examples, are built before these tests run.
  add_dependencies(test_install shd-wsdl shd-hello-c shd-hello-cpp)
  foreach(target shdcli shd-demo)
    if(TARGET ${target})
      add_dependencies(test_install ${target})
    endif()
  endforeach()
endif()
