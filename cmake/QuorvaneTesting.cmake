# Tests are named after their file's path below tests/, so that a failing
# name says where its file is: tests/framework/base/semver_test.cpp is
# framework_base_semver, tests/examples/runtime/server.test.mjs is
# examples_runtime_server.
if(BUILD_TESTING OR QUORVANE_BENCHMARKS)
  find_package(GTest REQUIRED)
  include(GoogleTest)
endif()

# Test files compile at -Og, the level meant for debugging: their own code
# needs no speed (the product code they test is built as configured), and
# optimising and describing GoogleTest's expansions was most of a test
# file's compile time.
set(QUORVANE_TEST_OPTIONS -Og)

# What nearly every test file parses first (GoogleTest, gmock, nlohmann-json
# and the standard library), precompiled once and reused by the test
# executables. The host is compiled like a test executable (-fPIE, the same
# options), since a precompiled header is only used under the flags it was
# made with.
if(BUILD_TESTING)
  add_library(test_pch OBJECT ${PROJECT_SOURCE_DIR}/tests/support/pch.cpp)
  set_target_properties(test_pch PROPERTIES POSITION_INDEPENDENT_CODE OFF)
  target_compile_options(test_pch PRIVATE -fPIE ${QUORVANE_TEST_OPTIONS})
  target_link_libraries(test_pch PRIVATE GTest::gtest GTest::gmock nlohmann_json::nlohmann_json)
  target_precompile_headers(test_pch PRIVATE
    <gtest/gtest.h> <gmock/gmock.h> <nlohmann/json.hpp>
    <chrono> <filesystem> <fstream> <functional> <map> <optional> <span> <string> <thread> <vector>)
endif()

function(quorvane_test_name out file)
  cmake_path(ABSOLUTE_PATH file BASE_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR} NORMALIZE OUTPUT_VARIABLE path)
  cmake_path(RELATIVE_PATH path BASE_DIRECTORY ${PROJECT_SOURCE_DIR}/tests)
  if(NOT path MATCHES "^[a-z0-9_/]+(_test\\.cpp|\\.test\\.mjs|_test\\.mjs)$")
    message(FATAL_ERROR "${file}: a test file lies below tests/ and is named <what>_test.cpp, "
                        "<what>.test.mjs or <what>_test.mjs")
  endif()
  string(REGEX REPLACE "(_test\\.cpp|\\.test\\.mjs|_test\\.mjs)$" "" path "${path}")
  string(REPLACE "/" "_" path "${path}")
  set(${out} ${path} PARENT_SCOPE)
endfunction()

# The CTest properties from the caller's T_TIMEOUT, T_LABELS and T_ENV, for
# gtest_discover_tests, which flattens its property list: an empty value is
# left out (an empty LABELS would take the next property's name as its
# label), and a value of more than one item cannot pass.
macro(quorvane_test_properties out)
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 300)
  endif()
  list(LENGTH T_LABELS labels)
  list(LENGTH T_ENV entries)
  if(labels GREATER 1 OR entries GREATER 1)
    message(FATAL_ERROR "${file}: one label and one ENV entry at most for a GoogleTest file")
  endif()
  set(${out} TIMEOUT ${T_TIMEOUT})
  if(T_LABELS)
    list(APPEND ${out} LABELS ${T_LABELS})
  endif()
  if(T_ENV)
    list(APPEND ${out} ENVIRONMENT ${T_ENV})
  endif()
endmacro()

# quorvane_test(SOURCES x_test.cpp [helper.cpp...] [LIBS lib...] [DEFINES D=V...]
#               [DEPENDS target...] [LABELS l...] [ENV K=V...] [TIMEOUT s]
#               [XVFB] [ONE_PROCESS] [NO_PCH])
# One GoogleTest executable in build/tests for the test file x_test.cpp,
# target and CTest prefix named from its path. Each case runs in a process of
# its own and is registered when the tests run (so building never runs test
# code). XVFB: the cases, and their listing, run under xvfb-run, for programs
# that open the display before GoogleTest runs. ONE_PROCESS: all cases in one
# process and one CTest test, for cases that share a costly set-up.
# DEPENDS: targets the test runs (their paths passed in DEFINES). NO_PCH:
# for a file whose libraries define macros the standard headers read
# (_REENTRANT, _FILE_OFFSET_BITS), under which GCC cannot use the shared
# precompiled header (it says so with -Winvalid-pch).
function(quorvane_test)
  cmake_parse_arguments(T "XVFB;ONE_PROCESS;NO_PCH" "TIMEOUT" "SOURCES;LIBS;DEFINES;DEPENDS;LABELS;ENV" ${ARGN})
  list(GET T_SOURCES 0 file)
  quorvane_test_name(name ${file})
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gtest GTest::gmock GTest::gtest_main)
  target_compile_definitions(${name} PRIVATE ${T_DEFINES})
  target_compile_options(${name} PRIVATE ${QUORVANE_TEST_OPTIONS})
  if(NOT T_NO_PCH)
    target_precompile_headers(${name} REUSE_FROM test_pch)
  endif()
  if(T_DEPENDS)
    add_dependencies(${name} ${T_DEPENDS})
  endif()
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${QUORVANE_TEST_BIN_DIR})
  if(T_ONE_PROCESS)
    add_test(NAME ${name} COMMAND ${name})
    quorvane_set_test_properties(${name})
    return()
  endif()
  quorvane_test_properties(props)
  set(discovery_timeout 5)
  if(T_XVFB)
    find_program(XVFB_RUN xvfb-run REQUIRED)
    set_target_properties(${name} PROPERTIES CROSSCOMPILING_EMULATOR "env;GDK_BACKEND=x11;${XVFB_RUN};-a")
    set(discovery_timeout 60)
  endif()
  gtest_discover_tests(${name}
    DISCOVERY_MODE PRE_TEST
    DISCOVERY_TIMEOUT ${discovery_timeout}
    TEST_PREFIX "${name}."
    PROPERTIES ${props})
endfunction()

# quorvane_node_test(SCRIPT x.test.mjs|x_test.mjs [ARGS arg...] [LABELS l...] [ENV K=V...] [TIMEOUT s])
# A Node.js test, named from its path like the GoogleTest ones: x.test.mjs
# runs under Node's test runner, x_test.mjs as a plain script given ARGS.
function(quorvane_node_test)
  cmake_parse_arguments(T "" "SCRIPT;TIMEOUT" "ARGS;LABELS;ENV" ${ARGN})
  find_program(NODE_EXECUTABLE NAMES node nodejs REQUIRED)
  quorvane_test_name(name ${T_SCRIPT})
  set(script ${CMAKE_CURRENT_SOURCE_DIR}/${T_SCRIPT})
  if(T_SCRIPT MATCHES "\\.test\\.mjs$")
    add_test(NAME ${name} COMMAND ${NODE_EXECUTABLE} --test-reporter=spec --test ${script} ${T_ARGS})
  else()
    add_test(NAME ${name} COMMAND ${NODE_EXECUTABLE} ${script} ${T_ARGS})
  endif()
  quorvane_set_test_properties(${name})
endfunction()

# The same properties on one test of our own, where lists can pass.
macro(quorvane_set_test_properties name)
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 300)
  endif()
  set_tests_properties(${name} PROPERTIES TIMEOUT ${T_TIMEOUT})
  if(T_LABELS)
    set_tests_properties(${name} PROPERTIES LABELS "${T_LABELS}")
  endif()
  if(T_ENV)
    set_tests_properties(${name} PROPERTIES ENVIRONMENT "${T_ENV}")
  endif()
endmacro()
