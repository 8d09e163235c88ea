/*
 * Tests how the launcher decides whether to offer a new build of itself, from version comparison
 * and strict descriptor parsing up to `check_launcher_update` run against test HTTP servers and
 * temporary folders. The fixture builds a `Config` holding only the primary address and the
 * mirrors, runs the check and then reads two results. One is the `SelfUpdateOffer` events sent on
 * a test channel, and the other is the captured log, whose Russian lines the tests match as
 * substrings. Sources are asked in order, primary first, and the newest version wins. A source
 * that fails is logged and skipped, while a local descriptor that escapes its folder ends the
 * whole check with an error.
 */
#include "update/launcher_update_check.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <condition_variable>
#include <mutex>
#include <stop_token>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/log_capture.h"
#include "support/wait.h"
#include "update_fixture.h"

namespace launcher {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using testing::LogCapture;
using testing::TempDir;
using testing::TestServer;

// Each part is compared as a number, so in "1.0.16" vs "1.0.9" 16 beats 9. Missing parts count as
// zero, so "1.0" and "1.0.0" are equal and neither is newer. "18446744073709551615" is the largest
// `uint64_t` and is still read; one more overflows and reads as 0.
TEST(VersionTest, ComparesDottedNumbers) {
  struct Case {
    const char* a;
    const char* b;
    bool newer;
  };
  const Case cases[] = {
      {"1.0.16", "1.0.9", true},
      {"1.0.9", "1.0.16", false},
      {"1.0", "1.0.0", false},
      {"1.0.0", "1.0", false},
      {"1.0.1", "1.0", true},
      {"1.0.16-beta", "1.0.0", false},  // the last part reads as 0
      {"1.0.16-beta", "1.0.15", false},
      {"v2.0", "1.0.16", false},  // a leading letter makes the first part 0
      {"+2.0", "1.9", true},
      {"1..2", "1.0.1", true},
      {" 2", "1", false},
      {"18446744073709551615", "1", true},
      {"18446744073709551616", "1", false},  // too large reads as 0
      {"", "0", false},
      {"2", "", true},
  };
  // Streaming both strings makes a failed case name itself instead of only showing the boolean.
  for (const Case& c : cases) EXPECT_EQ(is_newer_version(c.a, c.b), c.newer) << c.a << " vs " << c.b;
}

// A part is accepted only as digits with at most one leading plus. Anything else, including a
// minus, a blank or a trailing letter, reads as 0, while leading zeros are harmless ("007" is 7).
TEST(VersionTest, ReadsEachPartAsAnUnsignedNumber) {
  const std::pair<const char*, uint64_t> parts[] = {
      {"7", 7}, {"+7", 7}, {"++7", 0}, {"+", 0}, {"-7", 0}, {"", 0}, {"7a", 0}, {" 7", 0}, {"007", 7},
  };
  for (const auto& [text, value] : parts) EXPECT_EQ(parse_version_part(text), value) << '"' << text << '"';
  // Splitting happens at every dot, so "1.2..x" gives four parts: the empty part and "x" both read
  // as 0.
  EXPECT_EQ(parse_version_parts("1.2..x"), (std::vector<uint64_t>{1, 2, 0, 0}));
  // An empty version still yields one part, not an empty list.
  EXPECT_EQ(parse_version_parts(""), (std::vector<uint64_t>{0}));
}

// The parser accepts an object with unknown extra fields and an optional `source_base_url`, and it
// also accepts a positional array. Every refusal carries a serde-style message, checked here as a
// substring.
TEST(DescriptorReaderTest, ReadsTheRecordStrictly) {
  const auto full = parse_updater_version_info(
      R"({"version":"1.2","url":"u","sha256":"s","changelog":"c","source_base_url":"b","extra":{"x":[1,2]}})");
  ASSERT_TRUE(full) << full.error();
  // Brace order is version, url, sha256, changelog, source_base_url.
  EXPECT_EQ(*full, (UpdaterVersionInfo{"1.2", "u", "s", "c", "b"}));

  const auto without_base = parse_updater_version_info(R"({"version":"1","url":"","sha256":"s","changelog":""})");
  ASSERT_TRUE(without_base) << without_base.error();
  EXPECT_EQ(without_base->source_base_url, "");

  // Four elements are enough because the fifth is optional, yet two are refused with a message
  // that counts 5 elements.
  const auto as_array = parse_updater_version_info(R"(["1","u","s","c"])");
  ASSERT_TRUE(as_array) << as_array.error();
  EXPECT_EQ(as_array->changelog, "c");

  struct Case {
    const char* json;
    const char* error;
  };
  const Case refused[] = {
      {R"({"version":"1","url":"","sha256":"s"})", "missing field `changelog` at line 1 column 37"},
      {R"({"version":"1","version":"2","url":"","sha256":"s","changelog":""})", "duplicate field `version`"},
      {R"({"version":1,"url":"","sha256":"s","changelog":""})", "invalid type: integer `1`, expected a string"},
      {R"({"version":"1","url":null,"sha256":"s","changelog":""})", "invalid type: null, expected a string"},
      {R"({"version":"1","url":[],"sha256":"s","changelog":""})", "invalid type: sequence, expected a string"},
      {R"("1.0")", "invalid type: string \"1.0\", expected struct UpdaterVersionInfo"},
      {R"(["1","u"])", "invalid length 2, expected struct UpdaterVersionInfo with 5 elements"},
      {R"(["1","u","s","c","b","x"])", "trailing characters"},
      {R"({"version":"1","url":"","sha256":"s","changelog":""} x)", "at line 1 column"},
      {"", "at line 1 column 0"},
  };
  for (const Case& c : refused) {
    const auto read = parse_updater_version_info(c.json);
    // ASSERT_FALSE stops the case before `error()` would be read from a successful result.
    ASSERT_FALSE(read) << c.json;
    EXPECT_THAT(read.error(), HasSubstr(c.error)) << c.json;
  }
}

std::string descriptor(const std::string& version, const std::string& url = "", const std::string& sha = "abc") {
  // The changelog is derived from the version, so descriptors from different sources differ in
  // more than the version field.
  return nlohmann::json{{"version", version}, {"url", url}, {"sha256", sha}, {"changelog", "notes " + version}}.dump();
}

// The check against real sources, with its log and events.
class UpdateCheckTest : public ::testing::Test {
 protected:
  auto check(const std::string& current, const std::string& primary, std::vector<std::string> mirrors = {}) {
    // Only the server fields are set. Everything else in `Config` stays default, so the check sees
    // exactly these sources.
    Config config;
    config.server.update_server_url = primary;
    config.server.mirrors = std::move(mirrors);
    // Events go to the fixture's channel, where `offers()` later reads them.
    return check_launcher_update(current, config, channel_.sender);
  }

