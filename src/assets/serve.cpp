/*
 * Answers a request path with a file from the asset table, its content type and, for HTML, a
 * Content-Security-Policy. serve cleans the path, tries a few file names, falls back to index.html
 * and decompresses what it found. content_type then judges by the leading bytes before the
 * extension, and page_policy merges the table's hashes into the configured directives. No state is
 * kept between calls.
 */
#include "assets/serve.hpp"

#include <algorithm>
#include <array>
#include <initializer_list>
#include <utility>
#include <vector>

#include "util/utf8.hpp"

namespace assets {

namespace {

// Returns -1 for a character that is no hex digit, which percent_decode_lossy uses to leave a
// malformed escape alone.
int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// ---- Content types
// --------------------------------------------------------------------------------

using Content = std::span<const std::uint8_t>;

// A negative value in sig matches any byte, for formats with a variable field inside their
// signature. Content too short for the whole signature does not match, so callers need no length
// check.
bool bytes_at(Content c, std::size_t offset, std::initializer_list<int> sig) {
    if (c.size() < offset + sig.size()) return false;
    std::size_t i = offset;
    for (int v : sig) {
        if (v >= 0 && c[i] != static_cast<std::uint8_t>(v)) return false;
        ++i;
    }
    return true;
}

bool text_at(Content c, std::size_t offset, std::string_view text) {
    // The length check comes first, so the comparison never runs past the end of c.
    if (c.size() < offset + text.size()) return false;
    return std::equal(text.begin(), text.end(), c.begin() + static_cast<std::ptrdiff_t>(offset),
                      [](char a, std::uint8_t b) { return static_cast<std::uint8_t>(a) == b; });
}

// ISO base media files ("....ftyp<brand>"): the major brand tells image, audio and video apart.
std::string_view iso_media_type(Content c) {
    // The first four bytes are a box length and are not checked. "ftyp" alone needs 8 bytes and
    // the brand 4 more, hence the second size check. An unlisted brand counts as MP4 video.
    if (!text_at(c, 4, "ftyp") || c.size() < 12) return {};
    std::string_view brand(reinterpret_cast<const char*>(c.data() + 8), 4);
    if (brand == "avif" || brand == "avis") return "image/avif";
    if (brand == "heic" || brand == "heix" || brand == "heim" || brand == "heis")
        return "image/heic";
    if (brand == "mif1" || brand == "msf1") return "image/heif";
    if (brand == "M4A " || brand == "M4B ") return "audio/mp4";
    if (brand == "qt  ") return "video/quicktime";
    if (brand.starts_with("3g2")) return "video/3gpp2";
    if (brand.starts_with("3gp")) return "video/3gpp";
    return "video/mp4";
}

// Matroska and WebM share the EBML header; the document type tells them apart.
std::string_view ebml_type(Content c) {
    if (!bytes_at(c, 0, {0x1A, 0x45, 0xDF, 0xA3})) return {};
    // The document type sits near the start, so 64 bytes are searched instead of decoding the EBML
    // elements. Without "webm" there, the file counts as Matroska.
    auto head = c.first(std::min<std::size_t>(c.size(), 64));
    std::string_view text(reinterpret_cast<const char*>(head.data()), head.size());
    return text.find("webm") != std::string_view::npos ? "video/webm" : "video/x-matroska";
}

// The first match wins and an empty result means no known signature. RIFF files share their first
// four bytes, so WebP, AVI and WAVE are told apart by the text at offset 8.
std::string_view signature_type(Content c) {
    // Images.
    if (text_at(c, 0, "RIFF") && text_at(c, 8, "WEBP")) return "image/webp";
    if (bytes_at(c, 0, {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A})) return "image/png";
    if (bytes_at(c, 0, {0xFF, 0xD8, 0xFF})) return "image/jpeg";
    if (text_at(c, 0, "GIF87a") || text_at(c, 0, "GIF89a")) return "image/gif";
    if (bytes_at(c, 0, {0x00, 0x00, 0x01, 0x00})) return "image/vnd.microsoft.icon";
    // Two letters alone would match ordinary text, so the four reserved zero bytes are required as
    // well; the file size between them can be anything.
    if (bytes_at(c, 0, {'B', 'M', -1, -1, -1, -1, 0, 0, 0, 0})) return "image/bmp";
    if (bytes_at(c, 0, {'I', 'I', 0x2A, 0x00}) || bytes_at(c, 0, {'M', 'M', 0x00, 0x2A}))
        return "image/tiff";
    if (bytes_at(c, 0, {0xFF, 0x0A}) ||
        bytes_at(c, 0, {0, 0, 0, 0x0C, 'J', 'X', 'L', ' ', 0x0D, 0x0A, 0x87, 0x0A}))
        return "image/jxl";
    if (text_at(c, 0, "8BPS")) return "image/vnd.adobe.photoshop";
    if (auto t = iso_media_type(c); !t.empty()) return t;
    // Video.
    if (auto t = ebml_type(c); !t.empty()) return t;
    if (text_at(c, 0, "RIFF") && text_at(c, 8, "AVI ")) return "video/x-msvideo";
    if (bytes_at(c, 0, {'F', 'L', 'V', 0x01})) return "video/x-flv";
    if (bytes_at(c, 0, {0x00, 0x00, 0x01, 0xBA}) || bytes_at(c, 0, {0x00, 0x00, 0x01, 0xB3}))
        return "video/mpeg";
    // Audio.
    if (text_at(c, 0, "ID3") || bytes_at(c, 0, {0xFF, 0xFB}) || bytes_at(c, 0, {0xFF, 0xF3}) ||
        bytes_at(c, 0, {0xFF, 0xF2}))
        return "audio/mpeg";
    if (text_at(c, 0, "OggS")) return "audio/ogg";
    if (text_at(c, 0, "fLaC")) return "audio/x-flac";
    if (text_at(c, 0, "RIFF") && text_at(c, 8, "WAVE")) return "audio/x-wav";
    if (text_at(c, 0, "FORM") && text_at(c, 8, "AIFF")) return "audio/x-aiff";
    if (text_at(c, 0, "MThd")) return "audio/midi";
    if (text_at(c, 0, "#!AMR")) return "audio/amr";
    // Fonts.
    if (text_at(c, 0, "wOFF") || text_at(c, 0, "wOF2")) return "application/font-woff";
    if (bytes_at(c, 0, {0x00, 0x01, 0x00, 0x00, 0x00}) || text_at(c, 0, "OTTO"))
        return "application/font-sfnt";
    // Documents and binaries.
    if (text_at(c, 0, "%PDF")) return "application/pdf";
    if (text_at(c, 0, "{\\rtf")) return "application/rtf";
    if (bytes_at(c, 0, {0x00, 'a', 's', 'm'})) return "application/wasm";
    if (text_at(c, 0, "SQLite format 3")) return "application/vnd.sqlite3";
    if (bytes_at(c, 0, {0x7F, 'E', 'L', 'F'})) return "application/x-executable";
    // Archives.
    if (bytes_at(c, 0, {'P', 'K', 0x03, 0x04}) || bytes_at(c, 0, {'P', 'K', 0x05, 0x06}) ||
        bytes_at(c, 0, {'P', 'K', 0x07, 0x08}))
        return "application/zip";
    if (bytes_at(c, 0, {0x1F, 0x8B, 0x08})) return "application/gzip";
    if (text_at(c, 0, "BZh")) return "application/x-bzip2";
    if (bytes_at(c, 0, {'7', 'z', 0xBC, 0xAF, 0x27, 0x1C})) return "application/x-7z-compressed";
    if (bytes_at(c, 0, {'R', 'a', 'r', '!', 0x1A, 0x07})) return "application/vnd.rar";
    if (bytes_at(c, 0, {0xFD, '7', 'z', 'X', 'Z', 0x00})) return "application/x-xz";
    if (bytes_at(c, 0, {0x28, 0xB5, 0x2F, 0xFD})) return "application/zstd";
    // A tar archive has no mark at its start: the text lies at offset 257 of the first header
    // block, so shorter content cannot match.
    if (text_at(c, 257, "ustar")) return "application/x-tar";
    return {};
}

// Compared exactly as written, so the extension must be in lower case.
constexpr std::array<std::pair<std::string_view, std::string_view>, 13> kExtensions{{
    {"css", "text/css"},
    {"html", "text/html"},
    {"js", "text/javascript"},
    {"mjs", "text/javascript"},
    {"json", "application/json"},
    {"jsonld", "application/ld+json"},
    {"ico", "image/vnd.microsoft.icon"},
    {"csv", "text/csv"},
    {"mp4", "video/mp4"},
    {"rtf", "application/rtf"},
    {"svg", "image/svg+xml"},
    {"txt", "text/plain"},
    {"bin", "application/octet-stream"},
}};

// Compares whole tokens between single spaces, so a source that merely contains the text does not
// count as present.
bool has_token(std::string_view list, std::string_view token) {
    while (!list.empty()) {
        auto space = list.find(' ');
        if (list.substr(0, space) == token) return true;
        if (space == std::string_view::npos) break;
        list.remove_prefix(space + 1);
    }
    return false;
}

}  // namespace

// Decodes in one pass, so "%2541" becomes "%41" and not "A". A broken or cut escape such as "%zz"
// or "%4" stays as it is, and "+" is not turned into a space. UTF-8 is checked only at the end,
// because one character may span several escapes: "%C3%A8" is a single letter.
std::string percent_decode_lossy(std::string_view s) {
    std::string raw;
    raw.reserve(s.size());
    for (std::size_t i = 0; i < s.size(); ++i) {
        int hi = -1, lo = -1;
        if (s[i] == '%' && i + 2 < s.size()) {
            hi = hex_value(s[i + 1]);
            lo = hex_value(s[i + 2]);
        }
        if (hi >= 0 && lo >= 0) {
            raw.push_back(static_cast<char>(hi * 16 + lo));
            // Skips the two digits; the loop itself steps over the third character.
            i += 2;
        } else {
            raw.push_back(s[i]);
        }
    }
    if (util::utf8_valido(raw)) return raw;
    return util::utf8_lossy(raw);
}

std::string_view content_type(std::string_view path, std::span<const std::uint8_t> content) {
    // SVG is text without a fixed signature, so the name decides before the content is looked at.
    if (path.ends_with(".svg")) return "image/svg+xml";
    if (auto t = signature_type(content); !t.empty() && t != "text/plain") return t;
    // The last dot of the whole path is used. In "v1.2/page" the extension comes out as "2/page",
    // which is not in the table, and the result is text/html.
    auto dot = path.rfind('.');
    if (dot == std::string_view::npos) return "text/html";
    auto ext = path.substr(dot + 1);
    for (const auto& [e, type] : kExtensions) {
        if (e == ext) return type;
    }
    return "text/html";
}

// Keeps the directives in their given order and appends a missing script-src or style-src at the
// end. With "default-src 'self'" and one script hash H, the result is "default-src 'self';
// script-src 'self' H".
std::string page_policy(const AssetTable& table, std::string_view page_key,
                        std::span<const Directive> policy) {
    std::vector<std::pair<std::string_view, std::string>> directives;
    directives.reserve(policy.size() + 1);
    for (const auto& d : policy) directives.emplace_back(d.name, std::string(d.sources));

    auto hashes = table.page_hashes(page_key);
    for (auto [kind, name] : {std::pair{CspHash::Kind::script, std::string_view("script-src")},
                              std::pair{CspHash::Kind::style, std::string_view("style-src")}}) {
        auto mine = [kind](const CspHash& h) { return h.kind == kind; };
        // Without hashes of this kind the directive is left as configured, and is not created if
        // absent.
        if (std::none_of(hashes.begin(), hashes.end(), mine)) continue;
        auto it = std::find_if(directives.begin(), directives.end(),
                               [name](const auto& d) { return d.first == name; });
        // insert may move the vector's elements, so the iterator it returns replaces the old one
        // before sources is bound to it.
        if (it == directives.end()) it = directives.insert(directives.end(), {name, {}});
        std::string& sources = it->second;
        auto add = [&sources](std::string_view source) {
            if (!sources.empty()) sources += ' ';
            sources += source;
        };
        // A new script-src no longer inherits from default-src, so without 'self' the site's own
        // files would be blocked once a hash is added.
        if (!has_token(sources, "'self'")) add("'self'");
        for (const auto& h : hashes) {
            if (mine(h)) add(h.source);
        }
    }

    std::string out;
    for (const auto& [name, sources] : directives) {
        if (!out.empty()) out += "; ";
        out += name;
        out += ' ';
        out += sources;
    }
    return out;
}

Response serve(const AssetTable& table, std::string_view path) {
    // One trailing slash is dropped before decoding, so "/guide/" and "/guide" ask for the same
    // thing, while an encoded slash at the end stays.
    if (path.ends_with('/')) path.remove_suffix(1);
    std::string requested = percent_decode_lossy(path);
    if (requested.empty()) {
        requested = "index.html";
    } else if (requested.front() == '/') {
        requested.erase(0, 1);
    }

    std::string served;
    // The exact name comes first. "guide" is tried as "guide", then "guide.html", then
    // "guide/index.html".
    for (std::string_view suffix : {"", ".html", "/index.html"}) {
        std::string candidate = requested;
        candidate += suffix;
        if (table.contains(candidate)) {
            served = std::move(candidate);
            break;
        }
    }
    // An unknown path gets the start page, so addresses handled by the web UI itself still load. A
    // 404 is left for a table without index.html.
    if (served.empty() && table.contains("index.html")) served = "index.html";
    if (served.empty()) return {404, "text/plain", std::nullopt, util::Bytes{}};

    auto bytes = table.get(served);
    // The key is known to exist here, so nothing back means its stored stream did not decompress
    // to the recorded size.
    if (!bytes) return {500, "text/plain", std::nullopt, util::Bytes{}};

    Response r;
    if (served.ends_with(".html")) {
        std::string_view text(reinterpret_cast<const char*>(bytes->data()), bytes->size());
        // HTML goes out as valid UTF-8: bad sequences are replaced in the body before it is sent,
        // and valid pages are not copied.
        if (!util::utf8_valido(text)) {
            std::string fixed = util::utf8_lossy(text);
            bytes->assign(fixed.begin(), fixed.end());
        }
        r.csp = page_policy(table, served);
    }
    // Must come before the move below, since it reads the bytes. The type follows the requested
    // name: "guide" has no extension and gets text/html unless the content carries a known
    // signature.
    r.content_type = content_type(requested, *bytes);
    r.body = std::move(*bytes);
    return r;
}

}  // namespace assets
