#include "commands/table.hpp"

#include "commands/parti.hpp"

#include <atomic>
#include <new>

#include <fmt/format.h>

#include "util/json_testo.hpp"
#include "util/memoria.hpp"
#include "util/utf8.hpp"

namespace commands {

namespace {

std::atomic<int> chiamate_in_volo{0};
std::atomic<bool> chiamata_grande{false};

// Whether the answer is a refusal for memory ("app/memoria"): the work that ran out may have taken
// all the memory the process could have, and freed it, small as the answer and the message are.
bool per_memoria(const Answer& a) {
    if (a.ok || !a.value.is_object()) return false;
    const auto it = a.value.find("code");
    return it != a.value.end() && it->is_string() &&
           it->get_ref<const std::string&>() == "app/memoria";
}

// The reply of an invocation, counted as in flight until it has been given its answer (which it
// frees); the last call to end after a large one, or after a refusal for memory, hands the freed
// memory back.
// Counted once it is made: memory that runs out while it is made leaves no count behind.
Reply contata(Reply reply) {
    Reply out = [reply = std::move(reply)](Answer a) mutable {
        if (per_memoria(a)) segna_chiamata_grande();
        reply(std::move(a));
        if (chiamate_in_volo.fetch_sub(1, std::memory_order_acq_rel) == 1 &&
            chiamata_grande.exchange(false, std::memory_order_acq_rel))
            util::memoria::restituisci();
    };
    chiamate_in_volo.fetch_add(1, std::memory_order_relaxed);
    return out;
}

}  // namespace

void regola_memoria(int arene) {
    util::memoria::limita_arene(arene);
    util::memoria::mappe_da(GRANDE);
}

void segna_chiamata_grande() {
    chiamata_grande.store(true, std::memory_order_release);
}

void risposta_fuori_tabella(const Answer& a) {
    if (per_memoria(a)) segna_chiamata_grande();
    if (chiamate_in_volo.load(std::memory_order_acquire) == 0 &&
        chiamata_grande.exchange(false, std::memory_order_acq_rel))
        util::memoria::restituisci();
}

std::string Answer::envelope_text() const {
    try {
        std::string out = ok ? R"({"ok":)" : R"({"error":)";
        if (const auto* testo = util::json_testo::testo(value)) {
            // From the bytes themselves: an append from the vector's iterators would build a
            // temporary string of the whole text first.
            out.reserve(out.size() + testo->size() + 1);
            out.append(reinterpret_cast<const char*>(testo->data()), testo->size());
        } else {
            nlohmann::detail::serializer<Json> writer(
                nlohmann::detail::output_adapter<char, std::string>(out), ' ',
                nlohmann::json::error_handler_t::replace);
            writer.dump(value, false, false, 0);
        }
        if (!ricevuta.empty()) {
            out += R"(,"ricevuta":)";
            out += nlohmann::json(ricevuta).dump(-1, ' ', false,
                                                 nlohmann::json::error_handler_t::replace);
        }
        out += '}';
        if (out.size() >= GRANDE) segna_chiamata_grande();
        return out;
    } catch (const std::bad_alloc&) {
        // The text does not fit: the page is told so instead (only `out` was freed).
        return R"({"error":{"code":"app/memoria","message":"memoria esaurita"}})";
    }
}

CmdError argomenti_oltre_il_limite(std::size_t limite) {
    return CmdError{"app/memoria",
                    fmt::format("memoria esaurita: gli argomenti del comando occuperebbero piu' di "
                                "{} MiB",
                                limite >> 20)};
}

std::expected<Args, util::json_limitato::Rifiuto> leggi_messaggio(std::string_view text,
                                                                  std::size_t limite) {
    if (text.size() >= GRANDE) segna_chiamata_grande();
    return util::json_limitato::leggi(text, limite);
}

CmdError errore_messaggio(const util::json_limitato::Rifiuto& r, std::size_t limite) {
    return r.tipo == util::json_limitato::Rifiuto::Tipo::oltre ? argomenti_oltre_il_limite(limite)
                                                               : memoria_esaurita();
}

std::string unknown_command_text(std::string_view name) {
    return fmt::format("comando sconosciuto: {}", util::citazione(name));
}

std::string missing_argument_text(std::string_view command, std::string_view argument) {
    return fmt::format("comando {}: manca l'argomento obbligatorio «{}»", command, argument);
}

std::string bad_argument_text(std::string_view command, std::string_view argument,
                              std::string_view expected) {
    return fmt::format("comando {}: argomento «{}» non valido, atteso {}", command, argument,
                       expected);
}

const Table::Entry* Table::find(std::string_view name) const {
    auto it = entries_.find(name);
    return it == entries_.end() ? nullptr : &it->second;
}

std::vector<std::string> Table::names() const {
    std::vector<std::string> out;
    out.reserve(entries_.size());
    for (const auto& [name, entry] : entries_) out.push_back(name);
    return out;
}

void Table::insert(Entry entry) {
    std::string name = entry.name;
    if (!entries_.emplace(name, std::move(entry)).second) {
        throw std::logic_error("comando registrato due volte: " + name);
    }
}

namespace {

// Runs a bound body; whatever escapes it becomes "app/thread".
Answer run_guarded(Table::Bound& body, AppHandle& app) {
    try {
        auto r = body(app);
        if (r) return std::move(*r);
        return Answer::reject(r.error());
    } catch (const std::bad_alloc&) {
        return Answer::reject(memoria_esaurita());
    } catch (const std::exception& e) {
        return Answer::reject(errore_thread(e.what()));
    } catch (...) {
        return Answer::reject(errore_thread("eccezione sconosciuta"));
    }
}

}  // namespace

Dispatcher::Dispatcher(const Table& table, AppHandle& app, Workers& workers)
    : table_(table), app_(app), workers_(workers), parti_(std::make_unique<Parti>()) {}

Dispatcher::~Dispatcher() = default;

std::expected<std::pair<const Table::Entry*, Table::Bound>, Answer> Dispatcher::bind(
    std::string_view name, Args args) const {
    const Table::Entry* entry = table_.find(name);
    if (entry == nullptr) {
        util::json_libera::libera(args);
        return std::unexpected(Answer::reject(unknown_command_text(name)));
    }
    std::expected<Table::Bound, std::string> bound;
    try {
        bound = entry->prepare(std::move(args));
    } catch (const std::bad_alloc&) {
        return std::unexpected(Answer::reject(memoria_esaurita()));
    } catch (const std::exception& e) {
        return std::unexpected(Answer::reject(errore_thread(e.what())));
    }
    if (!bound) return std::unexpected(Answer::reject(Json(bound.error())));
    return std::pair{entry, std::move(*bound)};
}

Answer Dispatcher::run_inline(std::string_view name, Args args) const {
    auto bound = bind(name, std::move(args));
    if (!bound) return std::move(bound.error());
    return run_guarded(bound->second, app_);
}

void Dispatcher::invoke(std::string name, Args args, Reply reply) const {
    reply = contata(std::move(reply));
    const Table::Entry* entry = table_.find(name);
    if (entry == nullptr) {
        util::json_libera::libera(args);
        reply(Answer::reject(unknown_command_text(name)));
        return;
    }
    if (entry->runs == Runs::pool) {
        // Straight to the blocking pool: the arguments are read there, then the body runs; one
        // thread hop instead of two for every data call.
        bloccante(
            workers_.blocking,
            [this, entry, args = std::move(args)]() mutable -> std::expected<Answer, CmdError> {
                auto bound = entry->prepare(std::move(args));
                if (!bound) return Answer::reject(Json(std::move(bound.error())));
                return (*bound)(app_);
            },
            [reply = std::move(reply)](std::expected<Answer, CmdError> r) mutable {
                reply(r ? std::move(*r) : Answer::reject(r.error()));
            });
        return;
    }
    // The reply is shared so that it can still be answered when the executor refuses the job.
    auto shared = std::make_shared<Reply>(std::move(reply));
    bool queued = workers_.tasks.submit(
        [this, name = std::move(name), args = std::move(args), shared]() mutable {
            run_here(name, std::move(args), std::move(*shared));
        });
    if (!queued) (*shared)(Answer::reject(errore_thread("il programma si sta chiudendo")));
}

void Dispatcher::run(std::string_view name, Args args, Reply reply) const {
    run_here(name, std::move(args), contata(std::move(reply)));
}

void Dispatcher::run_here(std::string_view name, Args args, Reply reply) const {
    auto bound = bind(name, std::move(args));
    if (!bound) {
        reply(std::move(bound.error()));
        return;
    }
    auto& [entry, body] = *bound;
    if (entry->runs == Runs::task) {
        reply(run_guarded(body, app_));
        return;
    }
    bloccante(
        workers_.blocking, [body = std::move(body), this]() mutable { return body(app_); },
        [reply = std::move(reply)](std::expected<Answer, CmdError> r) mutable {
            reply(r ? std::move(*r) : Answer::reject(r.error()));
        });
}

}  // namespace commands
