/*
 * Exercises the log file sink by what it leaves on disk: tests build a sink in a temporary folder,
 * log lines, then read the log and its archives back as parsed text. The fixture hands the sink
 * clocks moved by hand: the wall clock decides file names and time stamps, the steady clock the
 * one-minute wait before a failed open or rollover is tried again. A configure step sets the
 * limits before the first file is opened, and the rollover callback counts into the fixture, which
 * tells the tests that a new file has begun. Checks of process-wide state run in a forked child.
 */
#include "foundation/log/trace.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <limits>
#include <map>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "foundation/log/console_logger.h"
#include "foundation/text/size_time_text.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace qxlogger {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using std::chrono::system_clock;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// The line that opens and closes the banner, so one banner in a file counts as two of these.
const std::string kDashes(103, '-');
// 2024/05/01 08:15:12.345 UTC.
const system_clock::time_point kStart = system_clock::time_point(1714551312s) + 345ms;

// Clocks the test moves by hand.
class FakeClocks {
 public:
  // The closures read this object at call time, so a sink sees a later SetWall or AdvanceSteady at
  // once. They hold a bare `this`: the clocks must outlive the sink that was given them.
  TraceClocks Get() {
    TraceClocks clocks;
    clocks.wall = [this] { return system_clock::time_point(system_clock::duration(wall_.load())); };
    clocks.steady = [this] {
      return std::chrono::steady_clock::time_point(std::chrono::nanoseconds(steady_.load()));
    };
    return clocks;
  }
  void SetWall(system_clock::time_point time) { wall_ = time.time_since_epoch().count(); }
  void AdvanceSteady(std::chrono::nanoseconds step) { steady_ += step.count(); }

 private:
  // Both counts are atomic because a sink may read the clocks from several writer threads. The
  // wall count is in ticks of system_clock's own duration, the steady one in nanoseconds.
  std::atomic<system_clock::rep> wall_{kStart.time_since_epoch().count()};
  std::atomic<std::int64_t> steady_{std::chrono::nanoseconds(1h).count()};
};

// Formats in the time zone of the running process, as the expected names and stamps must. strftime
// returns the number of characters written, which becomes the string's length; a result that does
// not fit in the 64 bytes gives an empty string.
std::string LocalTime(system_clock::time_point time, const char* pattern) {
  const std::time_t seconds = system_clock::to_time_t(time);
  std::tm tm{};
  ::localtime_r(&seconds, &tm);
  char buffer[64];
  return std::string(buffer, std::strftime(buffer, sizeof buffer, pattern, &tm));
}

// Whole seconds only: kStart and a moment 300 ms later give the same text, which is why archives
// made in one second need a number to tell them apart.
std::string FileTime(system_clock::time_point time) {
  return LocalTime(time, "%Y-%m-%d_%H-%M-%S");
}

// A missing file gives no lines rather than an error, and a last line without a line end is still
// returned. Tests that index into the result therefore check its size first where the file might
// be short.
std::vector<std::string> ReadLines(const fs::path& path) {
  std::vector<std::string> lines;
  std::ifstream in(path, std::ios::binary);
  for (std::string line; std::getline(in, line);) {
    lines.push_back(line);
  }
  return lines;
}

// One file line taken apart; `ok` is false for a line without the time and level prefix.
struct Line {
  // The ids keep their padding spaces, as in "  123", so that the column width can be checked;
  // std::stoi skips the spaces where the number is wanted.
  bool ok = false;
  std::string time;
  std::string milliseconds;
  std::string offset;
  int level = -1;
  std::string pid;
  std::string tid;
  std::string text;
};

// Takes "2024/05/01 08:15:12.345+0000[2-  123-  123] hi" apart into the time, "345", "+0000",
// level 2, the two padded ids and "hi". The whole line must match, so a line torn or run together
// at its start comes back with `ok` false.
Line Parse(const std::string& line) {
  static const std::regex kLine(
      R"(^(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2})\.(\d{3})([+-]\d{4})\[(\d)-( *\d+)-( *\d+)\] (.*)$)");
  std::smatch match;
  Line parsed;
  // The pattern accepts an id of any length, so the minimum width of 5 is tested here: 123 must be
  // written with two spaces before it, while a seven-digit id simply takes more room.
  if (!std::regex_match(line, match, kLine) || match[5].length() < 5 || match[6].length() < 5) {
    return parsed;
  }
  parsed = {true, match[1], match[2], match[3], std::stoi(match[4]), match[5], match[6], match[7]};
  return parsed;
}

// The texts of the lines; a line without prefix stands as it is.
std::vector<std::string> Texts(const fs::path& path) {
  std::vector<std::string> texts;
  for (const std::string& line : ReadLines(path)) {
    const Line parsed = Parse(line);
    texts.push_back(parsed.ok ? parsed.text : line);
  }
  return texts;
}

// Compares whole texts, not parts of them: "lost" does not count "lost as well".
int CountText(const std::vector<std::string>& texts, const std::string& text) {
  return static_cast<int>(std::count(texts.begin(), texts.end(), text));
}

// Where the banner starts: the first line of dashes.
std::size_t BannerStart(const std::vector<std::string>& texts) {
  // Without a line of dashes the result is texts.size(), which is how a test shows that a file has
  // no banner.
  return std::find(texts.begin(), texts.end(), kDashes) - texts.begin();
}

// The time is written out for kStart, so this text matches only a banner made while the wall clock
// still stands there. The size is in bytes: a limit of 1 MB shows as 1048576.
std::string BannerText(TL level, std::uint64_t max_file_size) {
  return fmt::format(
      "Logging started for process ID {} at 2024/05/01 08:15:12 UTC. Agent version is 1.67.82.1. TraceLevel={}, TraceMaxFileSize={}",
      ::getpid(), static_cast<int>(level), max_file_size);
}

// Lines of about `size` bytes each once prefixed, numbered so that their order can be checked.
std::string Filler(int number, std::size_t size = 1000) {
  // The number is padded to six digits, then x's fill the text up to exactly `size` characters;
  // the sink's prefix and the line end come on top. A test can rebuild the text from its number
  // alone and compare the whole line.
  std::string text = fmt::format("filler {:06} ", number);
  text.resize(size, 'x');
  return text;
}

