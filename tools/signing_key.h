// The publisher's Ed25519 signing key: made once, kept as a PKCS#8 PEM file
// that only its owner may read, and used to sign "manifest.json".
#pragma once

#include <openssl/evp.h>

#include <expected>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

namespace launcher::publish {

class SigningKey {
 public:
  // A fresh key from the system's random source.
  [[nodiscard]] static std::expected<SigningKey, std::string> generate();
  // Reads a private key PEM; refuses any key that is not Ed25519.
  [[nodiscard]] static std::expected<SigningKey, std::string> load(const std::filesystem::path& pem_path);

  // Writes the private key as PEM with mode 0600. An existing file is kept
  // unless `overwrite` is set, so a key in use is never lost by accident.
  [[nodiscard]] std::expected<void, std::string> save(const std::filesystem::path& pem_path, bool overwrite) const;

  // The 32-byte public key as 64 lower-case hex digits, the form the
  // deployment bundle's `manifest_public_key` takes.
  [[nodiscard]] std::string public_key_hex() const;

  // The standard base64 text (with "=" padding) of the 64-byte signature over
  // `data`, the content of "manifest.sig".
  [[nodiscard]] std::expected<std::string, std::string> sign_base64(std::string_view data) const;

 private:
  struct PkeyFree {
    void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
  };
  explicit SigningKey(EVP_PKEY* key) : key_(key) {}

  std::unique_ptr<EVP_PKEY, PkeyFree> key_;
};

// Signs the file at `manifest_path` with `key` and writes the signature to
// "manifest.sig" beside it (same name, extension "sig"); returns that path.
[[nodiscard]] std::expected<std::filesystem::path, std::string> sign_manifest_file(
    const SigningKey& key, const std::filesystem::path& manifest_path);

}  // namespace launcher::publish
