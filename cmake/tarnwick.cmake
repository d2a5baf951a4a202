# Shared build rules: warnings, sanitizers, and the helpers every component uses.
#
# The test build (scripts/test.sh, preset "test") is one clang build with AddressSanitizer and
# UndefinedBehaviorSanitizer in which the libraries also carry libFuzzer's coverage hooks, so the
# test programs and the fuzz targets link the same library objects and nothing is compiled twice.

# Scripts beside this file, for functions that run in other directories.
set(tw_cmake_dir "${CMAKE_CURRENT_LIST_DIR}")

add_compile_options(-Wall -Wextra -Wno-missing-field-initializers)

if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  # libstdc++ 12 offers <expected> only when the compiler reports C++20 concepts in full; clang 16
  # implements what the header uses but still reports the older value.
  add_compile_options($<$<COMPILE_LANGUAGE:CXX>:-D__cpp_concepts=202002L> -Wno-macro-redefined
                      -Wno-unused-command-line-argument)
endif()

if(TW_FUZZ AND NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  message(FATAL_ERROR "TW_FUZZ needs clang (configure with -DCMAKE_CXX_COMPILER=clang++-16)")
endif()

if(TW_SANITIZE OR TW_FUZZ)
  set(tw_sanitize_flags -fsanitize=address,undefined -fno-sanitize-recover=undefined
                        -fno-omit-frame-pointer)
  # Sanitizer reports need file and line, not variables: line tables alone halve the size of the
  # objects and the time spent writing and linking them.
  if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    list(APPEND tw_sanitize_flags -gline-tables-only)
  else()
    list(APPEND tw_sanitize_flags -g1)
  endif()
  add_compile_options(${tw_sanitize_flags})
  add_link_options(-fsanitize=address,undefined)
  # The tests start the sanitized programs thousands of times. Linked position-dependent, a
  # program has almost no dynamic relocations left to apply at each start (the sanitized
  # TarnwickLink had 66 MB of them): a start costs about 40% less time, half the system time, and
  # the programs are a fifth smaller to write, copy and hash. Only this build's programs: the
  # released ones stay position-independent.
  add_link_options(-no-pie)
  # The libraries of this build are only ever linked here, so thin archives serve: they name
  # their objects instead of copying them, which saves writing over a gigabyte.
  foreach(lang IN ITEMS C CXX)
    set(CMAKE_${lang}_ARCHIVE_CREATE "<CMAKE_AR> qcT <TARGET> <LINK_FLAGS> <OBJECTS>")
    set(CMAKE_${lang}_ARCHIVE_APPEND "<CMAKE_AR> qT <TARGET> <LINK_FLAGS> <OBJECTS>")
  endforeach()
  # LLVM's linker links a sanitized program in under a third of the GNU linker's CPU time (the
  # Registry service: 3 s against 11 s), and the test build links over a hundred. scripts/deps.sh
  # installs it (scripts/packages/build.txt); without it the default linker still works.
  if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    get_filename_component(tw_compiler_dir "${CMAKE_CXX_COMPILER}" REALPATH)
    get_filename_component(tw_compiler_dir "${tw_compiler_dir}" DIRECTORY)
    find_program(TW_LLD ld.lld HINTS "${tw_compiler_dir}")
    if(TW_LLD)
      add_link_options(-fuse-ld=lld)
    else()
      message(STATUS "ld.lld not found: linking with the default linker, which is slower")
    endif()
  endif()
endif()

# Boost.Asio and Boost.Beast are compiled once, in base/asio_impl.cc and base/beast_impl.cc, instead
# of in every file that includes them. The definitions hold for the whole tree so that every
# translation unit agrees on them.
add_compile_definitions(BOOST_ASIO_SEPARATE_COMPILATION BOOST_BEAST_SEPARATE_COMPILATION)

find_package(PkgConfig REQUIRED)
pkg_check_modules(SODIUM REQUIRED IMPORTED_TARGET libsodium)
pkg_check_modules(ARGON2 REQUIRED IMPORTED_TARGET libargon2)
find_package(OpenSSL REQUIRED)
find_package(Boost 1.81 REQUIRED CONFIG)
find_package(Threads REQUIRED)
find_package(nlohmann_json 3 REQUIRED)

# In the test build the code of every inline function and template instance that a precompiled
# header holds is generated once, into an object of its own, instead of in each translation unit
# that uses it, where the linker threw all but one copy away: that code was most of each object
# and a third of the compile time. The object holds the code of the whole header set, used or not,
# so programs link with --gc-sections, which drops what nothing reaches before its references are
# resolved.
set(tw_pch_code OFF)
if((TW_SANITIZE OR TW_FUZZ) AND CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  set(tw_pch_code ON)
  add_link_options(-Wl,--gc-sections)
endif()

# tw_pch_code(PCH [FLAGS ...]) has PCH's header generate that object, compiled with the flags the
# header's users are compiled with, FLAGS among them.
function(tw_pch_code pch)
  if(NOT tw_pch_code)
    return()
  endif()
  cmake_parse_arguments(ARG "" "" "FLAGS" ${ARGN})
  target_compile_options(${pch} PRIVATE -fpch-codegen)
  set(header "${CMAKE_CURRENT_BINARY_DIR}/CMakeFiles/${pch}.dir/cmake_pch.hxx.pch")
  set(object "${header}.o")
  string(TOUPPER "${CMAKE_BUILD_TYPE}" config)
  separate_arguments(flags UNIX_COMMAND "${CMAKE_CXX_FLAGS} ${CMAKE_CXX_FLAGS_${config}}")
  add_custom_command(OUTPUT "${object}"
    COMMAND ${CMAKE_CXX_COMPILER} ${flags} ${tw_sanitize_flags} ${ARG_FLAGS}
            -Wno-unused-command-line-argument -c "${header}" -o "${object}"
    DEPENDS ${pch} "${header}" VERBATIM)
  add_custom_target(${pch}_code DEPENDS "${object}")
  set_target_properties(${pch} PROPERTIES TW_PCH_CODE "${object}")
endfunction()

# The headers of our own that most translation units include, and whose inline code and the
# standard templates it instantiates (byte vectors, results, errors) every object held a copy of.
# In the precompiled headers of the sanitized build only: the other builds parse them where they
# are included, so that a missing include still shows there.
set(tw_pch_project_headers)
if(tw_pch_code)
  foreach(header IN ITEMS base/error.h base/result.h base/bytes.h base/declaration_list.h
                          base/context.h base/random.h base/io.h base/jsonrecord/record.h
                          streaming-worker/continuous/clock.h companion-e2ee/cspwire/cbor.h)
    list(APPEND tw_pch_project_headers "${CMAKE_SOURCE_DIR}/${header}")
  endforeach()
endif()

# And uses that instantiate, once in the header, the templates that nearly every unit instantiated
# again for itself (byte vectors, the JSON reader and writer, results, the CBOR sinks, coroutine
# frames): their code is generated once, into the header's object, and a sanitized unit compiles
# in about a tenth less time. The Asio part only where Asio is in the header.
set(tw_pch_instances)
set(tw_pch_asio_instances)
if(tw_pch_code)
  set(tw_pch_instances "${CMAKE_CURRENT_LIST_DIR}/pch_instances.h")
  set(tw_pch_asio_instances "${CMAKE_CURRENT_LIST_DIR}/pch_instances_asio.h")
endif()

# In the test build, the libraries share two precompiled headers: the ones that use Asio or Beast
# one of them, the standard headers and nlohmann::json beside them (parsing Asio and Beast is a
# third of such a file's compile time), and the others one of the standard headers and
# nlohmann::json alone, which still compiles a file faster than its own few standard headers
# parsed anew. Asio's headers need base_asio at link time, which the others need not link. Every
# library has the same flags, which reuse needs. The other builds compile without them, so that
# a missing include still shows there.
if((TW_SANITIZE OR TW_FUZZ) AND NOT TARGET tw_library_pch)
  set(tw_library_pch_headers
    <algorithm> <atomic> <chrono> <cstdint> <filesystem> <functional> <map> <memory> <mutex>
    <expected> <optional> <span> <string> <string_view> <thread> <vector>
    <nlohmann/json.hpp>)
  add_library(tw_library_pch STATIC "${CMAKE_CURRENT_LIST_DIR}/library_pch.cc")
  add_library(tw_library_plain_pch STATIC "${CMAKE_CURRENT_LIST_DIR}/library_pch.cc")
  target_precompile_headers(tw_library_pch PRIVATE ${tw_library_pch_headers}
    <boost/asio.hpp> <boost/asio/experimental/awaitable_operators.hpp>
    <boost/beast/core.hpp> <boost/beast/http.hpp> <boost/beast/websocket.hpp>
    ${tw_pch_project_headers} ${tw_pch_instances} ${tw_pch_asio_instances})
  target_precompile_headers(tw_library_plain_pch PRIVATE ${tw_library_pch_headers}
                            ${tw_pch_project_headers} ${tw_pch_instances})
  foreach(pch IN ITEMS tw_library_pch tw_library_plain_pch)
    target_link_libraries(${pch} PUBLIC Boost::headers nlohmann_json::nlohmann_json)
    target_include_directories(${pch} PRIVATE "${CMAKE_SOURCE_DIR}")
    if(TW_FUZZ)
      target_compile_options(${pch} PRIVATE -fsanitize=fuzzer-no-link)
    endif()
    if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
      target_compile_options(${pch} PUBLIC "SHELL:-Xclang -fno-pch-timestamp")
    endif()
    if(TW_FUZZ)
      tw_pch_code(${pch} FLAGS -fsanitize=fuzzer-no-link)
    else()
      tw_pch_code(${pch})
    endif()
  endforeach()
endif()

# tw_reuse_pch(TARGET PCH) compiles TARGET with the precompiled header of PCH, and with the flags
# PCH passes on, without which the header is not reused.
function(tw_reuse_pch target pch)
  get_target_property(pch_options ${pch} INTERFACE_COMPILE_OPTIONS)
  if(pch_options)
    target_compile_options(${target} PRIVATE ${pch_options})
  endif()
  target_precompile_headers(${target} REUSE_FROM ${pch})
  # The header's generated code: linked into a program here, into the programs that link a
  # library through the library.
  get_target_property(code ${pch} TW_PCH_CODE)
  if(code)
    get_target_property(type ${target} TYPE)
    if(type STREQUAL "EXECUTABLE")
      target_link_libraries(${target} PRIVATE "${code}")
    else()
      target_link_libraries(${target} INTERFACE "${code}")
    endif()
    add_dependencies(${target} ${pch}_code)
  endif()
endfunction()

# Whether any of `sources` (or the header beside one) includes Asio or Beast. The sources that
# compile the implementation of a Boost library are left without the precompiled header.
function(tw_uses_asio out)
  set(uses FALSE)
  foreach(source IN LISTS ARGN)
    get_filename_component(path "${source}" ABSOLUTE)
    string(REGEX REPLACE "\\.cc$" ".h" header "${path}")
    foreach(file IN ITEMS "${path}" "${header}")
      if(EXISTS "${file}")
        file(STRINGS "${file}" hits REGEX "#include <boost/")
        if(hits MATCHES "src\\.hpp")
          set_source_files_properties("${path}" PROPERTIES SKIP_PRECOMPILE_HEADERS ON
                                      SKIP_UNITY_BUILD_INCLUSION ON)
        elseif(hits MATCHES "<boost/(asio|beast)")
          set(uses TRUE)
        endif()
      endif()
    endforeach()
  endforeach()
  set(${out} ${uses} PARENT_SCOPE)
endfunction()

# tw_reuse_library_pch(TARGET SOURCES ...) compiles TARGET, in the test build, with the libraries'
# precompiled header that suits its sources.
function(tw_reuse_library_pch target)
  if(NOT TARGET tw_library_pch)
    return()
  endif()
  tw_uses_asio(uses_asio ${ARGN})
  if(uses_asio)
    set(pch tw_library_pch)
  else()
    set(pch tw_library_plain_pch)
  endif()
  target_link_libraries(${target} PRIVATE Boost::headers nlohmann_json::nlohmann_json)
  tw_reuse_pch(${target} ${pch})
endfunction()

# tw_library(NAME SOURCES ... DEPS ...) builds one component as a static library named after its
# directory. Headers are included by their path from the repository root.
function(tw_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_library(${name} STATIC ${ARG_SOURCES})
  target_include_directories(${name} PUBLIC "${CMAKE_SOURCE_DIR}")
  target_link_libraries(${name} PUBLIC ${ARG_DEPS})
  if(TW_FUZZ)
    # Coverage hooks for the fuzz targets; in the test programs the sanitizer runtime answers them.
    target_compile_options(${name} PRIVATE -fsanitize=fuzzer-no-link)
  endif()
  tw_reuse_library_pch(${name} ${ARG_SOURCES})
endfunction()

# tw_test_support(COMPONENT SOURCES ... DEPS ...) builds the records, fixtures and fakes that a
# component's tests, fuzz targets and benchmarks share, as COMPONENT_test_support, and only when
# one of those is built, so that the programs never carry them.
# The local lab's programs (tw-test-companion, tw-lab-servers) are built from the test peers and
# the test supports they need in every configuration; without tests those supports are built only
# when a lab program asks for them.
option(TW_LAB "Build the local lab's programs" ON)

function(tw_test_support component)
  if(TW_TESTS OR TW_FUZZ OR TW_BENCH)
    tw_library(${component}_test_support ${ARGN})
  elseif(TW_LAB)
    tw_library(${component}_test_support ${ARGN})
    set_target_properties(${component}_test_support PROPERTIES EXCLUDE_FROM_ALL ON)
  endif()
endfunction()

# The headers that nearly every test includes are compiled once into one precompiled header that
# all test programs reuse. Every test target has the same flags as this one, which reuse needs.
if(TW_TESTS AND NOT TARGET tw_test_pch)
  add_library(tw_test_pch STATIC "${CMAKE_CURRENT_LIST_DIR}/test_pch.cc")
  target_link_libraries(tw_test_pch PUBLIC GTest::gmock GTest::gtest Boost::headers
                        nlohmann_json::nlohmann_json)
  target_include_directories(tw_test_pch PRIVATE "${CMAKE_SOURCE_DIR}")
  target_precompile_headers(tw_test_pch PRIVATE
    <algorithm> <atomic> <chrono> <cstdint> <filesystem> <fstream> <functional> <map> <memory>
    <mutex> <optional> <span> <sstream> <string> <string_view> <thread> <vector>
    <gtest/gtest.h> <gmock/gmock.h> <nlohmann/json.hpp>
    <boost/asio.hpp> <boost/beast/core.hpp> <boost/beast/http.hpp> ${tw_pch_project_headers}
    ${tw_pch_instances} ${tw_pch_asio_instances})
  if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    # Without a time stamp in it the header can be cached and reused by ccache.
    target_compile_options(tw_test_pch PUBLIC "SHELL:-Xclang -fno-pch-timestamp")
  endif()
  tw_pch_code(tw_test_pch)
endif()

# Every test program puts the process's environment back after each test (test_isolation.cc).
if(TW_TESTS AND NOT TARGET tw_test_isolation)
  add_library(tw_test_isolation OBJECT "${CMAKE_CURRENT_LIST_DIR}/test_isolation.cc")
  target_link_libraries(tw_test_isolation PRIVATE GTest::gtest)
endif()

# The suites of TIMELY programs and the few other tests whose servers must answer within a run
# window (tw_timely_test) start first (their COST) and run one at a time under the lock
# "timely_servers", at the normal priority, while the other suites and the fuzz runs run at a
# lower one (nice 10). Before, they ran alone, one after another, at the end: on 2 cores that was
# 320 s with the cores two thirds idle, as those suites mostly wait for the Registry's padded
# answers. Beside the other tests, lowered, they get a core whenever their servers want one and
# the others fill the waits.
if(TW_TESTS)
  find_program(TW_NICE nice REQUIRED)
  set(tw_test_niceness 10)
  set(tw_test_nice "${TW_NICE};-n;${tw_test_niceness}")
  # Ahead of the fuzz runs' 10000, so that the chain starts at once.
  set(tw_timely_cost 20000)
endif()

# tw_timely_test(TEST ...) makes tests added with add_test timely.
function(tw_timely_test)
  foreach(test IN LISTS ARGN)
    get_test_property(${test} RESOURCE_LOCK locks)
    if(NOT locks)
      set(locks)
    endif()
    list(APPEND locks timely_servers)
    set_tests_properties(${test} PROPERTIES COST ${tw_timely_cost} RESOURCE_LOCK "${locks}")
  endforeach()
endfunction()

# tw_test(NAME SOURCES ... DEPS ... [EACH_TEST]) builds one GoogleTest program and registers each
# of its test suites with CTest (see test_suites.cmake), so that the suites run in parallel. The
# CTest names start with the program's name ("cspvault_test.CrashTest"), so `ctest -R cspvault`
# selects a component; one test alone runs as `.../cspvault_test --gtest_filter=Suite.Name`.
# EACH_TEST registers each test instead, for programs whose tests hold per-process state that
# cannot be put back (a graphics toolkit bound to one display). RESOURCE_LOCK names a resource
# (fixed ports, say) that the program's suites hold while they run, so no two such suites run at
# once. TIMELY marks a program whose servers must answer within bounds that a machine loaded by
# other tests can miss (the sanitized Registry's run window): see tw_timely_test.
function(tw_test name)
  if(NOT TW_TESTS)
    return()
  endif()
  cmake_parse_arguments(ARG "EACH_TEST;TIMELY" "RESOURCE_LOCK" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE tw_test_isolation)
  # The precompiled header brings Asio into every test, whose compiled part is in base_asio.
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} base_asio GTest::gmock GTest::gtest_main
                        Boost::headers nlohmann_json::nlohmann_json)
  tw_reuse_pch(${name} tw_test_pch)
  if(ARG_EACH_TEST)
    # The discovered tests run through the program's emulator, here the lower priority.
    set_target_properties(${name} PROPERTIES CROSSCOMPILING_EMULATOR "${tw_test_nice}")
    gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 TEST_PREFIX "${name}."
                         PROPERTIES ENVIRONMENT "TW_SOURCE_DIR=${CMAKE_SOURCE_DIR}")
    return()
  endif()
  set(suites "${CMAKE_CURRENT_BINARY_DIR}/${name}_suites.cmake")
  add_custom_command(TARGET ${name} POST_BUILD
    COMMAND "${CMAKE_COMMAND}" "-Dprogram=$<TARGET_FILE:${name}>" "-Dprefix=${name}."
            "-Dout=${suites}" "-Dsource_dir=${CMAKE_SOURCE_DIR}"
            "-Dresource_lock=${ARG_RESOURCE_LOCK}" "-Dtimely=${ARG_TIMELY}"
            "-Dnice=${TW_NICE}" "-Dniceness=${tw_test_niceness}" "-Dcost=${tw_timely_cost}"
            -P "${tw_cmake_dir}/test_suites.cmake"
    BYPRODUCTS "${suites}" VERBATIM)
  # Until the program is built, CTest shows it as one test that cannot run.
  set(include "${CMAKE_CURRENT_BINARY_DIR}/${name}_include.cmake")
  file(WRITE "${include}"
       "if(EXISTS [==[${suites}]==])\n  include([==[${suites}]==])\nelse()\n"
       "  add_test([==[${name}_NOT_BUILT]==] [==[${name}_NOT_BUILT]==])\nendif()\n")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES "${include}")
