#include "gui/frame_damage.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <string_view>
#include <utility>

namespace gui {

void FrameDamage::cover(const List& list, std::size_t begin, std::size_t end, ImVec4& bounds) {
  for (std::size_t i = begin; i < end; ++i) {
    const Triangle& t = list[i];
    if (t.x1 <= t.x0 || t.y1 <= t.y0) continue;
    bounds.x = std::min(bounds.x, static_cast<float>(t.x0));
    bounds.y = std::min(bounds.y, static_cast<float>(t.y0));
    bounds.z = std::max(bounds.z, static_cast<float>(t.x1));
    bounds.w = std::max(bounds.w, static_cast<float>(t.y1));
  }
}

namespace {

constexpr float far = std::numeric_limits<float>::max();
const ImVec4 nothing(far, far, -far, -far);

bool holds(const ImVec4& b) { return b.z > b.x && b.w > b.y; }
ImVec4 joined(const ImVec4& a, const ImVec4& b) {
  return {std::min(a.x, b.x), std::min(a.y, b.y), std::max(a.z, b.z), std::max(a.w, b.w)};
}
float area(const ImVec4& b) { return holds(b) ? (b.z - b.x) * (b.w - b.y) : 0.0f; }

// The rectangles of change, in display coordinates: each run of differing triangles joins the
// pieces it touches or nearly touches (a rectangle apiece would cost more to draw than the gap
// between them), and beyond `Damage::max_parts` pieces the two whose join adds the least area are
// joined.
class Pieces {
 public:
  void add(ImVec4 run) {
    if (!holds(run)) return;
    bounds_ = joined(bounds_, run);
    for (std::size_t i = 0; i < pieces_.size();) {
      if (near(pieces_[i], run)) {
        run = joined(run, pieces_[i]);
        pieces_[i] = pieces_.back();
        pieces_.pop_back();
        i = 0;
      } else {
        ++i;
      }
    }
    pieces_.push_back(run);
    if (pieces_.size() > Damage::max_parts) join_cheapest();
  }
  const ImVec4& bounds() const { return bounds_; }
  const std::vector<ImVec4>& pieces() const { return pieces_; }

 private:
  static bool near(const ImVec4& a, const ImVec4& b) {
    constexpr float gap = 8.0f;
    return a.x <= b.z + gap && b.x <= a.z + gap && a.y <= b.w + gap && b.y <= a.w + gap;
  }
  void join_cheapest() {
    std::size_t first = 0, second = 1;
    float least = far;
    for (std::size_t i = 0; i < pieces_.size(); ++i) {
      for (std::size_t j = i + 1; j < pieces_.size(); ++j) {
        const float added = area(joined(pieces_[i], pieces_[j])) - area(pieces_[i]) - area(pieces_[j]);
        if (added < least) {
          least = added;
          first = i;
          second = j;
        }
      }
    }
    pieces_[first] = joined(pieces_[first], pieces_[second]);
    pieces_[second] = pieces_.back();
    pieces_.pop_back();
  }

