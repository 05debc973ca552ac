// boot-sim's subcommands. Each takes the words after its name, prints to standard output and
// returns the exit code; a bad command line or an unusable file throws UsageError.
#pragma once

#include <string>
#include <vector>

namespace bootsim {

int RunBoot(const std::vector<std::string>& Words);
int RunDigestImage(const std::vector<std::string>& Words);
int RunLog(const std::vector<std::string>& Words);
int RunBoard(const std::vector<std::string>& Words);

// The images this build produced, next to boot-sim; empty when it built none.
std::string BuiltImage(const std::string& Name);

}  // namespace bootsim
