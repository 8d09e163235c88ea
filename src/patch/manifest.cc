/*
 * Fetches, authenticates and parses the game manifest, then checks the file paths it lists.
 * fetch_manifest picks a remote or local source from the current base URL and gets the manifest
 * bytes, plus the sibling manifest.sig when a public key is configured. It verifies an Ed25519
 * signature over the raw bytes before parsing anything. ManifestReader builds a Manifest from
 * nlohmann SAX events, keeping a stack of frames: next_want names what each value must be, and
 * store writes it into the record being built. check_manifest_paths then validates every path and
 * settle_shared_targets drops or refuses entries that would write the same file.
 */
#include "patch/manifest.h"

#include <algorithm>
#include <array>
#include <functional>
#include <memory>
#include <span>
#include <system_error>
#include <type_traits>
#include <variant>

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <openssl/bn.h>
#include <openssl/evp.h>

#include "core/file_io.h"
#include "core/json_reader.h"
#include "core/text.h"
#include "patch/game_folder_lock.h"
#include "patch/paths.h"
#include "patch/source_location.h"

namespace launcher {
namespace {

// ---------------------------------------------------------------------------
// The strict record reader.

namespace jr = json_reader;

// The kind of value expected at the current position. Ignore covers the value of an unknown map
// key and everything nested inside it.
enum class Want { ManifestRecord, EntryRecord, FileList, String, Bool, U64, OptionalU64, OptionalString, Ignore };

// The position of a spec in its array matters twice: it is the element order of the positional
// array form, and it is the field index that store() uses to pick the member.
struct FieldSpec {
  std::string_view name;
  Want want;
  // A map may leave the field out (it takes its default or stays absent).
  bool optional_in_map;
  // A positional array may leave it out (only fields with a default value).
  bool optional_in_array;
};

// store() relies on this order: string field 0 is version, any other string field is base_url. The
// seen bitmask in Frame limits a record to 32 fields.
constexpr std::array<FieldSpec, 4> kManifestFields = {{
    {"version", Want::String, false, false},
    {"base_url", Want::String, false, false},
    {"mandatory_update", Want::Bool, true, true},
    {"files", Want::FileList, false, false},
}};

// store() relies on this order. Strings at 0 are path, strings at 2 are sha256, and any other
// string is url_override. A u64 at 1 is size, and any other u64 is compressed_size. The last two
// may be left out of a map but not out of a positional array.
constexpr std::array<FieldSpec, 6> kEntryFields = {{
    {"path", Want::String, false, false},
    {"size", Want::U64, false, false},
    {"sha256", Want::String, false, false},
    {"compressed", Want::Bool, true, true},
    {"compressed_size", Want::OptionalU64, true, false},
    {"url_override", Want::OptionalString, true, false},
}};

// Text for the expected side of a type-mismatch message. Ignore accepts every value, so its "any
// value" fallback is never shown.
std::string_view expectation(Want want) {
  switch (want) {
    case Want::ManifestRecord: return "struct Manifest";
    case Want::EntryRecord: return "struct FileEntry";
    case Want::FileList: return "a sequence";
    case Want::String:
    case Want::OptionalString: return "a string";
    case Want::Bool: return "a boolean";
    case Want::U64:
    case Want::OptionalU64: return "u64";
    case Want::Ignore: break;
  }
  return "any value";
}

// Reads a Manifest through nlohmann's SAX interface, keeping serde's rules
// and wording for mismatches.
class ManifestReader final : public jr::RecordReader {
 public:
  explicit ManifestReader(std::string_view text) : RecordReader(text) {}

  // Runs the SAX parse through the base reader. On success it moves out the manifest assembled in
  // manifest_.
  std::expected<Manifest, std::string> read() {
    if (auto parsed = parse(); !parsed) return std::unexpected(std::move(parsed.error()));
    return std::move(manifest_);
  }

  // The top-level object becomes the manifest map. Each object inside the file list starts a fresh
  // entry_, so fields from the previous entry never leak into the next. An object under an unknown
  // key is skipped whole.
  bool start_object(std::size_t) override {
    const auto want = next_want();
    if (!want) return false;
    switch (*want) {
      case Want::Ignore: return skip_nested();
      case Want::ManifestRecord: frames_.push_back({Frame::ManifestMap}); return true;
      case Want::EntryRecord:
        entry_ = FileEntry{};
        frames_.push_back({Frame::EntryMap});
        return true;
      default: return fail(fmt::format("invalid type: map, expected {}", expectation(*want)));
    }
  }

