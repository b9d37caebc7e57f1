#include "comm/FileFraming.h"

#include <algorithm>
#include <utility>

namespace MsgPassingCommunication::FileFraming {

// ---- The encoder.

FileSource::FileSource(Message msg, std::ifstream in, Utilities::Console& console)
    : msg_(std::move(msg)),
      in_(std::move(in)),
      console_(console),
      verbose_(msg_.containsKey("verbose")),
      piece_(PieceSize) {
  msg_.contentLength(BlockSize);
  fullHeader_ = msg_.toString();
}

bool FileSource::appendTo(std::string& out, size_t budget, uint64_t base) {
  const size_t start = out.size();
  while (!finished_ && out.size() - start < budget) {
    in_.read(piece_.data(), static_cast<std::streamsize>(piece_.size()));
    const size_t got = static_cast<size_t>(in_.gcount());
    for (size_t at = 0; at < got; at += BlockSize) {
      const size_t n = std::min(BlockSize, got - at);
      appendHeader(out, n);
      out.append(piece_.data() + at, n);
      sent_ += n;
      if (marks_ != nullptr) marks_->push_back({base + out.size(), sent_, false});
    }
    if (got < piece_.size()) {
      appendHeader(out, 0);
      finished_ = true;
      if (marks_ != nullptr) marks_->push_back({base + out.size(), sent_, true});
    }
  }
  return finished_;
}

void FileSource::appendHeader(std::string& out, size_t n) {
  if (verbose_) console_.write("\n  sending file block from \"" + msg_.file() + "\"");
  if (n == BlockSize) {
    out += fullHeader_;
  } else {
    msg_.contentLength(n);
    out += msg_.toString();
  }
  out += HeaderTerminator;
}

// ---- The decoder.

}  // namespace MsgPassingCommunication::FileFraming