  std::vector<UpdaterVersionInfo> offers() {
    // Collects the info of every offer sent, in sending order; the tests expect at most one.
    std::vector<UpdaterVersionInfo> found;
    for (const auto& offer : channel_.events.of<GuiEvent::SelfUpdateOffer>()) found.push_back(offer.info);
    return found;
  }

  // Declared first, so capture starts before the channel is made and lasts for the whole test.
  LogCapture log_;
  testing::EventChannel channel_ = testing::make_event_channel();
};

TEST_F(UpdateCheckTest, AnEqualVersionIsNotOffered) {
  TestServer server;
  server.put("/updater/version.json", descriptor("1.0.16"));
  const auto result = check("1.0.16", server.base_url());
  ASSERT_TRUE(result) << result.error();
  // An equal version is not an error: the result holds an empty optional and two "not needed"
  // lines are logged.
  EXPECT_FALSE(*result);
  EXPECT_TRUE(offers().empty());
  EXPECT_THAT(log_.out(), HasSubstr("Обновление не требуется: сервер 1.0.16 <= текущая 1.0.16"));
  EXPECT_THAT(log_.out(), HasSubstr("Обновление апдейтера не требуется (версия 1.0.16 актуальна)"));
}

// 1.2 equals 1.2.0 by part comparison, so the third source ties with the second. The earlier one
// is kept, which the distinct sha `sha-second` proves.
TEST_F(UpdateCheckTest, TheNewestOfSeveralSourcesIsOfferedAndTheEarlierOfEqualOnesKept) {
  TestServer first, second, third;
  first.put("/updater/version.json", descriptor("1.1.0"));
  second.put("/updater/version.json", descriptor("1.2.0", "", "sha-second"));
  third.put("/updater/version.json", descriptor("1.2"));
  const auto result = check("1.0.16", first.base_url() + "/", {second.base_url(), third.base_url()});
  ASSERT_TRUE(result && *result);
  EXPECT_EQ((*result)->version, "1.2.0");
  EXPECT_EQ((*result)->source_base_url, second.base_url());
  ASSERT_EQ(offers().size(), 1u);
  EXPECT_EQ(offers()[0], **result);
  const std::string out = log_.out();
  EXPECT_THAT(out, HasSubstr(fmt::format("Источники для проверки обновления: [\"{}/\", \"{}\", \"{}\"]",
                                         first.base_url(), second.base_url(), third.base_url())));
  // The primary was given with a trailing slash, which appears in the source list but not in the
  // request URL, so the join does not double the slash.
  EXPECT_THAT(out, HasSubstr(fmt::format("Проверка обновления: GET {}/updater/version.json", first.base_url())));
  EXPECT_THAT(out, HasSubstr(fmt::format("Найдено обновление: 1.2.0 > 1.0.16 (источник: {})", second.base_url())));
  EXPECT_THAT(out, HasSubstr("Предлагаю обновление до версии 1.2.0 (sha256: sha-second)"));
}

TEST_F(UpdateCheckTest, BrokenSourcesAreLoggedAndSkipped) {
  TestServer leading_v, no_changelog, not_found, good;
  leading_v.put("/updater/version.json", descriptor("v2.0"));
  no_changelog.put("/updater/version.json", R"({"version":"9.0","url":"","sha256":"s"})");
  not_found.set_fault("/updater/version.json", testing::status_fault(404));
  good.put("/updater/version.json", R"({"version":"1.1","url":"x","sha256":"s","changelog":"c"})");
  // The blank primary, "v2.0" (first part reads as 0), a missing field, a 404 and a refused
  // connection are each logged and passed over. Only the last source offers.
  const auto result = check("1.0.16", "   ", {leading_v.base_url(), no_changelog.base_url(), not_found.base_url(),
                                             testing::refusing_url(), good.base_url()});
  ASSERT_TRUE(result && *result);
  EXPECT_EQ((*result)->version, "1.1");
  EXPECT_EQ((*result)->source_base_url, good.base_url());  // filled in although the file had none
  const std::string out = log_.out();
  EXPECT_THAT(out, HasSubstr("Проверка обновления: некорректный источник '   ': источник обновлений не указан"));
  EXPECT_THAT(out, HasSubstr("Обновление не требуется: сервер v2.0 <= текущая 1.0.16"));
  EXPECT_THAT(out, HasSubstr(fmt::format("Проверка обновления: {}/updater/version.json — ошибка парсинга JSON: "
                                         "missing field `changelog`",
                                         no_changelog.base_url())));
  EXPECT_THAT(out, HasSubstr(fmt::format("Проверка обновления: {}/updater/version.json — HTTP 404 Not Found",
                                         not_found.base_url())));
  EXPECT_THAT(out, HasSubstr("— ошибка запроса: error sending request for url"));
}

TEST_F(UpdateCheckTest, MirrorsEqualToTheUpdateAddressAreAskedOnce) {
  TestServer server;
  server.put("/updater/version.json", descriptor("1.0.0"));
  // The same address as primary and twice as mirror is requested only once.
  ASSERT_TRUE(check("1.0.16", server.base_url(), {server.base_url(), server.base_url()}));
  EXPECT_EQ(server.request_count("/updater/version.json"), 1);
}

TEST_F(UpdateCheckTest, ALocalDescriptorNamesItsFileByAbsolutePath) {
  TempDir folder;
  folder.write("updater/version.json", descriptor("2.0.0"));
  TempDir second;
  // The url's surrounding blanks are trimmed and the relative name is resolved under the
  // descriptor's own folder. 2.0.1 beats the primary's 2.0.0, so the mirror's absolute path is
  // offered.
  second.write("updater/version.json", descriptor("2.0.1", " builds/new.exe "));
  const auto result = check("1.0.16", folder.path().string(), {second.path().string()});
  ASSERT_TRUE(result && *result) << (result ? "" : result.error());
  EXPECT_EQ((*result)->version, "2.0.1");
  EXPECT_EQ((*result)->url, (second.path() / "builds" / "new.exe").string());
  EXPECT_EQ((*result)->source_base_url, second.path().string());
  EXPECT_THAT(log_.out(), HasSubstr("Проверка обновления (локально): версия 2.0.0 (текущая 1.0.16)"));
}

TEST_F(UpdateCheckTest, ALocalDescriptorWithoutAFileNamesTheDefaultBuild) {
  TempDir folder;
  // A blank url falls back to `updater/Launcher.exe` under the folder.
  folder.write("updater/version.json", descriptor("2.0.0", "  "));
  const auto result = check("1.0.16", folder.path().string());
  ASSERT_TRUE(result && *result);
  EXPECT_EQ((*result)->url, (folder.path() / "updater" / "Launcher.exe").string());
}

TEST_F(UpdateCheckTest, ALocalDescriptorThatLeavesItsFolderEndsTheWholeCheck) {
  TestServer earlier;
  earlier.put("/updater/version.json", descriptor("3.0.0"));
  TempDir folder;
  folder.write("updater/version.json", descriptor("2.0.0", "../outside/Launcher.exe"));
  TestServer later;
  later.put("/updater/version.json", descriptor("4.0.0"));
  // The primary offers 3.0.0 and `later` 4.0.0, yet the escaping local url in between turns the
  // whole result into an error. No offer is sent and `later` is never asked.
  const auto result = check("1.0.16", earlier.base_url(), {folder.path().string(), later.base_url()});
  ASSERT_FALSE(result);
  EXPECT_THAT(result.error(), HasSubstr("выходит за пределы локальной папки обновлений"));
  EXPECT_TRUE(offers().empty());
  EXPECT_EQ(later.request_count("/updater/version.json"), 0);
  EXPECT_THAT(log_.out(), Not(HasSubstr("Предлагаю обновление")));
}

// `text` followed by blanks up to `size` bytes.
std::string padded(std::string text, std::size_t size) {
  // JSON allows trailing whitespace, so the padded text still parses and is exactly `size` bytes
  // long.
  text.resize(size, ' ');
  return text;
}

// A descriptor past the bound, announced or without end, is refused while it
// arrives, with the warning of an answer that did not come whole, and the
// next source is asked.
TEST_F(UpdateCheckTest, ARemoteDescriptorPastTheBoundIsRefusedWhileItArrives) {
  TestServer at_bound, past_bound, endless, after;
  // Exactly `kMaxDescriptorBytes` is accepted and one byte more is refused; the logged bound is
  // 262144.
  at_bound.put("/updater/version.json", padded(descriptor("1.1.0"), kMaxDescriptorBytes));
  past_bound.put("/updater/version.json", padded(descriptor("3.0.0"), kMaxDescriptorBytes + 1));
  endless.put("/updater/version.json", descriptor("3.0.0"));
  testing::Fault without_end;
  // With 4096 blanks as the tail of a body that never ends, only the size bound can stop the read.
  without_end.endless_tail = std::string(4096, ' ');
  endless.set_fault("/updater/version.json", without_end);
  after.put("/updater/version.json", descriptor("1.2.0"));

  const auto result = check("1.0.16", at_bound.base_url(), {past_bound.base_url(), endless.base_url(), after.base_url()});
  ASSERT_TRUE(result && *result) << (result ? "no offer" : result.error());
  // The two refused sources offered 3.0.0, so the winner 1.2.0 shows that they were dropped rather
  // than compared.
  EXPECT_EQ((*result)->version, "1.2.0");
  const std::string out = log_.out();
  EXPECT_THAT(out, HasSubstr("Найдено обновление: 1.1.0 > 1.0.16"));
  for (const TestServer* refused : {&past_bound, &endless}) {
    // Both refusals log the same error form, with the URL twice: once from the check and once
    // inside the client's message.
    const std::string url = refused->url("/updater/version.json");
    EXPECT_THAT(out, HasSubstr(fmt::format("Проверка обновления: {} — ошибка запроса: error reading response body "
                                           "from url ({}): response body too large (more than 262144 bytes)\n",
                                           url, url)));
  }
}

// Opens the pipe for writing once the hang limit has passed, unless stopped
// first: a reader that waits for a writer then reads an empty file and the
// test fails instead of hanging.
class PipeRelease {
 public:
  // `jthread` requests stop and joins when the object dies, so the wait ends as soon as the test
  // finishes and never outlives it.
  explicit PipeRelease(std::filesystem::path pipe)
      : thread_([pipe = std::move(pipe)](std::stop_token stop) {
          std::mutex mutex;
          std::condition_variable_any never;
          std::unique_lock lock(mutex);
          // The predicate is always false, so the wait returns only on stop or after `kHangLimit`.
          never.wait_for(lock, stop, testing::kHangLimit, [] { return false; });
          if (stop.stop_requested()) return;
          // With O_NONBLOCK the open fails at once if no reader waits. If a reader is blocked,
          // opening and closing gives it end of file.
          const int fd = ::open(pipe.c_str(), O_WRONLY | O_NONBLOCK);
          if (fd >= 0) ::close(fd);
        }) {}

