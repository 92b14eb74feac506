// qv-ipc-bridge: the application's core without a window, reachable over HTTP on 127.0.0.1 only,
// so that a browser driven by the end-to-end tests can run the web UI against the real commands.
// A test tool: never part of the application.
//
//   qv-ipc-bridge [--port N] [--test-commands] [--update-key BASE64] [--ingressi-loopback]
//                 [--avvio ID:SECONDS] [--macchina HEX] [--sosta-ripristino FILE]
//                 [--sorveglianza MS] [--versione-principale TEXT] [--pezzo BYTES]
//                 [--sosta-orologio FILE]
//   qv-ipc-bridge --catalogo
//
// N = 0 or absent: a free port. --test-commands adds qv_test_echo {value}, qv_test_fail {code,
// message} and qv_test_emit {event, payload} to the table, for tests of the bridge itself.
// --update-key replaces the updater's public key (base64 of a minisign key file), so that the
// update tests can sign packages with a key of their own; the application has no such option.
// A restart asked by a command (after an update) starts the bridge's program file again with the
// same arguments once the loop has ended.
// --ingressi-loopback makes the entrance server listen on 127.0.0.1 only, for end-to-end tests.
// The workstation tests stand each process for a computer: --avvio makes this process's boot clock
// the start ID at SECONDS now (a process started with another ID is the computer started again),
// --macchina the machine identity a pairing sends, and --sosta-ripristino holds every progress
// event of a restore while FILE exists (having written FILE.in-sosta), so that a test acts while a
// restore runs.
// --sosta-orologio holds the entrance server's thread that has just read the local time (a signed
// request measuring its device's clock) while FILE exists (having written FILE.in-sosta), so that a
// test steps the clock between that reading and the rest of the request.
// --sorveglianza makes the entrance server's watcher pass every MS milliseconds instead of every
// 30 s. Each read of the server settings that answers nothing (a restore running) writes
// "[qv-ipc-bridge] impostazioni degli ingressi non lette" to standard error.
// --versione-principale makes the entrance server name and compare TEXT as its version, so that a
// test stands this process for a main of an older build.
// --pezzo ends each piece of a list read (db_get_all_piece, also one a secondary forwards here)
// once its items reach BYTES instead of 8 MiB, so that a test of many pieces moves kilobytes.
// --catalogo prints the command catalogue and the argument records of the crm sub-commands as
// one JSON object and ends (the malformed-argument sweep builds its table from it):
//   {"comandi": [{"nome", "runs": "pool"|"task", "argomenti": [{"nome", "tipo"}]}],
//    "crm": [{"cmd", "record", "scrive": bool,
//             "campi": [{"nome", "presenza": "required"|"defaulted"|"optional"|"nullable",
//                        "tipo"}]}]}
//   with "tipo" one of stringa, chiave, qualsiasi, chiavi, operazioni, booleano, intero for a
//   command, and i64, "a string", "a boolean", any, "a sequence", "a record" for a crm field.
//
// The first line on standard output is the port number alone; diagnostics go to standard error.
//
//   POST /invoke   {"cmd": name, "args": {...}} with Content-Type application/json
//                  -> 200 {"ok": result} or {"error": rejection}, the rejection being the
//                     {code, message} object or the plain string, exactly as the page gets it
//   GET  /events   server-sent events, one "data:" line {"event": name, "payload": value} each
//   GET  /qv-deposito/NAME  the bytes of a backup file the core wrote (commands/backup.hpp), as
//                  the window's own scheme serves them; 404 for an unknown one
//   POST /qv-deposito/?totale=N, /qv-deposito/NAME  a piece of a file the page sends, its raw
//                  bytes as body (commands::ricevi_pezzo) -> 200 {"file": name} or the refusal
//   GET  <other>   the embedded web UI, served by the same handler as the window
//
// Requests must name this server in Host (127.0.0.1:PORT or localhost:PORT) and, when they carry
// an Origin, come from it: a web page of another origin in the user's browser cannot use it.
//
// Every answer closes its connection once written ("Connection: close"): libsoup 3.2 never notices
// that a client closed a connection kept open between requests, and kept one descriptor for each
// (3,000 calls on new connections left 3,014 open, and at the process's limit the bridge stopped
// answering). The events' stream ends as soon as its client closes it, not at the next event.

#include <fmt/format.h>
#include <glib-unix.h>
#include <libsoup/soup.h>

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <list>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <thread>

