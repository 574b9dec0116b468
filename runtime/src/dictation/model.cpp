/*
 * Locates the dictation folder, loads and saves the settings file, and checks or fetches model
 * files against a catalogue of sizes and digests. install looks an id up, builds the address from
 * the current Source and calls download, which fetches consecutive ranges into a part file and
 * renames it once the digest matches. verify makes the size and digest check on a file already in
 * place. Both long loops consult the Job, so cancellation or its time limit ends them. The current
 * Source is shared behind a mutex, and source() hands out copies.
 */
#include "dictation/model.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <mutex>

#include "base/fs/fd.hpp"
#include "base/fs/file.hpp"
#include "base/fs/leftovers.hpp"
#include "base/hash.hpp"
#include "base/http.hpp"
#include "base/json/codec.hpp"
#include "dictation/job.hpp"
#include "profile/profile.hpp"

namespace dictation::model {
namespace {

constexpr std::size_t kMaxSettingsBytes = 8192;
constexpr std::size_t kReadPiece = 65536;

// Never destroyed, like the dictation worker that may read them while the program ends.
std::mutex& source_mutex() {
  static auto* mutex = new std::mutex;
  return *mutex;
}

// Returns a reference to the shared object, so source_mutex must be held until the caller has
// finished copying or assigning.
Source& current_source() {
  static auto* source = new Source(release_source());
  return *source;
}

}  // namespace

// Revisions, sizes and digests belong together: a revision whose files differ needs new values
// here, or downloads fail their checks. A whisper name is also the id callers pass and part of the
// file name: "small" is stored as "ggml-small.bin".
Source release_source() {
  Source source;
  source.base_url = "https://huggingface.co";
  source.whisper_repository = "ggerganov/whisper.cpp";
  source.whisper_revision = "5359861c739e955e79d9a303bcbc70fb988958b1";
  source.streaming_repository = "csukuangfj/sherpa-onnx-streaming-zipformer-en-2023-06-26";
  source.streaming_revision = "672fbf1b30579d6585301139bb363f42a0ad4a24";
  source.whisper = {
      ModelSpec{"base", "60ed5bc3dd14eea856493d334349b405782ddcaf0028d4b5df4088345fba2efe", 147951465},
      ModelSpec{"small", "1be3a9b2063867b937e64e2ec7483364a79917e157fa98c5d94b5c1fffea987b", 487601967},
      ModelSpec{"large-v3-turbo-q8_0", "317eb69c11673c9de1e1f0d459b253999804ec71ac4c23c17ecf5fbe24e259a1",
                874188075},
  };
  source.streaming = {
      ModelSpec{"encoder-epoch-99-avg-1-chunk-16-left-128.int8.onnx",
                "563fde436d16cf7607cf408cd6b30909819d03162652ef389c2450ced3f45ac1", 71083163},
      ModelSpec{"decoder-epoch-99-avg-1-chunk-16-left-128.int8.onnx",
                "98da299f471e38bb4e1a8df579b8cc9122d6039576a77e357b3c60f17dd83b02", 1307236},
      ModelSpec{"joiner-epoch-99-avg-1-chunk-16-left-128.int8.onnx",
                "d944208d660d67c8d72cd2acaeac971fa5ceb8c80e76c1968148846fedd6e297", 259335},
      ModelSpec{"tokens.txt", "49e3c2646595fd907228b3c6787069658f67b17377c60aeb8619c4551b2316fb", 5048},
  };
  return source;
}

void set_source(Source source) {
  std::lock_guard lock(source_mutex());
  current_source() = std::move(source);
}

Source source() {
  std::lock_guard lock(source_mutex());
  return current_source();
}

base::Result<std::filesystem::path> root() {
  auto dirs = profile::project_dirs();
  if (!dirs) return base::fail("Profile storage unavailable");
  std::filesystem::path folder = dirs->data_local_dir / "dictation";
  if (auto checked = profile::validate_data_path(folder); !checked) return base::fail(checked.error());
  return folder;
}

base::Result<std::filesystem::path> directory() {
  auto folder = root();
  if (!folder) return folder;
  if (auto created = profile::create_data_directory(*folder); !created) return base::fail(created.error());
  // lstat does not follow a link in the last position, so a link to a directory is refused as
  // well.
  struct stat entry {};
  if (::lstat(folder->c_str(), &entry) != 0) return base::fail("Cannot inspect model directory");
  if (!S_ISDIR(entry.st_mode)) return base::fail("Model directory must not be a symlink");
  return folder;
}

// An encoding failure gives an empty string here; save_preferences encodes for itself so that it
// can report one.
std::string preferences_text(const Preferences& preferences) {
  auto text = base::json::to_compact(preferences);
  return text ? *text : std::string();
}

std::optional<Preferences> parse_preferences(std::string_view text) {
  auto read = base::json::read<Preferences>(text);
  if (!read) return std::nullopt;
  // Migration comes before validation, so stored preferences are judged by their migrated values.
  Preferences migrated = read->migrate_defaults();
  if (migrated.validate()) return std::nullopt;
  return migrated;
}

// A failure at any step, from a missing folder to invalid content, gives the defaults without an
// error. It uses root() and not directory(), so that reading does not create the folder.
Preferences load_preferences() {
  auto folder = root();
  if (!folder) return {};
  const std::filesystem::path file = *folder / "settings.json";
  struct stat entry {};
  if (::lstat(file.c_str(), &entry) != 0 || !S_ISREG(entry.st_mode)) return {};
  // The file may grow after lstat, so the read below is given the same limit again.
  if (static_cast<std::uint64_t>(entry.st_size) > kMaxSettingsBytes) return {};
  auto bytes = base::fs::read_bounded(file, kMaxSettingsBytes, base::fs::Follow::NoLinks);
  if (!bytes) return {};
  return parse_preferences(*bytes).value_or(Preferences{});
}

base::Status save_preferences(const Preferences& preferences) {
  if (auto invalid = preferences.validate()) return base::fail(*invalid);
  auto folder = directory();
  if (!folder) return base::fail(folder.error());
  auto text = base::json::to_compact(preferences);
  if (!text) return base::fail("Cannot encode Voice settings");
  auto written = base::fs::write_atomic(*folder / "settings.json", *text);
  if (!written) {
    if (written.error().starts_with(base::fs::persist_failure_prefix)) return base::fail("Cannot activate Voice settings");
    return base::fail("Cannot save Voice settings");
  }
  return base::ok();
}

base::Result<ModelSpec> catalogue_entry(std::string_view id) {
  // The range binds to a member of the temporary that source() returns, which keeps the whole copy
  // alive for the loop. The entry is returned by value because that copy ends with the function.
  for (const ModelSpec& entry : source().whisper) {
    if (entry.name == id) return entry;
  }
  return base::fail("Unsupported multilingual model");
}

base::Result<std::filesystem::path> path(std::string_view id) {
  // The id is looked up before it becomes part of a path, so an id that is not in the catalogue
  // cannot choose a file name.
  auto entry = catalogue_entry(id);
  if (!entry) return base::fail(entry.error());
  auto folder = root();
  if (!folder) return folder;
  return *folder / ("ggml-" + std::string(id) + ".bin");
}

// The cheap checks come first: path, presence, type and size are settled before the whole file is
// read and hashed. The job is checked before each read of at most 64 KiB. No result is remembered,
// so another call hashes the file again.
base::Status verify(const std::filesystem::path& file, const ModelSpec& wanted, Job& job) {
  if (auto checked = profile::validate_data_path(file); !checked) return base::fail(checked.error());
  struct stat entry {};
  if (::lstat(file.c_str(), &entry) != 0) {
    return base::fail("Model not installed. Open Voice settings and install the selected model");
  }
  if (!S_ISREG(entry.st_mode) || static_cast<std::uint64_t>(entry.st_size) != wanted.size) {
    return base::fail("Model is incomplete. Reinstall it from Voice settings");
  }
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return base::fail("Cannot open model");
  base::Sha256 digest;
  std::string piece(kReadPiece, '\0');
  std::uint64_t total = 0;
  // Failures in the loop are kept here and leave by break, so that the descriptor is closed in one
  // place.
  base::Status outcome = base::ok();
  for (;;) {
    if (auto go_on = job.check(); !go_on) {
      outcome = go_on;
      break;
    }
    const ssize_t got = ::read(fd, piece.data(), piece.size());
    if (got < 0) {
      if (errno == EINTR) continue;
      outcome = base::fail("Model verification read failed");
      break;
    }
    if (got == 0) break;
    total += static_cast<std::uint64_t>(got);
    digest.update(std::string_view(piece.data(), static_cast<std::size_t>(got)));
    job.progress("verifying", total, wanted.size);
  }
  ::close(fd);
  if (!outcome) return outcome;
  // The bytes read are counted too, because the file can change size after lstat.
  if (total != wanted.size || digest.finish_hex() != wanted.sha256) {
    return base::fail("Model integrity check failed; the file was not activated");
  }
  return base::ok();
}

}  // namespace dictation::model

