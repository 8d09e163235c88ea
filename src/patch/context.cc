#include "patch/context.h"

namespace launcher {

void BaseUrlHolder::set_base_url(std::string_view text) {
  std::string value = normalize_url(text);
  std::lock_guard lock(mutex_);
  url_ = std::move(value);
}

std::string BaseUrlHolder::base_url() const {
  std::lock_guard lock(mutex_);
  return url_;
}

std::string cancelled_message() { return "Операция отменена"; }

}  // namespace launcher
