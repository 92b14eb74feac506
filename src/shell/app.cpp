#include <fmt/format.h>
#include <gio/gunixinputstream.h>
#include <glib-unix.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "assets/serve.hpp"
#include "commands/backup.hpp"
#include "commands/bloccante.hpp"
#include "commands/pagina.hpp"
#include "shell/app_impl.hpp"
#include "shell/page_bridge.hpp"
#include "util/crypto.hpp"
#include "util/memoria.hpp"

namespace shell {

using commands::Answer;
using commands::Json;

// ---- GTK-thread helpers -------------------------------------------------------------------------

void post_main(std::move_only_function<void()> fn) {
    using Fn = std::move_only_function<void()>;
    GSource* source = g_idle_source_new();
    g_source_set_priority(source, G_PRIORITY_DEFAULT);
    g_source_set_callback(
        source,
        [](gpointer p) -> gboolean {
            (*static_cast<Fn*>(p))();
            return G_SOURCE_REMOVE;
        },
        new Fn(std::move(fn)), [](gpointer p) { delete static_cast<Fn*>(p); });
    g_source_attach(source, nullptr);
    g_source_unref(source);
}

bool is_app_uri(std::string_view uri) {
    // The page and everything under it; blob URLs that the page itself made (downloads).
    const std::string origin = std::string(assets::app_origin) + "/";
    return uri.starts_with(origin) || uri.starts_with("blob:" + origin);
}

bool App::Impl::page_is_ours() const {
    const char* uri = view ? webkit_web_view_get_uri(view) : nullptr;
    return uri != nullptr &&
           std::string_view(uri).starts_with(std::string(assets::app_origin) + "/");
}

namespace {

std::string envelope_text(const Answer& answer) {
    return answer.envelope_text();
}

void release(PageReply& r) {
    if (r.reply) webkit_script_message_reply_unref(r.reply);
    if (r.context) g_object_unref(r.context);
    r = {};
}

// The memory the web engine takes for a text of `n` bytes handed to it: its string (a byte a
// character when every byte is ASCII, else two), a copy of it serialised and one carried to the
// page, none of which its allocator survives when it does not fit. Past the longest string the
// engine holds, nothing fits.
std::optional<std::size_t> engine_takes(std::string_view text) {
    constexpr std::size_t longest_string = std::numeric_limits<std::int32_t>::max();
    if (text.size() >= longest_string) return std::nullopt;
    const bool ascii =
        std::ranges::all_of(text, [](char c) { return static_cast<unsigned char>(c) < 0x80; });
    return 3 * (ascii ? 1 : 2) * text.size();
}

bool engine_can_take(std::string_view text) {
    const auto n = engine_takes(text);
    return n && util::memoria::disponibile(*n);
}

constexpr std::string_view out_of_memory_text =
    R"({"error":{"code":"app/memoria","message":"memoria esaurita"}})";

// The answer goes to the page; one that the web engine could not take is answered "app/memoria"
// instead (the engine's allocator would end the process), and its text goes first.
void return_text(PageReply& r, std::string text) {
    if (!engine_can_take(text)) {
        std::string().swap(text);
        text = out_of_memory_text;
        commands::risposta_fuori_tabella(Answer::reject(commands::memoria_esaurita()));
    }
    JSCValue* value = jsc_value_new_string(r.context, text.c_str());
    // Held by the engine from here: the text's own memory is free for its copies.
    std::string().swap(text);
    webkit_script_message_reply_return_value(r.reply, value);
    g_object_unref(value);
}

PageReply keep(JSCValue* message, WebKitScriptMessageReply* reply) {
    return PageReply{webkit_script_message_reply_ref(reply),
                     JSC_CONTEXT(g_object_ref(jsc_value_get_context(message)))};
}

}  // namespace

void App::Impl::answer_now(PageReply reply, const Answer& answer) {
    return_text(reply, envelope_text(answer));
    release(reply);
}

commands::Reply App::Impl::answer_later(PageReply reply) {
    return [alive = alive, reply](Answer answer) mutable {
        std::string text = envelope_text(answer);
        post_main([alive, reply, text = std::move(text)]() mutable {
            if (*alive) return_text(reply, std::move(text));
            release(reply);
        });
    };
}

// ---- Messages from the page ---------------------------------------------------------------------

namespace {

std::string refused_text() {
    return commands::pagina::rifiutata();
}

// The length of the page's message in UTF-16 units, as the page counts it.
std::size_t utf16_length(JSCValue* message) {
    JSCValue* length = jsc_value_object_get_property(message, "length");
    const double units =
        length != nullptr && jsc_value_is_number(length) ? jsc_value_to_double(length) : 0;
    if (length != nullptr) g_object_unref(length);
    return units > 0 ? static_cast<std::size_t>(units) : 0;
}

// A message's text as the engine gives it: UTF-8 in a block from GLib's allocator.
class MessageText {
  public:
    MessageText(char* text, std::size_t size) : text_(text), size_(size) {}
    std::string_view view() const { return {text_.get(), size_}; }

