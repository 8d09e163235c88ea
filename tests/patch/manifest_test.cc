/*
 * Tests the launcher's manifest handling in three layers: parse_manifest turns JSON text into a
 * Manifest with FileEntry records, verify_manifest_signature checks an Ed25519 signature against a
 * hex public key, and fetch_manifest combines both. fetch_manifest first reads the raw bytes from
 * an HTTP source or a local folder, then verifies them when a key is configured, then parses them
 * and checks the paths. It reports progress as GUI log events. SigningKey builds real keys and
 * signatures with OpenSSL. The FetchManifest fixture owns a TestServer and rebuilds the patcher
 * context whenever a test points it at a source.
 */
#include "patch/manifest.h"

#include <memory>
#include <string>
#include <vector>

#include <openssl/evp.h>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/file_io.h"
#include "download_fixture.h"
#include "patch/source_location.h"
#include "support/temp_dir.h"
#include "support/test_server.h"

namespace launcher {
namespace {

using testing::TempDir;
using testing::TestServer;

// Shared sample document, used both as parser input and as the exact byte string that tests sign.
// The first entry leaves out every optional field, while the second sets compressed,
// compressed_size and url_override, so one parse covers both the defaults and the explicit values.
constexpr std::string_view kManifest = R"({
  "version": "1.2.3",
  "base_url": "",
  "files": [
    {"path": "data/a.bin", "size": 3, "sha256": "aa"},
    {"path": "b.txt", "size": 0, "sha256": "bb", "compressed": true, "compressed_size": 9,
     "url_override": "https://cdn.example.test/b.txt"}
  ]
})";

// ---------------------------------------------------------------------------
// Reading the document.

TEST(ParseManifest, ReadsFieldsAndDefaults) {
  // The omitted mandatory_update reads as false, and each omitted optional FileEntry field reads
  // as false or nullopt, as the expected records below spell out.
  const auto manifest = parse_manifest(kManifest);
  ASSERT_TRUE(manifest.has_value()) << manifest.error();
  EXPECT_EQ(manifest->version, "1.2.3");
  EXPECT_EQ(manifest->base_url, "");
  EXPECT_FALSE(manifest->mandatory_update);
  ASSERT_EQ(manifest->files.size(), 2U);
  EXPECT_EQ(manifest->files[0], (FileEntry{"data/a.bin", 3, "aa", false, std::nullopt, std::nullopt}));
  EXPECT_EQ(manifest->files[1],
            (FileEntry{"b.txt", 0, "bb", true, 9, std::string("https://cdn.example.test/b.txt")}));
}

// Unknown keys are skipped with their whole nested value, even when that value repeats known field
// names, and a repeated unknown key is tolerated. Null in an optional field reads as absent. The
// size shown is the largest u64, so it must survive with no narrowing.
TEST(ParseManifest, UnknownKeysAreIgnoredEvenWhenTheyHoldKnownNames) {
  const auto manifest = parse_manifest(R"(
    {"extra": {"version": 5, "files": [1, {"path": null}], "x": [[[]]]},
     "version": "7", "base_url": "https://h/", "mandatory_update": true, "extra2": null, "extra2": 1,
     "files": [{"path": "p", "size": 18446744073709551615, "sha256": "s", "note": {"size": "x"},
                "compressed_size": null, "url_override": null}]}
  )");
  ASSERT_TRUE(manifest.has_value()) << manifest.error();
  EXPECT_EQ(manifest->version, "7");
  EXPECT_EQ(manifest->base_url, "https://h/");
  EXPECT_TRUE(manifest->mandatory_update);
  ASSERT_EQ(manifest->files.size(), 1U);
  EXPECT_EQ(manifest->files[0], (FileEntry{"p", 18446744073709551615ULL, "s", false, std::nullopt, std::nullopt}));
}

// In the positional form the Manifest slots are version, base_url, mandatory_update and files, and
// a FileEntry takes six slots in declaration order. Object and array entries may be mixed within
// one files list.
TEST(ParseManifest, RecordsMayBeArraysOfTheirValues) {
  const auto manifest =
      parse_manifest(R"(["2", "", true, [["a", 1, "h", true, 5, null], {"path": "b", "size": 2, "sha256": "i"}]])");
  ASSERT_TRUE(manifest.has_value()) << manifest.error();
  EXPECT_EQ(manifest->version, "2");
  EXPECT_TRUE(manifest->mandatory_update);
  ASSERT_EQ(manifest->files.size(), 2U);
  EXPECT_EQ(manifest->files[0], (FileEntry{"a", 1, "h", true, 5, std::nullopt}));
  EXPECT_EQ(manifest->files[1].path, "b");
}

