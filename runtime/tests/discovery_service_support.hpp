#pragma once
// The loopback discovery service of the discovery tests (runtime/tests/discovery_service.py) as a
// real process over TLS with its own certificate authority, driven through its test endpoints.

#include <filesystem>
#include <stdexcept>
#include <string>
#include <tuple>

#include "base/http.hpp"
#include "base/json/json.hpp"
#include "base/process/process.hpp"
#include "file_test_support.hpp"
#include "script_server_support.hpp"

namespace discovery_test {

class DiscoveryServer {
 public:
  DiscoveryServer() : folder_("loomhall-discovery") {
    std::tie(child_, port_) = script_server::start("discovery_service.py", folder_.path(), {}, "the discovery service");
  }

  std::string address() const { return "https://127.0.0.1:" + port_ + "/"; }
  std::filesystem::path authority() const { return folder_.path() / "ca.pem"; }

  // POST /test/{what} with a JSON body; the answer's body.
  std::string test(const std::string& what, const std::string& json = "{}") const {
    base::http::Exchange exchange;
    exchange.request.url = address() + "test/" + what;
    exchange.request.trust_anchors = authority();
    exchange.request.no_proxy = true;
    exchange.method = json.empty() ? "GET" : "POST";
    if (!json.empty()) exchange.body = json;
    exchange.headers = {"Content-Type: application/json"};
    exchange.max_body = 16 << 20;
    auto answer = base::http::exchange(exchange);
    if (!answer || answer->status != 200) throw std::runtime_error("the discovery service's test endpoint failed");
    return answer->body;
  }
  void control(const std::string& json) const { test("control", json); }
  base::json::Value state() const { return base::json::parse(test("state", "")).value(); }

 private:
  file_test::TempDir folder_;
  base::process::Child child_;
  std::string port_;
};

}  // namespace discovery_test
