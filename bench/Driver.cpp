// The side-by-side benchmark. Without --case it is the driver: it runs every case in a child
// process of its own (fresh memory figures, no state carried over, a hard deadline), then
// prints the table and the targets and writes the CSV. With --case it runs one case.
//
//   msgpass_bench [--csv FILE] [--workdir DIR] [--target SECONDS] [--repeats N] [--only TEXT]
//   msgpass_bench [--workdir DIR] [--target SECONDS] [--repeats N] [--result-fd FD]
//                 --case NAME ARGS...
// With --summary it reads the CSVs of several runs (rounds) and writes the median and spread of
// every figure and ratio, and the targets met or missed on the medians, as Markdown:
//   msgpass_bench --summary FILE.md --round CSV... [--loaded LOOPS] [--commit TEXT]
//                 [--passed OPTIONS]

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <unistd.h>
#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iterator>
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

// The figure is 67108864 bytes. The row labels spell out "64 MiB file" as plain text, so a new
// size here needs those labels changed too.
constexpr size_t kFileBytes = 64u << 20;
// Attribute sizes in bytes, with 0 standing for the plain demo message. The number becomes part of
// the figure keys, such as "oneway.256.ours", and the targets name "oneway.0.*" directly, so 0 has
// to stay in the list.
const std::vector<size_t> kPayloads = {0, 256, 1024, 4096, 16384};
// The targets and the secured table name the counts 1, 10 and 100 in their keys. The last entry is
// also the one count jobs() runs with TLS, so the order matters.
const std::vector<size_t> kSenderCounts = {1, 10, 100};
// A case's own repeats have deadlines; this only catches a child that hangs outside them.
constexpr double kCaseDeadlineSeconds = 240;

// One measured quantity as a child reports it or a CSV holds it. The tables, ratios and targets
// work on the median; min, max and repeats are just carried into the CSV.
struct Figure {
  std::string unit;
  double median = 0;
  double min = 0;
  double max = 0;
  int repeats = 0;
};
using Figures = std::map<std::string, Figure>;

// One child process to run: the name is looked up in cases() there, and the args follow it on the
// command line.
struct Job {
  std::string name;
  Args args;
};

// Settings of the driver; a child started with --case reads workDir from the same struct. An empty
// csv means no CSV is written, and an empty only means no filter.
struct Options {
  std::string csv;
  std::string workDir = "bench-work";
  std::string only;
};

// For example 256 gives "256 B attribute" and 4096 gives "4 KiB attribute". The text ends up in
// the CSV labels by which csvKeys() finds a figure again, so a new wording makes the one-way lines
// of older CSVs unknown to the summary.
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
    // The file repeats this line for every logical processor; the first one is enough. The text
    // after the colon is taken without its leading blanks.
    if (line.rfind("model name", 0) == 0) {
      const size_t colon = line.find(':');
      if (colon != std::string::npos) return line.substr(line.find_first_not_of(" \t", colon + 1));
    }
  }
  return "unknown cpu";
}

// Counts the processors this process may run on, so a run pinned to a few of them reports those
// few. The number online is the fallback when the affinity mask can't be read.
int processors() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) != 0)
    return static_cast<int>(sysconf(_SC_NPROCESSORS_ONLN));
  return CPU_COUNT(&set);
}

// The heading of a run. It is printed first and also becomes the "#" line of the CSV, which
// readRound() skips.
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
  // The link names the running binary itself, so a child is the same program whatever argv[0] or
  // the current directory is.
  return std::filesystem::read_symlink("/proc/self/exe").string();
}

// The name and its arguments joined by blanks, such as "oneway-raw 256 nodelay". The --only filter
// searches this text, so it can pick out an argument as well as a name.
std::string jobText(const Job& job) {
  std::string text = job.name;
  for (const auto& a : job.args) text += " " + a;
  return text;
}

