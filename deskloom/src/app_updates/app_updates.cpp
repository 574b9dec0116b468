// The signed feed, the verified download and the start of the installer.

#include "app_updates/app_updates.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <system_error>

#include <boost/url/parse.hpp>
#include <fmt/format.h>

#include "base/fs/fault.hpp"
#include "base/fs/file.hpp"
#include "base/fs/fd.hpp"
#include "base/hash.hpp"
#include "base/json/access.hpp"
#include "base/json/json.hpp"
#include "base/process/process.hpp"

namespace app_updates {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view invalid_hex = "Invalid hexadecimal value";
constexpr std::string_view invalid_artifact = "Invalid update artifact";
constexpr std::string_view integrity_failed = "Installer integrity verification failed";
constexpr std::size_t piece_size = 65536;

// The object's members are exactly `names`, each once (the reader refuses repeats).
bool exact_members(const base::json::Value& value, std::initializer_list<std::string_view> names) {
  const base::json::Object* object = value.if_object();
  if (object == nullptr || object->size() != names.size()) return false;
  for (std::string_view name : names) {
    if (!object->contains(name)) return false;
  }
  return true;
}

std::optional<Release> read_release(const base::json::Value& value) {
  if (!exact_members(value, {"version", "notes", "assets"})) return std::nullopt;
  const base::json::Object& object = value.get_object();
  const base::json::String* version = object.at("version").if_string();
  const base::json::String* notes = object.at("notes").if_string();
  const base::json::Object* assets = object.at("assets").if_object();
  if (version == nullptr || notes == nullptr || assets == nullptr) return std::nullopt;
  Release release{std::string(*version), std::string(*notes), {}};
  for (const auto& [key, entry] : *assets) {
    if (!exact_members(entry, {"url", "sha256", "size"})) return std::nullopt;
    const base::json::String* url = entry.at("url").if_string();
    const base::json::String* sha256 = entry.at("sha256").if_string();
    const std::optional<std::uint64_t> size = base::json::unsigned_of(&entry.at("size"));
    if (url == nullptr || sha256 == nullptr || !size) return std::nullopt;
    release.assets[std::string(key)] = Asset{std::string(*url), std::string(*sha256), *size};
  }
  return release;
}

// Every asset's address, size and digest, in key order; the first failure's text.
base::Status validate_assets(const Source& source, const Release& release) {
  for (const auto& [key, asset] : release.assets) {
    if (auto address = safe_url(source, asset.url); !address) return base::fail(address.error());
    if (asset.size < 1 || asset.size > installer_limit) return base::fail(std::string(invalid_artifact));
    auto digest = hex(asset.sha256);
    if (!digest) return base::fail(digest.error());
    if (digest->size() != 32) return base::fail(std::string(invalid_artifact));
  }
  return base::ok();
}

// A folder of the update cache with everything in it; what cannot be removed stays.
void remove_folder(const fs::path& folder) {
  std::error_code ignored;
  fs::remove_all(folder, ignored);
}

// The update cache, opened once and checked through that descriptor: a link, a folder of another
// user or one that others may write into could hand the installer to someone else before it runs.
base::Result<base::fs::UniqueFd> open_cache(const fs::path& cache) {
  base::fs::UniqueFd fd(::open(cache.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) {
    if (errno == ELOOP || errno == ENOTDIR) {
      struct stat link {};
      if (::lstat(cache.c_str(), &link) == 0 && S_ISLNK(link.st_mode))
        return base::fail(fmt::format("The update cache folder {} is a symbolic link; it is not used", cache.string()));
    }
    return base::fail(base::fs::os_error_text(errno));
  }
  struct stat info {};
  if (::fstat(fd.get(), &info) != 0) return base::fail(base::fs::os_error_text(errno));
  if (info.st_uid != ::geteuid())
    return base::fail(fmt::format("The update cache folder {} belongs to another user; it is not used", cache.string()));
  if ((info.st_mode & 022) != 0)
    return base::fail(
        fmt::format("The update cache folder {} can be written by other users; it is not used", cache.string()));
  return fd;
}

struct DownloadFolder {
  fs::path path;
  std::shared_ptr<base::fs::UniqueFd> fd;
};

// The new download folder "verified-" + 6 letters and digits, private to this user, made and
// opened inside the checked cache folder.
base::Result<DownloadFolder> make_download_folder(int cache_fd, const fs::path& cache) {
  for (int attempt = 0;; ++attempt) {
    auto suffix = base::random_alphanumeric(6);
    if (!suffix) return base::fail(suffix.error());
    const std::string name = "verified-" + *suffix;
    fs::path folder = cache / name;
    if (int error = base::fs::fault::take(base::fs::fault::Step::CreateFolder, folder.string())) {
      return base::fail(base::fs::os_error_text(error));
    }
    if (::mkdirat(cache_fd, name.c_str(), 0700) == 0) {
      auto fd = std::make_shared<base::fs::UniqueFd>(
          ::openat(cache_fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      if (!*fd) {
        const int error = errno;
        ::unlinkat(cache_fd, name.c_str(), AT_REMOVEDIR);
        return base::fail(base::fs::os_error_text(error));
      }
      return DownloadFolder{std::move(folder), std::move(fd)};
    }
    if (errno != EEXIST || attempt == 8) return base::fail(base::fs::os_error_text(errno));
  }
}

// A download that succeeded is kept this long after it finished, whoever holds it: its installer
// may be running, started by an instance that has ended since.
constexpr auto finished_download_kept = std::chrono::hours(24);

// True when the folder holds an installer whose download finished (it is made executable last)
// less than a day ago.
bool recently_finished(const fs::path& folder) {
  struct stat info {};
  if (::lstat((folder / installer_name).c_str(), &info) != 0) return false;
  if (!S_ISREG(info.st_mode) || (info.st_mode & S_IXUSR) == 0) return false;
  const auto finished = std::chrono::system_clock::time_point(std::chrono::seconds(info.st_mtim.tv_sec));
  return std::chrono::system_clock::now() - finished < finished_download_kept;
}

// Removes the earlier download folders that no running instance holds. A folder without its
// lock file is still being made by another instance and stays.
void remove_unheld_folders(const fs::path& cache, const fs::path& keep) {
  std::error_code error;
  for (const fs::directory_entry& entry : fs::directory_iterator(cache, error)) {
    const fs::path folder = entry.path();
    if (folder == keep || !folder.filename().string().starts_with("verified-")) continue;
    if (!entry.is_directory(error) || entry.is_symlink(error)) continue;
    const fs::path lock_path = folder / folder_lock_name;
    if (!fs::is_regular_file(fs::symlink_status(lock_path, error))) continue;
    if (recently_finished(folder)) continue;
    auto lock = base::fs::FileLock::open(lock_path);
    if (!lock) continue;
    auto taken = lock->try_lock(base::fs::LockMode::Exclusive);
    if (taken && *taken) remove_folder(folder);
  }
}

// The size and SHA-256 of an open file as it is now, read from its start.
base::Result<std::pair<std::uint64_t, std::array<std::uint8_t, 32>>> measure(int fd) {
  if (::lseek(fd, 0, SEEK_SET) != 0) return base::fail(base::fs::os_error_text(errno));
  base::Sha256 digest;
  std::uint64_t total = 0;
  std::string buffer(piece_size, '\0');
  for (;;) {
    auto got = base::fs::read_some(fd, std::span<char>(buffer.data(), buffer.size()));
    if (!got) return base::fail(got.error());
    if (*got == 0) break;
    digest.update(std::string_view(buffer.data(), *got));
    total += *got;
  }
  return std::pair{total, digest.finish()};
}

}  // namespace

const Source& built_in_source() {
  static const Source source{
      "updates.verlith.app",
      std::nullopt,
      {0xcf, 0xbb, 0x67, 0x41, 0x8b, 0x2b, 0x5f, 0x87, 0xc4, 0x37, 0xef, 0x54, 0x26, 0x44, 0xa4, 0x6f,
       0x0d, 0xa5, 0x19, 0xdd, 0x2f, 0xff, 0xe1, 0xf3, 0x7c, 0x6c, 0x67, 0xf0, 0x2f, 0x86, 0xae, 0xfe},
  };
  return source;
}

base::Result<Version> version(std::string_view text) {
  std::uint64_t parts[3] = {};
  std::size_t count = 0;
  std::size_t start = 0;
  while (true) {
    const std::size_t dot = text.find('.', start);
    const std::string_view part = text.substr(start, dot == std::string_view::npos ? text.npos : dot - start);
    if (count == 3 || part.empty()) return base::fail("Invalid release version");
    for (char c : part) {
      if (c < '0' || c > '9') return base::fail("Invalid release version");
    }
    auto [end, error] = std::from_chars(part.data(), part.data() + part.size(), parts[count]);
    if (error != std::errc() || end != part.data() + part.size()) return base::fail("Invalid version");
    ++count;
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  if (count != 3) return base::fail("Invalid release version");
  return Version{parts[0], parts[1], parts[2]};
}

base::Result<std::string> hex(std::string_view text) {
  if (text.size() % 2 != 0) return base::fail(std::string(invalid_hex));
  const auto digit = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string bytes;
  bytes.reserve(text.size() / 2);
  for (std::size_t i = 0; i < text.size(); i += 2) {
    const int high = digit(text[i]), low = digit(text[i + 1]);
    if (high < 0 || low < 0) return base::fail(std::string(invalid_hex));
    bytes.push_back(static_cast<char>(high * 16 + low));
  }
  return bytes;
}

base::Result<Address> safe_url(const Source& source, std::string_view text) {
  auto parsed = boost::urls::parse_uri(text);
  if (!parsed) return base::fail("Invalid update address");
  const boost::urls::url_view& url = *parsed;
  const std::string_view path(url.encoded_path().data(), url.encoded_path().size());
  const bool trusted = url.scheme() == "https" && url.has_authority() &&
                       std::string_view(url.encoded_host().data(), url.encoded_host().size()) == source.host &&
                       !url.has_port() && url.encoded_user().empty() && !url.has_password() && path.size() >= 11 &&
                       path.starts_with("/downloads/") && !url.has_fragment();
  if (!trusted) return base::fail("Untrusted update address");
  return Address{std::string(text), std::string(path)};
}

base::http::Request client(const Source& source) {
  base::http::Request request;
  request.timeout = request_timeout;
  request.connect_timeout = connect_timeout;
  request.user_agent = std::string(user_agent);
  request.trust_anchors = source.trust_anchors;
  return request;
}

base::Result<std::optional<Release>> check(const Source& source, std::chrono::milliseconds deadline) {
  base::http::Request request = client(source);
  request.url = "https://" + source.host + std::string(feed_path);
  request.timeout = deadline;
  auto response = base::http::get(request, feed_limit);
  if (!response) return base::fail(response.error());
  if (response->status >= 400 && response->status <= 599) return base::fail(base::http::status_sentence(response->status));
  if (response->body.size() > feed_limit) return base::fail("Update manifest is too large");

  base::json::ReadLimits limits;
  limits.max_bytes = feed_limit;
  auto envelope = base::json::parse(response->body, limits);
  if (!envelope || !exact_members(*envelope, {"payload", "signature"}) ||
      !envelope->get_object().at("payload").is_string() || !envelope->get_object().at("signature").is_string()) {
    return base::fail("Invalid update manifest");
  }
  const base::json::String& payload = envelope->get_object().at("payload").get_string();
  const base::json::String& signature_text = envelope->get_object().at("signature").get_string();
  auto signature = hex(std::string_view(signature_text.data(), signature_text.size()));
  if (!signature) return base::fail(signature.error());
  const std::string_view payload_bytes(payload.data(), payload.size());
  if (!base::ed25519_verify(source.public_key, payload_bytes,
                            std::span(reinterpret_cast<const std::uint8_t*>(signature->data()), signature->size()))) {
    return base::fail("Update signature verification failed");
  }

  auto document = base::json::parse(payload_bytes, limits);
  std::optional<Release> release = document ? read_release(*document) : std::nullopt;
  if (!release) return base::fail("Invalid release payload");
  auto released = version(release->version);
  if (!released) return base::fail(released.error());
  if (release->assets.size() > assets_limit || release->notes.size() > notes_limit) {
    return base::fail("Invalid release metadata size");
  }
  if (auto valid = validate_assets(source, *release); !valid) return base::fail(valid.error());

  const Version running = *version(program_version);
  if (!(*released > running) || !release->assets.contains(std::string(platform_key))) return std::optional<Release>();
  return release;
}

std::optional<fs::path> user_cache_dir() {
  if (const char* cache = std::getenv("XDG_CACHE_HOME"); cache != nullptr && cache[0] == '/') return fs::path(cache);
  if (const char* home = std::getenv("HOME"); home != nullptr && home[0] != '\0') return fs::path(home) / ".cache";
  return std::nullopt;
}

base::Result<Installer> download(const Source& source, const Release& release, const std::optional<fs::path>& cache_dir,
                                 std::chrono::milliseconds deadline) {
  const auto found = release.assets.find(std::string(platform_key));
  if (found == release.assets.end()) return base::fail("This platform is not supported");
  const Asset& asset = found->second;
  if (!cache_dir) return base::fail("Cannot locate update cache");
  const fs::path cache = *cache_dir / cache_folder_name;
  if (auto made = base::fs::create_folders(cache); !made) return base::fail(made.error());
  auto cache_fd = open_cache(cache);
  if (!cache_fd) return base::fail(cache_fd.error());
  auto created = make_download_folder(cache_fd->get(), cache);
  if (!created) return base::fail(created.error());
  const fs::path folder = created->path;

  // From here on every failure takes the folder with it.
  auto attempt = [&]() -> base::Result<Installer> {
    Installer installer;
    installer.path = folder / installer_name;
    installer.folder = created->fd;
    installer.size = asset.size;
    // Taken before anything else is written: a folder with its lock file is one that clean-up
    // may consider, and this one is held from the start.
    auto lock = base::fs::FileLock::open(folder / folder_lock_name);
    if (!lock) return base::fail(lock.error());
    if (auto taken = lock->try_lock(base::fs::LockMode::Shared); !taken || !*taken) {
      return base::fail(taken ? std::string("Update folder is in use") : taken.error());
    }
    installer.in_use = std::make_shared<base::fs::FileLock>(std::move(*lock));

    base::http::Request request = client(source);
    request.timeout = deadline;
    auto address = safe_url(source, asset.url);
    if (!address) return base::fail(address.error());
    request.url = address->url;

    std::optional<std::string> failure;
    base::fs::UniqueFd file;
    base::Sha256 digest;
    std::uint64_t total = 0;
    const base::http::HeadSink head = [&](const base::http::Head& answer) {
      if (answer.status >= 400 && answer.status <= 599) {
        failure = base::http::status_sentence(answer.status);
        return false;
      }
      if (answer.content_length && *answer.content_length != asset.size) {
        failure = "Installer size mismatch";
        return false;
      }
      // Private from the start: readable and writable by this user only until it is verified.
      file.reset(::openat(created->fd->get(), std::string(installer_name).c_str(),
                          O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
      if (!file) {
        failure = base::fs::os_error_text(errno);
        return false;
      }
      return true;
    };
    const base::http::Sink sink = [&](std::string_view piece) {
      if (failure) return false;
      while (!piece.empty()) {
        const std::string_view chunk = piece.substr(0, piece_size);
        piece.remove_prefix(chunk.size());
        total += chunk.size();
        if (total > asset.size) {
          failure = "Installer exceeded expected size";
          return false;
        }
        digest.update(chunk);
        if (int error = base::fs::fault::take(base::fs::fault::Step::Write, installer.path.string())) {
          failure = base::fs::os_error_text(error);
          return false;
        }
        if (auto written = base::fs::write_all(file.get(), chunk); !written) {
          failure = written.error();
          return false;
        }
      }
      return true;
    };
    auto status = base::http::get_to(request, head, sink);
    if (failure) return base::fail(*failure);
    if (!status) return base::fail(status.error());
    if (*status >= 400 && *status <= 599) return base::fail(base::http::status_sentence(*status));
    if (!file) {
      // A response without a head callback before its end cannot happen with libcurl; an empty
      // body still had its head.
      return base::fail(std::string(integrity_failed));
    }
    if (int error = base::fs::fault::take(base::fs::fault::Step::Flush, installer.path.string())) {
      return base::fail(base::fs::os_error_text(error));
    }
    if (::fsync(file.get()) != 0) return base::fail(base::fs::os_error_text(errno));
    if (total != asset.size) return base::fail(std::string(integrity_failed));
    auto expected = hex(asset.sha256);
    if (!expected) return base::fail(std::string(invalid_hex));
    installer.sha256 = digest.finish();
    if (expected->size() != 32 || std::string_view(reinterpret_cast<const char*>(installer.sha256.data()), 32) != *expected) {
      return base::fail(std::string(integrity_failed));
    }
    if (::fchmod(file.get(), 0700) != 0) return base::fail(base::fs::os_error_text(errno));
    if (auto closed = file.close(); !closed) return base::fail(closed.error());
    return installer;
  };
  auto installer = attempt();
  if (!installer) {
    remove_folder(folder);
    return installer;
  }
  remove_unheld_folders(cache, folder);
  return installer;
}

base::Status start_installer(const Installer& installer) {
  // The file may have waited hours in the cache: it must still be the one that was verified. It is
  // measured and started through one descriptor, opened inside the folder held since the download,
  // so that nothing renamed or linked in its place after the check is what runs.
  if (!installer.folder || !*installer.folder) return base::fail(std::string(integrity_failed));
  base::fs::UniqueFd file(
      ::openat(installer.folder->get(), std::string(installer_name).c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  struct stat info {};
  if (!file || ::fstat(file.get(), &info) != 0 || !S_ISREG(info.st_mode)) {
    return base::fail(std::string(integrity_failed));
  }
  auto now = measure(file.get());
  if (!now || now->first != installer.size || now->second != installer.sha256) {
    return base::fail(std::string(integrity_failed));
  }
  // The installer holds its folder's lock for as long as it runs, through a lock of its own (the
  // instance's lock is released when the instance ends), so that no clean-up removes it meanwhile.
  base::fs::UniqueFd lock(::openat(installer.folder->get(), std::string(folder_lock_name).c_str(),
                                   O_RDWR | O_CLOEXEC | O_NOFOLLOW));
  if (lock && ::flock(lock.get(), LOCK_SH | LOCK_NB) != 0) lock.reset();
  // Above every number the child keeps, so that placing one cannot overwrite the other.
  base::fs::UniqueFd program(::fcntl(file.get(), F_DUPFD_CLOEXEC, 16));
  base::fs::UniqueFd held(lock ? ::fcntl(lock.get(), F_DUPFD_CLOEXEC, 16) : -1);
  if (!program) return base::fail("Could not start installer: " + base::fs::os_error_text(errno));
  base::process::SpawnOptions options;
  // The kernel starts the open file itself; a script's interpreter reads it through the same number.
  options.program = "/proc/self/fd/3";
  options.args = {"--wait-pid", std::to_string(::getpid())};
  options.stdin_mode = base::process::Stdio::Inherit;
  options.stdout_mode = base::process::Stdio::Inherit;
  options.stderr_mode = base::process::Stdio::Inherit;
  options.keep_fds = {{program.get(), 3}};
  if (held) options.keep_fds.push_back({held.get(), 4});
  auto child = base::process::spawn(options);
  if (!child) return base::fail("Could not start installer: " + child.error());
  // Not waited for: it outlives this process, which it waits for before replacing the program.
  child->release();
  return base::ok();
}

}  // namespace app_updates
