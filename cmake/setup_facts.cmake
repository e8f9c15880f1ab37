# The facts of a setup that the build and the scripts need, read from where the code has them:
# setup/setup_layout.h (the payload table, the work folder's name, the installer's name) and the
# string table (the error box's title). The resource script, the test variants, the end-to-end
# scripts, the mksetup tests and scripts/run take them from here. Sets, for every build:
#   BRANNOCK_PAYLOAD_NAMES         the payload's file names, in table order
#   BRANNOCK_PAYLOAD_RESOURCES     their resource names as stored (upper case)
#   BRANNOCK_PAYLOAD_LOOKUP_NAMES  the resource names as the launcher looks them up
#   BRANNOCK_INSTALLER_ROW         the index of the compressed second stage (InstallerSourceName)
#   BRANNOCK_INSTALLER_TARGET      its expansion, the file started (InstallerTargetName)
#   BRANNOCK_WORK_FOLDER_NAME      the work folder's name in the temp folder (WorkFolderPrefix +
#                                  InstallerTitle)
#   BRANNOCK_ERROR_BOX_TITLE       the title of the error box (string SExceptTitle)
#   BRANNOCK_INTEGRITY_RECORD_SIZE the integrity record's size in bytes (IntegrityRecordSize, as
#                                  the layout's static_assert pins it)
# and writes them into <build>/setup_facts.sh for the scripts that CMake does not start.
file(STRINGS ${PROJECT_SOURCE_DIR}/setup/setup_layout.h table_rows
     REGEX "^ *\\{\"[A-Za-z0-9]+\", \"[^\"]+\"\\},")
set(names "")
set(resource_names "")
set(lookup_names "")
foreach(row IN LISTS table_rows)
  string(REGEX MATCH "\\{\"([A-Za-z0-9]+)\", \"([^\"]+)\"\\}" _ "${row}")
  list(APPEND lookup_names ${CMAKE_MATCH_1})
  string(TOUPPER "${CMAKE_MATCH_1}" resource)
  list(APPEND resource_names ${resource})
  list(APPEND names ${CMAKE_MATCH_2})
endforeach()
# Every row read: as many as the table's declared size.
file(STRINGS ${PROJECT_SOURCE_DIR}/setup/setup_layout.h declared
     REGEX "std::array<PayloadEntry, [0-9]+> PayloadTable")
string(REGEX MATCH "PayloadEntry, ([0-9]+)>" _ "${declared}")
list(LENGTH names count)
if(NOT CMAKE_MATCH_1 OR NOT count EQUAL CMAKE_MATCH_1)
  message(FATAL_ERROR "setup/setup_layout.h: PayloadTable has ${CMAKE_MATCH_1} rows, "
                      "${count} of them read here")
endif()
set(BRANNOCK_PAYLOAD_NAMES ${names} CACHE INTERNAL "The payload file names, in table order")
set(BRANNOCK_PAYLOAD_RESOURCES ${resource_names} CACHE INTERNAL "Their resource names (upper case)")
set(BRANNOCK_PAYLOAD_LOOKUP_NAMES ${lookup_names} CACHE INTERNAL "The names the launcher looks up")

# brannock_text_constant(FILE NAME VARIABLE): the text of `inline constexpr char NAME[] = "...";`.
function(brannock_text_constant file name variable)
  file(STRINGS ${file} line REGEX "${name}\\[\\] = \"")
  if(NOT line MATCHES "= \"([^\"]+)\"")
    message(FATAL_ERROR "${file}: no text constant ${name}")
  endif()
  set(${variable} "${CMAKE_MATCH_1}" PARENT_SCOPE)
endfunction()

set(layout ${PROJECT_SOURCE_DIR}/setup/setup_layout.h)
brannock_text_constant(${layout} InstallerSourceName installer_source)
brannock_text_constant(${layout} InstallerTargetName installer_target)
brannock_text_constant(${layout} WorkFolderPrefix work_folder_prefix)
brannock_text_constant(${layout} InstallerTitle installer_title)
list(FIND names "${installer_source}" row)
set(BRANNOCK_INSTALLER_ROW ${row} CACHE INTERNAL "Index of the second stage in the payload list")

set(BRANNOCK_INSTALLER_TARGET ${installer_target} CACHE INTERNAL "The expanded second stage")
set(BRANNOCK_WORK_FOLDER_NAME "${work_folder_prefix}${installer_title}" CACHE INTERNAL
    "The work folder's name in the temp folder")

file(STRINGS ${layout} line REGEX "static_assert\\(IntegrityRecordSize == [0-9]+\\)")
if(NOT line MATCHES "== ([0-9]+)")
  message(FATAL_ERROR "${layout}: no static_assert pinning IntegrityRecordSize")
endif()
set(BRANNOCK_INTEGRITY_RECORD_SIZE ${CMAKE_MATCH_1} CACHE INTERNAL
    "The integrity record's size in bytes")

# The error box's title: SExceptTitle's number (platform/res_strings.h), its text in the string
# table (resources/strings.rc).
file(STRINGS ${PROJECT_SOURCE_DIR}/platform/res_strings.h line REGEX "SExceptTitle = [0-9]+")
string(REGEX MATCH "= ([0-9]+)" _ "${line}")
file(STRINGS ${PROJECT_SOURCE_DIR}/resources/strings.rc line REGEX "^ *${CMAKE_MATCH_1} \"")
if(NOT line MATCHES "\"([^\"]+)\"")
  message(FATAL_ERROR "resources/strings.rc: no text for SExceptTitle")
endif()
set(BRANNOCK_ERROR_BOX_TITLE "${CMAKE_MATCH_1}" CACHE INTERNAL "The error box's title")

# For the scripts that run a configured build (scripts/run, the benchmarks in bench/): shell
# assignments, written when they change. The names are joined with "|".
list(JOIN BRANNOCK_PAYLOAD_NAMES "|" payload_names)
file(CONFIGURE OUTPUT ${PROJECT_BINARY_DIR}/setup_facts.sh CONTENT [[
# Written by CMake (cmake/setup_facts.cmake) from setup/setup_layout.h and the string table.
BRANNOCK_PAYLOAD_NAMES='@payload_names@'
BRANNOCK_INSTALLER_ROW='@BRANNOCK_INSTALLER_ROW@'
BRANNOCK_INSTALLER_SOURCE='@installer_source@'
BRANNOCK_INSTALLER_TARGET='@BRANNOCK_INSTALLER_TARGET@'
BRANNOCK_WORK_FOLDER_NAME='@BRANNOCK_WORK_FOLDER_NAME@'
BRANNOCK_ERROR_BOX_TITLE='@BRANNOCK_ERROR_BOX_TITLE@'
]] @ONLY)