#include "aggiornamenti/aggiornamenti.hpp"
#include "assets/embedded.hpp"
#include "assets/serve.hpp"
#include "commands/backup.hpp"
#include "commands/catalogo.hpp"
#include "commands/db.hpp"
#include "commands/ingressi.hpp"
#include "commands/ipc.hpp"
#include "commands/pagina.hpp"
#include "commands/postazione.hpp"
#include "commands/table.hpp"
#include "crm/arg_records.hpp"
#include "crm/dispatch.hpp"
#include "ingressi/postazioni.hpp"
#include "platform/istanza.hpp"
#include "platform/platform.hpp"
#include "postazioni/chiamata.hpp"
#include "postazioni/modo.hpp"
#include "util/avvio.hpp"
#include "util/memoria.hpp"

namespace {

using commands::Answer;
using commands::Json;

// Runs `fn` on the main loop's thread, later. Any thread.
void post_main(std::move_only_function<void()> fn) {
    using Fn = std::move_only_function<void()>;
    GSource* source = g_idle_source_new();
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

// A request whose answer comes later; `finished` is set when the connection has gone.
struct Held {
    SoupServerMessage* msg;
    bool finished = false;
    GSource* watch = nullptr;  // an events' stream: its client's end of the connection
};

Held* hold(SoupServerMessage* msg) {
    auto* held = new Held{SOUP_SERVER_MESSAGE(g_object_ref(msg))};
    g_signal_connect(msg, "finished", G_CALLBACK(+[](SoupServerMessage*, gpointer p) {
                         static_cast<Held*>(p)->finished = true;
                     }),
                     held);
    soup_server_message_pause(msg);
    return held;
}

void let_go(Held* held) {
    if (held->watch != nullptr) {
        g_source_destroy(held->watch);
        g_source_unref(held->watch);
    }
    g_signal_handlers_disconnect_by_data(held->msg, held);
    g_object_unref(held->msg);
    delete held;
}

// An answer after which the connection closes.
void closing(SoupServerMessage* msg) {
    soup_message_headers_replace(soup_server_message_get_response_headers(msg), "Connection",
                                 "close");
}

void respond(SoupServerMessage* msg, guint status, const char* type, const std::string& body) {
    soup_server_message_set_status(msg, status, nullptr);
    SoupMessageHeaders* h = soup_server_message_get_response_headers(msg);
    soup_message_headers_replace(h, "Cache-Control", "no-store");
    soup_message_headers_replace(h, "X-Content-Type-Options", "nosniff");
    soup_server_message_set_response(msg, type, SOUP_MEMORY_COPY, body.data(), body.size());
}

// A command's answer, its text handed over to the server as it is: a copy through GLib's allocator
// (SOUP_MEMORY_COPY) is a second allocation of the whole answer, and GLib's allocator ends the
// process when one does not fit, after the text itself had fitted.
void respond_answer(SoupServerMessage* msg, std::string body) {
    soup_server_message_set_status(msg, SOUP_STATUS_OK, nullptr);
    SoupMessageHeaders* h = soup_server_message_get_response_headers(msg);
    soup_message_headers_replace(h, "Cache-Control", "no-store");
    soup_message_headers_replace(h, "X-Content-Type-Options", "nosniff");
    soup_message_headers_replace(h, "Content-Type", "application/json");
    auto* text = new std::string(std::move(body));
    GBytes* bytes = g_bytes_new_with_free_func(
        text->data(), text->size(), [](gpointer p) { delete static_cast<std::string*>(p); }, text);
    SoupMessageBody* out = soup_server_message_get_response_body(msg);
    soup_message_body_truncate(out);
    soup_message_body_append_bytes(out, bytes);
    g_bytes_unref(bytes);
}

// The body of an /invoke request, gathered as it arrives in memory whose allocation is checked:
// flattening the body would take a second copy of it from GLib's allocator, which ends the process
// when memory runs out. When it does not fit, the call is refused for memory.
struct Corpo {
    std::string testo;
    bool esaurita = false;

    void aggiungi(const char* dati, std::size_t n) {
        if (esaurita) return;
        try {
            testo.append(dati, n);
        } catch (const std::bad_alloc&) {
            esaurita = true;
            std::string().swap(testo);
        }
    }
};

class Bridge : public commands::AppHandle {
  public:
    Bridge(commands::Table table, assets::AssetTable assets,
           std::optional<std::string> sosta_ripristino = std::nullopt)
        : table_(std::move(table)),
          assets_(std::move(assets)),
          sosta_ripristino_(std::move(sosta_ripristino)) {}

    ~Bridge() override {
        workers_.shutdown();
        for (Held* h : events_) let_go(h);
    }

    // ---- commands::AppHandle
    void emit(std::string_view event, const Json& payload) override {
        if (sosta_ripristino_ && event == "backup-avanzamento" && payload.is_object() &&
            payload.value("fase", "") == "ripristino")
            sosta(*sosta_ripristino_);
        Json line{{"event", std::string(event)}, {"payload", payload}};
        std::string chunk =
            "data: " + line.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n\n";
        post_main([this, chunk = std::move(chunk)] { broadcast(chunk); });
    }
    void restart() override {
        fmt::print(stderr, "[qv-ipc-bridge] riavvio chiesto\n");
        restart_ = true;
        post_main([this] { quit(); });
    }
    commands::State& state() override { return state_; }
    const commands::Dispatcher* dispatcher() const override { return &dispatcher_; }

    // ---- serving
    bool listen(guint port, std::string& failure) {
        server_ = soup_server_new("server-header", "qv-ipc-bridge", nullptr);
        soup_server_add_early_handler(server_, "/invoke", on_invoke_headers, this, nullptr);
        soup_server_add_handler(server_, "/invoke", on_invoke, this, nullptr);
        soup_server_add_handler(server_, "/events", on_events, this, nullptr);
        soup_server_add_handler(server_, "/qv-deposito", on_deposito, this, nullptr);
        soup_server_add_handler(server_, nullptr, on_asset, this, nullptr);
        GError* error = nullptr;
        if (!soup_server_listen_local(server_, port, SOUP_SERVER_LISTEN_IPV4_ONLY, &error)) {
            failure = error ? error->message : "ascolto non riuscito";
            if (error) g_error_free(error);
            return false;
        }
        GSList* uris = soup_server_get_uris(server_);
        port_ = uris ? g_uri_get_port(static_cast<GUri*>(uris->data)) : 0;
        g_slist_free_full(uris, reinterpret_cast<GDestroyNotify>(g_uri_unref));
        return port_ > 0;
    }
    int port() const { return port_; }
    bool restart_requested() const { return restart_; }

    void run() {
        loop_ = g_main_loop_new(nullptr, FALSE);
        g_unix_signal_add(SIGINT, on_signal, this);
        g_unix_signal_add(SIGTERM, on_signal, this);
        g_main_loop_run(loop_);
        // The exit event: nothing runs in the background yet that would need stopping.
        soup_server_disconnect(server_);
        g_object_unref(server_);
        server_ = nullptr;
        g_main_loop_unref(loop_);
        loop_ = nullptr;
    }
    void quit() {
        if (loop_) g_main_loop_quit(loop_);
    }

  private:
    // Holds the calling thread (a restore's) while `file` exists, at most a minute, having
    // written `file`.in-sosta.
    static void sosta(const std::string& file) {
        std::error_code ec;
        if (!std::filesystem::exists(file, ec)) return;
        std::ofstream(file + ".in-sosta") << "1\n";
        const auto fine = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (std::filesystem::exists(file, ec) && std::chrono::steady_clock::now() < fine)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }

    static gboolean on_signal(gpointer self) {
        static_cast<Bridge*>(self)->quit();
        return G_SOURCE_CONTINUE;
    }

    // Only requests that name this server, from no page or from its own pages.
    bool allowed(SoupServerMessage* msg) {
        closing(msg);
        SoupMessageHeaders* h = soup_server_message_get_request_headers(msg);
        const char* host = soup_message_headers_get_one(h, "Host");
        const char* origin = soup_message_headers_get_one(h, "Origin");
        const std::string a = fmt::format("127.0.0.1:{}", port_);
        const std::string b = fmt::format("localhost:{}", port_);
        bool host_ok = host && (host == a || host == b);
        bool origin_ok = !origin || origin == "http://" + a || origin == "http://" + b;
        if (!host_ok || !origin_ok) {
            respond(msg, SOUP_STATUS_FORBIDDEN, "text/plain", "richiesta rifiutata\n");
            return false;
        }
        return true;
    }

    // Before the body: it is gathered into the message's Corpo, not into the message.
    static void on_invoke_headers(SoupServer*, SoupServerMessage* msg, const char*, GHashTable*,
                                  gpointer) {
        // Without one (memory ran out), the call is refused for memory once the body is in.
        auto* corpo = new (std::nothrow) Corpo;
        if (corpo == nullptr) return;
        g_object_set_data_full(G_OBJECT(msg), "qv-corpo", corpo,
                               [](gpointer p) { delete static_cast<Corpo*>(p); });
        const goffset dichiarata =
            soup_message_headers_get_content_length(soup_server_message_get_request_headers(msg));
        try {
            if (dichiarata > 0) corpo->testo.reserve(static_cast<std::size_t>(dichiarata));
        } catch (const std::exception&) {
            corpo->esaurita = true;
        }
        soup_message_body_set_accumulate(soup_server_message_get_request_body(msg), FALSE);
        g_signal_connect(
            msg, "got-chunk", G_CALLBACK(+[](SoupServerMessage*, GBytes* chunk, gpointer p) {
                gsize n = 0;
                const auto* dati = static_cast<const char*>(g_bytes_get_data(chunk, &n));
                static_cast<Corpo*>(p)->aggiungi(dati, n);
            }),
            corpo);
    }

    // Memory that runs out before the call is handed to the dispatcher refuses the call; nothing
    // may escape into libsoup, which cannot unwind.
    static void on_invoke(SoupServer* server, SoupServerMessage* msg, const char* path,
                          GHashTable* query, gpointer data) {
        try {
            invoke(server, msg, path, query, data);
        } catch (const std::bad_alloc&) {
            respond(msg, SOUP_STATUS_OK, "application/json", refused_for_memory());
        }
    }

    static std::string refused_for_memory() {
        const Answer refused = Answer::reject(commands::memoria_esaurita());
        commands::risposta_fuori_tabella(refused);
        return refused.envelope_text();
    }

    static void invoke(SoupServer*, SoupServerMessage* msg, const char*, GHashTable*,
                       gpointer data) {
        auto* self = static_cast<Bridge*>(data);
        if (!self->allowed(msg)) return;
        if (std::string_view(soup_server_message_get_method(msg)) != "POST") {
            soup_message_headers_replace(soup_server_message_get_response_headers(msg), "Allow",
                                         "POST");
            respond(msg, SOUP_STATUS_METHOD_NOT_ALLOWED, "text/plain", "solo POST\n");
            return;
        }
        const char* type = soup_message_headers_get_content_type(
            soup_server_message_get_request_headers(msg), nullptr);
        if (type == nullptr || std::string_view(type) != "application/json") {
            respond(msg, SOUP_STATUS_UNSUPPORTED_MEDIA_TYPE, "text/plain",
                    "serve Content-Type: application/json\n");
            return;
        }
        auto* corpo = static_cast<Corpo*>(g_object_get_data(G_OBJECT(msg), "qv-corpo"));
        if (corpo == nullptr || corpo->esaurita) {
            respond_answer(msg, refused_for_memory());
            return;
        }
        // Read as the window reads the page's messages, within the command layer's bound.
        auto call = commands::pagina::leggi_invocazione(corpo->testo);
        // The text is read: it goes now, not once the answer has been sent (the window's
        // message goes as it is read too), so that a large call's memory is free when it ends.
        std::string().swap(corpo->testo);
        if (!call && call.error().is_object()) {
            const Answer refused = Answer::reject(std::move(call.error()));
            respond_answer(msg, refused.envelope_text());
            commands::risposta_fuori_tabella(refused);
            return;
        }
        if (!call) {
            respond(msg, SOUP_STATUS_BAD_REQUEST, "text/plain",
                    "corpo atteso: {\"cmd\": nome, \"args\": {...}}\n");
            return;
        }
        Held* held = hold(msg);
        try {
            self->dispatcher_.invoke(std::move(call->cmd), std::move(call->args),
                                     [held](Answer answer) {
                                         std::string text = answer.envelope_text();
                                         post_main([held, text = std::move(text)]() mutable {
                                             if (!held->finished) {
                                                 respond_answer(held->msg, std::move(text));
                                                 soup_server_message_unpause(held->msg);
                                             }
                                             let_go(held);
                                         });
                                     });
        } catch (const std::bad_alloc&) {
            // The dispatcher took nothing (it never answers a call it throws for).
            respond(held->msg, SOUP_STATUS_OK, "application/json", refused_for_memory());
            soup_server_message_unpause(held->msg);
            let_go(held);
        }
    }

    // A backup file from the deposits, served from its file.
    static void on_deposito(SoupServer*, SoupServerMessage* msg, const char* path,
                            GHashTable* query, gpointer data) {
        auto* self = static_cast<Bridge*>(data);
        if (!self->allowed(msg)) return;
        const std::string_view method = soup_server_message_get_method(msg);
        if (method == "POST") {
            SoupMessageBody* body = soup_server_message_get_request_body(msg);
            GBytes* bytes = soup_message_body_flatten(body);
            gsize size = 0;
            const char* dati = static_cast<const char*>(g_bytes_get_data(bytes, &size));
            const char* totale =
                query ? static_cast<const char*>(g_hash_table_lookup(query, "totale")) : nullptr;
            auto r = commands::ricevi_pezzo(
                commands::depositi(*self), path ? path : "",
                totale ? std::optional<std::string_view>(totale) : std::nullopt,
                std::string_view(dati ? dati : "", size));
            g_bytes_unref(bytes);
            if (r)
                respond(msg, SOUP_STATUS_OK, "application/json", Json{{"file", *r}}.dump());
            else
                respond(msg, static_cast<guint>(r.error().stato), "application/json",
                        commands::cmd_error_json(r.error().errore).dump());
            return;
        }
        if (method != "GET") {
            respond(msg, SOUP_STATUS_METHOD_NOT_ALLOWED, "text/plain", "solo GET e POST\n");
            return;
        }
        auto nome = commands::deposito_servito(path ? path : "");
        auto aperto = nome ? commands::depositi(*self).leggi(*nome) : std::nullopt;
        if (!aperto) {
            respond(msg, SOUP_STATUS_NOT_FOUND, "text/plain", "deposito sconosciuto\n");
            return;
        }
        soup_server_message_set_status(msg, SOUP_STATUS_OK, nullptr);
        SoupMessageHeaders* h = soup_server_message_get_response_headers(msg);
        soup_message_headers_replace(h, "Content-Type", "application/octet-stream");
        soup_message_headers_replace(h, "Cache-Control", "no-store");
        if (aperto->dimensione == 0) return;
        // The file mapped, not copied: its pages are the system's file cache.
        GMappedFile* mappa = g_mapped_file_new_from_fd(aperto->fd.fd(), FALSE, nullptr);
        if (mappa == nullptr) {
            respond(msg, SOUP_STATUS_INTERNAL_SERVER_ERROR, "text/plain", "deposito illeggibile\n");
            return;
        }
        GBytes* bytes = g_mapped_file_get_bytes(mappa);
        g_mapped_file_unref(mappa);
        soup_message_body_append_bytes(soup_server_message_get_response_body(msg), bytes);
        g_bytes_unref(bytes);
    }

    static void on_events(SoupServer*, SoupServerMessage* msg, const char*, GHashTable*,
                          gpointer data) {
        auto* self = static_cast<Bridge*>(data);
        if (!self->allowed(msg)) return;
        if (std::string_view(soup_server_message_get_method(msg)) != "GET") {
            respond(msg, SOUP_STATUS_METHOD_NOT_ALLOWED, "text/plain", "solo GET\n");
            return;
        }
        soup_server_message_set_status(msg, SOUP_STATUS_OK, nullptr);
        SoupMessageHeaders* h = soup_server_message_get_response_headers(msg);
        soup_message_headers_replace(h, "Content-Type", "text/event-stream");
        soup_message_headers_replace(h, "Cache-Control", "no-store");
        soup_message_headers_set_encoding(h, SOUP_ENCODING_CHUNKED);
        const char hello[] = ": qv-ipc-bridge\n\n";
        soup_message_body_append(soup_server_message_get_response_body(msg), SOUP_MEMORY_COPY,
                                 hello, sizeof hello - 1);
        Held* held = hold(msg);
        soup_server_message_unpause(msg);
        self->events_.push_back(held);
        // The client closes its end: the stream ends now, its descriptor with it, not at the
        // next event written into it.
        if (GSocket* socket = soup_server_message_get_socket(msg)) {
            held->watch = g_socket_create_source(
                socket, static_cast<GIOCondition>(G_IO_IN | G_IO_HUP | G_IO_ERR), nullptr);
            g_source_set_callback(held->watch, G_SOURCE_FUNC(on_stream_end), self, nullptr);
            g_source_attach(held->watch, nullptr);
        }
    }

    // The events' stream's socket can be read: its client closed it (nothing more to read), or,
    // against the protocol, sent something, which leaves the stream to the next event's write.
    static gboolean on_stream_end(GSocket* socket, GIOCondition, gpointer data) {
        char c = 0;
        const gssize n = ::recv(g_socket_get_fd(socket), &c, 1, MSG_PEEK | MSG_DONTWAIT);
        if (n < 0 && (errno == EAGAIN || errno == EINTR)) return G_SOURCE_CONTINUE;
        static_cast<Bridge*>(data)->end_stream(socket, n == 0 || n < 0);
        return G_SOURCE_REMOVE;
    }

    // The events' stream on `socket` is no longer watched; when its client closed the connection
    // (`closed`) it ends and is let go.
    void end_stream(GSocket* socket, bool closed) {
        for (auto it = events_.begin(); it != events_.end(); ++it) {
            Held* h = *it;
            if (h->watch == nullptr || soup_server_message_get_socket(h->msg) != socket) continue;
            // The source ends with its callback's answer: not destroyed again here.
            g_source_unref(std::exchange(h->watch, nullptr));
            if (!closed || h->finished) return;
            events_.erase(it);
            soup_message_body_complete(soup_server_message_get_response_body(h->msg));
            soup_server_message_unpause(h->msg);
            let_go(h);
            return;
        }
    }

    void broadcast(const std::string& chunk) {
        for (auto it = events_.begin(); it != events_.end();) {
            Held* h = *it;
            if (h->finished) {
                let_go(h);
                it = events_.erase(it);
                continue;
            }
            soup_message_body_append(soup_server_message_get_response_body(h->msg),
                                     SOUP_MEMORY_COPY, chunk.data(), chunk.size());
            soup_server_message_unpause(h->msg);
            ++it;
        }
    }

    static void on_asset(SoupServer*, SoupServerMessage* msg, const char*, GHashTable*,
                         gpointer data) {
        auto* self = static_cast<Bridge*>(data);
        if (!self->allowed(msg)) return;
        std::string_view method = soup_server_message_get_method(msg);
        if (method != "GET" && method != "HEAD") {
            respond(msg, SOUP_STATUS_METHOD_NOT_ALLOWED, "text/plain", "solo GET\n");
            return;
        }
        // The path as written (percent-encoded); the asset handler decodes it. The table is
        // small to decompress per request in a test tool, so it happens here.
        std::string path = g_uri_get_path(soup_server_message_get_uri(msg));
        assets::Response r = assets::serve(self->assets_, path);
        soup_server_message_set_status(msg, static_cast<guint>(r.status), nullptr);
        SoupMessageHeaders* h = soup_server_message_get_response_headers(msg);
        if (r.csp) soup_message_headers_replace(h, "Content-Security-Policy", r.csp->c_str());
        soup_message_headers_replace(h, "Cache-Control", "no-store");
        std::string type(r.content_type);
        soup_server_message_set_response(msg, type.c_str(), SOUP_MEMORY_COPY,
                                         reinterpret_cast<const char*>(r.body.data()),
                                         r.body.size());
    }

    commands::State state_;
    commands::Table table_;
    assets::AssetTable assets_;
    commands::Workers workers_;
    commands::Dispatcher dispatcher_{table_, *this, workers_};
    SoupServer* server_ = nullptr;
    GMainLoop* loop_ = nullptr;
    int port_ = 0;
    std::atomic<bool> restart_{false};
    std::list<Held*> events_;
    std::optional<std::string> sosta_ripristino_;
};

struct Options {
    guint port = 0;
    bool test_commands = false;
    std::optional<std::string> update_key;
    bool catalogo = false;
    bool ingressi_loopback = false;  // tests only: the entrance server listens on 127.0.0.1
    std::optional<std::pair<std::string, std::int64_t>> avvio;  // tests only
    std::optional<std::string> macchina;                        // tests only
    std::optional<std::string> sosta_ripristino;                // tests only
    std::optional<std::chrono::milliseconds> sorveglianza;      // tests only
    std::optional<std::string> versione_principale;             // tests only
    std::optional<std::size_t> pezzo;                           // tests only
    std::optional<std::string> sosta_orologio;                  // tests only
};

std::optional<Options> parse_options(int argc, char** argv) {
    Options o;
    for (int i = 1; i < argc; ++i) {
        std::string_view a = argv[i];
        if (a == "--test-commands") {
            o.test_commands = true;
        } else if (a == "--update-key" && i + 1 < argc) {
            o.update_key = argv[++i];
        } else if (a == "--catalogo") {
            o.catalogo = true;
        } else if (a == "--ingressi-loopback") {
            o.ingressi_loopback = true;
        } else if (a == "--avvio" && i + 1 < argc) {
            std::string_view v = argv[++i];
            const auto due = v.rfind(':');
            std::int64_t secondi = 0;
            if (due == std::string_view::npos || due == 0) return std::nullopt;
            auto [end, ec] = std::from_chars(v.data() + due + 1, v.data() + v.size(), secondi);
            if (ec != std::errc() || end != v.data() + v.size()) return std::nullopt;
            o.avvio = std::pair{std::string(v.substr(0, due)), secondi};
        } else if (a == "--macchina" && i + 1 < argc) {
            o.macchina = argv[++i];
        } else if (a == "--sosta-ripristino" && i + 1 < argc) {
            o.sosta_ripristino = argv[++i];
        } else if (a == "--sosta-orologio" && i + 1 < argc) {
            o.sosta_orologio = argv[++i];
        } else if (a == "--sorveglianza" && i + 1 < argc) {
            std::string_view v = argv[++i];
            unsigned ms = 0;
            auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), ms);
            if (ec != std::errc() || end != v.data() + v.size() || ms == 0) return std::nullopt;
            o.sorveglianza = std::chrono::milliseconds(ms);
        } else if (a == "--versione-principale" && i + 1 < argc) {
            o.versione_principale = argv[++i];
        } else if (a == "--pezzo" && i + 1 < argc) {
            std::string_view v = argv[++i];
            std::size_t byte = 0;
            auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), byte);
            if (ec != std::errc() || end != v.data() + v.size() || byte == 0) return std::nullopt;
            o.pezzo = byte;
        } else if (a == "--port" && i + 1 < argc) {
            std::string_view v = argv[++i];
            unsigned value = 0;
            auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), value);
            if (ec != std::errc() || end != v.data() + v.size() || value > 65535)
                return std::nullopt;
            o.port = value;
        } else {
            return std::nullopt;
        }
    }
    return o;
}

