# lmvod_com_resources(target): the component's type library, compiled with
# widl from src/platform/win32/lmvod_download.idl and embedded in target (the
# DLL) with windres as its type library resource 1. The object's IDispatch
# and the registration of the type library read it from there.
function(lmvod_com_resources target)
  set(_idl ${PROJECT_SOURCE_DIR}/src/platform/win32/lmvod_download.idl)
  set(_rc ${PROJECT_SOURCE_DIR}/src/platform/win32/lmvoddownload.rc)
  set(_dir ${PROJECT_BINARY_DIR}/com)
  set(_tlb ${_dir}/lmvoddownload.tlb)
  set(_res ${_dir}/lmvoddownload_res.o)
  file(MAKE_DIRECTORY ${_dir})
  add_custom_command(OUTPUT ${_tlb}
    COMMAND ${LMVOD_MINGW_WIDL} --win64 -m64 -t -o ${_tlb} ${_idl}
    DEPENDS ${_idl}
    COMMENT "Compiling the type library lmvoddownload.tlb"
    VERBATIM)
  add_custom_command(OUTPUT ${_res}
    COMMAND ${CMAKE_RC_COMPILER} -O coff -I ${_dir} -i ${_rc} -o ${_res}
    DEPENDS ${_rc} ${_tlb}
    COMMENT "Embedding the type library as resource 1"
    VERBATIM)
  target_sources(${target} PRIVATE ${_res})
endfunction()

# The system's COM interfaces (IUnknown, IClassFactory, IDispatch) have public
# non-virtual destructors; objects deriving from them end through Release,
# never through delete, so that warning does not apply in the Windows build.
list(APPEND LMVOD_WARNING_FLAGS -Wno-non-virtual-dtor)

# The public headers bring in the system's COM headers and so windows.h;
# without its rarely used parts windows.h does not bring in the old winsock.h,
# so the Win32 home's winsock2.h may come after it in any file.
add_compile_definitions(WIN32_LEAN_AND_MEAN)
