# kestrin.exe: version information and application manifest as resources, and the same bytes from
# every clean build of the same sources (no time stamp in the PE header; the source and build
# folders are mapped away in the toolchain file, cmake/mingw-w64-x86_64.cmake).
# The manifest: run as the user who starts it, on Windows 10 and 11, with long paths where Windows
# allows them. It sets no activeCodePage: the system's ANSI code page stays, since the processing
# log writes paths in it.

# The tests check a given kestrin.exe for all of this (scripts/test hands its release build over).
if(KESTRIN_TESTS AND KESTRIN_WINDOWS_EXE)
  add_test(NAME WindowsExeIsAReleaseBuild
    COMMAND ${CMAKE_COMMAND} -DEXE=${KESTRIN_WINDOWS_EXE} -DVERSION=${PROJECT_VERSION}
            -P ${PROJECT_SOURCE_DIR}/cmake/check_windows_exe.cmake)
endif()

if(NOT WIN32)
  return()
endif()
enable_language(RC)
set(KESTRIN_MANIFEST ${PROJECT_BINARY_DIR}/kestrin.exe.manifest)
configure_file(${PROJECT_SOURCE_DIR}/packaging/windows/kestrin.exe.manifest.in ${KESTRIN_MANIFEST} @ONLY)
configure_file(${PROJECT_SOURCE_DIR}/packaging/windows/kestrin.rc.in ${PROJECT_BINARY_DIR}/kestrin.rc @ONLY)
target_sources(kestrin PRIVATE ${PROJECT_BINARY_DIR}/kestrin.rc)
set_property(SOURCE ${PROJECT_BINARY_DIR}/kestrin.rc APPEND PROPERTY OBJECT_DEPENDS ${KESTRIN_MANIFEST})
if(MSVC)
  # The manifest comes from the resource; the linker must not add one of its own.
  target_link_options(kestrin PRIVATE /MANIFEST:NO)
else()
  # Stripped in the release builds.
  target_link_options(kestrin PRIVATE -Wl,--no-insert-timestamp
    $<$<OR:$<CONFIG:Release>,$<CONFIG:MinSizeRel>>:-s>)
endif()
