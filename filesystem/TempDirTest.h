#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <system_error>

namespace FileSystem::testing {

// Gives each test a fresh directory of its own under the system's temporary directory.
// Test processes run in parallel, so the name carries the process id and the test's name.
// The current directory is restored and the directory removed in TearDown.
class TempDirTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    std::string name = "msgpass_fs_" + std::to_string(::getpid()) + "_" + info->test_suite_name() +
                       "_" + info->name();
    for (char& c : name) {
      if (c == '/') c = '_';
    }
    std::error_code ec;
    startDir_ = std::filesystem::current_path();
    dir_ = std::filesystem::temp_directory_path() / name;
    std::filesystem::remove_all(dir_, ec);
    ASSERT_TRUE(std::filesystem::create_directory(dir_));
  }

  void TearDown() override {
    std::error_code ec;
    std::filesystem::current_path(startDir_, ec);
    std::filesystem::remove_all(dir_, ec);
  }

  std::string dir() const { return dir_.string(); }
  std::string path(const std::string& name) const { return (dir_ / name).string(); }

  void writeFile(const std::string& name, const std::string& content) const {
    std::ofstream out(path(name), std::ios::binary);
    out << content;
    ASSERT_TRUE(out.good()) << name;
  }

  std::string readFile(const std::string& name) const {
    std::ifstream in(path(name), std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }

 private:
  std::filesystem::path startDir_;
  std::filesystem::path dir_;
};

}  // namespace FileSystem::testing
