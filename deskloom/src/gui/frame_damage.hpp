#pragma once
// Which part of the window a frame changes against the frame drawn before it, so that only that part
// is rasterised again.
//
// A software renderer (Mesa's llvmpipe, which every machine without a GPU driver uses, and the X
// servers of remote desktops and CI) pays for every pixel of every layer each frame: a busy terminal
// in the inspector made each frame of the whole window cost about 90 ms of processor time. The frame
// is compared triangle by triangle: within each draw list, the triangles both frames share at its
// start and its end are left out, and what remains, in the old frame and in the new, is where the
// window changes. A pixel outside every such triangle is covered by the same triangles, with the same
// clip and texture, in the same order, so it comes out the same.
//
// The comparison never sees the pixels of a texture, only its name, so a texture made after the last
// frame (whose name may be a reused one) redraws the whole window: `textures_generation` counts them.

#include <cstdint>
#include <deque>
#include <vector>

#include <imgui.h>

namespace gui {

struct DamageRect {
  // Framebuffer pixels, top-left origin, half-open.
  int x0 = 0, y0 = 0, x1 = 0, y1 = 0;
  bool empty() const { return x1 <= x0 || y1 <= y0; }
  long long area() const { return empty() ? 0 : static_cast<long long>(x1 - x0) * (y1 - y0); }
  friend bool operator==(const DamageRect&, const DamageRect&) = default;
};

enum class DamageKind {
  none,   // nothing drawn differs from the last frame
  part,   // only `rect` differs
  whole,  // the first frame, a new size or scale, a new texture or a draw callback
};

struct Damage {
  DamageKind kind = DamageKind::whole;
  // A part: the bounds of everything that differs.
  DamageRect rect;
  // A part: rectangles within `rect` that together hold everything that differs, each drawn and
  // shown by itself (at most `max_parts`). A spinner in one corner and a clock in another are two
  // small rectangles, where their bounds would be most of the window. `rect` alone where the
  // pieces would cover nearly as much as it does.
  std::vector<DamageRect> parts;
  static constexpr std::size_t max_parts = 4;
};

class FrameDamage {
 public:
  // Compares `data` with the frame given last time and keeps it for the next comparison.
  Damage compare(const ImDrawData& data, std::uint64_t textures_generation);
  // The next frame is drawn whole: the pixels kept of the last one are gone (the window was exposed,
  // the kept framebuffer was released).
  void forget() { known_ = false; }
  // Gives back the memory of the comparison's scratch copy (an idle window) and what the last
  // frame's lists hold beyond their triangles; the last frame stays known, so that the idle
  // window's next frame is still compared.
  void release();

 private:
  // A triangle as the comparison keeps it: a digest of its vertices, clip rectangle and texture,
  // and where it can touch the window (its bounds within the clip rectangle, display coordinates
  // widened to whole units; all zero when it touches nothing). A window of many letters holds tens
  // of thousands of triangles, kept from one frame to the next: 16 bytes each.
  struct Triangle {
    std::uint64_t key;
    std::int16_t x0, y0, x1, y1;
  };
  static_assert(sizeof(Triangle) == 16);
  using List = std::vector<Triangle>;

  // Bounds of where the triangles [begin, end) of `list` can touch, in display coordinates.
  static void cover(const List& list, std::size_t begin, std::size_t end, ImVec4& bounds);
  // Where the triangles that differ between two lists can touch, as runs of neighbouring
  // triangles, each run's bounds given to `add`.
  template <typename Add>
  static void differences(const List& before, const List& after, Add&& add);
  // Copies the frame's triangles into `next_`; false when a list draws through a callback.
  bool capture(const ImDrawData& data);

  std::vector<List> last_;
  std::vector<List> next_;
  ImVec2 display_pos_{};
  ImVec2 display_size_{};
  ImVec2 scale_{};
  std::uint64_t textures_ = 0;
  bool known_ = false;
};

// The scissor box, in framebuffer pixels with a top-left origin, that the OpenGL renderer makes of a
// command's clip rectangle (it rounds toward zero).
DamageRect scissor_box(const ImDrawData& data, const ImVec4& clip);
// Cuts every command's clip rectangle so that the renderer's scissor box becomes its box within
// `rect`: every pixel inside `rect` is drawn by the commands that draw it in a whole frame, and
// nothing outside it.
void clip_to_damage(ImDrawData& data, const DamageRect& rect);

// The frame's commands for drawing several parts in one pass of the renderer, which uploads the
// frame's vertices once and runs each command only over the triangles that reach into a part: each
// command comes once for each part it draws into, cut to that part as `clip_to_damage` cuts it, with
// those of its triangles whose bounds touch the part. A pass over one part per command costs the
// software renderer every vertex of every command the part cuts (a desk's working lights, 19 by 4
// pixels, cost the vertices of the whole campus), four times for four parts. Every pixel of a part
// comes out as that part's own pass draws it: a triangle left out covers none of its pixels.
class PartsPass {
 public:
  // Swaps the lists' commands and indices for the pass's; false (nothing changed) where two parts
  // overlap, whose common pixels one pass would draw twice, or a command draws through a callback.
  bool prepare(ImDrawData& data, const std::vector<DamageRect>& parts);
  // Gives the lists their own commands and indices back.
  void restore(ImDrawData& data);
  // Gives back the memory of the pass's copies.
  void release();

 private:
  // A deque: the toolkit's vectors copy themselves when a std::vector moves them.
  std::deque<ImVector<ImDrawCmd>> commands_;
  std::deque<ImVector<ImDrawIdx>> indices_;
  bool swapped_ = false;
};

}  // namespace gui
