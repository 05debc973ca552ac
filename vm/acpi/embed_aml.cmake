# Writes the AML file AML as the C++ source OUTPUT that defines vm::DSDT_AML and its size, for
# the ROM and the host library alike. Run as: cmake -DAML=... -DOUTPUT=... -P embed_aml.cmake
file(READ "${AML}" hex HEX)
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
string(REGEX REPLACE "((0x..,){16})" "\\1\n    " bytes "${bytes}")
file(WRITE "${OUTPUT}.tmp"
  "// Generated at build time from vm/acpi/dsdt.asl by iasl and vm/acpi/embed_aml.cmake.\n"
  "#include \"vm/acpi/dsdt_aml.h\"\n\n"
  "namespace vm {\n\n"
  "alignas(8) const UINT8 DSDT_AML[] = {\n    ${bytes}\n};\n"
  "const UINT32 DSDT_AML_SIZE = sizeof(DSDT_AML);\n\n"
  "}  // namespace vm\n")
file(RENAME "${OUTPUT}.tmp" "${OUTPUT}")