TEST(ParseManifest, EmptyFileList) {
  // Whitespace and newlines around the document are accepted, and an empty files array yields an
  // empty list rather than an error.
  const auto manifest = parse_manifest("\n {\"version\":\"0\",\"base_url\":\"\",\"files\":[]} \n\t");
  ASSERT_TRUE(manifest.has_value()) << manifest.error();
  EXPECT_TRUE(manifest->files.empty());
}

TEST(ParseManifest, ErrorsNameTheFaultAndItsPlace) {
  struct Case {
    std::string json;
    std::string error;
  };
  // Each message names the fault and the position where the parser noticed it. For example, in
  // {"version":"1","files":[]} the closing brace is character 26, which is where the missing
  // base_url is found. In the duplicate case, column 24 is the closing quote of the second
  // "version" key.
  const std::vector<Case> cases = {
      {"{\n  \"version\": \"1\",\n  \"base_url\": \"\",\n  \"files\": [\n    {\"path\": \"a\", \"size\": 1}\n  ]\n}",
       "missing field `sha256` at line 5 column 28"},
      {R"({"version":"1","files":[]})", "missing field `base_url` at line 1 column 26"},
      {R"({"version":"1","version":"2","base_url":"","files":[]})", "duplicate field `version` at line 1 column 24"},
      {R"({"version":"1","base_url":"","files":[{"path":"a","size":"x","sha256":"s"}]})",
       "invalid type: string \"x\", expected u64 at line 1 column 60"},
      {R"({"version":"1","base_url":"","files":[{"path":"a","size":-1,"sha256":"s"}]})",
       "invalid value: integer `-1`, expected u64 at line 1 column 59"},
      {R"({"version":"1","base_url":"","files":[{"path":"a","size":1.5,"sha256":"s"}]})",
       "invalid type: floating point `1.5`, expected u64 at line 1 column 60"},
      {R"({"version":null,"base_url":"","files":[]})", "invalid type: null, expected a string at line 1 column 15"},
      {R"({"version":"1","base_url":"","mandatory_update":1,"files":[]})",
       "invalid type: integer `1`, expected a boolean at line 1 column 49"},
      {R"({"version":"1","base_url":"","files":{}})", "invalid type: map, expected a sequence at line 1 column 38"},
      {R"({"version":"1","base_url":"","files":[5]})",
       "invalid type: integer `5`, expected struct FileEntry at line 1 column 39"},
      {R"("x")", "invalid type: string \"x\", expected struct Manifest at line 1 column 3"},
      {R"(["1"])", "invalid length 1, expected struct Manifest with 4 elements at line 1 column 5"},
      {R"(["1",""])", "invalid length 3, expected struct Manifest with 4 elements at line 1 column 8"},
      {R"(["1","",false,[["a",1,"h",false,null]]])",
       "invalid length 5, expected struct FileEntry with 6 elements at line 1 column 37"},
      {R"(["1","",false,[],7])", "trailing characters at line 1 column 18"},
      {R"({"version":"1","base_url":"","files":[{"path":"a","size":1,"sha256":"s","url_override":3}]})",
       "invalid type: integer `3`, expected a string at line 1 column 88"},
  };
  // ASSERT_FALSE stops at the first case that unexpectedly parses, so error() is only read on a
  // failed result.
  for (const auto& c : cases) {
    const auto manifest = parse_manifest(c.json);
    ASSERT_FALSE(manifest.has_value()) << c.json;
    EXPECT_EQ(manifest.error(), c.error) << c.json;
  }
}

TEST(ParseManifest, SyntaxErrorsCarryLineAndColumn) {
  struct Case {
    std::string json;
    std::string position;
  };
  const std::vector<Case> cases = {
      {"", "at line 1 column 0"},
      {"{\"version\":\"1\",\"base_url\":\"\",\"files\":[]} x", "at line 1 column 42"},
      {"{\n\"version\":\"1\",\n\"base_url\":\"\",\n\"files\":[]", "at line 4 column 10"},
      {"{\"version\":\"\xff\"}", "at line 1 column 13"},
      {"{\"version\":'1'}", "at line 1 column 12"},
  };
  for (const auto& c : cases) {
    const auto manifest = parse_manifest(c.json);
    ASSERT_FALSE(manifest.has_value()) << c.json;
    EXPECT_TRUE(manifest.error().ends_with(c.position)) << c.json << " -> " << manifest.error();
    // The JSON library's own exception tag must not leak into the message shown to the user.
    EXPECT_EQ(manifest.error().find("json.exception"), std::string::npos) << manifest.error();
    // The text goes on to the page, so it must stay valid UTF-8.
    EXPECT_TRUE(is_valid_utf8(manifest.error())) << c.json;
  }
}

