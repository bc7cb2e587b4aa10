// The replay logger and its bounded queue: files, rotation, the start entry,
// the entry fields by side, drops under a stalled writer, disabled and failed
// logging, and Debian's python3-protobuf reading the files as the real peer.

#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "foundation/clock.h"
#include "net/modular/connection/protocol_logger.h"
#include "replay_records.h"
#include "support/fake_clock.h"
#include "support/python_peer.h"

namespace {

using shunt::connection::BoundedByteQueue;
using shunt::connection::ProtocolLogger;
using shunt::connection::ProtocolLogSettings;
using shunt::connection::ReplayBytes;
using replay_test::Entry;
using replay_test::EntryKind;
namespace fs = std::filesystem;

// Owns a fresh directory under /tmp made by mkdtemp and removes it with everything in it on
// destruction, so each test, and each rotation case, starts with no log files.
class TempDir {
 public:
  TempDir() {
    // mkdtemp replaces the six X characters in place, so the pattern has to be a writable array
    // rather than a string literal.
    char pattern[] = "/tmp/replay_log_test_XXXXXX";
    path_ = mkdtemp(pattern);
  }
  ~TempDir() { fs::remove_all(path_); }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }
  // Counts the directory's direct entries, files and subdirectories alike, without descending into
  // them; the tests use it to show that no log file was created.
  std::size_t FileCount() const {
    return static_cast<std::size_t>(std::distance(fs::directory_iterator(path_), fs::directory_iterator()));
  }

 private:
  std::string path_;
};

// Views the string's own bytes without copying, so the span is valid only while the string lives;
// for a temporary argument that is until the call it is passed to returns.
std::span<const unsigned char> Bytes(const std::string& text) {
  return {reinterpret_cast<const unsigned char*>(text.data()), text.size()};
}

// The tests pass an empty prefix, or a zero for either limit, to get a disabled logger; otherwise
// the prefix is followed by a file index and ".log", giving names such as p-0.log and p-1.log.
ProtocolLogSettings Settings(std::string prefix, std::uint32_t count, std::uint64_t bytes) {
  ProtocolLogSettings settings;
  settings.file_prefix = usl::string(prefix.data(), prefix.size());
  settings.max_file_count = count;
  settings.max_file_bytes = bytes;
  return settings;
}

// Start entries have no payload, so they are named "<start>" to set them apart from the empty
// payload of a marker.
std::vector<std::string> Payloads(const std::vector<Entry>& entries) {
  std::vector<std::string> payloads;
  for (const Entry& entry : entries)
    payloads.push_back(entry.kind == EntryKind::kStart ? "<start>" : entry.payload);
  return payloads;
}

TEST(BoundedByteQueue, HoldsItsCapacityAndRefusesMoreWithoutWaiting) {
  BoundedByteQueue queue(3);
  for (unsigned char i = 0; i < 3; ++i) EXPECT_TRUE(queue.TryPush(ReplayBytes{i}));
  // With all three slots taken, TryPush returns false at once instead of waiting for a consumer.
  EXPECT_FALSE(queue.TryPush(ReplayBytes{9}));
  ReplayBytes out;
  ASSERT_TRUE(queue.Pop(out));
  // Pop hands out the oldest element first.
  EXPECT_EQ(out, ReplayBytes{0});
  EXPECT_TRUE(queue.TryPush(ReplayBytes{3}));  // the popped slot is free again
  EXPECT_FALSE(queue.TryPush(ReplayBytes{9}));
}

TEST(BoundedByteQueue, ShutdownWakesAWaitingConsumerAndStillHandsOutWhatIsQueued) {
  BoundedByteQueue queue(4);
  std::atomic<int> result{-1};
  std::thread consumer([&] {
    ReplayBytes out;
    result = queue.Pop(out) ? 1 : 0;
  });
  // The sleep lets the consumer reach its wait inside Pop on the empty queue before Shutdown, so
  // the test covers waking a waiting Pop rather than one that starts after shutdown.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  queue.Shutdown();
  consumer.join();
  // 0 means Pop returned false: an empty queue after shutdown yields nothing.
  EXPECT_EQ(result.load(), 0);

  BoundedByteQueue drained(4);
  ASSERT_TRUE(drained.TryPush(ReplayBytes{7}));
  drained.Shutdown();
  ReplayBytes out;
  // Shutdown keeps what is already queued: 7 is still handed out, and only the next Pop reports
  // false.
  EXPECT_TRUE(drained.Pop(out));
  EXPECT_EQ(out, ReplayBytes{7});
  EXPECT_FALSE(drained.Pop(out));
}

