# Real executables for the tests and benchmarks: DLLs of the mingw-w64 i686 runtime, which every
# build machine has, stripped into the build tree. The strip runs with SOURCE_DATE_EPOCH=0, which
# fixes the PE time stamp, so every build gets the same bytes.
set(BRANNOCK_MINGW_RUNTIME_DIR /usr/lib/gcc/i686-w64-mingw32/12-posix
    CACHE PATH "Folder of the mingw-w64 i686 runtime DLLs used as test and benchmark corpus")
find_program(BRANNOCK_MINGW_STRIP i686-w64-mingw32-strip)

# brannock_stripped_dlls(<var> DIR <dir> LABEL <label> DLLS <name>...): a build command for each
# DLL that writes <dir>/<name>, stripped; <var> receives their paths, for a target to depend on.
# <var> is empty when the strip tool or one of the DLLs is missing: the caller decides whether
# it can do without them. <label> starts the build's message ("<label>: stripping <name>").
function(brannock_stripped_dlls var)
  cmake_parse_arguments(S "" "DIR;LABEL" "DLLS" ${ARGN})
  set(${var} "" PARENT_SCOPE)
  if(NOT BRANNOCK_MINGW_STRIP)
    return()
  endif()
  foreach(dll IN LISTS S_DLLS)
    if(NOT EXISTS ${BRANNOCK_MINGW_RUNTIME_DIR}/${dll})
      return()
    endif()
  endforeach()
  set(files)
  foreach(dll IN LISTS S_DLLS)
    add_custom_command(
      OUTPUT ${S_DIR}/${dll}
      COMMAND ${CMAKE_COMMAND} -E make_directory ${S_DIR}
      COMMAND ${CMAKE_COMMAND} -E env SOURCE_DATE_EPOCH=0
              ${BRANNOCK_MINGW_STRIP} -o ${S_DIR}/${dll} ${BRANNOCK_MINGW_RUNTIME_DIR}/${dll}
      DEPENDS ${BRANNOCK_MINGW_RUNTIME_DIR}/${dll}
      COMMENT "${S_LABEL}: stripping ${dll}"
      VERBATIM)
    list(APPEND files ${S_DIR}/${dll})
  endforeach()
  set(${var} ${files} PARENT_SCOPE)
endfunction()