std::string_view tipo_name(commands::Tipo t) {
    using commands::Tipo;
    switch (t) {
        case Tipo::stringa:
            return "stringa";
        case Tipo::chiave:
            return "chiave";
        case Tipo::qualsiasi:
            return "qualsiasi";
        case Tipo::chiavi:
            return "chiavi";
        case Tipo::operazioni:
            return "operazioni";
        case Tipo::booleano:
            return "booleano";
        case Tipo::intero:
            return "intero";
        case Tipo::vista:
            return "vista";
        case Tipo::dopo:
            return "dopo";
    }
    return "?";
}

std::string_view presence_name(crm::json_read::Presence p) {
    using crm::json_read::Presence;
    switch (p) {
        case Presence::Required:
            return "required";
        case Presence::Defaulted:
            return "defaulted";
        case Presence::Optional:
            return "optional";
        case Presence::Nullable:
            return "nullable";
    }
    return "?";
}

// The catalogue of the commands that the table holds, and the crm argument records.
Json catalogo(const commands::Table& table) {
    Json comandi = Json::array();
    for (const auto& v : commands::CATALOGO) {
        if (table.find(v.nome) == nullptr) continue;
        Json argomenti = Json::array();
        for (const auto& a : v.argomenti())
            argomenti.push_back({{"nome", a.nome}, {"tipo", tipo_name(a.tipo)}});
        comandi.push_back({{"nome", v.nome},
                           {"runs", v.runs == commands::Runs::pool ? "pool" : "task"},
                           {"argomenti", std::move(argomenti)}});
    }
    Json crm = Json::array();
    for (const auto& r : crm::dispatch::argument_records()) {
        Json campi = Json::array();
        for (const auto& f : r.fields)
            campi.push_back(
                {{"nome", f.key}, {"presenza", presence_name(f.presence)}, {"tipo", f.kind}});
        const bool scrive = std::ranges::find(crm::dispatch::WRITE_COMMANDS, r.cmd) !=
                            crm::dispatch::WRITE_COMMANDS.end();
        crm.push_back({{"cmd", r.cmd},
                       {"record", r.record},
                       {"scrive", scrive},
                       {"campi", std::move(campi)}});
    }
    return {{"comandi", std::move(comandi)}, {"crm", std::move(crm)}};
}

