// Dictation jobs, model files, capture and the service's worker, with real files, a recording
// played back as the microphone and a loopback HTTPS server for model downloads.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <thread>

#include "base/fs/file.hpp"
#include "base/hash.hpp"
#include "base/process/process.hpp"
#include "dictation/capture.hpp"
#include "dictation/model.hpp"
#include "dictation_support.hpp"
#include "https_server_support.hpp"

// The file's own names, apart from those of the tests compiled in one unit with it.
namespace dictation_service_test {

namespace {

using namespace std::chrono_literals;
using dictation::Job;
using dictation::Status;
using dictation_test::ProfileHome;

// Started again as a child with LOOMHALL_TEST_MODEL_INSTALL set ("address|authority|revision|size|digest"),
// this binary installs the base model from there, before any test runs.
int install_if_requested() {
  // Returns 0 at once when the variable is unset, so a normal test run goes on. With it set, the
  // function ends the process by one of its exits: 2 for a request that does not split into five
  // parts, 0 for an installed model, 1 for a failed install.
  const char* request = std::getenv("LOOMHALL_TEST_MODEL_INSTALL");
  if (request == nullptr) return 0;
  std::vector<std::string> parts;
  // Splits at each bar. An empty field in the middle is kept as an empty part, but an empty last
  // field is lost because the loop ends once the rest is empty: "a||c" gives three parts, "a|b|"
  // gives two. A request with an empty digest therefore has four parts and exits with 2.
  for (std::string_view rest = request; !rest.empty();) {
    const std::size_t bar = rest.find('|');
    parts.emplace_back(rest.substr(0, bar));
    rest = bar == std::string_view::npos ? std::string_view() : rest.substr(bar + 1);
  }
  if (parts.size() != 5) std::_Exit(2);
  dictation::model::Source source = dictation::model::release_source();
  source.base_url = parts[0];
  source.trust_anchors = parts[1];
  source.whisper_revision = parts[2];
  // The request carries the size before the digest, while the catalogue entry takes name, digest,
  // size, hence the swapped indices. The line that builds the request for the child must keep the
  // same field order.
  source.whisper[0] = {"base", parts[4], std::stoull(parts[3])};
  // The source is shared by the whole process and has to be in place before install() looks up
  // "base".
  dictation::model::set_source(source);
  Job job(dictation::kInstallLimit, "installing");
  // _Exit ends the process without running static destructors or returning to start-up, so the
  // child never reaches main and runs no test.
  std::_Exit(dictation::model::install("base", job) ? 0 : 1);
}

// Initialising this constant is what calls the hook: a namespace-scope object with a run-time
// initialiser is set up during program start. Its value is not used afterwards.
const int install_hook = install_if_requested();

// Polls about every 5 ms on the calling thread until the condition holds or the limit has passed.
// The condition is tested before the deadline, so one that is already true succeeds even with a
// limit of zero. Time is the real steady clock, so advancing a TestClock does not shorten the
// wait.
template <class Predicate>
bool wait_for(Predicate done, std::chrono::milliseconds limit = 10s) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

// Runs the job on a clock the test moves by hand, so both sides of the limit are hit to the
// millisecond without sleeping. The cancelled state must outlast later updates.
TEST(DictationJob, ProgressChecksAndTheCancelledStatus) {
  base::TestClock clock;
  Job job(std::chrono::seconds(10), "installing", clock);
  // 512 of 2048 is 0.25, shown as 25%. The message is composed from the phase and the share, and
  // is not passed in.
  job.progress("installing", 512, 2048);
  EXPECT_EQ(job.status().message, "Downloading speech model · 25%");
  EXPECT_FLOAT_EQ(job.status().progress, 0.25f);
  // A total of zero must not divide by zero. The expected result is that of a total of one: 3 / 1
  // = 3.0, shown as 300%, with no clamping to 100%.
  job.progress("verifying", 3, 0);
  EXPECT_EQ(job.status().message, "Verifying speech model · 300%");
  EXPECT_FLOAT_EQ(job.status().progress, 3.0f);

  clock.advance(10s);
  EXPECT_TRUE(job.check());  // exactly the limit is within it
  clock.advance(1ms);
  ASSERT_FALSE(job.check());
  EXPECT_EQ(job.check().error(), "Dictation timed out; current draft kept");

  // This job starts when the clock already stands at 10.001 s. Adding the largest span to such a
  // start would overflow if the deadline were computed as a plain sum, so the check must hold a
  // hundred years later.
  Job unlimited(dictation::kNoLimit, "preparing", clock);
  clock.advance(std::chrono::hours(24 * 365 * 100));
  EXPECT_TRUE(unlimited.check());  // a limit of the largest span never wraps into a time-out

  Status done = Status::at("done", "");
  done.text = "hello";
  // The text is set before the cancellation and again after it. The first copy must be dropped and
  // the second ignored, so take_text() has nothing to give and the status stays the cancelled one.
  unlimited.set(done);
  unlimited.cancel();
  unlimited.set(done);
  EXPECT_EQ(unlimited.status(), Job::cancelled_status());
  EXPECT_EQ(unlimited.take_text(), std::nullopt);
  EXPECT_EQ(unlimited.check().error(), "Cancelled");
  // Aborting is accepted for a job that is already cancelled and for no job at all, so a caller
  // need not test for either first.
  EXPECT_TRUE(dictation::abort_job(&unlimited));
  EXPECT_TRUE(dictation::abort_job(nullptr));
}

TEST(DictationJob, ListeningShowsRecordingWhileTheModelPrepares) {
  Job job(dictation::kNoLimit, "preparing");
  // Listening is laid over the phase and does not replace it: while it is on, a "preparing" job
  // reports "recording", and turning it off brings "preparing" back.
  job.set_listening(true);
  EXPECT_EQ(job.status().phase, "recording");
  EXPECT_EQ(job.status().message, "Listening · preparing speech recognition");
  job.set_listening(false);
  EXPECT_EQ(job.status().phase, "preparing");
  Status draft = Status::at("recording", "");
  draft.text = "hi";
  job.set(draft);
  // Text is handed out once. The second call returns nothing, so the same words cannot be taken
  // twice.
  EXPECT_EQ(job.take_text(), "hi");
  EXPECT_EQ(job.take_text(), std::nullopt);
}

TEST(DictationPreferencesFile, LoadingFallsBackToDefaultsAndSavingIsAtomic) {
  ProfileHome home;
  using dictation::model::load_preferences;
  // No file has been saved yet in this profile, so a missing file yields the defaults and no
  // error.
  EXPECT_EQ(load_preferences(), dictation::Preferences{});
  dictation::Preferences chosen;
  chosen.language = "pt";
  chosen.silence_seconds = 3;
  ASSERT_TRUE(dictation::model::save_preferences(chosen));
  EXPECT_EQ(load_preferences(), chosen);
  const auto folder = *dictation::model::root();
  const auto file = folder / "settings.json";

  // A file at the size limit is read; one byte more, the defaults, and the file stays untouched.
  std::string text = dictation::model::preferences_text(chosen);
  // Drops the closing brace, pads with spaces and puts the brace back, so the content stays valid
  // and just the length changes. A text of 300 bytes becomes 299 + 7892 + 1 = 8192.
  file_test::write_file(file, text.substr(0, text.size() - 1) + std::string(8192 - text.size(), ' ') + "}");
  EXPECT_EQ(load_preferences(), chosen);
  const std::string too_large = text.substr(0, text.size() - 1) + std::string(8193 - text.size(), ' ') + "}";
  file_test::write_file(file, too_large);
  EXPECT_EQ(load_preferences(), dictation::Preferences{});
  // Loading must not rewrite or delete a file it declines to read, or the user's settings would be
  // lost on a mere load.
  EXPECT_EQ(file_test::read_file(file), too_large);

  // A symbolic link is not followed.
  std::filesystem::remove(file);
  // The link's target holds valid, non-default settings. If the link were followed,
  // load_preferences() would return the chosen values, so getting the defaults proves that it was
  // not.
  file_test::write_file(folder / "elsewhere.json", text);
  std::filesystem::create_symlink(folder / "elsewhere.json", file);
  EXPECT_EQ(load_preferences(), dictation::Preferences{});

  // The lambda is called on the spot to build preferences that differ from the defaults in the
  // model alone, so the refusal can come from nothing else.
  auto refused = dictation::model::save_preferences([] {
    dictation::Preferences invalid;
    invalid.model = "tiny";
    return invalid;
  }());
  EXPECT_EQ(refused.error(), "Choose multilingual base, small or large-v3-turbo");
  // Neither the earlier successful save nor the refused one may leave a temporary file beside the
  // settings.
  for (const auto& entry : std::filesystem::directory_iterator(folder)) {
    EXPECT_FALSE(entry.path().filename().string().starts_with(".tmp")) << entry.path();
  }
}

TEST(DictationPreferencesFile, AFolderThatIsALinkIsRefused) {
  ProfileHome home;
  const auto folder = *dictation::model::root();
  // The link can be created only once the parent folder exists, and the folder itself must not
  // exist yet, as the link takes its place.
  std::filesystem::create_directories(folder.parent_path());
  std::filesystem::create_directories(home.path() / "real");
  // The link points at a real, existing directory, so the save is refused for being a link and not
  // for a missing target.
  std::filesystem::create_directory_symlink(home.path() / "real", folder);
  auto saved = dictation::model::save_preferences(dictation::Preferences{});
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error(), "Model directory must not be a symlink");
}

// Derives digest and size from the bytes themselves, so an entry matches its content by
// construction and a test breaks the match by altering the file.
dictation::model::ModelSpec entry_of(const std::string& name, const std::string& bytes) {
  return {name, base::sha256_hex(bytes), bytes.size()};
}

// Each fault is made separately, because verify() reports a wrong size or file type with another
// sentence than a wrong digest.
TEST(DictationModel, VerifyTable) {
  ProfileHome home;
  const auto folder = *dictation::model::directory();
  const std::string bytes(200000, 'm');
  const auto wanted = entry_of("base", bytes);
  std::string changed = bytes;
  // The length stays at 200000 bytes, so the size check passes and the digest alone can reveal the
  // change. Dropping a byte instead gives 199999 bytes and the "incomplete" sentence.
  changed[123456] = 'n';
  struct Case {
    std::string name;
    std::function<void(const std::filesystem::path&)> make;
    std::string sentence;  // empty: intact
  };
  const std::vector<Case> cases = {
      {"intact", [&](const auto& p) { file_test::write_file(p, bytes); }, ""},
      {"missing", [](const auto&) {}, "Model not installed. Open Voice settings and install the selected model"},
      {"one byte changed", [&](const auto& p) { file_test::write_file(p, changed); },
       "Model integrity check failed; the file was not activated"},
      {"one byte short", [&](const auto& p) { file_test::write_file(p, bytes.substr(1)); },
       "Model is incomplete. Reinstall it from Voice settings"},
      {"symbolic link",
       [&](const auto& p) {
         file_test::write_file(folder / "real.bin", bytes);
         // The target holds exactly the wanted bytes, so what is refused here is the link and not
         // the content.
         std::filesystem::create_symlink(folder / "real.bin", p);
       },
       "Model is incomplete. Reinstall it from Voice settings"},
  };
  // The case name becomes part of the file name, so the files of earlier cases do not get in the
  // way of later ones in the shared folder.
  for (const Case& c : cases) {
    const auto file = folder / ("ggml-" + c.name + ".bin");
    c.make(file);
    Job job(dictation::kNoLimit, "preparing");
    auto verified = dictation::model::verify(file, wanted, job);
    EXPECT_EQ(verified ? std::string() : verified.error(), c.sentence) << c.name;
    // An intact file must leave the job's progress at the full share.
    if (c.sentence.empty()) EXPECT_FLOAT_EQ(job.status().progress, 1.0f);
  }
  // Names are matched with case: "Base" is as unknown as "tiny".
  EXPECT_EQ(dictation::model::catalogue_entry("Base").error(), "Unsupported multilingual model");
  EXPECT_EQ(dictation::model::catalogue_entry("tiny").error(), "Unsupported multilingual model");
}

// A loopback model host with a generated model and a catalogue that names it.
struct ModelHost {
  https_test::DocumentServer server;
  ProfileHome home;
  std::string bytes;
  dictation::model::ModelSpec wanted;

