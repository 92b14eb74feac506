#pragma once
// The IPC command table: named commands with typed arguments, run off the GTK thread.
//
// The page calls `invoke(name, args)`; the shell (or the loopback test bridge) hands the name and
// the argument object to Dispatcher::invoke, which answers exactly once through a Reply:
// - a name outside the table: rejected with a plain string ("comando sconosciuto: NAME");
// - an argument missing or of the wrong JSON type: rejected with a plain string naming the
//   command and the argument; the body does not run;
// - a body that fails: rejected with its CmdError as the object {code, message};
// - a body that succeeds: resolved with its result as JSON (null for a body without a result).
//
// Registering a command (done once, before the shell is built):
//
//     table.add("db_get", Runs::pool, {"store", "key"},
//               [](AppHandle& app, std::string store, store::Key key)
//                   -> std::expected<Json, CmdError> { ... });
//
// The body's first parameter is the application handle (managed state, events, restart); the
// others are the arguments in the order of their JSON names. Each argument type T needs an
// Arg<T> specialisation (std::string, bool, std::int64_t, Json and nlohmann::json for any value,
// std::vector<T> are here; commands/dati.hpp adds Arg<store::ops::Key> and Arg<store::ops::TxOp>).
// The result is std::expected<T, CmdError> where T converts to Json (to_json), or is ConRicevuta
// (a result and its receipt), or std::expected<void, CmdError>.
//
// Runs::pool bodies reach the blocking pool through commands::bloccante (work that may wait on
// SQLite, files or the network); Runs::task bodies run on the small executor (short work).
// Neither ever runs on the GTK thread. A body that throws answers CmdError "app/thread".
//
// The commands themselves are registered by ipc_table() (ipc.hpp); catalogo.hpp lists all 41 with
// their arguments.

#include <atomic>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <stdexcept>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <typeindex>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "commands/bloccante.hpp"
#include "commands/cmd_error.hpp"
#include "util/json_depth.hpp"
#include "util/json_libera.hpp"
#include "util/json_limitato.hpp"
#include "util/threads.hpp"

namespace commands {

// Results keep their members in the order written.
using Json = nlohmann::ordered_json;
// The argument object of an invocation, as the page's text gives it: its objects hold their
// members in byte order, as the data calls keep `doc` and `args`, so those are moved on as they
// are and never copied or converted.
using Args = nlohmann::json;

// The most memory the arguments of one invocation may take in the core (their tree, counted as
// util/json_limitato.hpp counts it while the text is read; the largest a page-read backup gives
// is about 1 GiB, 128 MiB of records at 6-9 bytes a character): a text whose tree would take
// more is refused while it is read, with "app/memoria". Of the shapes that multiply their text,
// sixty million single digits (120 MB) come to 1 GiB of items.
inline constexpr std::size_t LIMITE_ARGOMENTI = std::size_t{1536} << 20;

// ---- Memory
// ---------------------------------------------------------------------------------------

// A call is large when its message text or its answer text has GRANDE bytes or more, or when it
// reads a spreadsheet (whose work may be hundreds of megabytes of a small file). A refusal for
// memory counts as large too: the work that ran out took what it could before it was refused.
inline constexpr std::size_t GRANDE = std::size_t{16} << 20;

// The allocator's settings of a process that runs commands, before its threads start: at most
// `arene` heap arenas (util::memoria::limita_arene), and every block of GRANDE bytes or more in a
// mapping of its own, given back when freed.
void regola_memoria(int arene);

// Marks that a large call ran: once no call is in flight any more, the memory it freed goes back
// to the system (util::memoria::restituisci). Not while other calls run: they would fault their
// memory in again, and a trim after every call made the home's calls beside each other 3x slower.
void segna_chiamata_grande();

struct Answer;
// For an answer given without the dispatcher (a message refused as it was read): after a large
// message or a refusal for memory ("app/memoria"), the freed memory goes back to the system now
// when no call is in flight, else when the last one ends. Calls the dispatcher answers do this
// themselves.
void risposta_fuori_tabella(const Answer& a);

// ---- Managed state ------------------------------------------------------------------------------

// Values registered once per type at start-up and reachable from every command.
class State {
  public:
    // Registers `value` as the state of type T; false (and nothing changes) when T already has
    // one. Register everything before the first command runs.
    template <class T>
    bool manage(std::shared_ptr<T> value) {
        std::unique_lock lock(mutex_);
        return values_.emplace(std::type_index(typeid(T)), std::move(value)).second;
    }
    template <class T>
    bool manage(T value) {
        return manage(std::make_shared<T>(std::move(value)));
    }