// Owns what a sink refers to while it runs: the folder, the clocks and the rollover counter. The
// sinks are locals of the test bodies, so they are gone before these members are destroyed.
class TraceTest : public qxtest::TempDirTest {
 protected:
  // Only a path: the folder itself is left for the sink to make, unless a test puts files there
  // first.
  fs::path Folder() const { return dir_.path() / "logs"; }

  // The sink opens its file while it is being constructed, and the banner already shows the limits
  // that `configure` set. A limit meant for the first file therefore has to be set in this step,
  // not on the returned sink.
  std::unique_ptr<Trace> MakeSink(int mode, std::function<void(Trace*)> configure = {}, TL level = TL::Info,
                                  const std::string& name = "quorvex_agent") {
    return std::make_unique<Trace>(name, level, Folder(), mode, std::move(configure), clocks_.Get());
  }

  // A configure step with a 1 MiB file limit, no low-space rule (whatever this machine's disk holds)
  // and a rollover counter.
  std::function<void(Trace*)> SmallFiles() {
    // The returned function captures the fixture, not a copy of the counter, so the count is
    // shared by the sinks a test makes one after another. A test that loops over cases sets it
    // back to 0 itself.
    return [this](Trace* sink) {
      sink->SetMaxFileSize(1);
      sink->SetFreeSpaceThreshold(0);
      sink->SetRolloverCallback([this] { ++rollovers_; });
    };
  }

  // Logs numbered filler lines until the sink has rolled over `count` more times; the number of the
  // first line of the new file is returned.
  int LogUntilRollover(Trace& sink, int count = 1) {
    // The target is relative to the rollovers so far, so the method can be called again on the
    // same sink. The cap of 100000 fillers ends the loop when a rollover never comes, and the
    // caller's checks then fail instead of the test hanging.
    const int target = rollovers_ + count;
    while (rollovers_ < target && next_filler_ < 100000) {
      sink.Log(TL::Info, Filler(next_filler_++));
    }
    // The message that starts a rollover is written to the new file after the callback. If
    // Filler(1040) brings it about, next_filler_ is 1041 by then and 1040 is returned; 1039 is the
    // last filler of the archive.
    return next_filler_ - 1;
  }

  FakeClocks clocks_;
  // Atomic because the callback runs inside Log, on whichever thread started the rollover.
  std::atomic<int> rollovers_{0};
  int next_filler_ = 0;
};

// Mode 1 gives a fixed name, 2 adds the start time, 3 the time and the process id. Any other mode,
// here 0 and 7, still logs, under a name ending in "-unk".
TEST_F(TraceTest, NamesTheFileByNamingMode) {
  struct Case {
    int mode;
    std::string name;
  };
  const Case cases[] = {
      {1, "quorvex_agent.log"},
      {2, "quorvex_agent_" + FileTime(kStart) + ".log"},
      {3, fmt::format("quorvex_agent_{}_{}.log", FileTime(kStart), ::getpid())},
      {0, "quorvex_agent-unk.log"},
      {7, "quorvex_agent-unk.log"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode);
    // The sink of the previous case ended with its loop body, so its folder can go; the listing
    // below must hold the one file of this case.
    fs::remove_all(Folder());
    auto sink = MakeSink(c.mode);
    sink->Log(TL::Info, "hello");
    EXPECT_THAT(qxtest::FileNamesIn(Folder()), ElementsAre(c.name));
    const auto texts = Texts(Folder() / c.name);
    EXPECT_EQ(BannerStart(texts), 0u);
    EXPECT_EQ(texts.back(), "hello");
  }
}

// The sink's own lines bypass its level: they appear at levels 3 and 1 in a file whose sink
// accepts nothing below Critical.
TEST_F(TraceTest, NewFileStartsWithBannerAndRetentionLinesWhateverTheSinkLevel) {
  auto sink = MakeSink(
      1, [](Trace* s) { s->SetFreeSpaceThreshold(0); }, TL::Critical);
  // Dropped, so the file has seven lines: four of the banner, two on retention and the one
  // Critical message.
  sink->Log(TL::Error, "dropped below the sink level");
  sink->Log(TL::Critical, "written");

  const auto lines = ReadLines(Folder() / "quorvex_agent.log");
  ASSERT_EQ(lines.size(), 7u);
  std::vector<Line> parsed;
  for (const auto& line : lines) {
    parsed.push_back(Parse(line));
    ASSERT_TRUE(parsed.back().ok) << line;
  }
  EXPECT_EQ(parsed[0].text, kDashes);
  // The configure step sets no file size here, so the banner shows the default of 5 * 1024 * 1024
  // bytes.
  EXPECT_EQ(parsed[1].text, BannerText(TL::Critical, 5242880));
  EXPECT_THAT(
      parsed[2].text,
      ::testing::MatchesRegex(
          "Space info on " + Folder().string() +
          ": capacity [0-9.]+ [KMGTPE]B \\([0-9]+\\), free [0-9.]+ [KMGTPE]?B( |ytes )\\([0-9]+\\), available [0-9.]+ [KMGTPE]?B( |ytes )\\([0-9]+\\)"));
  EXPECT_EQ(parsed[3].text, kDashes);
  EXPECT_EQ(
      parsed[4].text,
      "Thresholds: max_archive_count: 50. max_archive_total_size: 100 MB (104857600), max_free_space_threshold: 0 bytes (0), max_archive_count_low_space: 2");
  EXPECT_EQ(parsed[5].text, "Archived files count: 0. Size: 0 bytes (0)");
  EXPECT_EQ(parsed[6].text, "written");
  // Levels in file order: the banner's four lines, the two retention lines, then the message with
  // its own level.
  const std::vector<int> levels = {3, 3, 3, 3, 1, 1, 5};
  for (std::size_t i = 0; i < levels.size(); ++i) {
    EXPECT_EQ(parsed[i].level, levels[i]) << lines[i];
  }
}

// The level is inclusive: a message at the sink's own level is written, one below it is not.
TEST_F(TraceTest, DropsMessagesBelowItsLevel) {
  auto sink = MakeSink(1, {}, TL::Info);
  EXPECT_EQ(sink->GetLevel(), TL::Info);
  sink->Log(TL::Debug, "debug line");
  sink->Log(TL::Info, "info line");
  const auto texts = Texts(Folder() / "quorvex_agent.log");
  EXPECT_EQ(CountText(texts, "debug line"), 0);
  EXPECT_EQ(texts.back(), "info line");
}

