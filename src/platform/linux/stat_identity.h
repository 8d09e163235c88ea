// The identity of a file as one stat() call describes it, for the Linux
// implementations that look at files by path and through descriptors alike.
#pragma once

#include <sys/stat.h>

#include "platform/file_metadata.h"

namespace launcher::platform {

[[nodiscard]] FileIdentity identity_of(const struct stat& info);

}  // namespace launcher::platform
