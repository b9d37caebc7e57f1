// The side-by-side benchmark. Without --case it is the driver: it runs every case in a child
// process of its own (fresh memory figures, no state carried over, a hard deadline), then
// prints the table and the targets and writes the CSV. With --case it runs one case.
//
//   msgpass_bench [--csv FILE] [--workdir DIR] [--target SECONDS] [--repeats N] [--only TEXT]
//   msgpass_bench [--workdir DIR] [--target SECONDS] [--repeats N] [--result-fd FD]
//                 --case NAME ARGS...

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <unistd.h>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <limits>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "bench/Harness.h"
#include "bench/common/Child.h"
#include "bench/common/Flags.h"

namespace Bench {
namespace {

using Args = std::vector<std::string>;

constexpr size_t kFileBytes = 64u << 20;
const std::vector<size_t> kPayloads = {0, 256, 1024, 4096, 16384};
const std::vector<size_t> kSenderCounts = {1, 10, 100};
// A case's own repeats have deadlines; this only catches a child that hangs outside them.
constexpr double kCaseDeadlineSeconds = 240;

struct Figure {
  std::string unit;
  double median = 0;
  double min = 0;
  double max = 0;
  int repeats = 0;
};
using Figures = std::map<std::string, Figure>;

struct Job {
  std::string name;
  Args args;
};

struct Options {
  std::string csv;
  std::string workDir = "bench-work";
  std::string only;
};

std::string payloadLabel(size_t payload) {
  if (payload == 0) return "demo message";
  if (payload % 1024 == 0) return std::to_string(payload / 1024) + " KiB attribute";
  return std::to_string(payload) + " B attribute";
}

// --- the machine and the date, for the titles ---

std::string cpuModel() {
  std::ifstream in("/proc/cpuinfo");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("model name", 0) == 0) {
      const size_t colon = line.find(':');
      if (colon != std::string::npos) return line.substr(line.find_first_not_of(" \t", colon + 1));
    }
  }
  return "unknown cpu";
}

int processors() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) != 0)
    return static_cast<int>(sysconf(_SC_NPROCESSORS_ONLN));
  return CPU_COUNT(&set);
}

std::string title() {
  char date[64];
  const std::time_t now = std::time(nullptr);
  std::strftime(date, sizeof date, "%Y-%m-%d %H:%M %Z", std::localtime(&now));
  utsname names{};
  ::uname(&names);
  std::ostringstream out;
  out << "MsgPass vs ZeroMQ vs raw TCP, " << date << ", " << names.sysname << ' ' << names.release
      << ' ' << names.machine << ", " << cpuModel() << ", nproc " << processors();
  return out.str();
}

// --- running the cases ---

std::string selfPath() {
  return std::filesystem::read_symlink("/proc/self/exe").string();
}

std::string jobText(const Job& job) {
  std::string text = job.name;
  for (const auto& a : job.args) text += " " + a;
  return text;
}

