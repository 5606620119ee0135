# Run as a script (cmake -P) after the dashboard build:
#   -DDIST=<the build's output folder> -DOUTPUT=<generated .cpp>
# Writes the dashboard's files as the sorted asset table of server/frontend.hpp.
if(NOT DIST OR NOT OUTPUT)
  message(FATAL_ERROR "embed_frontend.cmake needs DIST and OUTPUT")
endif()

file(GLOB_RECURSE files RELATIVE "${DIST}" "${DIST}/*")
# Byte order: the lookup is a binary search over these paths.
list(SORT files COMPARE STRING)
list(LENGTH files count)
if(NOT count EQUAL 4)
  message(FATAL_ERROR "the dashboard build must give exactly four files, it gave ${count}: ${files}")
endif()

function(hex_bytes hex out)
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
  string(REGEX REPLACE "((0x[0-9a-f][0-9a-f],){24})" "\\1\n" bytes "${bytes}")
  set(${out} "${bytes}" PARENT_SCOPE)
endfunction()

set(arrays "")
set(entries "")
set(i 0)
foreach(rel IN LISTS files)
  set(path "${DIST}/${rel}")
  file(READ "${path}" hex HEX)
  if(hex STREQUAL "")
    message(FATAL_ERROR "the dashboard file ${rel} is empty")
  endif()
  hex_bytes("${hex}" bytes)
  file(SHA256 "${path}" digest)
  hex_bytes("${digest}" digest_bytes)
  file(TIMESTAMP "${path}" mtime "%s" UTC)
  string(APPEND arrays "const unsigned char asset_${i}[] = {\n${bytes}\n};\n\n")
  # This file system does not record a creation time.
  string(APPEND entries "    {\"${rel}\", ${mtime}ULL, std::nullopt, {${digest_bytes}}, {asset_${i}, sizeof asset_${i}}},\n")
  math(EXPR i "${i} + 1")
endforeach()

set(text "// Generated from the dashboard build; do not edit.
#include \"server/frontend.hpp\"

namespace vantorelle::embedded {
namespace {

${arrays}}  // namespace

extern const EmbeddedAsset frontend_assets[] = {
${entries}};
extern const std::size_t frontend_assets_count = ${count};

}  // namespace vantorelle::embedded
")

if(EXISTS "${OUTPUT}")
  file(READ "${OUTPUT}" old)
endif()
if(NOT "${old}" STREQUAL "${text}")
  file(WRITE "${OUTPUT}" "${text}")
endif()