  // Arrays are accepted as positional records as well as maps, so both the manifest and each entry
  // may be written as arrays.
  bool start_array(std::size_t) override {
    const auto want = next_want();
    if (!want) return false;
    switch (*want) {
      case Want::Ignore: return skip_nested();
      case Want::ManifestRecord: frames_.push_back({Frame::ManifestArray}); return true;
      case Want::EntryRecord:
        entry_ = FileEntry{};
        frames_.push_back({Frame::EntryArray});
        return true;
      case Want::FileList: frames_.push_back({Frame::FileList}); return true;
      default: return fail(fmt::format("invalid type: sequence, expected {}", expectation(*want)));
    }
  }

  // Unknown names leave field at -1, and next_want then answers Ignore for their value. Each known
  // name sets one bit, so a repeat is refused. Example: "size" in an entry matches i = 1 and sets
  // seen |= 2; a second "size" fails.
  bool key(string_t& name) override {
    Frame& frame = frames_.back();
    if (frame.type == Frame::Skip) return true;
    const auto fields = fields_of(frame);
    frame.field = -1;
    for (std::size_t i = 0; i < fields.size(); ++i) {
      if (fields[i].name != name) continue;
      if (frame.seen & (1U << i)) return fail(fmt::format("duplicate field `{}`", name));
      frame.seen |= 1U << i;
      frame.field = static_cast<int>(i);
    }
    return true;
  }

  // A required field with no bit in seen fails, e.g. an entry with no "sha256" gives "missing
  // field `sha256`". Optional fields that are left out keep FileEntry's defaults.
  bool end_object() override {
    Frame& frame = frames_.back();
    if (frame.type == Frame::Skip) return end_skip();
    const auto fields = fields_of(frame);
    for (std::size_t i = 0; i < fields.size(); ++i) {
      if (!(frame.seen & (1U << i)) && !fields[i].optional_in_map) {
        return fail(fmt::format("missing field `{}`", fields[i].name));
      }
    }
    return finish_record();
  }

  // Elements may stop early only where every remaining position is optional_in_array. For example,
  // a manifest array of three elements fails at position 3 ("files").
  bool end_array() override {
    Frame& frame = frames_.back();
    if (frame.type == Frame::Skip) return end_skip();
    if (frame.type == Frame::FileList) {
      frames_.pop_back();
      return true;
    }
    const auto fields = fields_of(frame);
    for (std::size_t i = frame.index; i < fields.size(); ++i) {
      if (fields[i].optional_in_array) continue;
      return fail(fmt::format("invalid length {}, expected {} with {} elements",
                              i, frame.type == Frame::ManifestArray ? "struct Manifest" : "struct FileEntry",
                              fields.size()));
    }
    return finish_record();
  }

 private:
  // One frame per open container. Which of field, index, seen or depth is used depends on type.
  struct Frame {
    enum Type { ManifestMap, ManifestArray, FileList, EntryMap, EntryArray, Skip } type;
    int field = -1;          // maps: the field of the pending key, -1 when unknown
    std::size_t index = 0;   // arrays: the position of the next element
    unsigned seen = 0;       // maps: fields already given
    std::size_t depth = 0;   // skip: nesting left to close
  };

  // Skip and FileList frames also map to kEntryFields. The handlers return before consulting it
  // for those two types.
  static std::span<const FieldSpec> fields_of(const Frame& frame) {
    if (frame.type == Frame::ManifestMap || frame.type == Frame::ManifestArray) return kManifestFields;
    return kEntryFields;
  }

  // What the value that begins now must be; advances array positions.
  std::optional<Want> next_want(bool number = false) {
    if (frames_.empty()) {
      if (done_) {
        fail("trailing characters", number);
        return std::nullopt;
      }
      return Want::ManifestRecord;
    }
    Frame& frame = frames_.back();
    switch (frame.type) {
      case Frame::Skip: return Want::Ignore;
      case Frame::FileList: return Want::EntryRecord;
      case Frame::ManifestMap:
      case Frame::EntryMap:
        return frame.field < 0 ? Want::Ignore : fields_of(frame)[static_cast<std::size_t>(frame.field)].want;
      case Frame::ManifestArray:
      case Frame::EntryArray: {
        const auto fields = fields_of(frame);
        if (frame.index >= fields.size()) {
          fail("trailing characters", number);
          return std::nullopt;
        }
        frame.field = static_cast<int>(frame.index++);
        return fields[static_cast<std::size_t>(frame.field)].want;
      }
    }
    return std::nullopt;
  }

