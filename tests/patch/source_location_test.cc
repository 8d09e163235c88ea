#include "patch/source_location.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/i18n.h"

namespace launcher {
namespace {

std::string remote_url(std::string_view text) {
  const auto parsed = parse_update_source(text);
  EXPECT_TRUE(parsed.has_value()) << text;
  if (!parsed) return "<error: " + parsed.error() + ">";
  const auto* remote = std::get_if<RemoteSource>(&*parsed);
  EXPECT_NE(remote, nullptr) << text;
  return remote ? remote->url : "<local>";
}

std::string local_path(std::string_view text) {
  const auto parsed = parse_update_source(text);
  EXPECT_TRUE(parsed.has_value()) << text << ": " << (parsed ? "" : parsed.error());
  if (!parsed) return "<error: " + parsed.error() + ">";
  const auto* local = std::get_if<LocalSource>(&*parsed);
  EXPECT_NE(local, nullptr) << text;
  return local ? local->path.string() : "<remote>";
}

std::string parse_error(std::string_view text) {
  const auto parsed = parse_update_source(text);
  EXPECT_FALSE(parsed.has_value()) << text;
  return parsed ? "<parsed>" : parsed.error();
}

TEST(ParseUpdateSource, RemoteAddresses) {
  EXPECT_EQ(remote_url("  https://cdn.example.test/upd///  "), "https://cdn.example.test/upd");
  EXPECT_EQ(remote_url("http://127.0.0.1:8080"), "http://127.0.0.1:8080");
  // Case, port, path and query stay as written.
  EXPECT_EQ(remote_url("https://CDN.Example.test:443/A?b=/"), "https://CDN.Example.test:443/A?b=");
  EXPECT_EQ(remote_url("http://"), "http:");
  // A scheme is the same in any case.
  EXPECT_EQ(remote_url("HTTPS://cdn.example.test/"), "HTTPS://cdn.example.test");
  EXPECT_EQ(remote_url(" hTtP://127.0.0.1:8080/upd/ "), "hTtP://127.0.0.1:8080/upd");
}

TEST(ParseUpdateSource, EverythingElseIsAFolder) {
  EXPECT_EQ(local_path("HTTPS:/cdn.example.test/"), "HTTPS:/cdn.example.test/");
  EXPECT_EQ(local_path("FILE:/srv/updates"), "FILE:/srv/updates");
  EXPECT_EQ(local_path("  /srv/updates  "), "/srv/updates");
  EXPECT_EQ(local_path("relative/dir"), "relative/dir");
  EXPECT_EQ(local_path("D:\\Games\\upd\\"), "D:\\Games\\upd\\");
}

TEST(ParseUpdateSource, BlankTextIsRefused) {
  EXPECT_EQ(parse_error(""), "источник обновлений не указан");
  EXPECT_EQ(parse_error(" \t\u2003 "), "источник обновлений не указан");
}

TEST(ParseUpdateSource, FileUrlsBecomePaths) {
  struct Case {
    std::string url;
    std::string path;
  };
  const std::vector<Case> cases = {
      {"file:///D:/Games/upd", "D:/Games/upd"},
      {"file:///d|/Games/upd", "d:/Games/upd"},
      {"file://D:/Games/upd", "D:/Games/upd"},
      {"file:///D:\\Games\\upd", "D:/Games/upd"},
      {"file:///C:/Program%20Files/%D0%98%D0%B3%D1%80%D0%B0", "C:/Program Files/Игра"},
      {"file:///C:/a/../../b", "C:/b"},
      {"file:///C:/a/%2e%2E/b?x=1#frag", "C:/b"},
      {"file:///srv/updates", "/srv/updates"},
      {"file://localhost/srv/updates/", "/srv/updates/"},
      {"file://LOCALHOST/srv", "/srv"},
      {"file:///srv/a/./b/../c", "/srv/a/c"},
      {"file:///", "/"},
      {"FILE:///srv/updates", "/srv/updates"},
  };
  for (const auto& c : cases) EXPECT_EQ(local_path(c.url), c.path) << c.url;
}

TEST(ParseUpdateSource, FileUrlFailures) {
  // A network share has no local path on this system.
  EXPECT_EQ(parse_error("file://server/share/upd"), file_url_to_path_error());
  EXPECT_EQ(parse_error("file:///srv/a%00b"), file_url_to_path_error());
  EXPECT_EQ(file_url_to_path_error(), "Не удалось преобразовать file URL в локальный путь");
  EXPECT_EQ(parse_error("file://exa mple/x"), "Некорректный file URL источника обновлений: invalid domain character");
  EXPECT_EQ(parse_error("file://[::1/x"), "Некорректный file URL источника обновлений: invalid IPv6 address");
  EXPECT_EQ(parse_error("file://host:80/x"), "Некорректный file URL источника обновлений: invalid domain character");
}

std::string joined(const std::filesystem::path& base, std::string_view relative) {
  const auto result = join_under_base_dir(base, relative);
  EXPECT_TRUE(result.has_value()) << relative << ": " << (result ? "" : result.error());
  return result ? result->string() : "<error>";
}

TEST(JoinUnderBaseDir, KeepsEveryReferenceInsideTheFolder) {
  const std::filesystem::path base = "/srv/upd";
  struct Case {
    std::string relative;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"updater/Launcher.exe", "/srv/upd/updater/Launcher.exe"},
      {"C:\\x\\y", "/srv/upd/x/y"},
      {"\\x\\y", "/srv/upd/x/y"},
      {"/x/y", "/srv/upd/x/y"},
      {"./a/./b", "/srv/upd/a/b"},
      {"C:x", "/srv/upd/x"},
      {"\\\\server\\share\\x", "/srv/upd/x"},
      {"//server/share/x", "/srv/upd/x"},
      {"\\\\?\\C:\\x", "/srv/upd/x"},
      {"\\\\?\\UNC\\server\\share\\x", "/srv/upd/x"},
      {"\\\\.\\COM1\\x", "/srv/upd/x"},
      {"a//b\\\\c/", "/srv/upd/a/b/c"},
      {"", "/srv/upd"},
      {" a b ", "/srv/upd/ a b "},
  };
  for (const auto& c : cases) EXPECT_EQ(joined(base, c.relative), c.expected) << c.relative;
}

TEST(JoinUnderBaseDir, RefusesClimbingAndDrives) {
  for (const std::string relative : {"..", "a/../b", "a\\..\\..\\b", "\\..\\x", "C:\\..\\x", "x/C:/y", "x\\d:",
                                     "\\\\?\\C:\\a\\..\\..\\b", "//server/share/../x"}) {
    const auto result = join_under_base_dir("/srv/upd", relative);
    ASSERT_FALSE(result.has_value()) << relative << " gave " << result->string();
    EXPECT_EQ(result.error(), "Путь '" + relative + "' выходит за пределы локальной папки обновлений");
  }
}

TEST(ResolveUpdateFile, References) {
  const std::filesystem::path base = "/srv/upd";
  struct Case {
    std::string reference;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"updater/Launcher.exe", "/srv/upd/updater/Launcher.exe"},
      {"  updater\\Launcher.exe ", "/srv/upd/updater/Launcher.exe"},
      {"https://cdn.example.test/files/updater/Launcher.exe", "/srv/upd/files/updater/Launcher.exe"},
      {"https://cdn.example.test/a/../files/./x.exe?v=1#top", "/srv/upd/files/x.exe"},
      {"https://cdn.example.test/a/%2e%2e/../x.exe", "/srv/upd/x.exe"},
      {"http://cdn.example.test/my%20file.exe", "/srv/upd/my%20file.exe"},
      {"http://cdn.example.test/my file.exe", "/srv/upd/my%20file.exe"},
      {"https://cdn.example.test\\files\\x.exe", "/srv/upd/files/x.exe"},
      {"https://cdn.example.test/..%2F..%2Fetc", "/srv/upd/..%2F..%2Fetc"},
      {"D:\\x.exe", "D:/x.exe"},
      {"\\\\server\\share\\x.exe", "//server/share/x.exe"},
      {"C:name.exe", "/srv/upd/name.exe"},
      {"\\tools\\x.exe", "/srv/upd/tools/x.exe"},
      {"/etc/passwd", "/srv/upd/etc/passwd"},
      {"file:///D:/builds/Launcher.exe", "D:/builds/Launcher.exe"},
      {"file:///opt/builds/Launcher.exe", "/opt/builds/Launcher.exe"},
      // A scheme in capitals is a scheme all the same.
      {"HTTPS://cdn.example.test/files/x.exe", "/srv/upd/files/x.exe"},
      {"File:///opt/builds/Launcher.exe", "/opt/builds/Launcher.exe"},
  };
  for (const auto& c : cases) {
    const auto result = resolve_update_file(base, c.reference);
    ASSERT_TRUE(result.has_value()) << c.reference << ": " << result.error();
    EXPECT_EQ(result->string(), c.expected) << c.reference;
  }
}

