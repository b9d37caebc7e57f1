#include "comm/FileFraming.h"

namespace MsgPassingCommunication::FileFraming {

// ---- The encoder.

// ---- The decoder.

}  // namespace MsgPassingCommunication::FileFraming