bool runJob(const Job& job, const Options& options, Figures& figures,
            std::vector<std::string>& notes) {
  int pipeFds[2];
  if (::pipe2(pipeFds, O_CLOEXEC) != 0) fail("pipe2 failed");
  const int readFd = pipeFds[0];
  const int writeFd = pipeFds[1];

  const std::string self = selfPath();
  std::vector<std::string> words = {self,
                                    "--workdir",
                                    options.workDir,
                                    "--target",
                                    std::to_string(settings().targetSeconds),
                                    "--repeats",
                                    std::to_string(settings().repeats),
                                    "--result-fd",
                                    "3",
                                    "--case",
                                    job.name};
  words.insert(words.end(), job.args.begin(), job.args.end());
  const pid_t child = BenchCommon::startSelf(words, {{3, writeFd}}, false);
  ::close(writeFd);
  if (child < 0) {
    ::close(readFd);
    std::fprintf(stderr, "cannot start %s\n", self.c_str());
    return false;
  }

  const Clock::time_point due =
      Clock::now() + std::chrono::seconds(static_cast<int>(kCaseDeadlineSeconds));
  std::string output;
  bool overdue = false;
  for (;;) {
    const double left = secondsBetween(Clock::now(), due);
    if (left <= 0) {
      overdue = true;
      break;
    }
    pollfd p{readFd, POLLIN, 0};
    const int ready = ::poll(&p, 1, static_cast<int>(left * 1000) + 1);
    if (ready < 0 && errno == EINTR) continue;
    if (ready == 0) continue;
    char buffer[4096];
    const ssize_t n = ::read(readFd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    output.append(buffer, static_cast<size_t>(n));
  }
  ::close(readFd);
  if (overdue) ::kill(child, SIGKILL);
  int status = 0;
  BenchCommon::reapChild(child, status, true);
  if (overdue) {
    std::fprintf(stderr, "case \"%s\" did not finish in %.0f s and was killed\n",
                 jobText(job).c_str(), kCaseDeadlineSeconds);
    return false;
  }

  std::istringstream lines(output);
  std::string line;
  while (std::getline(lines, line)) {
    std::istringstream fields(line);
    std::string kind;
    fields >> kind;
    if (kind == "R") {
      std::string key;
      Figure f;
      fields >> key >> f.unit >> f.median >> f.min >> f.max >> f.repeats;
      figures[key] = f;
    } else if (kind == "I") {
      notes.push_back(line.substr(2));
    }
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    std::fprintf(stderr, "case \"%s\" failed (%s %d)\n", jobText(job).c_str(),
                 WIFEXITED(status) ? "exit status" : "signal",
                 WIFEXITED(status) ? WEXITSTATUS(status) : WTERMSIG(status));
    return false;
  }
  return true;
}

std::vector<Job> jobs(bool withZmq) {
  std::vector<Job> list;
  const bool withTls = cases().count("oneway-tls") != 0;
  auto add = [&](const std::string& name, Args args) {
    if (name.find("zmq") != std::string::npos && !withZmq) return;
    if (name.find("tls") != std::string::npos && !withTls) return;
    list.push_back({name, std::move(args)});
  };
  // Each figure's competitors run back to back, so a change in the machine's load hits all.
  for (size_t payload : kPayloads) {
    const std::string p = std::to_string(payload);
    add("oneway-ours", {p});
    add("oneway-zmq", {p});
    add("oneway-raw", {p, "nodelay"});
    add("oneway-raw", {p, "batched"});
    if (payload == 0) add("oneway-tls", {p});
    if (payload == 0) add("oneway-ack", {p});
  }
  add("rtt-ours", {});
  add("rtt-zmq", {});
  add("rtt-raw", {});
  add("rtt-tls", {});
  add("rtt-ack", {});
  for (size_t n : kSenderCounts) {
    const std::string s = std::to_string(n);
    add("senders-ours", {s});
    add("senders-zmq", {s});
    add("senders-raw", {s});
    if (n == kSenderCounts.back()) add("senders-tls", {s});
  }
  add("file-ours", {std::to_string(kFileBytes)});
  add("file-raw", {std::to_string(kFileBytes)});
  add("file-tls", {std::to_string(kFileBytes)});
  add("file-ack", {std::to_string(kFileBytes)});
  add("handshakes-tls", {});
  add("handshakes-psk", {});
  add("conns-ours", {"1000"});
  add("conns-tls", {"1000"});
  add("conns-ack", {"1000"});
  add("rr-ours", {});
  add("rr-zmq", {});
  add("rr-raw", {});
  return list;
}

// --- the report ---

struct Row {
  std::string section;  // for the CSV and the chart
  std::string label;
  std::string x;
  std::string unit;
  std::string key;  // "*" stands for the implementation
};

// The CSV's implementations; "tls" is ours with every connection secured, "ack" ours with
// acknowledged delivery.
const std::vector<std::pair<std::string, std::string>> kImpls = {
    {"ours", "ours"},     {"zmq", "zeromq"}, {"raw", "raw"},
    {"raw64k", "raw64k"}, {"tls", "tls"},    {"ack", "ack"}};

std::string keyFor(const Row& row, const std::string& impl) {
  std::string key = row.key;
  key.replace(key.find('*'), 1, impl);
  return key;
}

std::optional<double> value(const Figures& figures, const std::string& key) {
  const auto it = figures.find(key);
  if (it == figures.end()) return std::nullopt;
  return it->second.median;
}

std::vector<std::pair<std::string, std::vector<Row>>> rows(const Figures& figures) {
  std::vector<Row> oneway;
  for (size_t payload : kPayloads) {
    const std::string p = std::to_string(payload);
    const auto bytes = value(figures, "oneway." + p + ".bytes");
    const std::string size = bytes ? std::to_string(static_cast<size_t>(*bytes)) : "?";
    oneway.push_back({"oneway", payloadLabel(payload) + " (" + size + " B)", size, "msg/s",
                      "oneway." + p + ".*"});
  }
  std::vector<Row> senders;
  for (const char* metric : {"rate", "kib", "threads"}) {
    const std::string m = metric;
    for (size_t n : kSenderCounts) {
      const std::string s = std::to_string(n);
      const std::string what = m == "rate"  ? " total"
                               : m == "kib" ? " memory/connection"
                                            : " threads at peak";
      senders.push_back({"senders_" + m, s + (n == 1 ? " sender" : " senders") + what, s,
                         m == "rate"  ? "msg/s"
                         : m == "kib" ? "KiB"
                                      : "threads",
                         "senders." + s + ".*." + m});
    }
  }
  return {
      {"One-way throughput, counted at the receiving owner's getMessage", oneway},
      {"Round trip: A posts, B's owner answers, A's owner gets it (55 B each way)",
       {{"rtt_median", "median", "55", "us", "rtt.median.*"},
        {"rtt_p99", "99th percentile", "55", "us", "rtt.p99.*"}}},
      {"64 MiB file, send dir to save dir, checksum verified (raw: file to file in 64 KiB writes)",
       {{"file", "64 MiB file", std::to_string(kFileBytes), "MB/s", "file.*"}}},
      {"One Comm posting 55 B messages",
       {{"rr", "round-robin to 4 destinations", "4", "msg/s", "rr.4.*"},
        {"rr", "same count to 1 destination", "1", "msg/s", "rr.1.*"}}},
      {"Senders, each its own Comm and thread, to one receiving Comm (55 B)", senders},
  };
}

std::string formatValue(std::optional<double> v, const std::string& unit) {
  if (!v) return "-";
  char text[32];
  if (unit == "msg/s") {
    if (*v >= 1e6) {
      std::snprintf(text, sizeof text, "%.2fM", *v / 1e6);
    } else if (*v >= 1e3) {
      std::snprintf(text, sizeof text, "%.1fk", *v / 1e3);
    } else {
      std::snprintf(text, sizeof text, "%.0f", *v);
    }
  } else if (unit == "us" || unit == "KiB") {
    std::snprintf(text, sizeof text, "%.1f", *v);
  } else {
    std::snprintf(text, sizeof text, "%.0f", *v);
  }
  return text;
}

std::string formatRatio(std::optional<double> a, std::optional<double> b) {
  if (!a || !b || *b == 0) return "-";
  char text[32];
  std::snprintf(text, sizeof text, "%.2f", *a / *b);
  return text;
}

void printTable(const Figures& figures, bool withZmq) {
  std::printf("\n%-44s %-7s %9s %9s %9s %9s %8s %8s %9s\n", "figure", "unit", "ours", "ZeroMQ",
              "raw", "raw 64K", "/ZeroMQ", "/raw", "/raw 64K");
  for (const auto& [heading, section] : rows(figures)) {
    std::printf("%s\n", heading.c_str());
    for (const Row& row : section) {
      const auto ours = value(figures, keyFor(row, "ours"));
      auto zmq = value(figures, keyFor(row, "zmq"));
      const auto raw = value(figures, keyFor(row, "raw"));
      const auto raw64k = value(figures, keyFor(row, "raw64k"));
      const bool zmqApplies = row.section != "file";
      std::string zmqText = formatValue(zmq, row.unit);
      if (zmqApplies && !withZmq) zmqText = "missing";
      std::printf("  %-42s %-7s %9s %9s %9s %9s %8s %8s %9s\n", row.label.c_str(), row.unit.c_str(),
                  formatValue(ours, row.unit).c_str(), zmqText.c_str(),
                  formatValue(raw, row.unit).c_str(), formatValue(raw64k, row.unit).c_str(),
                  formatRatio(ours, zmq).c_str(), formatRatio(ours, raw).c_str(),
                  formatRatio(ours, raw64k).c_str());
    }
  }
  std::printf(
      "Each figure: median of the repeats after warm-up. Ratios divide ours by the other; for "
      "us, KiB and\nthreads lower is better. raw: one send per message, TCP_NODELAY; raw 64K: "
      "messages batched into\n64 KiB writes. Ours in the senders rows: each poster keeps at most "
      "64 messages not yet taken\n(posting only queues); ZeroMQ and raw are bounded by their own "
      "high-water marks and socket buffers.\n");
}

// A line of a table that sets a variant of ours beside plain, from the same run.
struct AgainstPlain {
  const char* label;
  const char* unit;
  std::string plain, other;
  double bound;
  bool atLeast;  // the ratio other/plain against the bound; else the other figure below it
  bool ratio;
};

void printAgainstPlain(const Figures& f, const char* title, const char* column,
                       const std::vector<AgainstPlain>& lines) {
  std::printf("\n%s\n", title);
  std::printf("  %-34s %-6s %9s %9s %8s  %s\n", "", "", "plain", column, "ratio", "target");
  for (const AgainstPlain& l : lines) {
    const auto plain = value(f, l.plain);
    const auto other = value(f, l.other);
    std::string target = "";
    char text[64];
    if (l.bound > 0 && l.ratio) {
      std::snprintf(text, sizeof text, "ratio %s %.1f: ", l.atLeast ? ">=" : "<=", l.bound);
      const auto r =
          plain && other && *plain > 0 ? std::optional<double>(*other / *plain) : std::nullopt;
      const bool met = r && (l.atLeast ? *r >= l.bound : *r <= l.bound);
      target = std::string(text) + (r ? (met ? "met" : "NOT met") : "not measured");
    } else if (l.bound > 0) {
      std::snprintf(text, sizeof text, "%s < %.0f: ", column, l.bound);
      target =
          std::string(text) + (other ? (*other < l.bound ? "met" : "NOT met") : "not measured");
    }
    std::printf("  %-34s %-6s %9s %9s %8s  %s\n", l.label, l.unit,
                formatValue(plain, l.unit).c_str(), formatValue(other, l.unit).c_str(),
                formatRatio(other, plain).c_str(), target.c_str());
  }
}

// Secured against plain, from the same run: what TLS costs where users look.
void printSecured(const Figures& f) {
  if (f.count("handshakes.tls") == 0 && f.count("oneway.0.tls") == 0) return;
  printAgainstPlain(
      f, "Secured (TLS 1.3, certificates, both sides proven) against plain, same run", "secured",
      {
          {"55 B one-way", "msg/s", "oneway.0.ours", "oneway.0.tls", 0.7, true, true},
          {"round trip, median", "us", "rtt.median.ours", "rtt.median.tls", 1.3, false, true},
          {"round trip, 99th percentile", "us", "rtt.p99.ours", "rtt.p99.tls", 0, false, false},
          {"64 MiB file", "MB/s", "file.ours", "file.tls", 0.8, true, true},
          {"1000 idle peers, server memory/connection", "KiB", "conns.1000.ours", "conns.1000.tls",
           150, false, false},
          {"100 senders, memory/connection", "KiB", "senders.100.ours.kib", "senders.100.tls.kib",
           0, false, false},
          {"100 senders, total", "msg/s", "senders.100.ours.rate", "senders.100.tls.rate", 0, true,
           false},
          {"handshakes, one after another", "1/s", "", "handshakes.tls", 0, true, false},
          {"handshakes by pre-shared key", "1/s", "", "handshakes.psk", 0, true, false},
      });
}

// Acknowledged delivery against plain, from the same run: what keeping every message until the
// receiver has it costs.
void printAcknowledged(const Figures& f) {
  const bool measured = f.count("oneway.0.ack") != 0 || f.count("rtt.median.ack") != 0 ||
                        f.count("file.ack") != 0 || f.count("conns.1000.ack") != 0;
  if (!measured) return;
  printAgainstPlain(
      f, "Acknowledged delivery against plain, same run", "ack",
      {
          {"55 B one-way", "msg/s", "oneway.0.ours", "oneway.0.ack", 0.8, true, true},
          {"round trip, median", "us", "rtt.median.ours", "rtt.median.ack", 1.1, false, true},
          {"round trip, 99th percentile", "us", "rtt.p99.ours", "rtt.p99.ack", 0, false, false},
          {"64 MiB file", "MB/s", "file.ours", "file.ack", 0.9, true, true},
          {"1000 idle peers, server memory/connection", "KiB", "conns.1000.ours", "conns.1000.ack",
           0, false, false},
      });
}

void printTargets(const Figures& f, bool withZmq) {
  struct Target {
    std::string text;
    std::optional<double> measured;
    double bound;
    enum { AtLeast, AtMost, Below } compare;
    bool needsZmq;
  };
  auto ratio = [&](const std::string& a, const std::string& b) -> std::optional<double> {
    const auto x = value(f, a);
    const auto y = value(f, b);
    if (!x || !y || *y == 0) return std::nullopt;
    return *x / *y;
  };
  const std::vector<Target> targets = {
      {"55-byte msgs ours/ZeroMQ >= 1.0", ratio("oneway.0.ours", "oneway.0.zmq"), 1.0,
       Target::AtLeast, true},
      {"round-trip median ours/ZeroMQ <= 1.0", ratio("rtt.median.ours", "rtt.median.zmq"), 1.0,
       Target::AtMost, true},
      {"64 MiB file ours/raw 64 KiB copy >= 0.70", ratio("file.ours", "file.raw"), 0.70,
       Target::AtLeast, false},
      {"round-robin to 4 / single destination >= 0.5", ratio("rr.4.ours", "rr.1.ours"), 0.5,
       Target::AtLeast, false},
      {"100 senders total / 1 sender's >= 1.0",
       ratio("senders.100.ours.rate", "senders.1.ours.rate"), 1.0, Target::AtLeast, false},
      {"100 senders: memory per connection < 100 KiB", value(f, "senders.100.ours.kib"), 100,
       Target::Below, false},
  };
  std::printf("\nTargets\n");
  for (const Target& t : targets) {
    std::string verdict;
    char measured[48] = "";
    if (!t.measured) {
      verdict = t.needsZmq && !withZmq ? "not measured (ZeroMQ missing)" : "not measured";
    } else {
      const bool met = t.compare == Target::AtLeast  ? *t.measured >= t.bound
                       : t.compare == Target::AtMost ? *t.measured <= t.bound
                                                     : *t.measured < t.bound;
      verdict = met ? "met" : "NOT met";
      std::snprintf(measured, sizeof measured, "%.2f", *t.measured);
    }
    std::printf("  %-48s %10s  %s\n", t.text.c_str(), measured, verdict.c_str());
  }
}

void writeCsv(const std::string& path, const std::string& heading, const Figures& figures) {
  std::filesystem::path p(path);
  if (p.has_parent_path()) std::filesystem::create_directories(p.parent_path());
  std::ofstream out(path, std::ios::trunc);
  out << "# " << heading << "\n";
  out << "section,label,x,impl,unit,median,min,max,repeats\n";
  for (const auto& [name, section] : rows(figures)) {
    for (const Row& row : section) {
      for (const auto& [impl, csvName] : kImpls) {
        const auto it = figures.find(keyFor(row, impl));
        if (it == figures.end()) continue;
        const Figure& fig = it->second;
        char numbers[128];
        std::snprintf(numbers, sizeof numbers, "%.2f,%.2f,%.2f,%d", fig.median, fig.min, fig.max,
                      fig.repeats);
        out << row.section << ",\"" << row.label << "\"," << row.x << ',' << csvName << ','
            << row.unit << ',' << numbers << "\n";
      }
    }
  }
  // The figures of the secured and acknowledged tables that no row of the main one holds.
  const struct {
    const char *key, *section, *label, *x, *impl, *unit;
  } extra[] = {
      {"handshakes.tls", "handshakes", "handshakes, one after another", "1", "tls", "1/s"},
      {"handshakes.psk", "handshakes", "handshakes, one after another", "1", "psk", "1/s"},
      {"conns.1000.ours", "idle_conns", "1000 idle peers, server memory/connection", "1000", "ours",
       "KiB"},
      {"conns.1000.tls", "idle_conns", "1000 idle peers, server memory/connection", "1000", "tls",
       "KiB"},
      {"conns.1000.ack", "idle_conns", "1000 idle peers, server memory/connection", "1000", "ack",
       "KiB"},
  };
  for (const auto& e : extra) {
    const auto it = figures.find(e.key);
    if (it == figures.end()) continue;
    const Figure& fig = it->second;
    char numbers[128];
    std::snprintf(numbers, sizeof numbers, "%.2f,%.2f,%.2f,%d", fig.median, fig.min, fig.max,
                  fig.repeats);
    out << e.section << ",\"" << e.label << "\"," << e.x << ',' << e.impl << ',' << e.unit << ','
        << numbers << "\n";
  }
  if (!out) fail("cannot write " + path);
}

int drive(const Options& options) {
  const bool withZmq = cases().count("oneway-zmq") != 0;
  const std::string heading = title();
  std::printf("%s\n", heading.c_str());
  std::printf("Message texts (Message::toString()):");
  for (size_t payload : kPayloads) {
    std::printf(" %s %zu B%s", payloadLabel(payload).c_str(), benchText(payload).size(),
                payload == kPayloads.back() ? "\n" : ",");
  }
  const size_t answer = benchMessage(8001, 8000, 0, "testRep").toString().size();
  std::printf("Round-trip answer (\"testRep\"): %zu B\n", answer);
  if (benchText(0).size() != 55 || answer != 55) fail("the demo messages are not 55 bytes");
  if (!withZmq) std::printf("ZeroMQ: not built in (libzmq missing); its columns stay empty\n");
  std::fflush(stdout);

  std::filesystem::create_directories(options.workDir);
  Figures figures;
  const std::vector<Job> list = jobs(withZmq);
  bool ok = true;
  size_t index = 0;
  const Clock::time_point began = Clock::now();
  for (const Job& job : list) {
    ++index;
    if (!options.only.empty() && jobText(job).find(options.only) == std::string::npos) continue;
    const Clock::time_point start = Clock::now();
    std::vector<std::string> notes;
    ok = runJob(job, options, figures, notes);
    std::fprintf(stderr, "[%2zu/%zu] %-24s %5.1f s%s\n", index, list.size(), jobText(job).c_str(),
                 secondsBetween(start, Clock::now()), ok ? "" : "  FAILED");
    for (const auto& note : notes) std::fprintf(stderr, "        %s\n", note.c_str());
    if (!ok) break;
  }
  for (size_t payload : kPayloads) {
    const auto reported = value(figures, "oneway." + std::to_string(payload) + ".bytes");
    if (reported && static_cast<size_t>(*reported) != benchText(payload).size()) {
      fail("a case measured texts of another size");
    }
  }
  printTable(figures, withZmq);
  printTargets(figures, withZmq);
  printSecured(figures);
  printAcknowledged(figures);
  if (!options.csv.empty()) {
    writeCsv(options.csv, heading, figures);
    std::printf("\nCSV: %s\n", options.csv.c_str());
  }
  std::printf("Cases ran for %.0f s\n", secondsBetween(began, Clock::now()));
  if (!ok) {
    std::fprintf(stderr, "msgpass_bench: stopped at a failed case; the figures are incomplete\n");
    return 1;
  }
  return 0;
}

int runCase(const std::string& name, const Args& args, const Options& options) {
  const auto it = cases().find(name);
  if (it == cases().end()) {
    std::fprintf(stderr, "no case \"%s\"\n", name.c_str());
    return 2;
  }
  disarmDeadline();  // starts the watchdog before any baseline is taken
  std::filesystem::create_directories(options.workDir);
  it->second(args, options.workDir);
  disarmDeadline();
  return 0;
}

}  // namespace
}  // namespace Bench

