// The zstd layer: window logs from budgets, frame and stream modes, the
// decompression limit, allocation through the hook, dictionary training, and
// the zstd tool and python3-zstandard as real peers.

#define ZSTD_STATIC_LINKING_ONLY
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zdict.h>
#include <zstd.h>
#include <zstd_errors.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "net/modular/protocol/zstd_context.h"
#include "net/modular/protocol/zstd_dictionary.h"
#include "support/counting_allocator.h"
#include "support/hex.h"
#include "support/python_peer.h"
#include "test_bytes.h"

namespace {

using compression::ByteBuffer;
using compression::WindowLogForBudget;
using compression::ZstdContext;
using compression::ZstdContextParameters;
using compression::ZstdMode;
using protocol_test::Bytes;
using protocol_test::ErrorText;
using protocol_test::RandomBytes;

// Lets tests compare a ByteBuffer's contents with a std::string.
std::string Text(const ByteBuffer& buffer) { return protocol_test::Text(buffer.span()); }

// Text that compresses well: repeated words with a little variation.
std::string Compressible(std::size_t n, unsigned seed) {
  static const char* const kWords[] = {"entity ", "position ", "component ", "update ", "42 "};
  std::mt19937 engine(seed);
  std::string text;
  while (text.size() < n) text += kWords[engine() % 5];
  text.resize(n);
  return text;
}

// Compression level 3 and one budget for both directions; the default 1 << 20 is 1048576 bytes.
ZstdContext MakeContext(ZstdMode mode, std::uint32_t budget = 1 << 20) {
  ZstdContextParameters parameters;
  parameters.compression_level = 3;
  parameters.compression_memory_budget = budget;
  parameters.decompression_memory_budget = budget;
  return ZstdContext::Create(mode, parameters);
}

// Asks the installed zstd how large a streaming compression context with this window log would be;
// these sizes are the boundaries WindowLogForBudget is checked against.
std::size_t EstimateForLog(int log) {
  ZSTD_CCtx_params* params = ZSTD_createCCtxParams();
  ZSTD_CCtxParams_setParameter(params, ZSTD_c_windowLog, log);
  const std::size_t estimate = ZSTD_estimateCStreamSize_usingCCtxParams(params);
  ZSTD_freeCCtxParams(params);
  return estimate;
}

// mkstemp fills in the XXXXXX and creates the file; the descriptor is closed at once and only the
// name is used, with suffixes added for the files each test writes and removes.
std::string TempPath() {
  char pattern[] = "/tmp/zstd_test_XXXXXX";
  const int fd = mkstemp(pattern);
  if (fd >= 0) close(fd);
  return pattern;
}

using protocol_test::ReadFile;
using protocol_test::RunZstdTool;
using protocol_test::WriteFile;

// The log is the largest one whose estimate fits the budget, clamped to 10 through 27: a budget of
// 0 still gives 10, one byte below the estimate for 21 gives 20, and even 0xFFFFFFFF stops at 27.
TEST(ZstdWindowLog, FollowsTheInstalledLibrarysEstimates) {
  struct Case {
    std::uint64_t budget;
    int log;
  };
  const Case cases[] = {
      {0, 10},
      {EstimateForLog(11) - 1, 10},
      {EstimateForLog(11), 11},
      {EstimateForLog(20), 20},
      {EstimateForLog(21) - 1, 20},
      {EstimateForLog(27), 27},
      {EstimateForLog(28), 27},
      {0xFFFFFFFFu, 27},
  };
  for (const Case& c : cases) {
    // The estimates are 64-bit while the function takes 32 bits, so the cast must not cut any
    // case's budget.
    ASSERT_LE(c.budget, 0xFFFFFFFFu);
    EXPECT_EQ(WindowLogForBudget(static_cast<std::uint32_t>(c.budget)), c.log) << c.budget;
  }
}

// Two compressions of one input give identical bytes, so each frame starts from a fresh state, and
// each result leaves kCompressedHeadroom free in front of the data.
TEST(ZstdFrameMode, RoundTripsAndRepeatsItselfAndLeavesHeadroom) {
  ZstdContext context = MakeContext(ZstdMode::kFrame);
  const std::string input = Compressible(5000, 1);
  ByteBuffer first = context.Compress(Bytes(input)).Value();
  ByteBuffer second = context.Compress(Bytes(input)).Value();
  EXPECT_EQ(first, second);
  EXPECT_EQ(first.front_room(), compression::kCompressedHeadroom);
  EXPECT_LT(first.size(), input.size());
  EXPECT_EQ(Text(context.Decompress(first.span(), input.size()).Value()), input);
  // Decoding resets too: the same frame decodes again.
  EXPECT_EQ(Text(context.Decompress(first.span(), input.size()).Value()), input);
  // Empty input with a limit of 0 decodes to an empty buffer rather than an error.
  EXPECT_TRUE(context.Decompress({}, 0).Value().empty());
}

// Cuts of 1, 10 and one short of the whole frame all give the library-independent "invalid zstd
// data", while text that is not zstd at all passes zstd's own error string through.
TEST(ZstdFrameMode, RefusesTruncatedCorruptAndOversizedWindowInput) {
  ZstdContext context = MakeContext(ZstdMode::kFrame);
  const std::string input = RandomBytes(3000, 2);
  ByteBuffer frame = context.Compress(Bytes(input)).Value();

  for (std::size_t cut : {std::size_t{1}, std::size_t{10}, frame.size() - 1}) {
    auto result = context.Decompress(frame.span().first(cut), 1 << 20);
    ASSERT_TRUE(result.HasError()) << cut;
    EXPECT_EQ(ErrorText(result), "invalid zstd data") << cut;
  }
  const std::string garbage = "not a zstd frame at all";
  EXPECT_EQ(ErrorText(context.Decompress(Bytes(garbage), 1 << 20)),
            ZSTD_getErrorString(ZSTD_error_prefix_unknown));

  // A frame larger than the output window needs its whole window, more than
  // a decompressor with budget 0 (log 10) takes.
  ZstdContext wide = MakeContext(ZstdMode::kFrame, 0xFFFFFFFFu);
  ZstdContext narrow = MakeContext(ZstdMode::kFrame, 0);
  const std::string big = RandomBytes(300000, 3);
  ByteBuffer wide_frame = wide.Compress(Bytes(big)).Value();
  EXPECT_EQ(ErrorText(narrow.Decompress(wide_frame.span(), 1 << 20)),
            ZSTD_getErrorString(ZSTD_error_frameParameter_windowTooLarge));
}

// The limit is inclusive: 100 bytes decode under a limit of 100, 101 do not, and a limit of 0
// refuses even the 100-byte frame.
TEST(ZstdDecompress, LimitAdmitsExactlyTheLimit) {
  ZstdContext context = MakeContext(ZstdMode::kFrame);
  const std::string hundred(100, 'a');
  const std::string hundred_one(101, 'a');
  ByteBuffer frame100 = context.Compress(Bytes(hundred)).Value();
  ByteBuffer frame101 = context.Compress(Bytes(hundred_one)).Value();
  EXPECT_EQ(Text(context.Decompress(frame100.span(), 100).Value()), hundred);
  EXPECT_EQ(ErrorText(context.Decompress(frame101.span(), 100)),
            "decompressed message size would exceed the limit of 100B");
  EXPECT_EQ(ErrorText(context.Decompress(frame100.span(), 0)),
            "decompressed message size would exceed the limit of 0B");
}

// The output window is the larger of zstd's recommended stream output sizes; sizes one below, at,
// one above and twice the window check output that ends exactly at a window's edge or spills into
// the next.
TEST(ZstdDecompress, OutputOfExactlyOneWindowComesBackWhole) {
  const std::size_t window = compression::ZstdOutputWindowSize();
  EXPECT_EQ(window, std::max(ZSTD_CStreamOutSize(), ZSTD_DStreamOutSize()));
  for (ZstdMode mode : {ZstdMode::kFrame, ZstdMode::kStream}) {
    ZstdContext sender = MakeContext(mode);
    ZstdContext receiver = MakeContext(mode);
    // Each size seeds its own random input, so the four inputs differ.
    for (std::size_t size : {window - 1, window, window + 1, 2 * window}) {
      const std::string input = RandomBytes(size, static_cast<unsigned>(size));
      ByteBuffer packed = sender.Compress(Bytes(input)).Value();
      auto result = receiver.Decompress(packed.span(), size);
      ASSERT_FALSE(result.HasError()) << size << " " << ErrorText(result);
      EXPECT_EQ(Text(result.Value()), input) << size;
    }
  }
}

// In stream mode each payload depends on the ones before it, so a decoder must see them all, in
// order.
TEST(ZstdStreamMode, PayloadsDecodeOnlyInOrderEachToItsOwnInput) {
  ZstdContext sender = MakeContext(ZstdMode::kStream);
  std::vector<std::string> inputs;
  std::vector<ByteBuffer> payloads;
  for (unsigned i = 0; i < 4; ++i) {
    // All four inputs use seed 10, so each begins with the previous input's text; the 500-byte
    // second input compresses smaller than the 400-byte first because it refers back to it.
    inputs.push_back(Compressible(400 + 100 * i, 10) + std::to_string(i));
    payloads.push_back(sender.Compress(Bytes(inputs.back())).Value());
  }
  // Later payloads refer back to earlier ones.
  EXPECT_LT(payloads[1].size(), payloads[0].size());

  ZstdContext in_order = MakeContext(ZstdMode::kStream);
  for (std::size_t i = 0; i < inputs.size(); ++i) {
    EXPECT_EQ(Text(in_order.Decompress(payloads[i].span(), 1 << 20).Value()), inputs[i]) << i;
  }
  ZstdContext skipped = MakeContext(ZstdMode::kStream);
  auto result = skipped.Decompress(payloads[1].span(), 1 << 20);
  // A decoder that skipped payload 0 may either fail or produce other text; both outcomes are
  // accepted.
  EXPECT_TRUE(result.HasError() || Text(result.Value()) != inputs[1]);
}

TEST(ZstdContextMemory, EveryAllocationGoesThroughTheHookAndReturns) {
  const std::size_t window = compression::ZstdOutputWindowSize();
  WindowLogForBudget(0);  // the process-wide estimate table is not the context's
  // Everything below runs in an inner scope, so every context and buffer is destroyed before the
  // counters are read.
  CountingAllocator counting;
  {
    ByteBuffer shared(window);
    ZstdContextParameters parameters;
    parameters.use_external_window = true;
    // Both contexts share one external window of the output window's size.
    parameters.external_window = shared.span();
    parameters.compression_memory_budget = 1 << 20;
    parameters.decompression_memory_budget = 1 << 20;
    ZstdContext a = ZstdContext::Create(ZstdMode::kStream, parameters);
    ZstdContext b = ZstdContext::Create(ZstdMode::kFrame, parameters);
    // The moved-to context does the work, so a move must carry its allocations with it.
    ZstdContext moved = std::move(a);
    const std::string input = Compressible(70000, 4);
    ByteBuffer packed = moved.Compress(Bytes(input)).Value();
    EXPECT_EQ(Text(moved.Decompress(packed.span(), input.size()).Value()), input);
    packed = b.Compress(Bytes(input)).Value();
    EXPECT_EQ(Text(b.Decompress(packed.span(), input.size()).Value()), input);
    EXPECT_GT(counting.allocations(), 4u);
  }
  // After the scope, every block has been returned, each with the size it was allocated with, and
  // none the hook did not hand out.
  EXPECT_EQ(counting.live_blocks(), 0u);
  EXPECT_EQ(counting.size_mismatches(), 0u);
  EXPECT_EQ(counting.unknown_releases(), 0u);
}

TEST(ZstdRealPeers, FrameDecodesWithTheZstdTool) {
  ZstdContext context = MakeContext(ZstdMode::kFrame);
  const std::string input = Compressible(20000, 5);
  ByteBuffer frame = context.Compress(Bytes(input)).Value();
  const std::string path = TempPath();
  WriteFile(path + ".zst", frame.span());
  // The tool's exit status must be 0; paths are single-quoted for the shell.
  ASSERT_EQ(RunZstdTool("-d '" + path + ".zst' -o '" + path + "'"), 0);
  EXPECT_EQ(ReadFile(path), input);
  std::remove((path + ".zst").c_str());
  std::remove(path.c_str());
}

// Three stream payloads go to Python as hex lines; one decompressobj must reproduce each input in
// order, and feeding them backwards to a fresh object must raise a ZstdError.
TEST(ZstdRealPeers, StreamPayloadsDecodeInOrderWithPythonZstandard) {
  if (!PythonHasModule("zstandard")) GTEST_SKIP() << "python3-zstandard is not installed";
  ZstdContext context = MakeContext(ZstdMode::kStream);
  // Input: hex payloads, one per line; output: per payload the hex of what
  // one decompressobj gave, in order, then "reversed:" and whether feeding
  // them backwards to a fresh object failed or differed.
  std::vector<std::string> inputs;
  std::string lines;
  for (unsigned i = 0; i < 3; ++i) {
    // The inputs share seed 20 and differ only in their suffix, so each later payload refers back
    // to the earlier ones.
    inputs.push_back(Compressible(300, 20) + "#" + std::to_string(i));
    lines += test_support::Hex(
                 std::span<const std::uint8_t>(context.Compress(Bytes(inputs.back())).Value().span())) +
             "\n";
  }
  const char* script = R"(
import sys, zstandard
payloads = [bytes.fromhex(l) for l in sys.stdin.read().splitlines()]
d = zstandard.ZstdDecompressor().decompressobj()
for p in payloads:
    print(d.decompress(p).hex())
try:
    d = zstandard.ZstdDecompressor().decompressobj()
    out = [d.decompress(p) for p in reversed(payloads)]
    print('reversed:', 'same' if out[-1] == d.decompress(b'') else 'differs')
except zstandard.ZstdError:
    print('reversed: failed')
)";
  const PythonResult result = RunPython(script, lines);
  ASSERT_EQ(result.exit_code, 0);
  std::string expected;
  for (const std::string& input : inputs) expected += test_support::Hex(input) + "\n";
  // Python's bytes.hex() prints no spaces, so any spaces Hex puts in the expected text are removed
  // before comparing.
  expected.erase(std::remove(expected.begin(), expected.end(), ' '), expected.end());
  // Only "reversed: failed" passes; a backwards run that decoded without an error would print
  // "same" or "differs".
  EXPECT_EQ(result.output, expected + "reversed: failed\n");
}