// Runs one case in a child and merges what it writes to the pipe into figures and notes. Returns
// false if the child can't be started, passes the deadline, or ends with anything but exit status
// 0.
bool runJob(const Job& job, const Options& options, Figures& figures,
            std::vector<std::string>& notes) {
  int pipeFds[2];
  // Close-on-exec keeps the two original descriptors out of the started program; the write end is
  // handed over on purpose as descriptor 3.
  if (::pipe2(pipeFds, O_CLOEXEC) != 0) fail("pipe2 failed");
  const int readFd = pipeFds[0];
  const int writeFd = pipeFds[1];

  const std::string self = selfPath();
  // The order matters: main() stops reading flags at --case and gives the rest to the case, so the
  // working directory, target, repeats and result descriptor have to come before it.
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
  // The 3 has to match the --result-fd value above. The parent then closes its own write end,
  // since otherwise the read below would never see end of file, even after the child is gone.
  const pid_t child = BenchCommon::startSelf(words, {{3, writeFd}}, false);
  ::close(writeFd);
  // No process exists here, so there is nothing to reap and only the read end is left to close.
  if (child < 0) {
    ::close(readFd);
    std::fprintf(stderr, "cannot start %s\n", self.c_str());
    return false;
  }

  // One deadline for the whole case, fixed once, so that a child that keeps writing can't extend
  // it.
  const Clock::time_point due =
      Clock::now() + std::chrono::seconds(static_cast<int>(kCaseDeadlineSeconds));
  std::string output;
  bool overdue = false;
  // Reads until end of file, a read error or the deadline. Reading while the child runs also keeps
  // a long report from filling the pipe and blocking the child.
  for (;;) {
    const double left = secondsBetween(Clock::now(), due);
    if (left <= 0) {
      overdue = true;
      break;
    }
    pollfd p{readFd, POLLIN, 0};
    // The extra millisecond makes up for the cast rounding down: with 0.0004 s left the wait is 1
    // ms, not 0, so the loop doesn't spin just before the deadline.
    const int ready = ::poll(&p, 1, static_cast<int>(left * 1000) + 1);
    if (ready < 0 && errno == EINTR) continue;
    // A timeout isn't judged here; the top of the loop measures the time left again and sets
    // overdue.
    if (ready == 0) continue;
    char buffer[4096];
    const ssize_t n = ::read(readFd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    // Zero is end of file, which comes once no process holds the write end any more. A read error
    // ends the loop in the same way, and the exit status then decides the result.
    if (n <= 0) break;
    output.append(buffer, static_cast<size_t>(n));
  }
  ::close(readFd);
  // The kill has to come before the reap, so that a hung child can end and be collected rather
  // than waited for.
  if (overdue) ::kill(child, SIGKILL);
  int status = 0;
  BenchCommon::reapChild(child, status, true);
  if (overdue) {
    std::fprintf(stderr, "case \"%s\" did not finish in %.0f s and was killed\n",
                 jobText(job).c_str(), kCaseDeadlineSeconds);
    // Returns before the output is parsed, so a killed case adds no figures at all, not even those
    // it had already sent.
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
      // The fields are split at blanks, so neither a key nor a unit may contain one. "R
      // rtt.median.ours us 21.5 20.9 23.0 5" gives the key "rtt.median.ours" a median of 21.5 and
      // 5 repeats.
      fields >> key >> f.unit >> f.median >> f.min >> f.max >> f.repeats;
      // A second line with the same key replaces the first.
      figures[key] = f;
    } else if (kind == "I") {
      // Cut from the whole line rather than read by fields, so the blanks inside the note are
      // kept.
      notes.push_back(line.substr(2));
    }
  }
  // Checked after the parse, so figures sent before a failure stay in the map and still appear in
  // the driver's tables.
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    std::fprintf(stderr, "case \"%s\" failed (%s %d)\n", jobText(job).c_str(),
                 WIFEXITED(status) ? "exit status" : "signal",
                 WIFEXITED(status) ? WEXITSTATUS(status) : WTERMSIG(status));
    return false;
  }
  return true;
}

// The cases in running order. Names must match cases(), and the arguments must match the numbers
// in the figure keys that the tables read.
std::vector<Job> jobs(bool withZmq) {
  std::vector<Job> list;
  // One registered TLS case stands for them all: if it is absent, the filter below drops every TLS
  // case.
  const bool withTls = cases().count("oneway-tls") != 0;
  // Filters by the name, so the list below can name all cases without conditions. A new ZeroMQ or
  // TLS case needs "zmq" or "tls" in its name to be left out when support isn't built in.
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
    // The secured and acknowledged tables compare just the demo message, under "oneway.0.tls" and
    // "oneway.0.ack", so the larger sizes run without these variants.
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
    // Only the largest count runs with TLS, because the secured table reads "senders.100.tls" and
    // no smaller count.
    if (n == kSenderCounts.back()) add("senders-tls", {s});
  }
  add("file-ours", {std::to_string(kFileBytes)});
  add("file-raw", {std::to_string(kFileBytes)});
  add("file-rawmem", {std::to_string(kFileBytes)});
  add("file-tls", {std::to_string(kFileBytes)});
  add("file-ack", {std::to_string(kFileBytes)});
  add("handshakes-tls", {});
  add("handshakes-psk", {});
  // The count is part of the keys "conns.1000.*" that the tables and kExtra look up, so it can't
  // change on its own.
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
  // Together with the section and the implementation, the label identifies a CSV line when the
  // summary reads it back, so that triple has to be unique.
  std::string label;
  // The position on the chart's axis: bytes, a number of senders or a number of destinations, kept
  // as text.
  std::string x;
  std::string unit;
  std::string key;  // "*" stands for the implementation
};

// The CSV's implementations; "tls" is ours with every connection secured, "ack" ours with
// acknowledged delivery, "rawmem" raw TCP from memory to memory (the file row only).
const std::vector<std::pair<std::string, std::string>> kImpls = {
    {"ours", "ours"}, {"zmq", "zeromq"}, {"raw", "raw"},      {"raw64k", "raw64k"},
    {"tls", "tls"},   {"ack", "ack"},    {"rawmem", "rawmem"}};

// Puts an implementation in place of the star: "senders.10.*.kib" with "zmq" becomes
// "senders.10.zmq.kib". A row's key must hold a star, since replace() throws when find() returns
// npos.
std::string keyFor(const Row& row, const std::string& impl) {
  std::string key = row.key;
  key.replace(key.find('*'), 1, impl);
  return key;
}

// An absent figure gives no value rather than 0, so callers can tell "not measured" from a
// measured zero.
std::optional<double> value(const Figures& figures, const std::string& key) {
  const auto it = figures.find(key);
  if (it == figures.end()) return std::nullopt;
  return it->second.median;
}

// Builds the layout shared by the table, the CSV and the summary. The figures serve just to put
// the text sizes into the one-way labels; without a ".bytes" figure the size shows as "?".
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
  // Each metric becomes a section of its own, such as "senders_rate". The metric follows the star
  // in the key, as in "senders.100.*.rate", because a senders case reports several figures for
  // each implementation.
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

// Examples in msg/s: 1234567 gives "1.23M", 45678 gives "45.7k" and 950 gives "950". Times and KiB
// keep one decimal, other units none, and a missing value is "-".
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

// The first argument is divided by the second. A missing figure or a zero divisor gives "-"
// instead of an infinite or meaningless number.
std::string formatRatio(std::optional<double> a, std::optional<double> b) {
  if (!a || !b || *b == 0) return "-";
  char text[32];
  std::snprintf(text, sizeof text, "%.2f", *a / *b);
  return text;
}

