/*
 * Wraps OpenSSL's one-call digest, HMAC and random functions so that callers pass and receive
 * strings. The hexadecimal forms go through HexEncode, and RandomBytes is TryRandomBytes with a
 * failure turned into an abort.
 */
#include "platform/crypto.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <cstdlib>
#include <utility>

#include "platform/text.h"

namespace platform {

std::string Sha256(std::string_view data) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_Digest(data.data(), data.size(), digest, &len, EVP_sha256(), nullptr) != 1) {
    // The return type has no room for an error, so a failed digest ends the process instead of
    // handing back wrong bytes.
    std::abort();
  }
  return std::string(reinterpret_cast<const char*>(digest), len);
}

std::string Sha256Hex(std::string_view data) { return HexEncode(Sha256(data)); }

std::string HmacSha256Hex(std::string_view key, std::string_view data) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  // HMAC() wants non-null pointers even for empty inputs.
  static const unsigned char kNoKey = 0;
  const void* key_bytes = key.empty() ? &kNoKey : static_cast<const void*>(key.data());
  if (HMAC(EVP_sha256(), key_bytes, static_cast<int>(key.size()),
           data.empty() ? &kNoKey : reinterpret_cast<const unsigned char*>(data.data()),
           data.size(), digest, &len) == nullptr) {
    std::abort();
  }
  // The buffer has room for OpenSSL's largest digest; only the first `len` bytes, 32 for SHA-256,
  // were written and may be read.
  return HexEncode(std::string_view(reinterpret_cast<const char*>(digest), len));
}

std::string RandomBytes(size_t n) {
  std::optional<std::string> bytes = TryRandomBytes(n);
  if (!bytes) std::abort();
  return *std::move(bytes);
}

std::optional<std::string> TryRandomBytes(size_t n) {
  std::string out(n, '\0');
  // RAND_bytes reports success only by 1, and failure by 0 or -1, so a plain test for non-zero
  // would take -1 as success. With n == 0 the source is not asked and the result is an empty
  // string.
  if (n > 0 && RAND_bytes(reinterpret_cast<unsigned char*>(out.data()), static_cast<int>(n)) != 1) {
    return std::nullopt;
  }
  return out;
}

}  // namespace platform
