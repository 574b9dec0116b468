// The program's own update against a real HTTPS server on port 443 of a loopback address of its
// own, with feeds signed by an Ed25519 key that openssl makes for this run, and real scripts as
// installers.

#include <gtest/gtest.h>
#include "base/build_paths.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <imgui.h>
#include <imgui_internal.h>

#include "../../runtime/tests/https_server_support.hpp"
#include "app_updates/app_updates.hpp"
#include "base/fs/fault.hpp"
#include "base/fs/fd.hpp"
#include "base/hash.hpp"
#include "base/json/json.hpp"
#include "base/process/process.hpp"
#include "deskloom_test_support.hpp"
#include "gui/headless.hpp"
#include "wait_until.hpp"
#include "window_test_support.hpp"

// The file's own names, apart from those of the tests compiled in one unit with it.
namespace app_updates_test {

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::string slurp(const fs::path& path) { return deskloom_test::read_file(path); }

// Runs openssl with the arguments and waits for it; fails the test when it does not succeed.
void openssl(std::vector<std::string> args) {
  base::process::SpawnOptions options;
  options.program = "openssl";
  options.args = std::move(args);
  options.stdout_mode = base::process::Stdio::Null;
  options.stderr_mode = base::process::Stdio::Inherit;
  auto child = base::process::spawn(options);
  ASSERT_TRUE(child.has_value()) << child.error();
  auto status = child->wait();
  ASSERT_TRUE(status && status->success()) << "openssl " << options.args.front();
}

// An Ed25519 key pair made by openssl for this run; it signs feeds as the publisher would.
class Signer {
 public:
  explicit Signer(const fs::path& folder) : folder_(folder) {
    openssl({"genpkey", "-algorithm", "ed25519", "-out", (folder_ / "feed-key.pem").string()});
    openssl({"pkey", "-in", (folder_ / "feed-key.pem").string(), "-pubout", "-outform", "DER", "-out",
             (folder_ / "feed-key.der").string()});
    const std::string der = slurp(folder_ / "feed-key.der");
    // The raw key is the last 32 bytes of the SubjectPublicKeyInfo.
    if (der.size() >= 32) std::copy(der.end() - 32, der.end(), key_.begin());
  }

  // Hexadecimal of the signature over the payload's bytes.
  std::string sign(const std::string& payload) {
    deskloom_test::write_file(folder_ / "payload", payload);
    openssl({"pkeyutl", "-sign", "-inkey", (folder_ / "feed-key.pem").string(), "-rawin", "-in",
             (folder_ / "payload").string(), "-out", (folder_ / "signature").string()});
    return base::to_hex(slurp(folder_ / "signature"));
  }

  const base::Ed25519PublicKey& key() const { return key_; }

 private:
  fs::path folder_;
  base::Ed25519PublicKey key_{};
};

std::string quoted(const std::string& text) {
  auto out = base::json::to_compact(base::json::Value(boost::json::string_view(text.data(), text.size())));
  return out ? *out : "";
}

std::string envelope(const std::string& payload, const std::string& signature) {
  return "{\"payload\":" + quoted(payload) + ",\"signature\":" + quoted(signature) + "}";
}

struct AssetText {
  std::string url;
  std::string sha256;
  std::string size;
  std::string extra;  // further members, written as they are
};

std::string asset_json(const AssetText& asset) {
  return "{\"url\":" + quoted(asset.url) + ",\"sha256\":" + quoted(asset.sha256) + ",\"size\":" + asset.size +
         asset.extra + "}";
}

std::string release_json(const std::string& version, const std::string& notes,
                         const std::vector<std::pair<std::string, AssetText>>& assets, const std::string& extra = "") {
  std::string text = "{\"version\":" + quoted(version) + ",\"notes\":" + quoted(notes) + ",\"assets\":{";
  for (std::size_t i = 0; i < assets.size(); ++i) {
    text += (i ? "," : "") + quoted(assets[i].first) + ":" + asset_json(assets[i].second);
  }
  return text + "}" + extra + "}";
}

// An installer script that writes its arguments to "arguments" in `folder`, whole: once the file
// is there, so are all of them.
std::string arguments_script(const fs::path& folder) {
  const std::string file = (folder / "arguments").string();
  return "#!/bin/sh\nprintf '%s\\n' \"$@\" > '" + file + ".part' && mv '" + file + ".part' '" + file + "'\n";
}

// The signing key and the feed's HTTPS server, made once for a suite of tests over `Base`.
template <class Base>
class WithUpdateServer : public Base {
 protected:
  static void SetUpTestSuite() {
    keys_ = std::make_unique<file_test::TempDir>("loomhall-update-keys");
    signer_ = std::make_unique<Signer>(keys_->path());
    server_ = std::make_unique<https_test::DocumentServer>(https_test::Listen::Port443);
  }
  static void TearDownTestSuite() {
    server_.reset();
    signer_.reset();
    keys_.reset();
  }

  static app_updates::Source source() {
    return app_updates::Source{server_->host(), server_->authority(), signer_->key()};
  }
  static std::string url(const std::string& path) { return "https://" + server_->host() + path; }

  // Serves the feed: the release signed as it is.
  static void serve_release(const std::string& release) {
    server_->route(std::string(app_updates::feed_path), {.body = envelope(release, signer_->sign(release))});
  }

  static inline std::unique_ptr<file_test::TempDir> keys_;
  static inline std::unique_ptr<Signer> signer_;
  static inline std::unique_ptr<https_test::DocumentServer> server_;
};

// The server, the key and the temporary folders that every test of this file shares.
class UpdateTest : public WithUpdateServer<::testing::Test> {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/loomhall-update-XXXXXX";
    root = mkdtemp(pattern);
    cache = root / "cache";
  }
  void TearDown() override {
    std::error_code ignored;
    fs::remove_all(root, ignored);
  }