// ---------------------------------------------------------------------------
// The signature.

struct PkeyDeleter {
  // Lets unique_ptr release the key through OpenSSL's own free function.
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};

// A fresh Ed25519 key pair for one test.
class SigningKey {
 public:
  // Each construction generates a new Ed25519 key pair. Two SigningKey objects therefore sign
  // differently, and the "another key" cases rely on this.
  SigningKey() : key_(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519")) {}

  // A raw Ed25519 public key is 32 bytes, which gives the 64 lower-case hex characters that the
  // verifier's length check expects.
  [[nodiscard]] std::string public_hex() const {
    unsigned char raw[32];
    std::size_t length = sizeof raw;
    EXPECT_EQ(EVP_PKEY_get_raw_public_key(key_.get(), raw, &length), 1);
    std::string hex;
    for (std::size_t i = 0; i < length; ++i) hex += fmt::format("{:02x}", raw[i]);
    return hex;
  }

  // Ed25519 signs the whole message in one pass, so the digest argument to EVP_DigestSignInit is
  // null. The 64-byte result is returned base64-encoded, the same form a manifest.sig file holds.
  [[nodiscard]] std::string sign(std::string_view message) const {
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    EXPECT_EQ(EVP_DigestSignInit(ctx, nullptr, nullptr, nullptr, key_.get()), 1);
    unsigned char signature[64];
    std::size_t length = sizeof signature;
    EXPECT_EQ(EVP_DigestSign(ctx, signature, &length, reinterpret_cast<const unsigned char*>(message.data()),
                             message.size()),
              1);
    EVP_MD_CTX_free(ctx);
    return base64(std::string_view(reinterpret_cast<const char*>(signature), length));
  }

  static std::string base64(std::string_view bytes) {
    // EVP_EncodeBlock writes 4 characters per 3 input bytes plus a terminating NUL, so a 64-byte
    // signature needs 4*22+1 = 89 bytes. It returns 88, and the resize drops the NUL.
    std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
    const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                  reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
    out.resize(static_cast<std::size_t>(n));
    return out;
  }

 private:
  std::unique_ptr<EVP_PKEY, PkeyDeleter> key_;
};

// A signature made over kManifest with the matching key passes verification.
TEST(VerifyManifestSignature, AGoodSignatureVerifies) {
  const SigningKey key;
  const std::string signature = key.sign(kManifest);
  EXPECT_TRUE(verify_manifest_signature(kManifest, signature, key.public_hex()).has_value());
  // White space around the signature and the key is ignored; the key may be upper case.
  std::string upper = key.public_hex();
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_TRUE(verify_manifest_signature(kManifest, "\n\n  " + signature + " \r\n", " " + upper + "\n").has_value());
}

// Each case breaks one input and expects one exact message. The two "absent" cases show that a
// missing signature is reported before the key is looked at at all. The key cases pair a bad key
// with a good signature, so the key error alone decides the result.
TEST(VerifyManifestSignature, EveryFailureInItsOrder) {
  const SigningKey key;
  const std::string good_key = key.public_hex();
  const std::string good_signature = key.sign(kManifest);
  std::string tampered(kManifest);
  // Replaces the first digit of "1.2.3", a one-byte change that must invalidate the signature.
  tampered[tampered.find("1.2.3")] = '9';
  // Both strings are 64 valid hex characters, so they pass the length and hex checks and only fail
  // later. The first is rejected when decoded as a curve point. The second decodes, but it does
  // not verify the signature.
  const std::string not_a_point = "02" + std::string(62, '0');
  const std::string other_point = "03" + std::string(62, '0');

  struct Case {
    std::string name;
    std::string_view manifest;
    std::optional<std::string> signature;
    std::string key;
    std::string error;
  };
  // The key length is counted in bytes, not characters: 31 ASCII letters plus two two-byte
  // Cyrillic letters give 35. The base64 symbol numbers are ASCII codes ('$' is 36, space is 32),
  // and offsets are zero-based. An empty signature and a 63-byte signature both fail the 64-byte
  // length requirement with the generic signature error.
  const std::vector<Case> cases = {
      {"absent", kManifest, std::nullopt, good_key,
       "Подпись манифеста (manifest.sig) не найдена, но проверка включена"},
      {"absent before a bad key", kManifest, std::nullopt, "abc",
       "Подпись манифеста (manifest.sig) не найдена, но проверка включена"},
      {"short key", kManifest, good_signature, std::string(63, 'a'),
       "Публичный ключ должен быть 64-символьной hex-строкой (32 байта), получено 63 символов"},
      {"key counted in bytes", kManifest, good_signature, std::string(31, 'a') + "яя",
       "Публичный ключ должен быть 64-символьной hex-строкой (32 байта), получено 35 символов"},
      {"not hex", kManifest, good_signature, good_key.substr(0, 63) + "g", "Некорректный hex в публичном ключе"},
      {"sign in hex", kManifest, good_signature, "+1" + good_key.substr(2), "Некорректный hex в публичном ключе"},
      {"not a point", kManifest, good_signature, not_a_point,
       "Некорректный публичный ключ: signature error: Cannot decompress Edwards point"},
      {"bad base64 symbol", kManifest, "ab$d", good_key,
       "Ошибка декодирования подписи (base64): Invalid symbol 36, offset 2."},
      {"space inside", kManifest, good_signature.substr(0, 10) + " " + good_signature.substr(10), good_key,
       "Ошибка декодирования подписи (base64): Invalid symbol 32, offset 10."},
      {"no padding", kManifest, good_signature.substr(0, good_signature.size() - 2), good_key,
       "Ошибка декодирования подписи (base64): Invalid padding"},
      {"empty", kManifest, "", good_key, "Некорректная подпись: signature error"},
      {"short signature", kManifest, SigningKey::base64(std::string(63, 'x')), good_key,
       "Некорректная подпись: signature error"},
      {"tampered manifest", tampered, good_signature, good_key, signature_invalid_error()},
      {"another key", kManifest, good_signature, SigningKey().public_hex(), signature_invalid_error()},
      {"another valid point", kManifest, good_signature, other_point, signature_invalid_error()},
  };
  for (const auto& c : cases) {
    const auto verified = verify_manifest_signature(c.manifest, c.signature, c.key);
    ASSERT_FALSE(verified.has_value()) << c.name;
    EXPECT_EQ(verified.error(), c.error) << c.name;
  }
  // The invalid-signature message is fixed text, checked once here so the cases above can compare
  // against signature_invalid_error().
  EXPECT_EQ(signature_invalid_error(), "Подпись манифеста НЕДЕЙСТВИТЕЛЬНА. Возможно, файлы были изменены.");
}

// ---------------------------------------------------------------------------
// The fetch.

testing::Fault status_fault(int status) {
  // A fault that makes the server answer the path with the given HTTP status.
  testing::Fault fault;
  fault.status = status;
  return fault;
}

// A fault that makes the server cut the connection after the given number of body bytes. Zero cuts
// it right after the headers.
testing::Fault drop_fault(std::size_t after) {
  testing::Fault fault;
  fault.drop_after = after;
  return fault;
}

// A context pointed at one source, keeping the events it sends.
class FetchManifest : public ::testing::Test {
 protected:
  // Each call builds a new event channel and a new context, so earlier events and the previous
  // context are discarded. An empty key turns signature checking off, and any key text is stored
  // exactly as passed, spaces included.
  void use_source(std::string url, std::string key = {}) {
    auto [tx, rx] = make_gui_event_channel();
    events_ = std::move(rx);
    auto record = testing::make_context_record(std::move(tx), {}, std::move(url), LauncherSettings{});
    record->config.server.manifest_public_key = std::move(key);
    context_ = std::move(record);
  }

