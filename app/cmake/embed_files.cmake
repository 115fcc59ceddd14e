# cmake -DINPUTS=<a;b> -DNAMES=<name-a;name-b> -DOUTPUT=<file.cpp> -DTABLE=<symbol> -P embed_files.cmake
#
# Compiles files into the program as one table of {name, bytes, size}, in the
# order given. Defines, in namespace ferrowin::app::embedded,
# `const EmbeddedFile <TABLE>[]` and `const std::size_t <TABLE>_count`.
foreach(variable INPUTS NAMES OUTPUT TABLE)
  if(NOT DEFINED ${variable})
    message(FATAL_ERROR "embed_files.cmake needs -D${variable}=...")
  endif()
endforeach()

set(arrays "")
set(rows "")
set(index 0)
foreach(input name IN ZIP_LISTS INPUTS NAMES)
  file(READ "${input}" hex HEX)
  string(LENGTH "${hex}" hex_length)
  math(EXPR size "${hex_length} / 2")
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
  string(REGEX REPLACE "((0x[0-9a-f][0-9a-f],){16})" "\\1\n    " bytes "${bytes}")
  string(APPEND arrays "const unsigned char file_${index}[] = {\n    ${bytes}0x00};\n")
  string(APPEND rows "    {\"${name}\", file_${index}, ${size}},\n")
  math(EXPR index "${index} + 1")
endforeach()

set(content "// Generated at build time; edit the embedded files instead.
#include \"shell/embedded_file.hpp\"

namespace ferrowin::app::embedded {
namespace {

${arrays}
}  // namespace

extern const EmbeddedFile ${TABLE}[];
extern const std::size_t ${TABLE}_count;

const EmbeddedFile ${TABLE}[] = {
${rows}};
const std::size_t ${TABLE}_count = ${index};

}  // namespace ferrowin::app::embedded
")

include("${CMAKE_CURRENT_LIST_DIR}/../../cmake/write_if_changed.cmake")
write_if_changed("${OUTPUT}" "${content}")
