# Cross-compiling the 32-bit Windows DLL with Debian's mingw-w64 (i686).
#   cmake -S . -B build/windows -DCMAKE_TOOLCHAIN_FILE=cmake/toolchain-mingw32.cmake
# The POSIX thread model of the compiler is used, so the C++ runtime's
# threads and mutexes work; it and winpthreads are linked statically.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR i686)

set(KVQUSB_MINGW_PREFIX i686-w64-mingw32)
find_program(CMAKE_C_COMPILER NAMES ${KVQUSB_MINGW_PREFIX}-gcc-posix ${KVQUSB_MINGW_PREFIX}-gcc REQUIRED)
find_program(CMAKE_CXX_COMPILER NAMES ${KVQUSB_MINGW_PREFIX}-g++-posix ${KVQUSB_MINGW_PREFIX}-g++ REQUIRED)
find_program(CMAKE_RC_COMPILER NAMES ${KVQUSB_MINGW_PREFIX}-windres REQUIRED)
find_program(KVQUSB_OBJDUMP NAMES ${KVQUSB_MINGW_PREFIX}-objdump)

set(CMAKE_FIND_ROOT_PATH /usr/${KVQUSB_MINGW_PREFIX})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Doubles are computed as doubles: the x87 unit would keep excess precision
# and round twice, and the library's derived values (frequencies, buffer
# rates) must be the same bits as on Linux. SSE2 is on every x86 CPU
# that runs a supported Windows.
set(CMAKE_C_FLAGS_INIT "-msse2 -mfpmath=sse")
set(CMAKE_CXX_FLAGS_INIT "-msse2 -mfpmath=sse")

# Nothing but Windows' own libraries at run time.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")
set(CMAKE_MODULE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")

# Test programs run under wine, in a prefix of the build's own (CTest puts
# this in front of every test program).
get_filename_component(_kvqusb_wine_run ${CMAKE_CURRENT_LIST_DIR}/../tests/windows/wine-run ABSOLUTE)
set(CMAKE_CROSSCOMPILING_EMULATOR ${_kvqusb_wine_run} ${CMAKE_BINARY_DIR}/wineprefix)
