/*
 * Decodes plugin images on worker threads and keeps the resulting textures by key under a byte
 * cap. Drawing an image calls show(), which moves its entry from Pending to Decoding and on to
 * Picture or Failed, as far as it can get that frame. decoding_ counts the entries in Decoding and
 * texture_bytes_ sums the pictures held, so a change of state must adjust both.
 */
#include "plugin_panel_view/panel_images.hpp"

#include <memory>
#include <span>

#include "base/hash.hpp"
#include "base/image.hpp"
#include "base/worker.hpp"
#include "plugin_panel/files.hpp"

namespace plugin_panel_view {

namespace {

// Four bytes per pixel: 512 by 256 counts as 524288.
std::size_t bytes_of(const ImageCache::Picture& picture) {
  return static_cast<std::size_t>(picture.width) * static_cast<std::size_t>(picture.height) * 4;
}

// Runs on the worker with its own copy of the data and sends one result on each path.
void decode(std::string data, base::OneshotSender<base::Result<gui::Image>> to) {
  const std::optional<std::string> bytes = plugin_panel::image_bytes(data);
  // Drops the encoded text before decoding, so it is not held alongside the pixels.
  data = std::string();
  if (!bytes) {
    base::ignore(to.send(base::fail(std::string(not_base64))));
    return;
  }
  const std::span<const std::uint8_t> raw(reinterpret_cast<const std::uint8_t*>(bytes->data()), bytes->size());
  auto image = base::image::decode(raw, max_image_side);
  if (!image) {
    base::ignore(to.send(base::fail(std::string(decode_failed) + image.error())));
    return;
  }
  // A receiver dropped meanwhile (the cache released the entry) leaves the pixels nowhere.
  base::ignore(to.send(std::move(*image)));
}

}  // namespace

ImageCache::Shown ImageCache::show(std::uint64_t key, std::string_view data, gui::Context& ui) {
  Entry& entry = entries_[key];
  entry.drawn_at = ui.now();
  entry.drawn_frame = ui.frame_number();
  // At the limit the entry stays Pending and tries again when next drawn. A Failed entry matches
  // neither step, so it keeps its message until trim() removes it.
  if (std::holds_alternative<Pending>(entry.state) && decoding_ < parallel_decodings) start(entry, data, ui);
  if (std::holds_alternative<Decoding>(entry.state)) collect(key, entry, ui);
  if (const auto* picture = std::get_if<Picture>(&entry.state)) return picture;
  if (const auto* failed = std::get_if<Failed>(&entry.state)) return std::string_view(failed->message);
  // The waker brings the frame that collects the pixels; the repaint is there in case the window
  // sleeps through a wake that came between two frames.
  ui.request_repaint_after(0.1);
  return Pending{};
}

void ImageCache::start(Entry& entry, std::string_view data, gui::Context& ui) {
  auto [sender, receiver] = base::oneshot<base::Result<gui::Image>>();
  // Set before the worker starts, so even an immediate result wakes the window.
  receiver.set_on_send([waker = ui.waker()] { waker.wake(); });
  // The worker gets a copy because `data` is only a view of the caller's text.
  auto started = base::start_worker("panel-image", decode, std::string(data), std::move(sender));
  ++decodings_started_;
  if (!started) {
    entry.state = Failed{"Could not start image decoding: " + started.error()};
    return;
  }
  entry.state = Decoding{std::move(receiver)};
  ++decoding_;
}

void ImageCache::collect(std::uint64_t key, Entry& entry, gui::Context& ui) {
  auto received = std::get<Decoding>(entry.state).pixels.try_recv();
  if (!received && received.error() == base::TryRecvError::Empty) return;
  // Whatever the outcome, the entry leaves Decoding below without passing through release(), so
  // the count drops here, once.
  --decoding_;
  if (!received) {
    entry.state = Failed{std::string(decode_failed) + "the decoder stopped"};
    return;
  }
  // The outer result belongs to the channel, the inner one to the decoder.
  if (!*received) {
    entry.state = Failed{received->error()};
    return;
  }
  const gui::Image& image = **received;
  Picture picture{nullptr, image.width, image.height};
  // Room is made before the texture exists. This entry is still Decoding, so make_room() cannot
  // pick it for release.
  if (!make_room(bytes_of(picture), ui.frame_number())) {
    entry.state = Failed{std::string(over_cap)};
    return;
  }
  picture.texture = ui.textures().create("plugin-image-" + base::hex16(key), image);
  texture_bytes_ += bytes_of(picture);
  entry.state = std::move(picture);
}

bool ImageCache::make_room(std::size_t bytes, std::uint64_t frame) {
  while (texture_bytes_ + bytes > byte_cap_) {
    Entry* oldest = nullptr;
    // Picks the picture drawn longest ago. In frame 10, those drawn in frame 9 or 10 stay and one
    // last drawn in frame 8 may go.
    for (auto& [key, entry] : entries_) {
      // What the last frame drew is still on screen: releasing it would only decode it again.
      if (std::holds_alternative<Picture>(entry.state) && entry.drawn_frame + 1 < frame &&
          (!oldest || entry.drawn_at < oldest->drawn_at))
        oldest = &entry;
    }
    // Pictures released in earlier rounds stay released even when the new one still does not fit.
    if (!oldest) return false;
    release(*oldest);
  }
  return true;
}

// The counters are settled from the old state before it is overwritten. The entry returns to
// Pending, so a released picture is decoded again when next drawn.
void ImageCache::release(Entry& entry) {
  if (const auto* picture = std::get_if<Picture>(&entry.state)) texture_bytes_ -= bytes_of(*picture);
  if (std::holds_alternative<Decoding>(entry.state)) --decoding_;
  entry.state = Pending{};
}

void ImageCache::trim(double now) {
  for (auto at = entries_.begin(); at != entries_.end();) {
    if (now - at->second.drawn_at >= image_idle_seconds) {
      // Erasing alone would leave the entry's bytes or decoding slot counted.
      release(at->second);
      at = entries_.erase(at);
    } else {
      ++at;
    }
  }
}

ImageCache& window_images(gui::Context& ui) {
  // The toolkit's memory holds copyable values; the cache itself holds channel ends.
  constexpr std::uint32_t id = static_cast<std::uint32_t>(base::fnv1a64("plugin-panel-images"));
  auto& held = ui.memory().get_or<std::shared_ptr<ImageCache>>(id, nullptr);
  if (!held) held = std::make_shared<ImageCache>();
  return *held;
}

}  // namespace plugin_panel_view
