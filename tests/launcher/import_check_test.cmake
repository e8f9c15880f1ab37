# The import check (import_check.cmake) on the setup program's own import listing, as objdump
# prints it, and on altered copies of it: cmake -DEXE=... -DOBJDUMP=... -DREVIEWED=...
# -DWORK=dir -P import_check_test.cmake
#
# The listing as it is passes; each alteration adds one import to the ADVAPI32 or KERNEL32 block
# (or one DLL) and must be refused, naming exactly what was added.
cmake_minimum_required(VERSION 3.25)

execute_process(COMMAND ${OBJDUMP} -p ${EXE} OUTPUT_VARIABLE listing RESULT_VARIABLE rc)
if(rc)
  message(FATAL_ERROR "${EXE}: objdump cannot read it")
endif()
file(MAKE_DIRECTORY ${WORK})

# check(NAME LISTING EXPECTED): runs the check on LISTING; EXPECTED is "" (it must pass) or a
# regular expression the refusal must match.
function(check name text expected)
  file(WRITE ${WORK}/${name}.txt "${text}")
  execute_process(COMMAND ${CMAKE_COMMAND} -DEXE=${EXE} -DREVIEWED=${REVIEWED}
                          -DOBJDUMP_OUTPUT=${WORK}/${name}.txt
                          -P ${CMAKE_CURRENT_LIST_DIR}/import_check.cmake
                  RESULT_VARIABLE rc ERROR_VARIABLE said OUTPUT_VARIABLE said_out)
  string(REGEX REPLACE "[ \t\r\n]+" " " said "${said}${said_out}")
  if(expected STREQUAL "")
    if(rc)
      message(SEND_ERROR "${name}: refused: ${said}")
    endif()
  elseif(NOT rc)
    message(SEND_ERROR "${name}: passed, expected a refusal matching '${expected}'")
  elseif(NOT said MATCHES "${expected}")
    message(SEND_ERROR "${name}: refused with '${said}', expected '${expected}'")
  endif()
endfunction()

# add(DLL LINE OUT): the listing with LINE put first in DLL's block of functions.
function(add dll line out)
  string(REGEX REPLACE "(DLL Name: ${dll}[^\n]*\n[^\n]*vma:[^\n]*\n)" "\\1${line}\n" altered
                       "${listing}")
  if(altered STREQUAL listing)
    message(FATAL_ERROR "the listing has no ${dll} block")
  endif()
  set(${out} "${altered}" PARENT_SCOPE)
endfunction()

check(as_built "${listing}" "")
# RtlGenRandom: advapi32 forwards it to cryptbase (Windows 7 and later), not a KnownDLL.
add(ADVAPI32 "\t00012345\t  640  SystemFunction036" forwarded)
check(forwarded_random "${forwarded}" "not on the reviewed list.*: ADVAPI32 SystemFunction036\\. ")
# Another of advapi32's forwarders to a DLL that is not a KnownDLL (cryptsp on Windows 8 and later).
add(ADVAPI32 "\t00012345\t  120  CryptAcquireContextW" forwarded)
check(forwarded_crypt "${forwarded}" "not on the reviewed list.*: ADVAPI32 CryptAcquireContextW\\. ")
# An import by ordinal names no function that could be reviewed.
add(KERNEL32 "\t80000011\t   17  <none>" by_ordinal)
check(by_ordinal "${by_ordinal}" ": KERNEL32 by ordinal\\. ")
# A function of a reviewed DLL that is on no one's list yet.
add(KERNEL32 "\t00012345\t 1530  WinExec" unreviewed)
check(unreviewed "${unreviewed}" ": KERNEL32 WinExec\\. ")
# A whole DLL that is not a KnownDLL.
string(REPLACE "DLL Name: ADVAPI32.dll" "DLL Name: bcrypt.dll" other_dll "${listing}")
check(not_known "${other_dll}" "imports BCRYPT.DLL, which is not a KnownDLL")