  // Publishes the generated model under the name "base" by replacing the first catalogue entry.
  // Repository and revision stay those of the release source, and path() builds the address from
  // them.
  explicit ModelHost(std::size_t size) {
    bytes.resize(size);
    // The product alone repeats every 256 bytes; the second term shifts the pattern by one every
    // 4099 bytes. Byte 0 is 0, while the byte at 4194304 is 1023 & 0xff = 255, so a second range
    // that merely repeats the first changes the digest.
    for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>((i * 131 + i / 4099) & 0xff);
    wanted = entry_of("base", bytes);
    server.body_file("model.bin", bytes);
    dictation::model::Source source = dictation::model::release_source();
    source.base_url = server.address();
    source.trust_anchors = server.authority();
    source.whisper[0] = wanted;
    dictation::model::set_source(source);
  }
  // The source is global to the process, so it is put back for the tests that follow.
  ~ModelHost() { dictation::model::set_source(dictation::model::release_source()); }
  // Reads the source in force at the time of the call, so the path stays in step with what
  // install() will request.
  std::string path() const {
    const auto from = dictation::model::source();
    return "/" + from.whisper_repository + "/resolve/" + from.whisper_revision + "/ggml-base.bin";
  }
  // The ranges word selects how the server treats range requests, from answering them properly to
  // ignoring or falsifying them.
  void serve(const std::string& ranges, int status = 200) {
    https_test::Route route;
    route.status = status;
    route.body_file = "model.bin";
    route.ranges = ranges;
    server.route(path(), route);
  }
  std::vector<std::string> folder_entries() const {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(*dictation::model::root())) {
      names.push_back(entry.path().filename().string());
    }
    // Directory iteration has no defined order; sorting makes the list comparable with ==.
    std::sort(names.begin(), names.end());
    return names;
  }
};

