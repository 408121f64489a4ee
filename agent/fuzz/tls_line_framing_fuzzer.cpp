// Line framing of the connection's reader: whatever the server's bytes and however they are cut, every
// line handed on is non-empty, trimmed and free of "\r\n", and cutting the text after any of its line ends
// hands on the same lines in the same order. The reader's assembler, fed the text in reads cut anywhere,
// hands on the lines of the whole text (each read counting up to its first zero byte), stopping at the
// first line past its limit.
#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "fuzz_support.h"
#include "transport/line_assembler.h"

namespace {

bool IsBlank(char c) {
  return c == '\r' || c == '\n' || c == ' ' || c == '\t';
}

void CheckLine(const std::string& line) {
  if (line.empty() || IsBlank(line.front()) || IsBlank(line.back()) ||
      line.find("\r\n") != std::string::npos) {
    std::abort();
  }
}

// The lines of `text`, all accepted.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  if (!qxagent::internal::ProcessInbound(text, [&](const std::string& line) {
        CheckLine(line);
        lines.push_back(line);
        return true;
      })) {
    std::abort();
  }
  return lines;
}

// Feeds `text` to an assembler in reads cut where the bits of `read_cuts` say, and compares its lines with
// ProcessInbound's lines of the text the reads contribute.
void CheckAssembler(const std::string& text, std::size_t max_line, std::uint64_t read_cuts) {
  qxagent::internal::LineAssembler assembler(max_line);
  std::vector<std::string> handed;
  std::string contributed;
  bool too_long = false;
  std::size_t start = 0;
  for (std::size_t i = 0; start < text.size() && !too_long; ++i) {
    // Reads of 1 to 16 bytes, the last one taking the rest.
    const std::size_t length = i < 16 ? ((read_cuts >> (4 * i)) & 0xf) + 1 : text.size() - start;
    const std::string read = text.substr(start, length);
    start += read.size();
    contributed += read.substr(0, read.find('\0'));
    const auto result = assembler.Add(read, [&](const std::string& line) {
      CheckLine(line);
      if (line.size() + 2 > max_line) {
        std::abort();
      }
      handed.push_back(line);
      return true;
    });
    if (result == qxagent::internal::LineAssembler::Result::kRefused) {
      std::abort();
    }
    too_long = result == qxagent::internal::LineAssembler::Result::kTooLong;
  }
  const std::vector<std::string> expected = Lines(contributed);
  if (handed.size() > expected.size() || !std::equal(handed.begin(), handed.end(), expected.begin())) {
    std::abort();
  }
  if (!too_long && handed.size() != expected.size()) {
    std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  qxfuzz::InstallDroppingLogSink();
  FuzzedDataProvider provider(data, size);
  const std::size_t refuse_at = provider.ConsumeIntegralInRange<std::size_t>(0, 64);
  const std::uint32_t cut_mask = provider.ConsumeIntegral<std::uint32_t>();
  const std::size_t max_line = provider.ConsumeIntegralInRange<std::size_t>(0, 4096);
  const std::uint64_t read_cuts = provider.ConsumeIntegral<std::uint64_t>();
  const std::string text = provider.ConsumeRemainingBytesAsString();

  CheckAssembler(text, max_line, read_cuts);

  // A refused line stops the text: the lines after it are not handed on.
  std::size_t handed = 0;
  const bool all = qxagent::internal::ProcessInbound(text, [&](const std::string& line) {
    CheckLine(line);
    return ++handed != refuse_at;
  });
  if (all == (refuse_at != 0 && handed == refuse_at)) {
    std::abort();
  }

  // The reader hands over text that ends at a line end; cut the whole after some of its line ends.
  const std::vector<std::string> whole = Lines(text);
  std::vector<std::string> pieces;
  std::size_t start = 0;
  std::size_t end_number = 0;
  for (std::size_t pos = text.find("\r\n"); pos != std::string::npos; pos = text.find("\r\n", pos + 2)) {
    if ((cut_mask >> (end_number++ % 32) & 1U) != 0) {
      for (std::string& line : Lines(text.substr(start, pos + 2 - start))) {
        pieces.push_back(std::move(line));
      }
      start = pos + 2;
    }
  }
  for (std::string& line : Lines(text.substr(start))) {
    pieces.push_back(std::move(line));
  }
  if (pieces != whole) {
    std::abort();
  }
  return 0;
}
