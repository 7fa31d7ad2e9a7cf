# Installing quarnctl: the binary, a kubectl-quarnctl link so that
# `kubectl quarnctl ...` runs it as a kubectl plugin, and the bash, zsh and
# fish completions where those shells look for them. `make package` builds a
# Debian package of the same files with CPack.
include(GNUInstallDirs)

install(TARGETS quarnctl RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(CODE "
  set(bindir \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}\")
  message(STATUS \"Installing: \${bindir}/kubectl-quarnctl -> quarnctl\")
  execute_process(COMMAND \${CMAKE_COMMAND} -E create_symlink quarnctl \"\${bindir}/kubectl-quarnctl\")
")

# The completion scripts are the program's own output.
set(completion_dir ${PROJECT_BINARY_DIR}/completions)
set(completion_files ${completion_dir}/quarnctl.bash ${completion_dir}/_quarnctl ${completion_dir}/quarnctl.fish)
add_custom_command(
  OUTPUT ${completion_files}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${completion_dir}
  COMMAND sh -c "\"$1\" completion bash >quarnctl.bash" sh $<TARGET_FILE:quarnctl>
  COMMAND sh -c "\"$1\" completion zsh >_quarnctl" sh $<TARGET_FILE:quarnctl>
  COMMAND sh -c "\"$1\" completion fish >quarnctl.fish" sh $<TARGET_FILE:quarnctl>
  WORKING_DIRECTORY ${completion_dir}
  DEPENDS quarnctl
  COMMENT "Writing the shell completion scripts"
  VERBATIM)
add_custom_target(completions ALL DEPENDS ${completion_files})
install(FILES ${completion_dir}/quarnctl.bash DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions
        RENAME quarnctl)
install(FILES ${completion_dir}/_quarnctl DESTINATION ${CMAKE_INSTALL_DATADIR}/zsh/vendor-completions)
install(FILES ${completion_dir}/quarnctl.fish DESTINATION ${CMAKE_INSTALL_DATADIR}/fish/vendor_completions.d)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME quarnctl)
set(CPACK_PACKAGE_VENDOR quarnctl)
set(CPACK_PACKAGE_CONTACT "quarnctl maintainers <quarnctl@localhost>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Follow the reconciliation of Flux resources and print their inventory")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION admin)
# The shared libraries the binary links (libcurl, yaml-cpp, fmt, ...) become
# the package's dependencies, with the versions this build needs.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
include(CPack)
