// The settings writer thread over a real folder: saves are acknowledged in the order they were
// queued and the file ends with the newest; a failure that puts the settings back drops the
// saves behind it in its round, unwritten, while the next round is written; what is still queued
// when the writer finishes is on disk.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "base/fs/fault.hpp"
#include "base/fs/temp_folder.hpp"
#include "storage/settings.hpp"
#include "storage/settings_writer.hpp"

// The file's own names, apart from those of the tests compiled in one unit with it.
namespace settings_writer_test {

namespace {

namespace fs = std::filesystem;
namespace fault = base::fs::fault;
using storage::SaveAck;
using storage::SaveRequest;
using storage::SettingsWriter;

class SettingsWriterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto made = base::fs::TempFolder::create("settings-writer");
    ASSERT_TRUE(made.has_value()) << made.error();
    folder.emplace(std::move(*made));
    path = folder->path() / "workspaces.json";
    auto started = SettingsWriter::start();
    ASSERT_TRUE(started.has_value()) << started.error();
    writer = std::move(*started);
  }

  SaveRequest named(const std::string& name, std::uint64_t round = 0, bool puts_back = true) {
    storage::Settings settings = storage::Settings::default_settings();
    settings.workspaces[0].name = name;
    return SaveRequest{.round = round, .puts_back_on_failure = puts_back, .path = path, .settings = settings};
  }

  std::string name_on_disk() {
    auto loaded = storage::Settings::load_with_migration_from(path);
    EXPECT_TRUE(loaded.has_value()) << loaded.error();
    return loaded ? loaded->settings.workspaces[0].name : "";
  }

  std::optional<base::fs::TempFolder> folder;
  fs::path path;
  SettingsWriter writer;
};

TEST_F(SettingsWriterTest, SavesAreAcknowledgedInOrderAndTheNewestIsOnDisk) {
  std::vector<std::uint64_t> queued;
  for (int i = 0; i < 100; ++i) {
    auto sequence = writer.queue(named("Name " + std::to_string(i)));
    ASSERT_TRUE(sequence.has_value()) << sequence.error();
    queued.push_back(*sequence);
  }
  const std::vector<SaveAck> acks = writer.wait_for(queued.back());
  ASSERT_EQ(acks.size(), queued.size());
  for (std::size_t i = 0; i < acks.size(); ++i) {
    EXPECT_EQ(acks[i].sequence, queued[i]);
    EXPECT_TRUE(acks[i].outcome.has_value()) << acks[i].outcome.error();
  }
  EXPECT_EQ(writer.pending(), 0u);
  EXPECT_EQ(name_on_disk(), "Name 99");
}

TEST_F(SettingsWriterTest, AFailureThatPutsBackDropsTheRestOfItsRoundButNotTheNext) {
  ASSERT_TRUE(writer.wait_for(*writer.queue(named("Before"))).back().outcome.has_value());
  {
    // One write fails: the first save's, or the two saves' written as one.
    fault::Scoped failing({.step = fault::Step::Write, .path_contains = "workspaces.json"});
    const std::uint64_t first = *writer.queue(named("Failed"));
    const std::uint64_t second = *writer.queue(named("On top"));
    const std::vector<SaveAck> acks = writer.wait_for(second);
    ASSERT_EQ(acks.size(), 2u);
    EXPECT_EQ(acks[0].sequence, first);
    EXPECT_FALSE(acks[0].outcome.has_value());
    EXPECT_FALSE(acks[1].outcome.has_value()) << "a save on top of a failed one was written";
  }
  EXPECT_EQ(name_on_disk(), "Before");
  // Saves still queued in the failed round are dropped even once writing works again.
  const std::uint64_t late = *writer.queue(named("Late", 0));
  const std::vector<SaveAck> dropped = writer.wait_for(late);
  ASSERT_FALSE(dropped.empty());
  EXPECT_EQ(dropped.back().outcome.error(), storage::save_dropped);
  EXPECT_EQ(name_on_disk(), "Before");
  // The next round is written.
  const std::vector<SaveAck> next = writer.wait_for(*writer.queue(named("Next", 1)));
  ASSERT_FALSE(next.empty());
  EXPECT_TRUE(next.back().outcome.has_value()) << next.back().outcome.error();
  EXPECT_EQ(name_on_disk(), "Next");
}

TEST_F(SettingsWriterTest, AFailureThatKeepsTheChangeLetsTheNextSaveCarryIt) {
  {
    fault::Scoped failing({.step = fault::Step::Write, .path_contains = "workspaces.json"});
    const std::vector<SaveAck> failed = writer.wait_for(*writer.queue(named("Kept", 0, false)));
    ASSERT_EQ(failed.size(), 1u);
    EXPECT_FALSE(failed[0].outcome.has_value());
  }
  const std::vector<SaveAck> next = writer.wait_for(*writer.queue(named("Carried", 0, false)));
  ASSERT_EQ(next.size(), 1u);
  EXPECT_TRUE(next[0].outcome.has_value()) << next[0].outcome.error();
  EXPECT_EQ(name_on_disk(), "Carried");
}

TEST_F(SettingsWriterTest, FinishingWritesWhatIsStillQueued) {
  for (int i = 0; i < 50; ++i) ASSERT_TRUE(writer.queue(named("Queued " + std::to_string(i))).has_value());
  writer.finish();
  EXPECT_EQ(name_on_disk(), "Queued 49");
  EXPECT_FALSE(writer.queue(named("After")).has_value()) << "a finished writer took a save";
}

}  // namespace

}  // namespace settings_writer_test