constexpr const char* kMemoryLabel = "raw: memory to memory, 64 KiB writes";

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
      // The file section has no ZeroMQ case, so its column shows "-" there. In the other sections
      // "missing" tells a build without ZeroMQ from a figure that just wasn't measured.
      const bool zmqApplies = row.section != "file";
      std::string zmqText = formatValue(zmq, row.unit);
      if (zmqApplies && !withZmq) zmqText = "missing";
      std::printf("  %-42s %-7s %9s %9s %9s %9s %8s %8s %9s\n", row.label.c_str(), row.unit.c_str(),
                  formatValue(ours, row.unit).c_str(), zmqText.c_str(),
                  formatValue(raw, row.unit).c_str(), formatValue(raw64k, row.unit).c_str(),
                  formatRatio(ours, zmq).c_str(), formatRatio(ours, raw).c_str(),
                  formatRatio(ours, raw64k).c_str());
      // The file's floor without disks, beside the copy from file to file.
      if (row.section == "file") {
        // This extra line reuses the raw and /raw columns for the "rawmem" figure, and its own
        // label says so. It is printed even when the figure is absent, with "-" in its place.
        const auto memory = value(figures, keyFor(row, "rawmem"));
        std::printf("  %-42s %-7s %9s %9s %9s %9s %8s %8s %9s\n", kMemoryLabel, row.unit.c_str(),
                    formatValue(ours, row.unit).c_str(), "", formatValue(memory, row.unit).c_str(),
                    "", "", formatRatio(ours, memory).c_str(), "");
      }
    }
  }
  std::printf(
      "Each figure: median of the repeats after warm-up. Ratios divide ours by the other; for "
      "us, KiB and\nthreads lower is better. raw: one send per message, TCP_NODELAY; raw 64K: "
      "messages batched into\n64 KiB writes. Senders rows: ours are held back by their bounds, "
      "set to what ZeroMQ's high-water\nmarks of 1000 messages hold (per destination; the "
      "receiving queue 1000 a sender); raw by its socket buffers.\n");
}

// A line of a table that sets a variant of ours beside plain, from the same run.
struct AgainstPlain {
  const char* label;
  const char* unit;
  // Keys of the two figures. When plain is empty, addAgainstPlain() makes no ratio for the line,
  // and just the other figure can be held to a bound.
  std::string plain, other;
  // Zero means that the line has no target and is shown for information.
  double bound;
  bool atLeast;  // the ratio other/plain against the bound; else the other figure below it
  // Chooses what the bound applies to: the ratio other/plain, or the other figure itself. In the
  // second case the test is "below the bound" and atLeast isn't looked at.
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
    // With a bound of 0.7 and atLeast set, 1000000 msg/s plain and 750000 secured make a ratio of
    // 0.75 and the text "ratio >= 0.7: met".
    if (l.bound > 0 && l.ratio) {
      std::snprintf(text, sizeof text, "ratio %s %.1f: ", l.atLeast ? ">=" : "<=", l.bound);
      // A zero plain figure counts as not measured, which keeps the division defined.
      const auto r =
          plain && other && *plain > 0 ? std::optional<double>(*other / *plain) : std::nullopt;
      const bool met = r && (l.atLeast ? *r >= l.bound : *r <= l.bound);
      target = std::string(text) + (r ? (met ? "met" : "NOT met") : "not measured");
    } else if (l.bound > 0) {
      // Here the column's name stands for the figure: a bound of 150 and a figure of 120 print
      // "secured < 150: met".
      std::snprintf(text, sizeof text, "%s < %.0f: ", column, l.bound);
      target =
          std::string(text) + (other ? (*other < l.bound ? "met" : "NOT met") : "not measured");
    }
    std::printf("  %-34s %-6s %9s %9s %8s  %s\n", l.label, l.unit,
                formatValue(plain, l.unit).c_str(), formatValue(other, l.unit).c_str(),
                formatRatio(other, plain).c_str(), target.c_str());
  }
}

const std::vector<AgainstPlain>& securedLines() {
  // The fields are label, unit, plain key, other key, bound, atLeast and ratio. For times the
  // ratio is capped from above: at 1.3, a plain median of 20 us allows up to 26 us secured.
  static const std::vector<AgainstPlain> lines = {
      {"55 B one-way", "msg/s", "oneway.0.ours", "oneway.0.tls", 0.7, true, true},
      {"round trip, median", "us", "rtt.median.ours", "rtt.median.tls", 1.3, false, true},
      {"round trip, 99th percentile", "us", "rtt.p99.ours", "rtt.p99.tls", 0, false, false},
      {"64 MiB file", "MB/s", "file.ours", "file.tls", 0.8, true, true},
      {"1000 idle peers, server memory/connection", "KiB", "conns.1000.ours", "conns.1000.tls", 150,
       false, false},
      {"100 senders, memory/connection", "KiB", "senders.100.ours.kib", "senders.100.tls.kib", 0,
       false, false},
      {"100 senders, total", "msg/s", "senders.100.ours.rate", "senders.100.tls.rate", 0, true,
       false},
      {"handshakes, one after another", "1/s", "", "handshakes.tls", 0, true, false},
      {"handshakes by pre-shared key", "1/s", "", "handshakes.psk", 0, true, false},
  };
  return lines;
}

const std::vector<AgainstPlain>& acknowledgedLines() {
  // Laid out like securedLines(), with bounds of its own. The idle-peers line has a bound of 0, so
  // its memory is shown but not judged.
  static const std::vector<AgainstPlain> lines = {
      {"55 B one-way", "msg/s", "oneway.0.ours", "oneway.0.ack", 0.8, true, true},
      {"round trip, median", "us", "rtt.median.ours", "rtt.median.ack", 1.1, false, true},
      {"round trip, 99th percentile", "us", "rtt.p99.ours", "rtt.p99.ack", 0, false, false},
      {"64 MiB file", "MB/s", "file.ours", "file.ack", 0.9, true, true},
      {"1000 idle peers, server memory/connection", "KiB", "conns.1000.ours", "conns.1000.ack", 0,
       false, false},
  };
  return lines;
}