    // The state of type T, or nullptr when none was registered.
    template <class T>
    T* find() const {
        std::shared_lock lock(mutex_);
        auto it = values_.find(std::type_index(typeid(T)));
        return it == values_.end() ? nullptr : static_cast<T*>(it->second.get());
    }
    // The state of type T, shared (for a worker that outlives the call that started it), or
    // nullptr.
    template <class T>
    std::shared_ptr<T> shared() const {
        std::shared_lock lock(mutex_);
        auto it = values_.find(std::type_index(typeid(T)));
        return it == values_.end() ? nullptr : std::static_pointer_cast<T>(it->second);
    }
    // The state of type T; throws std::logic_error when none was registered (a body that meets
    // this answers "app/thread").
    template <class T>
    T& get() const {
        if (T* v = find<T>()) return *v;
        throw std::logic_error(std::string("stato non registrato: ") + typeid(T).name());
    }

  private:
    mutable std::shared_mutex mutex_;
    std::map<std::type_index, std::shared_ptr<void>> values_;
};

// ---- The application as commands see it ---------------------------------------------------------

class Dispatcher;

class AppHandle {
  public:
    virtual ~AppHandle() = default;
    // The dispatcher that runs this application's commands, for a command that runs another (a
    // call sent in parts, commands/parti.hpp); none where no dispatcher runs them.
    virtual const Dispatcher* dispatcher() const { return nullptr; }
    // Sends the event to the page as {event, payload}. Any thread; never waits for the page.
    virtual void emit(std::string_view event, const Json& payload) = 0;
    // Ends the event loop through the exit event (so the exit hook runs), then starts the program
    // again. Any thread.
    virtual void restart() = 0;
    virtual State& state() = 0;
};

// A set-once cell with the application handle, for code that runs outside commands (background
// emitters). Empty until the setup hook fills it; readers that find it empty do without.
class AppSlot {
  public:
    // Stores `app` unless a handle is already there; true when this call stored it.
    bool set(AppHandle* app) {
        AppHandle* expected = nullptr;
        return app_.compare_exchange_strong(expected, app, std::memory_order_acq_rel);
    }
    AppHandle* get() const { return app_.load(std::memory_order_acquire); }

  private:
    std::atomic<AppHandle*> app_{nullptr};
};

// ---- Argument types -----------------------------------------------------------------------------

// Arg<T>::read(value) -> std::optional<T>: the converted value, taken out of the argument object
// (texts and trees are moved, not copied), or nullopt when the JSON value has another type.
// Arg<T>::kind(): what was expected, for the rejection text.
template <class T>
struct Arg;

template <>
struct Arg<std::string> {
    static std::optional<std::string> read(Args& v) {
        if (!v.is_string()) return std::nullopt;
        return std::move(v.get_ref<std::string&>());
    }
    static std::string kind() { return "una stringa"; }
};

template <>
struct Arg<bool> {
    static std::optional<bool> read(const Args& v) {
        if (!v.is_boolean()) return std::nullopt;
        return v.get<bool>();
    }
    static std::string kind() { return "un booleano"; }
};

// An integer within the signed 64-bit range; 3.5, 3.0 written as a float, "3" and true are not.
template <>
struct Arg<std::int64_t> {
    static std::optional<std::int64_t> read(const Args& v) {
        if (v.is_number_integer() && !v.is_number_unsigned()) return v.get<std::int64_t>();
        if (v.is_number_unsigned()) {
            auto u = v.get<std::uint64_t>();
            if (u <= static_cast<std::uint64_t>(INT64_MAX)) return static_cast<std::int64_t>(u);
        }
        return std::nullopt;
    }
    static std::string kind() { return "un intero"; }
};

// Any JSON value, null included, nested at most util::json_depth::MAX_DEPTH levels: copying or
// converting a deeper value would recurse past the worker's stack.
inline std::string any_json_kind() {
    return "un valore JSON annidato al più " + std::to_string(util::json_depth::MAX_DEPTH) +
           " livelli";
}
template <>
struct Arg<Json> {
    static std::optional<Json> read(const Args& v) {
        if (!util::json_depth::within(v)) return std::nullopt;
        return Json(v);
    }
    static std::string kind() { return any_json_kind(); }
};
template <>
struct Arg<nlohmann::json> {
    static std::optional<nlohmann::json> read(Args& v) {
        if (!util::json_depth::within(v)) return std::nullopt;
        return std::move(v);
    }
    static std::string kind() { return any_json_kind(); }
};

template <class T>
struct Arg<std::vector<T>> {
    static std::optional<std::vector<T>> read(Args& v) {
        if (!v.is_array()) return std::nullopt;
        std::vector<T> out;
        out.reserve(v.size());
        for (auto& item : v) {
            auto x = Arg<T>::read(item);
            if (!x) return std::nullopt;
            out.push_back(std::move(*x));
        }
        return out;
    }
    static std::string kind() { return "un array di elementi di tipo: " + Arg<T>::kind(); }
};

// ---- Answers ------------------------------------------------------------------------------------

// The one answer of an invocation: a result (ok) or a rejection (a CmdError object, or a plain
// string from the command layer itself).
struct Answer {
    bool ok = false;
    Json value;
    // A result the page hands back once it holds it (`postazione_ricevuta`): a write the main ran
    // for this secondary, kept until then. "" for every other answer.
    std::string ricevuta;