// Samples that share structure, as protocol messages do.
struct Samples {
  std::string bytes;
  std::vector<std::uint64_t> sizes;
};

// Fixed seed 7: each sample is a JSON-like record with random numbers and a tag of 40 to 79
// characters.
Samples MakeSamples(std::size_t count) {
  Samples samples;
  std::mt19937 engine(7);
  for (std::size_t i = 0; i < count; ++i) {
    const std::string sample = "{\"entity_id\":" + std::to_string(engine() % 100000) +
                               ",\"component\":\"position\",\"x\":" + std::to_string(engine() % 1000) +
                               ",\"y\":" + std::to_string(engine() % 1000) + ",\"tag\":\"" +
                               Compressible(40 + engine() % 40, static_cast<unsigned>(i)) + "\"}";
    samples.bytes += sample;
    samples.sizes.push_back(sample.size());
  }
  return samples;
}

// The first parameter is the dictionary ID, the second the level and the third the dictionary
// size; 23 and -131073 are the first values outside the allowed level range, and three samples are
// too few for training.
TEST(ZstdTraining, RefusesReservedIdLevelOutOfRangeAndTooFewSamples) {
  const Samples few = MakeSamples(3);
  struct Case {
    compression::ZstdTrainingParameters parameters;
    std::string message;
  };
  const Case cases[] = {
      {{0, 3, 4096}, "dictionary ID 0 is reserved for untrained compression"},
      {{2, 23, 4096}, "the compression level must be between -131072 and 22 inclusive"},
      {{2, -131073, 4096}, "the compression level must be between -131072 and 22 inclusive"},
      {{2, 3, 4096},
       std::string("error training dictionary, ") +
           ZSTD_getErrorString(ZSTD_error_srcSize_wrong)},
  };
  for (const Case& c : cases) {
    auto result = compression::TrainZstdDictionary(c.parameters, Bytes(few.bytes), few.sizes);
    ASSERT_TRUE(result.HasError());
    EXPECT_EQ(ErrorText(result), c.message);
  }
}