// Secured against plain, from the same run: what TLS costs where users look.
void printSecured(const Figures& f) {
  // Leaves the whole table out when neither of these two figures exists, as in a build without TLS
  // or a run narrowed by --only to other cases.
  if (f.count("handshakes.tls") == 0 && f.count("oneway.0.tls") == 0) return;
  printAgainstPlain(f, "Secured (TLS 1.3, certificates, both sides proven) against plain, same run",
                    "secured", securedLines());
}

// Acknowledged delivery against plain, from the same run: what keeping every message until the
// receiver has it costs.
void printAcknowledged(const Figures& f) {
  // Any one of these figures is enough to print the table; the lines without figures then show "-"
  // or "not measured".
  const bool measured = f.count("oneway.0.ack") != 0 || f.count("rtt.median.ack") != 0 ||
                        f.count("file.ack") != 0 || f.count("conns.1000.ack") != 0;
  if (!measured) return;
  printAgainstPlain(f, "Acknowledged delivery against plain, same run", "ack", acknowledgedLines());
}

// A target the figures are held to: a ratio of two figures, or one figure (no denominator).
struct Target {
  // Printed as it stands in the target list. measures() also cuts a name out of it, so the text
  // has to end with the comparison sign, a blank and the bound.
  std::string text;
  std::string numerator, denominator;
  double bound;
  enum Compare { AtLeast, AtMost, Below } compare;
  // Changes just the wording when the figure is absent; it has no part in judging the target.
  bool needsZmq;
};

// The one list behind both the driver's verdicts and the summary's. The bound appears twice in an
// entry, in the text for the reader and as the number that is tested, and the two must be kept
// equal.
const std::vector<Target>& targets() {
  static const std::vector<Target> list = {
      {"55-byte msgs ours/ZeroMQ >= 1.5", "oneway.0.ours", "oneway.0.zmq", 1.5, Target::AtLeast,
       true},
      {"round-trip median ours/ZeroMQ <= 0.9", "rtt.median.ours", "rtt.median.zmq", 0.9,
       Target::AtMost, true},
      {"round-trip 99th percentile ours/ZeroMQ <= 1.0", "rtt.p99.ours", "rtt.p99.zmq", 1.0,
       Target::AtMost, true},
      {"1 sender ours/ZeroMQ >= 1.0", "senders.1.ours.rate", "senders.1.zmq.rate", 1.0,
       Target::AtLeast, true},
      {"10 senders ours/ZeroMQ >= 1.0", "senders.10.ours.rate", "senders.10.zmq.rate", 1.0,
       Target::AtLeast, true},
      {"100 senders ours/ZeroMQ >= 1.0", "senders.100.ours.rate", "senders.100.zmq.rate", 1.0,
       Target::AtLeast, true},
      {"64 MiB file ours/raw file copy >= 1.0", "file.ours", "file.raw", 1.0, Target::AtLeast,
       false},
      {"64 MiB file ours/raw memory to memory >= 0.80", "file.ours", "file.rawmem", 0.80,
       Target::AtLeast, false},
      {"round-robin to 4 / single destination >= 0.5", "rr.4.ours", "rr.1.ours", 0.5,
       Target::AtLeast, false},
      {"100 senders total / 1 sender's >= 1.0", "senders.100.ours.rate", "senders.1.ours.rate", 1.0,
       Target::AtLeast, false},
      {"100 senders: memory per connection < 100 KiB", "senders.100.ours.kib", "", 100,
       Target::Below, false},
  };
  return list;
}

// The quantity a target or measure is about: the numerator alone if there is no denominator,
// otherwise the ratio. It has no value if either figure is missing or the divisor is zero.
std::optional<double> measured(const Figures& f, const std::string& numerator,
                               const std::string& denominator) {
  const auto x = value(f, numerator);
  if (denominator.empty()) return x;
  const auto y = value(f, denominator);
  if (!x || !y || *y == 0) return std::nullopt;
  return *x / *y;
}

// AtLeast and AtMost accept a value equal to the bound, while Below doesn't: exactly 100 KiB
// misses "< 100 KiB".
bool meets(double v, Target::Compare compare, double bound) {
  return compare == Target::AtLeast  ? v >= bound
         : compare == Target::AtMost ? v <= bound
                                     : v < bound;
}

void printTargets(const Figures& f, bool withZmq) {
  std::printf("\nTargets\n");
  for (const Target& t : targets()) {
    const auto m = measured(f, t.numerator, t.denominator);
    std::string verdict;
    char text[48] = "";
    if (!m) {
      verdict = t.needsZmq && !withZmq ? "not measured (ZeroMQ missing)" : "not measured";
    } else {
      // Judged on the exact value, while the text is rounded: 1.496 against a bound of 1.5 is
      // printed as 1.50 and still "NOT met".
      verdict = meets(*m, t.compare, t.bound) ? "met" : "NOT met";
      std::snprintf(text, sizeof text, "%.2f", *m);
    }
    std::printf("  %-48s %10s  %s\n", t.text.c_str(), text, verdict.c_str());
  }
}

// The figures of the secured and acknowledged tables that no row of the main one holds.
const struct Extra {
  // Both writeCsv() and csvKeys() walk this array, so a figure added here is written and
  // recognised again without further code. The two handshake entries share a label and are told
  // apart by impl.
  const char *key, *section, *label, *x, *impl, *unit;
} kExtra[] = {
    {"handshakes.tls", "handshakes", "handshakes, one after another", "1", "tls", "1/s"},
    {"handshakes.psk", "handshakes", "handshakes, one after another", "1", "psk", "1/s"},
    {"conns.1000.ours", "idle_conns", "1000 idle peers, server memory/connection", "1000", "ours",
     "KiB"},
    {"conns.1000.tls", "idle_conns", "1000 idle peers, server memory/connection", "1000", "tls",
     "KiB"},
    {"conns.1000.ack", "idle_conns", "1000 idle peers, server memory/connection", "1000", "ack",
     "KiB"},
};