  private:
    struct Free {
        void operator()(char* p) const { g_free(p); }
    };
    std::unique_ptr<char, Free> text_;
    std::size_t size_;
};

// The text of the page's message, or nothing when it does not fit in memory. The engine converts
// it into a block of three bytes a UTF-16 unit taken from GLib's allocator, which ends the process
// when the block does not fit: a block of that size is asked for first. The block is then cut
// down to the text (in place).
std::optional<MessageText> message_text(JSCValue* message) {
    const std::size_t units = utf16_length(message);
    if (units > (std::numeric_limits<std::size_t>::max() - 1) / 3 ||
        !util::memoria::disponibile(units * 3 + 1))
        return std::nullopt;
    char* raw = jsc_value_to_string(message);
    if (raw == nullptr) return MessageText(nullptr, 0);
    const std::size_t size = std::strlen(raw);
    if (char* cut = static_cast<char*>(g_try_realloc(raw, size + 1))) raw = cut;
    return MessageText(raw, size);
}

// Runs on the command executor: checks the message and hands the command to the table.
void route(App::Impl& impl, std::string_view text, commands::Reply& answer) {
    auto call = commands::pagina::leggi_invocazione(text, impl.token);
    if (!call) {
        Answer refused = Answer::reject(std::move(call.error()));
        commands::risposta_fuori_tabella(refused);
        answer(std::move(refused));
        return;
    }
    impl.dispatcher->run(call->cmd, std::move(call->args), std::move(answer));
}

gboolean on_invoke_message(WebKitUserContentManager*, JSCValue* message,
                           WebKitScriptMessageReply* reply, gpointer data) {
    auto* impl = static_cast<App::Impl*>(data);
    PageReply pending = keep(message, reply);
    if (!impl->page_is_ours() || !jsc_value_is_string(message)) {
        impl->answer_now(pending, Answer::reject(Json(refused_text())));
        return TRUE;
    }
    // Only the copy of the text happens here; parsing and everything after it runs on the
    // command executor.
    auto text = message_text(message);
    if (!text) {
        const Answer refused = Answer::reject(commands::memoria_esaurita());
        commands::risposta_fuori_tabella(refused);
        impl->answer_now(pending, refused);
        return TRUE;
    }
    auto answer = std::make_shared<commands::Reply>(impl->answer_later(pending));
    bool queued = impl->workers.tasks.submit([impl, text = std::move(*text), answer] {
        try {
            route(*impl, text.view(), *answer);
        } catch (const std::exception& e) {
            // Still unanswered only if the failure came before the hand-over.
            if (*answer) {
                (*answer)(
                    Answer::reject(Json(fmt::format("richiesta non riuscita: {}", e.what()))));
            }
        }
    });
    if (!queued) (*answer)(Answer::reject(Json("il programma si sta chiudendo")));
    return TRUE;
}

gboolean on_shell_message(WebKitUserContentManager*, JSCValue* message,
                          WebKitScriptMessageReply* reply, gpointer data) {
    auto* impl = static_cast<App::Impl*>(data);
    PageReply pending = keep(message, reply);
    if (!impl->page_is_ours() || !jsc_value_is_string(message)) {
        impl->answer_now(pending, Answer::reject(Json(refused_text())));
        return TRUE;
    }
    // A shell operation's text has a bound: a longer one is refused before it is copied.
    if (utf16_length(message) > commands::pagina::LIMITE_OPERAZIONE) {
        impl->answer_now(pending, Answer::reject(Json(commands::pagina::troppo_grande())));
        return TRUE;
    }
    auto text = message_text(message);
    if (!text) {
        impl->answer_now(pending, Answer::reject(commands::memoria_esaurita()));
        return TRUE;
    }
    try {
        impl->shell_message(std::string(text->view()), pending);
    } catch (const std::exception& e) {
        // Nothing may escape into GTK; the page learns what went wrong.
        impl->answer_now(
            pending, Answer::reject(Json(fmt::format("operazione non riuscita: {}", e.what()))));
    }
    return TRUE;
}

// ---- Navigation ---------------------------------------------------------------------------------

gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                          WebKitPolicyDecisionType type, gpointer data) {
    auto* impl = static_cast<App::Impl*>(data);
    if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;
    WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(
        WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    std::string target = uri ? uri : "";
    const bool new_window = type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION;
    const bool gesture = webkit_navigation_action_is_user_gesture(action);
    [[maybe_unused]] bool used = false;
    bool handed = false;
    if (!new_window && is_app_uri(target)) {
        // The window shows the application and nothing else.
        webkit_policy_decision_use(decision);
        used = true;
    } else {
        webkit_policy_decision_ignore(decision);
        // A new window (window.open, or a link the link rule did not take) is never one of the
        // shell: an address that the open-URL scope admits goes to the system's handler. A click
        // on a mailto: or tel: link (a plain link, without a target) goes there too, as in any
        // other web view; a script's navigation does not, nor any http(s) one.
        handed = new_window
                     ? assets::open_url_admitted(target)
                     : impl->page_is_ours() && gesture && assets::handed_to_system_on_click(target);
        if (handed) impl->launch_url(target, impl->on_link_launched(target));
    }
#ifdef QV_WINDOW_TEST
    window_test::on_navigation_decided(target, new_window, gesture, used, handed);
#endif
    return TRUE;
}

// window.open(): never a window of the shell; an address that the open-URL scope admits goes to
// the system's handler (the manual's links to outside pages).
GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction* action, gpointer data) {
    auto* impl = static_cast<App::Impl*>(data);
    const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    std::string target = uri ? uri : "";
    const bool handed = impl->page_is_ours() && assets::open_url_admitted(target);
    if (handed) impl->launch_url(target, impl->on_link_launched(target));
#ifdef QV_WINDOW_TEST
    window_test::on_navigation_decided(
        target, true, webkit_navigation_action_is_user_gesture(action), false, handed);
#endif
    return nullptr;
}

void on_web_process_terminated(WebKitWebView* view, WebKitWebProcessTerminationReason reason,
                               gpointer) {
    fmt::print(stderr, "[qv-bravon] il processo della pagina si e' chiuso ({}): la ricarico\n",
               reason == WEBKIT_WEB_PROCESS_CRASHED ? "arresto anomalo" : "memoria esaurita");
    webkit_web_view_reload(view);
}

// A page that cannot be loaded shows the view's error page; the reason goes to the log.
gboolean on_load_failed(WebKitWebView*, WebKitLoadEvent, gchar* uri, GError* error, gpointer) {
    fmt::print(stderr, "[qv-bravon] pagina {} non caricata: {}\n", uri ? uri : "",
               error ? error->message : "errore");
    return FALSE;
}

void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
    [[maybe_unused]] auto* impl = static_cast<App::Impl*>(data);
    if (event != WEBKIT_LOAD_FINISHED) return;
#ifdef QV_WINDOW_TEST
    window_test::on_load_finished(*impl);
#endif
}

