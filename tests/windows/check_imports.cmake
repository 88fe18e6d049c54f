# Fails when a PE file imports a DLL outside the list of system DLLs that
# every Windows has (run with -DOBJDUMP=... -DFILES=a.dll;b.exe).
set(system_dlls
  kernel32.dll user32.dll advapi32.dll ole32.dll oleaut32.dll ws2_32.dll
  secur32.dll crypt32.dll msvcrt.dll shell32.dll rpcrt4.dll bcrypt.dll ntdll.dll)
foreach(file IN LISTS FILES)
  execute_process(COMMAND ${OBJDUMP} -p ${file} OUTPUT_VARIABLE dump RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "${OBJDUMP} -p ${file} failed")
  endif()
  string(REGEX MATCHALL "DLL Name: [^\n]+" names "${dump}")
  if(NOT names)
    message(FATAL_ERROR "${file}: no imports found in the objdump output")
  endif()
  foreach(entry IN LISTS names)
    string(REGEX REPLACE "DLL Name: *" "" dll "${entry}")
    string(STRIP "${dll}" dll)
    string(TOLOWER "${dll}" lower)
    if(NOT lower IN_LIST system_dlls AND NOT lower MATCHES "^api-ms-win-")
      message(FATAL_ERROR "${file} imports ${dll}, which is not a system DLL")
    endif()
    message(STATUS "${file}: ${dll}")
  endforeach()
endforeach()