// Writes a line for each figure that exists, in the order of rows() and then kExtra. A figure that
// wasn't measured has no line at all, which is how the summary learns that a round lacks it.
void writeCsv(const std::string& path, const std::string& heading, const Figures& figures) {
  std::filesystem::path p(path);
  // A bare file name has no parent path, and then there is no directory to make.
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
        // Two decimals are all the summary gets to see: its medians and ratios are worked out from
        // these rounded numbers.
        std::snprintf(numbers, sizeof numbers, "%.2f,%.2f,%.2f,%d", fig.median, fig.min, fig.max,
                      fig.repeats);
        // The label is quoted because some labels contain commas; csvFields() undoes this.
        out << row.section << ",\"" << row.label << "\"," << row.x << ',' << csvName << ','
            << row.unit << ',' << numbers << "\n";
      }
    }
  }
  for (const auto& e : kExtra) {
    const auto it = figures.find(e.key);
    if (it == figures.end()) continue;
    const Figure& fig = it->second;
    char numbers[128];
    std::snprintf(numbers, sizeof numbers, "%.2f,%.2f,%.2f,%d", fig.median, fig.min, fig.max,
                  fig.repeats);
    out << e.section << ",\"" << e.label << "\"," << e.x << ',' << e.impl << ',' << e.unit << ','
        << numbers << "\n";
  }
  // A stream stays failed once an operation on it fails, so this one test also covers an open that
  // didn't succeed.
  if (!out) fail("cannot write " + path);
}

// --- the summary of several rounds, from their CSVs ---

struct SummaryOptions {
  // A non-empty path is what makes main() summarize instead of running the cases.
  std::string path;  // the Markdown file
  // The order given on the command line sets the round numbers, starting at 1, that the summary
  // refers to.
  std::vector<std::string> rounds;
  int loadLoops = 0;  // 0: quiet
  std::string commit = "unknown";
  std::string passed;  // the options the rounds ran with
};

// A CSV line's fields; labels are quoted, and some hold commas.
std::vector<std::string> csvFields(const std::string& line) {
  // Starting with one field means a line always has one more field than it has separating commas.
  // Quotes only switch the state and are dropped: file,"a, b",7 gives the three fields file / a, b
  // / 7.
  std::vector<std::string> fields(1);
  bool quoted = false;
  for (char c : line) {
    if (c == '"') {
      quoted = !quoted;
    } else if (c == ',' && !quoted) {
      fields.emplace_back();
    } else {
      fields.back() += c;
    }
  }
  return fields;
}

// Every figure the CSV holds, by its section, label and implementation, as writeCsv names them.
// The texts' sizes, which the one-way rows' labels show, as a run reports them.
Figures textSizes() {
  // Feeds rows() the ".bytes" figures without a run, so that its labels come out as in a CSV. That
  // holds because drive() fails before writing a CSV if a case reported another size than
  // benchText() gives.
  Figures sizes;
  for (size_t payload : kPayloads) {
    sizes["oneway." + std::to_string(payload) + ".bytes"].median =
        static_cast<double>(benchText(payload).size());
  }
  return sizes;
}

// Maps "section,label,implementation" to the figure's key: "rr,round-robin to 4
// destinations,zeromq" leads to "rr.4.zmq". Combinations that no case measures are in the map too
// and do no harm, since it is only searched.
std::map<std::string, std::string> csvKeys() {
  std::map<std::string, std::string> keys;
  for (const auto& [heading, section] : rows(textSizes())) {
    for (const Row& row : section) {
      for (const auto& [impl, csvName] : kImpls) {
        // The CSV's name for the implementation goes into the lookup text and the internal one
        // into the key; they differ for "zeromq" and "zmq".
        keys[row.section + "," + row.label + "," + csvName] = keyFor(row, impl);
      }
    }
  }
  for (const Extra& e : kExtra) keys[std::string(e.section) + "," + e.label + "," + e.impl] = e.key;
  return keys;
}

// How the summary names a CSV line: the section where the label alone does not say it.
std::string figureName(const std::string& section, const std::string& label) {
  if (section == "oneway") return "one-way, " + label;
  // The prefix takes in both "rtt_median" and "rtt_p99", whose labels name just the statistic.
  if (section.rfind("rtt", 0) == 0) return "round trip, " + label;
  if (section == "rr") return "one Comm posting, " + label;
  return label;
}

struct Listed {
  // One line of the summary's table of figures. The vector keeps the order in which figures were
  // first met over the rounds, which a map sorted by key would lose.
  std::string key, name, impl, unit;
};

// Reads one round's CSV into figures under the keys a run uses, and adds the figures not met
// before to listed. Call it once for each round with the same vector.
Figures readRound(const std::string& path, const std::map<std::string, std::string>& keys,
                  std::vector<Listed>& listed) {
  std::ifstream in(path);
  if (!in) fail("cannot read " + path);
  Figures figures;
  std::string line;
  while (std::getline(in, line)) {
    // Skips blank lines, the "#" heading with date and machine, and the line of column names.
    if (line.empty() || line[0] == '#' || line.rfind("section,", 0) == 0) continue;
    const std::vector<std::string> f = csvFields(line);
    // Nine is the number of columns writeCsv() writes. A line of another shape ends the run, so
    // that a wrong file isn't summarized in part.
    if (f.size() != 9) {
      std::string why = path;
      why += ": not a line of the benchmark's CSV: ";
      fail(why + line);
    }
    // Fields 0, 1 and 3 are the section, the label and the implementation; field 2 is the chart
    // position, which isn't needed to find the key.
    const auto it = keys.find(f[0] + "," + f[1] + "," + f[3]);
    if (it == keys.end()) continue;  // a figure this version does not show
    Figure& figure = figures[it->second];
    figure.unit = f[4];
    figure.median = std::stod(f[5]);
    figure.min = std::stod(f[6]);
    figure.max = std::stod(f[7]);
    figure.repeats = std::stoi(f[8]);
    // Without this test a figure would get one line for each round that holds it.
    const bool known = std::any_of(listed.begin(), listed.end(),
                                   [&](const Listed& l) { return l.key == it->second; });
    if (!known) listed.push_back({it->second, figureName(f[0], f[1]), f[3], f[4]});
  }
  return figures;
}