  // A release of `version` whose Linux installer is `bytes`, served at "/downloads/setup.run".
  app_updates::Release serve_installer(const std::string& bytes, const std::string& version = "0.2.0") {
    server_->body_file("setup.run", bytes);
    server_->route("/downloads/setup.run", {.body_file = "setup.run"});
    return app_updates::Release{
        version, "Faster rooms.", {{"linux-x86_64", {url("/downloads/setup.run"), base::sha256_hex(bytes), bytes.size()}}}};
  }

  std::vector<fs::path> download_folders() const {
    std::vector<fs::path> found;
    std::error_code ignored;
    for (const auto& entry : fs::directory_iterator(cache / "verlith-updates", ignored)) found.push_back(entry.path());
    return found;
  }

  std::string installer_script() const { return arguments_script(root); }

  fs::path root;
  fs::path cache;
};

const std::string good_digest(64, 'a');

TEST(UpdateValues, VersionsHexAndAddressesFollowTheirRules) {
  struct VersionCase {
    std::string text;
    std::optional<app_updates::Version> value;
    std::string error;
  };
  const VersionCase versions[] = {
      {"0.1.4", app_updates::Version{0, 1, 4}, ""},
      {"01.2.3", app_updates::Version{1, 2, 3}, ""},
      {"18446744073709551615.0.0", app_updates::Version{18446744073709551615ULL, 0, 0}, ""},
      {"18446744073709551616.0.0", std::nullopt, "Invalid version"},
      {"v0.2.0", std::nullopt, "Invalid release version"},
      {"0.2.0-beta", std::nullopt, "Invalid release version"},
      {" 0.2.0", std::nullopt, "Invalid release version"},
      {"0.2", std::nullopt, "Invalid release version"},
      {"0.2.0.1", std::nullopt, "Invalid release version"},
      {"0..1", std::nullopt, "Invalid release version"},
      {"", std::nullopt, "Invalid release version"},
  };
  for (const VersionCase& c : versions) {
    auto read = app_updates::version(c.text);
    if (c.value) {
      ASSERT_TRUE(read.has_value()) << c.text << ": " << read.error();
      EXPECT_EQ(*read, *c.value) << c.text;
    } else {
      ASSERT_FALSE(read.has_value()) << c.text;
      EXPECT_EQ(read.error(), c.error) << c.text;
    }
  }
  EXPECT_GT(*app_updates::version("0.1.10"), *app_updates::version("0.1.4"));
  EXPECT_GT(*app_updates::version("0.2.0"), *app_updates::version("0.1.99"));

  EXPECT_EQ(*app_updates::hex(""), "");
  EXPECT_EQ(*app_updates::hex("00fFa0"), std::string("\x00\xff\xa0", 3));
  for (const char* bad : {"abc", "zz", "0g", "é0"}) EXPECT_EQ(app_updates::hex(bad).error(), "Invalid hexadecimal value") << bad;

  const app_updates::Source source{"updates.example", std::nullopt, {}};
  struct AddressCase {
    std::string url;
    std::string error;  // empty: trusted
  };
  const AddressCase addresses[] = {
      {"https://updates.example/downloads/a", ""},
      {"https://updates.example/downloads/setup.run?channel=stable", ""},
      {"https://updates.example:443/downloads/setup.run", "Untrusted update address"},
      {"https://updates.example:/downloads/setup.run", "Untrusted update address"},
      {"http://updates.example/downloads/setup.run", "Untrusted update address"},
      {"HTTPS://updates.example/downloads/setup.run", "Untrusted update address"},
      {"https://other.example/downloads/setup.run", "Untrusted update address"},
      {"https://user@updates.example/downloads/setup.run", "Untrusted update address"},
      {"https://:pw@updates.example/downloads/setup.run", "Untrusted update address"},
      {"https://updates.example/downloads/", ""},
      {"https://updates.example/downloads", "Untrusted update address"},
      {"https://updates.example/download/setup.run", "Untrusted update address"},
      {"https://updates.example/downloads/setup.run#part", "Untrusted update address"},
      {"/downloads/setup.run", "Invalid update address"},
      {"https://updates.example/downloads/a b", "Invalid update address"},
  };
  for (const AddressCase& c : addresses) {
    auto checked = app_updates::safe_url(source, c.url);
    if (c.error.empty()) EXPECT_TRUE(checked.has_value()) << c.url << ": " << checked.error();
    else EXPECT_EQ(checked ? std::string("trusted") : checked.error(), c.error) << c.url;
  }
}