  ImVec4 bounds_ = nothing;
  std::vector<ImVec4> pieces_;
};

// The digest that tells a triangle from the one in its place last frame, of its bytes: each 16 bytes
// folded into the state by one wide multiplication (as wyhash does), a few nanoseconds a triangle.
// A window of tens of thousands of triangles takes one a frame; a keyed digest built for hash
// tables that outside input fills took a third of a flooded window's frame.
std::uint64_t fold(std::uint64_t a, std::uint64_t b) {
  const unsigned __int128 product = static_cast<unsigned __int128>(a) * b;
  return static_cast<std::uint64_t>(product) ^ static_cast<std::uint64_t>(product >> 64);
}

template <std::size_t size>
std::uint64_t triangle_digest(const char (&bytes)[size]) {
  constexpr std::uint64_t k0 = 0xa0761d6478bd642full, k1 = 0xe7037ed1a0b428dbull, k2 = 0x8ebc6af09c88c6e3ull;
  std::uint64_t state = k0 ^ size;
  std::size_t at = 0;
  for (; at + 16 <= size; at += 16) {
    std::uint64_t a = 0, b = 0;
    std::memcpy(&a, bytes + at, 8);
    std::memcpy(&b, bytes + at + 8, 8);
    state = fold(a ^ k1, b ^ state);
  }
  if constexpr (size % 16 != 0) {
    std::uint64_t a = 0, b = 0;
    std::memcpy(&a, bytes + at, std::min<std::size_t>(8, size - at));
    if (size - at > 8) std::memcpy(&b, bytes + at + 8, size - at - 8);
    state = fold(a ^ k1, b ^ state);
  }
  return fold(state ^ k2, size ^ k1);
}

// A coordinate widened to the whole unit below (`down`) or above, within what 16 bits hold: far
// outside any window, so a clamped bound still covers all of the window that it did.
std::int16_t whole(float value, bool down) {
  const float rounded = down ? std::floor(value) : std::ceil(value);
  return static_cast<std::int16_t>(std::clamp(rounded, -32768.0f, 32767.0f));
}

}  // namespace

void FrameDamage::release() {
  std::vector<List>().swap(next_);
  // Each list grew to the most triangles any frame gave it, up to twice what the last one holds.
  for (List& list : last_) list.shrink_to_fit();
}

bool FrameDamage::capture(const ImDrawData& data) {
  next_.resize(static_cast<std::size_t>(data.CmdListsCount));
  // What makes a triangle's pixels: its three vertices, its clip rectangle and its texture.
  constexpr std::size_t vertices_size = 3 * sizeof(ImDrawVert);
  char bytes[vertices_size + sizeof(ImVec4) + sizeof(ImTextureID)];
  for (int l = 0; l < data.CmdListsCount; ++l) {
    const ImDrawList& list = *data.CmdLists[l];
    List& triangles = next_[static_cast<std::size_t>(l)];
    triangles.clear();
    for (const ImDrawCmd& command : list.CmdBuffer) {
      if (command.UserCallback != nullptr) return false;
      const ImVec4 clip = command.ClipRect;
      std::memcpy(bytes + vertices_size, &clip, sizeof clip);
      std::memcpy(bytes + vertices_size + sizeof clip, &command.TextureId, sizeof command.TextureId);
      for (unsigned int i = 0; i + 2 < command.ElemCount; i += 3) {
        float x0 = std::numeric_limits<float>::max(), y0 = x0, x1 = -x0, y1 = -x0;
        for (unsigned int v = 0; v < 3; ++v) {
          const ImDrawIdx index = list.IdxBuffer[static_cast<int>(command.IdxOffset + i + v)];
          const ImDrawVert& vertex = list.VtxBuffer[static_cast<int>(command.VtxOffset + index)];
          std::memcpy(bytes + v * sizeof(ImDrawVert), &vertex, sizeof vertex);
          x0 = std::min(x0, vertex.pos.x);
          y0 = std::min(y0, vertex.pos.y);
          x1 = std::max(x1, vertex.pos.x);
          y1 = std::max(y1, vertex.pos.y);
        }
        // The renderer draws nothing of a triangle outside its command's clip rectangle.
        x0 = std::max(x0, clip.x);
        y0 = std::max(y0, clip.y);
        x1 = std::min(x1, clip.z);
        y1 = std::min(y1, clip.w);
        Triangle& triangle = triangles.emplace_back(Triangle{triangle_digest(bytes), 0, 0, 0, 0});
        if (x1 > x0 && y1 > y0) {
          triangle.x0 = whole(x0, true);
          triangle.y0 = whole(y0, true);
          triangle.x1 = whole(x1, false);
          triangle.y1 = whole(y1, false);
        }
      }
    }
  }
  return true;
}

template <typename Add>
void FrameDamage::differences(const List& before, const List& after, Add&& add) {
  const std::size_t shorter = std::min(before.size(), after.size());
  std::size_t start = 0;
  while (start < shorter && before[start].key == after[start].key) ++start;
  std::size_t end = 0;
  while (end < shorter - start && before[before.size() - 1 - end].key == after[after.size() - 1 - end].key) ++end;
  ImVec4 run = nothing;
  if (before.size() == after.size()) {
    // As many triangles in both: each pair is the same or differs by itself (a spinner's arc, a
    // clock's digits), and a pixel that no differing pair touches is drawn by the same triangles
    // in the same order in both frames.
    for (std::size_t i = start; i < before.size() - end; ++i) {
      if (before[i].key != after[i].key) {
        cover(before, i, i + 1, run);
        cover(after, i, i + 1, run);
      } else if (holds(run)) {
        add(run);
        run = nothing;
      }
    }
  } else {
    cover(before, start, before.size() - end, run);
    cover(after, start, after.size() - end, run);
  }
  add(run);
}

Damage FrameDamage::compare(const ImDrawData& data, std::uint64_t textures_generation) {
  const bool comparable = capture(data);
  const bool whole = !known_ || !comparable || textures_generation != textures_ ||
                     data.DisplayPos.x != display_pos_.x || data.DisplayPos.y != display_pos_.y ||
                     data.DisplaySize.x != display_size_.x || data.DisplaySize.y != display_size_.y ||
                     data.FramebufferScale.x != scale_.x || data.FramebufferScale.y != scale_.y;
  Damage damage;
  if (!whole) {
    Pieces pieces;
    const std::size_t lists = std::max(last_.size(), next_.size());
    static const List no_triangles;
    for (std::size_t l = 0; l < lists; ++l) {
      const List& before = l < last_.size() ? last_[l] : no_triangles;
      const List& after = l < next_.size() ? next_[l] : no_triangles;
      differences(before, after, [&pieces](const ImVec4& run) { pieces.add(run); });
    }
    damage.kind = DamageKind::none;
    // To framebuffer pixels, a pixel wider on each side for the edges of antialiased shapes.
    const float sx = data.FramebufferScale.x, sy = data.FramebufferScale.y;
    const int width = static_cast<int>(data.DisplaySize.x * sx), height = static_cast<int>(data.DisplaySize.y * sy);
    const auto pixels = [&](const ImVec4& bounds) {
      const DamageRect rect{static_cast<int>(std::floor((bounds.x - data.DisplayPos.x) * sx)) - 1,
                            static_cast<int>(std::floor((bounds.y - data.DisplayPos.y) * sy)) - 1,
                            static_cast<int>(std::ceil((bounds.z - data.DisplayPos.x) * sx)) + 1,
                            static_cast<int>(std::ceil((bounds.w - data.DisplayPos.y) * sy)) + 1};
      return DamageRect{std::max(rect.x0, 0), std::max(rect.y0, 0), std::min(rect.x1, width),
                        std::min(rect.y1, height)};
    };
    if (holds(pieces.bounds())) {
      const DamageRect rect = pixels(pieces.bounds());
      if (!rect.empty()) {
        damage = {DamageKind::part, rect, {}};
        long long covered = 0;
        for (const ImVec4& piece : pieces.pieces()) {
          const DamageRect part = pixels(piece);
          if (part.empty()) continue;
          damage.parts.push_back(part);
          covered += part.area();
        }
        // Each piece drawn by itself costs a pass over every command; not worth it for little.
        if (damage.parts.size() <= 1 || covered * 4 >= rect.area() * 3) damage.parts = {rect};
      }
    }
  }
  std::swap(last_, next_);
  known_ = comparable;
  textures_ = textures_generation;
  display_pos_ = data.DisplayPos;
  display_size_ = data.DisplaySize;
  scale_ = data.FramebufferScale;
  return damage;
}

DamageRect scissor_box(const ImDrawData& data, const ImVec4& clip) {
  const ImVec2 scale = data.FramebufferScale, origin = data.DisplayPos;
  const float framebuffer_height = static_cast<float>(static_cast<int>(data.DisplaySize.y * scale.y));
  const ImVec2 low((clip.x - origin.x) * scale.x, (clip.y - origin.y) * scale.y);
  const ImVec2 high((clip.z - origin.x) * scale.x, (clip.w - origin.y) * scale.y);
  if (high.x <= low.x || high.y <= low.y) return {};
  // The renderer's arithmetic, which counts rows from the bottom.
  const int x = static_cast<int>(low.x), width = static_cast<int>(high.x - low.x);
  const int from_bottom = static_cast<int>(framebuffer_height - high.y), height = static_cast<int>(high.y - low.y);
  const int bottom = static_cast<int>(framebuffer_height) - from_bottom;
  return {x, bottom - height, x + width, bottom};
}

namespace {

// The clip rectangle that makes the renderer's scissor box of `clip` its box within `rect`; none
// where the two do not meet.
bool cut_clip(const ImDrawData& data, ImVec4& clip, const DamageRect& rect) {
  const ImVec2 scale = data.FramebufferScale, origin = data.DisplayPos;
  const DamageRect box = scissor_box(data, clip);
  const DamageRect cut{std::max(box.x0, rect.x0), std::max(box.y0, rect.y0), std::min(box.x1, rect.x1),
                       std::min(box.y1, rect.y1)};
  if (box.empty() || cut.empty()) {
    clip = ImVec4(0, 0, 0, 0);
    return false;
  }
  // Whole pixels plus a quarter or a half keep the renderer's rounding on the intended side
  // whatever the float error of dividing by the scale and multiplying again.
  clip = ImVec4(origin.x + (static_cast<float>(cut.x0) + 0.25f) / scale.x,
                origin.y + (static_cast<float>(cut.y0) - 0.5f) / scale.y,
                origin.x + (static_cast<float>(cut.x1) + 0.5f) / scale.x,
                origin.y + (static_cast<float>(cut.y1) - 0.25f) / scale.y);
  return true;
}

bool overlap(const DamageRect& a, const DamageRect& b) {
  return a.x0 < b.x1 && b.x0 < a.x1 && a.y0 < b.y1 && b.y0 < a.y1;
}

}  // namespace

void clip_to_damage(ImDrawData& data, const DamageRect& rect) {
  for (int l = 0; l < data.CmdListsCount; ++l) {
    for (ImDrawCmd& command : data.CmdLists[l]->CmdBuffer) cut_clip(data, command.ClipRect, rect);
  }
}

bool PartsPass::prepare(ImDrawData& data, const std::vector<DamageRect>& parts) {
  for (std::size_t i = 0; i < parts.size(); ++i)
    for (std::size_t j = i + 1; j < parts.size(); ++j)
      if (overlap(parts[i], parts[j])) return false;
  for (int l = 0; l < data.CmdListsCount; ++l)
    for (const ImDrawCmd& command : data.CmdLists[l]->CmdBuffer)
      if (command.UserCallback != nullptr) return false;
  const auto lists = static_cast<std::size_t>(data.CmdListsCount);
  if (commands_.size() < lists) {
    commands_.resize(lists);
    indices_.resize(lists);
  }
  const ImVec2 scale = data.FramebufferScale, origin = data.DisplayPos;
  for (std::size_t l = 0; l < lists; ++l) {
    const ImDrawList& list = *data.CmdLists[l];
    ImVector<ImDrawCmd>& commands = commands_[l];
    ImVector<ImDrawIdx>& indices = indices_[l];
    commands.resize(0);
    indices.resize(0);
    for (const DamageRect& part : parts) {
      // A pixel's centre lies inside the triangle it is drawn for: a triangle whose bounds stop a
      // pixel short of the part draws none of the part's pixels.
      const float x0 = static_cast<float>(part.x0) - 1.0f, y0 = static_cast<float>(part.y0) - 1.0f;
      const float x1 = static_cast<float>(part.x1) + 1.0f, y1 = static_cast<float>(part.y1) + 1.0f;
      for (const ImDrawCmd& command : list.CmdBuffer) {
        ImDrawCmd cut = command;
        if (!cut_clip(data, cut.ClipRect, part)) continue;
        cut.IdxOffset = static_cast<unsigned int>(indices.Size);
        for (unsigned int i = 0; i + 2 < command.ElemCount; i += 3) {
          const ImDrawIdx* triangle = list.IdxBuffer.Data + command.IdxOffset + i;
          float low_x = std::numeric_limits<float>::max(), low_y = low_x, high_x = -low_x, high_y = -low_x;
          for (unsigned int v = 0; v < 3; ++v) {
            const ImVec2 at = list.VtxBuffer.Data[command.VtxOffset + triangle[v]].pos;
            const float x = (at.x - origin.x) * scale.x, y = (at.y - origin.y) * scale.y;
            low_x = std::min(low_x, x);
            low_y = std::min(low_y, y);
            high_x = std::max(high_x, x);
            high_y = std::max(high_y, y);
          }
          if (high_x < x0 || low_x > x1 || high_y < y0 || low_y > y1) continue;
          indices.push_back(triangle[0]);
          indices.push_back(triangle[1]);
          indices.push_back(triangle[2]);
        }
        cut.ElemCount = static_cast<unsigned int>(indices.Size) - cut.IdxOffset;
        if (cut.ElemCount > 0) commands.push_back(cut);
      }
    }
  }
  for (std::size_t l = 0; l < lists; ++l) {
    data.CmdLists[l]->CmdBuffer.swap(commands_[l]);
    data.CmdLists[l]->IdxBuffer.swap(indices_[l]);
  }
  swapped_ = true;
  return true;
}

void PartsPass::restore(ImDrawData& data) {
  if (!std::exchange(swapped_, false)) return;
  for (int l = 0; l < data.CmdListsCount; ++l) {
    data.CmdLists[l]->CmdBuffer.swap(commands_[static_cast<std::size_t>(l)]);
    data.CmdLists[l]->IdxBuffer.swap(indices_[static_cast<std::size_t>(l)]);
  }
}

void PartsPass::release() {
  std::deque<ImVector<ImDrawCmd>>().swap(commands_);
  std::deque<ImVector<ImDrawIdx>>().swap(indices_);
}

}  // namespace gui