  // Drains the queued events without blocking and keeps only the text of log lines, so each call
  // returns just the events since the last drain.
  std::vector<std::string> log_lines() {
    std::vector<std::string> lines;
    while (auto event = events_.try_receive()) {
      if (const auto* line = event->get_if<GuiEvent::LogLine>()) lines.push_back(line->text);
    }
    return lines;
  }

  // Declared first so it goes last, after the client's open connections.
  TestServer server_;
  SigningKey key_;
  PatcherContext context_;
  GuiEventReceiver events_;
};

// Trailing slashes on the base are collapsed, so the request still goes to /game/manifest.json.
// The found game-folder manifest means the root is never tried. The deliberately broken
// manifest.sig proves that no signature is fetched when the key is blank.
TEST_F(FetchManifest, GameFolderFirstWithoutSignature) {
  server_.put("/game/manifest.json", std::string(kManifest));
  server_.put("/game/manifest.sig", "garbage");
  use_source(server_.base_url() + "///");
  const auto manifest = fetch_manifest(context_);
  ASSERT_TRUE(manifest.has_value()) << manifest.error();
  EXPECT_EQ(manifest->files.size(), 2U);
  EXPECT_EQ(log_lines(), (std::vector<std::string>{"Манифест получен (game/manifest.json)", "Манифест: v1.2.3 (2 файлов)"}));
  // With a blank key the signature is never asked for.
  EXPECT_EQ(server_.request_count("/game/manifest.sig"), 0);
  EXPECT_EQ(server_.request_count("/manifest.json"), 0);
}

// The game-folder manifest answers 404, so the root copy is used. The signature is then fetched
// next to the root manifest, never from the game folder. Spaces around the configured key and a
// trailing newline in the signature file are accepted.
TEST_F(FetchManifest, RootAfterA404) {
  server_.put("/manifest.json", std::string(kManifest));
  server_.put("/manifest.sig", key_.sign(kManifest) + "\n");
  use_source(server_.base_url(), "  " + key_.public_hex() + "  ");
  const auto manifest = fetch_manifest(context_);
  ASSERT_TRUE(manifest.has_value()) << manifest.error();
  EXPECT_EQ(log_lines(), (std::vector<std::string>{"Манифест получен (корень базы данных)", "Подпись манифеста проверена",
                                                   "Манифест: v1.2.3 (2 файлов)"}));
  EXPECT_EQ(server_.request_count("/game/manifest.json"), 1);
  EXPECT_EQ(server_.request_count("/game/manifest.sig"), 0);
}

// A base already ending in /game gets a second game segment appended. The found file is still
// reported under the game-folder label rather than the root label.
TEST_F(FetchManifest, ABaseEndingInGameReportsItsRootAsTheGameFolder) {
  server_.put("/game/manifest.json", std::string(kManifest));
  use_source(server_.base_url() + "/game");
  ASSERT_TRUE(fetch_manifest(context_).has_value());
  EXPECT_EQ(server_.request_count("/game/game/manifest.json"), 1);
  EXPECT_EQ(log_lines().front(), "Манифест получен (game/manifest.json)");
}

// When both candidates fail, the error quotes the status of the last attempt, the root's 503, and
// names both paths. A failed fetch logs nothing, so the channel stays empty.
TEST_F(FetchManifest, NotFoundAnywhere) {
  server_.set_fault("/manifest.json", status_fault(503));
  use_source(server_.base_url());
  const auto manifest = fetch_manifest(context_);
  ASSERT_FALSE(manifest.has_value());
  EXPECT_EQ(manifest.error(), "Манифест не найден: 503 Service Unavailable (пробовали …/game/manifest.json и …/manifest.json)");

  use_source(server_.base_url());
  server_.clear_faults();
  EXPECT_EQ(fetch_manifest(context_).error(),
            "Манифест не найден: 404 Not Found (пробовали …/game/manifest.json и …/manifest.json)");
  EXPECT_TRUE(log_lines().empty());
}

// The port belongs to a server that has already shut down, so no server is expected to answer. A
// connection failure is not treated like a 404: the error names the game-folder URL and the root
// is not tried.
TEST_F(FetchManifest, UnreachableSourceStopsAtTheFirstCandidate) {
  int port = 0;
  {
    TestServer closed;
    port = closed.port();
  }
  use_source(fmt::format("http://127.0.0.1:{}", port));
  const auto manifest = fetch_manifest(context_);
  ASSERT_FALSE(manifest.has_value());
  EXPECT_TRUE(manifest.error().starts_with(
      fmt::format("Ошибка загрузки манифеста: error sending request for url (http://127.0.0.1:{}/game/manifest.json)", port)))
      << manifest.error();
}

// A successful status followed by a broken body is a read error, not a missing file. For this
// reason the root is never requested in either iteration.
TEST_F(FetchManifest, BodyCutShortIsAReadError) {
  server_.put("/game/manifest.json", std::string(kManifest));
  use_source(server_.base_url());
  // Cut inside the body, or right after the headers: the answer came, only
  // its body broke.
  for (const std::size_t after : {std::size_t{10}, std::size_t{0}}) {
    server_.set_fault("/game/manifest.json", drop_fault(after));
    const auto manifest = fetch_manifest(context_);
    ASSERT_FALSE(manifest.has_value());
    EXPECT_TRUE(manifest.error().starts_with("Ошибка чтения манифеста: ")) << after << ": " << manifest.error();
  }
  EXPECT_EQ(server_.request_count("/manifest.json"), 0);
}

// A 404 status alone is enough to move on to the root, even when the body of that answer breaks.
// When both candidates give such an answer, the result is the ordinary not-found error.
TEST_F(FetchManifest, A404WhoseBodyBreaksStillSendsUsToTheRoot) {
  testing::Fault cut = status_fault(404);
  cut.drop_after = 0;
  server_.set_fault("/game/manifest.json", cut);
  server_.put("/manifest.json", std::string(kManifest));
  use_source(server_.base_url());
  const auto manifest = fetch_manifest(context_);
  ASSERT_TRUE(manifest.has_value()) << manifest.error();
  EXPECT_EQ(log_lines().front(), "Манифест получен (корень базы данных)");

  server_.set_fault("/manifest.json", cut);
  EXPECT_EQ(fetch_manifest(context_).error(),
            "Манифест не найден: 404 Not Found (пробовали …/game/manifest.json и …/manifest.json)");
}

// Entries that would write one file: the same target twice, or one entry's
// temporary download name as another's path.
TEST_F(FetchManifest, EntriesThatWouldShareAFile) {
  // Paths are compared after normalizing separators, "./", doubled slashes and a trailing slash,
  // while letter case still matters. A path equal to another entry's .download or .download.zst
  // temporary is refused. A repeated target is refused when its size or hash differs. A repeat
  // with the same size and hash is dropped with a log line, and the first spelling is kept.
  use_source(server_.base_url());
  const std::string a = std::string(64, 'a');
  const std::string b = std::string(64, 'b');
  struct Entry {
    std::string path;
    uint64_t size;
    std::string sha256;
  };
  struct Case {
    const char* name;
    std::vector<Entry> entries;
    // Empty: accepted.
    std::string error;
    std::vector<std::string> kept;
  };
  const std::vector<Case> cases = {
      {"a file and its temporary", {{"a", 1, a}, {"a.download", 1, b}}, "Некорректный путь 'a.download' в манифесте: совпадает с временным файлом загрузки 'a'", {}},
      {"temporary listed first", {{"b.download.zst", 1, b}, {"b", 1, a}}, "Некорректный путь 'b.download.zst' в манифесте: совпадает с временным файлом загрузки 'b'", {}},
      {"through other separators", {{"d\\e", 1, a}, {"./d/e.download", 1, a}}, "Некорректный путь './d/e.download' в манифесте: совпадает с временным файлом загрузки 'd\\e'", {}},
      {"one target, other contents", {{"x", 1, a}, {"y", 1, a}, {"./x", 1, b}}, "Некорректный путь './x' в манифесте: тот же файл, что и 'x', но с другим размером или хешем", {}},
      {"one target, other size", {{"x", 1, a}, {"x/", 2, a}}, "Некорректный путь 'x/' в манифесте: тот же файл, что и 'x', но с другим размером или хешем", {}},
      {"one target, same contents", {{"d/x", 1, a}, {"d\\x", 1, a}, {"./d//x/", 1, a}, {"y", 1, b}}, "", {"d/x", "y"}},
      {"names that differ in case are other files", {{"A.pak", 1, a}, {"a.pak", 1, b}}, "", {"A.pak", "a.pak"}},
      {"a temporary name alone", {{"c.download", 1, a}}, "", {"c.download"}},
  };
  for (const Case& c : cases) {
    nlohmann::json files = nlohmann::json::array();
    for (const Entry& e : c.entries) files.push_back({{"path", e.path}, {"size", e.size}, {"sha256", e.sha256}});
    // The same context is reused, and each case replaces the served document before fetching.
    server_.put("/game/manifest.json", nlohmann::json{{"version", "1"}, {"base_url", ""}, {"files", files}}.dump());
    (void)log_lines();
    const auto manifest = fetch_manifest(context_);
    if (!c.error.empty()) {
      ASSERT_FALSE(manifest.has_value()) << c.name;
      EXPECT_EQ(manifest.error(), c.error) << c.name;
      continue;
    }
    ASSERT_TRUE(manifest.has_value()) << c.name << ": " << manifest.error();
    std::vector<std::string> kept;
    for (const FileEntry& entry : manifest->files) kept.push_back(entry.path);
    EXPECT_EQ(kept, c.kept) << c.name;
    const auto lines = log_lines();
    // The received line, one line per dropped repeat, the count.
    ASSERT_EQ(lines.size(), 2 + c.entries.size() - c.kept.size()) << c.name;
    if (lines.size() > 2) {
      // Only the "same contents" case drops entries. Its first dropped repeat is d\x, reported
      // against the first spelling d/x.
      EXPECT_EQ(lines[1], "Путь 'd\\x' в манифесте повторяет 'd/x': файл загружается один раз");
    }
    EXPECT_EQ(lines.back(), fmt::format("Манифест: v1 ({} файлов)", c.kept.size())) << c.name;
  }
}

// With a key configured, a missing signature file is fatal, and it is requested exactly once. A
// signature cut off after 5 bytes is read as an empty signature, so it fails the length check like
// the "empty" case. A signature from another key fails verification. The key's own checks still
// apply when fetching.
TEST_F(FetchManifest, SignatureProblems) {
  server_.put("/game/manifest.json", std::string(kManifest));
  use_source(server_.base_url(), key_.public_hex());
  EXPECT_EQ(fetch_manifest(context_).error(), "Подпись манифеста (manifest.sig) не найдена, но проверка включена");
  EXPECT_EQ(server_.request_count("/game/manifest.sig"), 1);

  // A signature whose body breaks off counts as present but empty.
  server_.put("/game/manifest.sig", key_.sign(kManifest));
  server_.set_fault("/game/manifest.sig", drop_fault(5));
  EXPECT_EQ(fetch_manifest(context_).error(), "Некорректная подпись: signature error");

  server_.clear_faults();
  server_.put("/game/manifest.sig", SigningKey().sign(kManifest));
  EXPECT_EQ(fetch_manifest(context_).error(), signature_invalid_error());

  use_source(server_.base_url(), std::string(63, 'a'));
  EXPECT_EQ(fetch_manifest(context_).error(),
            "Публичный ключ должен быть 64-символьной hex-строкой (32 байта), получено 63 символов");
}

// The signature log line before the parse failure shows that verification runs on the raw bytes
// and before parsing. The single appended space keeps the JSON meaning the same but changes the
// signed bytes.
TEST_F(FetchManifest, TheSignatureCoversTheExactBytesBeforeParsing) {
  // Not JSON at all, but signed: the signature passes and parsing then fails.
  server_.put("/game/manifest.json", "not json");
  server_.put("/game/manifest.sig", key_.sign("not json"));
  use_source(server_.base_url(), key_.public_hex());
  const auto manifest = fetch_manifest(context_);
  ASSERT_FALSE(manifest.has_value());
  EXPECT_TRUE(manifest.error().starts_with("Ошибка парсинга манифеста: ")) << manifest.error();
  EXPECT_EQ(log_lines(), (std::vector<std::string>{"Манифест получен (game/manifest.json)", "Подпись манифеста проверена"}));

  // Re-encoding the same document breaks the signature.
  server_.put("/game/manifest.json", std::string(kManifest) + " ");
  server_.put("/game/manifest.sig", key_.sign(kManifest));
  EXPECT_EQ(fetch_manifest(context_).error(), signature_invalid_error());
}

// The valid "ok" entry comes first, so the error must come from the second entry. Each path is
// written with JSON escapes: "C:\\\\Windows" in the C++ source is C:\\Windows in JSON and
// C:\Windows once decoded. The expected message quotes the decoded form, obtained here by parsing
// the same literal through parse_manifest.
TEST_F(FetchManifest, ParseAndPathErrors) {
  use_source(server_.base_url());
  server_.put("/game/manifest.json", R"({"version":"1","base_url":"","files":[{"path":"a","size":1}]})");
  EXPECT_EQ(fetch_manifest(context_).error(), "Ошибка парсинга манифеста: missing field `sha256` at line 1 column 59");

  struct Case {
    std::string path;
    std::string rule;
  };
  // Cover parent-directory escape, drive paths, UNC paths, rooted Unix paths and a blank path. The
  // launcher's lock-file name is refused in any letter case, also when it appears as a folder
  // name.
  const std::vector<Case> cases = {
      {"data/../../evil.dll", "путь выходит за пределы каталога игры"},
      {"C:\\\\Windows\\\\evil.dll", "абсолютные пути запрещены"},
      {"\\\\\\\\server\\\\share\\\\x", "абсолютные пути запрещены"},
      {"/etc/passwd", "абсолютные пути запрещены"},
      {" ", "путь пустой"},
      // The game folder's lock file, and a folder under its name, in any case.
      {"launcher_game.lock", "имя занято файлом блокировки лаунчера"},
      {"./Launcher_Game.LOCK\\\\x.bin", "имя занято файлом блокировки лаунчера"},
  };
  for (const auto& c : cases) {
    server_.put("/game/manifest.json",
                fmt::format(R"({{"version":"1","base_url":"","files":[{{"path":"ok","size":1,"sha256":"s"}},
                               {{"path":"{}","size":1,"sha256":"s"}}]}})",
                            c.path));
    const auto manifest = fetch_manifest(context_);
    ASSERT_FALSE(manifest.has_value()) << c.path;
    const auto written = parse_manifest(fmt::format(R"({{"version":"","base_url":"","files":[{{"path":"{}","size":1,"sha256":""}}]}})", c.path));
    ASSERT_TRUE(written.has_value());
    EXPECT_EQ(manifest.error(), fmt::format("Некорректный путь '{}' в манифесте: {}", written->files[0].path, c.rule));
  }
}

