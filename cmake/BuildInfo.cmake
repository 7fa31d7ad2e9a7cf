# generated/build_info.h: the commit and build date that `quarnctl version`
# prints. Checked at every build, rewritten only when the commit changes.
add_custom_target(build_info
  COMMAND ${CMAKE_COMMAND} -DSOURCE_DIR=${PROJECT_SOURCE_DIR}
          -DOUTPUT=${PROJECT_BINARY_DIR}/generated/build_info.h -P ${CMAKE_CURRENT_LIST_DIR}/write_build_info.cmake
  BYPRODUCTS ${PROJECT_BINARY_DIR}/generated/build_info.h
  COMMENT "Checking the commit the build comes from"
  VERBATIM)
add_dependencies(quarnctl_cli build_info)
