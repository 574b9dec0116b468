// Session API keys leave no copy behind: a key typed into the settings page's fields, handed to a
// provider's environment, sent in its sign-in request and printed back on its standard error is
// found nowhere in the heap once the application object is gone. Under AddressSanitizer freed
// blocks wait in a quarantine without being reused, so a scan of the heap sees what a freed
// buffer still holds.

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>

#include "base/secret_bytes.hpp"
#include "deskloom_test_support.hpp"
#include "wait_until.hpp"

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
#endif

// The file's own names, apart from those of the tests compiled in one unit with it.
namespace session_keys_test {

namespace {

#if defined(__SANITIZE_ADDRESS__)

using deskloom::Provider;
using deskloom_test::source;
using structured::ProviderKind;
using namespace std::chrono_literals;

constexpr std::uint64_t billing = 703;

struct Copies {
  std::vector<const unsigned char*> freed;
  std::vector<const unsigned char*> live;
};

// Every occurrence of `needle` in the process's memory from `from` to `to`, read through
// /proc/self/mem: the kernel reads freed blocks that the program itself may not touch, and a page
// that another thread unmaps meanwhile is skipped rather than faulted on. The read buffer is on the
// main thread's stack, which the scan leaves out, and is wiped afterwards.
void find_in(int memory, std::uintptr_t from, std::uintptr_t to, std::span<const std::uint8_t> needle,
             std::vector<std::uintptr_t>& hits) {
  static constexpr std::size_t page = 4096;
  unsigned char chunk[16 * page];
  const std::size_t n = needle.size();
  for (std::uintptr_t at = from; at < to;) {
    const std::size_t want = std::min<std::uintptr_t>(sizeof chunk, to - at);
    const ssize_t got = ::pread(memory, chunk, want, static_cast<off_t>(at));
    if (got <= 0) {
      at = (at / page + 1) * page;
      continue;
    }
    const auto size = static_cast<std::size_t>(got);
    for (const unsigned char* p = chunk; size >= n && p + n <= chunk + size;) {
      p = static_cast<const unsigned char*>(std::memchr(p, needle[0], static_cast<std::size_t>(chunk + size - p)));
      if (!p || p + n > chunk + size) break;
      if (std::memcmp(p, needle.data(), n) == 0) hits.push_back(at + static_cast<std::uintptr_t>(p - chunk));
      ++p;
    }
    if (at + size >= to) break;
    at += size > n ? size - (n - 1) : size;
  }
  base::wipe(chunk, sizeof chunk);
}

// The anonymous writable memory of the process (the sanitizer's heap and its large blocks), less
// the shadow (the largest mappings) and the main thread's stack. The sanitizer keeps its own
// record in the first bytes of a freed block, so a copy at the start of a block has lost its
// head: the search is for the text after `skip` bytes, which every copy still holds.
constexpr std::size_t skip = 16;

Copies scan_heap(const base::SecretBytes& text) {
  const base::SecretBytes needle(text.begin() + skip, text.end());
  std::vector<std::pair<std::uintptr_t, std::uintptr_t>> regions;
  {
    std::ifstream maps("/proc/self/maps");
    std::string line;
    while (std::getline(maps, line)) {
      std::istringstream fields(line);
      std::string range, perms, offset, device, inode, name;
      fields >> range >> perms >> offset >> device >> inode;
      std::getline(fields >> std::ws, name);
      if (perms.size() < 2 || perms[0] != 'r' || perms[1] != 'w') continue;
      if (!name.empty() && name != "[heap]") continue;
      const auto dash = range.find('-');
      const std::uintptr_t from = std::stoull(range.substr(0, dash), nullptr, 16);
      const std::uintptr_t to = std::stoull(range.substr(dash + 1), nullptr, 16);
      if (to - from >= (std::uintptr_t{128} << 20)) continue;
      regions.emplace_back(from, to);
    }
  }
  std::vector<std::uintptr_t> hits;
  hits.reserve(256);
  const int memory = ::open("/proc/self/mem", O_RDONLY | O_CLOEXEC);
  for (auto [from, to] : regions) find_in(memory, from, to, needle, hits);
  Copies copies;
  for (std::uintptr_t address : hits) {
    const auto* hit = reinterpret_cast<const unsigned char*>(address);
    // The test's own copies.
    if (hit == needle.data() || hit == text.data() + skip) continue;
    if (!__asan_address_is_poisoned(hit)) {
      copies.live.push_back(hit);
      continue;
    }
    // A block found while live and freed since it was read was wiped before it was freed: a copy
    // counts as freed only while the freed block still holds it.
    std::vector<std::uint8_t> again(needle.size());
    const ssize_t got = ::pread(memory, again.data(), again.size(), static_cast<off_t>(address));
    const bool held = got == static_cast<ssize_t>(again.size()) && std::equal(again.begin(), again.end(), needle.begin());
    base::wipe(again.data(), again.size());
    if (held) copies.freed.push_back(hit);
  }
  ::close(memory);
  return copies;
}

std::string_view text_of(const base::SecretText& text) { return text.str(); }
[[maybe_unused]] std::string_view text_of(const std::string& text) { return text; }

// Where each copy was allocated and freed, for the failure message.
void describe(const std::vector<const unsigned char*>& hits) {
  for (std::size_t i = 0; i < hits.size() && i < 4; ++i) __asan_describe_address(const_cast<unsigned char*>(hits[i]));
}

class SessionKeys : public deskloom_test::AppTest {
 protected:
  void SetUp() override {
    AppTest::SetUp();
    // Tall enough that the provider cards and the account cards are on screen together.
    host = std::make_unique<gui::HeadlessHost>(1380, 3000);
    storage::Settings settings = two_workspaces();
    accounts::ProviderAccount paid;
    paid.id = billing;
    paid.name = "Billing";
    paid.provider = storage::StructuredProvider::Codex;
    paid.api_key = true;
    settings.accounts = {paid};
    settings.account_environments[billing] = "linux";
    write_settings(settings);
  }

