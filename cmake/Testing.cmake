# quarnctl_test(NAME name LABEL unit|e2e [TIMEOUT s] [SHARDS n] [OPTIMISED] SOURCES ... LIBS ...)
# Builds one GoogleTest program and registers it with CTest under its label.
# Test code is compiled without optimisation unless OPTIMISED: for a program
# whose own code does the heavy work (building graphs of 100,000 objects),
# which would run three times slower under the sanitizers.
# SHARDS splits a long program into n CTest tests, name_shard0 .. name_shard<n-1>,
# each running every n-th case: end-to-end cases spend most of their time
# waiting on the cluster and the clock, so shards side by side finish sooner
# even on two cores. Sharded tests start first, then the other end-to-end ones:
# the longest tests, started last, would decide when the suite ends.
function(quarnctl_test)
  cmake_parse_arguments(T "OPTIMISED" "NAME;LABEL;TIMEOUT;SHARDS" "SOURCES;LIBS" ${ARGN})
  if(NOT T_LABEL)
    set(T_LABEL unit)
  endif()
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 300)
  endif()
  add_executable(${T_NAME} ${T_SOURCES})
  target_link_libraries(${T_NAME} PRIVATE ${T_LIBS} GTest::gtest GTest::gmock GTest::gtest_main)
  # Unoptimised test code compiles a third faster (g++ and clang, sanitized
  # or not); what it tests (the libraries, the program) keeps the build's
  # optimisation.
  # The tests' precompiled header is built unoptimised, so an OPTIMISED
  # program cannot use it.
  if(NOT T_OPTIMISED)
    target_compile_options(${T_NAME} PRIVATE -O0)
    quarnctl_test_precompiled_headers(${T_NAME})
  endif()
  target_compile_definitions(${T_NAME} PRIVATE
    QUARNCTL_SOURCE_DIR="${PROJECT_SOURCE_DIR}"
    QUARNCTL_BINARY_DIR="${PROJECT_BINARY_DIR}")
  set(environment "")
  if(SANITIZE)
    set(environment ${SANITIZER_TEST_ENVIRONMENT})
  endif()
  if(NOT T_SHARDS OR T_SHARDS LESS 2)
    set(cost 1)
    if(T_LABEL STREQUAL "e2e")
      set(cost 100)
    endif()
    add_test(NAME ${T_NAME} COMMAND ${T_NAME} --gtest_brief=1)
    set_tests_properties(${T_NAME} PROPERTIES LABELS ${T_LABEL} TIMEOUT ${T_TIMEOUT}
      COST ${cost} ENVIRONMENT "${environment}")
    return()
  endif()
  math(EXPR last "${T_SHARDS} - 1")
  foreach(shard RANGE ${last})
    add_test(NAME ${T_NAME}_shard${shard} COMMAND ${T_NAME} --gtest_brief=1)
    set_tests_properties(${T_NAME}_shard${shard} PROPERTIES LABELS ${T_LABEL} TIMEOUT ${T_TIMEOUT}
      COST 1000
      ENVIRONMENT "${environment};GTEST_TOTAL_SHARDS=${T_SHARDS};GTEST_SHARD_INDEX=${shard}")
  endforeach()
endfunction()
