#include "tcg2-driver/policy/memory_overwrite.h"

// The request is not read yet: with no request pending there is nothing to do.
EFI_STATUS ProcessMemoryOverwriteRequest() { return EFI_SUCCESS; }
