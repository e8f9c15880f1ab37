# Checks the built setup program as a file: cmake -DEXE=... -DPAYLOAD=a|b|... -DOBJDUMP=...
# -DWINDRES=... -DREVIEWED=reviewed_imports.txt -P exe_check.cmake
#
# A 32-bit GUI program that imports only DLLs Windows always takes from the system folder, and of
# them only the reviewed functions (import_check.cmake), stripped, with the seven payload files as
# language-neutral FILE resources TEST1..TEST7, the manifest (type 24, id 1) asking for
# administrator rights, and a stub (the program without its payload) of at most 256 KiB.
cmake_minimum_required(VERSION 3.25)
set(limit 262144)

function(fail message)
  message(FATAL_ERROR "${EXE}: ${message}")
endfunction()

execute_process(COMMAND ${OBJDUMP} -p ${EXE} OUTPUT_VARIABLE headers RESULT_VARIABLE rc)
if(rc)
  fail("objdump cannot read it")
endif()
if(NOT headers MATCHES "Subsystem[ \t]+00000002")
  fail("not a Windows GUI program")
endif()
# Only KnownDLLs, and of them only reviewed functions (import_check.cmake, REVIEWED).
include(${CMAKE_CURRENT_LIST_DIR}/import_check.cmake)

execute_process(COMMAND ${OBJDUMP} -t ${EXE} OUTPUT_VARIABLE symbols)
if(NOT symbols MATCHES "no symbols")
  fail("not stripped")
endif()

execute_process(COMMAND ${WINDRES} -i ${EXE} -O rc OUTPUT_VARIABLE resources RESULT_VARIABLE rc)
if(rc)
  fail("windres cannot read its resources")
endif()
# The dump names each resource and states the language wherever it changes.
foreach(row RANGE 1 7)
  if(NOT resources MATCHES "\n\"TEST${row}\" \"FILE\"\n")
    fail("no FILE resource TEST${row}")
  endif()
endforeach()
string(REGEX MATCHALL "\nLANGUAGE [^\n]+" languages "${resources}")
list(REMOVE_DUPLICATES languages)
if(NOT languages STREQUAL "\nLANGUAGE 0, 0")
  fail("resources in other languages than neutral: ${languages}")
endif()
if(NOT resources MATCHES "\n1 24 /\\* RT_MANIFEST \\*/"
   OR NOT resources MATCHES "requireAdministrator"
   OR NOT resources MATCHES "name=\"\"Microsoft.Windows.Common-Controls\"\"")
  fail("no manifest asking for administrator rights and common controls 6")
endif()

file(SIZE ${EXE} exe_size)
string(REPLACE "|" ";" PAYLOAD "${PAYLOAD}")
set(payload_size 0)
foreach(file IN LISTS PAYLOAD)
  file(SIZE ${file} size)
  math(EXPR payload_size "${payload_size} + ${size}")
endforeach()
math(EXPR stub "${exe_size} - ${payload_size}")
message("stub ${stub} bytes: program ${exe_size} - payload ${payload_size}; limit ${limit}")
if(stub GREATER limit)
  fail("the stub is larger than ${limit} bytes")
endif()
