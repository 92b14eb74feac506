#pragma once
// Answers a request for a path under the application's own origin (bravon://app/...) from the
// asset table. The GTK shell's URI-scheme handler and the loopback test bridge both call serve().

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "assets/asset_table.hpp"
#include "assets/shell_config.hpp"

namespace assets {

struct Response {
    int status = 200;                // 200, or 404 when nothing is found, 500 on a bad entry
    std::string_view content_type;   // static text
    std::optional<std::string> csp;  // Content-Security-Policy header, HTML pages only
    util::Bytes body;
};

// `path` is the path component of the request URI, still percent-encoded, without query or
// fragment ("/", "/index.html", "/assets/index-abc12345.js", "" for no path at all).
//
// 1. One trailing "/" is removed; the path is percent-decoded (invalid UTF-8 becomes U+FFFD); an
//    empty path becomes "index.html", otherwise one leading "/" is removed.
// 2. The table is searched for the path, then the path + ".html", then the path + "/index.html",
//    and last "index.html"; the first key found is served (404 when none is).
// 3. A served key ending in ".html" is sent as valid UTF-8 (invalid sequences replaced) with the
//    policy header of page_policy(); every other asset as its bytes, without a policy header.
// 4. The content type comes from the requested path and the served bytes (content_type()).
//
// One entry is decompressed per call; nothing is cached.
Response serve(const AssetTable& table, std::string_view path);

// The Content-Security-Policy value of a page: the configured directives, with the page's script
// (and style) hash sources appended to script-src (and style-src), each created when missing and
// given "'self'" first. Directives are joined by "; ".
std::string page_policy(const AssetTable& table, std::string_view page_key,
                        std::span<const Directive> policy = content_policy);

// Content type of `path` (the decoded request path, not the key that was served): ".svg" first,
// then the leading bytes of `content` against known file signatures, then the extension table;
// an unknown extension or a path without "." is "text/html".
std::string_view content_type(std::string_view path, std::span<const std::uint8_t> content);

// Percent-decodes `s` ("%" not followed by two hex digits stays as it is), then replaces each
// maximal invalid UTF-8 subsequence with U+FFFD.
std::string percent_decode_lossy(std::string_view s);

}  // namespace assets