  // depth counts the containers still open inside the ignored value. Nested ones deepen the single
  // Skip frame instead of pushing new frames.
  bool skip_nested() {
    if (!frames_.empty() && frames_.back().type == Frame::Skip) {
      ++frames_.back().depth;
    } else {
      frames_.push_back({Frame::Skip, -1, 0, 0, 1});
    }
    return true;
  }

  bool end_skip() {
    if (--frames_.back().depth == 0) frames_.pop_back();
    return true;
  }

  // Closing an entry appends entry_ to the manifest's files. Closing the top-level record sets
  // done_, which complete() reports and next_want uses to refuse trailing values.
  bool finish_record() {
    const Frame::Type type = frames_.back().type;
    frames_.pop_back();
    if (type == Frame::EntryMap || type == Frame::EntryArray) {
      manifest_.files.push_back(std::move(entry_));
    } else {
      done_ = true;
    }
    return true;
  }

  // A record or list met as a scalar falls to the default mismatch. A null for an optional field
  // leaves it absent. A negative integer is an "invalid value" rather than an invalid type. A
  // non-negative int64 is widened to u64. Any other number kind is a mismatch.
  bool scalar(jr::Scalar value, bool number) override {
    const auto want = next_want(number);
    if (!want) return false;
    const auto mismatch = [&] {
      return fail(fmt::format("invalid type: {}, expected {}", jr::describe(value), expectation(*want)), number);
    };
    switch (*want) {
      case Want::Ignore: return true;
      case Want::String:
        if (auto* text = std::get_if<std::string>(&value)) return store(std::move(*text));
        return mismatch();
      case Want::OptionalString:
        if (std::holds_alternative<std::nullptr_t>(value)) return true;
        if (auto* text = std::get_if<std::string>(&value)) return store(std::move(*text));
        return mismatch();
      case Want::Bool:
        if (auto* flag = std::get_if<bool>(&value)) return store(*flag);
        return mismatch();
      case Want::OptionalU64:
        if (std::holds_alternative<std::nullptr_t>(value)) return true;
        [[fallthrough]];
      case Want::U64:
        if (auto* number_value = std::get_if<uint64_t>(&value)) return store(*number_value);
        if (auto* negative = std::get_if<int64_t>(&value); negative && *negative < 0) {
          return fail(fmt::format("invalid value: {}, expected u64", jr::describe(value)), number);
        }
        if (auto* small = std::get_if<int64_t>(&value)) return store(static_cast<uint64_t>(*small));
        return mismatch();
      default: return mismatch();
    }
  }

  // Puts a value into the field the innermost record expects now.
  template <class V>
  bool store(V value) {
    // Only FileEntry has u64 fields, so the numeric branch ignores whether the frame is the
    // manifest.
    const Frame& frame = frames_.back();
    const bool manifest = frame.type == Frame::ManifestMap || frame.type == Frame::ManifestArray;
    const int field = frame.field;
    if constexpr (std::is_same_v<V, std::string>) {
      if (manifest) (field == 0 ? manifest_.version : manifest_.base_url) = std::move(value);
      else if (field == 0) entry_.path = std::move(value);
      else if (field == 2) entry_.sha256 = std::move(value);
      else entry_.url_override = std::move(value);
    } else if constexpr (std::is_same_v<V, bool>) {
      (manifest ? manifest_.mandatory_update : entry_.compressed) = value;
    } else {
      (field == 1 ? entry_.size : entry_.compressed_size.emplace()) = value;
    }
    return true;
  }

  // True once the top-level record has closed.
  bool complete() const override { return done_; }

