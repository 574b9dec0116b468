// The image reader's admission and answers: at most two reads at once, a third answered at
// once, slots freed however a read ends, and the answer record's shape.

#include "image_tools/image_tools.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <random>
#include <thread>

#include "base/fs/temp_folder.hpp"
#include "base/image.hpp"

// The file's own names, apart from those of the tests compiled in one unit with it.
namespace image_tools_test {

namespace {

using namespace std::chrono_literals;
using base::json::Value;
using local_tools::OwnerReply;

bool wait_until(const std::function<bool()>& done, std::chrono::seconds limit = 60s) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

// A noisy picture: slow enough to encode that two reads are still running when the third comes.
void write_noise(const std::filesystem::path& path, int side) {
  base::image::Image image{side, side, std::vector<std::uint8_t>(static_cast<std::size_t>(side) * side * 4)};
  std::mt19937 random(3);
  for (std::size_t i = 0; i < image.rgba.size(); ++i) image.rgba[i] = i % 4 == 3 ? 255 : random() & 0xFF;
  auto bytes = base::image::encode_png(image);
  ASSERT_TRUE(bytes);
  std::ofstream(path, std::ios::binary) << *bytes;
}

TEST(ImageToolsReply, ValueOrSentence) {
  const Value value(base::json::Object{{"a", 1}});
  const OwnerReply applied = image_tools::reply(value);
  EXPECT_EQ(applied.class_, "applied");
  EXPECT_EQ(applied.receipt, "");
  EXPECT_EQ(applied.digest, "");
  EXPECT_EQ(*applied.result, value);
  EXPECT_FALSE(applied.body);
  EXPECT_EQ(applied.total_bytes, 7u);  // {"a":1}
  const OwnerReply failed = image_tools::reply(base::fail("No such image"));
  EXPECT_EQ(failed.class_, "failed");
  EXPECT_EQ(*failed.body, "No such image");
  EXPECT_FALSE(failed.result);
  EXPECT_EQ(failed.total_bytes, 13u);
}

TEST(ImageToolsDispatch, AThirdReadIsRefusedAndSlotsComeBack) {
  auto folder = base::fs::TempFolder::create("image-tools");
  ASSERT_TRUE(folder);
  write_noise(*folder / "noise.png", 2048);
  ASSERT_EQ(image_tools::ACTIVE.load(), 0u);
  base::WorkerGroup workers;
  const Value arguments(base::json::Object{{"path", "noise.png"}, {"max_dimension", 2048}});
  std::vector<base::Receiver<OwnerReply>> answers;
  for (int i = 0; i < 3; ++i) {
    auto [sender, receiver] = base::oneshot<OwnerReply>();
    image_tools::dispatch(workers, folder->path(), arguments, std::move(sender));
    answers.push_back(std::move(receiver));
  }
  // The third is answered before the dispatch returns.
  auto refused = answers[2].try_recv();
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->class_, "failed");
  EXPECT_EQ(*refused->body, "Two image reads are already running; retry after they finish");
  EXPECT_LE(image_tools::ACTIVE.load(), 2u);
  // The second caller stops waiting: its answer is dropped, its slot still freed.
  answers[1] = base::Receiver<OwnerReply>();
  auto first = answers[0].recv();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->class_, "applied") << first->body.value_or("");
  EXPECT_EQ(first->result->at("mimeType"), "image/jpeg");
  ASSERT_TRUE(wait_until([] { return image_tools::ACTIVE.load() == 0; }));

  // A failing read answers with its sentence and frees its slot too.
  auto [sender, receiver] = base::oneshot<OwnerReply>();
  image_tools::dispatch(workers, folder->path(), Value(base::json::Object{{"path", "missing.png"}}), std::move(sender));
  auto missing = receiver.recv();
  ASSERT_TRUE(missing);
  EXPECT_EQ(*missing->body, "Cannot resolve image path: No such file or directory");
  ASSERT_TRUE(wait_until([] { return image_tools::ACTIVE.load() == 0; }));
}

}  // namespace

}  // namespace image_tools_test
