// The one error fv-pack reports for what it is given: a command line it cannot follow, an input
// that is not what it claims to be, or contents that do not fit. The message says which.
#pragma once

#include <stdexcept>

namespace fvpack {

class InputError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

}  // namespace fvpack
