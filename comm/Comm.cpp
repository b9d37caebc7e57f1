/*
 * Joins a Sender and a Receiver into one endpoint and passes most calls straight to them. `start`
 * builds the ClientHandler around the receiver's queue, where `getMessage` later finds what
 * arrived. The save and send directories live in one FilePaths object for the whole process, so
 * setting them through one Comm changes them for all.
 */
#include "comm/Comm.h"

#include <stdexcept>

#include "comm/FileSaver.h"
#include "filesystem/Directory.h"
#include "filesystem/Path.h"
#include "support/Logger.h"

namespace MsgPassingCommunication {

FilePaths::FilePaths() {
  savePath = "../SaveFile";
  sendPath = "../SendFile";
}

FilePaths& FilePaths::shared() {
  static FilePaths paths;
  return paths;
}

Comm::Comm(const Endpoint& ep, const std::string& nm)
    : sender(nm), receiver(ep, nm), name_(nm), console_(std::make_shared<Utilities::Console>()) {
  // The handler made in `start` gets this same console, so one `setConsole` reaches both.
  sender.console(console_);
}

FilePaths& Comm::filePaths() {
  return FilePaths::shared();
}

std::string Comm::setSendFilePath(const std::string& path) {
  std::string sendFilePath = FileSystem::Path::fullPath(path);
  FileSystem::Directory::create(sendFilePath);
  FilePaths::shared().sendPath = sendFilePath;
  return sendFilePath;
}

std::string Comm::setSaveFilePath(const std::string& path) {
  std::string saveFilePath = FileSystem::Path::fullPath(path);
  FileSystem::Directory::create(saveFilePath);
  FilePaths::shared().savePath = saveFilePath;
  return saveFilePath;
}

std::string Comm::getSendFilePath() {
  return FilePaths::shared().sendPath;
}

std::string Comm::getSaveFilePath() {
  return FilePaths::shared().savePath;
}

void Comm::start() {
  // Tested before `handler_`, which stays set after `stop`; the other way round, a restart would
  // return silently instead of throwing.
  if (stopped_) {
    throw std::logic_error("Comm \"" + name_ +
                           "\": start after stop; a stopped Comm cannot be "
                           "started again, make a new one");
  }
  if (handler_) return;
  if (!securityError_.empty()) {
    throw std::runtime_error("Comm \"" + name_ +
                             "\": can't secure its connections: " + securityError_);
  }
  // A receiver killed while saving left its part files; a restarted one would meet them.
  const size_t removed = removeLeftParts(FileSystem::Path::fullPath(FilePaths::shared().savePath));
  if (removed != 0) {
    Utilities::DebugLog::write("\n  -- " + name_ + " removed " + std::to_string(removed) +
                               " part files left in the save directory");
  }
  // Comes after the clean-up, so that no connection is saving a file while part files are removed,
  // and before `receiver.start`, which takes the handler by reference.
  handler_ = std::make_unique<ClientHandler>(receiver.queue(), name_);
  handler_->console(console_);
  receiver.start(*handler_);
  sender.start();
}

std::string Comm::setSecurity(const Secure::SecurityOptions& options) {
  // This refusal is not stored in `securityError_`, so the settings in force stay as they were.
  if (handler_) return "set before start";
  std::shared_ptr<const Secure::Context> context;
  securityError_.clear();
  if (options.mode != Secure::SecurityOptions::Mode::Off) {
    context = Secure::Context::make(options, securityError_);
  }
  // With mode Off the context is null, which clears an earlier one from both sides.
  sender.security(context);
  receiver.security(context);
  return securityError_;
}

void Comm::stop() {
  // Set even if `start` never ran, so a later `start` throws in that case too.
  stopped_ = true;
  receiver.stop();
  sender.stop();
}

void Comm::postMessage(Message msg) {
  sender.postMessage(std::move(msg));
}

Message Comm::getMessage() {
  return receiver.getMessage();
}

std::optional<Message> Comm::getMessage(std::chrono::milliseconds timeout) {
  return receiver.getMessage(timeout);
}

std::optional<Message> Comm::tryGetMessage() {
  return receiver.tryGetMessage();
}

std::string Comm::name() {
  return name_;
}

}  // namespace MsgPassingCommunication
