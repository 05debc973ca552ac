/*
 * Prints the message to stderr after a "sim: " prefix and ends the line, then aborts the process.
 */
#include "sim/firmware/fatal.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>

namespace sim {

void Fatal(const char* Format, ...) {
  std::va_list args;
  va_start(args, Format);
  std::fputs("sim: ", stderr);
  std::vfprintf(stderr, Format, args);
  std::fputc('\n', stderr);
  va_end(args);
  std::abort();
}

}  // namespace sim
