/*
 * Holds the table of shell operations the page may call, answers questions about it, and assembles
 * the start-up configuration. Two checks are kept apart: granted() compares an operation and a
 * window label with the table, while open_url_admitted() judges a URL against the scheme list that
 * the open-URL grant also carries. handed_to_system_on_click() narrows the second check to two
 * schemes. make_shell_config() joins the header's constants, this table and the caller's assets
 * into one value.
 */
#include "assets/shell_config.hpp"

#include <algorithm>
#include <array>

namespace assets {

namespace {

// Entries must be lower case, since open_url_admitted() lowers the scheme before comparing. The
// open-URL grant views this same array, so a scheme added here widens both the listed scope and
// the check.
constexpr std::array<std::string_view, 4> kOpenUrlSchemes{"http", "https", "mailto", "tel"};

// Builds a grant for the window labelled "main"; the empty scheme span means that the operation
// carries no URL scope.
constexpr PermissionGrant g(std::string_view operation) {
    return {operation, "main", {}};
}

// The shell's default set for its core areas plus three operations of its plug-ins (file dialog,
// file read, URL opener). The web UI uses event listen/unlisten, path resolve-directory,
// dialog open, fs read-file and opener open-url; the rest is granted but unused.
constexpr auto kGrants = std::to_array<PermissionGrant>({
    // Application information.
    g("app:version"),
    g("app:name"),
    g("app:shell-version"),
    g("app:identifier"),
    g("app:bundle-type"),
    g("app:supports-multiple-windows"),
    g("app:register-listener"),
    g("app:remove-listener"),
    // Events.
    g("event:listen"),
    g("event:unlisten"),
    g("event:emit"),
    g("event:emit-to"),
    // Paths.
    g("path:basename"),
    g("path:dirname"),
    g("path:extname"),
    g("path:is-absolute"),
    g("path:join"),
    g("path:normalize"),
    g("path:resolve"),
    g("path:resolve-directory"),
    // Images.
    g("image:new"),
    g("image:from-bytes"),
    g("image:from-path"),
    g("image:rgba"),
    g("image:size"),
    // Menus.
    g("menu:new"),
    g("menu:create-default"),
    g("menu:get"),
    g("menu:items"),
    g("menu:text"),
    g("menu:set-text"),
    g("menu:append"),
    g("menu:prepend"),
    g("menu:insert"),
    g("menu:remove"),
    g("menu:remove-at"),
    g("menu:popup"),
    g("menu:is-checked"),
    g("menu:set-checked"),
    g("menu:is-enabled"),
    g("menu:set-enabled"),
    g("menu:set-icon"),
    g("menu:set-accelerator"),
    g("menu:set-as-app-menu"),
    g("menu:set-as-window-menu"),
    g("menu:set-as-windows-menu-for-nsapp"),
    g("menu:set-as-help-menu-for-nsapp"),
    // Tray.
    g("tray:new"),
    g("tray:get-by-id"),
    g("tray:remove-by-id"),
    g("tray:set-icon"),
    g("tray:set-icon-as-template"),
    g("tray:set-icon-with-as-template"),
    g("tray:set-menu"),
    g("tray:set-show-menu-on-left-click"),
    g("tray:set-temp-dir-path"),
    g("tray:set-title"),
    g("tray:set-tooltip"),
    g("tray:set-visible"),
    // Resources.
    g("resources:close"),
    // Window: read-only queries and toggle maximise.
    g("window:title"),
    g("window:theme"),
    g("window:scale-factor"),
    g("window:inner-position"),
    g("window:outer-position"),
    g("window:inner-size"),
    g("window:outer-size"),
    g("window:cursor-position"),
    g("window:current-monitor"),
    g("window:primary-monitor"),
    g("window:available-monitors"),
    g("window:monitor-from-point"),
    g("window:get-all-windows"),
    g("window:is-resizable"),
    g("window:is-maximizable"),
    g("window:is-minimizable"),
    g("window:is-closable"),
    g("window:is-decorated"),
    g("window:is-enabled"),
    g("window:is-focused"),
    g("window:is-visible"),
    g("window:is-maximized"),
    g("window:is-minimized"),
    g("window:is-fullscreen"),
    g("window:is-always-on-top"),
    g("window:activity-name"),
    g("window:scene-identifier"),
    g("window:toggle-maximize"),
    // Web view.
    g("webview:get-all-webviews"),
    g("webview:webview-position"),
    g("webview:webview-size"),
    g("webview:internal-toggle-devtools"),
    // Plug-ins.
    g("dialog:open"),
    g("fs:read-file"),
    PermissionGrant{"opener:open-url", "main", kOpenUrlSchemes},
});

}  // namespace

// The span views a constant array with static storage, so it stays valid for the whole run.
std::span<const PermissionGrant> grants() {
    return kGrants;
}

// Both strings must match exactly, case included, and no wildcard is expanded: "fs:read-file" is
// granted to "main" but not to "Main". The URL scope is not consulted, so a true answer for
// "opener:open-url" says nothing about the address.
bool granted(std::string_view operation, std::string_view window) {
    return std::any_of(kGrants.begin(), kGrants.end(), [&](const PermissionGrant& p) {
        return p.operation == operation && p.windows == window;
    });
}

bool open_url_admitted(std::string_view url) {
    auto colon = url.find(':');
    if (colon == std::string_view::npos || colon == 0) return false;
    std::string scheme;
    for (char c : url.substr(0, colon)) {
        bool alpha = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
        bool other = (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
        // The first character must be a letter; digits, "+", "-" and "." count only after it. A
        // leading space therefore refuses the URL instead of being skipped.
        if (!alpha && (scheme.empty() || !other)) return false;
        // Setting bit 0x20 turns an ASCII capital into its small letter: 'H' (0x48) becomes 'h'
        // (0x68).
        scheme += static_cast<char>(alpha ? (c | 0x20) : c);
    }
    return std::find(kOpenUrlSchemes.begin(), kOpenUrlSchemes.end(), scheme) !=
           kOpenUrlSchemes.end();
}

bool handed_to_system_on_click(std::string_view url) {
    // Must come first: it guarantees a colon, so find() below cannot return npos, and a scheme of
    // letters only, which setting 0x20 lowers correctly.
    if (!open_url_admitted(url)) return false;
    std::string scheme(url.substr(0, url.find(':')));
    for (char& c : scheme) c = static_cast<char>(c | 0x20);
    return scheme == "mailto" || scheme == "tel";
}

ShellConfig make_shell_config(AssetTable assets) {
    // Static because the returned configuration holds only a span of this array, which would
    // dangle if the array were an ordinary local.
    static constexpr std::array<WindowSettings, 1> windows{main_window};
    return ShellConfig{
        .product_name = product_name,
        .version = version,
        .version_text = version_text,
        .identifier = identifier,
        .package_name = package_name,
        .windows = windows,
        .security = security,
        .updater = updater,
        .window_icon = window_icon_rgba(),
        .grants = grants(),
        .dev_url = dev_url,
        .frontend_dist = frontend_dist,
        .assets = std::move(assets),
    };
}

}  // namespace assets