    Answer() = default;
    Answer(bool ok_, Json v) : ok(ok_), value(std::move(v)) {}
    Answer(Answer&&) noexcept = default;
    Answer& operator=(Answer&&) noexcept = default;
    Answer(const Answer&) = default;
    Answer& operator=(const Answer&) = default;
    // A large answer goes without a stack of its size (util/json_libera.hpp).
    ~Answer() { util::json_libera::libera(value); }

    static Answer resolve(Json v) { return {true, std::move(v)}; }
    static Answer reject(Json v) { return {false, std::move(v)}; }
    static Answer reject(const CmdError& e) { return {false, cmd_error_json(e)}; }

    // {"ok": result} or {"error": rejection} as compact JSON text, invalid UTF-8 replaced: what the
    // bridges carry to the page; a result with a receipt adds "ricevuta": the receipt. Written
    // straight from the value, which a list of thousands of rows would otherwise be copied whole
    // for; a value that carries its JSON text (util/json_testo.hpp) as that text. A text that does
    // not fit in memory becomes the rejection {"code": "app/memoria", "message": "memoria
    // esaurita"}.
    std::string envelope_text() const;
};

using Reply = std::move_only_function<void(Answer)>;

// A command's result with its receipt (Answer::ricevuta).
struct ConRicevuta {
    Json valore;
    std::string ricevuta;
};

enum class Runs { pool, task };

// "app/memoria" for arguments whose tree would take more than `limite` bytes.
CmdError argomenti_oltre_il_limite(std::size_t limite = LIMITE_ARGOMENTI);

// The text of an invocation's message as its value, its tree counted while it is read: refused
// past `limite` (argomenti_oltre_il_limite), when memory runs out (memoria_esaurita) and, with the
// parser's message, when it is no JSON. Every caller that reads a page's message reads it here.
std::expected<Args, util::json_limitato::Rifiuto> leggi_messaggio(
    std::string_view text, std::size_t limite = LIMITE_ARGOMENTI);
// The CmdError of a message refused for its size (read within `limite`) or for memory.
CmdError errore_messaggio(const util::json_limitato::Rifiuto& r,
                          std::size_t limite = LIMITE_ARGOMENTI);

// Texts of the command layer's own rejections.
std::string unknown_command_text(std::string_view name);
std::string missing_argument_text(std::string_view command, std::string_view argument);
std::string bad_argument_text(std::string_view command, std::string_view argument,
                              std::string_view expected);

// ---- The table ----------------------------------------------------------------------------------

namespace detail {

template <class F>
struct Signature : Signature<decltype(&F::operator())> {};
template <class C, class R, class... A>
struct Signature<R (C::*)(A...) const> {
    using Result = R;
    using Params = std::tuple<A...>;
};
template <class C, class R, class... A>
struct Signature<R (C::*)(A...)> : Signature<R (C::*)(A...) const> {};
template <class R, class... A>
struct Signature<R (*)(A...)> {
    using Result = R;
    using Params = std::tuple<A...>;
};
template <class R, class... A>
struct Signature<R(A...)> : Signature<R (*)(A...)> {};

template <class T>
struct is_expected : std::false_type {};
template <class T>
struct is_expected<std::expected<T, CmdError>> : std::true_type {};

template <class Tuple>
struct DropFirst;
template <class First, class... Rest>
struct DropFirst<std::tuple<First, Rest...>> {
    using First_ = First;
    using type = std::tuple<std::decay_t<Rest>...>;
};

template <class Tuple>
struct Optionals;
template <class... T>
struct Optionals<std::tuple<T...>> {
    using type = std::tuple<std::optional<T>...>;
};

// The result of a successful body as JSON.
template <class T>
Json result_json(T&& value) {
    if constexpr (std::is_same_v<std::decay_t<T>, Json>)
        return std::forward<T>(value);
    else
        return Json(std::forward<T>(value));
}

}  // namespace detail

class Table {
  public:
    // A body bound to its extracted arguments; run on a worker thread.
    using Bound = std::move_only_function<std::expected<Answer, CmdError>(AppHandle&)>;
    // Extracts the arguments from the argument object, which it takes and frees (without a
    // stack of its size): the bound body, or the plain rejection text.
    using Prepare = std::function<std::expected<Bound, std::string>(Args args)>;

