# The manual page kestrin(1): written in mdoc (docs/kestrin.1.in), with the project's version
# filled in; the tests check it with mandoc's linter.
configure_file(${PROJECT_SOURCE_DIR}/docs/kestrin.1.in ${PROJECT_BINARY_DIR}/kestrin.1 @ONLY)

if(KESTRIN_TESTS)
  # Any message of the linter, down to style, makes mandoc exit with a non-zero status.
  add_test(NAME ManualPageLint COMMAND mandoc -T lint -W style ${PROJECT_BINARY_DIR}/kestrin.1)
endif()