gboolean on_exit_signal(gpointer data) {
    static_cast<App::Impl*>(data)->begin_exit();
    return G_SOURCE_CONTINUE;
}

gboolean on_delete(GtkWidget*, GdkEvent*, gpointer data) {
    static_cast<App::Impl*>(data)->begin_exit();
    return TRUE;  // the App destroys the window itself
}

// ---- The application's own scheme ---------------------------------------------------------------

void finish_asset(WebKitURISchemeRequest* request, assets::Response response) {
    auto* body = new util::Bytes(std::move(response.body));
    GBytes* bytes = g_bytes_new_with_free_func(
        body->data(), body->size(), [](gpointer p) { delete static_cast<util::Bytes*>(p); }, body);
    gsize size = g_bytes_get_size(bytes);
    GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
    g_bytes_unref(bytes);
    WebKitURISchemeResponse* r = webkit_uri_scheme_response_new(stream, static_cast<gint64>(size));
    g_object_unref(stream);
    webkit_uri_scheme_response_set_status(r, static_cast<guint>(response.status), nullptr);
    std::string content_type(response.content_type);
    webkit_uri_scheme_response_set_content_type(r, content_type.c_str());
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    soup_message_headers_append(headers, "Content-Type", content_type.c_str());
    if (response.csp) {
        soup_message_headers_append(headers, "Content-Security-Policy", response.csp->c_str());
    }
    webkit_uri_scheme_response_set_http_headers(r, headers);
    webkit_uri_scheme_request_finish_with_response(request, r);
    g_object_unref(r);
}

