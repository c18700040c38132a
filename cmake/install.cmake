# What `cmake --install` puts in place: the program and, outside Windows, its manual page in
# English and in Czech, its bash completion and the README. scripts/package stages the Debian
# package from this.
include(GNUInstallDirs)
install(TARGETS kestrin RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
if(NOT WIN32)
  install(FILES ${PROJECT_BINARY_DIR}/kestrin.1 DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
  # The Czech page under the same name, where man looks first in a Czech locale.
  install(FILES ${PROJECT_BINARY_DIR}/kestrin.cs.1 DESTINATION ${CMAKE_INSTALL_MANDIR}/cs/man1
          RENAME kestrin.1)
  install(FILES ${PROJECT_SOURCE_DIR}/packaging/bash-completion/kestrin
          DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions)
  install(FILES ${PROJECT_SOURCE_DIR}/README.md DESTINATION ${CMAKE_INSTALL_DOCDIR})
endif()
