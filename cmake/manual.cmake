# The manual page kestrin(1), in English (docs/kestrin.1.in) and in Czech (docs/kestrin.cs.1.in),
# both in mdoc, with the project's version filled in; the tests check them with mandoc's linter
# and against each other.
configure_file(${PROJECT_SOURCE_DIR}/docs/kestrin.1.in ${PROJECT_BINARY_DIR}/kestrin.1 @ONLY)
configure_file(${PROJECT_SOURCE_DIR}/docs/kestrin.cs.1.in ${PROJECT_BINARY_DIR}/kestrin.cs.1 @ONLY)

if(KESTRIN_TESTS)
  # Any message of the linter, down to style, makes mandoc exit with a non-zero status.
  add_test(NAME ManualPageLint COMMAND mandoc -T lint -W style ${PROJECT_BINARY_DIR}/kestrin.1)
  add_test(NAME ManualPageLintCzech
    COMMAND mandoc -T lint -W style ${PROJECT_BINARY_DIR}/kestrin.cs.1)
  # Both pages list the same options and messages, and name every fixed text of the program.
  set(fixed_texts ${PROJECT_SOURCE_DIR}/compound_file/messages.hpp
                  ${PROJECT_SOURCE_DIR}/converter/messages.hpp)
  add_test(NAME ManualPagesAgree
    COMMAND ${CMAKE_COMMAND} -DENGLISH=${PROJECT_BINARY_DIR}/kestrin.1
            -DCZECH=${PROJECT_BINARY_DIR}/kestrin.cs.1 "-DSOURCES=${fixed_texts}"
            -P ${PROJECT_SOURCE_DIR}/cmake/check_manual_pages.cmake)

  # The README quotes the usage line exactly as kestrin prints it.
  add_test(NAME ReadmeShowsTheUsageLine
    COMMAND sh -c "usage=$(\"$1\" --help | head -n 1) && grep -qxF \"    $usage\" \"$2\""
            sh $<TARGET_FILE:kestrin> ${PROJECT_SOURCE_DIR}/README.md)
endif()
