/*
 * Checks the discovery journal from its JSON text up to its queued operations. Early tests cover
 * what reading accepts and what validate demands of a journal built in memory. The file tests then
 * follow load and save_cas through conflicts, injected faults and bad files. The remaining tests
 * drive one journal in memory as its callers would: record an intent, take the next operation,
 * confirm it by its id, and see what is left. Errors are told apart throughout, because a
 * conflict, a bad argument, a bad journal and a failed disk operation mean different things to a
 * caller.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "base/fs/fault.hpp"
#include "file_test_support.hpp"
#include "workspace_discovery_persistence/journal.hpp"

namespace discovery_journal_test {

namespace wdj = workspace_discovery_persistence;
using wdj::DiscoveryJournal;
using wdj::PersistenceError;

namespace {

// The text key and binding_a must stay in step. The key is the binding in hexadecimal, two digits
// per byte, so bytes of 0xaa become a run of the letter a. Tests write JSON under key_a and look
// it up through binding_a.
const std::string key_a(64, 'a');
const wdj::AccountBinding binding_a = [] {
  wdj::AccountBinding b{};
  b.fill(0xaa);
  return b;
}();
const wdj::AccountBinding binding_b = [] {
  wdj::AccountBinding b{};
  b.fill(0xbb);
  return b;
}();

// The argument is pasted in unescaped and must be one complete JSON value. The final two braces
// close the accounts object and the root.
std::string journal_with_account(const std::string& account) {
  return R"({"version":1,"revision":1,"installation_id":"installation-1","accounts":{")" + key_a + R"(":)" + account + "}}";
}

// Read outcome of a document: the journal or the failure.
wdj::PersistenceResult<DiscoveryJournal> read(const std::string& text) { return DiscoveryJournal::from_bytes(text); }

// An empty result means that the text was read, which lets the tables compare success and failure
// in one expression.
std::optional<PersistenceError> failure_of(const std::string& text) {
  auto r = read(text);
  return r ? std::nullopt : std::optional<PersistenceError>(r.error());
}

}  // namespace

TEST(WorkspaceDiscoveryJournal, ReadingAppliesDefaultsAndRefusesWhatTheFormForbids) {
  constexpr auto ok = std::nullopt;
  constexpr auto bad = PersistenceError::InvalidJournal;
  // Holds only the four keys given here and leaves out the optional ones, so it also serves the
  // check of default values further down.
  const std::string intent = R"({"operation_id":"workspace-1","display_name":"Main","desired_state":"present","local_revision":1})";
  struct Case {
    const char* name;
    std::string text;
    std::optional<PersistenceError> failure;
  };
  // Absent and null differ: a missing list takes its default, but null is accepted only for
  // enrolment, presence and cache. A repeated key is refused inside a record, yet allowed between
  // map entries such as accounts and workspaces. Version 4294967297 is 2^32 + 1 and would turn
  // into 1 if cut to 32 bits, so it must be refused before any narrowing. A workspace key must be
  // plain decimal without sign, space or leading zero. A bad name in the directory cache gives
  // Invalid, not InvalidJournal.
  const std::vector<Case> cases = {
      {"no accounts key", R"({"version":1,"revision":1,"installation_id":"i"})", ok},
      {"accounts null", R"({"version":1,"revision":1,"installation_id":"i","accounts":null})", bad},
      {"unknown key at the root", R"({"version":1,"revision":1,"installation_id":"i","x":[1,{"y":2}]})", ok},
      {"revision twice", R"({"version":1,"revision":1,"revision":1,"installation_id":"i"})", bad},
      {"revision -1", R"({"version":1,"revision":-1,"installation_id":"i"})", bad},
      {"revision 1.5", R"({"version":1,"revision":1.5,"installation_id":"i"})", bad},
      {"revision 1e2", R"({"version":1,"revision":1e2,"installation_id":"i"})", bad},
      {"revision 2^64", R"({"version":1,"revision":18446744073709551616,"installation_id":"i"})", bad},
      {"revision 2^64-1", R"({"version":1,"revision":18446744073709551615,"installation_id":"i"})", ok},
      {"version 2", R"({"version":2,"revision":1,"installation_id":"i"})", bad},
      {"version beyond 32 bits", R"({"version":4294967297,"revision":1,"installation_id":"i"})", bad},
      {"root as an array", R"([1,1,"i"])", ok},
      {"empty account", journal_with_account("{}"), ok},
      {"null enrolment, presence and cache", journal_with_account(R"({"enrollment":null,"presence":null,"directory_cache":null})"), ok},
      {"null availability list", journal_with_account(R"({"availability_operations":null})"), bad},
      {"null workspaces", journal_with_account(R"({"workspaces":null})"), bad},
      {"workspace 7", journal_with_account(R"({"workspaces":{"7":)" + intent + "}}"), ok},
      {"workspace +7", journal_with_account(R"({"workspaces":{"+7":)" + intent + "}}"), bad},
      {"workspace -7", journal_with_account(R"({"workspaces":{"-7":)" + intent + "}}"), bad},
      {"workspace 07", journal_with_account(R"({"workspaces":{"07":)" + intent + "}}"), bad},
      {"workspace ' 7'", journal_with_account(R"({"workspaces":{" 7":)" + intent + "}}"), bad},
      {"workspace 0 reads but is invalid", journal_with_account(R"({"workspaces":{"0":)" + intent + "}}"), bad},
      {"the same workspace twice", journal_with_account(R"({"workspaces":{"7":)" + intent + R"(,"7":)" + intent + "}}"), ok},
      {"extra key in an intent", journal_with_account(R"({"workspaces":{"7":{"operation_id":"w","display_name":"M","desired_state":"present","local_revision":1,"x":2}}})"), ok},
      {"intent twice the same key", journal_with_account(R"({"workspaces":{"7":{"operation_id":"w","operation_id":"w","display_name":"M","desired_state":"present","local_revision":1}}})"), bad},
      {"desired state with a capital", journal_with_account(R"({"workspaces":{"7":{"operation_id":"w","display_name":"M","desired_state":"Present","local_revision":1}}})"), bad},
      {"desired state in object form", journal_with_account(R"({"workspaces":{"7":{"operation_id":"w","display_name":"M","desired_state":{"absent":null},"local_revision":1}}})"), ok},
      {"null pending operations", journal_with_account(R"({"workspaces":{"7":{"operation_id":"w","display_name":"M","desired_state":"present","local_revision":1,"pending_operations":null}}})"), bad},
      {"intent as an array", journal_with_account(R"({"workspaces":{"7":["w","M","present",2,1]}})"), ok},
      {"intent array too long", journal_with_account(R"({"workspaces":{"7":["w","M","present",2,1,null,null,[],false,0]}})"), bad},
      {"presence without started", journal_with_account(R"({"presence":{"host_incarnation":"inc-1","connection_id":"c","device_revision":1}})"), ok},
      {"presence with started null", journal_with_account(R"({"presence":{"host_incarnation":"inc-1","connection_id":"c","device_revision":1,"started":null}})"), bad},
      {"presence value other than three", journal_with_account(R"({"directory_cache":{"confirmed_at_epoch_seconds":1,"devices":[{"row_key":"d","display_name":"D","is_this_computer":true,"presence":"away","workspaces":[]}]}})"), bad},
      {"display name with a leading space", journal_with_account(R"({"workspaces":{"7":{"operation_id":"w","display_name":" M","desired_state":"present","local_revision":1}}})"), bad},
      {"cache display name with a leading space", journal_with_account(R"({"directory_cache":{"confirmed_at_epoch_seconds":1,"devices":[{"row_key":"d","display_name":" D","is_this_computer":true,"presence":"online","workspaces":[]}]}})"), PersistenceError::Invalid},
      {"upper-case account key", R"({"version":1,"revision":1,"installation_id":"i","accounts":{")" + std::string(64, 'A') + R"(":{}}})", ok},
      {"account key of 63 digits", R"({"version":1,"revision":1,"installation_id":"i","accounts":{")" + std::string(63, 'a') + R"(":{}}})", bad},
      {"account key with g", R"({"version":1,"revision":1,"installation_id":"i","accounts":{")" + std::string(63, 'a') + R"(g":{}}})", bad},
      {"the same account twice", R"({"version":1,"revision":1,"installation_id":"i","accounts":{")" + key_a + R"(":{},")" + key_a + R"(":{"availability_enabled":true}}})", ok},
      {"lone surrogate", R"({"version":1,"revision":1,"installation_id":"i","x":"\ud800"})", bad},
      {"trailing text", R"({"version":1,"revision":1,"installation_id":"i"} x)", bad},
  };
  for (const auto& c : cases) EXPECT_EQ(failure_of(c.text), c.failure) << c.name;

  // The table only shows that a repeated account is accepted. Here the first entry would leave
  // availability off and the second turns it on, so a true result shows that the later entry wins.
  auto later = read(R"({"version":1,"revision":1,"installation_id":"i","accounts":{")" + key_a + R"(":{},")" + key_a +
                    R"(":{"availability_enabled":true}}})");
  ASSERT_TRUE(later);
  EXPECT_TRUE(later->availability_enabled(binding_a));

  auto defaults = read(journal_with_account(R"({"workspaces":{"7":)" + intent + "}}"));
  ASSERT_TRUE(defaults);
  // This reference points into defaults, which has to outlive the checks below. The JSON key "7"
  // has become the number 7 by now.
  const auto& account = defaults->accounts.at(key_a);
  EXPECT_FALSE(account.availability_enabled);
  EXPECT_TRUE(account.availability_operations.empty());
  EXPECT_FALSE(account.enrollment || account.presence || account.directory_cache);
  EXPECT_TRUE(account.workspaces.at(7).pending_operations.empty());
  EXPECT_FALSE(account.workspaces.at(7).registration_state_checked);
}

// Changes are made directly on the structures, bypassing the reader and the methods that would
// normally guard them, so validate alone has to catch each one.
TEST(WorkspaceDiscoveryJournal, TheCheckHoldsEveryInvariant) {
  using Change = std::function<void(wdj::AccountJournal&)>;
  // Every workspace built here shares the operation id "workspace-0". The case with 128 workspaces
  // still passes, so operation ids need not differ between workspaces; within one workspace they
  // must.
  auto intent = [](std::uint64_t local) {
    wdj::WorkspaceIntent w;
    w.operation_id = "workspace-0";
    w.display_name = "Main";
    w.local_revision = local;
    return w;
  };
  // The empty braces leave the remote id and the registration revision unset, as for a change that
  // has not reached the service.
  auto pending = [](std::string op, std::uint64_t local) {
    return wdj::WorkspaceOperationIntent{std::move(op), "Main", wdj::WorkspaceDesiredState::Present, local, {}, {}, false};
  };
  constexpr std::optional<PersistenceError> ok;
  constexpr auto bad = PersistenceError::InvalidJournal;
  struct Case {
    const char* name;
    Change change;
    std::optional<PersistenceError> failure;
  };
  // Several limits work together. A confirmed revision lies between 1 and the local one: with
  // local 2, a value of 2 passes while 0 and 3 fail. Pending revisions must rise strictly and stay
  // below the local revision, so 2, 2 fails, and so does 5 under local 5. An enrolment that has a
  // device and a registration revision must have a policy revision too. Faults in the directory
  // cache are again reported as Invalid.
  const std::vector<Case> cases = {
      {"nothing", [](auto&) {}, ok},
      {"registration without policy revision",
       [](auto& a) { a.enrollment = wdj::EnrollmentIntent{"enroll-1", "inc-1", "dev-1", 1, true, std::nullopt}; }, bad},
      {"confirmed enrolment", [](auto& a) { a.enrollment = wdj::EnrollmentIntent{"enroll-1", "inc-1", "dev-1", 1, true, 2}; }, ok},
      {"registration revision 0",
       [](auto& a) { a.enrollment = wdj::EnrollmentIntent{"enroll-1", "inc-1", "dev-1", 0, true, 2}; }, bad},
      {"operation with a space", [](auto& a) { a.enrollment = wdj::EnrollmentIntent{"enroll 1", "inc-1"}; }, bad},
      {"8 availability changes",
       [](auto& a) {
         // The ids a0 to a7 are all different because a repeated id is refused in its own right;
         // only the count may decide this case.
         for (int i = 0; i < 8; ++i) a.availability_operations.push_back({"a" + std::to_string(i), 1, true});
       },
       ok},
      {"9 availability changes",
       [](auto& a) {
         for (int i = 0; i < 9; ++i) a.availability_operations.push_back({"a" + std::to_string(i), 1, true});
       },
       bad},
      {"repeated availability operation", [](auto& a) { a.availability_operations = {{"a", 1, true}, {"a", 2, false}}; }, bad},
      {"expected policy revision 0", [](auto& a) { a.availability_operations = {{"a", 0, true}}; }, bad},
      {"128 workspaces", [&](auto& a) { for (std::uint64_t i = 1; i <= 128; ++i) a.workspaces[i] = intent(1); }, ok},
      {"129 workspaces", [&](auto& a) { for (std::uint64_t i = 1; i <= 129; ++i) a.workspaces[i] = intent(1); }, bad},
      {"confirmed revision 0", [&](auto& a) { (a.workspaces[1] = intent(2)).confirmed_local_revision = 0; }, bad},
      {"confirmed revision above local", [&](auto& a) { (a.workspaces[1] = intent(2)).confirmed_local_revision = 3; }, bad},
      {"confirmed revision equal to local", [&](auto& a) { (a.workspaces[1] = intent(2)).confirmed_local_revision = 2; }, ok},
      {"name of 160 letters", [&](auto& a) { (a.workspaces[1] = intent(1)).display_name = std::string(160, 'n'); }, ok},
      {"name of 161 letters", [&](auto& a) { (a.workspaces[1] = intent(1)).display_name = std::string(161, 'n'); }, bad},
      {"name with a trailing space", [&](auto& a) { (a.workspaces[1] = intent(1)).display_name = "Main "; }, bad},
      {"pending 2, 2", [&](auto& a) { (a.workspaces[1] = intent(5)).pending_operations = {pending("p1", 2), pending("p2", 2)}; }, bad},
      {"pending equal to local", [&](auto& a) { (a.workspaces[1] = intent(5)).pending_operations = {pending("p1", 5)}; }, bad},
      {"pending reusing the intent's operation",
       [&](auto& a) { (a.workspaces[1] = intent(5)).pending_operations = {pending("workspace-0", 2)}; }, bad},
      {"8 pending",
       [&](auto& a) {
         // The assignment returns a reference to the element in the map, so the pending entries
         // added through w reach the journal and not a copy. Local revision 20 is above all the
         // pending ones, which leaves their number as the only thing under test.
         auto& w = (a.workspaces[1] = intent(20));
         for (int i = 1; i <= 8; ++i) w.pending_operations.push_back(pending("p" + std::to_string(i), i));
       },
       ok},
      {"9 pending",
       [&](auto& a) {
         auto& w = (a.workspaces[1] = intent(20));
         // Revisions 1 to 9 rise and stay below 20, so the ninth entry breaks nothing but the
         // limit of eight.
         for (int i = 1; i <= 9; ++i) w.pending_operations.push_back(pending("p" + std::to_string(i), i));
       },
       bad},
      {"presence revision 0", [](auto& a) { a.presence = wdj::PresenceIntent{"inc-1", "connection-1", 0, false}; }, bad},
      {"128 devices of 128 workspaces",
       [](auto& a) {
         wdj::DirectoryCache cache;
         for (int d = 0; d < 128; ++d) {
           // Only device d0 is marked as this computer. The workspace keys w0 to w127 come back in
           // each device, so they have to be unique within a device and not across the cache. At
           // 128 by 128 this is 16384 entries, the largest cache accepted.
           wdj::CachedDevice device{"d" + std::to_string(d), "Device", d == 0, wdj::CachedPresence::Online, {}};
           for (int w = 0; w < 128; ++w) device.workspaces.push_back({"w" + std::to_string(w), "W", wdj::CachedPresence::Offline});
           cache.devices.push_back(std::move(device));
         }
         a.directory_cache = std::move(cache);
       },
       ok},
      {"129 devices",
       [](auto& a) {
         wdj::DirectoryCache cache;
         // Keys d0 to d128 are distinct, so the device count is what fails.
         for (int d = 0; d < 129; ++d) cache.devices.push_back({"d" + std::to_string(d), "Device", false, wdj::CachedPresence::Online, {}});
         a.directory_cache = std::move(cache);
       },
       PersistenceError::Invalid},
      {"two devices with one key",
       [](auto& a) {
         // The names differ and the keys do not, which shows that the key identifies a device.
         a.directory_cache = wdj::DirectoryCache{1, {{"d", "A", false, wdj::CachedPresence::Online, {}},
                                                     {"d", "B", false, wdj::CachedPresence::Online, {}}}};
       },
       PersistenceError::Invalid},
  };
  for (const auto& c : cases) {
    DiscoveryJournal journal;
    journal.installation_id = "installation-1";
    // Indexing creates the account, so even the case that changes nothing validates a journal with
    // one empty account.
    c.change(journal.accounts[key_a]);
    auto valid = journal.validate();
    EXPECT_EQ(valid ? std::nullopt : std::optional<PersistenceError>(valid.error()), c.failure) << c.name;
  }

  DiscoveryJournal full;
  full.installation_id = "installation-1";
  // The first byte runs from 0 to 15 with all others zero, which gives sixteen different accounts,
  // the most a journal may hold.
  for (int i = 0; i < 16; ++i) {
    wdj::AccountBinding b{};
    b[0] = static_cast<std::uint8_t>(i);
    ASSERT_TRUE(full.ensure_account(b));
  }
  EXPECT_TRUE(full.validate());
  wdj::AccountBinding seventeenth{};
  // With first byte 0 and second byte 1 this binding equals none of the sixteen. An existing
  // binding would not test the limit, as it needs no new account.
  seventeenth[1] = 1;
  EXPECT_EQ(full.ensure_account(seventeenth).error(), PersistenceError::Invalid);
  // Goes past the limit by indexing the map directly. The earlier keys start with the digit 0, so
  // this one is new and makes seventeen; validate reports that as InvalidJournal, where
  // ensure_account answered Invalid.
  full.accounts[std::string(64, 'f')];
  EXPECT_EQ(full.validate().error(), PersistenceError::InvalidJournal);
}

TEST(WorkspaceDiscoveryJournal, SavesAreCompareAndSetAndLeaveTheFileAloneOnFailure) {
  file_test::TempDir dir("discovery-journal");
  const auto path = dir.path() / "profile" / "workspace-discovery.json";

  auto missing = DiscoveryJournal::load(path);
  // A missing file is a successful load with no journal in it, so a first run can be told from a
  // read failure.
  ASSERT_TRUE(missing);
  EXPECT_FALSE(missing->has_value());

  DiscoveryJournal journal = DiscoveryJournal::fresh();
  EXPECT_TRUE(journal.installation_id.starts_with("installation-"));
  // The prefix "installation-" takes 13 characters and 32 more follow it.
  EXPECT_EQ(journal.installation_id.size(), 13u + 32u);
  // The journal and the expected revision agree on 5, but there is no file. A missing file counts
  // as revision 0, so this conflicts and must not create one.
  journal.revision = 5;
  EXPECT_EQ(journal.save_cas(path, 5).error(), PersistenceError::Conflict);
  EXPECT_FALSE(std::filesystem::exists(path));
  journal.revision = 0;
  // Expecting 0 is how a first save is made. The save raises the revision to 1, both in the file
  // and in this object.
  ASSERT_TRUE(journal.save_cas(path, 0));
  EXPECT_EQ(journal.revision, 1u);

  // A second writer that saved in between makes this save a conflict, and its file stays.
  auto other = DiscoveryJournal::load(path);
  ASSERT_TRUE(other && *other);
  ASSERT_TRUE((*other)->ensure_account(binding_b));
  // This moves the file to revision 2 while journal still holds 1, so the save below compares its
  // expected 1 with 2 and loses.
  ASSERT_TRUE((*other)->save_cas(path, 1));
  const std::string after_other = file_test::read_file(path);
  ASSERT_TRUE(journal.ensure_account(binding_a));
  EXPECT_EQ(journal.save_cas(path, 1).error(), PersistenceError::Conflict);
  // A refused save must not advance the number in memory, or the object would claim a revision it
  // never wrote.
  EXPECT_EQ(journal.revision, 1u);
  EXPECT_EQ(file_test::read_file(path), after_other);

  // A failed write puts the revision back and leaves the previous file.
  auto current = DiscoveryJournal::load(path);
  ASSERT_TRUE(current && *current);
  // Works on a copy at revision 2, the one now in the file, so that only the injected faults can
  // stop its saves.
  DiscoveryJournal next = **current;
  ASSERT_TRUE(next.ensure_account(binding_a));
  for (auto step : {base::fs::fault::Step::Write, base::fs::fault::Step::Rename, base::fs::fault::Step::CreateTemp}) {
    // The fault lasts for one round of the loop. Since the revision returns to 2 after each
    // failure, the same object can be tried again with the same expected value, and the save after
    // the loop succeeds without reloading.
    base::fs::fault::Scoped fault({step, 5, "workspace-discovery.json", 0, 1});
    EXPECT_EQ(next.save_cas(path, 2).error(), PersistenceError::Io) << base::fs::fault::step_name(step);
    EXPECT_EQ(next.revision, 2u);
    EXPECT_EQ(file_test::read_file(path), after_other);
  }
  // An invalid journal is refused before anything is written.
  DiscoveryJournal broken = next;
  // Device revision 0 breaks the presence rule. The change goes into a separate copy so that next
  // stays fit for the save below.
  broken.accounts[key_a].presence = wdj::PresenceIntent{"inc-1", "c", 0, false};
  EXPECT_EQ(broken.save_cas(path, 2).error(), PersistenceError::InvalidJournal);
  EXPECT_EQ(broken.revision, 2u);
  ASSERT_TRUE(next.save_cas(path, 2));

  // The written form: indented, keys in record order, null for absent values, accounts in order.
  const std::string text = file_test::read_file(path);
  EXPECT_TRUE(text.starts_with("{\n  \"version\": 1,\n  \"revision\": 3,\n  \"installation_id\": "));
  EXPECT_NE(text.find("\"enrollment\": null"), std::string::npos);
  // The account of binding_b reached the file first and that of binding_a a save later, so finding
  // a before b shows sorting by key and not by time of insertion.
  EXPECT_LT(text.find(key_a), text.find(std::string(64, 'b')));
  // The edit below depends on this: the last character is the closing brace, and cutting it off
  // leaves room for one more key.
  EXPECT_NE(text.back(), '\n');
  EXPECT_EQ((std::filesystem::status(path).permissions() & std::filesystem::perms::all), std::filesystem::perms(0600));

  // Unknown keys are dropped by the next save.
  const std::string with_extra = text.substr(0, text.size() - 1) + ",\n  \"extra\": 1\n}";
  file_test::write_file(path, with_extra);
  auto extra = DiscoveryJournal::load(path);
  ASSERT_TRUE(extra && *extra);
  // The hand edit left the revision at 3, so 3 is still the value to expect.
  ASSERT_TRUE((*extra)->save_cas(path, 3));
  EXPECT_EQ(file_test::read_file(path).find("extra"), std::string::npos);
}

TEST(WorkspaceDiscoveryJournal, AnInvalidOrOversizedFileIsRefusedAndNeverOverwritten) {
  file_test::TempDir dir("discovery-journal");
  const auto path = dir.path() / "workspace-discovery.json";
  struct Case {
    const char* name;
    std::string bytes;
    PersistenceError failure;
  };
  // The key "pad" is unknown to the format and is skipped on reading, so it can bring a file to an
  // exact size without making it invalid.
  const std::string valid_prefix = R"({"version":1,"revision":1,"installation_id":"i","pad":")";
  // The 2 stands for the closing quote and brace, so prefix, padding and ending add up to 1048577
  // bytes. Apart from its size that text is a valid journal, which means that the limit alone
  // refuses it.
  const std::vector<Case> cases = {
      {"version 2", R"({"version":2,"revision":1,"installation_id":"i"})", PersistenceError::InvalidJournal},
      {"not JSON", "{", PersistenceError::InvalidJournal},
      {"1 MiB plus one byte", valid_prefix + std::string(1048577 - valid_prefix.size() - 2, 'x') + "\"}",
       PersistenceError::InvalidJournal},
  };
  for (const auto& c : cases) {
    file_test::write_file(path, c.bytes);
    auto loaded = DiscoveryJournal::load(path);
    ASSERT_FALSE(loaded) << c.name;
    EXPECT_EQ(loaded.error(), c.failure) << c.name;
    DiscoveryJournal journal = DiscoveryJournal::fresh();
    // Revision 1 is also what the padded file and the version 2 file contain, so a mismatch of
    // revisions cannot explain the refusal. The save has to look at the existing file and pass on
    // the same error as load.
    journal.revision = 1;
    EXPECT_EQ(journal.save_cas(path, 1).error(), c.failure) << c.name;
    EXPECT_EQ(file_test::read_file(path), c.bytes) << c.name;
  }
  // One byte less than the refused case gives exactly 1048576, and the limit includes it.
  const std::string exact = valid_prefix + std::string(1048576 - valid_prefix.size() - 2, 'x') + "\"}";
  file_test::write_file(path, exact);
  EXPECT_TRUE(DiscoveryJournal::load(path));
  {
    // A failed read must come back as Io and not as a bad journal, because the content of the file
    // is still good.
    base::fs::fault::Scoped fault({base::fs::fault::Step::Read, 5, "workspace-discovery.json", 0, 1});
    EXPECT_EQ(DiscoveryJournal::load(path).error(), PersistenceError::Io);
  }
  // A bare file name has no folder part, and the writer refuses it.
  EXPECT_EQ(wdj::atomic_write_json("workspace-discovery.json", DiscoveryJournal::fresh()).error(),
            wdj::AtomicWriteError::Refused);
}

TEST(WorkspaceDiscoveryJournal, EnrolmentAndPresenceConfirmOnlyTheCurrentOperation) {
  DiscoveryJournal j = DiscoveryJournal::fresh();
  // A malformed id is rejected before the account is created, which the next line confirms.
  EXPECT_EQ(j.ensure_enrollment_intent(binding_a, "enroll 1", "inc-1").error(), PersistenceError::Invalid);
  EXPECT_FALSE(j.account(binding_a));
  ASSERT_TRUE(j.ensure_enrollment_intent(binding_a, "enroll-1", "inc-1"));
  // A second request with other ids returns the first intent unchanged. A retry therefore reuses
  // the operation id already recorded and does not start a second enrolment.
  auto again = j.ensure_enrollment_intent(binding_a, "enroll-2", "inc-2");
  ASSERT_TRUE(again);
  EXPECT_EQ(again->operation_id, "enroll-1");
  EXPECT_EQ(again->host_incarnation, "inc-1");
  // Invalid means that an argument is unacceptable in itself, such as registration revision 0.
  // Conflict means that a well-formed call does not match the recorded operation, such as enroll-2
  // while enroll-1 is open.
  EXPECT_EQ(j.complete_enrollment(binding_a, "enroll-1", "dev-1", 0, true, 1).error(), PersistenceError::Invalid);
  EXPECT_EQ(j.complete_enrollment(binding_a, "enroll-2", "dev-1", 1, true, 1).error(), PersistenceError::Conflict);
  ASSERT_TRUE(j.complete_enrollment(binding_a, "enroll-1", "dev-1", 1, false, 1));
  EXPECT_TRUE(j.enrollment(binding_a)->confirmed());

  ASSERT_TRUE(j.ensure_presence_intent(binding_a, "inc-1", "connection-1", 1));
  EXPECT_EQ(j.confirm_presence_started(binding_a, "inc-1", "connection-2").error(), PersistenceError::Conflict);
  ASSERT_TRUE(j.confirm_presence_started(binding_a, "inc-1", "connection-1"));
  // Asking again for the same connection keeps its started mark, while a different connection id
  // replaces the intent and begins as not started. Keeping the mark there would report a
  // connection that nobody has confirmed.
  EXPECT_TRUE(j.ensure_presence_intent(binding_a, "inc-1", "connection-1", 1)->started);
  EXPECT_FALSE(j.ensure_presence_intent(binding_a, "inc-1", "connection-2", 1)->started);
  ASSERT_TRUE(j.clear_presence(binding_a));
  EXPECT_FALSE(j.presence(binding_a));

  // The leading space in the device name fails the check, and no account for binding_b may be left
  // behind.
  EXPECT_EQ(j.replace_directory_cache(binding_b, {1, {{"d", " D", false, wdj::CachedPresence::Online, {}}}}).error(),
            PersistenceError::Invalid);
  EXPECT_FALSE(j.account(binding_b));
  ASSERT_TRUE(j.replace_directory_cache(binding_a, {1, {{"d", "D", true, wdj::CachedPresence::Online, {}}}}));
  EXPECT_EQ(j.directory_cache(binding_a)->devices.size(), 1u);
  EXPECT_TRUE(j.validate());
}

TEST(WorkspaceDiscoveryJournal, MembershipQueuesUnconfirmedChangesAndConfirmationsDrainThem) {
  DiscoveryJournal j = DiscoveryJournal::fresh();
  using wdj::LocalWorkspace;
  // A repeated id, a name with a trailing space and id 0 are each refused as a whole list, before
  // an account exists.
  EXPECT_EQ(j.reconcile_membership(binding_a, {{7, "A"}, {7, "B"}}).error(), PersistenceError::Invalid);
  EXPECT_EQ(j.reconcile_membership(binding_a, {{7, "A "}}).error(), PersistenceError::Invalid);
  EXPECT_EQ(j.reconcile_membership(binding_a, {{0, "A"}}).error(), PersistenceError::Invalid);
  EXPECT_FALSE(j.account(binding_a));

  // The value inside the result tells whether anything changed. The same list a second time gives
  // false, so a caller can skip a needless save.
  ASSERT_TRUE(*j.reconcile_membership(binding_a, {{7, "Main"}}));
  EXPECT_FALSE(*j.reconcile_membership(binding_a, {{7, "Main"}}));
  const auto first = j.next_workspace_operation(binding_a, 7);
  ASSERT_TRUE(first);
  EXPECT_TRUE(first->operation_id.starts_with("workspace-"));
  EXPECT_EQ(first->local_revision, 1u);

  // Two renames before the service answers: the first is queued, the second is current.
  ASSERT_TRUE(*j.reconcile_membership(binding_a, {{7, "Second"}}));
  ASSERT_TRUE(*j.reconcile_membership(binding_a, {{7, "Third"}}));
  // This is a copy, so later confirmations do not alter it, and its operation id can still be used
  // for the last step.
  auto intent = j.workspace_intents(binding_a).at(0).second;
  // Three names were given and none is confirmed: Main has revision 1 and Second 2, both waiting,
  // while Third is current at 3.
  ASSERT_EQ(intent.pending_operations.size(), 2u);
  EXPECT_EQ(intent.pending_operations[0].display_name, "Main");
  EXPECT_EQ(intent.pending_operations[1].display_name, "Second");
  EXPECT_EQ(intent.display_name, "Third");
  EXPECT_EQ(intent.local_revision, 3u);
  EXPECT_TRUE(j.validate());

  // Confirmations must come in order. The current operation is Third, but Main and Second are
  // still ahead of it, so confirming it now is a conflict.
  EXPECT_EQ(j.complete_workspace(binding_a, 7, intent.operation_id, "ws-1", 1).error(), PersistenceError::Conflict);
  ASSERT_TRUE(j.complete_workspace(binding_a, 7, first->operation_id, "ws-1", 1));
  auto second = j.next_workspace_operation(binding_a, 7);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->display_name, "Second");
  // Confirming Main hands its remote id and registration revision 1 to the next operation, so that
  // Second changes the registered workspace and does not register another.
  EXPECT_EQ(second->remote_workspace_id, "ws-1");
  EXPECT_EQ(second->registration_revision, 1u);
  ASSERT_TRUE(j.complete_workspace(binding_a, 7, second->operation_id, "ws-1", 2));
  auto third = j.next_workspace_operation(binding_a, 7);
  ASSERT_TRUE(third);
  // With the queue empty, the next operation is the current intent itself.
  EXPECT_EQ(third->operation_id, intent.operation_id);
  EXPECT_EQ(third->remote_workspace_id, "ws-1");
  ASSERT_TRUE(j.complete_workspace(binding_a, 7, intent.operation_id, "ws-1", 3));
  EXPECT_FALSE(j.next_workspace_operation(binding_a, 7));

  // A confirmed rename queues nothing; a workspace that leaves the list becomes absent.
  ASSERT_TRUE(*j.reconcile_membership(binding_a, {{7, "Fourth"}}));
  EXPECT_TRUE(j.workspace_intents(binding_a).at(0).second.pending_operations.empty());
  // An empty list means that no workspace is left. The intent is kept as absent with its last
  // name, because the removal still has to be sent.
  ASSERT_TRUE(*j.reconcile_membership(binding_a, {}));
  intent = j.workspace_intents(binding_a).at(0).second;
  EXPECT_EQ(intent.desired_state, wdj::WorkspaceDesiredState::Absent);
  EXPECT_EQ(intent.display_name, "Fourth");
  // Already absent, so nothing changes and no further operation arises.
  EXPECT_FALSE(*j.reconcile_membership(binding_a, {}));

  // Nine unconfirmed changes: the ninth refuses before anything changes.
  DiscoveryJournal q = DiscoveryJournal::fresh();
  // The name n0 makes the first intent. Each of the eight renames then pushes its predecessor into
  // the queue, which ends with n0 to n7 waiting and n8 current. Accepting n9 would need a ninth
  // place for n8, more than validate allows.
  ASSERT_TRUE(q.reconcile_membership(binding_a, {{9, "n0"}}));
  for (int i = 1; i <= 8; ++i) ASSERT_TRUE(q.reconcile_membership(binding_a, {{9, "n" + std::to_string(i)}})) << i;
  const auto before = q.workspace_intents(binding_a);
  EXPECT_EQ(q.reconcile_membership(binding_a, {{9, "n9"}}).error(), PersistenceError::Conflict);
  EXPECT_EQ(q.workspace_intents(binding_a).at(0).second.display_name, before.at(0).second.display_name);
}

TEST(WorkspaceDiscoveryJournal, RegistrationRecoveryIsAskedOncePerOperation) {
  DiscoveryJournal j = DiscoveryJournal::fresh();
  ASSERT_TRUE(j.reconcile_membership(binding_a, {{7, "Main"}}));
  const auto op = j.next_workspace_operation(binding_a, 7)->operation_id;
  // Neither this mismatched id nor the registration revision 0 below uses up the single answer
  // that the operation may receive.
  EXPECT_EQ(j.recover_workspace_registration(binding_a, 7, "other", std::nullopt).error(), PersistenceError::Conflict);
  EXPECT_EQ(j.recover_workspace_registration(binding_a, 7, op, std::pair<std::string, std::uint64_t>{"ws", 0}).error(),
            PersistenceError::Invalid);
  // No pair means that the service knows no registration for this operation. The operation remains
  // next in line but is marked as checked, and a second answer for it is a conflict.
  ASSERT_TRUE(j.recover_workspace_registration(binding_a, 7, op, std::nullopt));
  EXPECT_TRUE(j.next_workspace_operation(binding_a, 7)->registration_state_checked);
  EXPECT_EQ(j.recover_workspace_registration(binding_a, 7, op, std::nullopt).error(), PersistenceError::Conflict);
}

TEST(WorkspaceDiscoveryJournal, AvailabilityChangesQueueBehindTheConfirmedPolicy) {
  DiscoveryJournal j = DiscoveryJournal::fresh();
  // Without a confirmed enrolment there is no policy revision to build on, so the change is a
  // conflict.
  EXPECT_EQ(j.ensure_availability_policy_intent(binding_a, true, "availability-1").error(), PersistenceError::Conflict);
  ASSERT_TRUE(j.ensure_enrollment_intent(binding_a, "enroll-1", "inc-1"));
  // Confirms the enrolment with availability off at policy revision 4, the starting point for the
  // numbers below.
  ASSERT_TRUE(j.complete_enrollment(binding_a, "enroll-1", "dev-1", 1, false, 4));
  // A request is compared with the latest known wish: the last queued change, or the confirmed
  // policy if none is queued. Off equals the confirmed state and adds nothing. On is queued, and
  // on again adds nothing. Off is then queued although it equals the confirmed state, because the
  // change ahead of it will turn availability on.
  EXPECT_FALSE(*j.ensure_availability_policy_intent(binding_a, false, "availability-0"));
  EXPECT_TRUE(*j.ensure_availability_policy_intent(binding_a, true, "availability-1"));
  EXPECT_FALSE(*j.ensure_availability_policy_intent(binding_a, true, "availability-2"));
  EXPECT_TRUE(*j.ensure_availability_policy_intent(binding_a, false, "availability-3"));
  // A reference into the journal, read only before the confirmations below change the queue.
  const auto& queue = j.account(binding_a)->availability_operations;
  ASSERT_EQ(queue.size(), 2u);
  EXPECT_EQ(queue[1].expected_policy_revision, 4u);

  // The answer must move the policy forward, so revision 4 on top of 4 is a conflict. An answer
  // with the opposite setting is one as well, while revision 0 is an invalid argument.
  EXPECT_EQ(j.complete_availability_policy(binding_a, "availability-1", true, 4).error(), PersistenceError::Conflict);
  EXPECT_EQ(j.complete_availability_policy(binding_a, "availability-1", false, 5).error(), PersistenceError::Conflict);
  EXPECT_EQ(j.complete_availability_policy(binding_a, "availability-1", true, 0).error(), PersistenceError::Invalid);
  ASSERT_TRUE(j.complete_availability_policy(binding_a, "availability-1", true, 5));
  EXPECT_EQ(j.enrollment(binding_a)->policy_revision, 5u);
  EXPECT_EQ(j.enrollment(binding_a)->availability_enabled, true);
  // The remaining change was queued against revision 4. Confirming the first one moves its
  // expectation to 5; with the old number it would no longer fit the current policy.
  EXPECT_EQ(j.next_availability_policy_operation(binding_a)->expected_policy_revision, 5u);

  // The service withdrew everything: every intent ends absent, confirmed and without registration.
  ASSERT_TRUE(j.reconcile_membership(binding_a, {{1, "One"}, {2, "Two"}}));
  // Only workspace 1 is registered while workspace 2 is still unconfirmed, so the withdrawal below
  // has to settle both starting states.
  ASSERT_TRUE(j.complete_workspace(binding_a, 1, j.next_workspace_operation(binding_a, 1)->operation_id, "ws-1", 1));
  EXPECT_TRUE(*j.confirm_policy_disabled_workspaces(binding_a));
  for (const auto& [id, w] : j.workspace_intents(binding_a)) {
    EXPECT_EQ(w.desired_state, wdj::WorkspaceDesiredState::Absent) << id;
    EXPECT_FALSE(w.remote_workspace_id) << id;
    // No operation is left even though nothing was completed one by one, so the withdrawal itself
    // counts as the confirmation.
    EXPECT_FALSE(j.next_workspace_operation(binding_a, id)) << id;
  }
  // A repeat finds nothing to change and reports false.
  EXPECT_FALSE(*j.confirm_policy_disabled_workspaces(binding_a));
  EXPECT_TRUE(j.validate());
}

}  // namespace discovery_journal_test
