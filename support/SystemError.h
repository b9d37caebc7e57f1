#pragma once

#include <string>

#include "support/Export.h"

namespace Utilities {

// The system's words for an errno value, as "Connection refused", for every console and log
// line that tells why a system call failed. A code the system has no words for gives its own
// text ("Unknown error 12345" here). Unlike strerror, safe on any thread: nothing is shared
// between calls. Throws only std::bad_alloc.
MSGPASS_API std::string systemError(int code);

}  // namespace Utilities