    struct Entry {
        std::string name;
        Runs runs;
        std::vector<std::string> arguments;
        std::vector<std::string> kinds;  // Arg<T>::kind() of each argument
        Prepare prepare;
    };

    // Adds a command with arguments. Throws std::logic_error for a name already in the table.
    template <class F, std::size_t N>
    void add(std::string name, Runs runs, const std::string_view (&arguments)[N], F body) {
        add_impl(std::move(name), runs, std::vector<std::string>(arguments, arguments + N),
                 std::move(body));
    }
    // Adds a command without arguments.
    template <class F>
    void add(std::string name, Runs runs, F body) {
        add_impl(std::move(name), runs, {}, std::move(body));
    }

    // The entry of exactly this name (byte for byte), or nullptr.
    const Entry* find(std::string_view name) const;
    std::vector<std::string> names() const;
    std::size_t size() const { return entries_.size(); }

  private:
    template <class F>
    void add_impl(std::string name, Runs runs, std::vector<std::string> arguments, F body);
    void insert(Entry entry);

    std::map<std::string, Entry, std::less<>> entries_;
};

template <class F>
void Table::add_impl(std::string name, Runs runs, std::vector<std::string> arguments, F body) {
    using Sig = detail::Signature<F>;
    using Params = typename detail::DropFirst<typename Sig::Params>::type;
    using Result = typename Sig::Result;
    static_assert(
        std::is_same_v<typename detail::DropFirst<typename Sig::Params>::First_, AppHandle&>,
        "a command body takes AppHandle& first");
    static_assert(detail::is_expected<Result>::value,
                  "a command body returns std::expected<T, CmdError>");
    constexpr std::size_t count = std::tuple_size_v<Params>;
    if (arguments.size() != count) {
        throw std::logic_error("comando " + name + ": numero di nomi di argomenti sbagliato");
    }

    std::vector<std::string> kinds = [&]<std::size_t... I>(std::index_sequence<I...>) {
        return std::vector<std::string>{Arg<std::tuple_element_t<I, Params>>::kind()...};
    }
    (std::make_index_sequence<count>{});

    auto shared_body = std::make_shared<F>(std::move(body));
    Prepare prepare = [name, arguments,
                       shared_body](Args args) -> std::expected<Bound, std::string> {
        // What the arguments do not take goes when the reading ends, whichever way.
        util::json_libera::Libera<Args> rest(args);
        // The first argument that is missing or of the wrong type ends the command.
        typename detail::Optionals<Params>::type read;
        std::optional<std::string> failure;
        auto read_one = [&]<std::size_t I>(std::integral_constant<std::size_t, I>) {
            using T = std::tuple_element_t<I, Params>;
            const std::string& arg = arguments[I];
            Args* v = nullptr;
            if (args.is_object()) {
                auto it = args.find(arg);
                if (it != args.end()) v = &*it;
            }
            if (v == nullptr) {
                failure = missing_argument_text(name, arg);
                return false;
            }
            auto x = Arg<T>::read(*v);
            if (!x) {
                failure = bad_argument_text(name, arg, Arg<T>::kind());
                return false;
            }
            std::get<I>(read) = std::move(*x);
            return true;
        };
        [&]<std::size_t... I>(std::index_sequence<I...>) {
            (void)(read_one(std::integral_constant<std::size_t, I>{}) && ...);
        }
        (std::make_index_sequence<count>{});
        if (failure) return std::unexpected(std::move(*failure));
        Params values = [&]<std::size_t... I>(std::index_sequence<I...>) {
            return Params(std::move(*std::get<I>(read))...);
        }
        (std::make_index_sequence<count>{});

        return Bound([shared_body, values = std::move(values)](
                         AppHandle& app) mutable -> std::expected<Answer, CmdError> {
            Result r = std::apply([&](auto&&... a) { return (*shared_body)(app, std::move(a)...); },
                                  values);
            if (!r) return std::unexpected(std::move(r.error()));
            if constexpr (std::is_void_v<typename Result::value_type>) {
                return Answer::resolve(Json(nullptr));
            } else if constexpr (std::is_same_v<typename Result::value_type, ConRicevuta>) {
                Answer a = Answer::resolve(std::move(r->valore));
                a.ricevuta = std::move(r->ricevuta);
                return a;
            } else {
                try {
                    return Answer::resolve(detail::result_json(std::move(*r)));
                } catch (const std::exception& e) {
                    return std::unexpected(CmdError{"app/serializzazione", e.what()});
                }
            }
        });
    };
    insert(
        Entry{std::move(name), runs, std::move(arguments), std::move(kinds), std::move(prepare)});
}

// ---- Running invocations ------------------------------------------------------------------------

// The worker threads of the command layer: the small executor and the blocking pool.
struct Workers {
    util::ThreadPool tasks{{.name = "qv-comandi", .max_threads = 4}};
    util::ThreadPool blocking{{.name = "qv-bloccante", .max_threads = 64}};

