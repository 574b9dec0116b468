#pragma once
// Layout's measure on the window host's fonts and text layout.

#include "gui/fonts.hpp"
#include "structured_console/console.hpp"

namespace structured_console {

class HostMeasure final : public Measure {
 public:
  explicit HostMeasure(const gui::Fonts& fonts) : fonts_(fonts) {}
  float glyph_width(const BodyFont& font, char32_t glyph) override;
  LaidOut lay_out(std::string_view line, float width, const BodyFont& font, bool anywhere) override;
  std::uint64_t generation() const override { return fonts_.generation(); }

 private:
  const gui::Fonts& fonts_;
};

}  // namespace structured_console
