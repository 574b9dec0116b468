#include "layout_probe.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <set>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>

// The toolkit's own definitions, which the linker's --wrap names __real_*.
extern "C" {
bool __real__ZN5ImGui7ItemAddERK6ImRectjPS1_i(const ImRect& bb, ImGuiID id, const ImRect* nav_bb, ImGuiItemFlags extra);
void __real__ZN10ImDrawList7AddTextEPK6ImFontfRK6ImVec2jPKcS7_fPK6ImVec4(ImDrawList* list, const ImFont* font,
                                                                          float size, const ImVec2& pos, ImU32 col,
                                                                          const char* begin, const char* end,
                                                                          float wrap_width, const ImVec4* fine_clip);
void __real__ZN10ImDrawList7AddTextERK6ImVec2jPKcS4_(ImDrawList* list, const ImVec2& pos, ImU32 col, const char* begin,
                                                      const char* end);
}

namespace layout_probe {
namespace {

struct Recorder {
  Recording recording;
  std::unordered_map<const ImDrawList*, int> last_item;
  // The short AddText calls the long one; whether that call comes back through the wrapper
  // depends on the linker, so the outer call records and the inner one is skipped.
  int depth = 0;
  // The label of the widget being made, for the first item it adds.
  const char* pending_label = nullptr;
};

thread_local Recorder* recorder = nullptr;

void add_item(const ImRect& bb, ImGuiID id, ImGuiItemFlags extra) {
  ImGuiContext& g = *GImGui;
  ImGuiWindow* window = g.CurrentWindow;
  if (!window) return;
  Item item;
  item.window = window;
  item.id = id;
  item.rect = bb;
  item.clip = window->ClipRect;
  item.flags = g.LastItemData.InFlags | extra;
  if (const char* made = std::exchange(recorder->pending_label, nullptr)) {
    std::string label = made;
    if (const auto marks = label.find("##"); marks != std::string::npos && marks > 0) label.resize(marks);
    item.label = std::move(label);
  }
  recorder->last_item[window->DrawList] = static_cast<int>(recorder->recording.items.size());
  recorder->recording.items.push_back(std::move(item));
}

void add_text(ImDrawList* list, const ImFont* font, float size, const ImVec2& pos, ImU32 col, const char* begin,
              const char* end, float wrap_width, const ImVec4* fine_clip) {
  if ((col & IM_COL32_A_MASK) == 0 || !begin) return;
  if (!end) end = begin + std::strlen(begin);
  if (begin == end) return;
  if (!font) font = list->_Data->Font;
  if (size == 0) size = list->_Data->FontSize;
  if (!font) return;
  Text text;
  text.list = list;
  text.text.assign(begin, end);
  // What shows: a row's trailing spaces take room but draw nothing.
  const char* shown_end = end;
  while (shown_end > begin && (shown_end[-1] == ' ' || shown_end[-1] == '\n')) --shown_end;
  const ImVec2 extent = font->CalcTextSizeA(size, FLT_MAX, wrap_width, begin, shown_end);
  text.rect = ImRect(pos, ImVec2(pos.x + extent.x, pos.y + extent.y));
  const ImVec4& c = list->_CmdHeader.ClipRect;
  text.clip = ImRect(c.x, c.y, c.z, c.w);
  if (fine_clip) text.clip.ClipWithFull(ImRect(fine_clip->x, fine_clip->y, fine_clip->z, fine_clip->w));
  if (auto last = recorder->last_item.find(list); last != recorder->last_item.end()) {
    text.item = last->second;
    Item& owner = recorder->recording.items[static_cast<std::size_t>(last->second)];
    if (owner.rect.Contains(text.rect.GetCenter()) || owner.rect.Contains(text.rect.Min)) {
      if (owner.label.empty()) owner.label = text.text;
      owner.label_drawn = true;
    }
  }
  recorder->recording.texts.push_back(std::move(text));
}

}  // namespace

void start() {
  delete recorder;
  recorder = new Recorder();
}

Recording stop() {
  Recording out;
  if (recorder) out = std::move(recorder->recording);
  delete recorder;
  recorder = nullptr;
  return out;
}


namespace {

enum class Layer { Panel, Dialog, Menu, Hover };

Layer layer_of(const ImGuiWindow* root) {
  const ImGuiWindowFlags flags = root->Flags;
  if (flags & ImGuiWindowFlags_Tooltip) return Layer::Hover;
  if (flags & ImGuiWindowFlags_Modal) return Layer::Dialog;
  if (flags & (ImGuiWindowFlags_Popup | ImGuiWindowFlags_ChildMenu)) return Layer::Menu;
  if ((flags & ImGuiWindowFlags_NoTitleBar) && (flags & ImGuiWindowFlags_NoMove)) return Layer::Panel;
  return Layer::Dialog;
}

bool shown(const ImGuiWindow* window) {
  return window && window->Active && !window->Hidden && !window->SkipItems;
}

// A window's name as a reader knows it: its title, or its identifier without the marks.
std::string window_name(const ImGuiWindow* window) {
  std::string name = window->Name;
  if (const auto hidden = name.find("###"); hidden != std::string::npos) name.resize(hidden);
  if (const auto slash = name.find('/'); slash != std::string::npos && name.starts_with("##")) {
    name = name.substr(0, slash);
  }
  while (name.starts_with("#")) name.erase(0, 1);
  if (const auto id = name.find("##"); id != std::string::npos) name.resize(id);
  return name.empty() ? "an unnamed window" : name;
}

std::string quoted(std::string text) {
  if (const auto id = text.find("##"); id != std::string::npos && id > 0) text.resize(id);
  if (text.size() > 60) {
    std::size_t cut = 57;
    while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
    text = text.substr(0, cut) + "...";
  }
  for (char& c : text) {
    if (c == '\n' || c == '\t') c = ' ';
  }
  return "\"" + text + "\"";
}

bool contains(const ImRect& outer, const ImRect& inner, float tolerance) {
  return inner.Min.x >= outer.Min.x - tolerance && inner.Min.y >= outer.Min.y - tolerance &&
         inner.Max.x <= outer.Max.x + tolerance && inner.Max.y <= outer.Max.y + tolerance;
}

ImRect intersection(ImRect a, const ImRect& b) {
  a.ClipWithFull(b);
  return a;
}

bool meet(const ImRect& a, const ImRect& b, float tolerance) {
  const ImRect both = intersection(a, b);
  return both.GetWidth() > tolerance && both.GetHeight() > tolerance;
}

enum Side { Left, Right, Top, Bottom };
constexpr const char* side_words[] = {"left", "right", "top", "bottom"};

// Whether a window's bar along `sideways` (its bottom edge) or its right edge lies where the
// window shows: a child whose bottom its parent clips scrolls without a bar anyone can see.
bool bar_shows(const ImGuiWindow* w, bool sideways, float tolerance) {
  const ImRect& shown = w->OuterRectClipped;
  const ImRect& inner = w->InnerRect;
  return sideways ? inner.Max.y <= shown.Max.y + tolerance && inner.Max.y > shown.Min.y + tolerance
                  : inner.Max.x <= shown.Max.x + tolerance && inner.Max.x > shown.Min.x + tolerance;
}

// How the user can scroll `d` pixels towards `side`: through a window of the chain whose edge is
// the clip's, a window that scrolls that way by a bar it shows, or for height by the wheel too.
// A window that only the wheel moves sideways (Shift and the wheel), with no bar to say so, hides
// what lies past its edge as surely as one that does not scroll.
enum class Reach { Never, SidewaysWithoutBar, Scrolls };

Reach reach(Side side, float d, const ImRect& full, const ImRect& clip, const ImGuiWindow* window, float tolerance) {
  Reach found = Reach::Never;
  // A part that scrolls inside another that scrolls (a request's open details) is reached by the
  // two scrolls together.
  float gathered = 0;
  for (const ImGuiWindow* w = window; w;
       w = (w->Flags & ImGuiWindowFlags_ChildWindow) && !(w->Flags & ImGuiWindowFlags_Popup) ? w->ParentWindow
                                                                                             : nullptr) {
    // A clip narrowed further (a card's own) that lies wholly past the window's edge comes out
    // empty beyond that edge: it is the window's edge that hides it.
    const ImRect& inner = w->InnerClipRect;
    const bool edge = side == Left    ? clip.Min.x <= inner.Min.x + tolerance
                      : side == Right ? clip.Max.x >= inner.Max.x - tolerance
                      : side == Top   ? clip.Min.y <= inner.Min.y + tolerance
                                      : clip.Max.y >= inner.Max.y - tolerance;
    if (!edge) continue;
    const bool sideways = side == Left || side == Right;
    // A window without a scroll bar shows no way to what lies past its edge, even where the
    // wheel would move it.
    const bool scrolls = !(w->Flags & ImGuiWindowFlags_NoScrollbar) &&
                         (!sideways || ((w->Flags & ImGuiWindowFlags_HorizontalScrollbar) && bar_shows(w, true, tolerance)));
    const bool wheels = sideways && !(w->Flags & ImGuiWindowFlags_NoScrollWithMouse) &&
                        !(w->Flags & ImGuiWindowFlags_NoMouseInputs);
    const float room = side == Left    ? w->Scroll.x
                       : side == Right ? w->ScrollMax.x - w->Scroll.x
                       : side == Top   ? w->Scroll.y
                                       : w->ScrollMax.y - w->Scroll.y;
    // A window shorter (or narrower) than the thing scrolls past it without ever showing it whole.
    // (A line of it, for what is taller than any window: a long message reads as it scrolls.)
    constexpr float line = 20.0f;
    const bool room_to_show = sideways ? inner.GetWidth() >= std::min(full.GetWidth(), line) - tolerance
                                       : inner.GetHeight() >= std::min(full.GetHeight(), line) - tolerance;
    if (scrolls && !sideways) gathered += room;
    if ((room >= d - tolerance || (scrolls && !sideways && gathered >= d - tolerance)) && room_to_show) {
      if (scrolls) return Reach::Scrolls;
      if (wheels) found = Reach::SidewaysWithoutBar;
    }
  }
  return found;
}

struct Hidden {
  std::vector<Side> sides;
  bool by_sideways_wheel = false;  // the first side is reached only by a sideways scroll without a bar
};

// The sides past which part of `full` lies hidden for good, empty when all of it can be seen.
Hidden hidden_sides(const ImRect& full, const ImRect& clip, const ImGuiWindow* window, float tolerance,
                    const Rules& rules) {
  Hidden hidden;
  std::vector<Side>& sides = hidden.sides;
  for (const ImGuiWindow* w = window; w && !rules.pannable.empty(); w = w->ParentWindow) {
    for (const std::string& part : rules.pannable) {
      if (std::string_view(w->Name).find(part) != std::string_view::npos) return hidden;
    }
  }
  const float over[] = {clip.Min.x - full.Min.x, full.Max.x - clip.Max.x, clip.Min.y - full.Min.y,
                        full.Max.y - clip.Max.y};
  // Shown whole without scrolling where any part of it shows; what shows nothing at all may still
  // be scrolled to.
  bool hold_whole = false;
  for (const ImGuiWindow* w = window; w && !hold_whole; w = w->ParentWindow) {
    const std::string_view name(w->Name);
    // A part that scrolls in its own place inside such a window (a request's open details)
    // reaches what it holds with its own scroll.
    const std::string_view own = name.substr(name.rfind('/') + 1);
    const bool listed = std::any_of(rules.unscrolled.begin(), rules.unscrolled.end(),
                                    [&](const std::string& part) { return own.find(part) != std::string_view::npos; });
    if (w == window && !listed && (w->Flags & ImGuiWindowFlags_ChildWindow) && w->ScrollMax.y > 0) break;
    for (const std::string& part : rules.unscrolled) {
      hold_whole = hold_whole || name.find(part) != std::string_view::npos;
    }
  }
  const ImRect seen = intersection(full, clip);
  if (hold_whole && seen.GetWidth() > 0 && seen.GetHeight() > 0) {
    for (int side = Left; side <= Bottom; ++side) {
      if (over[side] > tolerance) sides.push_back(static_cast<Side>(side));
    }
    return hidden;
  }
  for (int side = Left; side <= Bottom; ++side) {
    if (over[side] <= tolerance) continue;
    const Reach way = reach(static_cast<Side>(side), over[side], full, clip, window, tolerance);
    if (way == Reach::Scrolls) continue;
    if (sides.empty()) hidden.by_sideways_wheel = way == Reach::SidewaysWithoutBar;
    sides.push_back(static_cast<Side>(side));
  }
  return hidden;
}

// How a finding says where the thing is lost.
std::string lost(const Hidden& hidden, bool whole, const std::string& otherwise) {
  return std::string(whole ? " is hidden past its " : " is cut at its ") + side_words[hidden.sides.front()] + " edge" +
         (hidden.by_sideways_wheel ? ", reached only by a sideways scroll that shows no bar" : otherwise);
}

struct Box {
  ImRect full, seen;
  const ImGuiWindow* window = nullptr;
  const ImGuiWindow* layer = nullptr;  // the root window, or none for the side-by-side panels
  std::string name;
  bool control = false;
  bool labelled = false;
  int item = -1;  // the item it is (a control) or was drawn after (a text)
  ImVec2 at;
};

}  // namespace

bool is_panel(const ImGuiWindow* root) { return layer_of(root) == Layer::Panel; }

std::string describe(const Recording& recording) {
  ImGuiContext& g = *GImGui;
  std::unordered_map<const ImDrawList*, const ImGuiWindow*> window_of;
  for (const ImGuiWindow* window : g.Windows) window_of[window->DrawList] = window;
  std::string out;
  char line[512];
  const auto rect = [](const ImRect& r) {
    char text[96];
    std::snprintf(text, sizeof text, "%.0f,%.0f-%.0f,%.0f", r.Min.x, r.Min.y, r.Max.x, r.Max.y);
    return std::string(text);
  };
  for (const Item& item : recording.items) {
    if (!shown(item.window)) continue;
    std::snprintf(line, sizeof line, "item %08x %s in %s clip %s: %s\n", item.id, rect(item.rect).c_str(),
                  item.window->Name, rect(item.clip).c_str(), item.label.c_str());
    out += line;
  }
  for (const Text& text : recording.texts) {
    const auto owner = window_of.find(text.list);
    if (owner == window_of.end() || !shown(owner->second)) continue;
    std::snprintf(line, sizeof line, "text %s in %s clip %s after %d: %s\n", rect(text.rect).c_str(),
                  owner->second->Name, rect(text.clip).c_str(), text.item, text.text.c_str());
    out += line;
  }
  for (const ImGuiWindow* window : g.Windows) {
    if (!shown(window)) continue;
    std::snprintf(line, sizeof line, "window %s %s inner clip %s scroll %.0f,%.0f of %.0f,%.0f flags %x\n",
                  window->Name, rect(window->Rect()).c_str(), rect(window->InnerClipRect).c_str(), window->Scroll.x,
                  window->Scroll.y, window->ScrollMax.x, window->ScrollMax.y, window->Flags);
    out += line;
  }
  return out;
}

std::vector<std::string> faults(const Recording& recording, const Rules& rules) {
  ImGuiContext& g = *GImGui;
  const float tol = rules.tolerance;
  std::vector<std::string> found;
  std::set<std::string> said;
  const auto say = [&](std::string sentence) {
    if (said.insert(sentence).second) found.push_back(std::move(sentence));
  };
  std::unordered_map<const ImDrawList*, const ImGuiWindow*> window_of;
  std::unordered_set<ImGuiID> child_windows;
  for (const ImGuiWindow* window : g.Windows) {
    window_of[window->DrawList] = window;
    if (window->ChildId) child_windows.insert(window->ChildId);
  }

  std::vector<Box> boxes;
  std::unordered_set<int> cut_controls;
  for (std::size_t i = 0; i < recording.items.size(); ++i) {
    const Item& item = recording.items[i];
    if (item.id == 0 || child_windows.contains(item.id) || !shown(item.window)) continue;
    if (item.rect.GetWidth() <= 0 || item.rect.GetHeight() <= 0) continue;
    Box box;
    box.full = item.rect;
    box.seen = intersection(item.rect, item.clip);
    box.window = item.window;
    box.layer = is_panel(item.window->RootWindow) ? nullptr : item.window->RootWindow;
    char at[64];
    std::snprintf(at, sizeof at, "a control at %.0f,%.0f", item.rect.Min.x, item.rect.Min.y);
    box.name = item.label.empty() ? std::string(at) : quoted(item.label);
    box.control = true;
    box.labelled = item.label_drawn;
    box.item = static_cast<int>(i);
    box.at = item.rect.Min;
    Hidden hidden = hidden_sides(item.rect, item.clip, item.window, tol, rules);
    const auto listed = [&](const std::vector<std::string>& labels) {
      return std::find(labels.begin(), labels.end(), item.label) != labels.end();
    };
    const bool in_view = listed(rules.kept_in_view);
    const bool out_of_sight = box.seen.GetWidth() <= 0 || box.seen.GetHeight() <= 0;
    if (in_view || (listed(rules.kept_whole) && !out_of_sight)) {
      const float over[] = {item.clip.Min.x - item.rect.Min.x, item.rect.Max.x - item.clip.Max.x,
                            item.clip.Min.y - item.rect.Min.y, item.rect.Max.y - item.clip.Max.y};
      std::vector<Side> sides;
      for (int side = Left; side <= Bottom; ++side) {
        if (over[side] > tol) sides.push_back(static_cast<Side>(side));
      }
      if (!sides.empty()) {
        cut_controls.insert(static_cast<int>(i));
        say(box.name + " in " + window_name(item.window->RootWindow) +
            (out_of_sight ? " is out of view past its " : " is cut at its ") + side_words[sides.front()] + " edge" +
            (in_view ? ", where it should stay in view" : ", where it should show whole or not at all"));
        boxes.push_back(std::move(box));
        continue;
      }
    }
    // A row that spans its window (a header, a selectable) reaches past the clip on purpose, to
    // the window's edges and no further; a check box whose label runs on past the edge spans
    // nothing.
    const ImRect& edges = item.window->InnerRect;
    if (item.rect.Min.x <= item.clip.Min.x + tol && item.rect.Max.x >= item.clip.Max.x - tol &&
        item.rect.Min.x >= edges.Min.x - tol && item.rect.Max.x <= edges.Max.x + tol) {
      if (!hidden.sides.empty() && (hidden.sides.front() == Left || hidden.sides.front() == Right)) {
        hidden.by_sideways_wheel = false;
      }
      std::erase_if(hidden.sides, [](Side side) { return side == Left || side == Right; });
    }
    if (!hidden.sides.empty()) {
      cut_controls.insert(static_cast<int>(i));
      const bool whole = box.seen.GetWidth() <= 0 || box.seen.GetHeight() <= 0;
      say(box.name + " in " + window_name(item.window->RootWindow) +
          lost(hidden, whole, ", where its window cannot scroll"));
    }
    boxes.push_back(std::move(box));
  }
  for (const Text& text : recording.texts) {
    const auto owner = window_of.find(text.list);
    if (owner == window_of.end() || !shown(owner->second)) continue;
    const ImGuiWindow* window = owner->second;
    const Item* item = text.item >= 0 ? &recording.items[static_cast<std::size_t>(text.item)] : nullptr;
    // A field scrolls its own text, which it draws clipped to itself.
    if (item && (item->flags & ImGuiItemFlags_Inputable) &&
        (item->rect.Contains(text.rect.GetCenter()) || contains(item->rect, text.clip, tol)))
      continue;
    bool blank = true;
    for (char c : text.text) blank = blank && (c == ' ' || c == '\n' || c == '\t');
    if (blank) continue;
    Box box;
    box.full = text.rect;
    box.seen = intersection(text.rect, text.clip);
    box.window = window;
    box.layer = is_panel(window->RootWindow) ? nullptr : window->RootWindow;
    box.name = quoted(text.text);
    box.item = text.item;
    box.at = text.rect.Min;
    const Hidden hidden = hidden_sides(text.rect, text.clip, window, tol, rules);
    // A label cut with its control is said once, of the control.
    if (!hidden.sides.empty() && !cut_controls.contains(text.item)) {
      const bool whole = box.seen.GetWidth() <= 0 || box.seen.GetHeight() <= 0;
      say("the text " + box.name + " in " + window_name(window->RootWindow) +
          lost(hidden, whole,
               item && item->id != 0 && text.clip.GetWidth() <= item->rect.GetWidth() + tol
                   ? ", wider than its control"
                   : ", where its window cannot scroll"));
    }
    boxes.push_back(std::move(box));
  }

  // A card or row on screen shows its content, or the part of it that fits: an area that takes the
  // pointer as large as a row, with no text or labelled control of its window where it shows, is
  // drawn empty. An icon, a grip, a splitter or a window's edge is smaller than any row; a field
  // shows what is typed, none when nothing is; an area that spans its window and is taller than a
  // row is a pane (a terminal, a transcript), blank until something is written there.
  const auto in_pannable = [&](const ImGuiWindow* window) {
    for (const ImGuiWindow* w = window; w; w = w->ParentWindow) {
      for (const std::string& part : rules.pannable) {
        if (std::string_view(w->Name).find(part) != std::string_view::npos) return true;
      }
    }
    return false;
  };
  for (const Box& box : boxes) {
    if (!box.control || box.labelled || box.seen.GetWidth() < rules.least_row.x ||
        box.seen.GetHeight() < rules.least_row.y || in_pannable(box.window)) {
      continue;
    }
    const Item& item = recording.items[static_cast<std::size_t>(box.item)];
    constexpr float row_height = 48, card_height = 160;
    const bool spans = box.full.GetWidth() >= item.clip.GetWidth() - tol;
    if ((item.flags & ImGuiItemFlags_Inputable) || box.full.GetHeight() > (spans ? row_height : card_height)) continue;
    const bool content = std::any_of(boxes.begin(), boxes.end(), [&](const Box& other) {
      return &other != &box && other.window->RootWindow == box.window->RootWindow && (!other.control || other.labelled) &&
             meet(box.seen, other.seen, tol);
    });
    if (!content) say(box.name + " in " + window_name(box.window->RootWindow) + " is drawn with none of its content");
  }

  for (std::size_t a = 0; a < boxes.size(); ++a) {
    for (std::size_t b = a + 1; b < boxes.size(); ++b) {
      const Box& x = boxes[a];
      const Box& y = boxes[b];
      if (x.layer != y.layer || !meet(x.seen, y.seen, tol)) continue;
      // A control that shows no label of its own is an area that senses the pointer (a grip, a
      // window edge, a desk, the microphone inside a field): laid under or over others on purpose.
      if ((x.control && !x.labelled) || (y.control && !y.labelled)) continue;
      const std::string where = window_name((x.layer ? x.layer : x.window->RootWindow));
      if (x.control && y.control) {
        if (contains(x.full, y.full, tol) || contains(y.full, x.full, tol)) continue;
        say(x.name + " and " + y.name + " overlap in " + where);
      } else if (!x.control && !y.control) {
        if (x.name == y.name && std::abs(x.at.x - y.at.x) < 3 && std::abs(x.at.y - y.at.y) < 3) continue;
        say("the texts " + x.name + " and " + y.name + " overlap in " + where);
      } else {
        const Box& control = x.control ? x : y;
        const Box& text = x.control ? y : x;
        if (text.item == control.item || contains(control.full, text.full, tol)) continue;
        say("the text " + text.name + " runs over " + control.name + " in " + where);
      }
    }
  }

  // A window laid over another part of its own panel takes the pointer there, in the order the
  // toolkit looks for it (the frame's windows from front to back): what lies under it cannot be
  // pointed at. What a window draws inside a child of its own (a field's hint) is that child's.
  std::vector<const ImGuiWindow*> pointed;
  for (const ImGuiWindow* window : g.Windows) {
    if (shown(window) && !(window->Flags & ImGuiWindowFlags_NoMouseInputs)) pointed.push_back(window);
  }
  const auto within = [](const ImGuiWindow* window, const ImGuiWindow* ancestor) {
    for (const ImGuiWindow* w = window; w; w = w->ParentWindow) {
      if (w == ancestor) return true;
      if (!(w->Flags & ImGuiWindowFlags_ChildWindow) || (w->Flags & ImGuiWindowFlags_Popup)) break;
    }
    return false;
  };
  for (const Box& box : boxes) {
    if (box.layer || (box.control && !box.labelled)) continue;
    const auto own = std::find(pointed.begin(), pointed.end(), box.window);
    if (own == pointed.end()) continue;
    for (auto above = own + 1; above != pointed.end(); ++above) {
      const ImGuiWindow* over = *above;
      if (over->RootWindow != box.window->RootWindow || within(box.window, over)) continue;
      if (!meet(box.seen, over->OuterRectClipped, tol)) continue;
      if (within(over, box.window) && contains(over->OuterRectClipped, box.full, tol)) continue;
      char at[64];
      std::snprintf(at, sizeof at, "the window at %.0f,%.0f", over->Pos.x, over->Pos.y);
      say((box.control ? box.name : "the text " + box.name) + " in " + window_name(box.window->RootWindow) +
          " lies under " + at + ", which takes the pointer there");
      break;
    }
  }

  const ImVec2 display = g.IO.DisplaySize;
  const ImGuiWindow* pointer_in = g.HoveredWindow ? g.HoveredWindow->RootWindow : nullptr;
  for (const ImGuiWindow* window : g.Windows) {
    if (!shown(window) || window->RootWindow != window) continue;
    const Layer layer = layer_of(window);
    if (layer == Layer::Panel) continue;
    const ImRect rect = window->Rect();
    const ImRect area(0, layer == Layer::Dialog ? rules.title_bar_height : 0, display.x, display.y);
    if (!contains(area, rect, tol)) {
      say(std::string(layer == Layer::Dialog ? "the dialog " : layer == Layer::Menu ? "the menu " : "the hover ") +
          quoted(window_name(window)) + " lies outside the work area");
    }
    if (layer != Layer::Hover) continue;
    // A hover is named by what it says.
    std::string hover = quoted(window_name(window));
    for (const Box& box : boxes) {
      if (box.layer == window && !box.control) {
        hover = box.name;
        break;
      }
    }
    for (const Box& box : boxes) {
      if (!box.layer || box.layer == pointer_in || layer_of(box.layer) == Layer::Hover) continue;
      if (meet(rect, box.seen, tol)) say("the hover " + hover + " covers " + box.name + " of " + window_name(box.layer));
    }
  }
  return found;
}

std::optional<ImU32> fill_under(const ImDrawList* list, ImVec2 point) {
  const ImVec2 white = list->_Data->TexUvWhitePixel;
  std::optional<ImU32> found;
  for (const ImDrawCmd& command : list->CmdBuffer) {
    for (unsigned i = 0; i + 2 < command.ElemCount; i += 3) {
      const ImDrawVert* v[3];
      bool solid = true;
      for (unsigned k = 0; k < 3; ++k) {
        v[k] = &list->VtxBuffer[list->IdxBuffer[command.IdxOffset + i + k] + command.VtxOffset];
        solid = solid && v[k]->uv.x == white.x && v[k]->uv.y == white.y;
      }
      if (!solid || (v[0]->col >> IM_COL32_A_SHIFT) != 255) continue;
      const auto side = [&](const ImVec2& a, const ImVec2& b) {
        return (b.x - a.x) * (point.y - a.y) - (b.y - a.y) * (point.x - a.x);
      };
      const float d0 = side(v[0]->pos, v[1]->pos), d1 = side(v[1]->pos, v[2]->pos), d2 = side(v[2]->pos, v[0]->pos);
      if ((d0 >= 0 && d1 >= 0 && d2 >= 0) || (d0 <= 0 && d1 <= 0 && d2 <= 0)) found = v[0]->col;
    }
  }
  return found;
}

}  // namespace layout_probe