// A ratio the tables print (no denominator: a figure held to a target), with its target.
struct Measure {
  std::string name;
  std::string numerator, denominator;
  // Decides the table as well: a measure with a comparison goes under "Targets", one without goes
  // under "Ratios".
  std::optional<Target::Compare> compare;
  double bound = 0;
};

// Turns a line of the secured or acknowledged table into up to two measures. The idle-peers line
// with TLS gives both: the ratio to plain without a target, and the memory itself held below 150.
void addAgainstPlain(std::vector<Measure>& list, const std::string& what,
                     const std::vector<AgainstPlain>& lines) {
  for (const AgainstPlain& l : lines) {
    if (!l.plain.empty()) {
      Measure m{what + "/plain, " + l.label, l.other, l.plain, std::nullopt, 0};
      if (l.bound > 0 && l.ratio) {
        m.compare = l.atLeast ? Target::AtLeast : Target::AtMost;
        m.bound = l.bound;
      }
      list.push_back(m);
    }
    // A bound on the figure itself can't hang on the ratio, so it becomes a separate measure
    // without a denominator.
    if (l.bound > 0 && !l.ratio) {
      list.push_back({what + ", " + l.label, l.other, "", Target::Below, l.bound});
    }
  }
}

// Collects what the summary judges or lists: first the ratios of ours from the main table, then
// the targets, then the two comparisons against plain. Whether a measure was really taken is
// settled later, round by round.
std::vector<Measure> measures() {
  std::vector<Measure> list;
  for (const auto& [heading, section] : rows(textSizes())) {
    for (const Row& row : section) {
      const std::string name = figureName(row.section, row.label);
      const bool file = row.section == "file";
      for (const auto& [impl, shown] :
           std::vector<std::pair<std::string, std::string>>{{"zmq", "ZeroMQ"},
                                                            {"raw", "raw"},
                                                            {"raw64k", "raw 64K"},
                                                            {"rawmem", "raw memory to memory"}}) {
        // Keeps out pairs that have no case: ZeroMQ for the file, and memory to memory for
        // anything but the file.
        if ((impl == "zmq" && file) || (impl == "rawmem" && !file)) continue;
        // The + is applied before the +=, so a temporary string gets the name of the other side
        // appended and name itself stays unchanged for the next turn.
        list.push_back(
            {name + ", ours/" += shown, keyFor(row, "ours"), keyFor(row, impl), std::nullopt, 0});
      }
    }
  }
  for (const Target& t : targets()) {
    // A target on a ratio already in the list is attached to that entry, so the ratio appears
    // once, under "Targets". The keys are compared and not the names, which are worded
    // differently.
    auto same = std::find_if(list.begin(), list.end(), [&](const Measure& m) {
      return m.numerator == t.numerator && m.denominator == t.denominator;
    });
    if (same == list.end()) {
      // The target column gives the bound that ends the text.
      const size_t bound = t.text.find_last_of("<>");
      // Cuts at the blank before the comparison sign: "100 senders: memory per connection < 100
      // KiB" becomes "100 senders: memory per connection".
      list.push_back({t.text.substr(0, t.text.rfind(' ', bound)), t.numerator, t.denominator,
                      std::nullopt, 0});
      // The push_back may have moved the elements, so the iterator has to be taken afresh before
      // it is used.
      same = std::prev(list.end());
    }
    same->compare = t.compare;
    same->bound = t.bound;
  }
  addAgainstPlain(list, "secured", securedLines());
  addAgainstPlain(list, "acknowledged", acknowledgedLines());
  return list;
}

// %g drops trailing zeros: a bound of 0.80 gives "≥ 0.8" and 100 gives "< 100".
std::string ruleText(Target::Compare compare, double bound) {
  char text[32];
  std::snprintf(text, sizeof text, "%s %g",
                compare == Target::AtLeast  ? "≥"
                : compare == Target::AtMost ? "≤"
                                            : "<",
                bound);
  return text;
}

// The list {2} gives "round 2", and {1, 3} gives "rounds 1, 3".
std::string roundList(const std::vector<size_t>& rounds) {
  std::string text = rounds.size() == 1 ? "round" : "rounds";
  for (size_t i = 0; i < rounds.size(); ++i) {
    text += (i == 0 ? " " : ", ") + std::to_string(rounds[i]);
  }
  return text;
}

// A quantity over the rounds: its median and spread, and which rounds lack it.
struct OverRounds {
  // Runs parallel to present: values[i] was measured in round present[i]. targetColumns() relies
  // on this to name the rounds that missed.
  std::vector<double> values;
  std::vector<size_t> present, absent;  // round numbers, from 1

  // This and the two below need at least one value; for an empty vector the iterators of the other
  // two would point at nothing. Callers have to rule that out first.
  double middle() const { return median(values); }
  double lowest() const { return *std::min_element(values.begin(), values.end()); }
  double highest() const { return *std::max_element(values.begin(), values.end()); }
};

