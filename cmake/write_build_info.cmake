# Writes OUTPUT, a header with the commit the program is built from and when
# it was built, for `quarnctl version`. Run at every build; the file is only
# rewritten when the commit changes, so that an unchanged tree neither
# recompiles nor relinks anything. SOURCE_DATE_EPOCH, when set, gives the
# date (reproducible builds).
#   cmake -DSOURCE_DIR=... -DOUTPUT=... -P write_build_info.cmake
set(commit unknown)
find_program(GIT git)
if(GIT AND EXISTS "${SOURCE_DIR}/.git")
  execute_process(COMMAND ${GIT} -C "${SOURCE_DIR}" rev-parse --short=12 HEAD
                  OUTPUT_VARIABLE head OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET RESULT_VARIABLE failed)
  if(NOT failed)
    set(commit ${head})
    execute_process(COMMAND ${GIT} -C "${SOURCE_DIR}" status --porcelain --untracked-files=no
                    OUTPUT_VARIABLE changes ERROR_QUIET)
    if(changes)
      string(APPEND commit "-dirty")
    endif()
  endif()
endif()

set(commit_value "kCommit = \"${commit}\"")
if(EXISTS "${OUTPUT}")
  file(READ "${OUTPUT}" previous)
  string(FIND "${previous}" "${commit_value}" found)
  if(found GREATER -1)
    return()
  endif()
endif()

string(TIMESTAMP date "%Y-%m-%dT%H:%M:%SZ" UTC)  # SOURCE_DATE_EPOCH when set
file(WRITE "${OUTPUT}.tmp" "// Generated at build time by cmake/write_build_info.cmake.
#pragma once

#include <string_view>

namespace quarnctl {

inline constexpr std::string_view ${commit_value};
inline constexpr std::string_view kBuildDate = \"${date}\";

}  // namespace quarnctl
")
file(RENAME "${OUTPUT}.tmp" "${OUTPUT}")
