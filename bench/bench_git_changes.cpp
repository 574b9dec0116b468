// CPU cost of the Git changes view: reading 1 MiB of status records, parsing 1 MiB of diff into
// side-by-side rows, one frame of the side-by-side window over a 2 MiB diff once its rows are
// cached (budget: under 8 ms), and handing out a cached listing that holds a 2 MiB diff (a shared
// listing, no copy).

#include <benchmark/benchmark.h>

#include <imgui.h>
#include <imgui_internal.h>

#include "git_changes/git_changes.hpp"
#include "git_changes_view/git_changes_view.hpp"
#include "gui/headless.hpp"
#include "theme/palette.hpp"

namespace {

std::string status_output(std::size_t bytes) {
  std::string out;
  for (int i = 0; out.size() < bytes; ++i) {
    out += i % 7 == 0 ? "R  src/module/renamed_file_" : " M src/module/changed_file_";
    out += std::to_string(i) + ".cpp";
    out += '\0';
    if (i % 7 == 0) out += "src/module/old_file_" + std::to_string(i) + ".cpp" + '\0';
  }
  return out;
}

std::string diff_text(std::size_t bytes) {
  std::string out = "Working tree changes\ndiff --git a/big.cpp b/big.cpp\n--- a/big.cpp\n+++ b/big.cpp\n";
  for (int hunk = 0; out.size() < bytes; ++hunk) {
    out += "@@ -" + std::to_string(hunk * 10 + 1) + ",8 +" + std::to_string(hunk * 10 + 1) + ",9 @@ void f()\n";
    out += "   int context_line_before = compute(value, other_value);\n";
    out += "-  return old_function_name(argument_one, argument_two);\n";
    out += "-  // a removed comment line that is fairly long, as comments in real code are\n";
    out += "+  return new_function_name(argument_one, argument_two, argument_three);\n";
    out += "+  // an added comment line\n";
    out += "+  log(\"added\");\n";
    out += "   int context_line_after = 0;\n";
  }
  return out;
}

void BM_StatusParse1MiB(benchmark::State& state) {
  const std::string output = status_output(1 << 20);
  for (auto _ : state) {
    auto files = git_changes::parse_status(output);
    benchmark::DoNotOptimize(files);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * output.size()));
}
BENCHMARK(BM_StatusParse1MiB)->Unit(benchmark::kMillisecond);

void BM_DiffRows1MiB(benchmark::State& state) {
  const std::string text = diff_text(1 << 20);
  for (auto _ : state) {
    auto rows = git_changes_view::diff_rows(text);
    benchmark::DoNotOptimize(rows);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_DiffRows1MiB)->Unit(benchmark::kMillisecond);

// One frame of the window's content at 850 by 580, scrolled to the middle of a 2 MiB diff.
void BM_SideBySideFrame2MiB(benchmark::State& state) {
  gui::HeadlessHost host(1280, 800);
  theme::apply(host.context().imgui());
  const std::string text = diff_text(2 << 20);
  const auto draw = [&] {
    ImGui::SetNextWindowSize(ImVec2(850, 580));
    ImGui::Begin("diff");
    git_changes_view::side_by_side(1234, text);
    ImGui::End();
  };
  host.raw_frame(draw);
  for (ImGuiWindow* window : GImGui->Windows) {
    if (window->ParentWindow && std::string_view(window->ParentWindow->Name) == "diff") window->ScrollTarget.y = 400000;
  }
  for (int i = 0; i < 3; ++i) host.raw_frame(draw);
  for (auto _ : state) host.raw_frame(draw);
}
BENCHMARK(BM_SideBySideFrame2MiB)->Unit(benchmark::kMillisecond);

// The frame in which a refreshed 2 MiB text arrives: parsed afresh, then laid out where visible.
void BM_SideBySideNewText2MiB(benchmark::State& state) {
  gui::HeadlessHost host(1280, 800);
  theme::apply(host.context().imgui());
  const std::string texts[2] = {diff_text(2 << 20), diff_text(2 << 20) + "+one more line\n"};
  int which = 0;
  for (auto _ : state) {
    host.raw_frame([&] {
      ImGui::SetNextWindowSize(ImVec2(850, 580));
      ImGui::Begin("diff");
      git_changes_view::side_by_side(1234, texts[which]);
      ImGui::End();
    });
    which = 1 - which;
  }
}
BENCHMARK(BM_SideBySideNewText2MiB)->Unit(benchmark::kMillisecond);

void BM_CachedListing2MiB(benchmark::State& state) {
  git_change_types::Listing big;
  big.text = diff_text(2 << 20);
  git_changes::Cache cache([&](const std::string&, const std::optional<std::string>&) { return base::Result<git_change_types::Listing>(big); });
  while (cache.get("/w", "big.cpp")->loading) {}
  for (auto _ : state) {
    auto first = cache.get("/w", "big.cpp");
    benchmark::DoNotOptimize(first);
  }
}
BENCHMARK(BM_CachedListing2MiB)->Unit(benchmark::kNanosecond);

}  // namespace
