# Precompiled headers. nlohmann/json, fmt and, in the tests, GoogleTest take
# seconds to parse in every file that includes them, more than many of those
# files take to compile: one precompiled header of them serves all the
# libraries, another all the test programs (REUSE_FROM, so each is built once).
#
# Only with g++: in the clang build (sanitizers and fuzzing) instrumented code
# generation dominates and a precompiled header saves nothing. A file that
# forgets one of these includes still compiles here; the clang build, which
# has none, catches it. -DCMAKE_DISABLE_PRECOMPILE_HEADERS=ON turns them off.
set(QUARNCTL_PCH_HEADERS
  <algorithm> <chrono> <functional> <map> <memory> <mutex> <optional> <string> <string_view> <vector>
  <fmt/format.h> <nlohmann/json.hpp>)
set(QUARNCTL_TEST_PCH_HEADERS ${QUARNCTL_PCH_HEADERS} <gtest/gtest.h>)

# The first target named holds the libraries' precompiled header; the others reuse it.
function(quarnctl_share_precompiled_headers owner)
  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    return()
  endif()
  target_precompile_headers(${owner} PRIVATE ${QUARNCTL_PCH_HEADERS})
  foreach(target ${ARGN})
    target_precompile_headers(${target} REUSE_FROM ${owner})
  endforeach()
endfunction()

# For quarnctl_test(): the first test program holds the tests' precompiled
# header, every later one reuses it.
function(quarnctl_test_precompiled_headers target)
  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    return()
  endif()
  get_property(owner GLOBAL PROPERTY QUARNCTL_TEST_PCH_OWNER)
  if(owner)
    target_precompile_headers(${target} REUSE_FROM ${owner})
  else()
    target_precompile_headers(${target} PRIVATE ${QUARNCTL_TEST_PCH_HEADERS})
    set_property(GLOBAL PROPERTY QUARNCTL_TEST_PCH_OWNER ${target})
  endif()
endfunction()
