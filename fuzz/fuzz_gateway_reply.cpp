// Feeds arbitrary bytes to the reader of the gateway's reply envelope, and to the writer of the
// request envelope, and checks their promises: a reply that reads came from an object of exactly
// its three keys, its body read as a response writes back and reads again to the same value, and
// every refused status maps to an error that has a sentence; a request envelope written from any
// texts reads back as seven keys in order with the body and the token unchanged.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/json/json.hpp"
#include "workspace_signaling/exchange.hpp"
#include "workspace_signaling_client/envelope.hpp"
#include "workspace_signaling_client/messages.hpp"

namespace {

namespace ws = workspace_signaling;
namespace wsc = workspace_signaling_client;

void require(bool condition) {
  if (!condition) std::abort();
}

void check_reply(std::string_view text) {
  auto reply = wsc::read_reply(text);
  if (!reply) return;
  auto parsed = base::json::parse(text);
  require(parsed && parsed->is_object() && parsed->as_object().size() == 3);
  if (reply->status == 200) {
    auto response = ws::read_response(reply->body);
    if (!response) return;
    auto written = ws::write_response(*response);
    require(written.has_value());
    auto again = ws::read_response_text(*written);
    require(again && *again == *response);
    return;
  }
  const auto code = wsc::reply_error_code(reply->body);
  for (std::uint8_t kind = 0; kind <= static_cast<std::uint8_t>(ws::RequestKind::Close); ++kind) {
    const auto error = wsc::exchange_error(static_cast<ws::RequestKind>(kind), reply->status, code);
    require(!wsc::user_message(error).empty());
  }
}

void check_request_envelope(std::string_view text) {
  // The bytes are cut into the token, the body and the device at two chosen places.
  if (text.size() < 2) return;
  const std::size_t a = static_cast<unsigned char>(text[0]) % (text.size() - 1);
  const std::size_t b = a + static_cast<unsigned char>(text[1]) % (text.size() - 1 - a);
  const std::string_view rest = text.substr(2);
  const std::string_view token = rest.substr(0, std::min(a, rest.size()));
  const std::string_view body = rest.substr(token.size(), std::min(b - a, rest.size() - token.size()));
  const std::string_view device = rest.substr(token.size() + body.size());
  auto written = wsc::write_request_envelope({token, body, device, "nonce", "proof", a, b});
  if (!written) return;  // only for bytes that are not UTF-8
  auto parsed = base::json::parse(*written);
  require(parsed && parsed->is_object());
  const auto& object = parsed->as_object();
  require(object.size() == 7);
  const char* keys[] = {"authorization", "body", "device", "nonce", "proof", "request_id", "timestamp"};
  std::size_t i = 0;
  for (const auto& member : object) require(member.key() == keys[i++]);
  require(object.at("body").as_string() == body);
  require(object.at("authorization").as_string() == "Bearer " + std::string(token));
  require(object.at("timestamp").as_string() == std::to_string(b));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
  if (data[0] % 2 == 0) check_reply(text);
  else check_request_envelope(text);
  return 0;
}