endfunction()

# The fuzz runs among the tests share one budget of seconds, split evenly over the targets; a
# target runs at least its seed corpus and TW_FUZZ_MIN_SECONDS. The budget is what the tests can
# afford, so a new target takes its seconds from the others down to that floor, rather than
# lengthening every run of the tests. TW_FUZZ_SECONDS, when set, gives every target that many
# seconds instead. scripts/fuzz.sh runs one target for longer.
set(TW_FUZZ_BUDGET 180 CACHE STRING "Seconds of fuzzing for all fuzz targets together in the tests")
set(TW_FUZZ_MIN_SECONDS 2 CACHE STRING "Least seconds of fuzzing per target in the tests")
set(TW_FUZZ_SECONDS "" CACHE STRING "Seconds per fuzz target in the tests (empty: share the budget)")

# tw_fuzzer(NAME SOURCES ... DEPS ... CORPUS dir) builds one libFuzzer target; with tests on, a
# bounded run of it over its seed corpus becomes a test (see tw_register_fuzz_tests).
function(tw_fuzzer name)
  cmake_parse_arguments(ARG "" "CORPUS" "SOURCES;DEPS" ${ARGN})
  if(NOT TW_FUZZ)
    return()
  endif()
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS})
  # Compiled as the libraries are, so that it reuses their precompiled header; libFuzzer's main
  # comes in at link time.
  target_compile_options(${name} PRIVATE -fsanitize=fuzzer-no-link)
  target_link_options(${name} PRIVATE -fsanitize=fuzzer)
  tw_reuse_library_pch(${name} ${ARG_SOURCES})
  set_property(GLOBAL APPEND PROPERTY TW_FUZZERS ${name})
  set_property(TARGET ${name} PROPERTY TW_CORPUS "${CMAKE_CURRENT_SOURCE_DIR}/${ARG_CORPUS}")