  // The open containers, innermost last. key, end_object and end_array use back() and assume a
  // frame is open.
  std::vector<Frame> frames_;
  Manifest manifest_;
  // The entry being filled. It is reset each time an entry record starts.
  FileEntry entry_;
  bool done_ = false;
};

// ---------------------------------------------------------------------------
// The signature.

struct BignumDeleter {
  // These deleters let unique_ptr release OpenSSL objects on every early return below.
  void operator()(BIGNUM* n) const { BN_free(n); }
};
struct BnCtxDeleter {
  void operator()(BN_CTX* c) const { BN_CTX_free(c); }
};
struct PkeyDeleter {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct MdCtxDeleter {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};
using Bignum = std::unique_ptr<BIGNUM, BignumDeleter>;

// Whether 32 bytes are the encoding of a point on the Ed25519 curve: the
// x coordinate must exist for y, i.e. (y^2 - 1) / (d y^2 + 1) must be a
// square modulo p = 2^255 - 19. OpenSSL only finds this out when verifying.
bool is_ed25519_point(std::span<const unsigned char, 32> key) {
  // Bit 255 is the sign of x. Clearing it leaves the 255-bit little-endian y.
  std::array<unsigned char, 32> y_bytes{};
  std::copy(key.begin(), key.end(), y_bytes.begin());
  y_bytes[31] &= 0x7F;
  const std::unique_ptr<BN_CTX, BnCtxDeleter> ctx(BN_CTX_new());
  Bignum p(BN_new()), y(BN_lebin2bn(y_bytes.data(), static_cast<int>(y_bytes.size()), nullptr)), d(BN_new()),
      tmp(BN_new()), y2(BN_new()), u(BN_new()), v(BN_new()), uv(BN_new());
  // If any allocation fails, the key is reported as not a point.
  if (!ctx || !p || !y || !d || !tmp || !y2 || !u || !v || !uv) return false;
  // p = 2^255 - 19; d = -121665 / 121666 mod p.
  BN_set_bit(p.get(), 255);
  BN_sub_word(p.get(), 19);
  BN_set_word(tmp.get(), 121666);
  if (!BN_mod_inverse(d.get(), tmp.get(), p.get(), ctx.get())) return false;
  BN_mul_word(d.get(), 121665);
  BN_mod(d.get(), d.get(), p.get(), ctx.get());
  // d = p - 121665/121666, i.e. -121665/121666 mod p.
  BN_sub(d.get(), p.get(), d.get());
  // An encoding may give y in [p, 2^255), so it is reduced before use.
  BN_mod(y.get(), y.get(), p.get(), ctx.get());
  BN_mod_sqr(y2.get(), y.get(), p.get(), ctx.get());
  BN_one(tmp.get());
  // u = y^2 - 1.
  BN_mod_sub(u.get(), y2.get(), tmp.get(), p.get(), ctx.get());
  BN_mod_mul(v.get(), d.get(), y2.get(), p.get(), ctx.get());
  // v = d*y^2 + 1.
  BN_mod_add(v.get(), v.get(), tmp.get(), p.get(), ctx.get());
  // u / v is a square exactly when u * v is (v is never 0).
  BN_mod_mul(uv.get(), u.get(), v.get(), p.get(), ctx.get());
  // Modulo the prime p, the Kronecker symbol is 1 for a non-zero square, 0 for zero and -1
  // otherwise. Zero is accepted because u = 0 (y = ±1) gives the valid x = 0.
  return BN_kronecker(uv.get(), p.get(), ctx.get()) >= 0;
}

// The standard alphabet only. '=', '-', '_' and white space give -1.
int base64_value(unsigned char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

// Standard base64 with canonical "=" padding and no white space inside.
std::expected<std::string, std::string> decode_base64(std::string_view text) {
  // Data ends at the first '=', and every character from there on must be '='. For any other
  // character there, the error names that first '=' and its offset.
  std::size_t data_end = text.find('=');
  if (data_end == std::string_view::npos) data_end = text.size();
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (i >= data_end) {
      if (c != '=') return std::unexpected(fmt::format("Invalid symbol {}, offset {}.", static_cast<int>('='), data_end));
    } else if (base64_value(c) < 0) {
      return std::unexpected(fmt::format("Invalid symbol {}, offset {}.", c, i));
    }
  }
  // Four symbols give three bytes. A lone extra symbol carries only 6 bits, which cannot make a
  // byte.
  if (data_end % 4 == 1) return std::unexpected(std::string("Encoded text cannot have a 6-bit remainder."));
  const std::size_t padding = text.size() - data_end;
  // Padding must bring the length to a multiple of 4, and is not allowed when the data already
  // does. Example: a 64-byte signature has 86 data symbols; 86 % 4 = 2, so exactly two '=' make 88
  // characters.
  if (padding != (4 - data_end % 4) % 4) return std::unexpected(std::string("Invalid padding"));
  std::string out;
  uint32_t bits = 0;
  int count = 0;
  // Each symbol adds 6 bits, and a byte is emitted whenever 8 are pending. Bits shifted out of the
  // uint32 have already been emitted.
  for (std::size_t i = 0; i < data_end; ++i) {
    bits = (bits << 6) | static_cast<uint32_t>(base64_value(static_cast<unsigned char>(text[i])));
    count += 6;
    if (count >= 8) {
      count -= 8;
      out += static_cast<char>((bits >> count) & 0xFF);
    }
  }
  // The 2 or 4 bits left over must be zero, so only the canonical final symbol is accepted.
  if (count > 0 && (bits & ((1U << count) - 1)) != 0) {
    return std::unexpected(fmt::format("Invalid last symbol {}, offset {}.",
                                       static_cast<unsigned char>(text[data_end - 1]), data_end - 1));
  }
  return out;
}

// Expects at least 64 characters; the caller checks the length first. Big-endian pairs, either
// letter case.
std::optional<std::array<unsigned char, 32>> decode_hex_key(std::string_view text) {
  const auto digit = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::array<unsigned char, 32> key{};
  for (std::size_t i = 0; i < key.size(); ++i) {
    const int high = digit(text[2 * i]);
    const int low = digit(text[2 * i + 1]);
    if (high < 0 || low < 0) return std::nullopt;
    key[i] = static_cast<unsigned char>(high * 16 + low);
  }
  return key;
}

// Ed25519 signs the message itself, so the context is set up with no digest and verified in one
// call. Any OpenSSL failure counts as not verified.
bool ed25519_verify(std::span<const unsigned char, 32> key, std::string_view signature, std::string_view message) {
  const std::unique_ptr<EVP_PKEY, PkeyDeleter> pkey(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, key.data(), key.size()));
  const std::unique_ptr<EVP_MD_CTX, MdCtxDeleter> ctx(EVP_MD_CTX_new());
  if (!pkey || !ctx) return false;
  if (EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, pkey.get()) != 1) return false;
  return EVP_DigestVerify(ctx.get(), reinterpret_cast<const unsigned char*>(signature.data()), signature.size(),
                          reinterpret_cast<const unsigned char*>(message.data()), message.size()) == 1;
}

// ---------------------------------------------------------------------------
// The fetch.

std::string trimmed_base(std::string_view url) {
  while (!url.empty() && url.back() == '/') url.remove_suffix(1);
  url = trim_unicode_whitespace(url);
  while (!url.empty() && url.back() == '/') url.remove_suffix(1);
  return std::string(url);
}

// signature stays absent when it was not wanted or not found.
struct FetchedManifest {
  std::string bytes;
  std::optional<std::string> signature;
};

// A GET that tells a failure before the answer's head (not sent) from one
// while reading the body.
struct GetResult {
  // Absent when the request failed before any answer head arrived.
  std::optional<net::HttpResponseHead> head;
  std::string body;
  // A transport error, or the size-limit message.
  std::optional<std::string> error;
};

// A body longer than `max_bytes` is a read failure.
GetResult http_get(const net::HttpClient& client, const std::string& url, std::size_t max_bytes) {
  // The head callback records every head, and its return value tells whether the status is a
  // success.
  GetResult result;
  auto done = client.get_streamed(
      url, {},
      [&](const net::HttpResponseHead& head) {
        result.head = head;
        return head.is_success();
      },
      [&](std::string_view chunk) {
        // The comparison is written as a subtraction so it cannot overflow. body.size() never
        // exceeds max_bytes, so the subtraction cannot wrap either.
        if (chunk.size() > max_bytes - result.body.size()) {
          result.error = fmt::format("ответ больше {} МБ", max_bytes >> 20);
          return false;
        }
        result.body.append(chunk);
        return true;
      });
  // The size-limit message set by the chunk callback is kept over the client's own error.
  if (!done && !result.error) result.error = std::move(done.error());
  return result;
}

// Tries game/manifest.json, then manifest.json at the base. A non-success status moves on to the
// next candidate. A failure before the head, or while reading the body, ends the search at once.
// The signature comes from the .sig beside whichever manifest answered.
std::expected<FetchedManifest, std::string> fetch_remote(const PatcherContextRecord& context,
                                                         const RemoteSource& source, bool want_signature) {
  const std::string base = trimmed_base(source.url);
  const std::array<std::pair<std::string, std::string>, 2> candidates = {{
      {fmt::format("{}/game/manifest.json", base), fmt::format("{}/game/manifest.sig", base)},
      {fmt::format("{}/manifest.json", base), fmt::format("{}/manifest.sig", base)},
  }};
  std::string last_status;
  for (const auto& [manifest_url, signature_url] : candidates) {
    GetResult answer = http_get(context.http_client, manifest_url, kMaxManifestBytes);
    if (!answer.head) return std::unexpected(fmt::format("Ошибка загрузки манифеста: {}", answer.error.value_or("")));
    if (!answer.head->is_success()) {
      last_status = answer.head->status_line();
      continue;
    }
    if (answer.error) return std::unexpected(fmt::format("Ошибка чтения манифеста: {}", *answer.error));
    context.send(GuiEvent::LogLine{manifest_url.find("/game/manifest.json") != std::string::npos
                                       ? "Манифест получен (game/manifest.json)"
                                       : "Манифест получен (корень базы данных)"});
    FetchedManifest fetched{std::move(answer.body), std::nullopt};
    if (want_signature) {
      GetResult signature = http_get(context.http_client, signature_url, kMaxSignatureBytes);
      if (signature.head && signature.head->is_success()) {
        // A failed or over-long signature read gives an empty signature rather than none. An empty
        // text decodes to zero bytes and is then refused as "Некорректная подпись", not as
        // missing.
        fetched.signature = signature.error ? std::string() : jr::utf8_lossy(signature.body);
      }
    }
    return fetched;
  }
  // last_status is the status line of the last candidate tried.
  return std::unexpected(
      fmt::format("Манифест не найден: {} (пробовали …/game/manifest.json и …/manifest.json)", last_status));
}

// Only game/manifest.json is read here. An unreadable manifest.sig leaves the signature absent.
std::expected<FetchedManifest, std::string> fetch_local(const LocalSource& source, bool want_signature) {
  std::filesystem::path manifest_path = source.path / "game" / "manifest.json";
  auto bytes = read_file_bytes(manifest_path, kMaxManifestBytes);
  if (!bytes) {
    return std::unexpected(
        fmt::format("Ошибка чтения локального манифеста {}: {}", manifest_path.string(), bytes.error()));
  }
  FetchedManifest fetched{std::move(*bytes), std::nullopt};
  if (want_signature) {
    auto signature =
        read_text_file(std::filesystem::path(manifest_path).replace_extension("sig"), kMaxSignatureBytes);
    if (signature) fetched.signature = std::move(*signature);
  }
  return fetched;
}

// What the shared-target rules need of each validated path, kept small for
// manifests of 100,000 files: the hash of its normalised form and, for a
// name ending in a temporary suffix, the hash of the name without it.
struct PathKeys {
  // Ordered by hash, then by manifest index. This puts equal hashes in runs, each in manifest
  // order.
  struct Key {
    uint64_t hash = 0;
    std::size_t index = 0;
    bool operator<(const Key& other) const { return hash != other.hash ? hash < other.hash : index < other.index; }
  };
  std::vector<Key> keys;
  // (entry index, hash of the path without its temporary suffix)
  std::vector<std::pair<std::size_t, uint64_t>> temporary;

