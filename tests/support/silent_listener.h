// A loopback port that accepts connections (in the kernel's backlog) and
// never answers a request: a peer that is there and says nothing.
#pragma once

#include <string>

namespace launcher::testing {

class SilentListener {
 public:
  SilentListener();
  SilentListener(const SilentListener&) = delete;
  SilentListener& operator=(const SilentListener&) = delete;
  ~SilentListener();

  [[nodiscard]] int port() const { return port_; }
  // "http://127.0.0.1:PORT" (no trailing slash).
  [[nodiscard]] std::string base_url() const;

 private:
  int fd_;
  int port_ = 0;
};

}  // namespace launcher::testing
