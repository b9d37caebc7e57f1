#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "comm/CommTestSupport.h"

namespace {

using namespace CommTest;
using MsgPassingCommunication::FileProgress;

class FileProgressReports : public FileDirs {};

TEST_F(FileProgressReports, CountsRiseBlockByBlockToTheSizeOnTheSendThread) {
  // An empty file, one of a few blocks, and one that takes several writes; all on one
  // connection, so the reports of one file must not run into the next one's.
  const size_t sizes[] = {0, 2500, 300 * 1024 + 7};
  Comm b(Endpoint("localhost", 0), "b");
  b.start();
  ASSERT_TRUE(b.listening());
  std::mutex mutex;
  std::map<std::string, std::vector<FileProgress>> reports;
  bool offThread = true;
  const auto testThread = std::this_thread::get_id();
  {
    Comm a(Endpoint("localhost", 0), "a");
    a.onFileProgress([&](const FileProgress& p) {
      std::lock_guard<std::mutex> lock(mutex);
      reports[p.file].push_back(p);
      offThread = offThread && std::this_thread::get_id() != testThread;
    });
    a.start();
    for (size_t size : sizes) {
      const std::string name = "p" + std::to_string(size);
      std::ofstream(sendDir_ / name, std::ios::binary) << std::string(size, 'x');
      Message m(b.endpoint(), Endpoint("localhost", 0));
      m.file(name);
      a.postMessage(m);
    }
    for (size_t i = 0; i < std::size(sizes); ++i) next(b);
    a.stop();
  }  // the send thread has ended: every report is in
  EXPECT_TRUE(offThread);
  for (size_t size : sizes) {
    const std::vector<FileProgress>& got = reports["p" + std::to_string(size)];
    ASSERT_FALSE(got.empty()) << size;
    uint64_t before = 0;
    for (size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(got[i].size, size);
      EXPECT_EQ(got[i].to, b.endpoint().toString());
      if (i + 1 < got.size()) {
        EXPECT_EQ(got[i].sent % 1024, 0u) << "whole blocks only, until the last";
        EXPECT_GT(got[i].sent, before) << size;
        before = got[i].sent;
      }
    }
    EXPECT_EQ(got.back().sent, size);
  }
  EXPECT_LT(reports["p" + std::to_string(sizes[2])].front().sent, sizes[2])
      << "a large file reports before it is all written";
}

}  // namespace
