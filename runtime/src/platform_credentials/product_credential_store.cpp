/*
 * Turns a product credential into the JSON bytes a vault stores and back again, builds the vault
 * key from a session locator, and maps vault errors to store errors. Writing copies the credential
 * into a local record, serialises that into a buffer reserved beforehand, copies the text into the
 * payload and wipes the buffer. Reading accepts an object or a positional array and passes both
 * through the same record type, whose destructor wipes its tokens. No state is kept between calls.
 */
#include "platform_credentials/product_credential_store.hpp"

#include <tuple>
#include <vector>

#include "base/json/codec.hpp"
#include "base/json/json.hpp"
#include "base/json/secret_json.hpp"

namespace platform_credentials {
namespace {

// The stored record. Its token texts are wiped when it goes.
struct ProductCredentialRecord {
  std::string subject;
  std::string display_name;
  std::string access_token;
  std::string refresh_token;
  std::uint64_t expires_at_epoch_seconds = 0;
  std::vector<std::string> scopes;
  std::uint64_t generation = 0;

  ProductCredentialRecord() = default;
  ProductCredentialRecord(const ProductCredentialRecord&) = default;
  ProductCredentialRecord(ProductCredentialRecord&&) = default;
  ProductCredentialRecord& operator=(const ProductCredentialRecord&) = default;
  ProductCredentialRecord& operator=(ProductCredentialRecord&&) = default;
  // Covers the early returns of the functions below too, so none of them has to wipe a record's
  // tokens by hand.
  ~ProductCredentialRecord() {
    base::wipe(access_token);
    base::wipe(refresh_token);
  }
};

inline auto json_record(base::json::tag<ProductCredentialRecord>) {
  using base::json::field;
  using R = ProductCredentialRecord;
  return base::json::record<R>(field("subject", &R::subject), field("display_name", &R::display_name),
                               field("access_token", &R::access_token), field("refresh_token", &R::refresh_token),
                               field("expires_at_epoch_seconds", &R::expires_at_epoch_seconds),
                               field("scopes", &R::scopes), field("generation", &R::generation))
      .named("ProductCredentialRecord");
}

using RecordArray = std::tuple<std::string, std::string, std::string, std::string, std::uint64_t,
                               std::vector<std::string>, std::uint64_t>;

// Room for the whole written record, so the text never grows into a new buffer and leaves a copy
// of a token behind in freed memory: each byte of a text can take up to six ("\u00XX").
std::size_t written_bound(const product_login::StoredProductCredential& c) {
  // The 256 leaves room for the keys, the punctuation and the two numbers, and the 3 per text for
  // two quotes and a comma. A subject of 10 bytes adds 6 * 10 + 3 = 63. A new field in the record
  // has to be counted here as well.
  std::size_t bound = 256;
  for (const std::string* text : {&c.subject, &c.display_name, &c.access_token, &c.refresh_token})
    bound += 6 * text->size() + 3;
  for (const std::string& scope : c.scopes) bound += 6 * scope.size() + 3;
  return bound;
}

// Copies the tokens instead of moving them, so the record still holds its own copies for its
// destructor to wipe.
product_login::StoredProductCredential to_credential(ProductCredentialRecord& record) {
  return {std::move(record.subject),      std::move(record.display_name), record.access_token,
          record.refresh_token,           std::move(record.scopes),      record.expires_at_epoch_seconds,
          record.generation};
}

}  // namespace

VaultResult<std::string> product_key(const product_login::ProductSessionLocator& locator) {
  // A dot is not a hex digit, so the separators keep the three parts apart and two different
  // locators cannot share a key.
  std::string key = hex_component(locator.issuer);
  key += '.';
  key += hex_component(locator.client_id);
  key += '.';
  key += hex_component(locator.environment);
  if (!valid_name(key, max_product_key_bytes)) return vault_error(CredentialVaultError::InvalidName);
  return key;
}

VaultResult<base::SecretBytes> write_product_record(const product_login::StoredProductCredential& credential) {
  ProductCredentialRecord record;
  record.subject = credential.subject;
  record.display_name = credential.display_name;
  record.access_token = credential.access_token;
  record.refresh_token = credential.refresh_token;
  record.expires_at_epoch_seconds = credential.expires_at_epoch_seconds;
  record.scopes = credential.scopes;
  record.generation = credential.generation;
  std::string text;
  text.reserve(written_bound(credential));
  auto written = base::json::append_compact(text, record);
  base::SecretBytes payload;
  if (written) payload = base::secret_bytes(text);
  // Comes before the check of the result, because a failed write may already have put a token in
  // the text.
  base::wipe(text);
  if (!written) return vault_error(CredentialVaultError::Corrupt);
  return payload;
}

std::optional<product_login::StoredProductCredential> read_product_record(std::span<const std::uint8_t> payload) {
  // Declared before the document, which allocates from it, so that it is destroyed after the
  // document.
  base::json::WipingResource memory;
  auto document = base::json::parse(base::text_view(payload), {}, boost::json::storage_ptr(&memory));
  if (!document) return std::nullopt;
  if (document->is_array()) {
    auto values = base::json::from_value<RecordArray>(*document);
    if (!values) return std::nullopt;
    ProductCredentialRecord record;
    record.subject = std::move(std::get<0>(*values));
    record.display_name = std::move(std::get<1>(*values));
    record.access_token = std::get<2>(*values);
    record.refresh_token = std::get<3>(*values);
    // The tuple has no wiping destructor, so its token strings are wiped here once the record has
    // its copies.
    base::wipe(std::get<2>(*values));
    base::wipe(std::get<3>(*values));
    // Array positions are part of the stored format: expiry is element 4 and scopes element 5, the
    // reverse of their order in to_credential.
    record.expires_at_epoch_seconds = std::get<4>(*values);
    record.scopes = std::move(std::get<5>(*values));
    record.generation = std::get<6>(*values);
    return to_credential(record);
  }
  auto record = base::json::from_value<ProductCredentialRecord>(*document);
  if (!record) return std::nullopt;
  return to_credential(*record);
}

product_login::ProductStoreError store_error(CredentialVaultError error) {
  switch (error) {
    case CredentialVaultError::AlreadyOwned:
    case CredentialVaultError::Conflict: return product_login::ProductStoreError::Conflict;
    case CredentialVaultError::Corrupt: return product_login::ProductStoreError::Corrupt;
    case CredentialVaultError::InvalidName:
    case CredentialVaultError::InvalidSize:
    case CredentialVaultError::OwnerLockUnavailable:
    case CredentialVaultError::Locked:
    case CredentialVaultError::Unavailable: return product_login::ProductStoreError::Unavailable;
  }
  // Reached only by a value outside the enumeration.
  return product_login::ProductStoreError::Unavailable;
}

}  // namespace platform_credentials
