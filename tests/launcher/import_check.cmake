# Checks a Windows program's imports, function by function:
#   cmake -DEXE=... -DOBJDUMP=... -DREVIEWED=reviewed_imports.txt -P import_check.cmake
# (exe_check.cmake includes it, with the same variables). With -DOBJDUMP_OUTPUT=FILE it reads what
# objdump -p printed from FILE instead (import_check_test.cmake feeds it altered listings).
#
# The loader binds an imported DLL, and every function that DLL forwards to another, before any
# of the program's code runs, looking for a DLL that is not a KnownDLL in the program's own folder
# first: a DLL put beside a downloaded setup would run with its rights. So the program imports
# only KnownDLLs, and only those that are KnownDLLs on every Windows it supports (Vista to
# 8.1; combase, sechost and shcore came later): anything else (bcrypt) it loads at run time from the
# system folder. And of each, only the functions on the reviewed list (REVIEWED), those that
# the DLL implements itself or forwards only to KnownDLLs, ntdll, kernelbase or API sets: some
# functions of a KnownDLL are forwarders to a DLL that is not one (advapi32's SystemFunction036
# to cryptbase), and importing one of those is importing that DLL. A new import is a deliberate
# act: a line in the list, with where the fact comes from.
cmake_minimum_required(VERSION 3.25)

if(NOT COMMAND fail)
  function(fail message)
    message(FATAL_ERROR "${EXE}: ${message}")
  endfunction()
endif()

set(known_dlls ADVAPI32 COMDLG32 GDI32 IMM32 KERNEL32 MSVCRT OLE32 OLEAUT32 RPCRT4 SETUPAPI SHELL32
               SHLWAPI USER32 WS2_32)

# The reviewed list: "DLL Function" per line (DLL without .dll, any case); "#" begins a comment.
file(STRINGS ${REVIEWED} reviewed_lines)
set(reviewed "")
foreach(line IN LISTS reviewed_lines)
  string(REGEX REPLACE "#.*" "" line "${line}")
  string(STRIP "${line}" line)
  if(line STREQUAL "")
    continue()
  endif()
  if(NOT line MATCHES "^([A-Za-z0-9_]+)[ \t]+([A-Za-z0-9_]+)$")
    message(FATAL_ERROR "${REVIEWED}: not \"DLL Function\": ${line}")
  endif()
  string(TOUPPER "${CMAKE_MATCH_1}" dll)
  list(APPEND reviewed "${dll}!${CMAKE_MATCH_2}")
endforeach()

if(OBJDUMP_OUTPUT)
  file(READ ${OBJDUMP_OUTPUT} import_headers)
else()
  execute_process(COMMAND ${OBJDUMP} -p ${EXE} OUTPUT_VARIABLE import_headers RESULT_VARIABLE rc)
  if(rc)
    fail("objdump cannot read it")
  endif()
endif()
# objdump -p lists each imported DLL as "DLL Name: X.dll" followed by one line per function:
# "<tab><thunk address><tab> <hint>  <name>", or "<ordinal>  <none>" for an import by ordinal.
string(REPLACE ";" "," import_headers "${import_headers}")
string(REPLACE "\r" "" import_headers "${import_headers}")
string(REPLACE "\n" ";" import_lines "${import_headers}")
set(dll "")
set(dll_count 0)
set(refused "")
foreach(line IN LISTS import_lines)
  if(line MATCHES "DLL Name: (.+)$")
    string(STRIP "${CMAKE_MATCH_1}" dll_file)
    string(TOUPPER "${dll_file}" dll_file)
    string(REGEX REPLACE "\\.DLL$" "" dll "${dll_file}")
    if(NOT dll IN_LIST known_dlls OR dll STREQUAL dll_file)
      fail("imports ${dll_file}, which is not a KnownDLL: a file of that name beside the program would be loaded")
    endif()
    math(EXPR dll_count "${dll_count} + 1")
  elseif(dll AND line MATCHES "^\t[0-9a-fA-F]+\t +[0-9]+ +(.*)$")
    string(STRIP "${CMAKE_MATCH_1}" function)
    if(function STREQUAL "" OR function STREQUAL "<none>")
      list(APPEND refused "${dll} by ordinal")
    elseif(NOT "${dll}!${function}" IN_LIST reviewed)
      list(APPEND refused "${dll} ${function}")
    endif()
  elseif(line STREQUAL "")
    set(dll "")
  endif()
endforeach()
if(dll_count EQUAL 0)
  fail("objdump lists no imported DLL")
endif()
if(refused)
  list(JOIN refused ", " refused)
  fail("imports functions not on the reviewed list (${REVIEWED}): ${refused}. A function of a "
       "KnownDLL may be forwarded to a DLL that is not one, which would then be loaded from beside "
       "the program: add it only with where the fact comes from")
endif()