TEST(ResolveUpdateFile, Failures) {
  struct Case {
    std::string reference;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"  ", "Пустая ссылка на локальный файл"},
      {"file://server/share/x", "Не удалось преобразовать file URL локального файла в путь"},
      {"file://a b/x", "Некорректный file URL локального файла: invalid domain character"},
      {"https://cdn.example.test:99999/x", "Некорректный URL файла обновления: invalid port number"},
      {"https://a b/x", "Некорректный URL файла обновления: invalid domain character"},
      {"../x", "Путь '../x' выходит за пределы локальной папки обновлений"},
      {"C:..\\x", "Путь 'C:..\\x' выходит за пределы локальной папки обновлений"},
  };
  for (const auto& c : cases) {
    const auto result = resolve_update_file("/srv/upd", c.reference);
    ASSERT_FALSE(result.has_value()) << c.reference << " gave " << result->string();
    EXPECT_EQ(result.error(), c.error) << c.reference;
  }
}

TEST(JoinUrl, OneSlashAtTheSeam) {
  EXPECT_EQ(join_url("https://h/game/", "/data/x.bin"), "https://h/game/data/x.bin");
  EXPECT_EQ(join_url("https://h/game///", "data\\sub\\x.bin"), "https://h/game/data/sub/x.bin");
  EXPECT_EQ(join_url("https://h/game", "\\data\\x.bin"), "https://h/game//data/x.bin");
  EXPECT_EQ(join_url("https://h/game\\", "x"), "https://h/game\\/x");
  EXPECT_EQ(join_url(" https://h ", "a b/%20"), " https://h /a b/%20");
  EXPECT_EQ(join_url("", ""), "/");
}

