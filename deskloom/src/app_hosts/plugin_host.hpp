#pragma once
// The application as the plugins part sees it: the settings and their writer, the structured
// agents that wait for answers or take a prompt, the status line and the frame's waker.

#include "plugin_tools/plugins_part.hpp"

namespace deskloom {

class Deskloom;

class ApplicationPluginHost final : public plugin_tools::PluginHost {
 public:
  explicit ApplicationPluginHost(Deskloom& app) : app_(app) {}

  const storage::Settings& settings() const override;
  base::Status commit(const std::function<base::Result<bool>(storage::Settings&)>& change,
                      plugin_tools::SaveRule rule) override;
  void finish_codex(const plugin_tools::CodexReply& reply, const base::Result<base::json::Value>& result) override;
  void finish_codex_text(const plugin_tools::CodexReply& reply, const base::Result<std::string>& result) override;
  void say(std::string line) override;
  void refuse(Request request, std::string line) override;
  void succeeded(Request request) override;
  std::function<void()> waker() const override;
  void repaint_after(double seconds) override;
  base::Status prompt_agent(std::optional<std::size_t> workspace, std::string_view agent_name,
                            const std::string& prompt) override;
  base::Result<std::string> hand_tab_request(const std::variant<std::size_t, structured::ProviderKind>& to,
                                             const std::string& request) override;
  void show_plugin_tab(std::size_t workspace, std::size_t entry) override;

 private:
  Deskloom& app_;
};

}  // namespace deskloom