TEST_F(TraceTest, WritesTextAsItIsUpToANulCharacter) {
  auto sink = MakeSink(1);
  // The text is data, not a format string: were it formatted, "{}" would ask for an argument and
  // "{{" would shrink to one brace.
  sink->Log(TL::Info, "braces {} stay {{");
  sink->Log(TL::Info, "first\nsecond");
  // The length is given because a string built from the literal alone would end at the NUL: 6
  // characters, the NUL and 5 more make 12.
  sink->Log(TL::Info, std::string("before\0after", 12));
  const auto lines = ReadLines(Folder() / "quorvex_agent.log");
  // Three messages make four lines, since the second holds a line break. What follows the break
  // has no prefix of its own, so tail[2] is compared raw.
  ASSERT_GE(lines.size(), 4u);
  const std::vector<std::string> tail(lines.end() - 4, lines.end());
  EXPECT_EQ(Parse(tail[0]).text, "braces {} stay {{");
  EXPECT_EQ(Parse(tail[1]).text, "first");
  EXPECT_EQ(tail[2], "second");
  EXPECT_EQ(Parse(tail[3]).text, "before");
}

// The exact line in several time zones: each case runs in a child process with its own TZ.
TEST_F(TraceTest, LineCarriesLocalTimeMillisecondsOffsetLevelAndIds) {
  struct Case {
    const char* tz;
    const char* local_time;
    const char* offset;
    // Counts seconds west of UTC, so zones east of it are negative: 5 h 30 min east is -(5 * 3600
    // + 30 * 60) = -19800.
    long seconds_west;
  };
  // In a POSIX TZ string the sign is the reverse of the printed offset: "IST-5:30" lies east and
  // prints +0530. "ABC0:30" is the case where the hour is zero and the minus must still appear, as
  // -0030.
  const Case cases[] = {
      {"UTC0", "2024/05/01 08:15:12", "+0000", 0},
      {"IST-5:30", "2024/05/01 13:45:12", "+0530", -19800},
      {"NST3:30", "2024/05/01 04:45:12", "-0330", 12600},
      {"EET-2", "2024/05/01 10:15:12", "+0200", -7200},
      {"ABC0:30", "2024/05/01 07:45:12", "-0030", 1800},
      {"NPT-5:45", "2024/05/01 14:00:12", "+0545", -20700},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.tz);
    fs::remove_all(Folder());
    // The child's TZ change leaves the parent's zone alone. Its exit code tells what failed, 3 for
    // the ids and 4 for the offset. std::_Exit runs no destructors, so the line the parent reads
    // next must have reached the file by the time Log returned.
    EXPECT_EXIT(
        {
          ::setenv("TZ", c.tz, 1);
          ::tzset();
          Trace sink("quorvex_agent", TL::Info, Folder(), 1, {}, clocks_.Get());
          sink.Log(TL::Warning, fmt::format("ids {} {}", ::getpid(), ::gettid()));
          const bool ids_agree = Trace::GetProcessId() == ::getpid() && Trace::GetThreadId() == ::gettid();
          std::_Exit(!ids_agree ? 3 : Trace::GetUtcOffsetWestSeconds() != c.seconds_west ? 4 : 0);
        },
        ::testing::ExitedWithCode(0), "");
    const auto lines = ReadLines(Folder() / "quorvex_agent.log");
    ASSERT_FALSE(lines.empty());
    int pid = 0;
    int tid = 0;
    // The ids belong to the child and the parent does not know them, so they are read from the
    // message and then expected in the prefix too.
    ASSERT_EQ(std::sscanf(Parse(lines.back()).text.c_str(), "ids %d %d", &pid, &tid), 2) << lines.back();
    EXPECT_EQ(lines.back(),
              fmt::format("{}.345{}[2-{:5}-{:5}] ids {} {}", c.local_time, c.offset, pid, tid, pid, tid));
  }
}

TEST_F(TraceTest, AppendsBannerToAnExistingFileAtStartUp) {
  fs::create_directories(Folder());
  // Far below the 1 MiB limit, so the sink keeps the file and writes its banner after the old
  // line. The same content above the limit would be moved aside, as the next test shows.
  dir_.Write("logs/quorvex_agent.log", "line of an earlier run\n");
  auto sink = MakeSink(1, SmallFiles());
  const auto texts = Texts(Folder() / "quorvex_agent.log");
  ASSERT_GE(texts.size(), 2u);
  EXPECT_EQ(texts[0], "line of an earlier run");
  EXPECT_EQ(texts[1], kDashes);
  EXPECT_EQ(rollovers_, 0);
  EXPECT_THAT(qxtest::FileNamesIn(Folder()), ElementsAre("quorvex_agent.log"));
}

TEST_F(TraceTest, ArchivesAnExistingFileThatIsAlreadyTooLarge) {
  fs::create_directories(Folder());
  std::string earlier;
  // 3 << 19 is 1572864 bytes, one and a half times the limit. Filler lines of 1001 bytes pass it
  // after 1572 of them.
  for (int i = 0; earlier.size() < (3u << 19); ++i) {
    earlier += Filler(i) + "\n";
  }
  // The log of an earlier run, of the mode the sink gave it: its archive is the agent's to count.
  fs::permissions(dir_.Write("logs/quorvex_agent.log", earlier),
                  fs::perms::owner_read | fs::perms::owner_write);

  // No line is logged in this test: the size of the file found at start-up is enough to start the
  // rollover.
  auto sink = MakeSink(1, SmallFiles());

  const std::string archive = "quorvex_agent_" + FileTime(kStart) + ".log.archive";
  EXPECT_THAT(qxtest::FileNamesIn(Folder()), ::testing::UnorderedElementsAre(archive, "quorvex_agent.log"));
  const auto archived = Texts(Folder() / archive);
  EXPECT_EQ(BannerStart(archived), archived.size()) << "the archived file gets no banner";
  EXPECT_EQ(archived.back(), "[ROLLOVER-BEGIN]");
  // The earlier content must be an untouched prefix of the archive; only the begin marker is added
  // behind it.
  EXPECT_EQ(qxtest::ReadFile(Folder() / archive).substr(0, earlier.size()), earlier);

  const auto texts = Texts(Folder() / "quorvex_agent.log");
  ASSERT_GE(texts.size(), 4u);
  EXPECT_EQ(texts[0], "[ROLLOVER-END]");
  EXPECT_EQ(texts[1], kDashes);
  EXPECT_EQ(texts[2], BannerText(TL::Info, 1048576));
  // The size in the retention line is that of the finished archive, begin marker included.
  EXPECT_EQ(CountText(texts, "Archived files count: 1. Size: " +
                                 qxagent::FormatSize(fs::file_size(Folder() / archive))),
            1);
  EXPECT_EQ(rollovers_, 1);
}

