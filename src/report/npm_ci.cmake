# Installs the report page's pinned libraries and font with `npm ci` from the
# committed package-lock.json.
#   cmake -DNPM=<npm> -DSOURCE_DIR=<src/report> -DWORK_DIR=<build dir> -DSTAMP=<file> -P npm_ci.cmake
file(MAKE_DIRECTORY ${WORK_DIR})
file(COPY ${SOURCE_DIR}/package.json ${SOURCE_DIR}/package-lock.json DESTINATION ${WORK_DIR})
execute_process(
  COMMAND ${NPM} ci --no-audit --no-fund --loglevel=error
  WORKING_DIRECTORY ${WORK_DIR}
  RESULT_VARIABLE result)
if(NOT result EQUAL 0)
  message(FATAL_ERROR
    "Could not install the HTML report's libraries (d3, js-yaml, Inconsolata) with "
    "`npm ci` in ${WORK_DIR} (exit status: ${result}). The report page embeds them, "
    "so the build needs npm and access to the npm registry.")
endif()
file(TOUCH ${STAMP})
