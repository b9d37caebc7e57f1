// msgpass_digest: how fast each whole-file digest runs on one thread, to set beside the file
// transfer's rate. Hashes 1 GiB in 1 MiB updates, five times per digest, and prints the median
// in MB/s (10^6 bytes per second). Usage: msgpass_digest [--mib N] (the bytes per run).

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "support/Digest.h"

namespace {

constexpr size_t kUpdate = size_t{1} << 20;
constexpr int kRepeats = 5;

template <typename Digest>
double megabytesPerSecond(const std::vector<char>& buffer, size_t updates, std::string& hex) {
  const auto start = std::chrono::steady_clock::now();
  Digest d;
  for (size_t i = 0; i < updates; ++i) d.update(buffer.data(), buffer.size());
  hex = d.hex();  // used, so the work is not left out
  const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
  return static_cast<double>(updates * buffer.size()) / took.count() / 1e6;
}

template <typename Digest>
void report(const char* name, const std::vector<char>& buffer, size_t updates) {
  std::vector<double> rates(kRepeats);
  std::string hex;
  for (double& rate : rates) rate = megabytesPerSecond<Digest>(buffer, updates, hex);
  std::sort(rates.begin(), rates.end());
  std::printf("%-8s %10.0f MB/s  (min %.0f, max %.0f)  %s\n", name, rates[kRepeats / 2],
              rates.front(), rates.back(), hex.c_str());
}

}  // namespace

int main(int argc, char** argv) {
  size_t mib = 1024;
  if (argc == 3 && std::string(argv[1]) == "--mib") {
    mib = std::strtoul(argv[2], nullptr, 10);
  } else if (argc != 1) {
    std::fprintf(stderr, "usage: msgpass_digest [--mib N]\n");
    return 2;
  }
  std::vector<char> buffer(kUpdate);
  for (size_t i = 0; i < buffer.size(); ++i) buffer[i] = static_cast<char>((i * 7 + 3) & 0xff);
  std::printf("%zu MiB in 1 MiB updates, median of %d\n", mib, kRepeats);
  report<Utilities::Xxh64>("xxh64", buffer, mib);
  report<Utilities::Sha256>("sha256", buffer, mib);
  return 0;
}