extern "C" {

bool __wrap__ZN5ImGui7ItemAddERK6ImRectjPS1_i(const ImRect& bb, ImGuiID id, const ImRect* nav_bb,
                                              ImGuiItemFlags extra) {
  const bool shown = __real__ZN5ImGui7ItemAddERK6ImRectjPS1_i(bb, id, nav_bb, extra);
  if (layout_probe::recorder) layout_probe::add_item(bb, id, extra);
  return shown;
}

void __wrap__ZN10ImDrawList7AddTextEPK6ImFontfRK6ImVec2jPKcS7_fPK6ImVec4(ImDrawList* list, const ImFont* font,
                                                                          float size, const ImVec2& pos, ImU32 col,
                                                                          const char* begin, const char* end,
                                                                          float wrap_width, const ImVec4* fine_clip) {
  if (layout_probe::recorder && layout_probe::recorder->depth == 0) {
    layout_probe::add_text(list, font, size, pos, col, begin, end, wrap_width, fine_clip);
  }
  __real__ZN10ImDrawList7AddTextEPK6ImFontfRK6ImVec2jPKcS7_fPK6ImVec4(list, font, size, pos, col, begin, end,
                                                                      wrap_width, fine_clip);
}

void __wrap__ZN10ImDrawList7AddTextERK6ImVec2jPKcS4_(ImDrawList* list, const ImVec2& pos, ImU32 col, const char* begin,
                                                      const char* end) {
  layout_probe::Recorder* r = layout_probe::recorder;
  if (r && r->depth == 0) layout_probe::add_text(list, nullptr, 0, pos, col, begin, end, 0, nullptr);
  if (r) ++r->depth;
  __real__ZN10ImDrawList7AddTextERK6ImVec2jPKcS4_(list, pos, col, begin, end);
  if (r) --r->depth;
}

// The labelled widgets: each names the item it adds.
#define LABELLED(ret, mangled, params, args)                                 \
  ret __real_##mangled params;                                               \
  ret __wrap_##mangled params {                                              \
    if (layout_probe::recorder) layout_probe::recorder->pending_label = label; \
    return __real_##mangled args;                                            \
  }