TEST_F(TraceTest, RolloverFinishesTheArchiveAndTheNewFileBeforeTheCallback) {
  const fs::path archive = Folder() / ("quorvex_agent_" + FileTime(kStart) + ".log.archive");
  const fs::path current = Folder() / "quorvex_agent.log";
  std::vector<std::string> archive_at_callback;
  std::vector<std::string> current_at_callback;
  // The callback writes into locals by reference. They are declared before the sink, so they are
  // still there for as long as it can call back.
  auto sink = MakeSink(1, [&](Trace* s) {
    // SmallFiles sets a callback too, and the one set next takes its place. That is why this one
    // has to count rollovers_ itself: LogUntilRollover would otherwise run to its cap.
    SmallFiles()(s);
    s->SetRolloverCallback([&] {
      ++rollovers_;
      archive_at_callback = Texts(archive);
      current_at_callback = Texts(current);
    });
  });

  const int first_in_new_file = LogUntilRollover(*sink);

  const auto archived = Texts(archive);
  EXPECT_GT(fs::file_size(archive), 1u << 20);
  ASSERT_GE(archived.size(), 2u);
  EXPECT_EQ(archived.back(), "[ROLLOVER-BEGIN]");
  EXPECT_EQ(archived[archived.size() - 2], Filler(first_in_new_file - 1));
  // Equal to the archive as it is at the end, so nothing was added to it after the callback.
  EXPECT_EQ(archive_at_callback, archived);

  const auto texts = Texts(current);
  // One end marker, four banner lines, five on retention and the message that started the
  // rollover.
  ASSERT_EQ(texts.size(), 11u);
  EXPECT_EQ(texts[0], "[ROLLOVER-END]");
  EXPECT_EQ(texts[1], kDashes);
  EXPECT_EQ(texts[2], BannerText(TL::Info, 1048576));
  EXPECT_EQ(texts[4], kDashes);
  EXPECT_THAT(texts[5], ::testing::StartsWith("Thresholds: "));
  EXPECT_EQ(texts[6], "Found old log file " + archive.filename().string() +
                          ". Size: " + qxagent::FormatSize(fs::file_size(archive)));
  EXPECT_THAT(texts[7], ::testing::StartsWith("File " + archive.string() + ", size "));
  EXPECT_THAT(texts[8], ::testing::StartsWith("Archived files count: 1. Size: "));
  EXPECT_THAT(texts[9], ::testing::StartsWith("File " + archive.filename().string() + ", size "));
  EXPECT_EQ(texts[10], Filler(first_in_new_file));
  // The callback saw the new file with every line but the message that started the rollover.
  EXPECT_EQ(current_at_callback, std::vector<std::string>(texts.begin(), texts.end() - 1));
  EXPECT_EQ(rollovers_, 1);
}

// Another program's ".archive" in the logs folder is neither counted nor deleted by the retention, and is
// named once, in the file open when the sink first saw it; the sink's own archives are kept to the count.
TEST_F(TraceTest, RetentionLeavesAnotherProgramsArchiveAndNamesItOnce) {
  dir_.Write("logs/x.archive", "another program's");
  // The count is set after SmallFiles, which leaves it at its default.
  auto sink = MakeSink(1, [this](Trace* s) {
    SmallFiles()(s);
    s->SetMaxArchiveCount(2);
  });
  const std::string line =
      "File " + (Folder() / "x.archive").string() + " was not made by the agent; it is left";
  const auto count_in = [&line](const fs::path& file) {
    const auto texts = Texts(file);
    return std::count(texts.begin(), texts.end(), line);
  };
  EXPECT_EQ(count_in(Folder() / "quorvex_agent.log"), 1);

  // Three rollovers make three archives of the sink's own, one more than the limit. Two must be
  // left: if the foreign file took a place in the count, only one would be.
  LogUntilRollover(*sink, 3);
  EXPECT_EQ(qxtest::ReadFile(Folder() / "x.archive"), "another program's");
  int own = 0;
  for (const std::string& name : qxtest::FileNamesIn(Folder())) {
    own += name != "x.archive" && name.ends_with(".archive") ? 1 : 0;
  }
  EXPECT_EQ(own, 2);
  // The current file was begun by the third rollover, after the foreign file had been named in the
  // first one, so the line is not repeated here.
  EXPECT_EQ(count_in(Folder() / "quorvex_agent.log"), 0);
}

// A link of someone else's at the name a rollover would take, even one that leads nowhere, is not replaced:
// the archive takes the next name.
TEST_F(TraceTest, AnArchiveNeverTakesThePlaceOfALinkAtItsName) {
  const std::string base = "quorvex_agent_" + FileTime(kStart) + ".log";
  fs::create_directories(Folder());
  // The link leads nowhere, so a check that follows links would find the name free. The checks
  // below use symlink_status, which looks at the link itself.
  fs::create_symlink(Folder() / "nowhere", Folder() / (base + ".archive"));
  auto sink = MakeSink(1, SmallFiles());
  LogUntilRollover(*sink, 1);
  EXPECT_EQ(fs::read_symlink(Folder() / (base + ".archive")), Folder() / "nowhere");
  EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(Folder() / (base + ".1.archive"))));
  EXPECT_FALSE(fs::exists(fs::symlink_status(Folder() / "nowhere")));
}

