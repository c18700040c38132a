# Checks a release kestrin.exe: cmake -DEXE=path -DVERSION=x.y.z -P check_windows_exe.cmake
# It must carry no time stamp and no debug sections, the version information with VERSION and the
# manifest with long paths and without a code page of its own.
file(READ ${EXE} bytes HEX)

# The PE header begins where the 32-bit value at 0x3C points; its time stamp is 8 bytes further.
string(SUBSTRING "${bytes}" 120 8 pe_offset_hex)
string(REGEX REPLACE "(..)(..)(..)(..)" "0x\\4\\3\\2\\1" pe_offset_hex "${pe_offset_hex}")
math(EXPR stamp_at "(${pe_offset_hex} + 8) * 2")
string(SUBSTRING "${bytes}" ${stamp_at} 8 stamp)
if(NOT stamp STREQUAL "00000000")
  message(FATAL_ERROR "kestrin.exe has a time stamp in its PE header: ${stamp}")
endif()

function(utf16_hex text out)
  string(HEX "${text}" hex)
  string(REGEX REPLACE "(..)" "\\100" hex "${hex}")
  set(${out} ${hex} PARENT_SCOPE)
endfunction()
# In the version information a key is followed by its padding and then its value, in UTF-16LE.
foreach(pair "ProductName=kestrin" "FileVersion=${VERSION}" "ProductVersion=${VERSION}"
             "LegalCopyright=*MIT License.")
  string(REPLACE "=" ";" pair "${pair}")
  list(GET pair 0 key)
  list(GET pair 1 value)
  utf16_hex("${key}" key_hex)
  set(before "")
  if(value MATCHES "^\\*")
    # Anything in ASCII may come first.
    string(SUBSTRING "${value}" 1 -1 value)
    set(before "([0-9a-f][0-9a-f]00)*")
  endif()
  utf16_hex("${value}" value_hex)
  if(NOT bytes MATCHES "${key_hex}0000(0000)?${before}${value_hex}0000")
    message(FATAL_ERROR "kestrin.exe lacks the version information ${key} ${value}")
  endif()
endforeach()

file(STRINGS ${EXE} manifest REGEX "longPathAware|supportedOS|activeCodePage")
if(NOT manifest MATCHES "<longPathAware[^>]*>true</longPathAware>"
   OR NOT manifest MATCHES "8e0f7a12-bfb3-4fe8-b9a5-48fd50a15a9a")
  message(FATAL_ERROR "kestrin.exe lacks its manifest (Windows 10 and 11, long paths)")
endif()
if(manifest MATCHES "activeCodePage")
  message(FATAL_ERROR "kestrin.exe's manifest sets a code page")
endif()

file(STRINGS ${EXE} debug_sections REGEX "^\\.debug_")
if(debug_sections)
  message(FATAL_ERROR "kestrin.exe is not stripped: ${debug_sections}")
endif()
