// Arbitrary names through the save-name rule and the contained lookup of their directory, in a
// save directory with links planted in it. An accepted name must lie strictly inside, hold no
// control byte, have no component longer than 255 bytes, and its directory must be reached
// beneath the save directory, alike by the kernel's lookup and the fallback walk.

#include <stdlib.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <string_view>

#include "comm/FileSaver.h"
#include "filesystem/ContainedFile.h"
#include "filesystem/Path.h"

namespace {

namespace fs = std::filesystem;
using FileSystem::ContainedDir;

void require(bool holds, const char* what, const std::string& name) {
  if (holds) return;
  std::fprintf(stderr, "broken: %s, name of %zu bytes\n", what, name.size());
  std::abort();
}

// save/ with sub/deep, and links out of it, back up, and sideways; outside/ beside it.
struct SaveDir {
  SaveDir() {
    char pattern[] = "/tmp/save-name-fuzz-XXXXXX";
    const char* made = ::mkdtemp(pattern);
    require(made != nullptr, "no temporary directory", "");
    root = fs::canonical(made);
    save = (root / "save").string();
    fs::create_directories(root / "save" / "sub" / "deep");
    fs::create_directories(root / "outside");
    fs::create_directory_symlink(root / "outside", root / "save" / "link");
    fs::create_directory_symlink("..", root / "save" / "sub" / "up");
    fs::create_directory_symlink("sub", root / "save" / "inner");
    fs::create_symlink(root / "outside" / "file", root / "save" / "victim");
    dir = ContainedDir::open(save);
    require(dir.isOpen(), "save directory not opened", "");
  }
  ~SaveDir() {
    std::error_code ignored;
    fs::remove_all(root, ignored);
  }

  fs::path root;
  std::string save;
  ContainedDir dir;
};

bool isControl(char ch) {
  const auto c = static_cast<unsigned char>(ch);
  return c < 0x20 || c == 0x7f;
}

// True when every component between `separators` is at most 255 bytes.
bool componentsFit(std::string_view text, std::string_view separators) {
  size_t length = 0;
  for (const char c : text) {
    length = separators.find(c) != std::string_view::npos ? 0 : length + 1;
    if (length > 255) return false;
  }
  return true;
}

// The path of an open descriptor, as the kernel has it.
std::string pathOf(int fd) {
  char buffer[4096];
  const std::string link = "/proc/self/fd/" + std::to_string(fd);
  const ssize_t n = ::readlink(link.c_str(), buffer, sizeof buffer);
  return n < 0 ? std::string() : std::string(buffer, static_cast<size_t>(n));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const SaveDir saveDir;
  const std::string name(reinterpret_cast<const char*>(data), size);
  const std::string relative = MsgPassingCommunication::savedName(name, saveDir.save);
  if (relative.empty()) return 0;

  require(name.find('\0') == std::string::npos, "NUL accepted", name);
  for (const char c : name) require(!isControl(c), "control byte accepted", name);
  require(componentsFit(name, "/\\"), "long component accepted", name);
  require(relative.front() != '/' && relative.back() != '/', "not a relative file path", name);
  require(relative.find('\\') == std::string::npos, "backslash left in the path", name);
  size_t start = 0;
  std::string_view last;
  for (size_t end; start <= relative.size(); start = end + 1) {
    end = relative.find('/', start);
    if (end == std::string::npos) end = relative.size();
    last = std::string_view(relative).substr(start, end - start);
    require(!last.empty() && last != "." && last != "..", "unresolved component", name);
  }
  require(last.substr(0, std::strlen(MsgPassingCommunication::SavingPrefix)) !=
              MsgPassingCommunication::SavingPrefix,
          "part-file name accepted", name);
  const std::string inside = saveDir.save + "/" + relative;
  require(FileSystem::Path::fullPath(saveDir.save + "/" + name) == inside,
          "resolves elsewhere than said", name);

  // The directory the file would go in, looked up as the saver does and by the fallback.
  const size_t slash = relative.rfind('/');
  const std::string dirPart = slash == std::string::npos ? "" : relative.substr(0, slash);
  bool opened[2] = {false, false};
  int i = 0;
  for (const auto how : {ContainedDir::Resolve::Kernel, ContainedDir::Resolve::Walk}) {
    const ContainedDir d = saveDir.dir.subdirectory(dirPart, how);
    opened[i++] = d.isOpen();
    if (!d.isOpen()) continue;
    const std::string at = pathOf(d.fd());
    require(at == saveDir.save || at.compare(0, saveDir.save.size() + 1, saveDir.save + "/") == 0,
            "directory reached outside the save directory", name);
    require(at == (dirPart.empty() ? saveDir.save : saveDir.save + "/" + dirPart),
            "directory reached through a link", name);
  }
  require(opened[0] == opened[1], "kernel lookup and walk disagree", name);
  return 0;
}
