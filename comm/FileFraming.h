#pragma once

#include <cstddef>

#include "message/Message.h"

// How a file travels on a connection, in one place for both sides. Each block is preceded by a
// header: the posted message's text form with "content-length" set to the block's length, then
// one terminator byte. A header whose "content-length" is 0 (or missing) ends the file and is
// followed by its terminator and no block.
namespace MsgPassingCommunication::FileFraming {

constexpr size_t BlockSize = 1024;  // the largest block a sender produces
constexpr char HeaderTerminator = '\0';

inline bool endsFile(const Message& header) {
  return header.contentLength() == 0;
}

}  // namespace MsgPassingCommunication::FileFraming