// A backup file the core wrote (commands/backup.hpp), served from its deposit's file on a
// descriptor of its own (the deposit may be dropped meanwhile).
void finish_deposito(WebKitURISchemeRequest* request, App::Impl* impl, const std::string& nome) {
    auto aperto = commands::depositi(*impl->self).leggi(nome);
    if (!aperto) {
        assets::Response none;
        none.status = 404;
        none.content_type = "text/plain";
        finish_asset(request, std::move(none));
        return;
    }
    GInputStream* stream = g_unix_input_stream_new(aperto->fd.rilascia(), TRUE);
    WebKitURISchemeResponse* r =
        webkit_uri_scheme_response_new(stream, static_cast<gint64>(aperto->dimensione));
    g_object_unref(stream);
    webkit_uri_scheme_response_set_status(r, 200, nullptr);
    webkit_uri_scheme_response_set_content_type(r, "application/octet-stream");
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    soup_message_headers_append(headers, "Content-Type", "application/octet-stream");
    soup_message_headers_append(headers, "Cache-Control", "no-store");
    webkit_uri_scheme_response_set_http_headers(r, headers);
    webkit_uri_scheme_request_finish_with_response(request, r);
    g_object_unref(r);
}

// A piece of a file the page sends (POST to the deposits' address, its raw bytes as body): the body
// is read on the main loop without waiting, then handed to the deposits (commands::ricevi_pezzo).
struct Ricezione {
    App::Impl* impl;
    WebKitURISchemeRequest* request;
    GInputStream* body;
    std::string path;
    std::optional<std::string> totale;
    std::string dati;
    std::shared_ptr<bool> alive;
};

void finish_json(WebKitURISchemeRequest* request, int status, const commands::Json& value) {
    assets::Response r;
    r.status = status;
    r.content_type = "application/json";
    const std::string text = value.dump();
    r.body.assign(text.begin(), text.end());
    finish_asset(request, std::move(r));
}

void ricezione_finita(Ricezione* r, std::optional<std::string> guasto) {
    if (*r->alive) {
        if (guasto) {
            finish_json(r->request, 400, commands::cmd_error_json({"backup/argomento", *guasto}));
        } else {
            auto fatto = commands::ricevi_pezzo(commands::depositi(*r->impl->self), r->path,
                                                r->totale, r->dati);
            if (fatto)
                finish_json(r->request, 200, commands::Json{{"file", *fatto}});
            else
                finish_json(r->request, fatto.error().stato,
                            commands::cmd_error_json(fatto.error().errore));
        }
    }
    g_object_unref(r->body);
    g_object_unref(r->request);
    delete r;
}

void leggi_ancora(Ricezione* r);

void on_pezzo_letto(GObject* source, GAsyncResult* result, gpointer data) {
    auto* r = static_cast<Ricezione*>(data);
    GError* error = nullptr;
    GBytes* bytes = g_input_stream_read_bytes_finish(G_INPUT_STREAM(source), result, &error);
    if (bytes == nullptr) {
        std::string testo = error ? error->message : "lettura non riuscita";
        if (error) g_error_free(error);
        ricezione_finita(r, std::move(testo));
        return;
    }
    gsize n = 0;
    const auto* p = static_cast<const char*>(g_bytes_get_data(bytes, &n));
    if (n == 0) {
        g_bytes_unref(bytes);
        ricezione_finita(r, std::nullopt);
        return;
    }
    if (r->dati.size() + n > commands::Depositi::PEZZO_MASSIMO) {
        g_bytes_unref(bytes);
        ricezione_finita(r, std::string("pezzo oltre la misura di un deposito"));
        return;
    }
    r->dati.append(p, n);
    g_bytes_unref(bytes);
    leggi_ancora(r);
}

void leggi_ancora(Ricezione* r) {
    g_input_stream_read_bytes_async(r->body, 1 << 20, G_PRIORITY_DEFAULT, nullptr, on_pezzo_letto,
                                    r);
}

