# Writes a C++ source that holds the bytes of one file as an array, so that what the program
# hashes is exactly what it decodes. Run as
#   cmake -Dinput=FILE -Doutput=FILE.cc -Dname=FUNCTION -P embed.cmake
# and gives `std::string_view agentapi::FUNCTION()`.
file(READ "${input}" hex HEX)
string(LENGTH "${hex}" hex_length)
math(EXPR size "${hex_length} / 2")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
string(REGEX REPLACE "(0x[0-9a-f][0-9a-f],0x[0-9a-f][0-9a-f],0x[0-9a-f][0-9a-f],0x[0-9a-f][0-9a-f],0x[0-9a-f][0-9a-f],0x[0-9a-f][0-9a-f],0x[0-9a-f][0-9a-f],0x[0-9a-f][0-9a-f],0x[0-9a-f][0-9a-f],0x[0-9a-f][0-9a-f],0x[0-9a-f][0-9a-f],0x[0-9a-f][0-9a-f],0x[0-9a-f][0-9a-f],0x[0-9a-f][0-9a-f],0x[0-9a-f][0-9a-f],0x[0-9a-f][0-9a-f],)" "\\1\n" bytes "${bytes}")
file(WRITE "${output}.tmp"
  "// Generated from ${input} at build time; do not edit.\n"
  "#include <string_view>\n\n"
  "namespace agentapi {\n"
  "namespace {\n"
  "constexpr unsigned char kBytes[${size}] = {\n${bytes}};\n"
  "}  // namespace\n\n"
  "std::string_view ${name}() {\n"
  "  return std::string_view(reinterpret_cast<const char*>(kBytes), sizeof(kBytes));\n"
  "}\n\n"
  "}  // namespace agentapi\n")
file(COPY_FILE "${output}.tmp" "${output}" ONLY_IF_DIFFERENT)
file(REMOVE "${output}.tmp")
