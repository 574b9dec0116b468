// The folder listing over real temporary folders (order, links, the 1000 limit, the way up) with
// its JSON form, and the picker's rows in headless frames: what a click on each returns.

#include "folder_view/folder_view.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "base/fs/temp_folder.hpp"
#include "gui/headless.hpp"
#include "screen_text.hpp"

// The file's own names, apart from those of the tests compiled in one unit with it.
namespace folder_view_test {

namespace {

namespace fs = std::filesystem;
using folder_view::Listing;

TEST(FolderListing, SubFoldersInByteOrderWithLinksFollowed) {
  auto temp = base::fs::TempFolder::create("folder-view");
  ASSERT_TRUE(temp);
  const fs::path root = temp->path();
  // Byte order puts the dot before capitals and capitals before small letters: .git, A, b. The
  // folders are created in another order, so the listing has to sort them.
  for (const char* name : {"b", "A", ".git"}) fs::create_directory(root / name);
  std::ofstream(root / "file.txt") << "x";
  // A link to a folder is listed under the link's own path, to-b and not b. The link to a file and
  // the one that leads nowhere are left out without an error.
  fs::create_directory_symlink(root / "b", root / "to-b");
  fs::create_symlink(root / "file.txt", root / "to-file");
  fs::create_symlink(root / "gone", root / "broken");
  const Listing listing = folder_view::read(root.string());
  const std::string r = root.string();
  EXPECT_EQ(listing.folders, (std::vector<std::string>{r + "/.git", r + "/A", r + "/b", r + "/to-b"}));
  EXPECT_TRUE(listing.valid);
  EXPECT_FALSE(listing.error);
  EXPECT_EQ(listing.parent, root.parent_path().string());

  const Listing file = folder_view::read((root / "file.txt").string());
  EXPECT_FALSE(file.valid);
  EXPECT_EQ(file.error, "Cannot open folder: Not a directory");
  EXPECT_TRUE(file.folders.empty());
  const Listing missing = folder_view::read((root / "none").string());
  EXPECT_FALSE(missing.valid);
  EXPECT_EQ(missing.error, "Cannot open folder: No such file or directory");
}

TEST(FolderListing, TheWayUpAndTheLimit) {
  struct Case {
    std::string path;
    std::optional<std::string> parent;
  };
  // The way up follows from the path's text, so it is given even for a folder that does not exist.
  // A slash at the end is not a level of its own: "/home/u/" leads to "/home". A bare relative
  // name leads to the empty path, which has no way up itself.
  const Case cases[] = {{"/", std::nullopt}, {"", std::nullopt}, {"work", ""}, {"/home/u", "/home"},
                        {"/home/u/", "/home"}, {"/home", "/"}, {"a/b", "a"}};
  for (const Case& c : cases) EXPECT_EQ(folder_view::read(c.path).parent, c.parent) << c.path;

  auto temp = base::fs::TempFolder::create("folder-view-many");
  ASSERT_TRUE(temp);
  // 500 more than the limit. The checks leave open which 1000 are kept and ask only that they come
  // in order; as text, "10" sorts before "2".
  for (int i = 0; i < 1500; ++i) fs::create_directory(temp->path() / std::to_string(i));
  const Listing many = folder_view::read(temp->path().string());
  EXPECT_EQ(many.folders.size(), 1000u);
  EXPECT_TRUE(std::is_sorted(many.folders.begin(), many.folders.end()));
}

TEST(FolderListing, JsonForm) {
  const Listing listing{"/w", std::nullopt, {"/w/a"}, std::nullopt, true};
  EXPECT_EQ(*base::json::to_compact(listing), R"({"path":"/w","parent":null,"folders":["/w/a"],"error":null,"valid":true})");
  // Parent and error may be absent, although they are written as null; valid may not, and a key
  // given twice is refused.
  auto lean = base::json::read<Listing>(R"({"path":"/w","folders":[],"valid":false,"extra":1})");
  ASSERT_TRUE(lean) << lean.error();
  EXPECT_FALSE(lean->parent);
  EXPECT_FALSE(base::json::read<Listing>(R"({"path":"/w","folders":[]})"));
  EXPECT_FALSE(base::json::read<Listing>(R"({"path":"/w","path":"/x","folders":[],"valid":true})"));
}

TEST(FolderListing, BrowsingListsAgainOnlyForANewFolderOrAfterASecond) {
  auto temp = base::fs::TempFolder::create("folder-view-browse");
  ASSERT_TRUE(temp);
  const std::string root = temp->path().string();
  // The time is passed in as seconds, so the test waits for nothing. Read at 10.0, the folder is
  // kept at 10.9 and read again at 11.0, as a full second is enough; another folder at 11.1 is
  // read at once.
  folder_view::Browsing browsing;
  EXPECT_TRUE(browsing.listing(root, 10.0).folders.empty());
  fs::create_directory(temp->path() / "late");
  EXPECT_TRUE(browsing.listing(root, 10.9).folders.empty()) << "the same folder within a second is not read again";
  EXPECT_EQ(browsing.listing(root, 11.0).folders, std::vector<std::string>{root + "/late"});
  EXPECT_EQ(browsing.listing(root + "/late", 11.1).path, root + "/late");
}

class FolderPicker : public ::testing::Test {
 protected:
  // Clicks the run of text that reads `label` and returns the pick of that frame.
  std::optional<folder_view::FolderPick> click(const std::string& label) {
    std::optional<folder_view::FolderPick> pick;
    auto draw = [&] {
      auto p = folder_view::show(host.context(), listing, folder_view::fitted_list_height(listing));
      if (p) pick = p;
    };
    host.frame(draw);
    host.frame(draw);
    std::istringstream lines(reader.read());
    std::string line;
    while (std::getline(lines, line)) {
      std::istringstream fields(line);
      std::string text;
      // A line holds the text, a tab and the four edges. Splitting at the tab keeps the spaces in
      // a label such as "Parent folder".
      std::getline(fields, text, '\t');
      float x0, y0, x1, y1;
      fields >> x0 >> y0 >> x1 >> y1;
      if (text != label) continue;
      // Only a pick from the click itself may count. The draw lambda does not overwrite a pick
      // with an empty answer, so a later frame of the same click cannot lose it.
      pick.reset();
      host.click((x0 + x1) / 2, (y0 + y1) / 2, draw);
      return pick;
    }
    ADD_FAILURE() << label << " not drawn in\n" << reader.read();
    return std::nullopt;
  }