// Normalization is only used for checking: the stored path keeps its spaces, "./" and backslash
// exactly as written.
TEST_F(FetchManifest, PathsStayAsWritten) {
  server_.put("/game/manifest.json",
              R"({"version":"3","base_url":"","files":[{"path":" ./data\\x.bin ","size":1,"sha256":"s"}]})");
  use_source(server_.base_url());
  const auto manifest = fetch_manifest(context_);
  ASSERT_TRUE(manifest.has_value()) << manifest.error();
  EXPECT_EQ(manifest->files[0].path, " ./data\\x.bin ");
}

TEST_F(FetchManifest, LocalFolder) {
  const TempDir dir;
  dir.write("game/manifest.json", kManifest);
  dir.write("game/manifest.sig", "\n" + key_.sign(kManifest) + "\n");
  use_source(dir.path().string() + "/", key_.public_hex());
  const auto manifest = fetch_manifest(context_);
  ASSERT_TRUE(manifest.has_value()) << manifest.error();
  EXPECT_EQ(log_lines(), (std::vector<std::string>{"Подпись манифеста проверена", "Манифест: v1.2.3 (2 файлов)"}));

  use_source("file://" + dir.path().string(), key_.public_hex());
  ASSERT_TRUE(fetch_manifest(context_).has_value());
}

