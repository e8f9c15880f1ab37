# GoogleTest: Debian's libgtest-dev on the host; for Windows, built here from Debian's googletest
# source package with the cross toolchain.
if(BRANNOCK_FUZZ)
  return()
endif()
if(WIN32)
  set(BRANNOCK_GTEST_SOURCE /usr/src/googletest CACHE PATH "GoogleTest sources (Debian googletest)")
  if(NOT EXISTS ${BRANNOCK_GTEST_SOURCE}/CMakeLists.txt)
    message(FATAL_ERROR "GoogleTest sources not found in ${BRANNOCK_GTEST_SOURCE}: run scripts/bootstrap")
  endif()
  set(BUILD_GMOCK OFF CACHE BOOL "" FORCE)
  set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
  set(gtest_disable_pthreads OFF CACHE BOOL "" FORCE)
  add_subdirectory(${BRANNOCK_GTEST_SOURCE} ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL SYSTEM)
else()
  find_package(GTest REQUIRED)
endif()
include(GoogleTest)

# Windows test programs are listed under Wine when ctest starts, each within a time limit. Wine's
# first start in a new prefix takes longer than that, so the build makes the prefix (a moment when
# it exists): no listing, and no test, waits for it.
if(WIN32 AND NOT TARGET wine_prefix)
  add_custom_target(wine_prefix ALL COMMAND ${CMAKE_CROSSCOMPILING_EMULATOR} --make-prefix
    COMMENT "Wine prefix" VERBATIM)
endif()

# Wine's server for the project's prefix is kept up between programs (cmake/wine-run), so each
# start is cheap; once the tests that use Wine are done, the test "wine.stop_server" ends it and
# its service processes. Every Windows test requires the fixture wine_server (brannock_wine_tests
# for tests added with add_test, brannock_test for GoogleTest programs), so ctest runs that
# clean-up after the last of them, however few were chosen (-R): a ctest run leaves no Wine
# process behind. The test programs are listed under Wine when ctest starts, so even a run of
# tests that use prefixes of their own starts this server: those tests require it as well.
if(WIN32)
  if(NOT TEST wine.stop_server)
    add_test(NAME wine.stop_server COMMAND ${CMAKE_CROSSCOMPILING_EMULATOR} --stop)
    set_tests_properties(wine.stop_server PROPERTIES FIXTURES_CLEANUP wine_server TIMEOUT 120)
  endif()
endif()

# brannock_wine_tests(TEST...): tests of the Windows build (a run of any of them lists the test
# programs under Wine); nothing on a host build.
function(brannock_wine_tests)
  if(WIN32)
    foreach(test IN LISTS ARGN)
      set_property(TEST ${test} APPEND PROPERTY FIXTURES_REQUIRED wine_server)
    endforeach()
    brannock_check_wine_fixtures_here()
  endif()
endfunction()

# A Windows test without the fixture wine_server would leave the prefix's Wine server and its
# service processes running after a ctest run that chose it alone. So configuring the Windows
# build fails when any test lacks it: each folder that adds tests checks its own once it has been
# read (test properties can only be read there), and the top folder, once everything has been
# read, that no folder's tests went unchecked (tests added with add_test alone, or GoogleTest
# programs discovered outside brannock_test).
function(brannock_check_wine_fixtures_here)
  get_property(scheduled DIRECTORY PROPERTY BRANNOCK_WINE_FIXTURES_CHECKED SET)
  if(NOT scheduled)
    set_property(DIRECTORY PROPERTY BRANNOCK_WINE_FIXTURES_CHECKED TRUE)
    cmake_language(DEFER CALL brannock_check_wine_fixtures_of_folder)
  endif()
endfunction()

function(brannock_check_wine_fixtures_of_folder)
  set(missing "")
  get_property(tests DIRECTORY PROPERTY TESTS)
  foreach(test IN LISTS tests)
    get_test_property(${test} FIXTURES_REQUIRED fixtures)
    if(NOT test STREQUAL "wine.stop_server" AND NOT "wine_server" IN_LIST fixtures)
      list(APPEND missing ${test})
    endif()
  endforeach()
  # GoogleTest programs: their tests are listed when ctest runs, with the properties that
  # brannock_test passed on; one discovered otherwise has none of ours.
  get_property(programs DIRECTORY PROPERTY BRANNOCK_TEST_PROGRAMS)
  foreach(program IN LISTS programs)
    get_target_property(properties ${program} BRANNOCK_DISCOVERY_PROPERTIES)
    if(NOT "${properties}" MATCHES "(^|;)FIXTURES_REQUIRED;wine_server(;|$)")
      list(APPEND missing "${program} (GoogleTest program)")
    endif()
  endforeach()
  get_property(discovered DIRECTORY PROPERTY TEST_INCLUDE_FILES)
  list(LENGTH discovered discovered)
  list(LENGTH programs ours)
  if(NOT discovered EQUAL ours)
    list(APPEND missing "GoogleTest programs discovered without brannock_test")
  endif()
  brannock_fail_without_wine_fixture("${CMAKE_CURRENT_SOURCE_DIR}" "${missing}")