  // A name ending in ".download.zst" matches only the second suffix, since it does not end in
  // ".download".
  static constexpr std::array<std::string_view, 2> kTemporarySuffixes = {".download", ".download.zst"};

  void add(std::size_t index, std::string_view normalised) {
    const std::hash<std::string_view> hash;
    keys.push_back(Key{hash(normalised), index});
    for (const std::string_view suffix : kTemporarySuffixes) {
      if (normalised.ends_with(suffix)) {
        temporary.emplace_back(index, hash(normalised.substr(0, normalised.size() - suffix.size())));
      }
    }
  }
};

// Every entry reaching settle_shared_targets has already passed validation.
std::string normalised_path(const FileEntry& entry) { return validate_relative_path(entry.path).value_or(""); }

// Entries that would write the same file. Two entries whose paths name one
// target ("x", "./x", "x/" and "x" with either separator) agree when their
// size and digest agree: the later one is dropped and the file fetched once;
// otherwise the manifest is refused. An entry whose path is the temporary
// name of another's ("a.download", "a.download.zst" beside "a") is refused:
// the two would share one file, and the clean-up of stale temporaries
// deletes that name before every check. The first offending entry in
// manifest order is named.
std::expected<void, std::string> settle_shared_targets(Manifest& manifest, PathKeys& paths,
                                                       const std::function<void(const std::string&)>& log) {
  const auto refuse = [&](std::size_t index, std::string reason) {
    return std::unexpected(
        fmt::format("Некорректный путь '{}' в манифесте: {}", manifest.files[index].path, std::move(reason)));
  };
  auto& keys = paths.keys;
  // Sorting groups equal hashes into runs for the scan below.
  std::sort(keys.begin(), keys.end());
  // For each repeated entry, the earlier entry it repeats.
  std::vector<std::pair<std::size_t, std::size_t>> repeats;
  // Within a run, texts are compared so that a hash collision is not taken as a repeat. The run is
  // in index order, so seen keeps the earliest entry for each name.
  for (std::size_t run = 0; run < keys.size();) {
    std::size_t run_end = run + 1;
    while (run_end < keys.size() && keys[run_end].hash == keys[run].hash) ++run_end;
    if (run_end - run > 1) {
      // Equal hashes, nearly always equal paths; the texts decide.
      std::vector<std::pair<std::string, std::size_t>> seen;
      for (std::size_t k = run; k < run_end; ++k) {
        std::string name = normalised_path(manifest.files[keys[k].index]);
        const auto earlier = std::find_if(seen.begin(), seen.end(), [&](const auto& s) { return s.first == name; });
        if (earlier == seen.end()) {
          seen.emplace_back(std::move(name), keys[k].index);
        } else {
          repeats.emplace_back(keys[k].index, earlier->second);
        }
      }
    }
    run = run_end;
  }
  // Sorted by the repeated index, so the first refusal, and the log lines, follow manifest order.
  std::sort(repeats.begin(), repeats.end());
  std::vector<bool> repeated(manifest.files.size(), false);
  for (const auto& [index, first_index] : repeats) {
    const FileEntry& first = manifest.files[first_index];
    const FileEntry& entry = manifest.files[index];
    // Example: "x" with size 10 followed by "./x" with size 12 is refused, naming "./x".
    if (entry.size != first.size || entry.sha256 != first.sha256) {
      return refuse(index, fmt::format("тот же файл, что и '{}', но с другим размером или хешем", first.path));
    }
    repeated[index] = true;
  }
  // Index order makes the first offending entry the one refused.
  std::sort(paths.temporary.begin(), paths.temporary.end());
  for (const auto& [index, base_hash] : paths.temporary) {
    // An entry about to be dropped cannot clash, because its earlier copy is checked instead.
    if (repeated[index]) continue;
    const std::string name = normalised_path(manifest.files[index]);
    // Searching for index 0 finds the first key with this hash.
    for (auto it = std::lower_bound(keys.begin(), keys.end(), PathKeys::Key{base_hash, 0});
         it != keys.end() && it->hash == base_hash; ++it) {
      const std::string owner = normalised_path(manifest.files[it->index]);
      // The owner must be a strict prefix of the name. Hash equality alone is not trusted.
      if (repeated[it->index] || !name.starts_with(owner) || name.size() == owner.size()) continue;
      const std::string_view suffix = std::string_view(name).substr(owner.size());
      // Example: "data/a.download" beside "data/a" leaves the suffix ".download" and is refused. A
      // hash collision leaves some other suffix and is passed over.
      if (suffix != PathKeys::kTemporarySuffixes[0] && suffix != PathKeys::kTemporarySuffixes[1]) continue;
      return refuse(index, fmt::format("совпадает с временным файлом загрузки '{}'", manifest.files[it->index].path));
    }
  }
  // Nothing to drop, so files keep their indices unchanged.
  if (repeats.empty()) return {};
  for (const auto& [index, first_index] : repeats) {
    log(fmt::format("Путь '{}' в манифесте повторяет '{}': файл загружается один раз", manifest.files[index].path,
                    manifest.files[first_index].path));
  }
  // This in-place compaction keeps the survivors in their relative order.
  std::size_t kept = 0;
  for (std::size_t i = 0; i < manifest.files.size(); ++i) {
    if (repeated[i]) continue;
    if (kept != i) manifest.files[kept] = std::move(manifest.files[i]);
    ++kept;
  }
  manifest.files.resize(kept);
  return {};
}

}  // namespace