TEST(DictationDownload, RangesAndTheirFaults) {
  struct Case {
    std::string name;
    std::size_t size;
    std::string ranges;
    std::string sentence;  // empty: installed
  };
  // The size of one range. A file of exactly this size needs one request, one byte more needs a
  // second that asks for a single byte.
  const std::size_t four_mib = 4194304;
  // A server that ignores ranges and sends the whole file is accepted for 1000 bytes, which one
  // range covers anyway. With 4194305 bytes the whole answer is not the range asked for and is
  // refused.
  const std::vector<Case> cases = {
      {"one range of exactly 4 MiB", four_mib, "yes", ""},
      {"two ranges, the second one byte", four_mib + 1, "yes", ""},
      {"whole answer for a small file", 1000, "ignore", ""},
      {"whole answer for a large file", four_mib + 1, "ignore",
       "Model server did not honor the verified byte range; installation stopped safely"},
      {"another range named", four_mib + 10, "wrong",
       "Model server did not honor the verified byte range; installation stopped safely"},
      {"one byte too many", four_mib + 10, "extra", "Model chunk exceeded its byte range"},
      {"one byte short", four_mib + 10, "short", "Model download was incomplete; retry installation"},
  };
  for (const Case& c : cases) {
    ModelHost host(c.size);
    const auto folder = *dictation::model::directory();
    // An earlier model lies in place before the install, so each case also shows whether it was
    // replaced (success) or left as it was (failure).
    file_test::write_file(folder / "ggml-base.bin", "old model");
    host.serve(c.ranges);
    Job job(dictation::kInstallLimit, "installing");
    auto installed = dictation::model::install("base", job);
    EXPECT_EQ(installed ? std::string() : installed.error(), c.sentence) << c.name;
    EXPECT_EQ(host.folder_entries(), std::vector<std::string>{"ggml-base.bin"}) << c.name;  // no .part left
    const std::string now = file_test::read_file(folder / "ggml-base.bin");
    // Checks both directions: the new bytes are there exactly when the case expects success.
    EXPECT_EQ(now == host.bytes, c.sentence.empty()) << c.name;
    if (!c.sentence.empty()) EXPECT_EQ(now, "old model") << c.name;
  }
}

