// The message catalogue, one table of cases per group of messages: each
// case renders its text byte for byte, protoc (Debian's protobuf-compiler,
// with the test-only worker_protocol.proto) decodes what our accessors wrote,
// and what protoc encodes from that text reads back through our parser to
// the same rendering. Python's json module reads every text without doubles
// and writes it back unchanged.

#include <gtest/gtest.h>

#include <cstddef>
#include <sstream>
#include <string>
#include <vector>

#include "catalogue_cases.h"
#include "python_json.h"
#include "protocol/json.h"
#include "protocol/message_json.h"
#include "schema/pbio_message.h"
#include "support/hex.h"
#include "support/python_peer.h"

namespace {

PbioByteSpan Span(const std::string& bytes) {
  return {reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size()};
}

std::string Render(PbioMessage message, const PbioLayoutDescriptor& layout) {
  PbioJson value;
  PbioRenderMessage(message, layout, value);
  usl::string text;
  PbioWriteJsonText(value, text);
  return std::string(text);
}

struct ProtocResult {
  int decode_exit = -1;
  int encode_exit = -1;
  std::string text;     // protoc --decode of our encoding
  std::string encoded;  // protoc --encode of that text
};

// One protoc --decode per case, then --encode of the decoded text where
// asked; all in one Python run. Lines in: "<type> x<hex> <0|1>"; lines out:
// "<decode exit> <encode exit> x<hex text> x<hex bytes>".
std::vector<ProtocResult> RunProtoc(const std::vector<std::string>& requests) {
  std::string input;
  for (const std::string& request : requests) input += request + "\n";
  const PythonResult result = RunPython(R"(
import subprocess, sys
def protoc(mode, type_, data):
    run = subprocess.run(
        ["protoc", "--" + mode + "=worker_protocol_test." + type_,
         "-I", ")" + TestSourceDir() + R"(/protocol", "worker_protocol.proto"],
        input=data, capture_output=True)
    sys.stderr.write(run.stderr.decode())
    return run.returncode, run.stdout
for line in sys.stdin.read().splitlines():
    type_, data, encode = line.split(" ")
    decode_exit, text = protoc("decode", type_, bytes.fromhex(data[1:]))
    encode_exit, encoded = -1, b""
    if decode_exit == 0 and encode == "1":
        encode_exit, encoded = protoc("encode", type_, text)
    print(decode_exit, encode_exit, "x" + text.hex(), "x" + encoded.hex())
)",
                                        input);
  EXPECT_EQ(result.exit_code, 0);
  std::vector<ProtocResult> results;
  std::istringstream lines(result.output);
  ProtocResult one;
  std::string text, encoded;
  while (lines >> one.decode_exit >> one.encode_exit >> text >> encoded) {
    one.text = test_support::FromHex(text.substr(1));
    one.encoded = test_support::FromHex(encoded.substr(1));
    results.push_back(one);
  }
  return results;
}

void RunCases(const std::vector<CatalogueCase>& cases) {
  std::vector<const CatalogueCase*> sent;
  std::vector<std::string> requests;
  for (const CatalogueCase& c : cases) {
    auto owned = CreateOwnedPbioMessage();
    BuildCase(c, owned.Root());
    EXPECT_EQ(Render(owned.Root(), *c.layout), c.json) << c.name;
    if (c.flags & kNoProtoc) continue;
    Result<PbioByteVector> encoded = PbioSerializeMessage(owned.Root());
    ASSERT_TRUE(encoded) << c.name;
    const std::string bytes(encoded.Value().begin(), encoded.Value().end());
    const bool encode_back = (c.flags & kNumberedFields) == 0;
    requests.push_back(std::string(c.type) + " x" + test_support::Hex(bytes, "") + (encode_back ? " 1" : " 0"));
    sent.push_back(&c);
  }

  const std::vector<ProtocResult> results = RunProtoc(requests);
  ASSERT_EQ(results.size(), sent.size());
  for (std::size_t i = 0; i < sent.size(); ++i) {
    const CatalogueCase& c = *sent[i];
    const ProtocResult& result = results[i];
    EXPECT_EQ(result.decode_exit, 0) << c.name;
    if (c.protoc != nullptr) {
      EXPECT_EQ(result.text, c.protoc) << c.name;
    }
    if (c.flags & kNumberedFields) continue;
    // A text protoc could not name would not encode back.
    EXPECT_EQ(result.encode_exit, 0) << c.name << "\n" << result.text;
    auto received = CreateOwnedPbioMessage();
    ASSERT_TRUE(PbioParseMessage(received.Root(), Span(result.encoded))) << c.name;
    EXPECT_EQ(Render(received.Root(), *c.layout), c.json) << c.name << " (encoded by protoc)";
  }
}

TEST(EntityComponentMessages, RenderAndRoundTripThroughProtoc) {
  RunCases(EntityComponentCases());
}

TEST(ConfigurationMessages, RenderAndRoundTripThroughProtoc) { RunCases(ConfigurationCases()); }

TEST(CommandMessages, RenderAndRoundTripThroughProtoc) { RunCases(CommandCases()); }

TEST(SystemCommandMessages, RenderAndRoundTripThroughProtoc) {
  RunCases(SystemCommandCases());
}

TEST(CatalogueJson, PythonsJsonModuleReadsAndWritesTheSameTexts) {
  std::string input;
  for (const auto& cases :
       {EntityComponentCases(), ConfigurationCases(), CommandCases(), SystemCommandCases()}) {
    for (const CatalogueCase& c : cases) {
      if (c.flags & kHasDouble) continue;
      auto owned = CreateOwnedPbioMessage();
      BuildCase(c, owned.Root());
      input += Render(owned.Root(), *c.layout) + "\n";
    }
  }
  EXPECT_EQ(LinesPythonWritesDifferently(input), "");
}

}  // namespace