namespace Bench {
namespace {

[[noreturn]] void badNumber(const std::string& flag, const std::string& text) {
  std::string why = flag;
  why += " wants a number, not \"";
  why += text;
  why += '"';
  fail(why);
}

// A flag's whole number, small enough for an int.
int smallNumber(const std::string& flag, const std::string& text) {
  const auto n = BenchCommon::wholeNumber(text);
  if (!n || *n > static_cast<uint64_t>(std::numeric_limits<int>::max())) badNumber(flag, text);
  return static_cast<int>(*n);
}

}  // namespace
}  // namespace Bench

int main(int argc, char** argv) {
  using namespace Bench;
  ::signal(SIGPIPE, SIG_IGN);
  Options options;
  BenchCommon::FlagReader flags(
      argc, argv, [](const std::string& flag) { fail("missing value after " + flag); });
  while (flags.next()) {
    const std::string& arg = flags.flag();
    if (arg == "--csv") {
      options.csv = flags.value();
    } else if (arg == "--workdir") {
      options.workDir = flags.value();
    } else if (arg == "--only") {
      options.only = flags.value();
    } else if (arg == "--target") {
      const std::string text = flags.value();
      const auto seconds = BenchCommon::decimalNumber(text);
      if (!seconds) badNumber(arg, text);
      settings().targetSeconds = *seconds;
    } else if (arg == "--repeats") {
      settings().repeats = std::max(1, smallNumber(arg, flags.value()));
    } else if (arg == "--result-fd") {
      settings().resultFd = smallNumber(arg, flags.value());
    } else if (arg == "--case") {
      if (!flags.hasValue()) fail("missing case name");
      const std::string name = flags.value();
      return runCase(name, flags.rest(), options);
    } else {
      std::fprintf(stderr, "unknown argument %s\n", arg.c_str());
      return 2;
    }
  }
  return drive(options);
}