TEST(DictationDownload, RedirectsFollowTheirRule) {
  ModelHost host(5000);
  host.serve("yes");
  const auto hop = [&](const std::string& from, const std::string& to) {
    https_test::Route route;
    route.status = 302;
    route.headers["Location"] = to;
    host.server.route(from, route);
  };
  https_test::Route target;
  target.body_file = "model.bin";
  target.ranges = "yes";
  host.server.route("/final", target);
  // Seven redirects lead to the model: the model's path to /r1, five hops from /r1 to /r6, then
  // /r6 to /final.
  hop(host.path(), host.server.address() + "/r1");
  for (int i = 1; i < 6; ++i) hop("/r" + std::to_string(i), host.server.address() + "/r" + std::to_string(i + 1));
  hop("/r6", host.server.address() + "/final");  // the seventh request is the model itself
  Job job(dictation::kInstallLimit, "installing");
  auto installed = dictation::model::install("base", job);
  ASSERT_TRUE(installed) << installed.error() << " after " << testing::PrintToString(host.server.requests());

  // Replaces the route of /r6 and adds one more hop, which makes eight redirects. The model is
  // already installed by now, so the expected failure also shows that install() goes to the server
  // again and does not stop at the existing file.
  hop("/r6", host.server.address() + "/r7");
  hop("/r7", host.server.address() + "/final");  // an eighth address is one too many
  Job again(dictation::kInstallLimit, "installing");
  EXPECT_EQ(dictation::model::install("base", again).error(), "Model download failed or timed out; retry installation");

  // Back to seven redirects, so the length of the chain is not what fails here: the last address
  // is plain http.
  hop("/r6", "http://127.0.0.1:1/final");
  Job plain(dictation::kInstallLimit, "installing");
  EXPECT_EQ(dictation::model::install("base", plain).error(), "Model download failed or timed out; retry installation");
}

// A cancelled download ends with "Cancelled", its partial file removed and the earlier model kept,
// also when the server has stopped sending in the middle of a range: the transfer then ends on the
// cancellation, not on its own time limit (the stall outlasts that limit by far).
TEST(DictationDownload, CancellingLeavesNoPartAndTheOldModel) {
  struct Case {
    std::string_view name;
    double pause_seconds;
    // Cancelled once this share has arrived: any piece, or all the server sends before it stalls.
    float cancel_at;
  };
  // The file has 6 MiB and the server pauses after 1 MiB, hence a share of 1/6 for the stalled
  // case. Asking for more would wait for bytes that do not come within the test.
  for (const Case& c : {Case{"between pieces", 1.0, 0.0f}, Case{"stalled", 600.0, 1.0f / 6}}) {
    ModelHost host(6 << 20);
    https_test::Route slow;
    slow.body_file = "model.bin";
    slow.ranges = "yes";
    slow.pause_after = 1 << 20;
    slow.pause_seconds = c.pause_seconds;
    host.server.route(host.path(), slow);
    const auto folder = *dictation::model::directory();
    file_test::write_file(folder / "ggml-base.bin", "old model");
    Job job(dictation::kInstallLimit, "installing");
    // install() blocks this thread, so the cancellation has to come from another. The thread
    // refers to the job and the case, and is joined before either goes out of scope.
    std::thread cancel([&] {
      // The first condition matters for the case whose share is 0: without it the job would be
      // cancelled before a byte arrived. The result of the wait is ignored, so after its 10 s
      // limit the job is cancelled anyway and the test cannot hang here.
      wait_for([&] { return job.status().progress > 0.0f && job.status().progress >= c.cancel_at; });
      job.cancel();
    });
    auto installed = dictation::model::install("base", job);
    cancel.join();
    EXPECT_EQ(installed ? std::string() : installed.error(), "Cancelled") << c.name;
    EXPECT_EQ(host.folder_entries(), std::vector<std::string>{"ggml-base.bin"}) << c.name;
    EXPECT_EQ(file_test::read_file(folder / "ggml-base.bin"), "old model") << c.name;
  }
}

// Recognises unfinished downloads by the start of their name. The order is that of the directory,
// so comparing two lists is meaningful here because they hold one entry.
std::vector<std::filesystem::path> part_files(const std::filesystem::path& folder) {
  std::vector<std::filesystem::path> parts;
  for (const auto& entry : std::filesystem::directory_iterator(folder))
    if (entry.path().filename().string().starts_with("download-")) parts.push_back(entry.path());
  return parts;
}

