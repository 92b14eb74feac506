#pragma once
// The fixed description of the application that the desktop shell starts with: identity, the one
// window, the content policy of its web view, the updater's settings, the shell operations the
// page may call, the window icon. Everything here is constant data; nothing changes at run time.

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "assets/asset_table.hpp"

namespace assets {

// ---- Identity -----------------------------------------------------------------------------------

inline constexpr std::string_view product_name = "quorvi Bravon";
// The build version, shared by the core (configuration, update feed path, workstation version
// check) and the web UI (web/package.json carries the same text; a test keeps them equal).
inline constexpr std::string_view version_text = "1.0.7";
inline constexpr std::string_view identifier = "app.quorvi.qv-bravon";
inline constexpr std::string_view package_name = "qv-bravon";

struct SemVer {
    unsigned major = 0;
    unsigned minor = 0;
    unsigned patch = 0;
    friend constexpr auto operator<=>(const SemVer&, const SemVer&) = default;
};

// "MAJOR.MINOR.PATCH" with plain decimal numbers; nullopt for anything else.
constexpr std::optional<SemVer> parse_semver(std::string_view s) {
    std::array<unsigned, 3> parts{};
    std::size_t part = 0;
    bool digit_seen = false;
    for (char c : s) {
        if (c == '.') {
            if (!digit_seen || ++part == parts.size()) return std::nullopt;
            digit_seen = false;
        } else if (c >= '0' && c <= '9') {
            if (parts[part] > 99'999'999) return std::nullopt;
            parts[part] = parts[part] * 10 + static_cast<unsigned>(c - '0');
            digit_seen = true;
        } else {
            return std::nullopt;
        }
    }
    if (part != 2 || !digit_seen) return std::nullopt;
    return SemVer{parts[0], parts[1], parts[2]};
}

inline constexpr SemVer version = *parse_semver(version_text);

// ---- The application's own origin ---------------------------------------------------------------

// The URI scheme under which the shell serves the embedded web UI, and the page's origin.
inline constexpr std::string_view app_scheme = "bravon";
inline constexpr std::string_view app_host = "app";
inline constexpr std::string_view app_origin = "bravon://app";
// The page the window opens.
inline constexpr std::string_view start_url = "bravon://app/index.html";

// Development server of the web UI and its build output relative to the shell's project
// directory; a release build serves only from the asset table.
inline constexpr std::string_view dev_url = "http://localhost:5173/";
inline constexpr std::string_view frontend_dist = "../dist";

// ---- Network origins the page may reach ---------------------------------------------------------

inline constexpr std::string_view open_meteo_origin = "https://api.open-meteo.com";
// Our own signalling server of the phone link.
inline constexpr std::string_view signal_https_origin = "https://signal.quorvi.app";
inline constexpr std::string_view signal_wss_origin = "wss://signal.quorvi.app";
// The public PeerJS signalling service.
inline constexpr std::string_view peerjs_https_origin = "https://0.peerjs.com";
inline constexpr std::string_view peerjs_wss_origin = "wss://0.peerjs.com";
inline constexpr std::string_view osm_tiles_source = "https://*.tile.openstreetmap.org";
// The phone app's web service, which serves the exercise images of training plans (the origin of
// the web UI's default phone app address).
inline constexpr std::string_view phone_app_origin = "https://app.quorvi.app";

// ---- Window -------------------------------------------------------------------------------------

struct WindowSettings {
    std::string_view label;
    std::string_view content;  // page of the asset table
    std::string_view title;
    int width, height;
    int min_width, min_height;
    std::optional<int> max_width, max_height;
    std::optional<int> x, y;  // none: the window manager places the window
    bool center;
    bool resizable, maximizable, minimizable, closable;
    bool decorations;
    bool visible, focused, focusable;
    bool maximized, fullscreen;
    bool always_on_top, always_on_bottom, visible_on_all_workspaces, skip_taskbar;
    bool transparent;
    std::optional<std::uint32_t> background_rgba;
    bool content_protected;
    bool incognito;  // off: local storage and IndexedDB survive restarts
    bool zoom_hotkeys;
    bool file_drop;
    bool javascript;
    std::optional<bool> devtools;  // not set: the shell's default
};

inline constexpr WindowSettings main_window{
    .label = "main",
    .content = "index.html",
    .title = "quorvi Bravon",
    .width = 1440,
    .height = 900,
    .min_width = 1024,
    .min_height = 640,
    .max_width = std::nullopt,
    .max_height = std::nullopt,
    .x = std::nullopt,
    .y = std::nullopt,
    .center = false,
    .resizable = true,
    .maximizable = true,
    .minimizable = true,
    .closable = true,
    .decorations = true,
    .visible = true,
    .focused = true,
    .focusable = true,
    .maximized = false,
    .fullscreen = false,
    .always_on_top = false,
    .always_on_bottom = false,
    .visible_on_all_workspaces = false,
    .skip_taskbar = false,
    .transparent = false,
    .background_rgba = std::nullopt,
    .content_protected = false,
    .incognito = false,
    .zoom_hotkeys = false,
    .file_drop = true,
    .javascript = true,
    .devtools = std::nullopt,
};

// ---- Content policy -----------------------------------------------------------------------------

struct Directive {
    std::string_view name;
    std::string_view sources;  // space-separated
};

// The configured policy of every page. It has no script-src: the served page gets one (serve.hpp).
// The page talks to the core through WebKit script-message handlers, which need no connect-src.
inline constexpr std::array<Directive, 9> content_policy{{
    {"default-src", "'self'"},
    {"connect-src",
     "'self' https://api.open-meteo.com https://signal.quorvi.app wss://signal.quorvi.app "
     "https://0.peerjs.com wss://0.peerjs.com http:"},
    {"font-src", "'self'"},
    {"frame-src", "'none'"},
    {"img-src", "'self' data: blob: https://*.tile.openstreetmap.org https://app.quorvi.app"},
    {"media-src", "'self' blob:"},
    {"object-src", "'none'"},
    {"style-src", "'self' 'unsafe-inline'"},
    {"worker-src", "'self'"},
}};

struct SecuritySettings {
    std::span<const Directive> csp;
    std::span<const Directive> dev_csp;  // development builds: the same policy
    bool extend_script_and_style_src;    // the shell adds script-src/style-src when serving a page
    bool freeze_prototype;
    bool asset_protocol;  // direct file access through a file-serving scheme (no path scope)
    bool isolation;       // the page is not behind a sandboxed frame
    bool global_api;      // no shell API object is injected into the page
};

inline constexpr SecuritySettings security{
    .csp = content_policy,
    .dev_csp = content_policy,
    .extend_script_and_style_src = true,
    .freeze_prototype = false,
    .asset_protocol = false,
    .isolation = false,
    .global_api = false,
};

// ---- Updater ------------------------------------------------------------------------------------

// Base64 of the two-line minisign public-key file (comment line, key line) whose Ed25519 key
// verifies every downloaded update.
inline constexpr std::string_view updater_pubkey =
    "dW50cnVzdGVkIGNvbW1lbnQ6IG1pbmlzaWduIHB1YmxpYyBrZXk6IDQyREM4RjgwOTVERjY5QzUKUldURmFkK1ZnSS9j"
    "UXRRZjZOQUJ5WWdUYVUyMVh2SlYxTUlmc0VFWnk1dVNMZmpudG1GSWluWTkK";

struct UpdaterSettings {
    std::span<const std::string_view> endpoints;  // empty: the update check supplies the feed
    std::string_view pubkey;
};

inline constexpr UpdaterSettings updater{.endpoints = {}, .pubkey = updater_pubkey};

// ---- Grants -------------------------------------------------------------------------------------

// A shell operation that the pages of the application's own origin may call in the windows whose
// label matches `windows`. Only the open-URL grant has a scope: the URL schemes it admits.
struct PermissionGrant {
    std::string_view operation;
    std::string_view windows;
    std::span<const std::string_view> url_schemes;
};

std::span<const PermissionGrant> grants();
// True when `operation` is granted to the window labelled `window`.
bool granted(std::string_view operation, std::string_view window);
// The scope of the open-URL grant: true only for http, https, mailto and tel URLs.
bool open_url_admitted(std::string_view url);
// True for an address that a click in the page hands to the system instead of navigating: a
// mailto: or tel: URL the open-URL scope admits. http(s) addresses are not: the window never
// leaves the application, and a plain click on such a link does nothing.
bool handed_to_system_on_click(std::string_view url);

// ---- Window icon --------------------------------------------------------------------------------

inline constexpr int window_icon_size = 32;
inline constexpr std::size_t window_icon_bytes = 32 * 32 * 4;
// Straight RGBA, row by row, rendered from the web UI's favicon.
std::span<const std::uint8_t, window_icon_bytes> window_icon_rgba();

// ---- The whole configuration --------------------------------------------------------------------

struct ShellConfig {
    std::string_view product_name;
    SemVer version;
    std::string_view version_text;
    std::string_view identifier;
    std::string_view package_name;
    std::span<const WindowSettings> windows;
    SecuritySettings security;
    UpdaterSettings updater;
    std::span<const std::uint8_t, window_icon_bytes> window_icon;
    std::span<const PermissionGrant> grants;
    std::string_view dev_url;
    std::string_view frontend_dist;
    AssetTable assets;
};

// The configuration around a given asset table (the executables pass the embedded one, see
// assets/embedded.hpp).
ShellConfig make_shell_config(AssetTable assets);

}  // namespace assets