void on_app_scheme(WebKitURISchemeRequest* request, gpointer data) {
    auto* impl = static_cast<App::Impl*>(data);
    const char* uri = webkit_uri_scheme_request_get_uri(request);
    GUri* parsed = g_uri_parse(uri, static_cast<GUriFlags>(G_URI_FLAGS_ENCODED), nullptr);
    const char* host = parsed ? g_uri_get_host(parsed) : nullptr;
    if (parsed == nullptr || host == nullptr || std::string_view(host) != assets::app_host) {
        if (parsed) g_uri_unref(parsed);
        assets::Response none;
        none.status = 404;
        none.content_type = "text/plain";
        finish_asset(request, std::move(none));
        return;
    }
    // The path as written (still percent-encoded); the asset handler decodes it.
    std::string path = g_uri_get_path(parsed);
    std::optional<std::string> totale;
    if (const char* query = g_uri_get_query(parsed)) {
        if (GHashTable* params = g_uri_parse_params(query, -1, "&", G_URI_PARAMS_NONE, nullptr)) {
            if (auto* t = static_cast<const char*>(g_hash_table_lookup(params, "totale")))
                totale = t;
            g_hash_table_unref(params);
        }
    }
    g_uri_unref(parsed);
    const char* method = webkit_uri_scheme_request_get_http_method(request);
    if (method != nullptr && std::string_view(method) == "POST" &&
        (path == commands::DEPOSITO_PATH || commands::deposito_servito(path))) {
        GInputStream* body = webkit_uri_scheme_request_get_http_body(request);
        if (body == nullptr) {
            finish_json(request, 400,
                        commands::cmd_error_json({"backup/argomento", "richiesta senza corpo"}));
            return;
        }
        auto* r = new Ricezione{impl,
                                WEBKIT_URI_SCHEME_REQUEST(g_object_ref(request)),
                                body,
                                path,
                                std::move(totale),
                                {},
                                impl->alive};
        leggi_ancora(r);
        return;
    }
    if (auto nome = commands::deposito_servito(path)) {
        finish_deposito(request, impl, *nome);
        return;
    }
    g_object_ref(request);
    // Decompression waits for nobody on the GTK thread.
    bool queued = impl->workers.blocking.submit([impl, request, path, alive = impl->alive] {
        assets::Response response;
        try {
#ifdef QV_WINDOW_TEST
            if (auto extra = window_test::serve_extra(path)) {
                response = std::move(*extra);
            } else
#endif
                response = assets::serve(impl->config.assets, path);
        } catch (const std::exception&) {
            response = assets::Response{};
            response.status = 500;
            response.content_type = "text/plain";
        }
        post_main([request, alive, response = std::move(response)]() mutable {
            if (*alive) finish_asset(request, std::move(response));
            g_object_unref(request);
        });
    });
    if (!queued) {
        GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_CANCELLED, "chiusura in corso");
        webkit_uri_scheme_request_finish_error(request, error);
        g_error_free(error);
        g_object_unref(request);
    }
}

// Without a session bus in the environment (a display without a desktop session, as under Xvfb),
// GTK's accessibility bridge, WebKit before each of its processes and every child process would
// each find the bus again by running dbus-launch, one after the other on the main thread; the
// bus GLib finds (or starts on the X display) once is given to all of them.
void find_session_bus() {
    if (g_getenv("DBUS_SESSION_BUS_ADDRESS") != nullptr) return;
    gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    if (address != nullptr) g_setenv("DBUS_SESSION_BUS_ADDRESS", address, TRUE);
    g_free(address);
}

// The desktop's languages as BCP 47 tags for the web view ("it_IT.UTF-8" becomes "it-IT"); under
// the C locale navigator.language would be "C", which breaks Intl in some libraries.
std::vector<std::string> preferred_languages() {
    std::vector<std::string> out;
    for (const gchar* const* n = g_get_language_names(); n && *n; ++n) {
        std::string name = *n;
        if (name == "C" || name == "POSIX" || name.find('.') != std::string::npos ||
            name.find('@') != std::string::npos)
            continue;
        for (char& c : name)
            if (c == '_') c = '-';
        if (std::find(out.begin(), out.end(), name) == out.end()) out.push_back(name);
    }
    if (out.empty()) out.push_back("en-US");
    return out;
}