// Installs killed with SIGKILL leave their part files (real models run to hundreds of megabytes):
// the next install removes them, and keeps the part file of an install that is still running.
TEST(DictationDownload, AnInstallRemovesTheKilledInstallsPartFilesAndKeepsARunningOnes) {
  ModelHost host(3 << 20);
  // This route is for the release revision, which the install in the test process uses; it answers
  // in full. The children ask for another revision and so reach the stalled route.
  host.serve("yes");
  // The children's own address, whose answers stop halfway for longer than any test runs.
  const std::string revision = "0000000000000000000000000000000000000000";
  https_test::Route stalled;
  stalled.body_file = "model.bin";
  stalled.ranges = "yes";
  stalled.pause_after = 1 << 20;
  stalled.pause_seconds = 600;
  host.server.route("/" + dictation::model::source().whisper_repository + "/resolve/" + revision + "/ggml-base.bin",
                    stalled);
  const auto folder = *dictation::model::directory();
  // A child process installing from the stalled address, once its part file holds bytes.
  const auto installing_child = [&] {
    base::process::SpawnOptions options;
    options.program = "/proc/self/exe";
    // The filter excludes every test, so even a child that came past the install hook would not
    // run the suite again.
    options.args = {"--gtest_filter=-*"};
    options.env.set = {{"LOOMHALL_TEST_MODEL_INSTALL",
                        host.server.address() + "|" + host.server.authority().string() + "|" + revision + "|" +
                            std::to_string(host.bytes.size()) + "|" + host.wanted.sha256},
                       {"ASAN_OPTIONS", "detect_leaks=0"}};
    options.stdout_mode = base::process::Stdio::Null;
    options.stderr_mode = base::process::Stdio::Null;
    // Taken before the child starts: a part file left by a killed install must not be mistaken for
    // the new child's. The child counts as writing once a file outside this list has a size above
    // zero.
    const auto before = part_files(folder);
    auto child = base::process::spawn(options);
    EXPECT_TRUE(child) << child.error();
    const bool writing = wait_for(
        [&] {
          for (const auto& part : part_files(folder))
            if (std::find(before.begin(), before.end(), part) == before.end() &&
                base::fs::file_size(part).value_or(0) > 0)
              return true;
          return false;
        },
        60s);
    EXPECT_TRUE(writing) << "the child never wrote its part file";
    return std::move(*child);
  };
  // Each child's own install clears what the one before it left, so the count stays at 1. Without
  // that clean-up it would grow to 1, 2, 3. The child is reaped before counting, so its process is
  // gone by the next install.
  for (int killed = 0; killed < 3; ++killed) {
    auto child = installing_child();
    child.kill_and_reap();
    EXPECT_EQ(part_files(folder).size(), 1u) << "after " << killed + 1 << " killed installs";
  }
  auto running = installing_child();
  // The running child has already removed the third killed child's file, so the one entry left is
  // its own.
  const auto parts = part_files(folder);
  ASSERT_EQ(parts.size(), 1u);
  Job job(dictation::kInstallLimit, "installing");
  auto installed = dictation::model::install("base", job);
  ASSERT_TRUE(installed) << installed.error();
  // Deleting this file would pull it from under a live download, so the install must tell a
  // running owner from a dead one.
  EXPECT_EQ(part_files(folder), parts) << "the running install's part file";
  // Once its owner is dead, the same file that was just kept becomes a leftover, and the next
  // install must remove it, leaving the model alone in the folder.
  running.kill_and_reap();
  Job again(dictation::kInstallLimit, "installing");
  ASSERT_TRUE(dictation::model::install("base", again));
  EXPECT_EQ(host.folder_entries(), std::vector<std::string>{"ggml-base.bin"});
}

TEST(DictationResampler, RatesPiecesAndSettling) {
  using dictation::capture::Resampler;
  // These rates lie one hertz outside the supported range; its ends, 8000 and 192000, are accepted
  // below.
  for (std::uint32_t rate : {7999u, 192001u}) {
    EXPECT_EQ(Resampler::make(rate).error(), "Unsupported microphone sample rate (8–192 kHz supported)");
  }
  for (std::uint32_t rate : {8000u, 44100u, 48000u, 192000u}) {
    // Half a second of input at any rate must give 8000 samples at 16 kHz: 22050 samples in at
    // 44100 Hz, 96000 in at 192000 Hz.
    std::vector<float> input(rate / 2);
    for (std::size_t i = 0; i < input.size(); ++i) input[i] = static_cast<float>(std::sin(0.01 * i));
    auto whole = *Resampler::make(rate);
    std::vector<float> at_once;
    ASSERT_TRUE(whole.push(input, at_once));
    EXPECT_EQ(at_once.size(), 8000u) << rate;
    auto pieces = *Resampler::make(rate);
    std::vector<float> split;
    // 997 divides none of the input lengths, so pieces end at uneven places and the last is
    // shorter: 4000 samples at 8000 Hz make four pieces of 997 and one of 12. The result must
    // equal the single push exactly, so the resampler has to carry its state across calls.
    for (std::size_t at = 0; at < input.size(); at += 997) {
      ASSERT_TRUE(pieces.push(std::span(input).subspan(at, std::min<std::size_t>(997, input.size() - at)), split));
    }
    EXPECT_EQ(split, at_once) << rate;
  }
  auto settle = *Resampler::make(48000);
  std::vector<float> out;
  // A tenth of a second of a constant level: 4800 samples become 1600, and once the filter has
  // settled the output must sit at the input level, neither louder nor quieter.
  ASSERT_TRUE(settle.push(std::vector<float>(4800, 0.5f), out));
  EXPECT_EQ(out.size(), 1600u);
  EXPECT_NEAR(out.back(), 0.5f, 1e-6f);
  // A valid sample comes first, so the check has to look past the start of the block.
  std::vector<float> nan = {0.1f, std::nanf("")};
  EXPECT_EQ(settle.push(nan, out).error(), "Invalid microphone sample");
}

