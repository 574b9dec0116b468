// The installer download: a body streamed from a real HTTPS server on loopback through 64 KiB
// pieces, hashed while written, never held whole. Reports the throughput and how far the
// process's peak resident memory grew during the download ("peak_growth_kib").
// Budget: a 1 GiB installer adds under 16 MiB to the peak resident memory.

#include <benchmark/benchmark.h>
#include "base/build_paths.hpp"
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>

#include "app_updates/app_updates.hpp"
#include "base/fs/read_deadline.hpp"
#include "base/hash.hpp"
#include "base/process/process.hpp"

namespace {

namespace fs = std::filesystem;

long peak_kib() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

// The loopback HTTPS server of the tests on port 443 of an address of its own, serving one file.
struct Server {
  fs::path folder;
  base::process::Child child;
  std::string host;

  Server() {
    char pattern[] = "/tmp/loomhall-update-bench-XXXXXX";
    folder = mkdtemp(pattern);
    base::process::SpawnOptions options;
    options.program = "/usr/bin/python3";
    options.args = {std::string(build_paths::source_dir()) + "/runtime/tests/https_document_server.py", folder.string(),
                    "--port-443"};
    options.stderr_mode = base::process::Stdio::Inherit;
    auto started = base::process::spawn(options);
    if (!started) throw std::runtime_error(started.error());
    child = std::move(*started);
    std::string line;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while (line.find('\n') == std::string::npos) {
      auto read = base::fs::read_until_deadline(child.stdout_pipe().get(), 1, until);
      if (!read || read->bytes.empty()) throw std::runtime_error("the HTTPS server did not start");
      line += read->bytes;
    }
    host = line.substr(0, line.find(':'));
  }
  ~Server() {
    child.kill_and_reap();
    std::error_code ignored;
    fs::remove_all(folder, ignored);
  }

  // A body of `size` zero bytes at "/downloads/setup.run"; its SHA-256.
  std::string serve(std::uint64_t size) {
    fs::resize_file(folder / "setup.run", 0);
    fs::resize_file(folder / "setup.run", size);
    std::ofstream(folder / "routes.json") << R"({"/downloads/setup.run":{"status":200,"body_file":"setup.run"}})";
    base::Sha256 digest;
    const std::string zeros(1 << 20, '\0');
    for (std::uint64_t done = 0; done < size; done += zeros.size()) {
      digest.update(std::string_view(zeros).substr(0, std::min<std::uint64_t>(zeros.size(), size - done)));
    }
    return digest.finish_hex();
  }
};

void BM_InstallerDownload(benchmark::State& state) {
  static Server server;
  const auto size = static_cast<std::uint64_t>(state.range(0));
  std::ofstream(server.folder / "setup.run").close();
  const std::string digest = server.serve(size);
  const app_updates::Source source{server.host, server.folder / "ca.pem", {}};
  const app_updates::Release release{
      "0.2.0", "", {{"linux-x86_64", {"https://" + server.host + "/downloads/setup.run", digest, size}}}};
  const fs::path cache = server.folder / "cache";
  long growth = 0;
  for (auto _ : state) {
    const long before = peak_kib();
    auto installer = app_updates::download(source, release, cache);
    growth = std::max(growth, peak_kib() - before);
    if (!installer) {
      state.SkipWithError(installer.error().c_str());
      break;
    }
    const fs::path folder = installer->path.parent_path();
    installer = base::fail("done");
    fs::remove_all(folder);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * size));
  state.counters["peak_growth_kib"] = static_cast<double>(growth);
}
BENCHMARK(BM_InstallerDownload)->Arg(64 << 20)->Arg(1 << 30)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
