#include "patch/download_check.h"

#include <algorithm>
#include <array>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <openssl/evp.h>

namespace launcher {

// The hashing thread of a background Sha256Stream and the blocks it takes.
// The context is touched by the thread only between a block's hand-over and
// drain(), by the owner only after drain().
class Sha256Stream::Background {
 public:
  // A block is one receive of the transfer (64 KiB); the thread is woken for
  // two at a time, which halves the wake-ups the transfer's thread pays.
  static constexpr std::size_t kBlockSize = 64 * 1024;
  static constexpr std::size_t kBlocks = 4;
  static constexpr std::size_t kWakeBatch = 2;

  explicit Background(evp_md_ctx_st* context) : context_(context) {
    for (Block& block : blocks_) free_.push_back(&block);
    thread_ = std::thread([this] { run(); });
  }
  Background(const Background&) = delete;
  Background& operator=(const Background&) = delete;
  ~Background() {
    {
      std::lock_guard lock(mutex_);
      quit_ = true;
    }
    work_.notify_one();
    thread_.join();
  }

  void update(std::string_view bytes) {
    while (!bytes.empty()) {
      if (filling_ == nullptr) filling_ = take_free();
      const std::size_t piece = std::min(kBlockSize - filling_->used, bytes.size());
      std::memcpy(filling_->data.get() + filling_->used, bytes.data(), piece);
      filling_->used += piece;
      bytes.remove_prefix(piece);
      if (filling_->used == kBlockSize) hand_over();
    }
  }

  // Waits until every byte given so far is hashed.
  void drain() {
    if (filling_ != nullptr && filling_->used > 0) {
      hand_over(true);
    } else {
      work_.notify_one();
    }
    std::unique_lock lock(mutex_);
    done_.wait(lock, [&] { return full_.empty() && !hashing_; });
  }

 private:
  struct Block {
    std::unique_ptr<char[]> data = std::make_unique_for_overwrite<char[]>(kBlockSize);
    std::size_t used = 0;
  };

  Block* take_free() {
    std::unique_lock lock(mutex_);
    done_.wait(lock, [&] { return !free_.empty(); });
    Block* block = free_.back();
    free_.pop_back();
    return block;
  }

  void hand_over(bool last = false) {
    bool wake = false;
    {
      std::lock_guard lock(mutex_);
      full_.push_back(filling_);
      // The thread is woken for a batch of blocks, or for the last one.
      wake = last || full_.size() >= kWakeBatch;
    }
    filling_ = nullptr;
    if (wake) work_.notify_one();
  }

  void run() {
    std::unique_lock lock(mutex_);
    for (;;) {
      work_.wait(lock, [&] { return quit_ || !full_.empty(); });
      if (quit_) return;
      Block* block = full_.front();
      full_.pop_front();
      hashing_ = true;
      lock.unlock();
      EVP_DigestUpdate(context_, block->data.get(), block->used);
      block->used = 0;
      lock.lock();
      hashing_ = false;
      free_.push_back(block);
      done_.notify_one();
    }
  }