  gui::HeadlessHost host{800, 600};
  screen_text::ScreenText reader;
  Listing listing{"/w", std::string("/"), {"/w/.git", "/w/A", "/w/b"}, std::nullopt, true};
};

TEST_F(FolderPicker, RowsPickByFullPath) {
  EXPECT_EQ(click("\u25B8 A"), folder_view::FolderPick(folder_view::Navigate{"/w/A"}));
  EXPECT_EQ(click("\u25B8 .git"), folder_view::FolderPick(folder_view::Navigate{"/w/.git"}));
  EXPECT_EQ(click("Parent folder"), folder_view::FolderPick(folder_view::Navigate{"/"}));
  EXPECT_EQ(click("Use this folder"), folder_view::FolderPick(folder_view::Choose{"/w"}));
}

TEST_F(FolderPicker, TheRootHasNoWayUpAndAnInvalidFolderCannotBeChosen) {
  listing = Listing{"/", std::nullopt, {}, std::string("Cannot open folder: Permission denied"), false};
  // click() fails the test when the label is not drawn, so these two checks also hold that both
  // labels are there and merely return no pick.
  EXPECT_FALSE(click("Parent folder"));
  EXPECT_FALSE(click("Use this folder"));
  // An unreadable folder that exists can still be chosen.
  listing.valid = true;
  EXPECT_EQ(click("Use this folder"), folder_view::FolderPick(folder_view::Choose{"/"}));
}

}  // namespace

}  // namespace folder_view_test