// The wall clock is not moved, so all three rollovers want the same name: the first gets the plain
// one, the next two ".1" and ".2".
TEST_F(TraceTest, ArchiveNamesTakenInTheSameSecondGetANumber) {
  auto sink = MakeSink(1, SmallFiles());
  LogUntilRollover(*sink, 3);

  const std::string base = "quorvex_agent_" + FileTime(kStart) + ".log";
  // Listed in the order they were written, which the walk over the fillers below depends on.
  const std::vector<std::string> files = {base + ".archive", base + ".1.archive", base + ".2.archive",
                                          "quorvex_agent.log"};
  EXPECT_THAT(qxtest::FileNamesIn(Folder()), ::testing::UnorderedElementsAreArray(files));
  // The numbered fillers run on without a gap from one file to the next, in the order of the names.
  int expected = 0;
  for (std::size_t i = 0; i < files.size(); ++i) {
    SCOPED_TRACE(files[i]);
    const auto texts = Texts(Folder() / files[i]);
    // Markers stand where two files meet: the first file has no end marker at its top, and the
    // file still in use has no begin marker at its bottom.
    EXPECT_EQ(texts.front() == "[ROLLOVER-END]", i > 0);
    EXPECT_EQ(texts.back() == "[ROLLOVER-BEGIN]", i + 1 < files.size());
    for (const std::string& text : texts) {
      if (text.starts_with("filler ")) {
        EXPECT_EQ(text, Filler(expected));
        ++expected;
      }
    }
  }
  // next_filler_ is the number of fillers logged, so none is missing at the end either.
  EXPECT_EQ(expected, next_filler_);
}

// In these modes the log's name already holds its time, so the archive is that name with
// ".archive" added, whereas mode 1 puts the time into the archive's name.
TEST_F(TraceTest, TimedModesArchiveUnderTheirOwnNameAndNameTheNewFileForTheRollover) {
  const auto later = kStart + 75s;
  struct Case {
    int mode;
    std::string before;
    std::string after;
  };
  const Case cases[] = {
      {2, "quorvex_agent_" + FileTime(kStart) + ".log", "quorvex_agent_" + FileTime(later) + ".log"},
      {3, fmt::format("quorvex_agent_{}_{}.log", FileTime(kStart), ::getpid()),
       fmt::format("quorvex_agent_{}_{}.log", FileTime(later), ::getpid())},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode);
    fs::remove_all(Folder());
    clocks_.SetWall(kStart);
    rollovers_ = 0;
    auto sink = MakeSink(c.mode, SmallFiles());
    // Moved after the sink took its name and before the rollover: the archive must keep the old
    // time and only the new file may carry the later one.
    clocks_.SetWall(later);
    LogUntilRollover(*sink);
    EXPECT_THAT(qxtest::FileNamesIn(Folder()),
                ::testing::UnorderedElementsAre(c.before + ".archive", c.after));
    EXPECT_EQ(Texts(Folder() / (c.before + ".archive")).back(), "[ROLLOVER-BEGIN]");
    EXPECT_EQ(Texts(Folder() / c.after).front(), "[ROLLOVER-END]");
  }
}