TEST(DictationUpload, AppendPcmTable) {
  using dictation::capture::append_pcm;
  std::vector<std::uint8_t> upload;
  const std::vector<std::uint8_t> chunk(8192, 7);
  EXPECT_TRUE(append_pcm(upload, 0, chunk));
  // A client that resends a chunk it has already delivered gets success and no second copy. The
  // same offset with different bytes is a conflict.
  EXPECT_TRUE(append_pcm(upload, 0, chunk));  // repeated: unchanged
  EXPECT_EQ(upload.size(), 8192u);
  const std::vector<std::uint8_t> other(8192, 8);
  EXPECT_EQ(append_pcm(upload, 0, other).error(), "Conflicting duplicate audio chunk");
  // Offset 8194 leaves a gap of two bytes after the 8192 received. Offset and size are both even,
  // so the bounds check passes and the gap is what gets reported.
  EXPECT_EQ(append_pcm(upload, 8194, std::vector<std::uint8_t>(2)).error(), "Missing audio chunk; retry the recording");
  // Samples take two bytes, so odd offsets (8191) and odd sizes (8193, 3) are refused, as is an
  // empty chunk. The end is 1920000 bytes, 60 s at 16000 samples of two bytes: 1919998 + 4 passes
  // it and 1920002 starts beyond it. Those last two would also leave a gap, so the bounds must be
  // checked first.
  for (auto [offset, size] : {std::pair<std::uint64_t, std::size_t>{8192, 8193}, {8192, 0}, {8191, 2}, {8192, 3},
                              {1919998, 4}, {1920002, 2}}) {
    EXPECT_EQ(append_pcm(upload, offset, std::vector<std::uint8_t>(size)).error(), "Invalid audio bounds")
        << offset << "+" << size;
  }
  // None of the refused chunks may have changed the upload.
  EXPECT_EQ(upload.size(), 8192u);
}

TEST(DictationAudio, BoundsSnapshotsAndTaking) {
  dictation::live::Audio audio;
  EXPECT_TRUE(std::holds_alternative<dictation::live::Audio::NotReady>(audio.snapshot(0)));
  // 960000 samples are 60 s at 16 kHz and fill the buffer exactly, so a single further sample is
  // refused.
  ASSERT_TRUE(audio.push(std::vector<float>(960000, 0.1f)));
  EXPECT_EQ(audio.push(std::vector<float>(1, 0.1f)).error(), "Speech decoder cannot keep up with incoming audio");
  auto window = std::get<dictation::live::Audio::Window>(audio.snapshot(0));
  // A snapshot hands out at most a window, here 128000 samples or 8 s, and is not complete while
  // more audio is waiting.
  EXPECT_EQ(window.samples.size(), 128000u);
  EXPECT_FALSE(window.complete);
  // Leaves ten samples pending and makes room again. The next push is therefore refused for its
  // invalid sample, although the sentence is the one for a full buffer.
  audio.consume(960000 - 10);
  std::vector<float> nan = {std::nanf("")};
  EXPECT_EQ(audio.push(nan).error(), "Speech decoder cannot keep up with incoming audio");
  // Ending without an error closes the buffer to new audio but keeps what is pending: the ten
  // samples can still be taken, marked as the last.
  audio.finish(std::nullopt);
  EXPECT_EQ(audio.push(std::vector<float>(1)).error(), "Recording already ended");
  auto taken = *audio.take_new();
  EXPECT_EQ(taken.samples.size(), 10u);
  EXPECT_TRUE(taken.done);
  // An error given after a normal end still counts, and from then on the snapshot returns its
  // sentence in place of audio.
  audio.finish("Microphone stopped delivering audio. Check the device and retry");
  EXPECT_EQ(std::get<std::string>(audio.snapshot(0)), "Microphone stopped delivering audio. Check the device and retry");
}

// A capture over a recording played back at four times its speed.
base::Status capture_recording(const std::string& wav, dictation::capture::WaveHost::Options options,
                               dictation::Preferences preferences, Job& job, dictation::live::Audio& audio) {
  file_test::TempDir folder("loomhall-wave");
  file_test::write_file(folder.path() / "input.wav", wav);
  auto host = dictation::capture::WaveHost::open(folder.path() / "input.wav", options);
  EXPECT_TRUE(host) << host.error();
  // The host is global to the process. It has to be set before record() looks for a microphone and
  // is cleared again before the temporary folder with the recording is removed.
  dictation::capture::set_host(*host);
  auto recorded = dictation::capture::record(preferences, job, audio);
  dictation::capture::set_host(nullptr);
  return recorded;
}

