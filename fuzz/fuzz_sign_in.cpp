// Feeds arbitrary bytes to the sign-in's readers of outside input: the browser's redirect (the
// callback query, its percent-decoding and a pending authorization's judgement of the whole
// address), the request head at the loopback listener, and the identity service's token and
// error bodies. None may crash, and what they accept must keep their promises.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/hash.hpp"
#include "base/text.hpp"
#include "product_login/product_auth.hpp"
#include "product_login/product_auth_callback.hpp"
#include "product_login/product_auth_native.hpp"
#include "product_login/product_auth_native_transport.hpp"

namespace {

using namespace product_login;

void require(bool condition) {
  if (!condition) std::abort();
}

class CountingEntropy final : public SecureEntropy {
 public:
  bool fill(std::span<std::uint8_t> buffer) override {
    for (auto& byte : buffer) byte = next_++;
    return true;
  }

 private:
  std::uint8_t next_ = 0;
};

class Sha256Digest final : public PkceS256 {
 public:
  std::optional<std::array<std::uint8_t, 32>> digest(std::string_view bytes) override { return base::sha256(bytes); }
};

void callback(std::string_view input) {
  if (auto decoded = percent_decode(input)) require(base::text::is_valid_utf8(*decoded));
  if (auto query = parse_callback_query(input)) {
    require(!query->state.empty());
    require(query->code.has_value() != query->error.has_value());
    if (query->code) require(query->code->size() >= 1 && query->code->size() <= 2048);
  }
  CountingEntropy entropy;
  Sha256Digest digest;
  auto began = PendingAuthorization::begin("https://id.example/oauth/authorize", "verlith", "development",
                                           {"identity.basic"}, "http://127.0.0.1:4711/oauth/callback", 1000, entropy,
                                           digest);
  require(began.has_value());
  const std::string url = "http://127.0.0.1:4711/oauth/callback?" + std::string(input);
  auto accepted = began->pending.accept(url, 1000);
  // The state is 43 random characters that the input cannot know, except by carrying them.
  if (accepted) require(input.find(began->state.str()) != std::string_view::npos);
  require(!began->pending.accept(url, 1000).has_value());
}

void head(std::string_view input) {
  const CallbackHead verdict = judge_callback_head(input, 4711);
  require(verdict.status == 0 || verdict.status == 400 || verdict.status == 404);
  if (verdict.status == 0) require(!verdict.query.empty() && verdict.query.find('?') == std::string::npos);
}

void tokens(std::string_view input) {
  if (auto response = read_token_response(input)) {
    require(!response->scopes.empty());
    for (const std::string& scope : response->scopes) require(!scope.empty());
  }
  for (long status : {200L, 400L, 401L, 429L, 500L}) {
    const OAuthFailure failure = classify_refusal(status, input);
    if (status == 429 || status >= 500 || status < 400) require(failure == OAuthFailure::Unavailable);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view input(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 3) {
    case 0: callback(input); break;
    case 1: head(input); break;
    default: tokens(input); break;
  }
  return 0;
}