// The limits are read back from the banner and the "Thresholds" line, so this also holds the sink
// to printing the values it took.
TEST_F(TraceTest, LimitSettersTakeMegabytesInSixtyFourBitsAndKeepDefaultsForBadValues) {
  constexpr std::int64_t kHuge = std::numeric_limits<std::int64_t>::max();
  struct Case {
    const char* name;
    std::int64_t file_mb;
    std::int64_t total_mb;
    std::int64_t threshold_mb;
    int count;
    int low_space_count;
    std::uint64_t file_bytes;
    std::string thresholds;
  };
  // A file size of zero or less keeps 5 MiB, while for the archive total and the free space 0 is a
  // real value and only -1 keeps the default. A count of -1 becomes 4294967295, the largest 32-bit
  // unsigned number. 4096 MB is 2^32 bytes, which 32 bits would turn into 0, and the largest input
  // stops at 2^64 - 1 instead of wrapping when multiplied.
  const Case cases[] = {
      {"zero and negative keep the defaults", 0, -1, -1, 50, 2, 5242880,
       "max_archive_count: 50. max_archive_total_size: 100 MB (104857600), max_free_space_threshold: 500 MB (524288000), max_archive_count_low_space: 2"},
      {"zero sizes for the archives, negative counts", -5, 0, 0, -1, 7, 5242880,
       "max_archive_count: 4294967295. max_archive_total_size: 0 bytes (0), max_free_space_threshold: 0 bytes (0), max_archive_count_low_space: 7"},
      {"4096 MB does not wrap in 32 bits", 4096, 4096, 4096, 3, 1, 4294967296,
       "max_archive_count: 3. max_archive_total_size: 4 GB (4294967296), max_free_space_threshold: 4 GB (4294967296), max_archive_count_low_space: 1"},
      {"the largest values saturate", kHuge, kHuge, kHuge, 0, 0, std::numeric_limits<std::uint64_t>::max(),
       "max_archive_count: 0. max_archive_total_size: 16 EB (18446744073709551615), max_free_space_threshold: 16 EB (18446744073709551615), max_archive_count_low_space: 0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(Folder());
    // Capturing the case by reference is enough: the step runs during construction, and the sink
    // ends within this pass of the loop.
    auto sink = MakeSink(1, [&c](Trace* s) {
      s->SetMaxFileSize(c.file_mb);
      s->SetMaxArchiveTotalSize(c.total_mb);
      s->SetFreeSpaceThreshold(c.threshold_mb);
      s->SetMaxArchiveCount(c.count);
      s->SetLowSpaceArchiveCount(c.low_space_count);
    });
    const auto texts = Texts(Folder() / "quorvex_agent.log");
    EXPECT_EQ(CountText(texts, BannerText(TL::Info, c.file_bytes)), 1);
    EXPECT_EQ(CountText(texts, "Thresholds: " + c.thresholds), 1);
  }
}

TEST_F(TraceTest, FolderThatCannotBeMadeDropsLinesAndIsTriedAgainAMinuteLater) {
  // A plain file in the middle of the path makes creating the folder fail, whatever rights the
  // test runs with.
  dir_.Write("blocker", "a file where the log folder should be");
  const fs::path folder = dir_.path() / "blocker" / "logs";
  std::unique_ptr<Trace> sink;
  ASSERT_NO_THROW(sink =
                      std::make_unique<Trace>("quorvex_agent", TL::Info, folder, 1, nullptr, clocks_.Get()));
  EXPECT_NO_THROW(sink->Log(TL::Info, "lost"));

  // The cause is gone, yet at 59 seconds nothing may be tried: the folder must still be missing
  // after the second message.
  fs::remove(dir_.path() / "blocker");
  clocks_.AdvanceSteady(59s);
  sink->Log(TL::Info, "lost as well");
  EXPECT_FALSE(fs::exists(folder));

  // This completes 60 seconds on the steady clock, and the next Log makes the folder and the file.
  // The wall clock has not moved, so the wait does not depend on it.
  clocks_.AdvanceSteady(1s);
  sink->Log(TL::Info, "kept");
  const auto texts = Texts(folder / "quorvex_agent.log");
  ASSERT_FALSE(texts.empty());
  EXPECT_EQ(texts.front(), kDashes) << "a first file has no rollover markers";
  EXPECT_EQ(texts.back(), "kept");
  // Lines logged without a file are dropped, not held back for the file that opens later.
  EXPECT_EQ(CountText(texts, "lost") + CountText(texts, "lost as well"), 0);
}

TEST_F(TraceTest, NewFileThatCannotBeOpenedKeepsTheOldOneInUseUntilARetrySucceeds) {
  auto sink = MakeSink(2, SmallFiles());
  const std::string first = "quorvex_agent_" + FileTime(kStart) + ".log";
  const auto later = kStart + 2s;
  clocks_.SetWall(later);
  const std::string second = "quorvex_agent_" + FileTime(later) + ".log";
  // A folder at the new file's name makes the open fail with EISDIR. Mode 2 is needed for this,
  // because there the new file's name differs from the old one's.
  fs::create_directory(Folder() / second);

  // The old name disappears once the file has been moved to its archive name, the step before the
  // open that fails. The loop cannot wait for rollovers_, since a failed rollover does not count.
  while (fs::exists(Folder() / first) && next_filler_ < 10000) {
    sink->Log(TL::Info, Filler(next_filler_++));
  }
  sink->Log(TL::Info, "after the failure");
  clocks_.AdvanceSteady(59s);
  sink->Log(TL::Info, "still in the old file");

  const fs::path archive = Folder() / (first + ".archive");
  auto texts = Texts(archive);
  ASSERT_GE(texts.size(), 4u);
  // The sink goes on writing through the file it still has open, which now bears the archive's
  // name. Hence the error, the filler that started the attempt and the two later lines all end up
  // in the archive.
  EXPECT_THAT(std::vector<std::string>(texts.end() - 4, texts.end()),
              ElementsAre(fmt::format("Can't open new log file: {}", EISDIR), Filler(next_filler_ - 1),
                          "after the failure", "still in the old file"));
  EXPECT_EQ(rollovers_, 0);

  fs::remove(Folder() / second);
  // With the 59 seconds above this makes a full minute, so the next line retries the open. The
  // begin marker now closes the archive, after the lines it gathered in the meantime.
  clocks_.AdvanceSteady(1s);
  sink->Log(TL::Info, "recovered");
  texts = Texts(archive);
  EXPECT_EQ(texts.back(), "[ROLLOVER-BEGIN]");
  EXPECT_EQ(texts[texts.size() - 2], "still in the old file");
  const auto new_texts = Texts(Folder() / second);
  EXPECT_EQ(new_texts.front(), "[ROLLOVER-END]");
  EXPECT_EQ(new_texts.back(), "recovered");
  EXPECT_THAT(qxtest::FileNamesIn(Folder()), ::testing::UnorderedElementsAre(first + ".archive", second));
  EXPECT_EQ(rollovers_, 1) << "the archive made by the failed rollover is announced";
}

TEST_F(TraceTest, FileThatCannotBeMovedAsideStopsRollingOverAndKeepsWriting) {
  // "<name>.log" fits in a file name, "<name>_<time>.log.archive" does not: every rename fails.
  const std::string name(240, 'n');
  // The name comes to 244 characters with ".log". As an archive it would take 240 + 1 + 19 + 4 + 8
  // = 272, beyond the 255 that Linux file systems commonly allow.
  const fs::path file = Folder() / (name + ".log");
  fs::create_directories(Folder());
  std::string earlier;
  while (earlier.size() < (3u << 19)) {
    earlier += Filler(0) + "\n";
  }
  dir_.Write(file.lexically_relative(dir_.path()), earlier);

  auto sink = MakeSink(1, SmallFiles(), TL::Info, name);
  auto texts = Texts(file);
  // One attempt at start-up: the begin marker is written, the move fails, and the same file is
  // taken up again with the end marker and one banner, which is two lines of dashes.
  EXPECT_EQ(CountText(texts, "[ROLLOVER-BEGIN]"), 1);
  EXPECT_EQ(CountText(texts, "[ROLLOVER-END]"), 1);
  EXPECT_EQ(CountText(texts, kDashes), 2);

  // The file is still over its limit, so without the wait each of these lines would start another
  // attempt and fill the log with markers and banners.
  for (int i = 0; i < 20; ++i) {
    sink->Log(TL::Info, fmt::format("line {}", i));
  }
  texts = Texts(file);
  EXPECT_EQ(CountText(texts, "[ROLLOVER-BEGIN]"), 1) << "no retry within the minute";
  EXPECT_EQ(texts.back(), "line 19");

  clocks_.AdvanceSteady(60s);
  sink->Log(TL::Info, "a minute later");
  texts = Texts(file);
  // The minute brings two more begin markers but only one more banner: four lines of dashes in
  // all.
  EXPECT_EQ(CountText(texts, "[ROLLOVER-BEGIN]"), 3) << "one try and one further rollover, then it stops";
  EXPECT_EQ(CountText(texts, kDashes), 4);
  EXPECT_EQ(texts.back(), "a minute later");
  EXPECT_THAT(qxtest::FileNamesIn(Folder()), ElementsAre(name + ".log"));
  // No archive was made, so there is nothing to announce to the callback.
  EXPECT_EQ(rollovers_, 0);
}

// Shows that writing and rolling over exclude each other: lines from four threads must arrive
// whole, once, and in each thread's own order, even when a rollover falls between them.
TEST_F(TraceTest, ConcurrentWritersLoseNoLineAcrossRollovers) {
  auto sink = MakeSink(1, SmallFiles());
  constexpr int kThreads = 4;
  // 6000 lines of 700 characters are 4.2 million bytes before prefixes, enough for the three
  // rollovers required below at 1 MiB a file.
  constexpr int kLines = 1500;
  constexpr std::size_t kTextSize = 700;
  // Each thread fills its lines with its own letter, 'a' for thread 0, 'b' for thread 1, so a line
  // mixed from two writers does not equal the expected text.
  const auto text = [](int thread, int line) {
    std::string value = fmt::format("thread {} line {:05} ", thread, line);
    value.resize(kTextSize, static_cast<char>('a' + thread));
    return value;
  };
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kLines; ++i) {
        sink->Log(TL::Info, text(t, i));
      }
    });
  }
  for (auto& thread : threads) {
    thread.join();
  }

  ASSERT_GE(rollovers_, 3);
  const std::string base = "quorvex_agent_" + FileTime(kStart) + ".log";
  std::vector<std::string> files = {base + ".archive"};
  // The wall clock stands still, so the names follow from the count alone: with 4 rollovers they
  // are the plain archive and numbers 1 to 3, in writing order.
  for (int i = 1; i < rollovers_; ++i) {
    files.push_back(fmt::format("{}.{}.archive", base, i));
  }
  files.push_back("quorvex_agent.log");
  ASSERT_THAT(qxtest::FileNamesIn(Folder()), ::testing::UnorderedElementsAreArray(files));

  // The next line number expected of each thread. It is kept across the files, so a line lost or
  // repeated at a rollover shows up as a wrong number.
  std::vector<int> next(kThreads, 0);
  for (std::size_t f = 0; f < files.size(); ++f) {
    SCOPED_TRACE(files[f]);
    const auto lines = ReadLines(Folder() / files[f]);
    const bool archive = f + 1 < files.size();
    if (archive) {
      // A file rolls over at the first size test past the limit; only lines that had passed their size
      // test before it can follow.
      EXPECT_GT(fs::file_size(Folder() / files[f]), 1u << 20);
      // One last line per thread may follow past the limit, each allowed 64 bytes for prefix and
      // line end, and the final 64 bytes leave room for the begin marker.
      EXPECT_LT(fs::file_size(Folder() / files[f]), (1u << 20) + kThreads * (kTextSize + 64) + 64);
    }
    for (std::size_t i = 0; i < lines.size(); ++i) {
      const Line line = Parse(lines[i]);
      ASSERT_TRUE(line.ok) << "torn line: " << lines[i];
      int thread = -1;
      int number = -1;
      // Markers, banner and retention lines do not match this pattern and are passed over; they
      // only had to parse.
      if (std::sscanf(line.text.c_str(), "thread %d line %d", &thread, &number) == 2) {
        ASSERT_TRUE(thread >= 0 && thread < kThreads);
        ASSERT_EQ(number, next[thread]) << "lost, repeated or misplaced line";
        ASSERT_EQ(line.text, text(thread, number));
        ++next[thread];
      }
    }
    EXPECT_EQ(Parse(lines.front()).text == "[ROLLOVER-END]", f > 0);
    EXPECT_EQ(Parse(lines.back()).text == "[ROLLOVER-BEGIN]", archive);
  }
  // Reading in order proves no gaps but not that the last lines came; the final counts do.
  EXPECT_EQ(next, std::vector<int>(kThreads, kLines));
}