TEST(ProtocolLogger, DisabledSettingsCreateNoFileAndLogNothing) {
  TempDir dir;
  // The three ways to disable logging: an empty prefix, a file count of zero and a file size of
  // zero.
  const ProtocolLogSettings cases[] = {Settings("", 2, 100), Settings(dir / "p-", 0, 100),
                                       Settings(dir / "p-", 2, 0)};
  for (const ProtocolLogSettings& settings : cases) {
    const auto start = std::chrono::steady_clock::now();
    {
      ProtocolLogger logger(settings);
      EXPECT_FALSE(logger.enabled());
      // Calls on a disabled logger are accepted and ignored, and they never count as drops.
      logger.LogSent(Bytes("x"), 1, true);
      logger.LogReceived(Bytes("y"), false);
      logger.LogMarker();
      EXPECT_FALSE(logger.dropped());
    }
    // The writer ended at once: joining it does not wait out an idle sleep.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(90));
  }
  EXPECT_EQ(dir.FileCount(), 0u);
}

TEST(ProtocolLogger, EntriesCarryTheirSideRoutingKeyFlagAndDroppedField) {
  TempDir dir;
  // Read before the logger exists, so the start entry's steady timestamp and wall clock must not
  // come before these readings.
  const std::uint64_t steady_before = SteadyNowNs();
  const auto wall_before = std::chrono::system_clock::now();
  {
    ProtocolLogger logger(Settings(dir / "replay-", 3, 1 << 20));
    EXPECT_TRUE(logger.enabled());
    logger.LogSent(Bytes("to runtime"), 42, true);
    logger.LogReceived(Bytes("from runtime"), false);
    logger.LogSent(Bytes("to worker"), 7, false, 123456789);
    logger.LogReceived(Bytes("from worker"), true);
    logger.LogMarker();
  }
  const auto wall_after = std::chrono::system_clock::now();
  // The destructor has run by this point, so the file is complete: the start entry plus the five
  // logged entries make six.
  const std::vector<Entry> entries = replay_test::ReadEntries(dir / "replay-0.log");
  ASSERT_EQ(entries.size(), 6u);

  const Entry& start = entries[0];
  EXPECT_EQ(start.kind, EntryKind::kStart);
  EXPECT_FALSE(start.dropped.has_value());
  ASSERT_TRUE(start.wall_clock.has_value());
  const auto to_ns = [](auto time) {
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(time.time_since_epoch()).count());
  };
  // The start wall clock has to be a multiple of 100 ns, as checked below, so a value rounded down
  // can lie up to 100 ns before wall_before; adding 100 allows for that.
  EXPECT_GE(*start.wall_clock + 100, to_ns(wall_before));
  EXPECT_LE(*start.wall_clock, to_ns(wall_after));
  EXPECT_EQ(*start.wall_clock % 100, 0u);
  EXPECT_GE(start.timestamp, steady_before);

  struct Expected {
    EntryKind kind;
    const char* payload;
    std::uint64_t routing_key;
    std::uint32_t flag;
  };
  // LogReceived's bool becomes the flag 1 or 0, and received entries carry routing key 0; the
  // marker has an empty payload, with no routing key and no flag.
  const Expected expected[] = {{EntryKind::kSent, "to runtime", 42, 1},
                               {EntryKind::kReceived, "from runtime", 0, 0},
                               {EntryKind::kSent, "to worker", 7, 0},
                               {EntryKind::kReceived, "from worker", 0, 1},
                               {EntryKind::kMarker, "", 0, 0}};
  for (std::size_t i = 0; i < std::size(expected); ++i) {
    const Entry& entry = entries[i + 1];
    SCOPED_TRACE(i);
    EXPECT_EQ(entry.kind, expected[i].kind);
    EXPECT_EQ(entry.payload, expected[i].payload);
    EXPECT_EQ(entry.routing_key, expected[i].routing_key);
    EXPECT_EQ(entry.flag, expected[i].flag);
    // Every entry after the start entry carries the dropped field, false here because nothing was
    // dropped; only the start entry has a wall clock.
    EXPECT_EQ(entry.dropped, std::optional<bool>(false));
    EXPECT_FALSE(entry.wall_clock.has_value());
    // Entry 2 carries the caller's timestamp 123456789, which is unrelated to the steady clock, so
    // it is left out of the ordering check.
    if (i != 2) EXPECT_GE(entry.timestamp, start.timestamp);
  }
  EXPECT_EQ(entries[3].timestamp, 123456789u);  // the caller's timestamp
}

