#include "profile/identity.hpp"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>

#include <boost/json.hpp>

namespace profile {

base::Result<std::string> read_identity_file(const std::filesystem::path& file) {
  int fd = ::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return base::fail("Profile metadata unavailable");
  struct stat status {};
  if (::fstat(fd, &status) != 0) {
    ::close(fd);
    return base::fail("Profile metadata unavailable");
  }
  if (status.st_size > static_cast<off_t>(identity_file_limit)) {
    ::close(fd);
    return base::fail("Invalid profile metadata");
  }
  // One byte past the limit tells a file that grew after the status was read.
  std::string bytes(identity_file_limit + 1, '\0');
  size_t filled = 0;
  while (filled < bytes.size()) {
    ssize_t n = ::read(fd, bytes.data() + filled, bytes.size() - filled);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      ::close(fd);
      return base::fail("Profile metadata unavailable");
    }
    if (n == 0) break;
    filled += static_cast<size_t>(n);
  }
  ::close(fd);
  if (filled > identity_file_limit) return base::fail("Invalid profile metadata");
  bytes.resize(filled);
  return bytes;
}

base::Result<std::string> random_profile_id() {
  std::array<unsigned char, 16> raw{};
  size_t filled = 0;
  while (filled < raw.size()) {
    ssize_t n = ::getrandom(raw.data() + filled, raw.size() - filled, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return base::fail("Profile identity generation failed");
    filled += static_cast<size_t>(n);
  }
  static constexpr char digits[] = "0123456789abcdef";
  std::string id;
  id.reserve(32);
  for (unsigned char byte : raw) {
    id.push_back(digits[byte >> 4]);
    id.push_back(digits[byte & 0x0F]);
  }
  return id;
}

}  // namespace profile

namespace profile {

base::Result<Identity> parse_identity(std::string_view text) {
  boost::system::error_code error;
  boost::json::value value = boost::json::parse(text, error);
  if (error) return base::fail("Invalid profile metadata");
  Identity identity;
  const boost::json::value* version = nullptr;
  const boost::json::value* id = nullptr;
  const boost::json::value* root = nullptr;
  if (const auto* object = value.if_object()) {
    if (object->size() != 3) return base::fail("Invalid profile metadata");
    version = object->if_contains("version");
    id = object->if_contains("id");
    root = object->if_contains("root");
  } else if (const auto* array = value.if_array()) {
    if (array->size() != 3) return base::fail("Invalid profile metadata");
    version = &(*array)[0];
    id = &(*array)[1];
    root = &(*array)[2];
  }
  if (version == nullptr || id == nullptr || root == nullptr || !id->is_string() || !root->is_string()) {
    return base::fail("Invalid profile metadata");
  }
  if (version->is_uint64() && version->as_uint64() <= UINT32_MAX) {
    identity.version = static_cast<uint32_t>(version->as_uint64());
  } else if (version->is_int64() && version->as_int64() >= 0 && version->as_int64() <= UINT32_MAX) {
    identity.version = static_cast<uint32_t>(version->as_int64());
  } else {
    return base::fail("Invalid profile metadata");
  }
  identity.id = std::string(id->as_string());
  identity.root = std::string(root->as_string());
  return identity;
}

std::string encode_identity(const Identity& identity) {
  boost::json::object object;
  object["version"] = identity.version;
  object["id"] = identity.id;
  object["root"] = identity.root;
  return boost::json::serialize(object);
}

}  // namespace profile