// Applies a function giving an optional number to every round. If the second of three rounds has
// no value, there are two values, present is {1, 3} and absent is {2}.
template <typename Of>
OverRounds overRounds(const std::vector<Figures>& rounds, Of of) {
  OverRounds o;
  for (size_t k = 0; k < rounds.size(); ++k) {
    const std::optional<double> v = of(rounds[k]);
    if (v) {
      o.values.push_back(*v);
      o.present.push_back(k + 1);
    } else {
      o.absent.push_back(k + 1);
    }
  }
  return o;
}

// An empty unit means a ratio, shown with two decimals as in "0.95–1.10"; a figure is written the
// way the main table does it.
std::string spread(const OverRounds& o, const std::string& unit) {
  const auto text = [&](double v) {
    if (unit.empty()) {
      char t[32];
      std::snprintf(t, sizeof t, "%.2f", v);
      return std::string(t);
    }
    return formatValue(v, unit);
  };
  return text(o.lowest()) + "–" + text(o.highest());
}

std::string machine() {
  utsname names{};
  ::uname(&names);
  return std::string(names.sysname) + ' ' + names.release + ' ' + names.machine + ", " +
         cpuModel() + ", " + std::to_string(processors()) + " processors";
}

// The load, commit and options are what the command line stated; only the machine and the date are
// found out here, when the summary is written.
std::string summaryHeader(const SummaryOptions& o) {
  char date[64];
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  ::localtime_r(&now, &local);
  std::strftime(date, sizeof date, "%Y-%m-%d %H:%M %Z", &local);
  std::ostringstream out;
  out << "# Benchmark summary: " << o.rounds.size() << (o.rounds.size() == 1 ? " round" : " rounds")
      << ", " << (o.loadLoops > 0 ? "loaded" : "quiet") << "\n\n";
  out << "- Machine: " << machine() << "\n";
  out << "- Date: " << date << "\n";
  if (o.loadLoops > 0) {
    out << "- Load: loaded, " << o.loadLoops << " busy loops at nice 19 (one a processor)\n";
  } else {
    out << "- Load: quiet (no load started by the benchmark)\n";
  }
  out << "- Commit: " << o.commit << "\n";
  out << "- Options: " << (o.passed.empty() ? "none" : o.passed) << "\n";
  out << "- Rounds:";
  for (size_t k = 0; k < o.rounds.size(); ++k) out << (k == 0 ? " " : ", ") << o.rounds[k];
  out << " (each round's table beside its CSV, as .txt)\n\n";
  out << "Each figure is the median of the rounds' figures (each the median of its repeats), "
         "with the lowest and highest. A ratio is taken within each round, whose competitors ran "
         "back to back, then its median over the rounds; a target is met or missed on that "
         "median.\n";
  return out.str();
}

// A target's columns: its bound, met or missed on the median, and the rounds that missed it.
std::string targetColumns(const Measure& m, const OverRounds& o, const std::string& unit) {
  // Each round is judged by itself here, so a target met on the median still shows the rounds that
  // fell short.
  std::vector<size_t> missed;
  for (size_t i = 0; i < o.values.size(); ++i) {
    if (!meets(o.values[i], *m.compare, m.bound)) missed.push_back(o.present[i]);
  }
  // Begins with a blank and no bar, because the caller has just closed the column before.
  std::string text = ' ' + ruleText(*m.compare, m.bound);
  if (!unit.empty()) text.append(" ").append(unit);
  text += meets(o.middle(), *m.compare, m.bound) ? " | met |" : " | **missed** |";
  if (!missed.empty()) text.append(" missed in ").append(roundList(missed));
  // The caller appends "not measured in ..." to the same column, and the semicolon parts the two
  // remarks.
  if (!missed.empty() && !o.absent.empty()) text += ';';
  return text;
}

// Table lines for the measures with targets, or for those without; false when none was measured.
bool summarizeMeasures(std::ostream& out, const std::vector<Figures>& rounds,
                       const std::vector<Measure>& list, bool withTargets) {
  bool any = false;
  for (const Measure& m : list) {
    if (m.compare.has_value() != withTargets) continue;
    const OverRounds o = overRounds(
        rounds, [&](const Figures& f) { return measured(f, m.numerator, m.denominator); });
    // Nothing is printed for a measure that no round has, which also keeps middle() and spread()
    // from an empty list.
    if (o.values.empty()) continue;
    any = true;
    std::string unit;
    // A ratio has no unit. For a single figure the unit comes from the first round that has it;
    // round numbers start at 1, hence the minus 1, and at() finds the key because that round gave
    // a value.
    if (m.denominator.empty()) unit = rounds[o.present.front() - 1].at(m.numerator).unit;
    // Dividing by 1.0 is a way to get the ratio's two-decimal format.
    const std::string middle =
        unit.empty() ? formatRatio(o.middle(), 1.0) : formatValue(o.middle(), unit);
    out << "| " << m.name << " | " << middle << " | " << spread(o, unit) << " |";
    if (withTargets) out << targetColumns(m, o, unit);
    if (!o.absent.empty()) out << " not measured in " << roundList(o.absent);
    out << " |\n";
  }
  return any;
}