endfunction()

function(brannock_fail_without_wine_fixture folder missing)
  if(missing)
    list(JOIN missing ", " names)
    message(FATAL_ERROR "Windows tests in ${folder} do not require the fixture wine_server, so a "
      "ctest run of them would leave Wine's server running: ${names}. Add tests with "
      "brannock_wine_tests(TEST...) after add_test, and test programs with brannock_test.")
  endif()
endfunction()

function(brannock_check_wine_fixtures_everywhere)
  set(folders ${CMAKE_SOURCE_DIR})
  while(folders)
    list(POP_FRONT folders folder)
    get_property(subfolders DIRECTORY ${folder} PROPERTY SUBDIRECTORIES)
    list(APPEND folders ${subfolders})
    get_property(checked DIRECTORY ${folder} PROPERTY BRANNOCK_WINE_FIXTURES_CHECKED SET)
    get_property(tests DIRECTORY ${folder} PROPERTY TESTS)
    get_property(discovered DIRECTORY ${folder} PROPERTY TEST_INCLUDE_FILES)
    list(REMOVE_ITEM tests wine.stop_server)
    set(unchecked ${tests} ${discovered})
    if(NOT checked AND unchecked)
      brannock_fail_without_wine_fixture("${folder}" "${unchecked}")
    endif()
  endwhile()
endfunction()

if(WIN32 AND NOT BRANNOCK_WINE_FIXTURES_CHECK_SCHEDULED)
  set(BRANNOCK_WINE_FIXTURES_CHECK_SCHEDULED TRUE)
  cmake_language(DEFER DIRECTORY ${CMAKE_SOURCE_DIR} CALL brannock_check_wine_fixtures_everywhere)
endif()

# brannock_test(name SOURCES ... LIBS ... [LOCK resource] [FILTER pattern] [PREFIX prefix]): one
# test program, one CTest entry per test case (only those FILTER, a --gtest_filter pattern, takes;
# named with PREFIX before them). With LOCK, every case holds that CTest resource lock while it
# runs. A Windows test program is also run once whole, all its cases in one process as a developer
# runs it under Wine (the entry <name>.whole): every case leaves the process as it found it.
function(brannock_test name)
  cmake_parse_arguments(T "" "LOCK;FILTER;PREFIX" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  brannock_warnings(${name})
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gtest GTest::gtest_main)
  target_compile_definitions(${name} PRIVATE
    BRANNOCK_SOURCE_DIR="${PROJECT_SOURCE_DIR}" BRANNOCK_BINARY_DIR="${PROJECT_BINARY_DIR}")
  # Windows test programs are listed when ctest runs, not at build time: building runs no test
  # program under Wine (it only makes the prefix, see wine_prefix above).
  if(WIN32)
    add_dependencies(${name} wine_prefix)
    set(mode PRE_TEST)
  else()
    set(mode POST_BUILD)
  endif()
  set(lock "")
  if(T_LOCK)
    set(lock RESOURCE_LOCK ${T_LOCK})
  endif()
  set(fixture "")
  if(WIN32)
    set(fixture FIXTURES_REQUIRED wine_server)
  endif()
  set(selection "")
  if(T_FILTER)
    set(selection TEST_FILTER ${T_FILTER})
  endif()
  if(T_PREFIX)
    list(APPEND selection TEST_PREFIX ${T_PREFIX})
  endif()
  set(properties TIMEOUT 300 ${lock} ${fixture})
  gtest_discover_tests(${name} DISCOVERY_MODE ${mode} DISCOVERY_TIMEOUT 120 ${selection}
    PROPERTIES ${properties})
  if(WIN32)
    set_property(TARGET ${name} PROPERTY BRANNOCK_DISCOVERY_PROPERTIES ${properties})
    set_property(DIRECTORY APPEND PROPERTY BRANNOCK_TEST_PROGRAMS ${name})
    set(filter "")
    if(T_FILTER)
      set(filter --gtest_filter=${T_FILTER})
    endif()
    add_test(NAME ${name}.whole COMMAND ${name} ${filter})
    set_tests_properties(${name}.whole PROPERTIES TIMEOUT 1200)
    if(T_LOCK)
      set_tests_properties(${name}.whole PROPERTIES RESOURCE_LOCK ${T_LOCK})
    endif()
    brannock_wine_tests(${name}.whole)
  endif()
endfunction()
