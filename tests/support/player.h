// The player that permission tests run as: nobody where the tests run as
// root (root may write into any folder, so no permission would hold for
// it), else the user that runs them. Where they run as root, root is also
// "another user" of a shared folder.
#pragma once

#include <grp.h>
#include <pwd.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <filesystem>
#include <functional>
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

// Runs `act` in a child forked for it (the caller runs no other threads)
// and gives what it returned, so that what it changes of the process (its
// user, its limits, its mounts) stays there. `prepare` runs first; where it
// fails, the answer is `refusal`. A child that ended without a word gives a
// text that says so.
inline std::string run_in_child(const std::function<std::string()>& act, const std::function<bool()>& prepare = {},
                                const std::string& refusal = "") {
  std::array<int, 2> result{};
  if (::pipe(result.data()) != 0) return "no pipe";
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(result[0]);
    // One byte first, so that an empty answer still tells it came.
    const std::string text = !prepare || prepare() ? "=" + act() : "!" + refusal;
    if (::write(result[1], text.data(), text.size()) < 0) ::_exit(2);
    ::_exit(0);
  }
  ::close(result[1]);
  std::string text;
  std::array<char, 256> buffer{};
  for (ssize_t n; child > 0 && (n = ::read(result[0], buffer.data(), buffer.size())) > 0;) {
    text.append(buffer.data(), n);
  }
  ::close(result[0]);
  int status = 0;
  if (child > 0) ::waitpid(child, &status, 0);
  if (text.starts_with("=")) return text.substr(1);
  return text.empty() ? std::string("the child ended without a word") : text.substr(1);
}

// Runs `act` as the player and gives what it returned: in this process
// where the tests run as the player already, else in a child forked for it
// (the caller runs no other threads) that becomes the player, its
// supplementary groups dropped, before it acts. A child that could not
// become the player or ended without a word gives a text that says so.
inline std::string run_as_player(const Player& player, const std::function<std::string()>& act) {
  if (::geteuid() != 0) return act();
  return run_in_child(
      act, [&] { return ::setgroups(0, nullptr) == 0 && ::setgid(player.gid) == 0 && ::setuid(player.uid) == 0; },
      "cannot become the player");
}

}  // namespace launcher::testing