// A local source looks only in the game folder: a manifest at the folder's root is not found, and
// the error carries the system message for the game path. A signature file that is not valid UTF-8
// is treated as absent.
TEST_F(FetchManifest, LocalFolderFailures) {
  const TempDir dir;
  dir.write("manifest.json", kManifest);
  use_source(dir.path().string());
  const std::string expected_path = (dir.path() / "game" / "manifest.json").string();
  EXPECT_EQ(fetch_manifest(context_).error(),
            fmt::format("Ошибка чтения локального манифеста {}: No such file or directory", expected_path));

  dir.write("game/manifest.json", kManifest);
  dir.write("game/manifest.sig", "\xff\xfe not utf-8");
  use_source(dir.path().string(), key_.public_hex());
  EXPECT_EQ(fetch_manifest(context_).error(), "Подпись манифеста (manifest.sig) не найдена, но проверка включена");

  // A manifest or signature that is a device (one that never ends, one that
  // blocks every read) is refused at once.
  for (const char* device : {"/dev/zero", "/dev/ptmx"}) {
    SCOPED_TRACE(device);
    const TempDir linked;
    std::filesystem::create_directories(linked.path() / "game");
    std::filesystem::create_symlink(device, linked.path() / "game" / "manifest.json");
    use_source(linked.path().string());
    EXPECT_EQ(fetch_manifest(context_).error(),
              fmt::format("Ошибка чтения локального манифеста {}: not a regular file",
                          (linked.path() / "game" / "manifest.json").string()));
    std::filesystem::remove(linked.path() / "game" / "manifest.json");
    linked.write("game/manifest.json", kManifest);
    std::filesystem::create_symlink(device, linked.path() / "game" / "manifest.sig");
    use_source(linked.path().string(), key_.public_hex());
    EXPECT_EQ(fetch_manifest(context_).error(), "Подпись манифеста (manifest.sig) не найдена, но проверка включена");
  }

  // An empty source is refused before any reading, even with a key set.
  use_source("", key_.public_hex());
  EXPECT_EQ(fetch_manifest(context_).error(), "источник обновлений не указан");
  // A file URL with a host part cannot be turned into a local path, and it fails with that
  // conversion's error.
  use_source("file://server/share");
  EXPECT_EQ(fetch_manifest(context_).error(), file_url_to_path_error());
}

// An empty file list is a valid manifest, and the summary line reports 0 files.
TEST_F(FetchManifest, EmptyManifest) {
  server_.put("/game/manifest.json", R"({"version":"0.9","base_url":"","files":[]})");
  use_source(server_.base_url());
  const auto manifest = fetch_manifest(context_);
  ASSERT_TRUE(manifest.has_value()) << manifest.error();
  EXPECT_EQ(log_lines().back(), "Манифест: v0.9 (0 файлов)");
}

}  // namespace
}  // namespace launcher