endfunction()

# Called once after every component has been added, when the number of targets is known.
function(tw_register_fuzz_tests)
  get_property(fuzzers GLOBAL PROPERTY TW_FUZZERS)
  add_custom_target(fuzzers DEPENDS ${fuzzers})
  if(NOT fuzzers)
    return()
  endif()
  list(LENGTH fuzzers count)
  if(TW_FUZZ_SECONDS)
    set(seconds ${TW_FUZZ_SECONDS})
  else()
    math(EXPR seconds "${TW_FUZZ_BUDGET} / ${count}")
    if(seconds LESS TW_FUZZ_MIN_SECONDS)
      set(seconds ${TW_FUZZ_MIN_SECONDS})
    endif()
  endif()
  math(EXPR limit "${seconds} + 300")
  # libFuzzer ends a run only once more than -max_total_time whole seconds have passed, so a run
  # given N seconds fuzzes for N + 1: 94 targets at 2 s took 300 s, not the 188 s the budget
  # allowed. Each run is given a second less, down to the one second the option can express.
  set(run_seconds ${seconds})
  if(run_seconds GREATER 1)
    math(EXPR run_seconds "${run_seconds} - 1")
  endif()
  foreach(name IN LISTS fuzzers)
    get_property(corpus TARGET ${name} PROPERTY TW_CORPUS)
    if(TW_TESTS)
      add_test(NAME fuzz.${name}
               COMMAND ${tw_test_nice} "${CMAKE_SOURCE_DIR}/scripts/fuzz-run.sh" "$<TARGET_FILE:${name}>"
                       "${run_seconds}" "${CMAKE_BINARY_DIR}/fuzz-runs/${name}" "${corpus}")
      # Long runs start first, so that they overlap the many short tests.
      set_tests_properties(fuzz.${name} PROPERTIES TIMEOUT ${limit} COST 10000)
    endif()
    string(APPEND listing "${name}\t$<TARGET_FILE:${name}>\t${corpus}\n")
  endforeach()
  # scripts/fuzz.sh finds each target's program and seed corpus here.
  file(GENERATE OUTPUT "${CMAKE_BINARY_DIR}/fuzzers.tsv" CONTENT "${listing}")
endfunction()