// The trained dictionary must carry ID 2 in its bytes, readable by zstd's own decoder, by
// python3-zstandard when installed and by the zstd tool.
TEST(ZstdTraining, DictionaryCarriesItsIdForPythonAndWorksWithTheZstdTool) {
  const Samples samples = MakeSamples(2000);
  auto result = compression::TrainZstdDictionary({2, 3, 4096}, Bytes(samples.bytes), samples.sizes);
  ASSERT_FALSE(result.HasError()) << result.Error().message;
  const compression::ZstdDictionary& dictionary = result.Value();
  EXPECT_EQ(dictionary.id(), 2u);
  EXPECT_EQ(dictionary.compression_level(), 3);
  EXPECT_LE(dictionary.bytes().size(), 4096u);
  EXPECT_NE(dictionary.compression_dictionary(), nullptr);
  EXPECT_NE(dictionary.decompression_dictionary(), nullptr);
  EXPECT_EQ(ZSTD_getDictID_fromDDict(dictionary.decompression_dictionary()), 2u);

  if (PythonHasModule("zstandard")) {
    const std::string bytes(reinterpret_cast<const char*>(dictionary.bytes().data()),
                            dictionary.bytes().size());
    const PythonResult id = RunPython(
        "import sys, zstandard\nprint(zstandard.ZstdCompressionDict(sys.stdin.buffer.read()).dict_id())\n",
        bytes);
    EXPECT_EQ(id.output, "2\n");
  }

  const std::string path = TempPath();
  WriteFile(path + ".dict", dictionary.bytes());
  // The first sample is the first sizes[0] bytes of the concatenation.
  const std::string sample = samples.bytes.substr(0, samples.sizes[0]);
  WriteFile(path, Bytes(sample));
  ASSERT_EQ(RunZstdTool("-D '" + path + ".dict' '" + path + "' -o '" + path + ".zst'"), 0);
  ASSERT_EQ(RunZstdTool("-d -D '" + path + ".dict' '" + path + ".zst' -o '" + path + ".out'"), 0);
  EXPECT_EQ(ReadFile(path + ".out"), sample);
  // Every file the test made is removed, the empty suffix being the sample itself.
  for (const char* suffix : {"", ".dict", ".zst", ".out"}) std::remove((path + suffix).c_str());
}

}  // namespace