namespace dictation::model {
namespace {

constexpr std::uint64_t kRangeBytes = 4194304;
constexpr std::size_t kMaxAddresses = 7;
constexpr std::string_view kRequestFailed = "Model download failed or timed out; retry installation";
constexpr std::string_view kRangeRefused =
    "Model server did not honor the verified byte range; installation stopped safely";

// The temporary file of one download; removed unless it was renamed into place.
struct PartFile {
  std::filesystem::path path;
  int fd = -1;
  // Cleans up when download returns early. After a successful rename, download clears path and
  // sets fd to -1, which switches both steps off.
  ~PartFile() {
    if (fd >= 0) ::close(fd);
    if (!path.empty()) ::unlink(path.c_str());
  }
};

constexpr std::string_view part_prefix = "download-";
constexpr std::string_view part_suffix = ".part";

// A killed install's part file (models run to hundreds of megabytes) would otherwise stay for
// good; each install removes those that no running install holds.
void remove_killed_parts(const std::filesystem::path& folder) {
  base::fs::UniqueFd folder_fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  // The 6 must equal the number of characters create_part puts between prefix and suffix, or its
  // files would not match. A folder that cannot be opened just skips the clean-up.
  if (folder_fd) base::fs::remove_leftovers(folder_fd.get(), {part_prefix, 6, part_suffix, {}});
}

base::Status create_part(const std::filesystem::path& folder, PartFile& part) {
  // A name already in use is replaced by a new one, up to 16 attempts. Other open errors, such as
  // missing permission, would only repeat, so they end the loop at once.
  for (int attempt = 0; attempt < 16; ++attempt) {
    auto name = base::fs::temporary_name();
    if (!name) break;
    std::filesystem::path candidate =
        folder / (std::string(part_prefix) + name->substr(name->size() - 6) + std::string(part_suffix));
    const int fd = ::open(candidate.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0 && errno != EEXIST) break;
    if (fd < 0) continue;
    // Held while the download runs, so that a second install's clean-up leaves it alone.
    if (!base::fs::hold_new_file(fd)) {
      ::close(fd);
      continue;
    }
    part.path = std::move(candidate);
    part.fd = fd;
    return base::ok();
  }
  return base::fail("Cannot create temporary model file");
}

bool write_all(int fd, std::string_view bytes) {
  // write may accept fewer bytes than asked for, so the loop continues with the remainder.
  while (!bytes.empty()) {
    const ssize_t wrote = ::write(fd, bytes.data(), bytes.size());
    if (wrote < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    bytes.remove_prefix(static_cast<std::size_t>(wrote));
  }
  return true;
}

// start and end are both inclusive, as in the HTTP range header. fd and digest carry on from the
// previous range, so ranges must be fetched in order, and one that failed midway cannot simply be
// repeated: its first bytes are already in the file and the digest.
struct RangeFetch {
  const ModelSpec& wanted;
  std::uint64_t start = 0;
  std::uint64_t end = 0;
  int fd = -1;
  base::Sha256& digest;
  Job& job;
};

// The absolute address a redirect names: libcurl's own resolution when it made one, else the
// "location" header, taken against the current address's origin when it is a path.
std::string redirect_target(const std::string& address, const base::http::Head& head) {
  if (!head.redirect_url.empty()) return head.redirect_url;
  const auto location = head.header("location");
  if (!location || location->empty()) return {};
  if (location->find("://") != std::string::npos) return *location;
  if (!location->starts_with("/")) return {};
  const std::size_t host = address.find("://");
  // Searching from three characters past the start of "://" skips the scheme's own slashes and
  // finds where the path begins. Without a path the result is npos, and substr keeps the whole
  // address.
  const std::size_t path = host == std::string::npos ? std::string::npos : address.find('/', host + 3);
  return address.substr(0, path) + *location;
}

// One range, following redirects by the download's own rule.
base::Status fetch_range(const std::string& url, const Source& from, RangeFetch& fetch) {
  std::string address = url;
  // One round per address: a usable redirect changes the address and goes round again, and other
  // outcomes return. Starting again at the same position is possible because on_head refuses
  // redirect answers before their body is written.
  for (std::size_t requested = 1;; ++requested) {
    base::http::Request request;
    request.url = address;
    request.timeout = std::chrono::seconds(30);
    request.connect_timeout = std::chrono::seconds(10);
    request.trust_anchors = from.trust_anchors;
    request.no_proxy = true;
    request.headers = {"range: bytes=" + std::to_string(fetch.start) + "-" + std::to_string(fetch.end)};
    // A cancelled or overdue job ends the transfer even while the server sends nothing, so that a
    // stalled request never outlives its job by the request's own time limit.
    request.proceed = [&job = fetch.job] { return job.check().has_value(); };
    base::http::Head head;
    std::optional<std::string> failure;
    std::uint64_t position = fetch.start;
    bool accepted = false;
    const auto on_head = [&](const base::http::Head& told) {
      head = told;
      if (told.status >= 300 && told.status < 400) return false;
      if (told.status >= 400 && told.status <= 599) return false;
      // A plain 200 carries the whole file, so it is accepted only when the range is the whole
      // file, such as bytes 0 to 5047 of 5048. Otherwise only a 206 with the exact content-range
      // will do, since other bytes would land at the wrong offset.
      const bool whole = fetch.start == 0 && fetch.end + 1 == fetch.wanted.size && told.status == 200;
      const std::string range = "bytes " + std::to_string(fetch.start) + "-" + std::to_string(fetch.end) + "/" +
                                std::to_string(fetch.wanted.size);
      if (!whole && (told.status != 206 || told.header("content-range") != range)) {
        failure = std::string(kRangeRefused);
        return false;
      }
      accepted = true;
      return true;
    };
    const auto on_body = [&](std::string_view piece) {
      if (auto go_on = fetch.job.check(); !go_on) {
        failure = go_on.error();
        return false;
      }
      // position never passes end + 1, so the subtraction cannot wrap. Checking before the write
      // keeps surplus bytes out of the file and the digest.
      if (piece.size() > fetch.end + 1 - position) {
        failure = "Model chunk exceeded its byte range";
        return false;
      }
      if (!write_all(fetch.fd, piece)) {
        failure = "Cannot write model; check free disk space";
        return false;
      }
      fetch.digest.update(piece);
      position += piece.size();
      fetch.job.progress("installing", position, fetch.wanted.size);
      return true;
    };
    auto status = base::http::get_to(request, on_head, on_body);
    // The order decides the message: first a reason recorded by a callback, then cancellation or
    // time-out, which can end the transfer through proceed and would otherwise read as a network
    // failure, then redirects, then the transfer's own result.
    if (failure) return base::fail(*failure);
    if (auto go_on = fetch.job.check(); !go_on) return go_on;
    const std::string target = redirect_target(address, head);
    if (head.status >= 300 && head.status < 400 && !target.empty()) {
      // requested counts from 1, so seven redirects are followed and one in answer to the eighth
      // request fails. The https rule covers redirect targets; the first address is used as given.
      if (requested > kMaxAddresses || !target.starts_with("https://")) {
        return base::fail(std::string(kRequestFailed));  // "Unsafe model redirect"
      }
      address = target;
      continue;
    }
    if (!status) {
      return base::fail(accepted ? "Model download interrupted; retry installation" : std::string(kRequestFailed));
    }
    if (!accepted) return base::fail(*status >= 400 ? std::string(kRequestFailed) : std::string(kRangeRefused));
    if (position != fetch.end + 1) return base::fail("Model download was incomplete; retry installation");
    return base::ok();
  }
}

}  // namespace

base::Status download(const ModelSpec& wanted, const std::string& url, const std::filesystem::path& destination,
                      Job& job) {
  const std::filesystem::path folder = destination.parent_path();
  if (folder.empty()) return base::fail("Model storage unavailable");
  if (auto go_on = job.check(); !go_on) return go_on;
  remove_killed_parts(folder);
  PartFile part;
  if (auto created = create_part(folder, part); !created) return created;
  const Source from = source();
  base::Sha256 digest;
  std::uint64_t start = 0;
  // A size of 10000000 gives the ranges 0-4194303, 4194304-8388607 and 8388608-9999999. The
  // condition also keeps the size above zero where size - 1 is computed. The first range that
  // fails ends the download.
  while (start < wanted.size) {
    if (auto go_on = job.check(); !go_on) return go_on;
    RangeFetch fetch{wanted, start, std::min(start + kRangeBytes - 1, wanted.size - 1), part.fd, digest, job};
    if (auto fetched = fetch_range(url, from, fetch); !fetched) return fetched;
    start = fetch.end + 1;
  }
  if (digest.finish_hex() != wanted.sha256) return base::fail("Downloaded model failed integrity verification");
  if (auto go_on = job.check(); !go_on) return go_on;
  // Flushed before the rename, so that the final name does not reach the disk ahead of the
  // contents.
  if (::fsync(part.fd) != 0) return base::fail("Cannot flush verified model");
  // Renamed while still held: once closed, the part file would be free for another install's clean-up.
  if (::rename(part.path.c_str(), destination.c_str()) != 0) {
    return base::fail("Cannot activate verified model; close external tools holding that file and retry");
  }
  part.path.clear();
  ::close(part.fd);
  part.fd = -1;
  return base::ok();
}

base::Status install(std::string_view id, Job& job) {
  auto folder = directory();
  if (!folder) return base::fail(folder.error());
  auto entry = catalogue_entry(id);
  if (!entry) return base::fail(entry.error());
  const Source from = source();
  const std::string url = from.base_url + "/" + from.whisper_repository + "/resolve/" + from.whisper_revision +
                          "/ggml-" + std::string(id) + ".bin";
  // A model already in place is not examined; it is downloaded again and replaced by the rename.
  return download(*entry, url, *folder / ("ggml-" + std::string(id) + ".bin"), job);
}

}  // namespace dictation::model