TEST(DictationCapture, StopsOnSilenceStarvationFailureAndRequest) {
  using After = dictation::capture::WaveHost::Options::After;
  // 0.5 s and 0.2 s make 0.7 s, or 11200 samples at 16 kHz. The bound of 11000 below leaves a
  // little room for what the capture may hold back at the end.
  const std::string wav = dictation_test::wav_bytes(48000, {{0.5, true}, {0.2, false}});
  dictation::Preferences preferences;
  preferences.silence_seconds = 3;
  struct Case {
    std::string name;
    After after;
    std::string sentence;  // empty: stopped normally
  };
  // Silence ends a capture after 3 s; starving is told apart by a longer silence wait.
  const std::vector<Case> cases = {
      {"silence", After::Silence, ""},
      {"starved", After::Starve, "Microphone stopped delivering audio. Check the device and retry"},
      {"disconnected", After::Fail,
       "Microphone changed, disconnected, or its capture queue overflowed. Retry the recording"},
  };
  for (const Case& c : cases) {
    Job job(dictation::kNoLimit, "preparing");
    dictation::live::Audio audio;
    dictation::Preferences chosen = preferences;
    if (c.after == After::Starve) chosen.silence_seconds = 10;
    auto recorded = capture_recording(wav, {.pace = 1.0, .after = c.after}, chosen, job, audio);
    EXPECT_EQ(recorded ? std::string() : recorded.error(), c.sentence) << c.name;
    // The listening mark must be cleared on the failing ways out too, or the job would go on
    // showing a recording.
    EXPECT_FALSE(job.listening()) << c.name;
    EXPECT_GE(audio.pending(), 11000u) << c.name;  // 0.7 s of the recording at 16 kHz, at least
  }

  Job stopped(dictation::kNoLimit, "preparing");
  // The stop request comes before the capture starts and must be remembered, so that record() ends
  // with its own sentence and does not begin to listen.
  stopped.finish_recording();
  dictation::live::Audio unused;
  EXPECT_EQ(capture_recording(wav, {}, preferences, stopped, unused).error(),
            "Recording stopped before the microphone was ready");

  dictation::Preferences named = preferences;
  // A device the host does not have is an error; the capture must not quietly fall back to the
  // default microphone.
  named.device = "elsewhere";
  Job missing(dictation::kNoLimit, "preparing");
  EXPECT_EQ(capture_recording(wav, {}, named, missing, unused).error(),
            "Microphone unavailable. Reconnect it or choose the default microphone");
}

// A service with its own worker and the generated whisper model, the profile in a private folder
// and the recording as microphone.
struct ServiceRig {
  // Declared first, so the profile exists before the model is installed and is removed last. The
  // clock stands before the service for the same reason: the service holds a pointer to it.
  ProfileHome home;
  dictation_test::InstalledWhisper model{dictation_test::hello_world_model()};
  file_test::TempDir folder{"loomhall-wave"};
  // Shared ownership lets the counter be used by the engine factory as well as by the rig.
  std::shared_ptr<std::atomic<int>> engines_alive = std::make_shared<std::atomic<int>>(0);
  base::TestClock clock;
  std::shared_ptr<dictation::Service> service;

  explicit ServiceRig(const std::string& wav = dictation_test::wav_bytes(48000, {{0.4, true}})) {
    file_test::write_file(folder.path() / "input.wav", wav);
    // Microphone and preferences are put in place before the service is created, since it reads
    // the saved preferences when it starts.
    dictation::capture::set_host(*dictation::capture::WaveHost::open(folder.path() / "input.wav", {.pace = 2.0}));
    dictation::Preferences preferences;
    preferences.silence_seconds = 3;
    EXPECT_TRUE(dictation::model::save_preferences(preferences));
    service = dictation::Service::create({.clock = &clock, .engines = dictation_test::counted_engines(engines_alive)});
    // Loading goes on in the worker after create() has returned, so tests must not begin before
    // the service says it is ready.
    EXPECT_TRUE(wait_for([&] { return service->ready(); }));
  }
  ~ServiceRig() {
    // The service goes first, while the capture host, the clock and the profile it may still be
    // using exist.
    service.reset();
    dictation::capture::set_host(nullptr);
  }
};

// The decoding threads run below the program's priority: beside a busy machine's other work a
// decode can take minutes.
Status wait_final(Job& job) {
  // When the wait runs out the expectation fails, but the last status is still returned, so the
  // caller's own checks report where the job stood.
  EXPECT_TRUE(wait_for([&] { return !job.status().busy(); }, 300s)) << job.status().phase;
  return job.status();
}

TEST(DictationService, RecordsUntilSilenceAndFreesTheSlot) {
  DICTATION_SKIP_WITHOUT_WHISPER();
  ServiceRig rig(dictation_test::speech_wav(2.5));
  auto job = rig.service->record();
  ASSERT_TRUE(job) << job.error();
  // Asked for straight after the first call, with no wait between: the slot must be taken by the
  // time record() returns, not when the worker picks the job up.
  auto second = rig.service->record();
  EXPECT_EQ(second.error(), "The host already has a dictation or installation in progress; retry when it finishes");
  const Status final = wait_final(**job);
  EXPECT_EQ(final.phase, "done") << final.message;
  EXPECT_EQ(final.text, "Hello world.");
  EXPECT_EQ(rig.service->status().message, "CPU · multilingual Whisper");
  // Polled, because the slot need not be free at the very moment the job shows its final status.
  EXPECT_TRUE(wait_for([&] {
    auto next = rig.service->reserve("recording", 60s);
    return next.has_value();
  }));
}

