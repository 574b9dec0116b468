#pragma once
// What the transcript view, its painter and the composer share: the colours of the look,
// widget identities salted with the console's number, and the copy owner.

#include <cstdint>
#include <string>

#include <imgui.h>
#include <imgui_internal.h>

#include "theme/palette.hpp"

namespace structured_console::view {

inline constexpr theme::Color kGround = theme::rgb(0x080809);
inline constexpr theme::Color kWell = theme::rgb(0x060607);
inline constexpr theme::Color kPrimaryText = theme::rgb(0xF4F4F5);
inline constexpr theme::Color kSecondaryText = theme::rgb(0xA7A7B1);
inline constexpr theme::Color kMuted = theme::rgb(0xA0A0AA);
inline constexpr theme::Color kLink = theme::rgb(0x00EDFF);
inline constexpr theme::Color kSelection{76, 35, 107, 107};
inline constexpr theme::Color kUserBubble = theme::rgb(0x2B2B2F);
inline constexpr theme::Color kToolFrame = theme::rgb(0x404046);
inline constexpr theme::Color kCopyHover = theme::rgb(0x26262B);
inline constexpr theme::Color kPink = theme::rgb(0xFF4AC4);
inline constexpr theme::Color kViolet = theme::rgb(0xB653FF);
inline constexpr theme::Color kCyan = theme::rgb(0x00EDFF);
inline constexpr theme::Color kGreen = theme::rgb(0x00F5A0);
inline constexpr theme::Color kAmber = theme::rgb(0xFFB20A);
inline constexpr theme::Color kRose = theme::rgb(0xFF6A8A);

// The scope all widget ids of one console live under, whatever window draws them.
inline ImGuiID console_scope(std::uint64_t console_id) {
  return ImHashData(&console_id, sizeof console_id, ImHashStr("structured-console"));
}
// The composer field's id: the transcript looks its text selection up by it.
inline constexpr const char* kComposerLabel = "##structured-composer";
inline ImGuiID composer_id(std::uint64_t console_id) { return ImHashStr(kComposerLabel, 0, console_scope(console_id)); }

// The console that started the latest selection; only it answers Ctrl+C.
inline constexpr std::uint32_t kCopyOwnerKey = 0x5C0C0A11;

}  // namespace structured_console::view
