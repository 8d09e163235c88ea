// Points the console logger at two temporary files for one test and gives
// back what was written to each.
#pragma once

#include <cstdio>
#include <string>
#include <utility>

#include "core/log.h"

namespace launcher::testing {

class LogCapture {
 public:
  LogCapture() : out_(std::tmpfile()), err_(std::tmpfile()) {
    previous_ = log::redirect_for_testing(out_, err_);
  }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;
  ~LogCapture() {
    log::redirect_for_testing(previous_.first, previous_.second);
    std::fclose(out_);
    std::fclose(err_);
  }

  [[nodiscard]] std::string out() const { return read(out_); }
  [[nodiscard]] std::string err() const { return read(err_); }

 private:
  static std::string read(std::FILE* file) {
    std::fflush(file);
    std::rewind(file);
    std::string text;
    char buffer[4096];
    while (std::size_t n = std::fread(buffer, 1, sizeof buffer, file)) text.append(buffer, n);
    std::fseek(file, 0, SEEK_END);
    return text;
  }

  std::FILE* out_;
  std::FILE* err_;
  std::pair<std::FILE*, std::FILE*> previous_;
};

}  // namespace launcher::testing
