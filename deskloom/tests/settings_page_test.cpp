// The application settings page: the account card grid, the add-account form, the sign-in checks
// with their 60-second refill (on a clock the test moves), the computer login recognised among
// saved accounts through a real status command, and sign-in terminals as real processes.

#include <sys/stat.h>

#include "account_cards/account_cards.hpp"
#include "base/fs/fault.hpp"
#include "deskloom_test_support.hpp"
#include "frame_picture.hpp"
#include "layout_probe.hpp"

// The file's own names, apart from those of the tests compiled in one unit with it.
namespace settings_page_test {

namespace {

using account_cards::CardKey;
using deskloom_test::read_file;
using deskloom_test::write_file;
using provider_catalog::Provider;
namespace fault = base::fs::fault;
namespace fs = std::filesystem;

class SettingsPage : public deskloom_test::AppTest {
 protected:
  deskloom::Deskloom& open_page(const storage::Settings& settings, float width = 1380) {
    host = std::make_unique<gui::HeadlessHost>(width, 1000);
    write_settings(settings);
    auto& app = open();
    // Nothing located unless a test says so; no discovery result replaces that.
    drop_discovery();
    app.discovery.providers.clear();
    for (Provider provider : provider_catalog::all) app.discovery.providers.emplace_back(provider, std::nullopt);
    app.account_upkeep.clock = &clock;
    app.shell_state.settings_page_open = true;
    return app;
  }

  static accounts::ProviderAccount account(std::uint64_t id, std::string name, storage::StructuredProvider provider,
                                           bool api_key = false) {
    return accounts::ProviderAccount{.api_key = api_key, .id = id, .name = std::move(name), .provider = provider};
  }

  // Saved accounts bound to this computer's environment, so they serve every folder here.
  static void add_accounts(storage::Settings& settings, std::size_t count, storage::StructuredProvider provider,
                           bool api_key = false) {
    for (std::size_t i = 0; i < count; ++i) {
      const std::uint64_t id = settings.allocate_agent_id();
      settings.accounts.push_back(account(id, "Account " + std::to_string(i), provider, api_key));
      settings.account_environments[id] = "linux";
    }
  }

  std::string snapshot() const {
    auto bytes = app->settings().to_compact();
    EXPECT_TRUE(bytes.has_value());
    return bytes.value_or("");
  }

  fs::path script(const std::string& name, const std::string& body) {
    const fs::path path = root / "tools" / name;
    write_file(path, "#!/bin/sh\n" + body);
    ::chmod(path.c_str(), 0755);
    return path;
  }

