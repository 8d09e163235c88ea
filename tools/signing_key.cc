/*
 * Wraps an OpenSSL Ed25519 key for the publisher: generate and load make a SigningKey that owns
 * its EVP_PKEY, save writes it as PEM into a file opened with mode 0600, and public_key_hex and
 * sign_base64 give the values the launcher checks. sign_manifest_file ties these together. It
 * reads the manifest within the launcher's size bound and puts it through the launcher's parser
 * and path rules. Only when both pass does it sign the exact bytes and write the base64 signature
 * beside the file. Failures come back as text, with OpenSSL's queued error appended where OpenSSL
 * failed.
 */
#include "signing_key.h"

#include <fcntl.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "core/file_io.h"
#include "file_util.h"
#include "patch/manifest.h"

namespace launcher::publish {
namespace {

// A PEM key is a few hundred bytes, passphrase-protected ones included.
constexpr std::size_t kMaxKeyFileBytes = std::size_t{1} << 20;

struct MdCtxFree {
  void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};
struct BioFree {
  void operator()(BIO* bio) const { BIO_free(bio); }
};

// OpenSSL's most recent error as text, for messages that name the cause.
std::string openssl_error() {
  // ERR_get_error removes and returns the earliest code in this thread's queue; the rest are
  // cleared so a later message does not pick up stale errors.
  const unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return "unknown OpenSSL error";
  char text[256];
  ERR_error_string_n(code, text, sizeof(text));
  return text;
}

}  // namespace

std::expected<SigningKey, std::string> SigningKey::generate() {
  // A null library context and property query take OpenSSL's defaults.
  EVP_PKEY* key = EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519");
  if (key == nullptr) return std::unexpected("cannot generate an Ed25519 key: " + openssl_error());
  return SigningKey(key);
}

std::expected<SigningKey, std::string> SigningKey::load(const std::filesystem::path& pem_path) {
  auto text = read_file_bytes(pem_path, kMaxKeyFileBytes);
  if (!text) return std::unexpected(fmt::format("cannot read {}: {}", pem_path.string(), text.error()));
  // The BIO reads straight from `text`, which lives until this function returns.
  std::unique_ptr<BIO, BioFree> bio(BIO_new_mem_buf(text->data(), static_cast<int>(text->size())));
  if (!bio) return std::unexpected(std::string("out of memory"));
  EVP_PKEY* key = PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr);
  if (key == nullptr) {
    return std::unexpected(fmt::format("{} holds no readable private key: {}", pem_path.string(), openssl_error()));
  }
  // Ownership is taken before the type check, so a key that is not Ed25519 is freed on the refusal
  // path too.
  SigningKey loaded(key);
  if (EVP_PKEY_get_id(key) != EVP_PKEY_ED25519) {
    return std::unexpected(fmt::format("{} is not an Ed25519 key", pem_path.string()));
  }
  return loaded;
}

std::expected<void, std::string> SigningKey::save(const std::filesystem::path& pem_path, bool overwrite) const {
  std::unique_ptr<BIO, BioFree> bio(BIO_new(BIO_s_mem()));
  if (!bio || PEM_write_bio_PrivateKey(bio.get(), key_.get(), nullptr, nullptr, 0, nullptr, nullptr) != 1) {
    return std::unexpected("cannot encode the key: " + openssl_error());
  }
  char* data = nullptr;
  // `data` points into the BIO's own memory and stays valid only while `bio` lives, which covers
  // the write loop below.
  const long length = BIO_get_mem_data(bio.get(), &data);

  std::error_code error;
  // An error here is not reported itself; a folder that could not be made shows up as the open
  // failure below.
  if (const auto parent = pem_path.parent_path(); !parent.empty()) std::filesystem::create_directories(parent, error);
  // Created with owner-only permissions from the start: the key is never
  // readable by others, not even for a moment.
  const int flags = O_WRONLY | O_CREAT | O_CLOEXEC | (overwrite ? O_TRUNC : O_EXCL);
  // The mode given to open applies only when the file is created; the fchmod after it also narrows
  // a file replaced under `overwrite` to 0600.
  const int fd = ::open(pem_path.c_str(), flags, 0600);
  if (fd < 0) {
    const int code = errno;
    if (code == EEXIST) {
      return std::unexpected(fmt::format("{} already exists; pass --force to replace it", pem_path.string()));
    }
    return std::unexpected(fmt::format("cannot create {}: {}", pem_path.string(), std::generic_category().message(code)));
  }
  ::fchmod(fd, 0600);
  long written = 0;
  while (written < length) {
    // Writes may be partial, so the loop resumes from `written`; EINTR is retried, and a zero-byte
    // write counts as a failure instead of looping forever.
    const ssize_t n = ::write(fd, data + written, static_cast<std::size_t>(length - written));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      const int code = errno;
      ::close(fd);
      return std::unexpected(fmt::format("cannot write {}: {}", pem_path.string(), std::generic_category().message(code)));
    }
    written += n;
  }
  // fsync comes before close so the key is on disk by the time save reports success.
  if (::fsync(fd) != 0 || ::close(fd) != 0) {
    return std::unexpected(fmt::format("cannot write {}: {}", pem_path.string(), std::generic_category().message(errno)));
  }
  return {};
}