// The system clock, whose local reading holds the reading thread while `file` exists (at most a
// minute, having written `file`.in-sosta).
class OrologioInSosta final : public ingressi::guardie::Orologio {
  public:
    explicit OrologioInSosta(std::string file) : file_(std::move(file)) {}
    std::int64_t unix() const override { return sistema_.unix(); }
    std::chrono::local_seconds locale() const override {
        const auto letta = sistema_.locale();
        std::error_code ec;
        if (std::filesystem::exists(file_, ec)) {
            std::ofstream(file_ + ".in-sosta") << "1\n";
            const auto fine = std::chrono::steady_clock::now() + std::chrono::seconds(60);
            while (std::filesystem::exists(file_, ec) && std::chrono::steady_clock::now() < fine)
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return letta;
    }
    util::Avvio avvio() const override { return sistema_.avvio(); }

  private:
    std::string file_;
    ingressi::guardie::OrologioDiSistema sistema_;
};

void add_test_commands(commands::Table& t) {
    using commands::AppHandle;
    using commands::CmdError;
    using commands::Runs;
    t.add("qv_test_echo", Runs::task, {"value"},
          [](AppHandle&, Json value) -> std::expected<Json, CmdError> { return value; });
    t.add("qv_test_fail", Runs::pool, {"code", "message"},
          [](AppHandle&, std::string code, std::string message) -> std::expected<void, CmdError> {
              return std::unexpected(CmdError{std::move(code), std::move(message)});
          });
    t.add("qv_test_emit", Runs::pool, {"event", "payload"},
          [](AppHandle& app, std::string event, Json payload) -> std::expected<void, CmdError> {
              app.emit(event, payload);
              return {};
          });
}

}  // namespace

