# Compares the English and the Czech manual page, so that neither falls behind the other:
#
#   cmake -DENGLISH=kestrin.1 -DCZECH=kestrin.cs.1 [-DSOURCES=a.hpp;b.hpp] -P check_manual_pages.cmake
#
# Both pages must list the same options (the flags of the items `.It Fl ...`) and the same
# messages (the quoted text that begins an item `.It Li "..."`, or `.It Xo` followed by
# `.Li "..."`). With SOURCES, every fixed text of those headers must appear in both pages, so that
# a new message of the program cannot go undocumented; a text with a `{}` counts up to it, one
# that ends in \n without it.
# Escapes are read as mandoc shows them: \[uXXXX] as its letter, \& as nothing, \e as a backslash.
cmake_minimum_required(VERSION 3.16)

foreach(variable ENGLISH CZECH)
  if(NOT EXISTS "${${variable}}")
    message(FATAL_ERROR "check_manual_pages: ${variable} names no file: '${${variable}}'")
  endif()
endforeach()

# The UTF-8 bytes of the code point given in hexadecimal.
function(utf8_of hex result)
  math(EXPR code "0x${hex}")
  if(code LESS 128)
    string(ASCII ${code} bytes)
  elseif(code LESS 2048)
    math(EXPR b1 "192 + (${code} >> 6)")
    math(EXPR b2 "128 + (${code} & 63)")
    string(ASCII ${b1} ${b2} bytes)
  else()
    math(EXPR b1 "224 + (${code} >> 12)")
    math(EXPR b2 "128 + ((${code} >> 6) & 63)")
    math(EXPR b3 "128 + (${code} & 63)")
    string(ASCII ${b1} ${b2} ${b3} bytes)
  endif()
  set(${result} "${bytes}" PARENT_SCOPE)
endfunction()

# A page's text with its escapes read, in PREFIX_text; its options and messages, in the lists
# PREFIX_options and PREFIX_messages.
function(read_page path prefix)
  file(READ "${path}" text)
  string(REGEX MATCHALL "\\\\\\[u[0-9A-Fa-f]+\\]" escapes "${text}")
  list(REMOVE_DUPLICATES escapes)
  foreach(escape IN LISTS escapes)
    string(REGEX REPLACE "^\\\\\\[u([0-9A-Fa-f]+)\\]$" "\\1" hex "${escape}")
    utf8_of(${hex} letter)
    string(REPLACE "${escape}" "${letter}" text "${text}")
  endforeach()
  string(REPLACE "\\&" "" text "${text}")
  string(REPLACE "\\e" "\\" text "${text}")

  set(options)
  string(REGEX MATCHALL "\n\\.It Fl [^\n]*" items "${text}")
  foreach(item IN LISTS items)
    string(REGEX MATCHALL "Fl [^ ]+" flags "${item}")
    list(APPEND options ${flags})
  endforeach()

  set(messages)
  string(REGEX MATCHALL "\n\\.It (Xo\n\\.)?Li \"[^\"\n]*\"" items "${text}")
  foreach(item IN LISTS items)
    string(REGEX REPLACE "^.*\"([^\"]*)\"$" "\\1" message "${item}")
    list(APPEND messages "${message}")
  endforeach()

  set(${prefix}_text "${text}" PARENT_SCOPE)
  set(${prefix}_options "${options}" PARENT_SCOPE)
  set(${prefix}_messages "${messages}" PARENT_SCOPE)
endfunction()

read_page("${ENGLISH}" english)
read_page("${CZECH}" czech)

set(problems)
foreach(kind options messages)
  if(NOT english_${kind} OR NOT czech_${kind})
    list(APPEND problems "a page lists no ${kind} at all")
  endif()
  foreach(item IN LISTS english_${kind})
    if(NOT item IN_LIST czech_${kind})
      list(APPEND problems "the Czech page lacks the ${kind} item '${item}'")
    endif()
  endforeach()
  foreach(item IN LISTS czech_${kind})
    if(NOT item IN_LIST english_${kind})
      list(APPEND problems "the English page lacks the ${kind} item '${item}'")
    endif()
  endforeach()
endforeach()

foreach(source IN LISTS SOURCES)
  file(READ "${source}" code)
  string(REGEX MATCHALL "inline constexpr char k_[a-z_]+\\[\\] = \"[^\"]*\"" constants "${code}")
  foreach(constant IN LISTS constants)
    string(REGEX REPLACE "^[^\"]*\"([^\"]*)\"$" "\\1" fixed "${constant}")
    string(REGEX REPLACE " *\\{\\}.*$" "" fixed "${fixed}")
    string(REGEX REPLACE "(\\\\[rn])+$" "" fixed "${fixed}")  # a line end of its own
    foreach(language English Czech)
      string(TOLOWER ${language} prefix)
      string(FIND "${${prefix}_text}" "${fixed}" where)
      if(where LESS 0)
        list(APPEND problems "the ${language} page does not name '${fixed}' of ${source}")
      endif()
    endforeach()
  endforeach()
endforeach()

if(problems)
  list(JOIN problems "\n  " report)
  message(FATAL_ERROR "The manual pages disagree:\n  ${report}")
endif()
list(LENGTH english_options options)
list(LENGTH english_messages messages)
message(STATUS "Both manual pages list the same ${options} options and ${messages} messages")
