#pragma once
// What the test window programs share: files written whole for the test to read, and screenshots
// that the test asks for with files of its own.

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <utility>

#include "gui/png.hpp"
#include "gui/window.hpp"

namespace window_program {

// Writes a file aside and renames it, so a reader never sees half of it.
inline void publish(const std::filesystem::path& path, const std::string& text) {
  const std::filesystem::path partial = path.string() + ".partial";
  std::ofstream(partial, std::ios::trunc | std::ios::binary) << text;
  std::error_code ignored;
  std::filesystem::rename(partial, path, ignored);
}

// Screenshots asked for by files "<out>/shoot-NAME": the request file is removed and the next
// rendered frame is written to "<out>/NAME.png". One request is served at a time.
class Shots {
 public:
  explicit Shots(std::filesystem::path out) : out_(std::move(out)) {}

  // Call at the start of every frame: writes the frame taken for the pending request. Without
  // one, a frame taken is left to the application, which may have asked for it itself.
  void write_taken(gui::Context& context) {
    if (pending_.empty()) return;
    auto shot = context.take_screenshot();
    if (!shot) return;
    if (auto written = gui::write_png((out_ / (pending_ + ".png")).string(), *shot); !written)
      std::fprintf(stderr, "%s\n", written.error().c_str());
    pending_.clear();
  }

  // Takes the request that the file names; false for any other file or while one is pending.
  bool take(gui::Context& context, const std::filesystem::path& file) {
    const std::string name = file.filename().string();
    if (!pending_.empty() || !name.starts_with("shoot-")) return false;
    std::error_code ignored;
    std::filesystem::remove(file, ignored);
    pending_ = name.substr(6);
    context.request_screenshot();
    return true;
  }

  // Looks through the output folder for one request.
  void look(gui::Context& context) {
    std::error_code ignored;
    for (const auto& entry : std::filesystem::directory_iterator(out_, ignored))
      if (take(context, entry.path())) return;
  }

 private:
  std::filesystem::path out_;
  std::string pending_;
};

}  // namespace window_program
