# Run after a test program is linked: writes `out`, a CTest file with one test per GoogleTest
# suite of `program`, named `prefix` + the suite and running the suite's tests in one process.
#
#   cmake -D program=... -D prefix=... -D out=... -D source_dir=... -D nice=... -D niceness=N
#         -D cost=C [-D resource_lock=name] [-D timely=TRUE] -P test_suites.cmake
#
# A timely program's suites run at the normal priority and first (their COST is `cost`), under the
# timely suites' lock beside the program's own; every other suite runs through `nice`.
#
# A suite rather than each test, because starting a sanitized test program costs 0.2 to 0.4 s of
# CPU, far more than most tests, and one run of CTest starts a process for each of its tests.
execute_process(COMMAND "${program}" --gtest_list_tests
                OUTPUT_VARIABLE listing ERROR_VARIABLE errors RESULT_VARIABLE status TIMEOUT 60)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "${program} --gtest_list_tests failed (${status}):\n${listing}${errors}")
endif()
# Suites stand at the start of a line ("Suite." or "Prefix/Suite.  # TypeParam = ..."), tests
# are indented beneath them.
string(REGEX MATCHALL "\n[^ \n][^ \n]*\\." suites "\n${listing}")
set(extra "")
set(launcher "[==[${nice}]==] -n ${niceness} ")
if(timely)
  set(launcher "")
  string(APPEND extra " COST ${cost}")
  list(APPEND resource_lock timely_servers)
endif()
if(resource_lock)
  string(APPEND extra " RESOURCE_LOCK [==[${resource_lock}]==]")
endif()
set(tests "")
foreach(line IN LISTS suites)
  string(REGEX REPLACE "^\n(.*)\\.$" "\\1" suite "${line}")
  set(test "${prefix}${suite}")
  string(APPEND tests
         "add_test([==[${test}]==] ${launcher}[==[${program}]==] [==[--gtest_filter=${suite}.*]==])\n"
         "set_tests_properties([==[${test}]==] PROPERTIES ENVIRONMENT "
         "[==[TW_SOURCE_DIR=${source_dir}]==]${extra})\n")
endforeach()
if(tests STREQUAL "")
  message(FATAL_ERROR "${program} lists no test suite")
endif()
file(WRITE "${out}" "${tests}")