    // Runs what is queued and joins every thread; the executor first, since it feeds the pool.
    void shutdown() {
        tasks.shutdown();
        blocking.shutdown();
    }
};

class Parti;

class Dispatcher {
  public:
    Dispatcher(const Table& table, AppHandle& app, Workers& workers);
    ~Dispatcher();
    Dispatcher(const Dispatcher&) = delete;
    Dispatcher& operator=(const Dispatcher&) = delete;

    // Takes one invocation from any thread and returns at once; `reply` is called exactly once,
    // on a worker thread (or on the calling thread for a name outside the table, or when the
    // workers have shut down). A pool command goes straight to the blocking pool, where its
    // arguments are read and its body runs; a task command goes to the executor.
    void invoke(std::string name, Args args, Reply reply) const;

    // The same, for a caller that is already on a worker thread of the executor: extracts the
    // arguments here and runs a task body here.
    void run(std::string_view name, Args args, Reply reply) const;

    const Table& table() const { return table_; }

    // Runs the command here, on the calling thread (a worker's), whichever way it runs otherwise:
    // its answer. For a command that runs another and waits for it (a pool body waiting on the
    // pool could wait for itself).
    Answer run_inline(std::string_view name, Args args) const;

    // The calls sent in parts to this dispatcher (commands/parti.hpp).
    Parti& parti() const { return *parti_; }

  private:
    // `run` with a reply already counted in flight.
    void run_here(std::string_view name, Args args, Reply reply) const;
    // The command `name` with its arguments read, or the answer that refuses the call.
    std::expected<std::pair<const Table::Entry*, Table::Bound>, Answer> bind(std::string_view name,
                                                                             Args args) const;

    const Table& table_;
    AppHandle& app_;
    Workers& workers_;
    std::unique_ptr<Parti> parti_;
};

}  // namespace commands
