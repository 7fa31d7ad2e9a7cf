# SANITIZE=address,undefined or SANITIZE=thread builds everything (program,
# test cluster, tests) instrumented, so that the binaries the end-to-end tests
# spawn are checked too. Any report stops the program: recovery is off.
set(SANITIZE "" CACHE STRING "Sanitizers to build with: address,undefined or thread (empty: none)")

if(SANITIZE)
  if(SANITIZE MATCHES "thread" AND SANITIZE MATCHES "address")
    message(FATAL_ERROR "SANITIZE: thread cannot be combined with address")
  endif()
  set(sanitize_flags -fsanitize=${SANITIZE} -fno-sanitize-recover=all -fno-omit-frame-pointer)
  add_compile_options(${sanitize_flags})
  # The instrumented suite and fuzzers are built often and from scratch:
  # lighter optimisation and line tables only (enough for the reports'
  # stacks) halve their build time.
  if(CMAKE_BUILD_TYPE STREQUAL "RelWithDebInfo")
    set(CMAKE_CXX_FLAGS_RELWITHDEBINFO "-O1 -g1 -DNDEBUG")
  endif()
  add_link_options(${sanitize_flags})
endif()

# What every test (and every process it starts, which inherits it) runs with.
# quarnctl leaves by _exit() without stopping its background threads, by
# design: ThreadSanitizer's thread-leak report at exit would only say that.
# Nor does every process the tests start need ThreadSanitizer's one-second
# pause at exit (atexit_sleep_ms), which looks for races with exit handlers.
# QUARNCTL_RANDOM_CASES_DIVISOR: the big randomised tables replay one case in
# ten; instrumented code runs them ten times slower, and the full tables run
# in the plain build.
set(SANITIZER_TEST_ENVIRONMENT
  "QUARNCTL_RANDOM_CASES_DIVISOR=10"
  "ASAN_OPTIONS=halt_on_error=1:abort_on_error=0:detect_leaks=1:detect_stack_use_after_return=1:strict_string_checks=1"
  "UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1"
  "LSAN_OPTIONS=suppressions=${PROJECT_SOURCE_DIR}/cmake/sanitizers/lsan.supp"
  "TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1:report_thread_leaks=0:atexit_sleep_ms=0:suppressions=${PROJECT_SOURCE_DIR}/cmake/sanitizers/tsan.supp")