TEST_F(UpdateTest, CheckAnnouncesOnlyAVerifiedNewerReleaseForThisPlatform) {
  const AssetText linux_asset{url("/downloads/setup.run"), good_digest, "1024", ""};
  struct Case {
    std::string name;
    std::string body;            // the feed as served
    std::string expected;        // "available", "none", or the failure text
  };
  auto signed_feed = [](const std::string& release) { return envelope(release, signer_->sign(release)); };
  const std::string newer = release_json("0.2.0", "Faster rooms.", {{"linux-x86_64", linux_asset}});
  std::vector<std::pair<std::string, AssetText>> nine;
  for (int i = 0; i < 9; ++i) nine.emplace_back("platform-" + std::to_string(i), linux_asset);
  auto with_asset = [&](AssetText asset) { return release_json("0.2.0", "", {{"linux-x86_64", asset}}); };
  AssetText port = linux_asset, http = linux_asset, query = linux_asset, short_hex = linux_asset,
            odd_hex = linux_asset, zero = linux_asset, huge = linux_asset, largest = linux_asset,
            extra = linux_asset, negative = linux_asset;
  port.url = "https://" + server_->host() + ":443/downloads/setup.run";
  http.url = "http://" + server_->host() + "/downloads/setup.run";
  query.url = url("/downloads/setup.run?channel=stable");
  odd_hex.sha256 = std::string(63, 'a');
  short_hex.sha256 = std::string(62, 'a');
  zero.size = "0";
  huge.size = "2147483649";
  largest.size = "2147483648";
  extra.extra = ",\"channel\":\"stable\"";
  negative.size = "-1";

  const std::vector<Case> cases = {
      {"newer", signed_feed(newer), "available"},
      {"0.1.10 is newer than 0.1.4", signed_feed(release_json("0.1.10", "", {{"linux-x86_64", linux_asset}})),
       "available"},
      {"the same version", signed_feed(release_json("0.1.4", "", {{"linux-x86_64", linux_asset}})), "none"},
      {"older", signed_feed(release_json("0.1.3", "", {{"linux-x86_64", linux_asset}})), "none"},
      {"no asset for this platform", signed_feed(release_json("0.2.0", "", {{"darwin-arm64", linux_asset}})), "none"},
      {"a query is trusted", signed_feed(with_asset(query)), "available"},
      {"the largest size", signed_feed(with_asset(largest)), "available"},
      {"payload changed by one space",
       envelope(release_json("0.2.0", "Faster rooms. ", {{"linux-x86_64", linux_asset}}), signer_->sign(newer)),
       "Update signature verification failed"},
      {"signature of 32 bytes", envelope(newer, std::string(64, '0')), "Update signature verification failed"},
      {"signature not hexadecimal", envelope(newer, "xy"), "Invalid hexadecimal value"},
      {"envelope member too many",
       "{\"payload\":" + quoted(newer) + ",\"signature\":" + quoted(signer_->sign(newer)) + ",\"channel\":\"x\"}",
       "Invalid update manifest"},
      {"envelope member given twice",
       "{\"payload\":" + quoted(newer) + ",\"payload\":" + quoted(newer) + ",\"signature\":\"00\"}",
       "Invalid update manifest"},
      {"not JSON", "<html>moved</html>", "Invalid update manifest"},
      {"release member too many",
       signed_feed(release_json("0.2.0", "", {{"linux-x86_64", linux_asset}}, ",\"channel\":\"stable\"")),
       "Invalid release payload"},
      {"asset member too many", signed_feed(with_asset(extra)), "Invalid release payload"},
      {"negative size", signed_feed(with_asset(negative)), "Invalid release payload"},
      {"version with a prefix", signed_feed(release_json("v0.2.0", "", {{"linux-x86_64", linux_asset}})),
       "Invalid release version"},
      {"nine assets", signed_feed(release_json("0.2.0", "", nine)), "Invalid release metadata size"},
      {"notes too long", signed_feed(release_json("0.2.0", std::string(8193, 'n'), {{"linux-x86_64", linux_asset}})),
       "Invalid release metadata size"},
      {"explicit port", signed_feed(with_asset(port)), "Untrusted update address"},
      {"http", signed_feed(with_asset(http)), "Untrusted update address"},
      {"digest of 63 characters", signed_feed(with_asset(odd_hex)), "Invalid hexadecimal value"},
      {"digest of 31 bytes", signed_feed(with_asset(short_hex)), "Invalid update artifact"},
      {"size 0", signed_feed(with_asset(zero)), "Invalid update artifact"},
      {"size 2147483649", signed_feed(with_asset(huge)), "Invalid update artifact"},
      // An invalid asset of another platform spoils the whole release.
      {"another platform's bad asset",
       signed_feed(release_json("0.2.0", "", {{"linux-x86_64", linux_asset}, {"darwin-arm64", zero}})),
       "Invalid update artifact"},
  };
  for (const Case& c : cases) {
    server_->route(std::string(app_updates::feed_path), {.body = c.body});
    auto checked = app_updates::check(source());
    const std::string outcome = !checked ? checked.error() : *checked ? "available" : "none";
    EXPECT_EQ(outcome, c.expected) << c.name;
  }

  server_->route(std::string(app_updates::feed_path), {.body = signed_feed(newer)});
  auto checked = app_updates::check(source());
  ASSERT_TRUE(checked && *checked);
  EXPECT_EQ((*checked)->version, "0.2.0");
  EXPECT_EQ((*checked)->notes, "Faster rooms.");
  EXPECT_EQ((*checked)->assets.at("linux-x86_64").size, 1024u);
}

TEST_F(UpdateTest, CheckBoundsTheFeedAndNeverFollowsTheServerElsewhere) {
  const std::string release =
      release_json("0.2.0", "", {{"linux-x86_64", {url("/downloads/setup.run"), good_digest, "1", ""}}});
  const std::string feed = envelope(release, signer_->sign(release));
  // White space after the envelope is still JSON: exactly the limit reads, one byte more does not.
  server_->route(std::string(app_updates::feed_path), {.body = feed + std::string(65536 - feed.size(), ' ')});
  auto at_limit = app_updates::check(source());
  EXPECT_TRUE(at_limit && *at_limit) << (at_limit ? "no update" : at_limit.error());
  server_->route(std::string(app_updates::feed_path), {.body = feed + std::string(65537 - feed.size(), ' ')});
  EXPECT_EQ(app_updates::check(source()).error(), "Update manifest is too large");

  server_->route(std::string(app_updates::feed_path), {.status = 503, .body = feed});
  EXPECT_EQ(app_updates::check(source()).error(), "Server answered with HTTP status 503");

  server_->route("/downloads/elsewhere.json", {.body = feed});
  server_->route(std::string(app_updates::feed_path),
                 {.status = 302, .body = "", .headers = {{"Location", url("/downloads/elsewhere.json")}}});
  EXPECT_EQ(app_updates::check(source()).error(), "Invalid update manifest");
  for (const std::string& path : server_->requests()) EXPECT_NE(path, "/downloads/elsewhere.json");

  // A server that stalls past the request's deadline.
  server_->route(std::string(app_updates::feed_path), {.body = feed, .delay_seconds = 20});
  auto stalled = app_updates::check(source(), 1500ms);
  ASSERT_FALSE(stalled.has_value());
  EXPECT_NE(stalled.error().find("timed out"), std::string::npos) << stalled.error();

  // A certificate from another authority is refused before a byte of the feed is read.
  app_updates::Source stranger = source();
  stranger.trust_anchors.reset();
  server_->route(std::string(app_updates::feed_path), {.body = feed});
  auto refused = app_updates::check(stranger);
  ASSERT_FALSE(refused.has_value());
  EXPECT_NE(refused.error().find("certificate"), std::string::npos) << refused.error();
}