// Two files of 100 bytes, a 17-byte start entry and 60-byte entries: the size
// check before each write puts the start entry and two entries in p-0.log,
// the next two in p-1.log, and the fifth in p-0.log again, truncated.
TEST(ProtocolLogger, RotatesAfterTheEntryThatReachesTheLimitAndTruncatesOnReopen) {
  struct Case {
    int entries;
    std::vector<std::string> file0;
    std::vector<std::string> file1;
  };
  const std::string payload(41, 'a');  // makes a 60-byte entry
  // Two entries fit in p-0.log without rotation, and four fill both files. The fifth rotates back
  // to p-0.log, which is truncated, so it no longer holds the start entry or entries 1 and 2.
  const Case cases[] = {
      {2, {"<start>", "1", "2"}, {}},
      {4, {"<start>", "1", "2"}, {"3", "4"}},
      {5, {"5"}, {"3", "4"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.entries);
    TempDir dir;
    {
      // The fake clock fixes the timestamps, so the encoded sizes of 17 and 60 bytes checked below
      // do not vary between runs.
      FakeClock clock(1'000'000'000'000ull,
                      std::chrono::system_clock::time_point(std::chrono::seconds(1'800'000'000)));
      ProtocolLogger logger(Settings(dir / "p-", 2, 100));
      for (int i = 1; i <= c.entries; ++i) {
        std::string text = payload;
        // The last character is set to the entry's number, so each file's contents can be matched
        // against the expected names.
        text.back() = static_cast<char>('0' + i);
        logger.LogSent(Bytes(text), 1, true);
      }
    }
    std::vector<Entry> file0 = replay_test::ReadEntries(dir / "p-0.log");
    std::vector<std::string> names0 = Payloads(file0);
    // Payload entries shrink to that final digit; "<start>" has a different length and stays as it
    // is.
    for (std::string& name : names0)
      if (name.size() == payload.size()) name = name.substr(name.size() - 1);
    EXPECT_EQ(names0, c.file0);
    // Only a p-0.log that still begins with the start entry has the 17-byte and 60-byte entries to
    // check; after the fifth entry it holds neither.
    if (!file0.empty() && file0[0].kind == EntryKind::kStart) {
      EXPECT_EQ(file0[0].size, 17u);
      EXPECT_EQ(file0[1].size, 60u);
    }
    std::vector<std::string> names1;
    // With only two entries no rotation happens, so p-1.log is never created.
    if (fs::exists(dir / "p-1.log"))
      for (const Entry& entry : replay_test::ReadEntries(dir / "p-1.log"))
        names1.push_back(entry.payload.substr(entry.payload.size() - 1));
    EXPECT_EQ(names1, c.file1);
  }
}

TEST(ProtocolLogger, AFileThatCannotBeOpenedStopsLoggingForGood) {
  TempDir dir;
  {
    // The parent directory does not exist, so opening the first file fails during construction and
    // the logger reports disabled at once.
    ProtocolLogger logger(Settings(dir / "missing/p-", 2, 100));
    EXPECT_FALSE(logger.enabled());
    logger.LogSent(Bytes("x"), 1, true);
  }
  EXPECT_EQ(dir.FileCount(), 0u);

  // The second file is a directory: the rotation to it fails and nothing
  // more is written anywhere, though the first file keeps its entries.
  fs::create_directory(dir / "q-1.log");
  {
    // The 17-byte start entry already reaches the 10-byte limit, so the writer rotates to q-1.log
    // before writing "first", and opening that directory as a file fails.
    ProtocolLogger logger(Settings(dir / "q-", 2, 10));
    logger.LogSent(Bytes("first"), 1, true);
    logger.LogSent(Bytes("second"), 1, true);
    // The failure happens on the writer thread, so enabled() turns false some time after the
    // calls; this loop polls for it for up to one second.
    for (int i = 0; i < 200 && logger.enabled(); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_FALSE(logger.enabled());
    // Logged after the logger turned itself off, so it must reach no file.
    logger.LogSent(Bytes("third"), 1, true);
  }
  EXPECT_EQ(Payloads(replay_test::ReadEntries(dir / "q-0.log")),
            (std::vector<std::string>{"<start>"}));
}

// The writer is stalled inside a write to a FIFO that nobody reads: the
// queue then holds exactly 2048 entries, the next is dropped, and once the
// reader drains the FIFO every later entry says that one was dropped.
TEST(ProtocolLogger, AFullQueueDropsTheEntryAndMarksEveryLaterOne) {
  TempDir dir;
  // A FIFO takes the first log file's name, so the logger writes into a pipe whose reading side
  // the test controls.
  const std::string fifo = dir / "p-0.log";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  // Opening the read end first, without blocking, lets the logger's open for writing succeed
  // instead of waiting for a reader.
  const int read_fd = open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
  ASSERT_GE(read_fd, 0);
  // The pipe's capacity in bytes; once that many bytes sit unread, the writer's next write blocks.
  const int pipe_size = fcntl(read_fd, F_GETPIPE_SZ);

  std::mutex mutex;
  std::string received;
  std::thread reader;
  {
    ProtocolLogger logger(Settings(dir / "p-", 1, std::uint64_t{1} << 40));
    // A 256 KiB entry is larger than the pipe holds, so the writer stalls partway through this
    // write.
    logger.LogSent(Bytes(std::string(256 * 1024, 'b')), 0, true);
    int queued = -1;
    for (int i = 0; i < 5000; ++i) {
      // FIONREAD reports the bytes waiting in the pipe; the loop waits up to about five seconds
      // for the pipe to be full.
      if (ioctl(read_fd, FIONREAD, &queued) == 0 && queued >= pipe_size) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ASSERT_GE(queued, pipe_size) << "the writer never filled the FIFO";

    // 200-byte entries, so the stream's own buffer holds few of them.
    std::string keep(180, 'k');
    // With the writer stuck, these entries only fill the queue, with routing keys 0 to 2047.
    for (std::uint64_t i = 0; i < 2048; ++i) logger.LogSent(Bytes(keep), i, true);
    EXPECT_FALSE(logger.dropped());
    // The queue is full, so this entry is dropped at once and dropped() turns true; it never
    // reaches the file.
    logger.LogSent(Bytes("lost"), 5000, true);
    EXPECT_TRUE(logger.dropped());

    // The reader switches to blocking reads, so it waits for data and ends when read returns 0,
    // which happens once no writer has the FIFO open. The join below depends on that happening
    // when the logger is destroyed.
    fcntl(read_fd, F_SETFL, fcntl(read_fd, F_GETFL) & ~O_NONBLOCK);
    reader = std::thread([&] {
      char buffer[65536];
      for (;;) {
        const ssize_t n = read(read_fd, buffer, sizeof buffer);
        if (n <= 0) break;
        std::lock_guard<std::mutex> lock(mutex);
        received.append(buffer, static_cast<std::size_t>(n));
      }
    });
    // Once most of the queue has reached the FIFO there is room again.
    for (int i = 0; i < 10000; ++i) {
      {
        std::lock_guard<std::mutex> lock(mutex);
        // 2 + 1900 counts the start entry, the 256 KiB entry and 1900 of the queued entries; by
        // then the queue has room for the three entries below.
        if (replay_test::SplitRecords(received).size() >= 2 + 1900) break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    // These are logged after the drop, so each of them must carry dropped set to true.
    for (std::uint64_t i = 0; i < 3; ++i) logger.LogSent(Bytes("after"), 6000 + i, true);
  }
  reader.join();
  close(read_fd);

  const std::vector<std::string> records = replay_test::SplitRecords(received);
  // The start entry, the large entry, the 2048 queued entries and the three later ones; "lost" is
  // absent.
  ASSERT_EQ(records.size(), 2u + 2048u + 3u);
  EXPECT_EQ(replay_test::DecodeEntry(records[0]).kind, EntryKind::kStart);
  for (std::size_t i = 1; i < records.size(); ++i) {
    const Entry entry = replay_test::DecodeEntry(records[i]);
    SCOPED_TRACE(i);
    const bool after = i >= 2 + 2048;
    // Record 1 is the large entry, with key 0. Records 2 to 2049 carry keys 0 to 2047, and the
    // last three carry 6000 to 6002. For example, record 2051 has key 6000 + (2051 - 2050) = 6001.
    EXPECT_EQ(entry.routing_key, i < 2 ? 0 : after ? 6000 + (i - 2 - 2048) : i - 2);
    EXPECT_EQ(entry.dropped, std::optional<bool>(after));
  }
}

TEST(ProtocolLogger, DestructionWritesEveryQueuedEntry) {
  TempDir dir;
  {
    ProtocolLogger logger(Settings(dir / "p-", 1, std::uint64_t{1} << 30));
    // 1000 entries stay below the queue's 2048 capacity, so none can be dropped. All of them, 1001
    // with the start entry, must be in the file once the destructor returns.
    for (std::uint64_t i = 0; i < 1000; ++i) logger.LogSent(Bytes("m"), i, true);
  }
  const std::vector<Entry> entries = replay_test::ReadEntries(dir / "p-0.log");
  ASSERT_EQ(entries.size(), 1001u);
  for (std::uint64_t i = 0; i < 1000; ++i) EXPECT_EQ(entries[i + 1].routing_key, i);
}

TEST(ProtocolLogger, LogCallsFromManyThreadsAllLand) {
  TempDir dir;
  {
    ProtocolLogger logger(Settings(dir / "p-", 1, std::uint64_t{1} << 30));
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
      threads.emplace_back([&logger, t] {
        for (int i = 0; i < 200; ++i) {
          // Every third call logs a marker and the rest log received entries, each thread with its
          // own one-letter payload; the flag is set for even thread numbers.
          if (i % 3 == 0) logger.LogMarker();
          else logger.LogReceived(Bytes(std::string(1, static_cast<char>('a' + t))), t % 2 == 0);
        }
      });
    for (std::thread& thread : threads) thread.join();
    EXPECT_FALSE(logger.dropped());
  }
  // Four threads times 200 calls, plus the start entry.
  EXPECT_EQ(replay_test::ReadEntries(dir / "p-0.log").size(), 801u);
}

// python3-protobuf with a .proto written from the entry tables reads every
// record of a rotated set; protoc --decode_raw reads one record.
TEST(ProtocolLogger, PythonProtobufReadsEveryRecord) {
  // The test is skipped, not failed, where python3-protobuf or protoc is not installed.
  if (!PythonHasModule("google.protobuf") || std::system("protoc --version >/dev/null 2>&1") != 0)
    GTEST_SKIP() << "python3-protobuf or protoc is missing";
  TempDir dir;
  {
    FakeClock clock(5'000'000'000ull,
                    std::chrono::system_clock::time_point(std::chrono::seconds(1'800'000'000)));
    // The 60-byte limit makes the logger rotate after the received entry, so the script reads both
    // r-0.log and r-1.log; the start entry appears only in r-0.log.
    ProtocolLogger logger(Settings(dir / "r-", 3, 60));
    // A payload with a zero byte and 0xff shows that binary payloads survive unchanged; it prints
    // as 00ff10 below.
    logger.LogSent(Bytes(std::string("\x00\xff\x10", 3)), 300, true);
    // Only the entries logged after this step carry 5000000007.
    clock.AdvanceNs(7);
    logger.LogReceived(Bytes("hello"), false);
    logger.LogMarker();
    // 70 bytes alone exceed the 60-byte limit, yet the entry is written whole to r-1.log, since
    // the size is checked before a write, not after; it carries the caller's timestamp 99.
    logger.LogSent(Bytes(std::string(70, 'z')), 1, false, 99);
  }
  const std::string proto_dir = TestSourceDir() + "/net/modular/connection";
  // The script reads both directories from its standard input and compiles replay_log.proto into a
  // temporary directory. It then walks the same 8-byte big-endian length prefixes that
  // SplitRecords reads, printing one line per record with the fields that are present.
  const PythonResult result = RunPython(R"PY(
import glob, os, subprocess, sys, tempfile
proto_dir, log_dir = sys.stdin.read().split('\n')[:2]
work = tempfile.mkdtemp()
subprocess.check_call(['protoc', '-I' + proto_dir, '--python_out=' + work, 'replay_log.proto'])
sys.path.insert(0, work)
import replay_log_pb2
for path in sorted(glob.glob(os.path.join(log_dir, 'r-*.log'))):
    data = open(path, 'rb').read()
    at = 0
    while at < len(data):
        length = int.from_bytes(data[at:at + 8], 'big')
        entry = replay_log_pb2.BinaryProtocolLogEntry()
        entry.ParseFromString(data[at + 8:at + 8 + length])
        at += 8 + length
        line = [os.path.basename(path), str(entry.timestamp)]
        if entry.HasField('wall_clock_time'):
            line.append('wall=%d' % entry.wall_clock_time)
        for side in ('sent', 'received'):
            if entry.HasField(side):
                m = getattr(entry, side).serialized
                line.append('%s=%s/%d/%d' % (side, m.message.hex(), m.routing_key, m.flag))
        if entry.HasField('flush_marker'):
            line.append('flush')
        if entry.HasField('dropped_earlier'):
            line.append('dropped=%d' % entry.dropped_earlier)
        print(' '.join(line))
)PY",
                                        proto_dir + "\n" + (dir / "") + "\n");
  ASSERT_EQ(result.exit_code, 0) << result.output;
  std::string hex70;
  for (int i = 0; i < 70; ++i) hex70 += "7a";
  // r-0.log holds the start entry, whose wall clock is the fake 1,800,000,000 s in nanoseconds,
  // then the sent and the received entries; r-1.log holds the marker and the 70-byte entry, 7a
  // being the hex of 'z'.
  EXPECT_EQ(result.output,
            "r-0.log 5000000000 wall=1800000000000000000\n"
            "r-0.log 5000000000 sent=00ff10/300/1 dropped=0\n"
            "r-0.log 5000000007 received=68656c6c6f/0/0 dropped=0\n"
            "r-1.log 5000000007 flush dropped=0\n"
            "r-1.log 99 sent=" + hex70 + "/1/0 dropped=0\n");

  const std::vector<std::string> records =
      replay_test::SplitRecords(replay_test::ReadFile(dir / "r-0.log"));
  ASSERT_GE(records.size(), 2u);
  // protoc --decode_raw reads the first sent entry without the schema and prints only field
  // numbers, matching those DecodeEntry uses. Field 1 is the timestamp and field 2 is the sent
  // side, whose field 3 holds payload, routing key and flag; field 5 is the dropped field.
  const PythonResult raw = RunPython(R"PY(
import subprocess, sys
sys.stdout.write(subprocess.run(['protoc', '--decode_raw'], input=sys.stdin.buffer.read(),
                                 capture_output=True, check=True).stdout.decode())
)PY",
                                     records[1]);
  ASSERT_EQ(raw.exit_code, 0);
  EXPECT_EQ(raw.output,
            "1: 5000000000\n2 {\n  3 {\n    1: \"\\000\\377\\020\"\n    2: 300\n    3: 1\n  }\n}\n5: 0\n");
}

}  // namespace
