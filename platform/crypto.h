// SHA-256, HMAC-SHA256 and secure random bytes.
#ifndef VARNOC_PLATFORM_CRYPTO_H_
#define VARNOC_PLATFORM_CRYPTO_H_

#include <optional>
#include <string>
#include <string_view>

namespace platform {

// The 32-byte SHA-256 digest of the data.
std::string Sha256(std::string_view data);
// The digest as 64 lower-case hexadecimal digits.
std::string Sha256Hex(std::string_view data);
// HMAC-SHA256 of the data under the key, as 64 lower-case hexadecimal digits.
std::string HmacSha256Hex(std::string_view key, std::string_view data);
// `n` bytes from the system's secure random source. Aborts the process if
// the source fails, which only happens on a broken system.
std::string RandomBytes(size_t n);
// `n` bytes from the system's secure random source, or nullopt when the
// source fails.
std::optional<std::string> TryRandomBytes(size_t n);

}  // namespace platform

#endif  // VARNOC_PLATFORM_CRYPTO_H_
