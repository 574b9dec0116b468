#pragma once
// A /usr/bin/python3 script of the tests' own, run as a real process: an independent reading of a
// wire format whose output a test compares with ours, with a temporary folder for the files it reads.

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "base/build_paths.hpp"
#include "base/fs/fd.hpp"
#include "base/fs/file.hpp"
#include "base/fs/temp_folder.hpp"
#include "base/process/process.hpp"

namespace test_support {

class PythonScript {
 public:
  // `script` is relative to the checkout, such as "runtime/tests/document_wire_check.py".
  explicit PythonScript(std::string script, const char* folder_name = "python-script")
      : script_(std::move(script)), folder_(*base::fs::TempFolder::create(folder_name)) {}

  // The script's standard output for these arguments; the test fails when it does not exit 0.
  std::string run(const std::vector<std::string>& args) {
    base::process::SpawnOptions options;
    options.program = "/usr/bin/python3";
    options.args = {std::string(build_paths::source_dir()) + "/" + script_};
    options.args.insert(options.args.end(), args.begin(), args.end());
    options.stderr_mode = base::process::Stdio::Inherit;
    auto child = base::process::spawn(options);
    EXPECT_TRUE(child) << (child ? "" : child.error());
    if (!child) return {};
    auto out = base::fs::read_to_end(child->stdout_pipe().get(), 64 << 20);
    auto status = child->wait();
    EXPECT_TRUE(status && status->success()) << script_;
    return out ? *out : std::string();
  }

  // The same output, one string a line.
  std::vector<std::string> lines(const std::vector<std::string>& args) {
    const std::string out = run(args);
    std::vector<std::string> lines;
    std::string_view rest = out;
    while (!rest.empty()) {
      const auto end = rest.find('\n');
      lines.emplace_back(rest.substr(0, end));
      if (end == std::string_view::npos) break;
      rest.remove_prefix(end + 1);
    }
    return lines;
  }

  // Writes a file for the script to read and returns its path.
  std::string file(const std::string& name, std::string_view content) {
    const auto path = folder_ / name;
    EXPECT_TRUE(base::fs::write_atomic(path, content));
    return path.string();
  }

 private:
  std::string script_;
  base::fs::TempFolder folder_;
};

}  // namespace test_support
