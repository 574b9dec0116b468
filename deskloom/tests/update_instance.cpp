// One instance of the program as far as its self-update goes, for tests that need a second
// instance as a process of its own: it downloads the installer of a release into the update cache
// (which removes the earlier downloads no one holds), prints the download's folder, optionally
// starts the installer, and ends.
//
//   update_instance <cache> <host> <authorities.pem> <feed key hex> <url> <sha256> <size> download|start
//
// Exit codes: 2 for wrong arguments, 3 when the download fails, 4 when the installer does not start.

#include <cstdio>
#include <cstdlib>
#include <string>

#include "app_updates/app_updates.hpp"

int main(int argc, char** argv) {
  if (argc != 9) return 2;
  app_updates::Source source{argv[2], std::filesystem::path(argv[3]), {}};
  auto key = app_updates::hex(argv[4]);
  if (!key || key->size() != source.public_key.size()) return 2;
  std::copy(key->begin(), key->end(), source.public_key.begin());
  app_updates::Release release{"9.9.9", "", {{"linux-x86_64", {argv[5], argv[6], std::strtoull(argv[7], nullptr, 10)}}}};
  const std::string mode = argv[8];
  auto installer = app_updates::download(source, release, std::filesystem::path(argv[1]));
  if (!installer) {
    std::fprintf(stderr, "%s\n", installer.error().c_str());
    return 3;
  }
  std::printf("%s\n", installer->path.parent_path().c_str());
  std::fflush(stdout);
  if (mode == "start") {
    if (auto started = app_updates::start_installer(*installer); !started) {
      std::fprintf(stderr, "%s\n", started.error().c_str());
      return 4;
    }
  }
  return 0;
}
