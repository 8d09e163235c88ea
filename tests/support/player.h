// The player that permission tests run as: nobody where the tests run as
// root (root may write into any folder, so no permission would hold for
// it), else the user that runs them. Where they run as root, root is also
// "another user" of a shared folder.
#pragma once

#include <pwd.h>
#include <sys/types.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>

namespace launcher::testing {

struct Player {
  uid_t uid = 0;
  gid_t gid = 0;
  // Whether files of another user can be made for the player to meet.
  bool another_user_exists = false;
};

inline Player the_player() {
  if (::geteuid() != 0) return {::geteuid(), ::getegid(), false};
  const passwd* nobody = ::getpwnam("nobody");
  return nobody != nullptr ? Player{nobody->pw_uid, nobody->pw_gid, true} : Player{65534, 65534, true};
}

// Gives `path` (a link itself, not what it points to) and, for a folder,
// everything below it to the player. False when the system refused.
inline bool give_to(const Player& player, const std::filesystem::path& path) {
  if (::lchown(path.c_str(), player.uid, player.gid) != 0) return false;
  std::error_code error;
  if (!std::filesystem::is_directory(std::filesystem::symlink_status(path, error))) return true;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(path)) {
    if (::lchown(entry.path().c_str(), player.uid, player.gid) != 0) return false;
  }
  return true;
}

// The words that start a program as the player: none where the tests run
// as the player already.
inline std::vector<std::string> as_player(const Player& player) {
  if (::geteuid() != 0) return {};
  return {"/usr/bin/setpriv", fmt::format("--reuid={}", player.uid), fmt::format("--regid={}", player.gid),
          "--clear-groups"};
}

}  // namespace launcher::testing