  // A key no other text of the program holds, made a byte at a time so that the test's only copy
  // is the wiped buffer it is kept in.
  static base::SecretBytes distinctive_key(std::uint32_t salt = 0) {
    base::SecretBytes key;
    key.reserve(64);
    for (char c : std::string_view("sk-loomhall-session-")) key.push_back(static_cast<std::uint8_t>(c));
    std::uint32_t state = static_cast<std::uint32_t>(::getpid()) * 2654435761u + 12345u + salt;
    while (key.size() < 52) {
      state = state * 1664525u + 1013904223u;
      key.push_back(static_cast<std::uint8_t>("abcdefghijkmnpqrstuvwxyzQRSTUVWXYZ23456789"[(state >> 16) % 42]));
    }
    return key;
  }

  // Clicks into a field and types the key a few characters a frame, as a quick typist does; the
  // harness never holds more than those few characters.
  void type_into(const gui::Rect& field, const base::SecretBytes& key) {
    click(field);
    for (std::size_t at = 0; at < key.size(); at += 4) {
      host->type_text(std::string(base::text_view(key).substr(at, 4)));
      frame();
    }
  }
};

TEST_F(SessionKeys, NoCopyOfASessionKeyIsLeftInFreedMemory) {
  // The scan itself: a freed block that was not wiped is found.
  {
    const base::SecretBytes marker = distinctive_key(1);
    auto* block = new char[marker.size()];
    std::memcpy(block, marker.data(), marker.size());
    delete[] block;
    EXPECT_FALSE(scan_heap(marker).freed.empty()) << "the scan does not see freed memory";
  }

  const base::SecretBytes key = distinctive_key();
  const std::string_view typed = base::text_view(key);
  open();
  drop_discovery();
  // The scripted Codex server, started through a shell that first prints the key it was given on
  // its standard error, as a provider reporting its configuration might.
  const std::string script = "printf 'using key %s\\n' \"$OPENAI_API_KEY\" >&2; exec /usr/bin/python3 \"$0\" \"$@\"";
  app->discovery.providers = {
      {Provider::Codex, providers::Command{"/bin/sh", {"-c", script, source("runtime/tests/fixture_app_server.py")}}},
      {Provider::Claude, std::nullopt},
      {Provider::Kiro, std::nullopt},
      {Provider::Cursor, std::nullopt},
      {Provider::OpenCode, std::nullopt}};
  app->shell_state.settings_page_open = true;
  // The account cards appear once the page has checked the workspace's folder; their probes then
  // fill them in and can move the fields, so the typing waits until every probe has reported.
  ASSERT_TRUE(frames_until([&] {
    return app->shell_state.provider_buttons.contains("Codex:Session API key") &&
           app->shell_state.session_key_fields.contains(billing) && !app->accounts.busy();
  }));

  // The provider's session key, then the account's; the second field is left while still edited.
  type_into(app->shell_state.provider_buttons.at("Codex:Session API key"), key);
  type_into(app->shell_state.session_key_fields.at(billing), key);
  ASSERT_EQ(text_of(app->account_upkeep.api_key_inputs[0]), typed);
  ASSERT_TRUE(app->account_upkeep.session_api_keys.contains(billing));
  ASSERT_EQ(text_of(app->account_upkeep.session_api_keys.at(billing)), typed);

  // One agent on the API-key account (its key goes into the sign-in request) and one without an
  // account (the provider's session key goes into its environment).
  auto signed_in = app->structured_agents.start_structured_at(ProviderKind::Codex, 0, 0, billing);
  ASSERT_TRUE(signed_in.has_value()) << signed_in.error();
  auto plain = app->structured_agents.start_structured_at(ProviderKind::Codex, 0, 0, std::nullopt);
  ASSERT_TRUE(plain.has_value()) << plain.error();
  ASSERT_TRUE(frames_until([&] {
    for (const auto& agent : app->fleet.chat_agents) {
      if (!agent.codex() || !agent.codex()->chat().ready || !agent.codex()->chat().account_read) return false;
    }
    return app->fleet.chat_agents.size() == 2;
  })) << app->shell_state.status;
  ASSERT_TRUE(frames_until([&] {
    for (const auto& agent : app->fleet.chat_agents) {
      if (agent.codex()->diagnostics().find("using key") == std::string::npos) return false;
    }
    return true;
  })) << "the provider did not print its key";

  close_app();
  // The agents' stderr readers end once their processes are gone; until then a ring is still
  // held, and a held ring may keep the key.
  Copies copies;
  test_support::wait_until([&] { return (copies = scan_heap(key)).live.empty(); }, 60s, 50ms);
  if (!copies.freed.empty()) describe(copies.freed);
  if (!copies.live.empty()) describe(copies.live);
  EXPECT_EQ(copies.freed.size(), 0u) << "copies of the key in freed memory";
  EXPECT_EQ(copies.live.size(), 0u) << "copies of the key still held";
}

#else

// Freed memory is only kept from reuse, and readable as it was left, under AddressSanitizer.
TEST(SessionKeys, NoCopyOfASessionKeyIsLeftInFreedMemory) {
  GTEST_SKIP() << "needs AddressSanitizer's quarantine to see freed memory";
}

#endif

}  // namespace

}  // namespace session_keys_test