LABELLED(bool, _ZN5ImGui6ButtonEPKcRK6ImVec2, (const char* label, const ImVec2& size), (label, size))
LABELLED(bool, _ZN5ImGui11SmallButtonEPKc, (const char* label), (label))
LABELLED(bool, _ZN5ImGui15InvisibleButtonEPKcRK6ImVec2i, (const char* label, const ImVec2& size, int flags),
         (label, size, flags))
LABELLED(bool, _ZN5ImGui10SelectableEPKcbiRK6ImVec2,
         (const char* label, bool selected, int flags, const ImVec2& size), (label, selected, flags, size))
LABELLED(bool, _ZN5ImGui10SelectableEPKcPbiRK6ImVec2,
         (const char* label, bool* selected, int flags, const ImVec2& size), (label, selected, flags, size))
LABELLED(bool, _ZN5ImGui8CheckboxEPKcPb, (const char* label, bool* value), (label, value))
LABELLED(bool, _ZN5ImGui11RadioButtonEPKcb, (const char* label, bool active), (label, active))
LABELLED(bool, _ZN5ImGui10BeginComboEPKcS1_i, (const char* label, const char* preview, int flags),
         (label, preview, flags))
LABELLED(bool, _ZN5ImGui9InputTextEPKcPcmiPFiP26ImGuiInputTextCallbackDataEPv,
         (const char* label, char* buf, size_t size, int flags, ImGuiInputTextCallback callback, void* data),
         (label, buf, size, flags, callback, data))
LABELLED(bool, _ZN5ImGui17InputTextWithHintEPKcS1_PcmiPFiP26ImGuiInputTextCallbackDataEPv,
         (const char* label, const char* hint, char* buf, size_t size, int flags, ImGuiInputTextCallback callback,
          void* data),
         (label, hint, buf, size, flags, callback, data))
LABELLED(bool, _ZN5ImGui18InputTextMultilineEPKcPcmRK6ImVec2iPFiP26ImGuiInputTextCallbackDataEPv,
         (const char* label, char* buf, size_t size, const ImVec2& box, int flags, ImGuiInputTextCallback callback,
          void* data),
         (label, buf, size, box, flags, callback, data))
LABELLED(bool, _ZN5ImGui9BeginMenuEPKcb, (const char* label, bool enabled), (label, enabled))
LABELLED(bool, _ZN5ImGui8MenuItemEPKcS1_bb, (const char* label, const char* shortcut, bool selected, bool enabled),
         (label, shortcut, selected, enabled))

#undef LABELLED
}
