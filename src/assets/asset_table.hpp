#pragma once
// The web UI's files, Brotli-compressed inside the executable, looked up by path.
//
// Keys are paths relative to the web UI's build output with one leading "/" ("/index.html",
// "/assets/index-abc12345.js"). Every entry is decompressed again on each request; nothing is
// cached. The table is immutable once built and may be shared by any number of threads.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "util/crypto.hpp"

namespace assets {

struct AssetError {
    std::string_view message;  // static text
};

// A Content-Security-Policy hash source ("'sha256-<base64>'") and the directive it belongs to.
struct CspHash {
    enum class Kind { script, style };
    Kind kind;
    std::string_view source;
};

// One entry of a table whose bytes live elsewhere (the embedded table, see embedded.hpp).
struct StoredEntry {
    std::string_view key;                      // with the leading "/"
    std::span<const std::uint8_t> compressed;  // Brotli stream
    std::size_t size;                          // uncompressed size
};

// The hashes that belong to one page alone (none for our one page).
struct PageHashes {
    std::string_view page;
    std::span<const CspHash> hashes;
};

class AssetTable {
  public:
    // A table over bytes that outlive it (static data). The views are kept, not copied.
    AssetTable(std::span<const StoredEntry> entries,
               std::span<const std::string_view> script_hashes, std::span<const PageHashes> pages);

    // A table that owns its data: compresses every file and hashes every ".js" file, like the
    // build-time packer. `files` maps keys (leading "/" added when missing) to uncompressed bytes.
    static std::expected<AssetTable, AssetError> pack(
        const std::vector<std::pair<std::string, std::string>>& files);

    AssetTable(AssetTable&&) noexcept = default;
    AssetTable& operator=(AssetTable&&) noexcept = default;
    AssetTable(const AssetTable&) = delete;
    AssetTable& operator=(const AssetTable&) = delete;

    // The uncompressed bytes of the entry, or nothing. A key without a leading "/" is looked up
    // with one added. Also nothing when the stored stream does not decompress to its size.
    std::optional<util::Bytes> get(std::string_view key) const;
    bool contains(std::string_view key) const;

    // The script hash list followed by the page's own list (empty for a page without an entry).
    // The sources view the table's data and stay valid while the table lives.
    std::vector<CspHash> page_hashes(std::string_view page_key) const;

    std::span<const std::string_view> script_hashes() const { return script_hashes_; }
    // Every key with its leading "/", in no particular order.
    std::vector<std::string_view> keys() const;
    std::size_t size() const { return index_.size(); }

  private:
    AssetTable() = default;
    struct Slot {
        std::string_view key;  // with the leading "/"
        std::span<const std::uint8_t> compressed;
        std::size_t size;
    };
    const Slot* find(std::string_view key) const;
    void add_pages(std::span<const PageHashes> pages);

    // Indexed by the key without its leading "/", so both spellings are found without copying.
    std::unordered_map<std::string_view, Slot> index_;
    std::vector<std::string_view> script_hashes_;
    std::map<std::string, std::vector<CspHash>, std::less<>> pages_;

    // Storage of a packed table (the views above point into it; moving keeps them valid).
    std::vector<std::unique_ptr<const std::string>> owned_;
};

// Brotli (quality 9, 4 MiB window: close to the best ratio at a fraction of the time of the
// highest quality), used by the packer and by AssetTable::pack.
std::expected<util::Bytes, AssetError> brotli_compress(std::span<const std::uint8_t> data);
// Decompresses a stream whose uncompressed size is known; nothing on any mismatch.
std::optional<util::Bytes> brotli_decompress(std::span<const std::uint8_t> compressed,
                                             std::size_t size);

// "'sha256-<standard Base64 of the SHA-256 digest>'", 53 characters.
std::string script_hash_source(std::span<const std::uint8_t> data);

// True for the files whose hash goes into script-src (extension ".js").
bool is_script_key(std::string_view key);

}  // namespace assets
