// Writes an update source for the benchmarks: files of bytes that look
// random but compress somewhat (or sparse ones), a ".zst" beside every n-th
// file, "game/manifest.json" listing them, and "fetch.list" naming, per
// entry, the path that a download fetches ("x.zst" for a compressed entry).
#include <fcntl.h>
#include <unistd.h>

#include <charconv>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <openssl/evp.h>
#include <zstd.h>

namespace {

namespace fs = std::filesystem;

constexpr std::string_view kUsage =
    "usage: make_source --dir DIR [--files N] [--min-kib A] [--max-kib B] [--compress-every K]\n"
    "                   [--large N --large-mib M] [--sparse-mib M] [--per-folder N] [--seed S]\n"
    "  small files of A..B KiB (every K-th compressed, every 97th named with a blank),\n"
    "  N large files of M MiB, or one sparse file of M MiB";

// Defaults used when a flag is absent; parse rejects min_kib of 0, max_kib below min_kib and
// per_folder of 0, while files, large or sparse_mib left at 0 simply produce none of that kind.
struct Options {
  fs::path dir;
  uint64_t files = 0;
  uint64_t min_kib = 1;
  uint64_t max_kib = 64;
  uint64_t compress_every = 0;
  uint64_t large = 0;
  uint64_t large_mib = 0;
  uint64_t sparse_mib = 0;
  uint64_t per_folder = 100;
  uint64_t seed = 42;
};

// xorshift64*: fast, repeatable.
class Random {
 public:
  // The seed is scrambled before use, so nearby seeds give unrelated streams and a seed of 0 still
  // starts from state 1.
  explicit Random(uint64_t seed) : state_(seed * 0x9E3779B97F4A7C15ULL + 1) {}
  uint64_t next() {
    state_ ^= state_ >> 12;
    state_ ^= state_ << 25;
    state_ ^= state_ >> 27;
    return state_ * 0x2545F4914F6CDD1DULL;
  }
  // Plain modulo, so bound must be above 0; the callers pass max_kib - min_kib + 1 (at least 1)
  // and 512.
  uint64_t below(uint64_t bound) { return next() % bound; }
  // Letters from an alphabet of 40: about 5.3 bits of each byte are random.
  void fill(std::string& out, std::size_t size) {
    out.resize(size);
    // Each next() call supplies eight output bytes, one per low byte shifted out; a size of 10
    // takes two calls and uses only two bytes of the second.
    for (std::size_t i = 0; i < size; i += 8) {
      uint64_t bits = next();
      for (std::size_t j = i; j < size && j < i + 8; ++j) {
        // Maps each byte to one of 40 consecutive characters, byte values 65 to 104.
        out[j] = static_cast<char>('A' + (bits & 0xFF) % 40);
        bits >>= 8;
      }
    }
  }

 private:
  uint64_t state_;
};

// hex() finalizes the digest, so each object hashes one content and is read once.
class Sha256 {
 public:
  Sha256() : context_(EVP_MD_CTX_new()) { EVP_DigestInit_ex(context_, EVP_sha256(), nullptr); }
  ~Sha256() { EVP_MD_CTX_free(context_); }
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;
  void update(std::string_view bytes) { EVP_DigestUpdate(context_, bytes.data(), bytes.size()); }
  std::string hex() {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_DigestFinal_ex(context_, digest, &length);
    std::string text;
    for (unsigned int i = 0; i < length; ++i) text += fmt::format("{:02x}", digest[i]);
    return text;
  }

 private:
  EVP_MD_CTX* context_;
};

// Exit status 1 here, distinct from the usage status 2 that main returns.
[[noreturn]] void die(const std::string& message) {
  std::fprintf(stderr, "make_source: %s\n", message.c_str());
  std::exit(1);
}

// Truncates any earlier file; the stream state is checked only after the write, which covers both
// open and write failures.
void write_file(const fs::path& path, std::string_view bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (!out) die("cannot write " + path.string());
}

// One manifest entry: size and sha256 describe the uncompressed bytes, and compressed_size is set
// only when a ".zst" was written beside the file.
struct Listed {
  std::string path;
  uint64_t size = 0;
  std::string sha256;
  std::optional<uint64_t> compressed_size;
};

// Arguments are read strictly as name-value pairs; any unknown name or malformed number rejects
// the whole command line.
std::optional<Options> parse(int argc, char** argv) {
  Options options;
  const std::map<std::string_view, uint64_t*> numbers = {
      {"--files", &options.files},          {"--min-kib", &options.min_kib},     {"--max-kib", &options.max_kib},
      {"--compress-every", &options.compress_every}, {"--large", &options.large}, {"--large-mib", &options.large_mib},
      {"--sparse-mib", &options.sparse_mib}, {"--per-folder", &options.per_folder}, {"--seed", &options.seed},
  };
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string_view name = argv[i];
    const std::string_view value = argv[i + 1];
    if (name == "--dir") {
      options.dir = std::string(value);
    } else if (const auto it = numbers.find(name); it != numbers.end()) {
      // Parses straight into the Options field; a sign, trailing text or a value beyond 64 bits
      // fails here.
      const auto [end, error] = std::from_chars(value.data(), value.data() + value.size(), *it->second);
      if (error != std::errc() || end != value.data() + value.size()) return std::nullopt;
    } else {
      return std::nullopt;
    }
  }
  // An even argc means a name was left without its value, which the pair loop silently skipped.
  if (argc % 2 == 0 || options.dir.empty() || options.min_kib == 0 || options.max_kib < options.min_kib ||
      options.per_folder == 0) {
    return std::nullopt;
  }
  return options;
}

}  // namespace