// The page's background colour (the "bg" token of web/src/styles/tokens.ts) in the theme that
// the preference gives; "system" follows the desktop's GTK theme, as the web view's
// prefers-color-scheme does.
GdkRGBA page_background(std::string_view preference) {
    bool light = preference == "light";
    if (preference == "system") {
        gboolean prefer_dark = FALSE;
        gchar* theme_name = nullptr;
        g_object_get(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", &prefer_dark,
                     "gtk-theme-name", &theme_name, nullptr);
        std::string name = theme_name ? theme_name : "";
        g_free(theme_name);
        for (char& c : name) c = static_cast<char>(g_ascii_tolower(c));
        light = !prefer_dark && !name.ends_with("-dark") && !name.ends_with(":dark");
    }
    return light ? GdkRGBA{246 / 255.0, 248 / 255.0, 250 / 255.0, 1.0}
                 : GdkRGBA{9 / 255.0, 13 / 255.0, 18 / 255.0, 1.0};
}

}  // namespace

// ---- Building -----------------------------------------------------------------------------------

struct Builder::Parts {
    std::unique_ptr<commands::State> state = std::make_unique<commands::State>();
    commands::Table table;
    SetupHook setup;
    std::string theme = "dark";
};

Builder::Builder() : parts_(std::make_unique<Parts>()) {}
Builder::~Builder() = default;
Builder::Builder(Builder&&) noexcept = default;
Builder& Builder::operator=(Builder&&) noexcept = default;

commands::State& Builder::state() {
    return *parts_->state;
}

Builder& Builder::invoke_handler(commands::Table table) {
    parts_->table = std::move(table);
    return *this;
}

Builder& Builder::setup(SetupHook hook) {
    parts_->setup = std::move(hook);
    return *this;
}

Builder& Builder::theme(std::string preference) {
    parts_->theme = std::move(preference);
    return *this;
}

std::expected<std::unique_ptr<App>, std::string> Builder::build(assets::ShellConfig config) {
    if (config.windows.empty()) return std::unexpected(std::string("nessuna finestra configurata"));
    const assets::WindowSettings& ws = config.windows.front();

    g_set_prgname(std::string(config.package_name).c_str());
    g_set_application_name(std::string(config.product_name).c_str());
    find_session_bus();
    if (!gtk_init_check(nullptr, nullptr)) {
        return std::unexpected(
            std::string("nessun display grafico disponibile (DISPLAY o WAYLAND_DISPLAY)"));
    }

    auto token = util::random_hex(32);
    if (!token) return std::unexpected(std::string("la sorgente casuale del sistema non risponde"));

    auto impl = std::make_unique<App::Impl>(std::move(config));
    impl->state = std::move(parts_->state);
    parts_->state = std::make_unique<commands::State>();
    impl->table = std::move(parts_->table);
    impl->setup = std::move(parts_->setup);
    impl->theme = std::move(parts_->theme);
    impl->token = std::move(*token);

    // Web context: the application's scheme, secure and CORS-enabled; persistent storage.
    impl->context = webkit_web_context_new();
    if (impl->context == nullptr) return std::unexpected(std::string("contesto web non creato"));
    const std::string scheme(assets::app_scheme);
    webkit_web_context_register_uri_scheme(impl->context, scheme.c_str(), on_app_scheme, impl.get(),
                                           nullptr);
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(impl->context);
    webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme.c_str());
    {
        auto langs = preferred_languages();
        std::vector<const gchar*> ptrs;
        for (auto& l : langs) ptrs.push_back(l.c_str());
        ptrs.push_back(nullptr);
        webkit_web_context_set_preferred_languages(impl->context, ptrs.data());
    }
    handle_downloads(*impl);

    // The page bridge, injected into the application's own pages only.
    impl->content = webkit_user_content_manager_new();
    if (!webkit_user_content_manager_register_script_message_handler_with_reply(
            impl->content, invoke_handler_name, nullptr) ||
        !webkit_user_content_manager_register_script_message_handler_with_reply(
            impl->content, shell_handler_name, nullptr) ||
        !webkit_user_content_manager_register_script_message_handler(impl->content,
                                                                     input_handler_name)) {
        g_object_unref(impl->content);
        g_object_unref(impl->context);
        return std::unexpected(std::string("canale dei messaggi della pagina non registrato"));
    }
    g_signal_connect(
        impl->content,
        (std::string("script-message-with-reply-received::") + invoke_handler_name).c_str(),
        G_CALLBACK(on_invoke_message), impl.get());
    g_signal_connect(
        impl->content,
        (std::string("script-message-with-reply-received::") + shell_handler_name).c_str(),
        G_CALLBACK(on_shell_message), impl.get());
    const std::string allow = std::string(assets::app_origin) + "/*";
    const gchar* allow_list[] = {allow.c_str(), nullptr};
    std::string script = page_bridge_script(impl->token);
    WebKitUserScript* user_script =
        webkit_user_script_new(script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow_list, nullptr);
    webkit_user_content_manager_add_script(impl->content, user_script);
    webkit_user_script_unref(user_script);

    // The web view.
    impl->view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", impl->context,
                                              "user-content-manager", impl->content, nullptr));
    if (impl->view == nullptr) {
        g_object_unref(impl->content);
        g_object_unref(impl->context);
        return std::unexpected(std::string("vista web non creata"));
    }
    g_object_ref_sink(impl->view);
    // Until the page paints, the view and the window show the page's background colour.
    const GdkRGBA background = page_background(impl->theme);
    webkit_web_view_set_background_color(impl->view, &background);
    WebKitSettings* settings = webkit_web_view_get_settings(impl->view);
    webkit_settings_set_enable_javascript(settings, ws.javascript);
    if (ws.devtools) webkit_settings_set_enable_developer_extras(settings, *ws.devtools);
    g_signal_connect(impl->view, "decide-policy", G_CALLBACK(on_decide_policy), impl.get());
    g_signal_connect(impl->view, "create", G_CALLBACK(on_create), impl.get());
    g_signal_connect(impl->view, "web-process-terminated", G_CALLBACK(on_web_process_terminated),
                     impl.get());
    g_signal_connect(impl->view, "load-changed", G_CALLBACK(on_load_changed), impl.get());
    g_signal_connect(impl->view, "load-failed", G_CALLBACK(on_load_failed), impl.get());
    handle_drops(*impl);
    order_input(*impl);
