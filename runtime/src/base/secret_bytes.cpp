/*
 * Overwrites secrets before their memory is released, and compares them through
 * constant_time_equal.
 */
#include "base/secret_bytes.hpp"

#include <openssl/crypto.h>

#include "base/hash.hpp"

namespace base {

void wipe(void* data, std::size_t size) noexcept {
  if (data && size) OPENSSL_cleanse(data, size);
}

void wipe(std::string& text) noexcept {
  // Growing to the full capacity brings the spare bytes inside size(), so the next line may
  // overwrite them too.
  text.resize(text.capacity());
  wipe(text.data(), text.size());
  text.clear();
}

bool SecretText::operator==(const SecretText& other) const noexcept {
  return constant_time_equal(str(), other.str());
}

}  // namespace base
