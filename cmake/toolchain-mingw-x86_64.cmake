# Cross build for x86_64 Windows with mingw-w64 (posix thread flavour: std::thread and std::mutex),
# linked statically so that every program and DLL needs only the system's DLLs. Programs run
# through wine (cmake/wine-run.sh) for try_run, ctest and gtest_discover_tests.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(SHD_MINGW_TRIPLE x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${SHD_MINGW_TRIPLE}-gcc-posix)
set(CMAKE_CXX_COMPILER ${SHD_MINGW_TRIPLE}-g++-posix)
set(CMAKE_RC_COMPILER ${SHD_MINGW_TRIPLE}-windres)
set(CMAKE_AR ${SHD_MINGW_TRIPLE}-ar CACHE FILEPATH "")
set(CMAKE_RANLIB ${SHD_MINGW_TRIPLE}-ranlib CACHE FILEPATH "")
set(CMAKE_STRIP ${SHD_MINGW_TRIPLE}-strip CACHE FILEPATH "")

set(CMAKE_FIND_ROOT_PATH /usr/${SHD_MINGW_TRIPLE})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "-static")
set(CMAKE_MODULE_LINKER_FLAGS_INIT "-static")

# A private wine prefix per architecture; a project may set its own prefix folder instead.
set(CMAKE_CROSSCOMPILING_EMULATOR ${CMAKE_CURRENT_LIST_DIR}/wine-run.sh;win64)