std::expected<Manifest, std::string> parse_manifest(std::string_view json) { return ManifestReader(json).read(); }

// Each path must validate and must not name the launcher's lock file. The first failure in
// manifest order is returned, before any shared-target checks.
std::expected<void, std::string> check_manifest_paths(Manifest& manifest,
                                                      const std::function<void(const std::string&)>& log) {
  PathKeys paths;
  paths.keys.reserve(manifest.files.size());
  for (std::size_t i = 0; i < manifest.files.size(); ++i) {
    const FileEntry& entry = manifest.files[i];
    const auto valid = validate_relative_path(entry.path);
    if (!valid) return std::unexpected(fmt::format("Некорректный путь '{}' в манифесте: {}", entry.path, valid.error()));
    if (names_game_folder_lock(*valid)) {
      return std::unexpected(fmt::format("Некорректный путь '{}' в манифесте: имя занято файлом блокировки лаунчера",
                                         entry.path));
    }
    paths.add(i, *valid);
  }
  return settle_shared_targets(manifest, paths, log);
}

std::string signature_invalid_error() { return "Подпись манифеста НЕДЕЙСТВИТЕЛЬНА. Возможно, файлы были изменены."; }

// Checks run in this order: signature present, key of 64 characters, key hex, key a curve point,
// signature base64, signature 64 bytes, then the verification itself.
std::expected<void, std::string> verify_manifest_signature(std::string_view manifest_bytes,
                                                           const std::optional<std::string>& signature,
                                                           std::string_view public_key) {
  // When a key is configured, a missing signature is an error, not a skipped check.
  if (!signature) return std::unexpected(std::string("Подпись манифеста (manifest.sig) не найдена, но проверка включена"));
  const std::string_view key_text = trim_unicode_whitespace(public_key);
  if (key_text.size() != 64) {
    return std::unexpected(fmt::format(
        "Публичный ключ должен быть 64-символьной hex-строкой (32 байта), получено {} символов", key_text.size()));
  }
  const auto key = decode_hex_key(key_text);
  if (!key) return std::unexpected(std::string("Некорректный hex в публичном ключе"));
  if (!is_ed25519_point(*key)) {
    return std::unexpected(std::string("Некорректный публичный ключ: signature error: Cannot decompress Edwards point"));
  }
  const auto decoded = decode_base64(trim_unicode_whitespace(*signature));
  if (!decoded) return std::unexpected(fmt::format("Ошибка декодирования подписи (base64): {}", decoded.error()));
  // Ed25519 signatures are always 64 bytes.
  if (decoded->size() != 64) return std::unexpected(std::string("Некорректная подпись: signature error"));
  if (!ed25519_verify(*key, *decoded, manifest_bytes)) return std::unexpected(signature_invalid_error());
  return {};
}