TEST_F(UpdateTest, DownloadKeepsAVerifiedPrivateInstaller) {
  const std::string bytes = installer_script();
  const app_updates::Release release = serve_installer(bytes);
  auto installer = app_updates::download(source(), release, cache);
  ASSERT_TRUE(installer.has_value()) << installer.error();
  EXPECT_EQ(installer->path.filename(), "Verlith-Setup.run");
  const std::string folder = installer->path.parent_path().filename().string();
  EXPECT_TRUE(folder.starts_with("verified-") && folder.size() == 15) << folder;
  EXPECT_EQ(slurp(installer->path), bytes);
  struct stat file {}, dir {};
  ASSERT_EQ(::stat(installer->path.c_str(), &file), 0);
  ASSERT_EQ(::stat(installer->path.parent_path().c_str(), &dir), 0);
  EXPECT_EQ(file.st_mode & 07777, 0700u);
  EXPECT_EQ(dir.st_mode & 07777, 0700u);
}

TEST_F(UpdateTest, EveryFailedDownloadLeavesNoFolder) {
  const std::string bytes(200'000, 'x');
  const app_updates::Release good = serve_installer(bytes);
  struct Case {
    std::string name;
    https_test::Route route;
    std::string expected;  // the failure text, or its start for the client's own sentences
  };
  const std::string one_more = bytes + "y";
  std::string changed = bytes;
  changed[123'456] = 'z';
  server_->body_file("longer.run", one_more);
  server_->body_file("changed.run", changed);
  server_->body_file("shorter.run", bytes.substr(1));
  const std::vector<Case> cases = {
      {"one byte too many, no length", {.body_file = "longer.run", .content_length = ""},
       "Installer exceeded expected size"},
      {"one byte too many, announced", {.body_file = "longer.run"}, "Installer size mismatch"},
      {"a wrong length header", {.body_file = "setup.run", .content_length = "199999"}, "Installer size mismatch"},
      {"a wrong digest", {.body_file = "changed.run"}, "Installer integrity verification failed"},
      {"one byte short, no length", {.body_file = "shorter.run", .content_length = ""},
       "Installer integrity verification failed"},
      {"a missing file", {.status = 404, .body = "gone"}, "Server answered with HTTP status 404"},
      {"a redirect", {.status = 302, .body = "", .headers = {{"Location", url("/downloads/setup.run")}}},
       "Installer size mismatch"},
      {"a stall past the deadline", {.body_file = "setup.run", .pause_after = 1000, .pause_seconds = 20},
       "Operation timed out"},
  };
  for (const Case& c : cases) {
    server_->route("/downloads/bad.run", c.route);
    app_updates::Release release = good;
    release.assets["linux-x86_64"].url = url("/downloads/bad.run");
    auto installer = app_updates::download(source(), release, cache, 2s);
    ASSERT_FALSE(installer.has_value()) << c.name;
    EXPECT_TRUE(installer.error().starts_with(c.expected)) << c.name << ": " << installer.error();
    EXPECT_TRUE(download_folders().empty()) << c.name;
  }

  app_updates::Release elsewhere = good;
  elsewhere.assets["linux-x86_64"].url = "https://" + server_->host() + ":443/downloads/setup.run";
  EXPECT_EQ(app_updates::download(source(), elsewhere, cache).error(), "Untrusted update address");
  EXPECT_TRUE(download_folders().empty());
  app_updates::Release other_platform = good;
  other_platform.assets = {{"darwin-arm64", good.assets.at("linux-x86_64")}};
  EXPECT_EQ(app_updates::download(source(), other_platform, cache).error(), "This platform is not supported");
  EXPECT_EQ(app_updates::download(source(), good, std::nullopt).error(), "Cannot locate update cache");
  {
    base::fs::fault::Scoped failing({.step = base::fs::fault::Step::Write, .path_contains = "Verlith-Setup.run"});
    EXPECT_EQ(app_updates::download(source(), good, cache).error(), "Input/output error");
    EXPECT_TRUE(download_folders().empty());
  }
  // A file where the cache folder should be.
  deskloom_test::write_file(root / "blocked" / "verlith-updates", "not a folder");
  EXPECT_FALSE(app_updates::download(source(), good, root / "blocked").has_value());
}

TEST_F(UpdateTest, ASuccessfulDownloadRemovesEarlierFoldersNoOneHoldsOrMayBeRunning) {
  const app_updates::Release release = serve_installer("installer bytes");
  auto first = app_updates::download(source(), release, cache);
  auto second = app_updates::download(source(), release, cache);
  ASSERT_TRUE(first && second);
  // The first is still held: it stays.
  EXPECT_TRUE(fs::exists(first->path));
  const fs::path first_path = first->path;
  first = base::fail("dropped");
  // A download that no one holds any more but that finished within the day stays: an instance that
  // has ended may have started its installer.
  auto third = app_updates::download(source(), release, cache);
  ASSERT_TRUE(third.has_value());
  EXPECT_TRUE(fs::exists(first_path));
  // Finished two days ago: removed by the next download; so is the folder of a download that never
  // finished (no executable installer) once no one holds it.
  const fs::path unfinished = cache / "verlith-updates" / "verified-abc123";
  fs::create_directory(unfinished);
  deskloom_test::write_file(unfinished / ".in-use", "");
  deskloom_test::write_file(unfinished / "Verlith-Setup.run", "half");
  const timespec two_days_ago[2] = {{::time(nullptr) - 2 * 86400, 0}, {::time(nullptr) - 2 * 86400, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, first_path.c_str(), two_days_ago, AT_SYMLINK_NOFOLLOW), 0);
  auto fourth = app_updates::download(source(), release, cache);
  ASSERT_TRUE(fourth.has_value());
  EXPECT_FALSE(fs::exists(first_path.parent_path()));
  EXPECT_FALSE(fs::exists(unfinished));
  EXPECT_TRUE(fs::exists(second->path));
  EXPECT_EQ(download_folders().size(), 3u);
}

// The cache folder is refused, with a sentence and without a download, when it is a link, another
// user's, or open to others' writes.
TEST_F(UpdateTest, TheUpdateCacheMustBeThisUsersOwnPrivateFolder) {
  const app_updates::Release release = serve_installer("installer bytes");
  struct Case {
    std::string name;
    std::function<void(const fs::path&)> make;
    std::string sentence_end;
  };
  const std::vector<Case> cases = {
      {"a link to another folder",
       [&](const fs::path& folder) {
         fs::create_directories(root / "elsewhere");
         fs::create_symlink(root / "elsewhere", folder);
       },
       " is a symbolic link; it is not used"},
      {"another user's folder",
       [](const fs::path& folder) {
         fs::create_directories(folder);
         ASSERT_EQ(::chown(folder.c_str(), 4321, 4321), 0);
         ::chmod(folder.c_str(), 0755);
       },
       " belongs to another user; it is not used"},
      {"open to everyone's writes",
       [](const fs::path& folder) {
         fs::create_directories(folder);
         ::chmod(folder.c_str(), 0777);
       },
       " can be written by other users; it is not used"},
      {"open to the group's writes",
       [](const fs::path& folder) {
         fs::create_directories(folder);
         ::chmod(folder.c_str(), 0770);
       },
       " can be written by other users; it is not used"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path base = root / ("cache-" + std::to_string(&c - cases.data()));
    const fs::path folder = base / "verlith-updates";
    fs::create_directories(base);
    c.make(folder);
    auto installer = app_updates::download(source(), release, base);
    ASSERT_FALSE(installer.has_value());
    EXPECT_EQ(installer.error(), "The update cache folder " + folder.string() + c.sentence_end);
    std::error_code ignored;
    EXPECT_EQ(std::distance(fs::directory_iterator(folder, ignored), fs::directory_iterator()), 0);
    EXPECT_FALSE(fs::exists(root / "elsewhere" / "verified-"));
  }
  // This user's folder with the usual mode serves.
  fs::create_directories(root / "own" / "verlith-updates");
  ::chmod((root / "own" / "verlith-updates").c_str(), 0755);
  EXPECT_TRUE(app_updates::download(source(), release, root / "own").has_value());
}

// While another thread keeps renaming a substitute over the verified installer, putting the genuine
// bytes back, and swapping the verified folder for a link to a folder of substitutes, every start
// either is refused or runs the genuine installer: what runs is what was measured.
TEST_F(UpdateTest, OnlyTheMeasuredInstallerStartsWhileAnotherThreadSwapsIt) {
  const fs::path runs = root / "runs";
  const std::string genuine = "#!/bin/sh\necho genuine >> '" + runs.string() + "'\n";
  const std::string substitute = "#!/bin/sh\necho substitute >> '" + runs.string() + "'\n";
  const app_updates::Release release = serve_installer(genuine);
  auto installer = app_updates::download(source(), release, cache);
  ASSERT_TRUE(installer.has_value()) << installer.error();
  const fs::path folder = installer->path.parent_path();
  const fs::path away = root / "away";
  const fs::path fake = root / "fake";
  fs::create_directories(fake);
  const auto put = [](const fs::path& path, const std::string& bytes) {
    deskloom_test::write_file(path, bytes);
    ::chmod(path.c_str(), 0700);
  };
  put(fake / "Verlith-Setup.run", substitute);

  std::atomic<bool> stop = false;
  std::thread swapper([&] {
    std::error_code ignored;
    while (!stop) {
      put(folder / ".sub", substitute);
      fs::rename(folder / ".sub", installer->path, ignored);
      put(folder / ".gen", genuine);
      fs::rename(folder / ".gen", installer->path, ignored);
      fs::rename(folder, away, ignored);
      fs::create_directory_symlink(fake, folder, ignored);
      std::this_thread::yield();
      fs::remove(folder, ignored);
      fs::rename(away, folder, ignored);
    }
  });
  int started = 0;
  for (int i = 0; i < 150; ++i) {
    if (app_updates::start_installer(*installer)) ++started;
  }
  stop = true;
  swapper.join();
  // Once the swapping is over the genuine installer in its place starts again.
  ASSERT_TRUE(app_updates::start_installer(*installer));
  ++started;
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  std::string lines;
  while (std::chrono::steady_clock::now() < deadline) {
    lines = fs::exists(runs) ? slurp(runs) : "";
    if (static_cast<int>(std::count(lines.begin(), lines.end(), '\n')) >= started) break;
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_EQ(lines.find("substitute"), std::string::npos) << lines;
  EXPECT_EQ(static_cast<int>(std::count(lines.begin(), lines.end(), '\n')), started);
}

// Instance A downloads and starts the installer, then ends while the installer still runs;
// instance B, a process of its own, downloads later. B's clean-up leaves A's folder alone.
TEST_F(UpdateTest, AnInstallerStartedByAnEndedInstanceKeepsItsFolder) {
  const fs::path go_on = root / "go-on";
  const fs::path finished = root / "finished";
  // The installer waits for the test's word, giving up after 300 s by the steady clock (the
  // system's uptime), so that it never outlives a test that stopped early by long.
  const std::string script = "#!/bin/sh\nread up _ < /proc/uptime; end=$((${up%.*} + 300))\nwhile [ ! -e '" +
                             go_on.string() + "' ]; do sleep 0.05; read up _ < /proc/uptime; [ ${up%.*} -lt $end ] || break; done\n" +
                             "echo done > '" + finished.string() + "'\n";
  const app_updates::Release release = serve_installer(script);
  const app_updates::Asset& asset = release.assets.at("linux-x86_64");
  std::string key_hex = base::to_hex(std::string_view(reinterpret_cast<const char*>(signer_->key().data()), 32));
  const auto instance = [&](const std::string& mode) -> std::string {
    base::process::SpawnOptions options;
    options.program = std::string(build_paths::binary_dir()) + "/update_instance";
    options.args = {cache.string(), server_->host(), server_->authority().string(), key_hex, asset.url, asset.sha256,
                    std::to_string(asset.size), mode};
    options.stderr_mode = base::process::Stdio::Inherit;
    auto child = base::process::spawn(options);
    EXPECT_TRUE(child.has_value()) << child.error();
    if (!child) return "";
    // One line, the folder; the installer it starts shares the output and keeps it open.
    std::string out;
    for (char c = 0; c != '\n';) {
      auto got = base::fs::read_some(child->stdout_pipe().get(), std::span<char>(&c, 1));
      if (!got || *got == 0) break;
      out += c;
    }
    auto status = child->wait();
    EXPECT_TRUE(status && status->success()) << mode;
    if (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
  };
  const fs::path first = instance("start");
  ASSERT_FALSE(first.empty());
  // A has ended; its installer waits. Its folder's download finished just now; make it look old, so
  // that only the running installer keeps it.
  const timespec two_days_ago[2] = {{::time(nullptr) - 2 * 86400, 0}, {::time(nullptr) - 2 * 86400, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, (first / "Verlith-Setup.run").c_str(), two_days_ago, AT_SYMLINK_NOFOLLOW), 0);
  const fs::path second = instance("download");
  ASSERT_FALSE(second.empty());
  EXPECT_NE(second, first);
  EXPECT_TRUE(fs::exists(first / "Verlith-Setup.run")) << "the running installer's folder was removed";
  EXPECT_FALSE(fs::exists(finished));

  // Once the installer has ended, its folder is old and no one's: the next download removes it.
  deskloom_test::write_file(go_on, "");
  ASSERT_TRUE(test_support::wait_until([&] { return fs::exists(finished); }, 30s));
  // The installer holds its folder's lock until its shell has ended, a moment after its last line.
  auto held = base::fs::FileLock::open(first / app_updates::folder_lock_name);
  ASSERT_TRUE(held) << held.error();
  ASSERT_TRUE(held->lock_for(30s).value_or(false)) << "the installer's shell did not end";
  held->unlock();
  EXPECT_FALSE(instance("download").empty());
  EXPECT_FALSE(fs::exists(first));
}

TEST_F(UpdateTest, OnlyTheUnchangedVerifiedInstallerStarts) {
  const app_updates::Release release = serve_installer(installer_script());
  auto installer = app_updates::download(source(), release, cache);
  ASSERT_TRUE(installer.has_value()) << installer.error();
  ASSERT_TRUE(app_updates::start_installer(*installer).has_value());
  test_support::wait_until([&] { return fs::exists(root / "arguments"); }, 20s);
  EXPECT_EQ(slurp(root / "arguments"), "--wait-pid\n" + std::to_string(::getpid()) + "\n");

  // Changed while it waited in the cache: refused, and nothing runs.
  fs::remove(root / "arguments");
  deskloom_test::write_file(installer->path, installer_script() + "# changed\n");
  EXPECT_EQ(app_updates::start_installer(*installer).error(), "Installer integrity verification failed");
  fs::remove(installer->path);
  EXPECT_EQ(app_updates::start_installer(*installer).error(), "Installer integrity verification failed");
  EXPECT_FALSE(fs::exists(root / "arguments"));

  // Verified bytes that are not a program.
  const app_updates::Release garbage = serve_installer("\x7f" "not a program at all");
  auto broken = app_updates::download(source(), garbage, cache);
  ASSERT_TRUE(broken.has_value()) << broken.error();
  auto started = app_updates::start_installer(*broken);
  ASSERT_FALSE(started.has_value());
  EXPECT_TRUE(started.error().starts_with("Could not start installer: ")) << started.error();
}

// The state of the application object, driven by frames of a headless window and a clock that
// moves only when told.
TEST_F(UpdateTest, ChecksEightSecondsAfterStartThenHourlyAndNeverTwiceAtOnce) {
  gui::HeadlessHost host(800, 600);
  base::TestClock clock;
  const std::string none = release_json("0.1.4", "", {{"linux-x86_64", {url("/downloads/setup.run"), good_digest, "1", ""}}});
  server_->route(std::string(app_updates::feed_path), {.body = envelope(none, signer_->sign(none)), .delay_seconds = 1});
  app_updates::Updates updates(source(), cache, clock);
  auto poll = [&] { host.raw_frame([&] { updates.poll(host.context()); }); };
  auto feed_requests = [&] {
    std::size_t count = 0;
    for (const std::string& path : server_->requests()) count += path == app_updates::feed_path;
    return count;
  };
  const std::size_t before = feed_requests();
  poll();
  clock.advance(7999ms);
  poll();
  EXPECT_FALSE(updates.awaiting_worker());
  clock.advance(1ms);
  poll();
  ASSERT_TRUE(updates.awaiting_worker());
  const base::MonoTime first_started = clock.now_mono();
  // An hour later while the first is still running (the server takes a second to answer): the
  // next check is due, yet none starts beside it.
  clock.advance(3600s);
  for (int i = 0; i < 20; ++i) {
    poll();
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_LE(feed_requests() - before, 1u);
  EXPECT_EQ(updates.next_check(), first_started + 3600s);
  // Once the first has answered, the due check follows at once, and the next is an hour later.
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while ((updates.awaiting_worker() || feed_requests() - before < 2) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(10ms);
    poll();
  }
  ASSERT_FALSE(updates.awaiting_worker());
  EXPECT_EQ(feed_requests() - before, 2u);
  EXPECT_EQ(updates.next_check(), clock.now_mono() + 3600s);
  EXPECT_FALSE(updates.available().has_value());
  EXPECT_FALSE(updates.error().has_value());

  // After a check, failed or not, the window is asked for its next frame only when the next
  // check is due an hour later.
  for (const https_test::Route& route : {https_test::Route{.body = envelope(none, signer_->sign(none))},
                                          https_test::Route{.status = 503, .body = "busy"}}) {
    server_->route(std::string(app_updates::feed_path), route);
    app_updates::Updates fresh(source(), cache, clock);
    clock.advance(8s);
    host.raw_frame([&] { fresh.poll(host.context()); });
    const auto until = std::chrono::steady_clock::now() + 20s;
    while (fresh.awaiting_worker() && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(10ms);
      host.raw_frame([&] { fresh.poll(host.context()); });
    }
    ASSERT_FALSE(fresh.awaiting_worker());
    EXPECT_EQ(fresh.error().has_value(), route.status == 503);
    host.context().repaint().clear();
    fresh.poll(host.context());
    ASSERT_TRUE(host.context().repaint().deadline().has_value());
    EXPECT_GE(*host.context().repaint().deadline() - host.context().now(), 3599.0);
  }
}

// A check still waiting for the server when its owner goes is waited for: no check outlives the
// object that started it.
TEST_F(UpdateTest, DroppingTheOwnerWaitsForTheCheckItStarted) {
  gui::HeadlessHost host(800, 600);
  base::TestClock clock;
  const std::string none = release_json("0.1.4", "", {{"linux-x86_64", {url("/downloads/setup.run"), good_digest, "1", ""}}});
  server_->route(std::string(app_updates::feed_path), {.body = envelope(none, signer_->sign(none)), .delay_seconds = 2});
  auto updates = std::make_unique<app_updates::Updates>(source(), cache, clock);
  clock.advance(8s);
  host.raw_frame([&] { updates->poll(host.context()); });
  ASSERT_TRUE(updates->awaiting_worker());
  auto dropped = std::async(std::launch::async, [&] { updates.reset(); });
  EXPECT_EQ(dropped.wait_for(500ms), std::future_status::timeout) << "the check is still waiting for the feed";
  ASSERT_EQ(dropped.wait_for(30s), std::future_status::ready);
}

// The whole flow in the application: the title row's button, the update window, the download and
// the approved launch at exit.
class UpdateApp : public WithUpdateServer<deskloom_test::AppTest> {
 protected:
  // Opens the application with an update check that is due at once.
  void open_with_release(const std::string& installer_bytes, const std::string& digest, double pause = 0) {
    server_->body_file("setup.run", installer_bytes);
    https_test::Route installer{.body_file = "setup.run"};
    if (pause > 0) {
      installer.pause_after = 10;
      installer.pause_seconds = pause;
    }
    server_->route("/downloads/setup.run", installer);
    const std::string release = release_json(
        "0.2.0", "Faster rooms and a calmer campus.",
        {{"linux-x86_64", {url("/downloads/setup.run"), digest, std::to_string(installer_bytes.size()), ""}}});
    serve_release(release);
    write_settings(two_workspaces());
    open();
    app->updates = app_updates::Updates(source(), root / "cache", clock);
    clock.advance(8s);
  }

  bool window_shown() {
    ImGui::SetCurrentContext(host->context().imgui());
    ImGuiWindow* window = ImGui::FindWindowByName("Update Verlith");
    return window && window->Active;
  }

  // A click on the button as the settled window draws it: a window that just appeared takes a
  // frame or two to find its size and place.
  void press(const std::string& button) {
    for (int i = 0; i < 3; ++i) frame();
    const auto found = app->updates.drawn().find(button);
    ASSERT_NE(found, app->updates.drawn().end()) << button;
    const auto& r = found->second;
    click(gui::Rect{r[0], r[1], r[2], r[3]});
  }

  base::TestClock clock;
};

TEST_F(UpdateApp, InstallingClosesTheWindowAndStartsTheVerifiedInstaller) {
  const std::string bytes = arguments_script(root);
  open_with_release(bytes, base::sha256_hex(bytes));
  add_running_agent("Busy");
  ASSERT_TRUE(frames_until([&] { return app->updates.drawn().contains("Update 0.2.0 available"); }));
  EXPECT_FALSE(window_shown());
  // The button sits left of the active count, inside the title row.
  const auto& button = app->updates.drawn().at("Update 0.2.0 available");
  EXPECT_GE(button[1], 0.0f);
  EXPECT_LE(button[3], 41.0f);

  press("Update 0.2.0 available");
  ASSERT_TRUE(window_shown());
  press("Download update");
  ASSERT_TRUE(frames_until([&] { return app->updates.installer().has_value(); }))
      << app->updates.error().value_or("no error");
  frame();
  ASSERT_TRUE(window_shown());
  // No further check will run: the update state asks for no frames of its own any more.
  host->context().repaint().clear();
  app->updates.poll(host->context());
  EXPECT_FALSE(host->context().repaint().deadline().has_value());
  EXPECT_FALSE(fs::exists(root / "arguments"));
  press("Close Verlith and install");
  ASSERT_TRUE(frames_until([&] { return host->shell().closes > 0; }));
  EXPECT_TRUE(app->forms.exit.approved);
  test_support::wait_until([&] { return fs::exists(root / "arguments"); }, 20s);
  EXPECT_EQ(deskloom_test::read_file(root / "arguments"), "--wait-pid\n" + std::to_string(::getpid()) + "\n");
}

TEST_F(UpdateApp, AFailedDownloadShowsItsSentenceAndLaunchesNothing) {
  const std::string bytes = arguments_script(root);
  // The body pauses for 2 s, so that the download is still running after "Later".
  open_with_release(bytes, base::sha256_hex(bytes + "other"), 2);
  ASSERT_TRUE(frames_until([&] { return app->updates.drawn().contains("Update 0.2.0 available"); }));
  press("Update 0.2.0 available");
  press("Download update");
  // "Later" while it runs: the window goes, the button tells the download, and the window comes
  // back by itself with the failure.
  ASSERT_TRUE(app->updates.busy());
  ASSERT_TRUE(app->updates.drawn().contains("Later"));
  press("Later");
  frame();
  EXPECT_FALSE(window_shown());
  EXPECT_TRUE(app->updates.drawn().contains("Downloading update…"));
  ASSERT_TRUE(frames_until([&] { return !app->updates.busy(); }));
  frame();
  EXPECT_TRUE(window_shown());
  EXPECT_EQ(app->updates.error(), "Installer integrity verification failed");
  EXPECT_TRUE(app->updates.drawn().contains("Download update"));
  EXPECT_FALSE(app->updates.drawn().contains("Close Verlith and install"));
  EXPECT_FALSE(app->updates.installer().has_value());
  EXPECT_TRUE(fs::is_empty(root / "cache" / "verlith-updates"));
  EXPECT_EQ(host->shell().closes, 0);
}

namespace window {

const char* kFlow = R"SH(
set -u
out="$1"; prog="$2"
scr="$out/screen"
pid=$$
start() { rm -f "$scr"; "$prog" "$out" 2>>"$out/stderr" & pid=$!; }
start
wait_for 'shows "0/32 active"' || { echo "failed no-window"; exit 1; }
wid=$(xdotool search --onlyvisible --name "Deskloom test" | head -n 1)
# The first check runs 8 s after start.
wait_for 'shows "Update 0.2.0 available"' || fail button
shoot title
click_until "Update 0.2.0 available" 'shows "Download update"' || fail window
shoot window
click "Download update"; wait_for 'shows "Close Verlith and install"' || fail download
shoot downloaded
click "Close Verlith and install"
within=30 wait_for '! kill -0 $pid 2>/dev/null'
kill -0 $pid 2>/dev/null && fail still-open
echo "window closed"
# The installer runs on after the window: the wait is on this script's own life.
pid=$$ within=10 wait_for '[ -e "$out/arguments" ]'
[ "$(cat "$out/arguments")" = "$(printf -- '--wait-pid\n%s' "$pid")" ] && echo "installer started for $pid"
)SH";

TEST_F(UpdateTest, TheTitleRowOffersTheUpdateAndInstallingClosesTheWindow) {
  for (const char* tool : {"Xvfb", "xdotool"})
    if (!window_test::have(tool)) GTEST_SKIP() << tool << " is not installed";
  const fs::path out = window_test::fresh_out("update-window");
  const std::string script = arguments_script(out);
  server_->body_file("setup.run", script);
  server_->route("/downloads/setup.run", {.body_file = "setup.run"});
  const std::string release = release_json(
      "0.2.0", "Faster rooms and a calmer campus.",
      {{"linux-x86_64", {url("/downloads/setup.run"), base::sha256_hex(script), std::to_string(script.size()), ""}}});
  serve_release(release);
  const std::string named =
      server_->host() + " " + server_->authority().string() + " " + base::to_hex(std::span(signer_->key()));
  fs::create_directories(root / "home" / "config");
  window_test::XvfbRun r = window_test::run(
      {"bash", "-c",
       std::string(window_test::kShellFunctions) + window_test::kScreenFunctions + kFlow, "xvfb", out.string(),
       std::string(build_paths::binary_dir()) + "/deskloom_window"},
      window_test::home_env(root / "home", {{"LOOMHALL_WINDOW_UPDATE_SOURCE", named}}),
      300s);
  SCOPED_TRACE(r.out + window_test::slurp(out / "stderr"));
  EXPECT_EQ(r.out.find("failed"), std::string::npos);
  EXPECT_NE(r.out.find("window closed"), std::string::npos);
  EXPECT_NE(r.out.find("installer started for"), std::string::npos);
  for (const char* name : {"title.png", "window.png", "downloaded.png"}) {
    auto shot = window_test::picture(out / name);
    ASSERT_TRUE(shot) << name;
    EXPECT_EQ(shot->width, 1380);
  }
}

}  // namespace window

}  // namespace

}  // namespace app_updates_test
