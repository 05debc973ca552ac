/*
 * Writes a table to a temporary .aml file, runs iasl -d on it, and reads back both the console
 * output and the .dsl file iasl writes. DisassembleAcpiTable builds on this: it fails the test on
 * checksum complaints or on a missing DefinitionBlock, and drops the header before it.
 */
#include "tests/support/iasl.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <iterator>

IaslDisassembly RunIaslDisassembler(const void* Table, size_t Size) {
  static int serial = 0;
  // The process id plus a per-process counter keep file names distinct across test processes and
  // across calls.
  const std::string base = testing::TempDir() + "iasl_" + std::to_string(::getpid()) + "_" + std::to_string(++serial);
  {
    std::ofstream out(base + ".aml", std::ios::binary);
    out.write(static_cast<const char*>(Table), static_cast<std::streamsize>(Size));
  }
  std::string output;
  // 2>&1 brings iasl's error messages into the captured output.
  const std::string command = std::string(IASL_EXECUTABLE) + " -d " + base + ".aml 2>&1";
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) {
    ADD_FAILURE() << "cannot run " << command;
    return {};
  }
  char buffer[512];
  while (fgets(buffer, sizeof(buffer), pipe) != nullptr) output += buffer;
  // pclose gives iasl's exit status; anything non-zero fails the test and shows the output.
  EXPECT_EQ(pclose(pipe), 0) << output;
  std::ifstream in(base + ".dsl");
  const std::string dsl((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // Both files are removed whether or not iasl wrote the .dsl.
  std::remove((base + ".aml").c_str());
  std::remove((base + ".dsl").c_str());
  return {output, dsl};
}

std::string DisassembleAcpiTable(const void* Table, size_t Size) {
  const auto [output, dsl] = RunIaslDisassembler(Table, Size);
  EXPECT_EQ(output.find("checksum"), std::string::npos) << output;
  EXPECT_EQ(dsl.find("Incorrect checksum"), std::string::npos) << dsl;
  // Everything before DefinitionBlock is dropped.
  const size_t body = dsl.find("DefinitionBlock");
  if (body == std::string::npos) {
    ADD_FAILURE() << "no disassembly:\n" << output;
    return {};
  }
  return dsl.substr(body);
}