int summarize(const SummaryOptions& options) {
  if (options.rounds.empty()) fail("--summary wants at least one --round CSV");
  const auto keys = csvKeys();
  std::vector<Listed> listed;
  std::vector<Figures> rounds;
  // All rounds are read before the output file is opened, so an unreadable CSV doesn't cost an
  // earlier summary.
  for (const auto& path : options.rounds) rounds.push_back(readRound(path, keys, listed));

  std::ostringstream out;
  out << summaryHeader(options);
  const std::vector<Measure> list = measures();
  out << "\n## Targets\n\n| held to it | median | min–max | target | on the median | rounds |\n"
      << "|---|---:|---:|---|---|---|\n";
  if (!summarizeMeasures(out, rounds, list, true)) out << "| none measured | | | | | |\n";
  out << "\n## Figures\n\n| figure | impl | unit | median | min–max | rounds |\n"
      << "|---|---|---|---:|---:|---|\n";
  for (const Listed& l : listed) {
    // A figure is in listed because some round had it, so there is at least one value here.
    const OverRounds o = overRounds(rounds, [&](const Figures& f) { return value(f, l.key); });
    out << "| " << l.name << " | " << l.impl << " | " << l.unit << " | "
        << formatValue(o.middle(), l.unit) << " | " << spread(o, l.unit) << " | "
        << (o.absent.empty() ? "" : "not measured in " + roundList(o.absent)) << " |\n";
  }
  out << "\n## Ratios\n\nOurs divided by the other; for us, KiB and threads lower is better.\n\n"
      << "| ratio | median | min–max | rounds |\n|---|---:|---:|---|\n";
  if (!summarizeMeasures(out, rounds, list, false)) out << "| none measured | | | |\n";

  // The text was built in memory first, so the terminal and the file get exactly the same.
  std::fputs(out.str().c_str(), stdout);
  std::ofstream file(options.path, std::ios::trunc);
  file << out.str();
  if (!file) fail("cannot write " + options.path);
  std::printf("\nSummary: %s\n", options.path.c_str());
  return 0;
}

int drive(const Options& options) {
  // A case registered under this name shows that ZeroMQ support is built in; the job list and the
  // tables' wording follow from it.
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
  // The labels and chart positions in rows() say 55 bytes as fixed text, so texts of another
  // length would be reported under a wrong size.
  if (benchText(0).size() != 55 || answer != 55) fail("the demo messages are not 55 bytes");
  if (!withZmq) std::printf("ZeroMQ: not built in (libzmq missing); its columns stay empty\n");
  // Sends out the buffered heading now, so it comes before the progress lines and anything the
  // children print.
  std::fflush(stdout);

  std::filesystem::create_directories(options.workDir);
  Figures figures;
  const std::vector<Job> list = jobs(withZmq);
  bool ok = true;
  size_t index = 0;
  const Clock::time_point began = Clock::now();
  for (const Job& job : list) {
    // Counted before the filter, so the number in the progress line is the place in the full list
    // even with --only.
    ++index;
    if (!options.only.empty() && jobText(job).find(options.only) == std::string::npos) continue;
    const Clock::time_point start = Clock::now();
    std::vector<std::string> notes;
    ok = runJob(job, options, figures, notes);
    std::fprintf(stderr, "[%2zu/%zu] %-24s %5.1f s%s\n", index, list.size(), jobText(job).c_str(),
                 secondsBetween(start, Clock::now()), ok ? "" : "  FAILED");
    for (const auto& note : notes) std::fprintf(stderr, "        %s\n", note.c_str());
    // The first failure ends the run, but the tables and the CSV are still produced from the
    // figures so far, and the exit status becomes 1.
    if (!ok) break;
  }
  for (size_t payload : kPayloads) {
    // The case ran in another process, so this makes sure it sent texts as long as those printed
    // at the start. The summary relies on it too, since it rebuilds the labels from benchText().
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

// The child's side of runJob(). An unknown name gives status 2, which the driver reports as a
// failed case.
int runCase(const std::string& name, const Args& args, const Options& options) {
  const auto it = cases().find(name);
  if (it == cases().end()) {
    std::fprintf(stderr, "no case \"%s\"\n", name.c_str());
    return 2;
  }
  disarmDeadline();  // starts the watchdog before any baseline is taken
  std::filesystem::create_directories(options.workDir);
  // The case gets its own arguments and the working directory, which has to exist by now.
  it->second(args, options.workDir);
  disarmDeadline();
  return 0;
}

}  // namespace
}  // namespace Bench

namespace Bench {
namespace {

// Doesn't return, so callers can use the number right after their check.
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
  // The limit is tested before the cast: 3000000000 is refused rather than turned into another
  // number.
  if (!n || *n > static_cast<uint64_t>(std::numeric_limits<int>::max())) badNumber(flag, text);
  return static_cast<int>(*n);
}

}  // namespace
}  // namespace Bench

// Flags are handled in the order given, and the mode follows from them: --case runs one case at
// once, --summary is acted on after all flags are read, and otherwise the driver runs. With
// SIGPIPE ignored, writing to a closed connection returns an error instead of ending the process.
int main(int argc, char** argv) {
  using namespace Bench;
  ::signal(SIGPIPE, SIG_IGN);
  Options options;
  SummaryOptions summary;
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
    } else if (arg == "--summary") {
      summary.path = flags.value();
    } else if (arg == "--round") {
      summary.rounds.push_back(flags.value());
    } else if (arg == "--loaded") {
      summary.loadLoops = smallNumber(arg, flags.value());
    } else if (arg == "--commit") {
      summary.commit = flags.value();
    } else if (arg == "--passed") {
      summary.passed = flags.value();
    } else if (arg == "--target") {
      const std::string text = flags.value();
      const auto seconds = BenchCommon::decimalNumber(text);
      if (!seconds) badNumber(arg, text);
      settings().targetSeconds = *seconds;
    } else if (arg == "--repeats") {
      // Zero is raised to 1, since a median needs at least one repeat.
      settings().repeats = std::max(1, smallNumber(arg, flags.value()));
    } else if (arg == "--result-fd") {
      settings().resultFd = smallNumber(arg, flags.value());
    } else if (arg == "--case") {
      // Asked first so that the message names the case; value() alone would end in the reader's
      // general one.
      if (!flags.hasValue()) fail("missing case name");
      const std::string name = flags.value();
      // Everything after the name belongs to the case, so the options have to come before --case
      // to take effect.
      return runCase(name, flags.rest(), options);
    } else {
      std::fprintf(stderr, "unknown argument %s\n", arg.c_str());
      return 2;
    }
  }
  if (!summary.path.empty()) return summarize(summary);
  return drive(options);
}
