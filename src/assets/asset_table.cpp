/*
 * Compresses files with Brotli, indexes them by path and gives them back decompressed. The public
 * constructor indexes data that lives elsewhere, while pack compresses files and keeps the results
 * in owned_; from then on both kinds are read the same way through find. Lookups go through
 * without_slash, as does the building of the index, so the two spellings of a path meet. The table
 * also keeps the script hashes from which page_hashes builds a page's list.
 */
#include "assets/asset_table.hpp"

#include <brotli/decode.h>
#include <brotli/encode.h>

namespace assets {

namespace {

constexpr int kQuality = 9;
constexpr int kWindowBits = 22;

// The smallest window that holds the whole file (Brotli's least is 2^10 bytes, less 16): a larger
// one finds nothing more in it, while the encoder sets up its tables for the window it is given.
int window_bits_for(std::size_t size) {
    // For 5000 bytes, 12 bits hold 4080 and are too few, while 13 hold 8176 and are chosen. An
    // empty file stays at the minimum and a large one stops at kWindowBits.
    int bits = BROTLI_MIN_WINDOW_BITS;
    while (bits < kWindowBits && (std::size_t{1} << bits) - 16 < size) ++bits;
    return bits;
}

// Removes one slash at most and returns a view of the caller's characters, so the result lives no
// longer than they do.
std::string_view without_slash(std::string_view key) {
    if (!key.empty() && key.front() == '/') key.remove_prefix(1);
    return key;
}

}  // namespace

std::expected<util::Bytes, AssetError> brotli_compress(std::span<const std::uint8_t> data) {
    // Brotli returns 0 when the bound does not fit in a size_t.
    std::size_t bound = BrotliEncoderMaxCompressedSize(data.size());
    if (bound == 0) return std::unexpected(AssetError{"file too large to compress"});
    util::Bytes out(bound);
    static const std::uint8_t empty = 0;
    // Goes in as the room available and comes out as the bytes written, to which out is then cut.
    std::size_t out_size = out.size();
    if (!BrotliEncoderCompress(kQuality, window_bits_for(data.size()), BROTLI_MODE_GENERIC,
                               data.size(), data.empty() ? &empty : data.data(), &out_size,
                               out.data())) {
        return std::unexpected(AssetError{"Brotli compression failed"});
    }
    out.resize(out_size);
    return out;
}

// Both directions of a wrong size are caught: a longer result runs out of room and is no success,
// a shorter one leaves out_size below size. For size 0 the output pointer may be null, so spare
// stands in for it.
std::optional<util::Bytes> brotli_decompress(std::span<const std::uint8_t> compressed,
                                             std::size_t size) {
    util::Bytes out(size);
    std::uint8_t spare = 0;
    std::size_t out_size = size;
    auto result = BrotliDecoderDecompress(compressed.size(), compressed.data(), &out_size,
                                          size == 0 ? &spare : out.data());
    if (result != BROTLI_DECODER_RESULT_SUCCESS || out_size != size) return std::nullopt;
    return out;
}

// The single quotes are part of the policy syntax and must stay: 8 characters of prefix, 44 of
// Base64 and the closing quote.
std::string script_hash_source(std::span<const std::uint8_t> data) {
    auto digest = util::sha256(data);
    std::string out = "'sha256-";
    out += util::base64_encode(digest);
    out += '\'';
    return out;
}

bool is_script_key(std::string_view key) {
    return key.ends_with(".js");
}

AssetTable::AssetTable(std::span<const StoredEntry> entries,
                       std::span<const std::string_view> script_hashes,
                       std::span<const PageHashes> pages)
    : script_hashes_(script_hashes.begin(), script_hashes.end()) {
    index_.reserve(entries.size());
    for (const auto& e : entries) {
        // emplace keeps the first entry, so "/a.js" followed by "a.js" leaves only the former.
        index_.emplace(without_slash(e.key), Slot{e.key, e.compressed, e.size});
    }
    add_pages(pages);
}

void AssetTable::add_pages(std::span<const PageHashes> pages) {
    for (const auto& p : pages) {
        // The page name and the list are copied, but each hash's source is still a view and its
        // text must outlive the table.
        pages_.emplace(std::string(without_slash(p.page)),
                       std::vector<CspHash>(p.hashes.begin(), p.hashes.end()));
    }
}

std::expected<AssetTable, AssetError> AssetTable::pack(
    const std::vector<std::pair<std::string, std::string>>& files) {
    AssetTable table;
    // Each string gets its own allocation, so the returned view stays valid when owned_ grows.
    // Strings held directly in the vector would move, and short ones take their characters with
    // them.
    auto keep = [&table](std::string s) -> std::string_view {
        table.owned_.push_back(std::make_unique<const std::string>(std::move(s)));
        return *table.owned_.back();
    };
    table.index_.reserve(files.size());
    for (const auto& [name, bytes] : files) {
        auto compressed = brotli_compress(util::as_bytes(bytes));
        if (!compressed) return std::unexpected(compressed.error());
        // "app.js" is kept as "/app.js" and indexed as "app.js".
        std::string_view key = keep(name.starts_with('/') ? name : "/" + name);
        std::string_view stored = keep(std::string(compressed->begin(), compressed->end()));
        table.index_.emplace(without_slash(key), Slot{key, util::as_bytes(stored), bytes.size()});
        if (is_script_key(key)) {
            // The hash covers the uncompressed bytes, since those are what a browser checks.
            table.script_hashes_.push_back(keep(script_hash_source(util::as_bytes(bytes))));
        }
    }
    const PageHashes index_page{"/index.html", {}};
    table.add_pages({&index_page, 1});
    return table;
}

const AssetTable::Slot* AssetTable::find(std::string_view key) const {
    auto it = index_.find(without_slash(key));
    return it == index_.end() ? nullptr : &it->second;
}

bool AssetTable::contains(std::string_view key) const {
    return find(key) != nullptr;
}

// An unknown key and a stream that fails to decompress both give nothing; contains tells the two
// apart.
std::optional<util::Bytes> AssetTable::get(std::string_view key) const {
    const Slot* slot = find(key);
    if (slot == nullptr) return std::nullopt;
    return brotli_decompress(slot->compressed, slot->size);
}

std::vector<CspHash> AssetTable::page_hashes(std::string_view page_key) const {
    std::vector<CspHash> out;
    auto page = pages_.find(without_slash(page_key));
    out.reserve(script_hashes_.size() + (page == pages_.end() ? 0 : page->second.size()));
    for (auto h : script_hashes_) out.push_back({CspHash::Kind::script, h});
    if (page != pages_.end()) out.insert(out.end(), page->second.begin(), page->second.end());
    return out;
}

std::vector<std::string_view> AssetTable::keys() const {
    std::vector<std::string_view> out;
    out.reserve(index_.size());
    // Takes slot.key because the map's own key has lost its slash.
    for (const auto& [_, slot] : index_) out.push_back(slot.key);
    return out;
}

}  // namespace assets
