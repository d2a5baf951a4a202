# Shared build rules: warnings, sanitizers, and the helpers every component uses.

add_compile_options(-Wall -Wextra -Wno-missing-field-initializers)

if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  # libstdc++ 12 offers <expected> only when the compiler reports C++20 concepts in full; clang 16
  # implements what the header uses but still reports the older value.
  add_compile_options($<$<COMPILE_LANGUAGE:CXX>:-D__cpp_concepts=202002L> -Wno-macro-redefined
                      -Wno-unused-command-line-argument)
endif()

if(TW_SANITIZE)
  add_compile_options(-fsanitize=address,undefined -fno-sanitize-recover=undefined
                      -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined)
endif()
if(TW_FUZZ)
  add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined)
endif()

find_package(PkgConfig REQUIRED)
pkg_check_modules(SODIUM REQUIRED IMPORTED_TARGET libsodium)
pkg_check_modules(ARGON2 REQUIRED IMPORTED_TARGET libargon2)
find_package(OpenSSL REQUIRED)
find_package(Boost 1.81 REQUIRED CONFIG)
find_package(Threads REQUIRED)
find_package(nlohmann_json 3 REQUIRED)

# tw_library(NAME SOURCES ... DEPS ...) builds one component as a static library named after its
# directory. Headers are included by their path from the repository root.
function(tw_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_library(${name} STATIC ${ARG_SOURCES})
  target_include_directories(${name} PUBLIC "${CMAKE_SOURCE_DIR}")
  target_link_libraries(${name} PUBLIC ${ARG_DEPS})
endfunction()

# tw_test(NAME SOURCES ... DEPS ...) builds one GoogleTest program and registers each of its tests
# with CTest so that they run in parallel.
function(tw_test name)
  if(NOT TW_TESTS)
    return()
  endif()
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} GTest::gmock GTest::gtest_main)
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60
                       PROPERTIES ENVIRONMENT "TW_SOURCE_DIR=${CMAKE_SOURCE_DIR}")
endfunction()

set(TW_FUZZ_BUILD_DIR "" CACHE PATH "Fuzz build whose targets the tests run for a bounded time")
set(TW_FUZZ_SECONDS 30 CACHE STRING "How long each fuzz target runs among the tests")

# tw_fuzzer(NAME SOURCES ... DEPS ... CORPUS dir) builds one libFuzzer target in the fuzz build
# (clang); in the test build it registers a bounded run of that target over its seed corpus.
function(tw_fuzzer name)
  cmake_parse_arguments(ARG "" "CORPUS" "SOURCES;DEPS" ${ARGN})
  if(TW_FUZZ)
    add_executable(${name} ${ARG_SOURCES})
    target_link_libraries(${name} PRIVATE ${ARG_DEPS})
    target_link_options(${name} PRIVATE -fsanitize=fuzzer)
    set_property(GLOBAL APPEND PROPERTY TW_FUZZERS ${name})
  elseif(TW_TESTS AND TW_FUZZ_BUILD_DIR)
    file(RELATIVE_PATH rel "${CMAKE_SOURCE_DIR}" "${CMAKE_CURRENT_SOURCE_DIR}")
    add_test(NAME fuzz.${name}
             COMMAND "${CMAKE_SOURCE_DIR}/scripts/fuzz-run.sh" "${TW_FUZZ_BUILD_DIR}/${rel}/${name}"
                     "${TW_FUZZ_SECONDS}" "${CMAKE_CURRENT_BINARY_DIR}/${name}-corpus"
                     "${CMAKE_CURRENT_SOURCE_DIR}/${ARG_CORPUS}")
    math(EXPR limit "${TW_FUZZ_SECONDS} + 300")
    # Long runs start first, so that they overlap the many short tests.
    set_tests_properties(fuzz.${name} PROPERTIES TIMEOUT ${limit} COST 10000)
  endif()
endfunction()