class SourceDisplayLabel : public ::testing::Test {
 protected:
  std::vector<UpdateSource> sources_ = {
      {"  ", "https://blank.example.test"},
      {"Primary", "https://blank.example.test/"},
      {" Mirror 1 ", "https://mirror.example.test/upd"},
  };
};

TEST_F(SourceDisplayLabel, MatchingSourceGivesItsTrimmedLabel) {
  EXPECT_EQ(source_display_label("en", "https://mirror.example.test/upd///", sources_), "Mirror 1");
  // A source with a blank label is passed over.
  EXPECT_EQ(source_display_label("en", " https://blank.example.test ", sources_), "Primary");
}

TEST_F(SourceDisplayLabel, UnknownRemoteGivesTheHost) {
  struct Case {
    std::string address;
    std::string label;
  };
  const std::vector<Case> cases = {
      {"https://CDN.Example.TEST:8443/game", "cdn.example.test"},
      {"http://user:secret@files.example.test/x", "files.example.test"},
      {"https://[0:0::1]:8080/", "[::1]"},
      {"https://[::ABCD]/", "[::abcd]"},
      {"https://bücher.example/", "xn--bcher-kva.example"},
      {"https://ИГРА.рф/", "xn--80afo7a.xn--p1ai"},
      {"http://01.1/", "1.0.0.1"},
      {"https://a b/x", "a b"},
      {"HTTPS://Upper.Example.test/x", "upper.example.test"},
      {"HTTPS://a b/x", "a b"},
  };
  for (const auto& c : cases) EXPECT_EQ(source_display_label("en", c.address, sources_), c.label) << c.address;
}

TEST_F(SourceDisplayLabel, LocalBlankAndMalformed) {
  EXPECT_EQ(source_display_label("ru", "/srv/upd", sources_), tr("ru", "launcherUpdateSourceLocalLabel"));
  EXPECT_EQ(source_display_label("en", "file:///srv/upd", sources_), tr("en", "launcherUpdateSourceLocalLabel"));
  EXPECT_EQ(source_display_label("en", "  ", sources_), tr("en", "launcherUpdateSourceUnknown"));
  EXPECT_NE(tr("en", "launcherUpdateSourceLocalLabel"), "launcherUpdateSourceLocalLabel");

  EXPECT_EQ(source_display_label("en", " file://a b/x ", sources_), "file://a b/x");
  const std::string long_url = "file://a b/" + std::string(60, 'x');
  EXPECT_EQ(source_display_label("en", long_url, sources_), "…" + std::string(47, 'x'));
  // The cut moves forward to the next whole character.
  std::string cyrillic = "file://a b/";
  for (int i = 0; i < 30; ++i) cyrillic += "я";
  std::string tail;
  for (int i = 0; i < 23; ++i) tail += "я";
  EXPECT_EQ(source_display_label("en", cyrillic, sources_), "…" + tail);
}

}  // namespace
}  // namespace launcher