// One message goes to both sinks, and each decides for itself: the Debug line reaches the console
// and not the file.
TEST_F(TraceTest, EachSinkOfARegistryAppliesItsOwnLevel) {
  GlobalLogger registry;
  auto file_sink = MakeSink(1, {}, TL::Info);
  std::ostringstream console_output;
  ConsoleLogger console_sink(TL::Debug, console_output);
  RegisterLogger(&registry, file_sink.get());
  RegisterLogger(&registry, &console_sink);
  EXPECT_EQ(GetGlobalLevel(&registry), 0);

  WriteToSinks(&registry, TL::Debug, "detail");
  WriteToSinks(&registry, TL::Info, "normal");

  const auto texts = Texts(Folder() / "quorvex_agent.log");
  EXPECT_EQ(CountText(texts, "detail"), 0);
  EXPECT_EQ(texts.back(), "normal");
  std::vector<std::string> console_lines;
  std::istringstream console_input(console_output.str());
  for (std::string line; std::getline(console_input, line);) {
    // Cuts the console's prefix, which ends at the first ']' and one space, to leave the bare
    // text.
    console_lines.push_back(line.substr(line.find(']') + 2));
  }
  EXPECT_THAT(console_lines, ElementsAre("detail", "normal"));
}

TEST_F(TraceTest, InstanceMakesOneSinkAndIgnoresLaterArguments) {
  // The instance belongs to the whole process, so it is made in a child and does not stay behind
  // for other tests. The child also checks that making it leaves the first registry slot empty.
  EXPECT_EXIT(
      {
        qxtest::EmptyProcessRegistryInChild();
        Trace* first = Trace::Instance("quorvex_agent", TL::Warning, Folder(), 1, nullptr);
        Trace* second = Trace::Instance("other", TL::Debug, dir_.path() / "other", 2, nullptr);
        const bool registered = GetGlobalLogger()->slots[0].load() != nullptr;
        std::_Exit(first == second && first->GetLevel() == TL::Warning && !registered ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
  // The second call's folder was not made, so its arguments had no effect on disk either.
  EXPECT_THAT(qxtest::FileNamesIn(dir_.path()), ElementsAre("logs"));
  EXPECT_THAT(qxtest::FileNamesIn(Folder()), ElementsAre("quorvex_agent.log"));
}

// A log whose file is refused (a link planted at its name) says so once on standard error, with the
// reason, and the agent goes on without a file; the link's target stays as it was. Control: a sink whose
// file opens says nothing there.
TEST_F(TraceTest, ALogFileThatIsRefusedIsNamedOnceOnStandardError) {
  fs::create_directories(Folder());
  const fs::path victim = dir_.Write("victim", "root's own\n");
  fs::create_symlink(victim, Folder() / "quorvex_agent.log");
  testing::internal::CaptureStderr();
  {
    // The sink lives in an inner block, so anything its destructor might print is captured as
    // well.
    const std::unique_ptr<Trace> sink = MakeSink(1);
    for (int i = 0; i < 3; ++i) {
      sink->Log(TL::Info, "a line");
      // An hour is well past the one-minute wait, so the later lines come when the open may be
      // tried again. The refusal must still be printed only once, which the exact comparison below
      // proves.
      clocks_.AdvanceSteady(1h);
    }
  }
  const std::string refused = testing::internal::GetCapturedStderr();
  EXPECT_EQ(refused, "Can't open log file " + (Folder() / "quorvex_agent.log").string() +
                         ": it is a symbolic link; the agent runs without a log file\n");
  EXPECT_EQ(qxtest::ReadFile(victim), "root's own\n");

  fs::remove(Folder() / "quorvex_agent.log");
  testing::internal::CaptureStderr();
  {
    const std::unique_ptr<Trace> sink = MakeSink(1);
    sink->Log(TL::Info, "a line");
  }
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  EXPECT_NE(qxtest::ReadFile(Folder() / "quorvex_agent.log").find("a line"), std::string::npos);
}

// The last line of `text`, without its line end.
std::string SplitLastLine(const std::string& text) {
  // The text must end in a line end with a non-empty last line before it. Starting the search at
  // size - 2 skips that final line end: in "ab\ncd\n" it finds index 2, and the 6 - 3 - 1 = 2
  // characters from index 3 are "cd".
  const std::size_t end = text.rfind('\n', text.size() - 2);
  return text.substr(end == std::string::npos ? 0 : end + 1,
                     text.size() - (end == std::string::npos ? 0 : end + 1) - 1);
}

// `text` without its last `count` lines.
std::string WithoutLastLines(std::string text, int count) {
  // "a\nb\nc\n" becomes "a\nb\n": the previous line keeps its line end, so the step can be
  // repeated. When no earlier line is left the text becomes empty, and `count` must not go beyond
  // that, since pop_back needs a character.
  for (int i = 0; i < count; ++i) {
    text.pop_back();  // the line end of the last line
    const std::size_t end = text.rfind('\n');
    text.erase(end == std::string::npos ? 0 : end + 1);
  }
  return text;
}

TEST_F(TraceTest, RolloverComesWithTheFirstLineAfterTheFileOutgrewItsLimit) {
  // The size is counted from what the sink writes (and from what the file held when it was opened): the
  // line that starts the rollover is the first one logged once the file is past 1 MiB, not one earlier
  // or later, whatever the banner, retention lines and earlier content added.
  constexpr std::uint64_t kLimit = 1u << 20;
  struct Case {
    const char* name;
    std::size_t existing;
  };
  const Case cases[] = {
      {"new file", 0}, {"file of an earlier run", kLimit - 20000}, {"just below", kLimit - 1500}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(Folder());
    fs::create_directories(Folder());
    if (c.existing > 0) {
      // One long line whose line end is part of the size, so the file holds exactly `existing`
      // bytes.
      dir_.Write("logs/quorvex_agent.log", std::string(c.existing - 1, 'e') + "\n");
    }
    // Both counters belong to the fixture and would carry over from the case before.
    rollovers_ = 0;
    next_filler_ = 0;
    auto sink = MakeSink(1, SmallFiles());
    // Content below the limit must not be moved at start-up, or the archive read below would not
    // be the one this case fills.
    ASSERT_EQ(rollovers_, 0);
    const int first_in_new_file = LogUntilRollover(*sink);

    const std::string archive =
        qxtest::ReadFile(Folder() / ("quorvex_agent_" + FileTime(kStart) + ".log.archive"));
    ASSERT_EQ(Texts(Folder() / ("quorvex_agent_" + FileTime(kStart) + ".log.archive")).back(),
              "[ROLLOVER-BEGIN]");
    // The begin marker is written after the size test, so it is taken off before the size is
    // judged.
    const std::string before_rollover = WithoutLastLines(archive, 1);
    EXPECT_GT(before_rollover.size(), kLimit);
    // Together the two checks pin the crossing to one line: with the last filler the file is past
    // 1 MiB, without it it is not.
    EXPECT_LE(WithoutLastLines(before_rollover, 1).size(), kLimit);
    EXPECT_EQ(Parse(SplitLastLine(before_rollover)).text, Filler(first_in_new_file - 1));
    EXPECT_EQ(Texts(Folder() / "quorvex_agent.log").back(), Filler(first_in_new_file));
  }
}

TEST_F(TraceTest, LinesOfAForkedChildCarryTheChildsIds) {
  auto sink = MakeSink(1);
  // The parent's ids are known to the sink before the fork.
  sink->Log(TL::Info, fmt::format("parent {} {}", ::getpid(), ::gettid()));
  // The child logs through the sink it inherited. If the sink kept ids remembered from before the
  // fork, the child's line would carry the parent's, while its text holds the true ones.
  EXPECT_EXIT(
      {
        sink->Log(TL::Info, fmt::format("child {} {}", ::getpid(), ::gettid()));
        std::_Exit(0);
      },
      ::testing::ExitedWithCode(0), "");
  sink->Log(TL::Info, fmt::format("parent {} {}", ::getpid(), ::gettid()));
  int checked = 0;
  for (const std::string& line : ReadLines(Folder() / "quorvex_agent.log")) {
    const Line parsed = Parse(line);
    char who[16] = {};
    int pid = 0;
    int tid = 0;
    // Picks out the test's own lines, a word followed by two numbers. The width of 15 leaves room
    // in `who` for the closing NUL.
    if (std::sscanf(parsed.text.c_str(), "%15s %d %d", who, &pid, &tid) == 3) {
      SCOPED_TRACE(line);
      EXPECT_EQ(std::stoi(parsed.pid), pid);
      EXPECT_EQ(std::stoi(parsed.tid), tid);
      ++checked;
    }
  }
  // One line from the child and two from the parent. The second parent line shows that the parent
  // still writes its own ids afterwards, and the count guards against a loop that matched nothing.
  EXPECT_EQ(checked, 3);
}

}  // namespace
}  // namespace qxlogger
