// iasl as the tests' reference reader of ACPI tables.
#pragma once

#include <cstddef>
#include <string>

// The ASL that iasl's disassembler makes of a table, from DefinitionBlock on (the header comment
// before it carries the file name and the date). A complaint about the checksum, or no
// disassembly at all, fails the calling test.
std::string DisassembleAcpiTable(const void* Table, size_t Size);

// What iasl -d prints and the whole file it writes, for readers of the data tables it decodes
// field by field. iasl failing to run or exiting non-zero fails the calling test.
struct IaslDisassembly {
  std::string Output;
  std::string Dsl;
};
IaslDisassembly RunIaslDisassembler(const void* Table, size_t Size);
