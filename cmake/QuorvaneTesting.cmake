# quorvane_test(NAME name SOURCES a.cpp... [LIBS lib...] [LABELS l...] [ENV K=V...])
# One GoogleTest executable in build/tests, its cases registered with CTest
# when the tests run (so building never runs test code).
if(BUILD_TESTING OR QUORVANE_BENCHMARKS)
  find_package(GTest REQUIRED)
  include(GoogleTest)
endif()

function(quorvane_test)
  cmake_parse_arguments(T "" "NAME;TIMEOUT" "SOURCES;LIBS;LABELS;ENV" ${ARGN})
  add_executable(${T_NAME} ${T_SOURCES})
  target_link_libraries(${T_NAME} PRIVATE ${T_LIBS} GTest::gtest GTest::gmock GTest::gtest_main)
  set_target_properties(${T_NAME} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${QUORVANE_TEST_BIN_DIR})
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 300)
  endif()
  gtest_discover_tests(${T_NAME}
    DISCOVERY_MODE PRE_TEST
    TEST_PREFIX "${T_NAME}."
    PROPERTIES LABELS "${T_LABELS}" TIMEOUT ${T_TIMEOUT} ENVIRONMENT "${T_ENV}")
endfunction()
