# The payload rows, read from PayloadTable (setup/setup_layout.h), the one
# list of them: the resource script, the test variants, the end-to-end script and the mksetup
# tests take the names from here. Sets, for every build:
#   BRANNOCK_PAYLOAD_NAMES         the seven file names, in table order
#   BRANNOCK_PAYLOAD_RESOURCES     their resource names as stored (upper case)
#   BRANNOCK_PAYLOAD_LOOKUP_NAMES  the resource names as the launcher looks them up
#   BRANNOCK_INSTALLER_ROW         the index of the compressed second stage (InstallerSourceName)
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
list(LENGTH names count)
if(NOT count EQUAL 7)
  message(FATAL_ERROR "setup/setup_layout.h: PayloadTable should have seven rows, found ${count}")
endif()
set(BRANNOCK_PAYLOAD_NAMES ${names} CACHE INTERNAL "The payload file names, in table order")
set(BRANNOCK_PAYLOAD_RESOURCES ${resource_names} CACHE INTERNAL "Their resource names (upper case)")
set(BRANNOCK_PAYLOAD_LOOKUP_NAMES ${lookup_names} CACHE INTERNAL "The names the launcher looks up")
file(STRINGS ${PROJECT_SOURCE_DIR}/setup/setup_layout.h source_line
     REGEX "InstallerSourceName\\[\\] = \"")
string(REGEX MATCH "= \"([^\"]+)\"" _ "${source_line}")
list(FIND names "${CMAKE_MATCH_1}" row)
set(BRANNOCK_INSTALLER_ROW ${row} CACHE INTERNAL "Index of the second stage in the payload list")