TEST(DictationService, UploadLimitsAndTheEnglishOnlyStreamingRefusal) {
  ServiceRig rig;
  auto reservation = rig.service->reserve("recording", 60s);
  ASSERT_TRUE(reservation);
  // One sample over 60 s at 16 kHz. The reservation moves into the call, so a refusal has to
  // release the slot itself; the next reserve() shows that it did.
  auto refused = rig.service->transcribe(std::move(*reservation), std::vector<float>(960001), "");
  EXPECT_EQ(refused.error(), "Audio exceeds the 60-second limit");
  reservation = rig.service->reserve("recording", 60s);
  ASSERT_TRUE(reservation) << "the refusal freed the slot";
  // Placed here so that the size limit is still tested where the Whisper model cannot run.
  DICTATION_SKIP_WITHOUT_WHISPER();
  // Exactly 60 s is accepted. The samples are zeros, and a job that recognises nothing ends as
  // "ready" and not as "done".
  auto job = rig.service->transcribe(std::move(*reservation), std::vector<float>(960000), "");
  ASSERT_TRUE(job);
  EXPECT_EQ(wait_final(**job).phase, "ready");  // silence: nothing recognised

  dictation::Preferences streaming = rig.service->preferences();
  streaming.engine = "streaming-en";
  ASSERT_TRUE(rig.service->configure(streaming));
  auto upload = rig.service->reserve("recording", 60s);
  ASSERT_TRUE(upload);
  // The language clash is not reported by transcribe(): the call returns a job, and the job ends
  // in the error phase. A caller has to watch the job to learn of it.
  auto french = rig.service->transcribe(std::move(*upload), std::vector<float>(16000), "fr");
  ASSERT_TRUE(french);
  const Status final = wait_final(**french);
  EXPECT_EQ(final.phase, "error");
  EXPECT_EQ(final.message, "Streaming English is selected. Choose Whisper multilingual in Voice settings for this language");
}

TEST(DictationService, ConfigureCancelsTheRecordingAndTheWorkerSavesAndReleases) {
  DICTATION_SKIP_WITHOUT_WHISPER();
  // Five seconds of sound keep the capture running until configure() interrupts it.
  ServiceRig rig(dictation_test::wav_bytes(48000, {{5.0, true}}));
  auto job = rig.service->record();
  ASSERT_TRUE(job);
  ASSERT_TRUE(wait_for([&] { return (*job)->status().phase == "recording"; }));
  // The engine is created while the recording is still going on, not after it has ended.
  EXPECT_TRUE(wait_for([&] { return *rig.engines_alive == 1; }));
  dictation::Preferences changed = rig.service->preferences();
  changed.language = "pt";
  ASSERT_TRUE(rig.service->configure(changed));
  // Checked without waiting: configure() itself cancels the job. The second check, after the wait,
  // shows that the worker's late updates do not replace that status.
  EXPECT_EQ((*job)->status(), Job::cancelled_status());
  wait_final(**job);
  EXPECT_EQ((*job)->status(), Job::cancelled_status());
  // The worker saves once the cancelled job's decoding has stopped.
  EXPECT_TRUE(wait_for([&] { return dictation::model::load_preferences() == changed; }, 60s));
  EXPECT_TRUE(wait_for([&] { return *rig.engines_alive == 0; }, 60s));  // a new revision drops the engine

  auto upload = rig.service->reserve("recording", 60s);
  ASSERT_TRUE(upload);
  // The engine was dropped with the old settings, so this short upload of 0.1 s has to create a
  // new one, which then stays for the idle test.
  auto ran = rig.service->transcribe(std::move(*upload), std::vector<float>(1600), "");
  wait_final(**ran);
  EXPECT_EQ(*rig.engines_alive, 1);
  rig.clock.advance(30s);  // exactly thirty idle seconds keep the engine
  // Real time, so that the worker gets a chance to release the engine too early. The idle time
  // runs on the test clock, so one more millisecond there is what lets the engine go.
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(*rig.engines_alive, 1);
  rig.clock.advance(1ms);
  EXPECT_TRUE(wait_for([&] { return *rig.engines_alive == 0; }));

  dictation::Preferences invalid = changed;
  invalid.push_key = "F11";
  // Invalid preferences are refused by configure() directly, before anything is handed to the
  // worker.
  EXPECT_EQ(rig.service->configure(invalid).error(), "Invalid microphone/shortcut preference");
}

TEST(DictationService, DisabledRecordingAndMissingModels) {
  ServiceRig rig;
  dictation::Preferences off = rig.service->preferences();
  off.enabled = false;
  ASSERT_TRUE(rig.service->configure(off));
  EXPECT_EQ(rig.service->record().error(), "Enable dictation in Voice settings");
  // The second service below starts from the saved file, so the disabled setting must have reached
  // the disk first.
  ASSERT_TRUE(wait_for([] { return !dictation::model::load_preferences().enabled; }));

  std::filesystem::remove(*dictation::model::directory() / "ggml-base.bin");
  // Created without the counting engine factory, so this service uses its default engines and
  // needs the model file that has just been removed.
  auto real = dictation::Service::create({.clock = &rig.clock});
  ASSERT_TRUE(wait_for([&] { return real->ready(); }));
  ASSERT_TRUE(wait_for([&] { return real->preferences().enabled == false; }));
  dictation::Preferences on = real->preferences();
  on.enabled = true;
  ASSERT_TRUE(real->configure(on));
  // Unlike disabled dictation, which record() refuses at once, a missing model shows up later: the
  // call returns a job, and the job ends in the error phase with the sentence for the user.
  auto job = real->record();
  ASSERT_TRUE(job) << job.error();
  const Status final = wait_final(**job);
  EXPECT_EQ(final.phase, "error");
  EXPECT_EQ(final.message, "Model not installed. Open Voice settings and install the selected model");
}

}  // namespace

}  // namespace dictation_service_test
