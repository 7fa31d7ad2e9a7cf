# What `make install`, `make package` (scripts/package-deb) and `make dist`
# (scripts/dist) ship: the portable binary as quarnctl, a kubectl-quarnctl link
# so that `kubectl quarnctl ...` runs it as a kubectl plugin, the
# kubectl_complete-quarnctl helper that completes it there, the bash, zsh and
# fish completions where those shells look for them, the man pages, the
# copyright and the changelog.
include(GNUInstallDirs)
include(${CMAKE_CURRENT_LIST_DIR}/BuildInfo.cmake)
include(${CMAKE_CURRENT_LIST_DIR}/Portable.cmake)

install(PROGRAMS $<TARGET_FILE:quarnctl-portable> DESTINATION ${CMAKE_INSTALL_BINDIR} RENAME quarnctl)
install(PROGRAMS ${PROJECT_SOURCE_DIR}/packaging/kubectl_complete-quarnctl DESTINATION ${CMAKE_INSTALL_BINDIR})
install(CODE "
  set(bindir \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}\")
  message(STATUS \"Installing: \${bindir}/kubectl-quarnctl -> quarnctl\")
  execute_process(COMMAND \${CMAKE_COMMAND} -E create_symlink quarnctl \"\${bindir}/kubectl-quarnctl\")
")

# The completion scripts and the man pages are the program's own output.
set(completion_dir ${PROJECT_BINARY_DIR}/completions)
set(completion_files ${completion_dir}/quarnctl.bash ${completion_dir}/_quarnctl ${completion_dir}/quarnctl.fish)
add_custom_command(
  OUTPUT ${completion_files}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${completion_dir}
  COMMAND sh -c "\"$1\" completion bash >quarnctl.bash" sh $<TARGET_FILE:quarnctl-portable>
  COMMAND sh -c "\"$1\" completion zsh >_quarnctl" sh $<TARGET_FILE:quarnctl-portable>
  COMMAND sh -c "\"$1\" completion fish >quarnctl.fish" sh $<TARGET_FILE:quarnctl-portable>
  WORKING_DIRECTORY ${completion_dir}
  DEPENDS quarnctl-portable
  COMMENT "Writing the shell completion scripts"
  VERBATIM)
add_custom_target(completions ALL DEPENDS ${completion_files})
install(FILES ${completion_dir}/quarnctl.bash DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions
        RENAME quarnctl)
install(FILES ${completion_dir}/_quarnctl DESTINATION ${CMAKE_INSTALL_DATADIR}/zsh/vendor-completions)
install(FILES ${completion_dir}/quarnctl.fish DESTINATION ${CMAKE_INSTALL_DATADIR}/fish/vendor_completions.d)

# One page per command, whatever commands the help lists.
set(man_dir ${PROJECT_BINARY_DIR}/man)
add_custom_command(
  OUTPUT ${man_dir}/quarnctl.1
  COMMAND ${CMAKE_COMMAND} -E rm -rf ${man_dir}
  COMMAND ${PROJECT_SOURCE_DIR}/scripts/manpages $<TARGET_FILE:quarnctl-portable> ${man_dir}
  DEPENDS quarnctl-portable ${PROJECT_SOURCE_DIR}/scripts/manpages
  COMMENT "Writing the man pages from the help"
  VERBATIM)
add_custom_target(manpages ALL DEPENDS ${man_dir}/quarnctl.1)
install(DIRECTORY ${man_dir}/ DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)

install(FILES ${PROJECT_SOURCE_DIR}/packaging/copyright ${PROJECT_SOURCE_DIR}/packaging/changelog
        DESTINATION ${CMAKE_INSTALL_DOCDIR})

# Sanitizer builds ship nothing: what ships is built there only when asked for.
if(SANITIZE)
  set_target_properties(quarnctl-portable quarnctl_fmt_static completions manpages PROPERTIES EXCLUDE_FROM_ALL ON)
endif()
