// Frame reader throughput: agent-like lines as a provider streams them during a turn, one frame at
// the 32 MiB limit (a resumed history), three of them in a row through one reader (the pages of a
// history), and an over-long frame that is only scanned. Each case
// reads from a memory file through the reader's own 8 KiB buffer, side by side with Boost.JSON's
// parser on the same bytes.

#include <benchmark/benchmark.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <string>

#include <boost/json/parse.hpp>
#include <fmt/format.h>

#include "provider_frames/provider_frames.hpp"

namespace {

using provider_frames::FrameReader;
using provider_frames::Inbound;

// 20,000 notifications of about 1.2 KB: deltas, item updates and command output, with escapes
// and non-ASCII text the way agents write them.
const std::string& agent_lines() {
  static const std::string bytes = [] {
    std::string out;
    const std::string prose =
        "Reading the module to see where the frame reader hands items to the conversation; "
        "the queue is bounded so a fast provider blocks on its pipe instead of growing memory. "
        "Next: run the tests \\\"under ASan\\\" and compare — résumé ✓.\\n";
    for (int i = 0; i < 20000; ++i) {
      std::string text;
      while (text.size() < 1000) text += prose;
      switch (i % 3) {
        case 0:
          out += fmt::format(
              R"({{"method":"item/agentMessage/delta","params":{{"threadId":"019a-thread-{}","turnId":"turn-{}","itemId":"msg_{}","delta":"{}"}}}})",
              i % 7, i / 50, i, text);
          break;
        case 1:
          out += fmt::format(
              R"({{"method":"item/commandExecution/outputDelta","params":{{"threadId":"019a-thread-{}","turnId":"turn-{}","itemId":"call_{}","delta":"{}","stream":"stdout"}}}})",
              i % 7, i / 50, i, text);
          break;
        default:
          out += fmt::format(
              R"({{"id":{},"result":{{"item":{{"type":"commandExecution","id":"call_{}","command":"cargo test --all","cwd":"/home/dev/project","exitCode":0,"durationMs":{},"aggregatedOutput":"{}"}}}}}})",
              i, i, i * 3, text);
          break;
      }
      out += '\n';
    }
    return out;
  }();
  return bytes;
}

std::string big_frame(std::size_t size) {
  const std::string head = R"({"id":7,"result":{"history":")";
  const std::string tail = "\"}}";
  std::string out = head;
  out.append(size - head.size() - tail.size(), 'h');
  out += tail;
  return out;
}

// A memory file holding the bytes; each run reads it again from the start.
class MemoryStream {
 public:
  explicit MemoryStream(const std::string& bytes) : fd_(::memfd_create("frames", MFD_CLOEXEC)) {
    std::size_t done = 0;
    while (done < bytes.size()) {
      ssize_t wrote = ::write(fd_, bytes.data() + done, bytes.size() - done);
      if (wrote <= 0) break;
      done += static_cast<std::size_t>(wrote);
    }
  }
  ~MemoryStream() { ::close(fd_); }
  int rewind() {
    ::lseek(fd_, 0, SEEK_SET);
    return fd_;
  }

 private:
  int fd_;
};

void read_everything(benchmark::State& state, const std::string& bytes) {
  MemoryStream stream(bytes);
  std::size_t items = 0;
  for (auto _ : state) {
    FrameReader reader(stream.rewind());
    for (;;) {
      Inbound item = reader.next();
      benchmark::DoNotOptimize(item);
      if (item.is_closed()) break;
      ++items;
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes.size()));
  state.counters["items"] = benchmark::Counter(static_cast<double>(items), benchmark::Counter::kIsRate);
}

void parse_lines_with_boost(benchmark::State& state, const std::string& bytes) {
  for (auto _ : state) {
    std::size_t start = 0;
    while (start < bytes.size()) {
      std::size_t end = bytes.find('\n', start);
      boost::system::error_code error;
      auto value = boost::json::parse(boost::json::string_view(bytes.data() + start, end - start), error);
      benchmark::DoNotOptimize(value);
      start = end + 1;
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes.size()));
}

void BM_FrameReaderAgentLines(benchmark::State& state) { read_everything(state, agent_lines()); }
BENCHMARK(BM_FrameReaderAgentLines)->Unit(benchmark::kMillisecond);

void BM_BoostParseAgentLines(benchmark::State& state) { parse_lines_with_boost(state, agent_lines()); }
BENCHMARK(BM_BoostParseAgentLines)->Unit(benchmark::kMillisecond);

void BM_FrameReaderFrameAtLimit(benchmark::State& state) {
  static const std::string bytes = big_frame(provider_frames::frame_limit) + "\n";
  read_everything(state, bytes);
}
BENCHMARK(BM_FrameReaderFrameAtLimit)->Unit(benchmark::kMillisecond);

void BM_BoostParseFrameAtLimit(benchmark::State& state) {
  static const std::string bytes = big_frame(provider_frames::frame_limit) + "\n";
  parse_lines_with_boost(state, bytes);
}
BENCHMARK(BM_BoostParseFrameAtLimit)->Unit(benchmark::kMillisecond);

void BM_FrameReaderFramesAtLimitInARow(benchmark::State& state) {
  static const std::string bytes = [] {
    const std::string frame = big_frame(provider_frames::frame_limit) + "\n";
    return frame + frame + frame;
  }();
  read_everything(state, bytes);
}
BENCHMARK(BM_FrameReaderFramesAtLimitInARow)->Unit(benchmark::kMillisecond);

// 48 MiB: read whole up to the limit, then scanned and dropped piece by piece.
void BM_FrameReaderOverLongFrame(benchmark::State& state) {
  static const std::string bytes = big_frame(48u << 20) + "\n";
  read_everything(state, bytes);
}
BENCHMARK(BM_FrameReaderOverLongFrame)->Unit(benchmark::kMillisecond);

}  // namespace
