# The source files of the Windows build, relative to the source root. windows/CMakeLists.txt and
# windows/tests/CMakeLists.txt build from these lists; tests/listed_sources.cmake checks that every
# .c/.cpp file of SHD_WINDOWS_LISTED_FOLDERS (windows/ with all its folders) is in one of them (or
# in SHD_WINDOWS_NOT_BUILT), on
# the build machine, so that a file added to a folder without its entry here fails a test.

# The platform and support layers (the DLL and the tests of those layers share them).
set(SHD_WINDOWS_CORE_SOURCES
  platform/platform.cpp
  platform/platform_win32.cpp
  platform/recursive_mutex.cpp
  platform/socket_deadline.cpp
  platform/socket_io.cpp
  platform/socket_io_win32.cpp
  platform/worker_thread.cpp
  support/attribute_guard.cpp
  support/helpers.cpp
  support/log_manager.cpp
  support/message_guard.cpp
  support/request_buffer.cpp
  support/text_converter.cpp
  support/xml_check.cpp)

# The library's own code above the platform layer.
set(SHD_WINDOWS_LIBRARY_SOURCES
  core/client_manager.cpp
  core/ini_file.cpp
  core/settings.cpp
  core/version_info.cpp
  registry/soap_client_values.cpp
  registry/soap_client_wrapper.cpp
  registry/soap_setup.cpp
  registry/wide_text.cpp
  notify/listener_connections.cpp
  notify/notification_cmd_ptr_list.cpp
  notify/notification_command.cpp
  notify/notification_listener.cpp
  notify/notification_manager.cpp
  notify/soap_notification_wrapper.cpp
  api/admin_api.cpp
  api/connection_api.cpp
  api/directory_api.cpp
  api/module.cpp
  api/notification_api.cpp
  api/value_api.cpp
  api/version_api.cpp
  api/xml_api.cpp)

# The test programs and what they are built from.
set(SHD_WINDOWS_TEST_FIXTURE_SOURCES
  windows/tests/fixtures/debug_output_capture.cpp
  windows/tests/fixtures/win32_test_support.cpp)
set(SHD_WINDOWS_TEST_PLATFORM_SOURCES
  tests/platform/platform_test.cpp
  tests/platform/socket_deadline_test.cpp
  tests/platform/worker_thread_test.cpp
  windows/tests/platform/platform_win32_test.cpp
  windows/tests/platform/socket_io_win32_test.cpp)
set(SHD_WINDOWS_TEST_SUPPORT_SOURCES
  tests/support/attribute_guard_test.cpp
  tests/support/helpers_test.cpp
  tests/support/log_manager_test.cpp
  tests/support/text_converter_test.cpp
  tests/support/xml_check_test.cpp)
set(SHD_WINDOWS_TEST_INI_SOURCES tests/core/ini_encoding_test.cpp core/ini_file.cpp)
set(SHD_WINDOWS_TEST_PROBE_SOURCES windows/tests/probe/probe_dll.cpp)
set(SHD_WINDOWS_TEST_RESOURCE_SOURCES windows/tests/resource/version_resource_test.cpp)
set(SHD_WINDOWS_TEST_DLL_SOURCES windows/tests/dll/dll_test.cpp)
# Compiled by the package tests against the ZIP's contents only.
set(SHD_WINDOWS_PACKAGE_SOURCES
  windows/tests/package/package_client.c
  windows/tests/package/trust_client.c
  windows/tests/package/msvc_client.c)

# In a listed folder but not built for Windows: the POSIX forms of the file functions (the Windows
# forms are tested in windows/tests/platform/platform_win32_test.cpp), and the tests of tests/core
# that use POSIX fixtures.
set(SHD_WINDOWS_NOT_BUILT
  tests/platform/file_io_test.cpp
  tests/core/flag_runner_test.cpp
  tests/core/ini_file_test.cpp
  tests/core/settings_test.cpp)

set(SHD_WINDOWS_LISTED_FOLDERS
  platform support core registry notify api
  tests/platform tests/support tests/core
  windows/**)
