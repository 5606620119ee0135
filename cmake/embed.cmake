# Turns a file into a C++ source holding its bytes, so the program carries it
# and reads nothing from disk to use it:
#   vantorelle_embed(<output.cpp> <input file> <symbol>)
# defines `extern const unsigned char <symbol>[]` and
# `extern const std::size_t <symbol>_size` in namespace vantorelle::embedded.
function(vantorelle_embed output input symbol)
  file(READ "${input}" hex HEX)
  string(LENGTH "${hex}" hex_length)
  math(EXPR size "${hex_length} / 2")
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
  string(REGEX REPLACE "((0x[0-9a-f][0-9a-f],){24})" "\\1\n" bytes "${bytes}")
  set(text "// Generated from ${input}; do not edit.\n#include <cstddef>\n\nnamespace vantorelle::embedded {\n\nextern const unsigned char ${symbol}[] = {\n${bytes}\n};\nextern const std::size_t ${symbol}_size = ${size};\n\n}  // namespace vantorelle::embedded\n")
  if(EXISTS "${output}")
    file(READ "${output}" old)
  endif()
  if(NOT "${old}" STREQUAL "${text}")
    file(WRITE "${output}" "${text}")
  endif()
  set_property(DIRECTORY "${CMAKE_CURRENT_SOURCE_DIR}" APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${input}")
endfunction()