  base::TestClock clock;
};

TEST(AccountGrid, ColumnsAndCardWidthsFollowTheAvailableWidth) {
  struct Case {
    float available;
    int columns;
    float width;
  };
  const Case cases[] = {
      {40, 1, 140},     // never narrower than 140
      {421, 1, 411},    // w = 411: one short of two columns
      {422, 2, 200},    // w = 412 = 2 × 212 − 12
      {1106, 5, 209},   // a 1380-point window
      {2126, 5, 413},   // 2400: never more than five columns
      {2246, 5, 437},   // 2520
  };
  for (const Case& c : cases) {
    const account_cards::Grid grid = account_cards::grid_for(c.available);
    EXPECT_EQ(grid.columns, c.columns) << c.available;
    EXPECT_EQ(grid.card_width, c.width) << c.available;
  }
}

TEST(AccountIdentity, ReadsTheCodexEmailOrTheFirstEmailLineWithAnAt) {
  auto checked = [](std::string summary, base::json::Value account) {
    return account_cards::Checked{base::MonoTime{},
                                  account_status::Snapshot{std::move(summary), std::move(account), nullptr}};
  };
  const account_cards::Checked codex = checked("", boost::json::object{{"email", "  Dev@Example.COM "}});
  EXPECT_EQ(account_cards::snapshot_identity(false, &codex), "dev@example.com");
  const account_cards::Checked blank = checked("", boost::json::object{{"email", "   "}});
  EXPECT_EQ(account_cards::snapshot_identity(false, &blank), std::nullopt);
  const account_cards::Checked no_account = checked("", nullptr);
  EXPECT_EQ(account_cards::snapshot_identity(false, &no_account), std::nullopt);

  struct Case {
    std::string summary;
    std::optional<std::string> identity;
  };
  const Case cases[] = {
      {"Logged in\r\n  eMaIL :  Mixed@Case.ORG  \r\n", "mixed@case.org"},
      {"email: nobody\nEmail: second@x.io", "second@x.io"},
      {"email: nobody", std::nullopt},
      {"Logged in as a@b.c", std::nullopt},
  };
  for (const Case& c : cases) {
    const account_cards::Checked other = checked(c.summary, nullptr);
    EXPECT_EQ(account_cards::snapshot_identity(true, &other), c.identity) << c.summary;
  }
  const account_cards::Checked failed{base::MonoTime{}, base::fail("Account check timed out")};
  EXPECT_EQ(account_cards::snapshot_identity(true, &failed), std::nullopt);
  EXPECT_EQ(account_cards::snapshot_identity(true, nullptr), std::nullopt);
}

// Thirteen cards of one provider in rows of five at three window widths: equal widths, 12 points
// apart, at least 300 points tall, all inside the main area; a long account name is cut and never
// widens its card.
TEST_F(SettingsPage, ThirteenCardsFillRowsOfFiveAtEveryWidth) {
  for (float width : {1380.0f, 2400.0f, 2520.0f}) {
    SCOPED_TRACE(width);
    close_app();
    storage::Settings settings = two_workspaces();
    add_accounts(settings, 13, storage::StructuredProvider::Cursor, true);
    settings.accounts[4].name = std::string(80, 'W');
    auto& app = open_page(settings, width);
    frame();
    frame();
    ASSERT_EQ(app.shell_state.card_rects.size(), 13u);
    const float main_right = width - 14;
    const float card_width = app.shell_state.card_rects[0].second.x1 - app.shell_state.card_rects[0].second.x0;
    const account_cards::Grid grid = account_cards::grid_for(card_width * 5 + 48 + 10);
    EXPECT_EQ(grid.columns, 5);
    EXPECT_EQ(grid.card_width, card_width);
    for (std::size_t i = 0; i < 13; ++i) {
      const gui::Rect& r = app.shell_state.card_rects[i].second;
      EXPECT_EQ(r.x1 - r.x0, card_width) << i;
      EXPECT_GE(r.y1 - r.y0, 300.0f) << i;
      EXPECT_LE(r.x1, main_right) << i;
      if (i % 5 != 0) {
        const gui::Rect& left = app.shell_state.card_rects[i - 1].second;
        EXPECT_EQ(r.y0, left.y0) << i;
        EXPECT_EQ(r.x0 - left.x1, 12.0f) << i;
      } else if (i > 0) {
        EXPECT_GT(r.y0, app.shell_state.card_rects[i - 5].second.y1) << i;
        EXPECT_EQ(r.x0, app.shell_state.card_rects[0].second.x0) << i;
      }
    }
    // Every card of a provider that is not located says so.
    EXPECT_EQ(app.shell_state.cards.results.size(), 2u) << "one probe a frame";
  }
}

TEST_F(SettingsPage, AddingAccountsChecksTheNameAndTheLimitAndPutsFailuresBack) {
  storage::Settings settings = two_workspaces();
  auto& app = open_page(settings);
  frame();

  // White space only, then 32 accounts: nothing is added.
  app.forms.account.name = "  \t ";
  const std::string empty_before = snapshot();
  EXPECT_FALSE(app.accounts.add_provider_account(Provider::Codex, false));
  EXPECT_EQ(snapshot(), empty_before);

  // A name of 100 characters keeps its first 80 characters, not bytes.
  std::string long_name;
  for (int i = 0; i < 100; ++i) long_name += "é";
  app.forms.account.name = "  " + long_name + " ";
  app.shell_state.cards.add_form = Provider::Codex;
  ASSERT_TRUE(app.accounts.add_provider_account(Provider::Codex, false)) << app.shell_state.status;
  const accounts::ProviderAccount& added = app.settings().accounts.back();
  EXPECT_EQ(added.name, long_name.substr(0, 160));
  EXPECT_FALSE(added.api_key);
  EXPECT_EQ(app.settings().account_environments.at(added.id), "linux");
  EXPECT_EQ(app.forms.terminal.account, added.id) << "the new account is the one new agents start with";
  EXPECT_FALSE(app.shell_state.cards.add_form);
  EXPECT_TRUE(app.forms.account.name.empty());
  auto reread = storage::Settings::load_with_migration_from(settings_path);
  ASSERT_TRUE(reread.has_value()) << reread.error();
  EXPECT_EQ(reread->settings.accounts.size(), 1u);

  // A save that fails leaves the settings, in memory and on disk, as they were.
  app.forms.account.name = "Work";
  const std::string before = snapshot();
  const std::string on_disk = read_file(settings_path);
  {
    fault::Scoped failing({.step = fault::Step::Write, .path_contains = "workspaces.json"});
    EXPECT_FALSE(app.accounts.add_provider_account(Provider::Claude, true));
  }
  EXPECT_FALSE(app.shell_state.status.empty());
  EXPECT_EQ(snapshot(), before) << "neither the account, its environment nor its identifier remain";
  EXPECT_EQ(read_file(settings_path), on_disk);
  EXPECT_EQ(app.forms.account.name, "Work");

  // At 32 accounts the form adds nothing more.
  while (app.settings().accounts.size() < 32) {
    app.forms.account.name = "More";
    ASSERT_TRUE(app.accounts.add_provider_account(Provider::Cursor, true)) << app.shell_state.status;
  }
  app.forms.account.name = "Thirty-third";
  const std::string full = snapshot();
  EXPECT_FALSE(app.accounts.add_provider_account(Provider::Cursor, true));
  EXPECT_EQ(snapshot(), full);
}

// With saves on the writer thread, as the program makes them, the form's button picks the new
// account and closes the form only once its save is on disk; a save that fails leaves the form,
// its name, the account new agents start with and the settings, in memory and on disk, as they were.
TEST_F(SettingsPage, TheAddAccountButtonFinishesOnlyAfterItsSaveLanded) {
  await_saves = false;
  // A saved Claude account gives the page its Claude group, where the form opens.
  storage::Settings settings = two_workspaces();
  add_accounts(settings, 1, storage::StructuredProvider::Claude);
  auto& app = open_page(settings);
  frame();
  for (bool fails : {true, false}) {
    SCOPED_TRACE(fails ? "the save fails" : "the save lands");
    app.forms.account.name = "Work";
    app.shell_state.cards.add_form = Provider::Claude;
    app.shell_state.status.clear();
    const std::string before = snapshot();
    const std::string on_disk = read_file(settings_path);
    const auto picked = app.forms.terminal.account;
    {
      std::optional<fault::Scoped> failing;
      if (fails) failing.emplace(fault::Plan{.step = fault::Step::Write, .path_contains = "workspaces.json"});
      layout_probe::start();
      frame();
      const layout_probe::Recording drawn = layout_probe::stop();
      const auto button = std::find_if(drawn.items.begin(), drawn.items.end(), [](const layout_probe::Item& item) {
        return item.id != 0 && item.label == "Claude API key";
      });
      ASSERT_NE(button, drawn.items.end());
      click(gui::Rect{button->rect.Min.x, button->rect.Min.y, button->rect.Max.x, button->rect.Max.y});
      app.settle_saves();
      frame();
    }
    if (const char* shots = std::getenv("LOOMHALL_SWEEP_SHOTS"))
      frame_picture::write(*host, std::string(shots) + (fails ? "/add-account-failed.png" : "/add-account-saved.png"));
    if (fails) {
      EXPECT_NE(app.shell_state.status.find("Input/output error"), std::string::npos) << app.shell_state.status;
      EXPECT_EQ(snapshot(), before);
      EXPECT_EQ(read_file(settings_path), on_disk);
      EXPECT_EQ(app.forms.account.name, "Work");
      EXPECT_EQ(app.shell_state.cards.add_form, Provider::Claude);
      EXPECT_EQ(app.forms.terminal.account, picked);
      continue;
    }
    EXPECT_TRUE(app.shell_state.status.empty()) << app.shell_state.status;
    ASSERT_EQ(app.settings().accounts.size(), 2u);
    EXPECT_EQ(app.settings().accounts[1].name, "Work");
    EXPECT_EQ(app.forms.terminal.account, app.settings().accounts[1].id);
    EXPECT_TRUE(app.forms.account.name.empty());
    EXPECT_FALSE(app.shell_state.cards.add_form);
    auto reread = storage::Settings::load_with_migration_from(settings_path);
    ASSERT_TRUE(reread.has_value()) << reread.error();
    EXPECT_EQ(reread->settings.accounts.size(), 2u);
  }
}

TEST_F(SettingsPage, WithSavingOffEveryAddIsRefusedAndTheListStays) {
  write_file(settings_path, "{ not json");
  auto& app = open();
  ASSERT_FALSE(app.persistent());
  const std::string before = snapshot();
  for (Provider provider : {Provider::Codex, Provider::Kiro, Provider::OpenCode}) {
    app.forms.account.name = "Personal";
    app.shell_state.status.clear();
    EXPECT_FALSE(app.accounts.add_provider_account(provider, false));
    EXPECT_EQ(app.shell_state.status, "Settings storage is unavailable");
    EXPECT_EQ(snapshot(), before);
  }
  EXPECT_EQ(read_file(settings_path), "{ not json");
}

TEST_F(SettingsPage, KiroLoginAsksToSignInAndALostProviderIsNamed) {
  auto& app = open_page(two_workspaces());
  app.forms.account.name = "Kiro work";
  ASSERT_TRUE(app.accounts.add_provider_account(Provider::Kiro, false)) << app.shell_state.status;
  ASSERT_TRUE(app.shell_state.pending_sign_in);
  frame();
  EXPECT_FALSE(app.shell_state.pending_sign_in);
  EXPECT_EQ(app.shell_state.status, "Locate Kiro CLI first");
  EXPECT_TRUE(app.fleet.pending_launches.empty() && app.fleet.agents.empty());
}

// Every card is checked again 60 seconds after the queue was last filled, however long the
// checks took; another folder starts over and the same folder keeps its results.
TEST_F(SettingsPage, ChecksRefillEverySixtySecondsFromTheLastFill) {
  storage::Settings settings = two_workspaces();
  add_accounts(settings, 2, storage::StructuredProvider::Cursor, true);
  settings.workspaces[1].directory = settings.workspaces[0].directory;
  auto& app = open_page(settings);
  const CardKey first{Provider::Cursor, settings.accounts[0].id}, second{Provider::Cursor, settings.accounts[1].id};
  const base::MonoTime start = clock.now_mono();
  frame();
  ASSERT_TRUE(app.shell_state.cards.results.contains(first));
  EXPECT_EQ(app.shell_state.cards.results.at(first).result.error(), "Provider is not installed or located");
  EXPECT_FALSE(app.shell_state.cards.results.contains(second)) << "one probe a frame";
  EXPECT_TRUE(app.accounts.busy());
  clock.advance(std::chrono::seconds(30));
  frame();
  EXPECT_EQ(app.shell_state.cards.results.at(second).at, start + std::chrono::seconds(30));
  EXPECT_FALSE(app.accounts.busy());

  clock.advance(std::chrono::milliseconds(29'999));
  frame();
  EXPECT_EQ(app.shell_state.cards.results.at(first).at, start) << "59.999 seconds after the fill";
  clock.advance(std::chrono::milliseconds(1));
  frame();
  EXPECT_EQ(app.shell_state.cards.results.at(first).at, start + std::chrono::seconds(60));

  // The second workspace has the same folder: nothing is checked again.
  app.shell_state.selected_workspace = 1;
  frame();
  EXPECT_EQ(app.shell_state.cards.results.at(first).at, start + std::chrono::seconds(60));
  EXPECT_TRUE(app.shell_state.cards.results.contains(second));
  // Another folder clears every result.
  app.settings_for_tests().workspaces[1].directory = (root / "project-b").string();
  frame();
  EXPECT_FALSE(app.shell_state.cards.results.contains(second));
}

// The computer's Kiro login and a saved Kiro account report the same e-mail through a real
// status command: only the saved account's card is shown, in use while no account is chosen.
TEST_F(SettingsPage, TheComputerLoginIsRecognisedAmongSavedAccounts) {
  storage::Settings settings = two_workspaces();
  add_accounts(settings, 1, storage::StructuredProvider::Kiro);
  auto& app = open_page(settings);
  const fs::path kiro = script("kiro-cli", "printf 'Logged in\\nEmail: Dev@Example.COM\\n'\n");
  app.discovery.providers[2].second = providers::Command{kiro.string(), {}};
  const CardKey login{Provider::Kiro, std::nullopt}, saved{Provider::Kiro, settings.accounts[0].id};
  ASSERT_TRUE(frames_until([&] { return app.shell_state.cards.results.size() == 2 && !app.accounts.busy(); }));
  for (const CardKey& key : {login, saved}) {
    ASSERT_TRUE(app.shell_state.cards.results.at(key).result.has_value())
        << app.shell_state.cards.results.at(key).result.error();
    EXPECT_EQ(app.shell_state.cards.results.at(key).result->summary, "Logged in\nEmail: Dev@Example.COM");
  }
  frame();
  ASSERT_EQ(app.shell_state.card_rects.size(), 1u);
  EXPECT_EQ(app.shell_state.card_rects[0].first, saved);
}

TEST_F(SettingsPage, AnOlderProfileIsBoundHereUnlessAnAgentUsesIt) {
  storage::Settings settings = two_workspaces();
  settings.accounts.push_back(account(settings.allocate_agent_id(), "Old", storage::StructuredProvider::Cursor, true));
  auto& app = open_page(settings);
  frame();
  const std::uint64_t id = app.settings().accounts[0].id;
  // On this computer an account with no recorded environment serves every Linux folder, so it is
  // a card here, not an older profile; binding it records the environment all the same.
  EXPECT_TRUE(app.accounts.older_profiles().empty());
  add_running_agent("Uses old");
  app.fleet.agents.back().account = id;
  EXPECT_TRUE(app.accounts.account_in_use(id));
  app.accounts.bind_older_profile(id);
  EXPECT_FALSE(app.settings().account_environments.contains(id));
  app.fleet.agents.clear();

  const std::string before = snapshot();
  {
    fault::Scoped failing({.step = fault::Step::Write, .path_contains = "workspaces.json"});
    app.accounts.bind_older_profile(id);
  }
  EXPECT_EQ(snapshot(), before);
  EXPECT_FALSE(app.shell_state.status.empty());
  EXPECT_FALSE(app.shell_state.cards.last_refresh) << "every card is checked again";
  app.accounts.bind_older_profile(id);
  EXPECT_EQ(app.settings().account_environments.at(id), "linux");
}

// A sign-in terminal runs the provider's own login command in a real terminal, named after the
// provider and numbered when the name is taken; an installation in progress refuses it.
TEST_F(SettingsPage, SignInTerminalsRunTheLoginCommand) {
  auto& app = open_page(two_workspaces());
  const fs::path codex = script("codex", "echo \"args: $*\"; sleep 30\n");
  const providers::Command command{codex.string(), {"--profile", "x"}};
  app.accounts.start_login_mode(Provider::Codex, command, std::nullopt, false);
  EXPECT_EQ(app.shell_state.maintenance_message,
            "Opening Codex’s provider-owned subscription sign-in in a temporary terminal…");
  app.accounts.start_login_mode(Provider::Codex, command, std::nullopt, true);
  ASSERT_TRUE(frames_until([&] { return app.fleet.agents.size() == 2; })) << app.shell_state.status;
  ASSERT_TRUE(frames_until([&] {
    for (deskloom::Agent& agent : app.fleet.agents) agent.terminal.poll();
    return app.fleet.agents[0].terminal.screen().find("args:") != std::string::npos &&
           app.fleet.agents[1].terminal.screen().find("args:") != std::string::npos;
  }));
  std::map<std::string, std::string> screens;
  for (deskloom::Agent& agent : app.fleet.agents) screens[agent.name] = agent.terminal.screen();
  ASSERT_TRUE(screens.contains("Codex sign-in") && screens.contains("Codex sign-in 2"));
  EXPECT_NE(screens["Codex sign-in"].find("args: --profile x login"), std::string::npos);
  EXPECT_EQ(screens["Codex sign-in"].find("--device-auth"), std::string::npos);
  EXPECT_NE(screens["Codex sign-in 2"].find("args: --profile x login --device-auth"), std::string::npos);
  for (const deskloom::Agent& agent : app.fleet.agents) EXPECT_FALSE(agent.account);

  app.installer.provider = Provider::Kiro;
  app.accounts.start_login_mode(Provider::Codex, command, std::nullopt, false);
  EXPECT_EQ(app.shell_state.status, "Wait for the provider installation to finish before signing in.");
  EXPECT_TRUE(app.fleet.pending_launches.empty());
  app.installer.provider.reset();
}

}  // namespace

}  // namespace settings_page_test
