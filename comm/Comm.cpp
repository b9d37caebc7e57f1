#include "comm/Comm.h"

#include "filesystem/Directory.h"
#include "filesystem/Path.h"

namespace MsgPassingCommunication {

FilePaths::FilePaths() {
  savePath = "../SaveFile";
  sendPath = "../SendFile";
}

FilePaths& FilePaths::shared() {
  static FilePaths paths;
  return paths;
}

Comm::Comm(Endpoint ep, const std::string& nm) : sender(nm), receiver(ep, nm), name_(nm) {}

FilePaths& Comm::filePaths() {
  return FilePaths::shared();
}

std::string Comm::setSendFilePath(const std::string& path) {
  const std::string sendFilePath = FileSystem::Path::fullPath(path);
  FileSystem::Directory::create(sendFilePath);
  FilePaths::shared().sendPath = sendFilePath;
  return sendFilePath;
}

std::string Comm::setSaveFilePath(const std::string& path) {
  const std::string saveFilePath = FileSystem::Path::fullPath(path);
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
  handler_ = std::make_unique<ClientHandler>(receiver.queue(), name_);
  receiver.start(*handler_);
  sender.start();
}

void Comm::stop() {
  receiver.stop();
  sender.stop();
}

void Comm::postMessage(Message msg) {
  sender.postMessage(std::move(msg));
}

Message Comm::getMessage() {
  return receiver.getMessage();
}

std::string Comm::name() {
  return name_;
}

}  // namespace MsgPassingCommunication
