#include "tools/boot-sim/cli.h"

#include <cerrno>
#include <charconv>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>

namespace bootsim {

Arguments::Arguments(const std::vector<std::string>& Words, const std::vector<CommandOption>& Options,
                     const std::string& Command) {
  const std::string seeHelp = "; see boot-sim " + Command + " --help";
  auto find = [&Options](const std::string& Name) -> const CommandOption* {
    for (const CommandOption& o : Options) {
      if (o.Name == Name) return &o;
    }
    return nullptr;
  };
  static const CommandOption kHelp{"help"};
  bool optionsEnded = false;
  for (size_t i = 0; i < Words.size(); ++i) {
    const std::string& word = Words[i];
    if (optionsEnded || word.size() < 2 || word.compare(0, 2, "--") != 0) {
      positionals_.push_back(word);
      continue;
    }
    if (word == "--") {
      optionsEnded = true;
      continue;
    }
    const size_t equals = word.find('=');
    const std::string name = word.substr(2, equals == std::string::npos ? std::string::npos : equals - 2);
    const CommandOption* option = name == "help" ? &kHelp : find(name);
    if (option == nullptr) throw UsageError("unknown option --" + name + seeHelp);
    std::string value;
    if (option->TakesValue) {
      if (equals != std::string::npos) {
        value = word.substr(equals + 1);
      } else if (i + 1 < Words.size()) {
        value = Words[++i];
      } else {
        throw UsageError("--" + name + " needs a value" + seeHelp);
      }
    } else if (equals != std::string::npos) {
      throw UsageError("--" + name + " takes no value" + seeHelp);
    }
    std::vector<std::string>& given = values_[name];
    if (!given.empty() && !option->Repeatable) throw UsageError("--" + name + " given twice" + seeHelp);
    given.push_back(value);
  }
}

std::optional<std::string> Arguments::Value(const std::string& Name) const {
  auto it = values_.find(Name);
  if (it == values_.end()) return std::nullopt;
  return it->second.back();
}

std::vector<std::string> Arguments::Values(const std::string& Name) const {
  auto it = values_.find(Name);
  return it == values_.end() ? std::vector<std::string>{} : it->second;
}

unsigned ParseNumber(const std::string& Text, const std::string& Option, unsigned Max) {
  unsigned value = 0;
  const auto [end, error] = std::from_chars(Text.data(), Text.data() + Text.size(), value);
  if (Text.empty() || error != std::errc() || end != Text.data() + Text.size() || value > Max) {
    throw UsageError(Option + " takes a number from 0 to " + std::to_string(Max) + ", not '" + Text + "'");
  }
  return value;
}

std::vector<uint8_t> ReadInputFile(const std::string& Path) {
  std::error_code ignored;
  if (std::filesystem::is_directory(Path, ignored)) throw UsageError("cannot read " + Path + ": it is a directory");
  std::ifstream in(Path, std::ios::binary);
  if (!in) throw UsageError("cannot read " + Path + ": " + std::strerror(errno));
  std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) throw UsageError("cannot read " + Path + ": " + std::strerror(errno));
  return bytes;
}

void WriteOutputFile(const std::string& Path, const std::vector<uint8_t>& Bytes) {
  std::ofstream out(Path, std::ios::binary | std::ios::trunc);
  if (out) out.write(reinterpret_cast<const char*>(Bytes.data()), static_cast<std::streamsize>(Bytes.size()));
  out.close();
  if (!out) throw UsageError("cannot write " + Path + ": " + std::strerror(errno));
}

std::string BaseName(const std::string& Path) {
  const size_t slash = Path.find_last_of('/');
  return slash == std::string::npos ? Path : Path.substr(slash + 1);
}

std::string DisplayPath(const std::string& Path) {
  std::error_code error;
  const std::filesystem::path relative = std::filesystem::relative(Path, error);
  if (error || relative.empty() || *relative.begin() == "..") return Path;
  return relative.string();
}

}  // namespace bootsim