std::string SigningKey::public_key_hex() const {
  unsigned char raw[32];
  std::size_t length = sizeof(raw);
  // Any failure gives an empty string rather than an error.
  if (EVP_PKEY_get_raw_public_key(key_.get(), raw, &length) != 1 || length != sizeof(raw)) return {};
  std::string hex;
  for (const unsigned char byte : raw) hex += fmt::format("{:02x}", byte);
  return hex;
}

std::expected<std::string, std::string> SigningKey::sign_base64(std::string_view data) const {
  std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
  unsigned char signature[64];
  std::size_t length = sizeof(signature);
  // Ed25519 signs the whole message in one shot without a separate digest, so the digest argument
  // is null and EVP_DigestSign takes all of `data` at once.
  if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key_.get()) != 1 ||
      EVP_DigestSign(ctx.get(), signature, &length, reinterpret_cast<const unsigned char*>(data.data()),
                     data.size()) != 1 ||
      length != sizeof(signature)) {
    return std::unexpected("cannot sign: " + openssl_error());
  }
  // 64 bytes take 88 base64 characters, padding included.
  unsigned char text[89];
  // EVP_EncodeBlock also writes a terminating NUL, hence the 89-byte buffer; `written` counts only
  // the 88 text characters.
  const int written = EVP_EncodeBlock(text, signature, static_cast<int>(length));
  return std::string(reinterpret_cast<const char*>(text), static_cast<std::size_t>(written));
}

std::expected<std::filesystem::path, std::string> sign_manifest_file(const SigningKey& key,
                                                                     const std::filesystem::path& manifest_path) {
  // The signature covers the file's exact bytes, and only bytes that the
  // launcher takes for a manifest: the signed list of files it installs.
  auto bytes = read_file_bytes(manifest_path, kMaxManifestBytes);
  if (!bytes) return std::unexpected(fmt::format("cannot read {}: {}", manifest_path.string(), bytes.error()));
  // The launcher's own parser and path rules run before signing; a file that fails either check is
  // not signed.
  auto read = parse_manifest(*bytes);
  if (!read) {
    return std::unexpected(fmt::format("{} is no manifest the launcher reads: Ошибка парсинга манифеста: {}",
                                       manifest_path.string(), read.error()));
  }
  if (auto paths = check_manifest_paths(*read, [](const std::string&) {}); !paths) {
    return std::unexpected(
        fmt::format("{} is no manifest the launcher reads: {}", manifest_path.string(), paths.error()));
  }
  auto signature = key.sign_base64(*bytes);
  if (!signature) return std::unexpected(signature.error());
  // replace_extension turns "game/manifest.json" into "game/manifest.sig".
  const auto signature_path = std::filesystem::path(manifest_path).replace_extension("sig");
  // The signature text is written with a trailing newline.
  if (auto written = write_file_atomically(signature_path, *signature + "\n"); !written) {
    return std::unexpected(fmt::format("cannot write {}: {}", signature_path.string(), written.error()));
  }
  return signature_path;
}

}  // namespace launcher::publish
