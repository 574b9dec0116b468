#pragma once
// The pictures of panels' image blocks. Each distinct picture is decoded once, on a worker, so a
// large picture never stalls a frame; the window is woken when its pixels arrive. Textures stay
// while they are drawn; one not drawn for a while, or any that would take the window's pictures
// past their byte cap, is released (and decoded again if it is shown later). Failed decodings are
// kept too, so the same broken data is not decoded every frame.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>

#include "base/channel.hpp"
#include "base/result.hpp"
#include "base/worker.hpp"
#include "gui/context.hpp"

namespace plugin_panel_view {

// Larger pictures are refused before a pixel is decoded: 64 MiB of pixels at most.
inline constexpr int max_image_side = 4096;
inline constexpr std::size_t image_byte_cap = std::size_t{192} << 20;
inline constexpr double image_idle_seconds = 30.0;
// Pictures decoded at the same time; the others wait for a free place.
inline constexpr std::size_t parallel_decodings = 2;

inline constexpr std::string_view not_base64 = "image data is not valid base64";
inline constexpr std::string_view decode_failed = "image could not be decoded: ";
inline constexpr std::string_view over_cap = "image not shown: the tab's pictures would take more than 192 MiB";

class ImageCache {
 public:
  struct Picture {
    gui::TextureHandle texture;
    int width = 0;
    int height = 0;
  };
  // Decoding has not finished (or not started, while others take every place).
  struct Pending {};
  using Shown = std::variant<Pending, const Picture*, std::string_view>;

  explicit ImageCache(std::size_t byte_cap = image_byte_cap) : byte_cap_(byte_cap) {}

  // What the picture under `key` (the whole `data` hashed) shows this frame; the first call starts
  // its decoding. The answer is valid until the next call.
  Shown show(std::uint64_t key, std::string_view data, gui::Context& ui);
  // Releases the entries not drawn for `image_idle_seconds` before `now`.
  void trim(double now);

  std::size_t texture_bytes() const { return texture_bytes_; }
  std::size_t decodings_started() const { return decodings_started_; }
  std::size_t size() const { return entries_.size(); }

 private:
  struct Decoding {
    base::Receiver<base::Result<gui::Image>> pixels;
  };
  struct Failed {
    std::string message;
  };
  struct Entry {
    std::variant<Pending, Decoding, Picture, Failed> state;
    double drawn_at = 0;
    std::uint64_t drawn_frame = 0;
  };

  void start(Entry& entry, std::string_view data, gui::Context& ui);
  void collect(std::uint64_t key, Entry& entry, gui::Context& ui);
  // Makes room for `bytes` more by releasing pictures that neither this frame nor the last one
  // drew, least recently drawn first; false when even that is not enough.
  bool make_room(std::size_t bytes, std::uint64_t frame);
  void release(Entry& entry);

  std::unordered_map<std::uint64_t, Entry> entries_;
  std::size_t byte_cap_;
  std::size_t texture_bytes_ = 0;
  std::size_t decoding_ = 0;
  std::size_t decodings_started_ = 0;
  // The decodings, each bounded by the picture's size; joined when the cache goes, before the
  // entries they report to.
  base::WorkerGroup decoders_;
};

// The window's cache, kept in the toolkit's memory for as long as the window.
ImageCache& window_images(gui::Context& ui);

}  // namespace plugin_panel_view
