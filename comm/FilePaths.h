#pragma once

#include <string>

#include "support/Export.h"

namespace MsgPassingCommunication {

// The send and save directories, one record for the whole process, shared by every Comm:
// "../SendFile" and "../SaveFile" relative to the working directory until set. Set them
// before any Comm starts; transfers read them without a lock.
struct MSGPASS_API FilePaths {
  FilePaths();
  static FilePaths& shared();

  std::string sendPath;
  std::string savePath;
};

}  // namespace MsgPassingCommunication