int main(int argc, char** argv) {
    commands::regola_memoria(commands::ARENE_MAX);  // as the application's start does
    auto options = parse_options(argc, argv);
    if (!options) {
        fmt::print(stderr,
                   "uso: qv-ipc-bridge [--port N] [--test-commands] [--update-key BASE64] "
                   "[--ingressi-loopback] [--avvio ID:SECONDI] [--macchina HEX] "
                   "[--sosta-ripristino FILE] [--sorveglianza MS] [--versione-principale TESTO] "
                   "[--pezzo BYTE] [--sosta-orologio FILE] | --catalogo\n");
        return 2;
    }
    if (options->catalogo) {
        std::printf("%s\n", catalogo(commands::ipc_table()).dump().c_str());
        return 0;
    }

    const std::string programma = aggiornamenti::destinazione().value_or("/proc/self/exe");

    // The same start-up as the application, without the window: data directory, application
    // handle, mode from postazione.json, database slot.
    if (options->avvio) util::avvio_di_prova(options->avvio->first, options->avvio->second);
    if (options->macchina) commands::macchina_di_prova(*options->macchina);
    // One core per data folder, as the application: a second one (a window or another bridge on
    // the folder) opens nothing and ends, bringing no window forward. The bridge has no window of
    // its own: it does not listen, so a window started on its folder says that the program runs.
    std::unique_ptr<platform::Istanza> istanza;
    if (auto dir = platform::data_dir()) {
        auto presa = platform::prendi_istanza(*dir, 2000, false);
        if (presa.avvio != platform::Avvio::presa) {
            fmt::print(stderr, "[qv-ipc-bridge] {}\n",
                       presa.avvio == platform::Avvio::negata ? presa.motivo
                                                              : platform::gia_in_esecuzione(*dir));
            return 1;
        }
        if (!presa.avviso.empty()) fmt::print(stderr, "[qv-ipc-bridge] {}\n", presa.avviso);
        istanza = std::move(presa.istanza);
    }
    auto slot = std::make_shared<commands::AppSlot>();
    auto [modo, db] = commands::avvio_dati(platform::data_dir(), platform::db_path(), slot);

    commands::Table table = commands::ipc_table();
    if (options->test_commands) add_test_commands(table);
    auto bridge = std::make_unique<Bridge>(std::move(table), assets::embedded_asset_table(),
                                           options->sosta_ripristino);
    if (options->ingressi_loopback)
        commands::ascolto_di_prova(std::vector<ingressi::Ip>{ingressi::Ip::v4(127, 0, 0, 1)});
    bridge->state().manage(commands::nuovi_depositi(*db));
    bridge->state().manage(std::move(db));
    bridge->state().manage(std::make_shared<aggiornamenti::InAttesa>());
    if (options->sorveglianza) commands::sorveglianza_di_prova(*options->sorveglianza);
    if (options->sosta_orologio)
        commands::orologio_di_prova(std::make_shared<OrologioInSosta>(*options->sosta_orologio));
    if (options->pezzo) postazioni::chiamata::pezzo_di_prova(*options->pezzo);
    if (options->versione_principale)
        ingressi::postazioni::versione_di_prova(*options->versione_principale);
    auto dipendenze = commands::dipendenze_ingressi(slot);
    dipendenze.leggi = [leggi = std::move(dipendenze.leggi)] {
        auto s = leggi();
        if (!s) fmt::print(stderr, "[qv-ipc-bridge] impostazioni degli ingressi non lette\n");
        return s;
    };
    bridge->state().manage(std::make_shared<ingressi::accensione::Stato>(std::move(dipendenze)));
    bridge->state().manage(std::make_shared<postazioni::ModoApp>(std::move(modo)));
    if (options->update_key) {
        aggiornamenti::Impostazioni updater;
        updater.chiave = *options->update_key;
        bridge->state().manage(std::move(updater));
    }
    std::string failure;
    if (!bridge->listen(options->port, failure)) {
        fmt::print(stderr, "[qv-ipc-bridge] porta {} non disponibile: {}\n", options->port,
                   failure);
        return 1;
    }
    std::printf("%d\n", bridge->port());
    std::fflush(stdout);
    fmt::print(stderr, "[qv-ipc-bridge] in ascolto su http://127.0.0.1:{}/\n", bridge->port());

    // The setup hook: the loop is about to run.
    slot->set(bridge.get());
    if (postazioni::locale(bridge->state().get<postazioni::ModoApp>().adesso()))
        commands::ingressi_all_avvio(*bridge);
    bridge->run();
    commands::ingressi_alla_chiusura(*bridge);
    if (bridge->restart_requested()) {
        bridge.reset();  // the database and the workers close before the new start
        if (istanza) istanza->consegna();
        ::execv(programma.c_str(), argv);
        fmt::print(stderr, "[qv-ipc-bridge] riavvio non riuscito: {}\n", std::strerror(errno));
        return 1;
    }
    return 0;
}