#ifdef QV_WINDOW_TEST
    window_test::on_view_created(*impl);
#endif

    // The window.
    impl->window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    g_object_ref_sink(impl->window);
    GtkWindow* window = GTK_WINDOW(impl->window);
    gtk_window_set_title(window, std::string(ws.title).c_str());
    gtk_window_set_default_size(window, ws.width, ws.height);
    GdkGeometry geometry{};
    geometry.min_width = ws.min_width;
    geometry.min_height = ws.min_height;
    gtk_window_set_geometry_hints(window, nullptr, &geometry, GDK_HINT_MIN_SIZE);
    gtk_window_set_resizable(window, ws.resizable);
    gtk_window_set_decorated(window, ws.decorations);
    gtk_window_set_deletable(window, ws.closable);
    gtk_window_set_accept_focus(window, ws.focusable);
    GdkPixbuf* icon = gdk_pixbuf_new_from_data(
        impl->config.window_icon.data(), GDK_COLORSPACE_RGB, TRUE, 8, assets::window_icon_size,
        assets::window_icon_size, assets::window_icon_size * 4, nullptr, nullptr);
    gtk_window_set_icon(window, icon);
    g_object_unref(icon);
    {
        GtkCssProvider* css = gtk_css_provider_new();
        const std::string rule = fmt::format(
            "window {{ background-color: rgb({}, {}, {}); }}", std::lround(background.red * 255),
            std::lround(background.green * 255), std::lround(background.blue * 255));
        if (gtk_css_provider_load_from_data(css, rule.c_str(), -1, nullptr)) {
            gtk_style_context_add_provider(gtk_widget_get_style_context(impl->window),
                                           GTK_STYLE_PROVIDER(css),
                                           GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
        }
        g_object_unref(css);
    }
    gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(impl->view));
    g_signal_connect(impl->window, "delete-event", G_CALLBACK(on_delete), impl.get());

    auto app = std::unique_ptr<App>(new App(std::move(impl)));
    return app;
}

// ---- The running application --------------------------------------------------------------------

