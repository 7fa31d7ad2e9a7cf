# FUZZ=ON builds the libFuzzer targets of fuzz/ (with clang: configure with
# CC=clang-16 CXX=clang++-16). Everything is instrumented for coverage and
# built with AddressSanitizer + UndefinedBehaviorSanitizer, so that one build
# (make sanitize-address, build-asan) serves both the instrumented test suite
# and the fuzzers: the tests link the coverage hooks' defaults from the
# sanitizer runtime, the fuzz targets libFuzzer's.
option(FUZZ "Build the libFuzzer targets in fuzz/ (clang only)" OFF)

if(FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    message(FATAL_ERROR "FUZZ needs clang (libFuzzer): configure with CXX=clang++-16")
  endif()
  if(NOT SANITIZE)
    set(SANITIZE "address,undefined" CACHE STRING "" FORCE)
  endif()
  add_compile_options(-fsanitize=fuzzer-no-link)
  # libstdc++ 12 offers std::expected only when the compiler announces
  # C++20 concepts in full (__cpp_concepts >= 202002); clang 16 implements
  # what <expected> uses but still announces 201907.
  if(CMAKE_CXX_COMPILER_VERSION VERSION_LESS 17)
    add_compile_options(-D__cpp_concepts=202002L -Wno-builtin-macro-redefined -Wno-macro-redefined)
  endif()
endif()
