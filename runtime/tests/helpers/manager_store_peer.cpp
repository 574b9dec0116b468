// A program that keeps the manager store busy until it is killed: it loads "manager-state.json" from
// the folder it is given, then commits ever newer generations (see manager_store_generations.hpp)
// of about the given size, and prints "acked K" for every generation the writer acknowledged.
//
//   manager_store_peer <folder> <bytes>
//
// Exit codes: 2 for wrong arguments, 3 when the state does not load, 4 when a write fails.

#include <cstdio>
#include <cstdlib>
#include <string>

#include "manager_store/store.hpp"
#include "manager_store_generations.hpp"

int main(int argc, char** argv) {
  if (argc != 3) return 2;
  const std::filesystem::path path = std::filesystem::path(argv[1]) / manager_store::state_file_name;
  const std::size_t bytes = std::strtoull(argv[2], nullptr, 10);
  auto loaded = manager_store::load(path);
  if (!loaded) {
    std::fprintf(stderr, "%s\n", loaded.error().c_str());
    return 3;
  }
  std::uint64_t k = loaded->next_id;
  auto store = manager_store::ManagerStore::start(path);
  for (;;) {
    auto committed = store.commit(store_generations::generation(++k, bytes));
    if (!committed) {
      // The queue is full: wait for the writer to catch up.
      --k;
      for (const auto& ack : store.wait_for_pending(std::chrono::seconds(10))) {
        if (!ack.outcome) {
          std::fprintf(stderr, "%s\n", ack.outcome.error().c_str());
          return 4;
        }
        std::printf("acked %llu\n", static_cast<unsigned long long>(ack.sequence));
        std::fflush(stdout);
      }
    }
  }
}
