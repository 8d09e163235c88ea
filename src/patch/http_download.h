// Resumable fetch of one address into one temporary file: asks for the rest
// with "Range: bytes={}-" when part of the file is already there, streams the
// body to disk chunk by chunk (and to an observer that checks the bytes as
// they arrive), counts and reports progress, stops on cancel.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "net/http_client.h"
#include "patch/download_check.h"
#include "patch/download_progress.h"
#include "platform/file_handle.h"

namespace launcher {

// Progress of one file is reported only when strictly more than this has
// passed since the previous report, and once at the end.
inline constexpr std::chrono::nanoseconds kProgressReportInterval = std::chrono::milliseconds(33);

// A transfer has no total time limit, however long the file: it goes on
// while every span of the client's time limit of a request (the
// `read_timeout_sec` of [network]) brings at least this many body bytes a
// second. A span that brings less, or nothing (also while the answer's head
// is awaited), ends it as "operation timed out"; the bytes written so far
// stay for the next attempt to resume from. A client without a time limit
// sets no such limit either.
inline constexpr uint64_t kTransferFloorBytesPerSecond = 1024;

// Errors: the HTTP client's text, "HTTP {} при загрузке файла" for a status
// outside 2xx (the file untouched), the system's text for file failures, or
// "Операция отменена". The file keeps what was written in every case.
//
// Bytes kept from an earlier transfer are asked to be continued. An answer
// that cannot continue them (a 416, a 206 that does not start right after
// them or does not say where it starts) has the file asked for once more,
// whole and without Range, in the same call; a 200 rewrites it at once. A
// 416 whose Content-Range ("bytes */LENGTH") gives the kept length as the
// file's whole length leaves them as the complete file. Kept bytes that
// reach `length_bound` (by default `expected_length`) are taken as the
// complete file without a request; progress is shown against
// `expected_length`. Kept bytes count into the progress and the attempt's
// bytes whenever they become part of the file, continued or taken as the
// whole of it, so a failed check takes them back with the attempt.
//
// The temporary file is never written through a symbolic link: a link (or
// anything else that is not a regular file) found at `temp_path` is replaced
// by a fresh file. `observer`, when given, sees every byte of the file in
// order: on a resumed transfer the bytes already held first, then the body;
// when the file is already complete, the whole file. When it stops the
// transfer, its own state tells why.
//
// Success gives the file that holds the bytes as it stood once they were
// all in it: what the caller checks it against before putting it in place.
[[nodiscard]] std::expected<platform::FileIdentity, std::string> http_download(
    const net::HttpClient& client, std::string_view url, const std::filesystem::path& temp_path,
    uint64_t expected_length, const TransferContext& context, BodyObserver* observer = nullptr,
    std::optional<uint64_t> length_bound = std::nullopt);

}  // namespace launcher