 private:
  std::jthread thread_;
};

// A local descriptor is read when it is a regular file within the bound,
// also through a link; a longer file, a pipe or a device is refused at once.
TEST_F(UpdateCheckTest, ALocalDescriptorIsReadOnlyAsARegularFileWithinTheBound) {
  TempDir at_bound, past_bound, pipe, device, linked, elsewhere;
  at_bound.write("updater/version.json", padded(descriptor("1.1.0"), kMaxDescriptorBytes));
  past_bound.write("updater/version.json", padded(descriptor("3.0.0"), kMaxDescriptorBytes + 1));
  std::filesystem::create_directories(pipe.path() / "updater");
  // Opening this FIFO for reading blocks until a writer appears, which is why `PipeRelease`
  // exists.
  ASSERT_EQ(::mkfifo((pipe.path() / "updater" / "version.json").c_str(), 0600), 0);
  std::filesystem::create_directories(device.path() / "updater");
  // The link makes the name pass as a path while its target, a device, must still be refused as
  // not a regular file.
  std::filesystem::create_symlink("/dev/zero", device.path() / "updater" / "version.json");
  std::filesystem::create_directories(linked.path() / "updater");
  // `write` returns the path it wrote, used here as the link target.
  std::filesystem::create_symlink(elsewhere.write("version.json", descriptor("1.2.0")),
                                  linked.path() / "updater" / "version.json");

  // Started before the check and destroyed at the end of the test, it covers the whole time the
  // pipe could be opened.
  const PipeRelease release(pipe.path() / "updater" / "version.json");
  const auto result = check("1.0.16", at_bound.path().string(),
                            {past_bound.path().string(), pipe.path().string(), device.path().string(),
                             linked.path().string()});
  ASSERT_TRUE(result && *result) << (result ? "no offer" : result.error());
  EXPECT_EQ((*result)->version, "1.2.0");
  // The offer names the folder holding the link, not the link target's folder.
  EXPECT_EQ((*result)->source_base_url, linked.path().string());
  const std::string out = log_.out();
  EXPECT_THAT(out, HasSubstr("Проверка обновления (локально): версия 1.1.0 (текущая 1.0.16)"));
  const struct {
    const TempDir& folder;
    const char* error;
  } refused[] = {{past_bound, "file larger than 262144 bytes"}, {pipe, "not a regular file"},
                 {device, "not a regular file"}};
  for (const auto& c : refused) {
    EXPECT_THAT(out, HasSubstr(fmt::format("Проверка обновления: не удалось прочитать {}: {}\n",
                                           (c.folder.path() / "updater" / "version.json").string(), c.error)));
  }
}

TEST_F(UpdateCheckTest, AnUnreadableLocalDescriptorIsSkipped) {
  TempDir empty;
  TempDir broken;
  broken.write("updater/version.json", "{");
  // A missing file and a broken one are both only logged. With no usable source the result is
  // success with no offer, not an error.
  const auto result = check("1.0.16", empty.path().string(), {broken.path().string()});
  ASSERT_TRUE(result);
  EXPECT_FALSE(*result);
  const std::string out = log_.out();
  EXPECT_THAT(out, HasSubstr(fmt::format("Проверка обновления: не удалось прочитать {}: No such file or directory",
                                         (empty.path() / "updater" / "version.json").string())));
  EXPECT_THAT(out, HasSubstr(fmt::format("Проверка обновления: ошибка парсинга {}:",
                                         (broken.path() / "updater" / "version.json").string())));
}

}  // namespace
}  // namespace launcher
