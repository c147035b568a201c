# The cross builds' compiler: Debian's clang and lld for the MinGW-w64 target named by
# ORVANE_MINGW_TRIPLE, on MinGW-w64's headers and import libraries and g++-mingw-w64's libstdc++ and
# libgcc (win32 threads). clang writes CodeView debug information and lld the PDB files that
# Windows debuggers read. Included by the two toolchain files, which set the triple and processor.
set(CMAKE_SYSTEM_NAME Windows)

set(CMAKE_C_COMPILER clang)
set(CMAKE_CXX_COMPILER clang++)
set(CMAKE_C_COMPILER_TARGET ${ORVANE_MINGW_TRIPLE})
set(CMAKE_CXX_COMPILER_TARGET ${ORVANE_MINGW_TRIPLE})
set(CMAKE_RC_COMPILER ${ORVANE_MINGW_TRIPLE}-windres)

# The sysroot keeps the host's own /usr/include out of the search. clang 14 does not recognise
# Debian's GCC folder (its version is "12-win32"), so the C++ library's headers, libgcc and the
# crtbegin/crtend objects are named here.
set(CMAKE_SYSROOT /usr/${ORVANE_MINGW_TRIPLE})
file(GLOB ORVANE_MINGW_GCC_DIR LIST_DIRECTORIES true /usr/lib/gcc/${ORVANE_MINGW_TRIPLE}/*-win32)
if(NOT ORVANE_MINGW_GCC_DIR)
    message(FATAL_ERROR "No /usr/lib/gcc/${ORVANE_MINGW_TRIPLE}/*-win32: the g++-mingw-w64 win32 "
                        "package is missing (tools/deps/run.txt lists it)")
endif()
list(GET ORVANE_MINGW_GCC_DIR -1 ORVANE_MINGW_GCC_DIR)
set(CMAKE_CXX_FLAGS_INIT
    "-stdlib++-isystem ${ORVANE_MINGW_GCC_DIR}/include/c++ -stdlib++-isystem ${ORVANE_MINGW_GCC_DIR}/include/c++/${ORVANE_MINGW_TRIPLE} -stdlib++-isystem ${ORVANE_MINGW_GCC_DIR}/include/c++/backward")
foreach(kind EXE SHARED MODULE)
    set(CMAKE_${kind}_LINKER_FLAGS_INIT "-fuse-ld=lld -B${ORVANE_MINGW_GCC_DIR} -L${ORVANE_MINGW_GCC_DIR}")
endforeach()

set(CMAKE_FIND_ROOT_PATH /usr/${ORVANE_MINGW_TRIPLE})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)

# CTest runs the Windows programs under Wine (the program's machine type picks 32- or 64-bit
# Wine), with a quiet prefix inside the build tree.
set(CMAKE_CROSSCOMPILING_EMULATOR ${CMAKE_CURRENT_LIST_DIR}/wine-run.sh)