int main(int argc, char** argv) {
  const auto options = parse(argc, argv);
  if (!options) {
    std::fprintf(stderr, "%.*s\n", static_cast<int>(kUsage.size()), kUsage.data());
    return 2;
  }
  const fs::path game = options->dir / "game";
  fs::create_directories(game);
  Random random(options->seed);
  std::vector<Listed> listed;
  std::string bytes;
  std::string packed;

  // Writes the plain file, hashes it and, when asked, writes a level-3 zstd copy as path + ".zst";
  // packed is reused across calls and resized to the worst-case bound first.
  const auto add = [&](const std::string& path, std::string_view content, bool compress) {
    fs::create_directories((game / path).parent_path());
    write_file(game / path, content);
    Sha256 hash;
    hash.update(content);
    Listed entry{path, content.size(), hash.hex(), std::nullopt};
    if (compress) {
      packed.resize(ZSTD_compressBound(content.size()));
      const std::size_t n = ZSTD_compress(packed.data(), packed.size(), content.data(), content.size(), 3);
      if (ZSTD_isError(n)) die(ZSTD_getErrorName(n));
      write_file(game / (path + ".zst"), std::string_view(packed.data(), n));
      entry.compressed_size = n;
    }
    listed.push_back(std::move(entry));
  };

  // Large files sit spread through the small ones.
  const uint64_t large_every = options->files / (options->large + 1) + 1;
  // Counts large files already written; it also numbers their names.
  uint64_t large_done = 0;
  const auto add_large = [&] {
    random.fill(bytes, options->large_mib * 1024 * 1024);
    add(fmt::format("big/large_{}.pak", large_done++), bytes, false);
  };
  // Rounds up: 250 files at 100 per folder give folders d0 to d2, filled round-robin by i %
  // folders, so no folder exceeds per_folder.
  const uint64_t folders = (options->files + options->per_folder - 1) / options->per_folder;
  for (uint64_t i = 0; i < options->files; ++i) {
    // With 1000 files and 3 large ones, large_every is 251, so large files go in just before i =
    // 251, 502 and 753; any not yet placed are added after the loop.
    if (large_done < options->large && i > 0 && i % large_every == 0) add_large();
    const uint64_t kib = options->min_kib + random.below(options->max_kib - options->min_kib + 1);
    // Subtracting up to 511 bytes keeps sizes off exact KiB multiples; since min_kib is at least
    // 1, the smallest file is 513 bytes.
    random.fill(bytes, kib * 1024 - random.below(512));
    // Indices 5, 102, 199 and so on get a space in their name.
    const std::string name = i % 97 == 5 ? fmt::format("file {}.bin", i) : fmt::format("file_{}.bin", i);
    // With K = 10 the compressed entries are i = 1, 11, 21 and so on.
    add(fmt::format("data/d{}/{}", i % folders, name), bytes,
        options->compress_every > 0 && i % options->compress_every == 1);
  }
  while (large_done < options->large) add_large();

  if (options->sparse_mib > 0) {
    // Mostly a hole: a few marked blocks in a file of zeros.
    const fs::path path = game / "huge.bin";
    const uint64_t size = options->sparse_mib * 1024 * 1024;
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    // ftruncate gives the file its full length as a hole; only the marked blocks are written.
    if (fd < 0 || ::ftruncate(fd, static_cast<off_t>(size)) != 0) die("cannot make " + path.string());
    Sha256 hash;
    std::string block(1024 * 1024, '\0');
    for (uint64_t offset = 0; offset < size; offset += block.size()) {
      // Clears the mark left in the buffer by the previous marked block.
      std::fill(block.begin(), block.end(), '\0');
      // Block indices 3, 259, 515 and so on carry a mark; its text includes the offset, so no two
      // marked blocks match.
      if ((offset / block.size()) % 256 == 3) {
        const std::string mark = fmt::format("bench block at {}", offset);
        std::copy(mark.begin(), mark.end(), block.begin() + 4093);
        if (::pwrite(fd, block.data(), block.size(), static_cast<off_t>(offset)) !=
            static_cast<ssize_t>(block.size())) {
          die("cannot write " + path.string());
        }
      }
      // Every block, zero or marked, goes into the hash, so the digest matches the full file as
      // read back.
      hash.update(block);
    }
    ::close(fd);
    // Listed at the game root and never compressed.
    listed.push_back(Listed{"huge.bin", size, hash.hex(), std::nullopt});
  }

  nlohmann::json files = nlohmann::json::array();
  std::ofstream fetch_list(options->dir / "fetch.list", std::ios::trunc);
  for (const Listed& entry : listed) {
    nlohmann::json item = {{"path", entry.path}, {"size", entry.size}, {"sha256", entry.sha256}};
    if (entry.compressed_size) {
      item["compressed"] = true;
      item["compressed_size"] = *entry.compressed_size;
    }
    files.push_back(std::move(item));
    // One line per manifest entry, in the same order.
    fetch_list << entry.path << (entry.compressed_size ? ".zst" : "") << '\n';
  }
  const nlohmann::json manifest = {{"version", "bench-1"}, {"base_url", ""}, {"mandatory_update", false},
                                   {"files", files}};
  write_file(game / "manifest.json", manifest.dump() + "\n");
  // The count includes large files and huge.bin.
  std::printf("%zu files\n", listed.size());
  return 0;
}
