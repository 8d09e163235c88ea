// Streaming decompression of a downloaded ".zst" temporary file into the plain
// temporary file beside it; frames written one after another decode into one
// output. Blocking: run it from a task, never from the GUI thread.
#pragma once

#include <expected>
#include <filesystem>
#include <string>

namespace launcher {

// Errors: "Ошибка открытия {}: {}", "Ошибка инициализации Zstd декодера: {}",
// "Ошибка создания {}: {}", "Ошибка распаковки Zstd: {}" ("incomplete frame"
// for input that ends inside a frame or holds none).
[[nodiscard]] std::expected<void, std::string> decompress_zst_file(const std::filesystem::path& zst_path,
                                                                   const std::filesystem::path& out_path);

}  // namespace launcher