std::expected<Manifest, std::string> fetch_manifest(const PatcherContext& context) {
  const auto location = parse_update_source(context->current_source->base_url());
  if (!location) return std::unexpected(location.error());
  const std::string_view key = trim_unicode_whitespace(context->config.server.manifest_public_key);
  // An empty or all-white-space key turns the check off, and the .sig is then not fetched at all.
  const bool check_signature = !key.empty();

  auto fetched = std::holds_alternative<RemoteSource>(*location)
                     ? fetch_remote(*context, std::get<RemoteSource>(*location), check_signature)
                     : fetch_local(std::get<LocalSource>(*location), check_signature);
  if (!fetched) return std::unexpected(std::move(fetched.error()));

  // The signature covers the raw bytes and is verified before parsing. Bytes that fail never reach
  // the parser.
  if (check_signature) {
    auto verified = verify_manifest_signature(fetched->bytes, fetched->signature, key);
    if (!verified) return std::unexpected(std::move(verified.error()));
    context->send(GuiEvent::LogLine{"Подпись манифеста проверена"});
  }

  auto manifest = parse_manifest(fetched->bytes);
  // The bytes are not needed past here: a large manifest is held once.
  std::string().swap(fetched->bytes);
  if (!manifest) return std::unexpected(fmt::format("Ошибка парсинга манифеста: {}", manifest.error()));
  // This may drop repeated entries, so the count logged below is the count after that.
  const auto checked = check_manifest_paths(
      *manifest, [&](const std::string& line) { context->send(GuiEvent::LogLine{line}); });
  if (!checked) return std::unexpected(checked.error());
  context->send(GuiEvent::LogLine{fmt::format("Манифест: v{} ({} файлов)", manifest->version, manifest->files.size())});
  return manifest;
}

}  // namespace launcher