  evp_md_ctx_st* context_;
  std::array<Block, kBlocks> blocks_;
  // The block the owner fills now; it is in neither list.
  Block* filling_ = nullptr;
  std::mutex mutex_;
  std::condition_variable work_;
  std::condition_variable done_;
  std::deque<Block*> full_;
  std::vector<Block*> free_;
  bool hashing_ = false;
  bool quit_ = false;
  std::thread thread_;
};

void Sha256Stream::ContextFree::operator()(evp_md_ctx_st* context) const { EVP_MD_CTX_free(context); }

Sha256Stream::Sha256Stream(bool background) : context_(EVP_MD_CTX_new()) {
  restart();
  if (!background || !context_) return;
  try {
    background_ = std::make_unique<Background>(context_.get());
  } catch (const std::system_error&) {
    // No thread to be had: the caller's thread hashes, as for small files.
  }
}

Sha256Stream::~Sha256Stream() = default;
Sha256Stream::Sha256Stream(Sha256Stream&&) noexcept = default;
Sha256Stream& Sha256Stream::operator=(Sha256Stream&& other) noexcept {
  // The old thread stops before the context it hashes into goes.
  background_.reset();
  context_ = std::move(other.context_);
  background_ = std::move(other.background_);
  return *this;
}

void Sha256Stream::restart() {
  if (background_) background_->drain();
  if (context_) EVP_DigestInit_ex(context_.get(), EVP_sha256(), nullptr);
}

void Sha256Stream::update(std::string_view bytes) {
  if (!context_ || bytes.empty()) return;
  if (background_) {
    background_->update(bytes);
  } else {
    EVP_DigestUpdate(context_.get(), bytes.data(), bytes.size());
  }
}

std::string Sha256Stream::hex_digest() {
  if (background_) background_->drain();
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  // Without a context nothing was hashed: an empty text never matches a digest.
  if (!context_ || EVP_DigestFinal_ex(context_.get(), digest, &length) != 1) return {};
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string hex;
  hex.reserve(length * 2);
  for (unsigned int i = 0; i < length; ++i) {
    hex += kDigits[digest[i] >> 4];
    hex += kDigits[digest[i] & 0x0F];
  }
  return hex;
}

DownloadCheck DownloadCheck::plain(uint64_t size, bool hash_beside) {
  return DownloadCheck(size, size, std::nullopt, false, hash_beside);
}

DownloadCheck DownloadCheck::unpacking(uint64_t size, uint64_t packed_limit, std::filesystem::path plain_path,
                                       bool sync, bool hash_beside) {
  return DownloadCheck(size, packed_limit, std::move(plain_path), sync, hash_beside);
}

bool DownloadCheck::restart() {
  if (failure_) return false;
  hash_.restart();
  written_.reset();
  plain_bytes_ = 0;
  packed_bytes_ = 0;
  if (!plain_path_) return true;
  if (decoder_) {
    decoder_->reset();
  } else {
    auto decoder = ZstdStreamDecoder::create();
    if (!decoder) return fail(CheckFailure::Kind::Unpack, decoder.error());
    decoder_.emplace(std::move(*decoder));
  }
  (void)output_.close();
  auto output = OutputFile::open(*plain_path_, platform::WriteMode::Truncate);
  if (!output) {
    return fail(CheckFailure::Kind::Unpack,
                fmt::format("Ошибка создания {}: {}", plain_path_->string(), output.error().message()));
  }
  output_ = std::move(*output);
  return true;
}

bool DownloadCheck::consume(std::string_view bytes) {
  if (failure_) return false;
  if (!plain_path_) return take_plain(bytes);
  if (!decoder_ && !restart()) return false;
  // Checked before decoding: skippable frames after the real data decode to
  // nothing and would otherwise never end the transfer.
  if (bytes.size() > packed_limit_ - packed_bytes_) return fail(CheckFailure::Kind::TooLong, {});
  packed_bytes_ += bytes.size();
  const auto decoded = decoder_->decode(bytes, [this](std::string_view piece) { return write_plain(piece); });
  if (decoded) return true;
  if (failure_) return false;
  return unpack_failed(decoded.error());
}

std::expected<std::string, CheckFailure> DownloadCheck::finish() {
  if (!failure_ && plain_path_) {
    if (decoder_ || restart()) {
      const auto finished = decoder_->finish([this](std::string_view piece) { return write_plain(piece); });
      if (!finished && !failure_) {
        unpack_failed(finished.error());
      } else if (finished) {
        std::error_code error = sync_ ? output_.sync() : std::error_code();
        if (auto written = output_.written(); written) {
          written_ = *written;
        } else if (!error) {
          error = written.error();
        }
        const std::error_code closed = output_.close();
        if (!error) error = closed;
        if (error) unpack_failed(error.message());
      }
    }
  }
  if (failure_) return std::unexpected(*failure_);
  return hash_.hex_digest();
}

bool DownloadCheck::take_plain(std::string_view bytes) {
  if (bytes.size() > size_ - plain_bytes_) return fail(CheckFailure::Kind::TooLong, {});
  plain_bytes_ += bytes.size();
  hash_.update(bytes);
  return true;
}

std::expected<void, std::string> DownloadCheck::write_plain(std::string_view piece) {
  // An empty text: the failure is already recorded.
  if (!take_plain(piece)) return std::unexpected(std::string());
  if (const std::error_code error = output_.write(piece)) return std::unexpected(error.message());
  return {};
}

bool DownloadCheck::fail(CheckFailure::Kind kind, std::string text) {
  failure_ = CheckFailure{kind, std::move(text)};
  (void)output_.close();
  return false;
}

bool DownloadCheck::unpack_failed(std::string text) {
  return fail(CheckFailure::Kind::Unpack, fmt::format("Ошибка распаковки Zstd: {}", text));
}

}  // namespace launcher
