# cmake -DINPUT=<file> -DOUTPUT=<file.cpp> -DFUNCTION=<name> -P embed_text.cmake
# Writes a C++ source that defines `std::string_view zelv_launcher_lib::<name>()` answering the
# bytes of INPUT exactly as they are in the file.
if(NOT EXISTS "${INPUT}")
  message(FATAL_ERROR "${INPUT} is missing: it is embedded into the launcher")
endif()
file(READ "${INPUT}" hex HEX)
string(LENGTH "${hex}" digits)
math(EXPR bytes "${digits} / 2")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," body "${hex}")
file(WRITE "${OUTPUT}.tmp" "// Generated from ${INPUT} by app/embed_text.cmake; do not edit.
#include <string_view>

namespace zelv_launcher_lib {
namespace {
constexpr unsigned char kBytes[${bytes} + 1] = {
${body}0};
}  // namespace

std::string_view ${FUNCTION}() { return {reinterpret_cast<const char*>(kBytes), ${bytes}}; }

}  // namespace zelv_launcher_lib
")
file(RENAME "${OUTPUT}.tmp" "${OUTPUT}")
