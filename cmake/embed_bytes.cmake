# Writes a C++ header that holds the bytes of one file as a constant, so
# that a program carries a text kept in a file of its own (the report
# page's script and style) byte for byte. Run as a build step:
#
#   cmake -DINPUT=FILE -DOUTPUT=HEADER -DNAME=kName -P embed_bytes.cmake
#
# The header defines, in namespace vk::embedded, `NAME` as a
# std::string_view over a char array of the file's bytes (not
# NUL-terminated). An empty file is refused: the array would have no size.
foreach(var INPUT OUTPUT NAME)
  if(NOT DEFINED ${var})
    message(FATAL_ERROR "embed_bytes.cmake: -D${var}= is required")
  endif()
endforeach()
file(READ "${INPUT}" hex HEX)
if(hex STREQUAL "")
  message(FATAL_ERROR "embed_bytes.cmake: ${INPUT} is empty")
endif()
# Sixteen bytes a line, each as a character literal '\xHH'.
string(REPEAT "[0-9a-f]" 32 line)
string(REGEX REPLACE "(${line})" "\\1\n    " hex "${hex}")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "'\\\\x\\1'," bytes "${hex}")
string(REGEX REPLACE "[ \n]+$" "" bytes "${bytes}")
get_filename_component(source "${INPUT}" NAME)
set(text "// Generated at build time from ${source} (cmake/embed_bytes.cmake): do not edit.
#pragma once

#include <string_view>

namespace vk::embedded {

inline constexpr char ${NAME}Bytes[] = {
    ${bytes}
};
inline constexpr std::string_view ${NAME}(${NAME}Bytes, sizeof ${NAME}Bytes);

}  // namespace vk::embedded
")
# Written only when it changes, so that an unchanged file rebuilds nothing.
set(tmp "${OUTPUT}.tmp")
file(WRITE "${tmp}" "${text}")
file(COPY_FILE "${tmp}" "${OUTPUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${tmp}")
