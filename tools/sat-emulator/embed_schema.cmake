# Writes the sale-data input schema into a C++ source, so that the emulator checks documents
# against it without a file to find at run time.
#   cmake -DINPUT=<xsd> -DOUTPUT=<cpp> -P embed_schema.cmake
file(READ "${INPUT}" bytes HEX)
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${bytes}")
string(REGEX REPLACE "(0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,)" "\\1\n" bytes "${bytes}")
file(WRITE "${OUTPUT}.tmp"
  "// Generated from ${INPUT}; do not edit.\n"
  "#include \"builtin_schema.h\"\n\n"
  "namespace balcor::satemu {\n\n"
  "namespace {\nconst unsigned char schemaBytes[] = {\n${bytes}\n};\n} // namespace\n\n"
  "std::string_view builtinInputSchema()\n{\n"
  "    return {reinterpret_cast<const char *>(schemaBytes), sizeof schemaBytes};\n}\n\n"
  "} // namespace balcor::satemu\n")
file(COPY_FILE "${OUTPUT}.tmp" "${OUTPUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUTPUT}.tmp")
