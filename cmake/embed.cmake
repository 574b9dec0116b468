# Writes a C++ source that holds one file's bytes and a function returning them.
#   cmake -DINPUT=picture.png -DOUTPUT=picture.cpp -DHEADER=folder/header.hpp -DNAMESPACE=ns -DFUNCTION=name -P embed.cmake
file(READ "${INPUT}" hex HEX)
string(LENGTH "${hex}" digits)
math(EXPR size "${digits} / 2")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
# 24 bytes a line keeps the generated file readable (CMake's expressions have no counted repeats).
string(REPEAT "0x[0-9a-f][0-9a-f]," 24 line)
string(REGEX REPLACE "(${line})" "\\1\n  " bytes "${bytes}")
get_filename_component(name "${INPUT}" NAME)
file(WRITE "${OUTPUT}.tmp" "// Made by the build from ${name}; edit the picture, not this file.
#include \"${HEADER}\"

namespace ${NAMESPACE} {
namespace {
const std::uint8_t k_${FUNCTION}[${size}] = {
  ${bytes}
};
}  // namespace

std::span<const std::uint8_t> ${FUNCTION}() { return {k_${FUNCTION}, sizeof k_${FUNCTION}}; }

}  // namespace ${NAMESPACE}
")
file(COPY_FILE "${OUTPUT}.tmp" "${OUTPUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUTPUT}.tmp")
