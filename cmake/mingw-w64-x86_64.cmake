# Cross-building for 64-bit Windows with MinGW-w64 (Debian's
# g++-mingw-w64-x86-64-posix: the compilers with POSIX threads, which C++
# threads, mutexes and thread_local need).
#
# libgcc, libstdc++ and winpthread are linked statically into every DLL and
# program, so that the outputs import system DLLs only and nothing of the
# MinGW runtime has to be shipped beside them.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(LMVOD_MINGW_TRIPLET x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${LMVOD_MINGW_TRIPLET}-gcc-posix)
set(CMAKE_CXX_COMPILER ${LMVOD_MINGW_TRIPLET}-g++-posix)
set(CMAKE_RC_COMPILER ${LMVOD_MINGW_TRIPLET}-windres)
set(CMAKE_AR ${LMVOD_MINGW_TRIPLET}-gcc-ar-posix CACHE FILEPATH "")
set(CMAKE_RANLIB ${LMVOD_MINGW_TRIPLET}-gcc-ranlib-posix CACHE FILEPATH "")
set(LMVOD_MINGW_OBJDUMP ${LMVOD_MINGW_TRIPLET}-objdump CACHE FILEPATH "objdump for PE files")
set(LMVOD_MINGW_WIDL ${LMVOD_MINGW_TRIPLET}-widl CACHE FILEPATH "IDL compiler")

set(CMAKE_FIND_ROOT_PATH /usr/${LMVOD_MINGW_TRIPLET})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# -static for programs and DLLs alike: libgcc, libstdc++ and libwinpthread
# come from their archives (the import libraries of system DLLs stay
# imports).
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")
set(CMAKE_MODULE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")

# Programs built here run under Wine (see scripts/wine-run.sh); set by the
# project once it knows its source folder.