App::App(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {
    impl_->self = this;
    impl_->dispatcher = std::make_unique<commands::Dispatcher>(impl_->table, *this, impl_->workers);
}

App::~App() {
    // Commands and file reads still running finish first (a started data call runs to its end);
    // their answers find the page gone.
    impl_->workers.shutdown();
    *impl_->alive = false;
    if (impl_->window) {
        gtk_widget_destroy(impl_->window);
        g_object_unref(impl_->window);
    }
    if (impl_->view) g_object_unref(impl_->view);
    if (impl_->content) g_object_unref(impl_->content);
    if (impl_->context) g_object_unref(impl_->context);
}

void App::run(RunEventCallback on_event) {
    Impl& impl = *impl_;
    impl.on_event = std::move(on_event);
    const auto& ws = impl.config.windows.front();
    const std::string start = std::string(assets::app_origin) + "/" + std::string(ws.content);
    webkit_web_view_load_uri(impl.view, start.c_str());
    if (ws.visible) {
        gtk_widget_show_all(impl.window);
        if (ws.focused) gtk_window_present(GTK_WINDOW(impl.window));
    }
    // Asked to exit by the session (SIGTERM) or from a terminal (SIGINT): the same exit event as
    // closing the window.
    guint sigterm = g_unix_signal_add(SIGTERM, on_exit_signal, impl_.get());
    guint sigint = g_unix_signal_add(SIGINT, on_exit_signal, impl_.get());
    post_main([this] {
        if (impl_->setup) impl_->setup(*this);
        if (impl_->on_event && !impl_->exiting) impl_->on_event(*this, RunEvent::ready);
    });
    gtk_main();
    g_source_remove(sigterm);
    g_source_remove(sigint);
}

void App::Impl::begin_exit() {
    if (exiting) return;
    exiting = true;
    if (on_event) on_event(*self, RunEvent::exit);
    gtk_widget_hide(window);
    gtk_main_quit();
}

void App::exit() {
    post_main([alive = impl_->alive, impl = impl_.get()] {
        if (*alive) impl->begin_exit();
    });
}

void App::present() {
    post_main([alive = impl_->alive, impl = impl_.get()] {
        if (!*alive || impl->exiting) return;
        gtk_window_deiconify(GTK_WINDOW(impl->window));
        gtk_window_present(GTK_WINDOW(impl->window));
#ifdef QV_WINDOW_TEST
        window_test::on_presented();
#endif
    });
}

void App::restart() {
    impl_->restart_requested = true;
    exit();
}

bool App::restart_requested() const {
    return impl_->restart_requested;
}

commands::State& App::state() {
    return *impl_->state;
}

const commands::Dispatcher* App::dispatcher() const {
    return impl_->dispatcher.get();
}

void App::emit(std::string_view event, const commands::Json& payload) {
    std::string name(event);
    std::string text = payload.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    post_main([impl = impl_.get(), alive = impl_->alive, name = std::move(name),
               text = std::move(text)]() mutable {
        // Only a page of the application's own origin ever receives events.
        if (!*alive || !impl->page_is_ours() || !g_utf8_validate(name.c_str(), -1, nullptr)) return;
        // The payload's text goes to GLib in a block taken here, checked, and then to the web
        // engine: one that does not fit is not delivered (both allocators would end the process).
        char* payload =
            engine_can_take(text) ? static_cast<char*>(g_try_malloc(text.size() + 1)) : nullptr;
        if (payload == nullptr) {
            fmt::print(stderr, "[qv-bravon] evento {} non consegnato: memoria esaurita\n", name);
            std::string().swap(text);
            commands::risposta_fuori_tabella(Answer::reject(commands::memoria_esaurita()));
            return;
        }
        std::memcpy(payload, text.c_str(), text.size() + 1);
        std::string().swap(text);
        GVariantBuilder args;
        g_variant_builder_init(&args, G_VARIANT_TYPE("a{sv}"));
        g_variant_builder_add(&args, "{sv}", "event", g_variant_new_string(name.c_str()));
        g_variant_builder_add(&args, "{sv}", "payload", g_variant_new_take_string(payload));
        webkit_web_view_call_async_javascript_function(impl->view, deliver_event_body, -1,
                                                       g_variant_builder_end(&args), nullptr,
                                                       nullptr, nullptr, nullptr, nullptr);
    });
}

void avvisa(const std::string& text, Avviso tipo) {
#ifdef QV_WINDOW_TEST
    (void)text;  // the test reads standard error; a box would wait for a click
    (void)tipo;
#else
    if (!gtk_init_check(nullptr, nullptr)) return;
    GtkWidget* box = gtk_message_dialog_new(
        nullptr, GTK_DIALOG_MODAL, tipo == Avviso::errore ? GTK_MESSAGE_ERROR : GTK_MESSAGE_INFO,
        GTK_BUTTONS_OK, "%s", text.c_str());
    gtk_window_set_title(GTK_WINDOW(box), "quorvi Bravon");
    gtk_dialog_run(GTK_DIALOG(box));
    gtk_widget_destroy(box);
#endif
}

std::string exec_self(const std::string& path, char** argv) {
    ::execv(path.c_str(), argv);
    return std::strerror(errno);
}

}  // namespace shell
