#include "postazioni/chiamata.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdint>
#include <limits>
#include <memory>
#include <new>
#include <span>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <sqlite3.h>

#include "crm/backup_file.hpp"
#include "crm/dispatch.hpp"
#include "store/schema.hpp"
#include "util/json_depth.hpp"
#include "util/json_libera.hpp"
#include "util/json_strict.hpp"
#include "util/json_testo.hpp"
#include "util/utf8.hpp"

namespace postazioni::chiamata {

using nlohmann::json;

namespace {

constexpr std::array<std::string_view, 12> TAGS{"db_get",
                                                "db_get_all",
                                                "db_put",
                                                "db_add",
                                                "db_delete",
                                                "db_get_all_from_index",
                                                "db_get_all_keys_from_index",
                                                "db_tx",
                                                "db_is_empty",
                                                "crm",
                                                "db_entries",
                                                "db_get_all_piece"};

// Fields of each variant, in writing order (index = variant index).
const std::vector<std::vector<std::string_view>>& fields() {
    static const std::vector<std::vector<std::string_view>> f{
        {"store", "key"},
        {"store"},
        {"store", "doc"},
        {"store", "doc"},
        {"store", "key"},
        {"store", "index", "query"},
        {"store", "index", "query"},
        {"store", "ops"},
        {},
        {"cmd", "args"},
        {"vaultId", "kind", "view"},
        {"store", "index", "query", "after", "keys"}};
    return f;
}

bool listed(std::span<const std::string_view> names, std::string_view name) {
    return std::ranges::find(names, name) != names.end();
}

// ---- Writing ----------------------------------------------------------------------------------

void put_json(std::string& out, const json& v) {
    out += v.dump(-1, ' ', false, json::error_handler_t::replace);
}

void put_string(std::string& out, std::string_view s) {
    put_json(out, json(s));
}

void put_key(std::string& out, const Key& k) {
    if (k.is_int())
        out += fmt::format("{}", k.as_int());
    else
        put_string(out, k.as_text());
}

// The largest integer the page's JSON reads exactly (2^53 - 1): past it a number becomes its
// nearest double, so a key the page reads and sends back would name another document.
constexpr std::int64_t PAGE_EXACT = (std::int64_t{1} << 53) - 1;

bool page_exact(const Key& k) {
    return k.is_text() || (k.as_int() >= -PAGE_EXACT && k.as_int() <= PAGE_EXACT);
}

// A key of an answer: as put_key, but an integer the page cannot read exactly goes as the text of
// its decimal digits, which the store reads back as the same key (an `imports` id compares with
// text through its number; the other stores keep their keys as text).
void put_answer_key(std::string& out, const Key& k) {
    if (page_exact(k))
        put_key(out, k);
    else
        put_string(out, fmt::format("{}", k.as_int()));
}

void put_keys(std::string& out, const std::vector<Key>& keys) {
    out += '[';
    for (std::size_t i = 0; i < keys.size(); ++i) {
        if (i) out += ',';
        put_key(out, keys[i]);
    }
    out += ']';
}

void member(std::string& out, std::string_view name) {
    out += ",\"";
    out += name;
    out += "\":";
}

// ---- Reading ----------------------------------------------------------------------------------

std::unexpected<std::string> fail(std::string text) {
    return std::unexpected(std::move(text));
}

std::expected<std::string, std::string> read_string(const json& obj, std::string_view name) {
    const json& v = obj.at(std::string(name));
    if (!v.is_string())
        return fail(
            fmt::format("invalid type: {}, expected a string in `{}`", v.type_name(), name));
    return v.get<std::string>();
}

std::expected<Key, std::string> read_key(const json& obj) {
    return store::ops::read_key(obj.at("key"));
}

std::expected<std::vector<Key>, std::string> read_query(const json& obj) {
    return store::ops::read_keys(obj.at("query"));
}

// The store, index and query of a read by index (the order its errors are told in).
struct PerIndice {
    std::string store, index;
    std::vector<Key> query;
};
std::expected<PerIndice, std::string> read_by_index(const json& obj) {
    auto s = read_string(obj, "store");
    if (!s) return fail(s.error());
    auto i = read_string(obj, "index");
    if (!i) return fail(i.error());
    auto q = read_query(obj);
    if (!q) return fail(q.error());
    return PerIndice{std::move(*s), std::move(*i), std::move(*q)};
}

std::expected<Chiamata, std::string> build(std::size_t variant, const json& obj,
                                           std::string_view text) {
    auto store = [&]() { return read_string(obj, "store"); };
    switch (variant) {
        case 0: {
            auto s = store();
            if (!s) return fail(s.error());
            auto k = read_key(obj);
            if (!k) return fail(k.error());
            return Chiamata(DbGet{std::move(*s), std::move(*k)});
        }
        case 1: {
            auto s = store();
            if (!s) return fail(s.error());
            return Chiamata(DbGetAll{std::move(*s)});
        }
        case 2:
        case 3: {
            auto s = store();
            if (!s) return fail(s.error());
            const json& doc = obj.at("doc");
            if (!util::json_depth::within(doc))
                return fail(std::string(util::json_depth::TOO_DEEP));
            if (variant == 2) return Chiamata(DbPut{std::move(*s), doc});
            return Chiamata(DbAdd{std::move(*s), doc});
        }
        case 4: {
            auto s = store();
            if (!s) return fail(s.error());
            auto k = read_key(obj);
            if (!k) return fail(k.error());
            return Chiamata(DbDelete{std::move(*s), std::move(*k)});
        }
        case 5:
        case 6: {
            auto r = read_by_index(obj);
            if (!r) return fail(r.error());
            if (variant == 5)
                return Chiamata(DbGetAllFromIndex{std::move(r->store), std::move(r->index),
                                                  std::move(r->query)});
            return Chiamata(DbGetAllKeysFromIndex{std::move(r->store), std::move(r->index),
                                                  std::move(r->query)});
        }
        case 7: {
            auto s = store();
            if (!s) return fail(s.error());
            // From the text, so that a member repeated inside an operation is refused too.
            auto ops = store::ops::read_tx_ops_text(text, "ops");
            if (!ops) return fail(ops.error());
            return Chiamata(DbTx{std::move(*s), std::move(*ops)});
        }
        case 8:
            return Chiamata(DbIsEmpty{});
        case 10: {
            auto v = read_string(obj, "vaultId");
            if (!v) return fail(v.error());
            auto k = read_string(obj, "kind");
            if (!k) return fail(k.error());
            auto name = read_string(obj, "view");
            if (!name) return fail(name.error());
            auto view = store::entry_view::parse(*name);
            if (!view)
                return fail(
                    fmt::format("unknown variant `{}`, expected `heads`, `lean` or `figures`",
                                util::citazione(*name)));
            return Chiamata(DbEntries{std::move(*v), std::move(*k), *view});
        }
        case 11: {
            auto r = read_by_index(obj);
            if (!r) return fail(r.error());
            std::optional<Key> after;
            if (const json& a = obj.at("after"); !a.is_null()) {
                auto k = store::ops::read_key(a);
                if (!k) return fail(k.error());
                after = std::move(*k);
            }
            const json& keys = obj.at("keys");
            if (!keys.is_boolean())
                return fail(fmt::format("invalid type: {}, expected a boolean in `keys`",
                                        keys.type_name()));
            return Chiamata(DbGetAllPiece{std::move(r->store), std::move(r->index),
                                          std::move(r->query), std::move(after), keys.get<bool>()});
        }
        default: {
            auto c = read_string(obj, "cmd");
            if (!c) return fail(c.error());
            const json& args = obj.at("args");
            if (!util::json_depth::within(args))
                return fail(std::string(util::json_depth::TOO_DEEP));
            return Chiamata(Crm{std::move(*c), args});
        }
    }
}

}  // namespace

std::string_view Chiamata::comando() const {
    return TAGS[v_.index()];
}

std::expected<bool, CmdError> Chiamata::scrittura() const {
    switch (v_.index()) {
        case 2:
        case 3:
        case 4:
        case 7:
            return true;
        case 9: {
            const std::string& cmd = std::get<Crm>(v_).cmd;
            if (listed(crm::dispatch::WRITE_COMMANDS, cmd)) return true;
            if (listed(crm::dispatch::READ_COMMANDS, cmd)) return false;
            return std::unexpected(crm::dispatch::unknown_command(cmd).errore());
        }
        default:
            return false;
    }
}

bool Chiamata::solo_principale() const {
    const auto* c = std::get_if<Crm>(&v_);
    return c != nullptr && listed(SOLO_PRINCIPALE, c->cmd);
}

bool Chiamata::prova_sul_file() const {
    const auto* c = std::get_if<Crm>(&v_);
    return c != nullptr && listed(crm::dispatch::TRIAL_COMMANDS, c->cmd);
}

std::expected<Risposta, CmdError> in_json(const json& value) {
    try {
        return Risposta(value);
    } catch (const std::exception& e) {
        return std::unexpected(CmdError{"app/serializzazione", e.what()});
    }
}

namespace {

// A key of an answer, in the form put_answer_key writes.
Risposta key_json(const Key& k) {
    if (k.is_text()) return Risposta(k.as_text());
    if (page_exact(k)) return Risposta(k.as_int());
    return Risposta(fmt::format("{}", k.as_int()));
}

// SQLite out of memory is "app/memoria", as memory that runs out anywhere else.
template <class T>
std::unexpected<CmdError> store_failure(const store::sql::Result<T>& r) {
    if (r.error().memoria_esaurita())
        return std::unexpected(CmdError{"app/memoria", "memoria esaurita"});
    return std::unexpected(util::Errore{r.error().code(), r.error().message()});
}

// Writes a JSON text into a byte buffer.
class InByte final : public nlohmann::detail::output_adapter_protocol<char> {
  public:
    explicit InByte(std::vector<std::uint8_t>& v) : v_(v) {}
    void write_character(char c) override { v_.push_back(static_cast<std::uint8_t>(c)); }
    void write_characters(const char* s, std::size_t n) override { v_.insert(v_.end(), s, s + n); }

  private:
    std::vector<std::uint8_t>& v_;
};

// An answer written as JSON text (util/json_testo.hpp): `scrivi(testo)` writes it whole and answers
// the store's count, or its failure. The answer is never held as a tree (before, the documents,
// their copies in the answer's type and its text were held at once). A text that does not fit is
// "app/memoria"; unwinding then frees one buffer, where a large tree allocates while it is
// destroyed.
template <class Scrivi>
std::expected<Risposta, CmdError> in_testo(Scrivi&& scrivi) {
    try {
        std::vector<std::uint8_t> testo;
        auto n = scrivi(testo);
        // SQLite out of memory (its page cache while the rows pass) is the same failure.
        if (!n) return store_failure(n);
        return util::json_testo::avvolgi<Risposta>(std::move(testo));
    } catch (const std::bad_alloc&) {
        return std::unexpected(CmdError{"app/memoria", "memoria esaurita"});
    }
}

// A list: `scrivi(testo)` appends the elements, each after a comma but the first.
template <class Scrivi>
std::expected<Risposta, CmdError> lista_testo(Scrivi&& scrivi) {
    return in_testo([&](std::vector<std::uint8_t>& testo) {
        testo.push_back('[');
        auto n = scrivi(testo);
        testo.push_back(']');
        return n;
    });
}

void aggiungi(std::vector<std::uint8_t>& testo, std::string_view t) {
    // As bytes of the vector's own type, so that the copy is one memmove (from `char` it went a
    // byte at a time: a third of the time of a piece of large documents).
    const auto* p = reinterpret_cast<const std::uint8_t*>(t.data());
    testo.insert(testo.end(), p, p + t.size());
}

// Documents, each written as its tree would be, one parsed at a time.
template <class Scorri>
std::expected<Risposta, CmdError> docs_testo(Scorri&& scorri) {
    return lista_testo([&](std::vector<std::uint8_t>& testo) {
        nlohmann::detail::serializer<json> scrittore(std::make_shared<InByte>(testo), ' ',
                                                     json::error_handler_t::replace);
        return scorri([&](const json& d) {
            if (testo.size() > 1) testo.push_back(',');
            scrittore.dump(d, false, false, 0);
        });
    });
}

// An athlete's entries through a view, {"entries": [...], "samples": [...]}: the store's texts as
// they are, the columns of each entry's samples at its place in the second list.
std::expected<Risposta, CmdError> voci_testo(const store::Store& s, const DbEntries& c) {
    return in_testo([&](std::vector<std::uint8_t>& testo) {
        std::vector<std::uint8_t> colonne;
        aggiungi(testo, R"({"entries":[)");
        auto n = s.for_each_entry(c.vault_id, c.kind, c.view,
                                  [&](std::string_view voce, std::string_view campioni) {
                                      if (!colonne.empty()) {
                                          testo.push_back(',');
                                          colonne.push_back(',');
                                      }
                                      aggiungi(testo, voce);
                                      aggiungi(colonne, campioni);
                                  });
        aggiungi(testo, R"(],"samples":[)");
        testo.insert(testo.end(), colonne.begin(), colonne.end());
        aggiungi(testo, "]}");
        return n;
    });
}

std::atomic<std::size_t> byte_del_pezzo{store::PIECE_BYTES};

// A piece of a list read, {"items": [...], "next": key or null}: the documents' stored texts as
// they are (the store checks each as its reader would), or the keys; keys as answers write them
// (put_answer_key), so a page that sends `next` back as `after` moves on past it.
std::expected<Risposta, CmdError> pezzo_testo(const store::Store& s, const DbGetAllPiece& c) {
    return in_testo([&](std::vector<std::uint8_t>& testo) -> store::Result<std::size_t> {
        std::string chiave;
        std::size_t n = 0;
        aggiungi(testo, R"({"items":[)");
        const store::PieceRead lettura{.store = c.store,
                                       .index = c.index,
                                       .query = c.query,
                                       .after = c.after ? &*c.after : nullptr,
                                       .keys = c.keys,
                                       .bytes = byte_del_pezzo.load()};
        auto dopo = s.piece(lettura, [&](const Key& k, std::string_view doc) {
            if (n++ > 0) testo.push_back(',');
            if (c.keys) {
                chiave.clear();
                put_answer_key(chiave, k);
                aggiungi(testo, chiave);
            } else {
                // Room for the document and the answer's end at once: a document of many MiB is
                // copied once, not again when the closing bytes come.
                if (const std::size_t serve = testo.size() + doc.size() + 64;
                    serve > testo.capacity())
                    testo.reserve(std::max(serve, 2 * testo.capacity()));
                aggiungi(testo, doc);
            }
        });
        if (!dopo) return std::unexpected(dopo.error());
        aggiungi(testo, R"(],"next":)");
        chiave.clear();
        if (*dopo)
            put_answer_key(chiave, **dopo);
        else
            chiave = "null";
        aggiungi(testo, chiave);
        testo.push_back('}');
        return n;
    });
}

// At least as many bytes as the text the store writes for `doc` (`store::schema::doc_text`): a
// text's characters six bytes each (a control character is "\u00XX"), a number 32, walked without
// recursion.
std::size_t testo_al_piu(const json& doc) {
    std::size_t n = 0;
    std::vector<const json*> da_fare{&doc};
    while (!da_fare.empty()) {
        const json& v = *da_fare.back();
        da_fare.pop_back();
        if (v.is_string()) {
            n += 2 + 6 * v.get_ref<const std::string&>().size();
        } else if (v.is_object()) {
            n += 2 + v.size();  // the braces, a comma or colon a member
            for (const auto& [k, figlio] : v.items()) {
                n += 3 + 6 * k.size();
                da_fare.push_back(&figlio);
            }
        } else if (v.is_array()) {
            n += 2 + v.size();
            for (const auto& figlio : v) da_fare.push_back(&figlio);
        } else {
            n += 32;
        }
    }
    return n;
}

// "db/invalid-argument" for a document whose text, as the store writes it, passes the one
// document's bound (which the program's own backup reader holds records to), before anything is
// written. Measured exactly, by writing the text, only when its bound from above passes it.
// `riga`, when there is one, is the document's prepared row, whose text is the one measured.
std::expected<void, CmdError> misura_accettata(std::string_view negozio, const json& doc,
                                               const store::Result<store::PreparedRow>* riga) {
    constexpr std::size_t MAX = crm::backup_file::MAX_DOCUMENTO;
    if (testo_al_piu(doc) <= MAX) return {};
    if (riga && *riga) {
        if (std::get<std::string>((*riga)->row.params.back()).size() <= MAX) return {};
    } else if (store::schema::doc_text(doc).size() <= MAX) {
        return {};
    }
    return std::unexpected(
        CmdError{"db/invalid-argument", fmt::format("documento non accettato in {}: oltre {} MiB",
                                                    util::citazione(negozio), MAX >> 20)});
}

// "db/invalid-argument" for a key of a store whose keys are integers (`imports`) that is neither an
// integer nor the exact decimal text of one (store::ops::integer_of), before the store is touched:
// SQLite read " 5", "00012" and "1e3" as the keys 5, 12 and 1000 while the document kept its own
// text, and answered "", "0x10" or a number past 2^63 - 1 with "datatype mismatch" as a failure of
// the file. The other stores keep any text as it is.
std::expected<void, CmdError> chiave_accettata(std::string_view negozio, const Key& k) {
    const store::schema::StoreDef* def = store::schema::store_def(negozio);
    if (def == nullptr || def->key_kind != store::schema::KeyKind::AutoIncrement ||
        store::ops::integer_of(k))
        return {};
    return std::unexpected(CmdError{
        "db/invalid-argument",
        fmt::format(
            "chiave \u00ab{}\u00bb non valida per \u00ab{}\u00bb: serve un numero intero o il "
            "testo esatto delle sue cifre",
            util::citazione(k.as_text()), util::citazione(negozio))});
}

// The same for the key a document to write carries (its store's key path); a document without a
// usable key is left to the store, which names what it lacks.
std::expected<void, CmdError> chiave_del_documento(std::string_view negozio, const json& doc) {
    const store::schema::StoreDef* def = store::schema::store_def(negozio);
    if (def == nullptr || def->key_kind != store::schema::KeyKind::AutoIncrement) return {};
    auto k = store::Store::key_of(def->key_path, doc);
    if (!k) return {};
    return chiave_accettata(negozio, *k);
}

}  // namespace

Preparazione Chiamata::prepara() const {
    Preparazione p;
    // The rows are worked out after a key's check, and the size measured on the row's text.
    const auto documento = [&](std::string_view negozio, const json& doc, bool chiave, bool add) {
        if (chiave)
            if (auto k = chiave_del_documento(negozio, doc); !k) {
                p.rifiuto = std::move(k.error());
                return false;
            }
        p.righe.push_back(add ? store::Store::prepare_add(negozio, doc)
                              : store::Store::prepare_put(negozio, doc));
        if (auto m = misura_accettata(negozio, doc, &p.righe.back()); !m) {
            p.rifiuto = std::move(m.error());
            return false;
        }
        return true;
    };
    if (const auto* c = std::get_if<DbPut>(&v_)) {
        documento(c->store, c->doc, true, false);
    } else if (const auto* c = std::get_if<DbAdd>(&v_)) {
        documento(c->store, c->doc, false, true);
    } else if (const auto* c = std::get_if<DbTx>(&v_)) {
        for (const auto& op : c->ops) {
            if (const auto* put = std::get_if<store::ops::Put>(&op.op)) {
                if (!documento(c->store, put->doc, true, false)) break;
            } else if (auto k = chiave_accettata(c->store, std::get<store::ops::Delete>(op.op).key);
                       !k) {
                p.rifiuto = std::move(k.error());
                break;
            }
        }
    }
    if (p.rifiuto) p.righe.clear();
    return p;
}

Chiamata::~Chiamata() {
    std::visit(
        [](auto& c) {
            using T = std::decay_t<decltype(c)>;
            if constexpr (std::is_same_v<T, DbPut> || std::is_same_v<T, DbAdd>)
                util::json_libera::libera(c.doc);
            else if constexpr (std::is_same_v<T, Crm>)
                util::json_libera::libera(c.args);
        },
        v_);
}

std::expected<Risposta, CmdError> Chiamata::esegui(const store::Store& s, std::string_view now) && {
    Preparazione p = prepara();
    return std::move(*this).esegui(s, now, std::move(p));
}

std::expected<Risposta, CmdError> Chiamata::esegui(const store::Store& s, std::string_view now,
                                                   Preparazione p) && {
    if (p.rifiuto) return std::unexpected(std::move(*p.rifiuto));
    return std::visit(
        [&](auto& c) -> std::expected<Risposta, CmdError> {
            using T = std::decay_t<decltype(c)>;
            if constexpr (std::is_same_v<T, DbGet>) {
                if (auto k = chiave_accettata(c.store, c.key); !k)
                    return std::unexpected(std::move(k.error()));
                auto r = s.get(c.store, c.key);
                if (!r) return store_failure(r);
                if (!*r) return Risposta(nullptr);
                return in_json(**r);
            } else if constexpr (std::is_same_v<T, DbGetAll>) {
                return docs_testo([&](const auto& fn) { return s.for_each(c.store, fn); });
            } else if constexpr (std::is_same_v<T, DbPut>) {
                const auto& riga = p.righe.at(0);
                if (!riga) return store_failure(riga);
                auto r = s.put(*riga);
                if (!r) return store_failure(r);
                return Risposta(nullptr);
            } else if constexpr (std::is_same_v<T, DbAdd>) {
                const auto& riga = p.righe.at(0);
                if (!riga) return store_failure(riga);
                auto r = s.add(*riga, c.doc);
                if (!r) return store_failure(r);
                return key_json(*r);
            } else if constexpr (std::is_same_v<T, DbDelete>) {
                if (auto k = chiave_accettata(c.store, c.key); !k)
                    return std::unexpected(std::move(k.error()));
                auto r = s.delete_(c.store, c.key);
                if (!r) return store_failure(r);
                return Risposta(nullptr);
            } else if constexpr (std::is_same_v<T, DbGetAllFromIndex>) {
                return docs_testo([&](const auto& fn) {
                    return s.for_each_from_index(c.store, c.index, c.query, fn);
                });
            } else if constexpr (std::is_same_v<T, DbGetAllKeysFromIndex>) {
                auto r = s.get_all_keys_from_index(c.store, c.index, c.query);
                if (!r) return store_failure(r);
                Risposta out = Risposta::array();
                for (const Key& k : *r) out.push_back(key_json(k));
                return out;
            } else if constexpr (std::is_same_v<T, DbTx>) {
                auto r = s.apply_batch(c.store, c.ops, p.righe);
                if (!r) return store_failure(r);
                return Risposta(nullptr);
            } else if constexpr (std::is_same_v<T, DbIsEmpty>) {
                auto r = s.is_empty("athletes");
                if (!r) return store_failure(r);
                return Risposta(*r);
            } else if constexpr (std::is_same_v<T, DbEntries>) {
                return voci_testo(s, c);
            } else if constexpr (std::is_same_v<T, DbGetAllPiece>) {
                if (c.after)
                    if (auto k = chiave_accettata(c.store, *c.after); !k)
                        return std::unexpected(std::move(k.error()));
                return pezzo_testo(s, c);
            } else {
                auto r = crm::dispatch::dispatch(s.conn(), c.cmd, std::move(c.args), now);
                if (!r) return std::unexpected(r.error().errore());
                // Already an answer's JSON: its records keep their declared key order.
                return std::move(*r);
            }
        },
        v_);
}

std::string Chiamata::scrivi() const {
    std::string out = "{\"comando\":\"";
    out += comando();
    out += '"';
    std::visit(
        [&](const auto& c) {
            using T = std::decay_t<decltype(c)>;
            if constexpr (!std::is_same_v<T, DbIsEmpty> && !std::is_same_v<T, Crm> &&
                          !std::is_same_v<T, DbEntries>) {
                member(out, "store");
                put_string(out, c.store);
            }
            if constexpr (std::is_same_v<T, DbGetAllPiece>) {
                member(out, "index");
                put_string(out, c.index);
                member(out, "query");
                put_keys(out, c.query);
                member(out, "after");
                if (c.after)
                    put_key(out, *c.after);
                else
                    out += "null";
                member(out, "keys");
                out += c.keys ? "true" : "false";
            }
            if constexpr (std::is_same_v<T, DbGet> || std::is_same_v<T, DbDelete>) {
                member(out, "key");
                put_key(out, c.key);
            } else if constexpr (std::is_same_v<T, DbPut> || std::is_same_v<T, DbAdd>) {
                member(out, "doc");
                put_json(out, c.doc);
            } else if constexpr (std::is_same_v<T, DbGetAllFromIndex> ||
                                 std::is_same_v<T, DbGetAllKeysFromIndex>) {
                member(out, "index");
                put_string(out, c.index);
                member(out, "query");
                put_keys(out, c.query);
            } else if constexpr (std::is_same_v<T, DbTx>) {
                member(out, "ops");
                out += '[';
                for (std::size_t i = 0; i < c.ops.size(); ++i) {
                    if (i) out += ',';
                    if (const auto* p = std::get_if<store::ops::Put>(&c.ops[i].op)) {
                        out += R"({"op":"put","doc":)";
                        put_json(out, p->doc);
                    } else {
                        out += R"({"op":"delete","key":)";
                        put_key(out, std::get<store::ops::Delete>(c.ops[i].op).key);
                    }
                    out += '}';
                }
                out += ']';
            } else if constexpr (std::is_same_v<T, DbEntries>) {
                member(out, "vaultId");
                put_string(out, c.vault_id);
                member(out, "kind");
                put_string(out, c.kind);
                member(out, "view");
                put_string(out, store::entry_view::name(c.view));
            } else if constexpr (std::is_same_v<T, Crm>) {
                member(out, "cmd");
                put_string(out, c.cmd);
                member(out, "args");
                put_json(out, c.args);
            }
        },
        v_);
    out += '}';
    return out;
}

std::expected<Chiamata, std::string> Chiamata::leggi(std::string_view text) {
    // Members given twice in the outer object; refused below, by the variant's rules.
    std::vector<std::string> repeated;
    using util::json_strict::Path;
    const util::json_strict::Repeats repeats{
        .watch = [](Path p) { return p.empty(); },
        .found = [&](Path, const std::string& name) -> std::optional<std::string> {
            repeated.push_back(name);
            return std::nullopt;
        }};
    auto root = util::json_strict::parse(text, repeats);
    if (!root) return fail(std::move(root.error()));
    const json& obj = *root;
    if (!obj.is_object())
        return fail(fmt::format("invalid type: {}, expected internally tagged enum Chiamata",
                                obj.type_name()));
    auto tag = obj.find("comando");
    if (tag == obj.end()) return fail("missing field `comando`");
    if (!tag->is_string())
        return fail(fmt::format("invalid type: {}, expected variant identifier", tag->type_name()));
    const auto& name = tag->get_ref<const std::string&>();
    auto found = std::ranges::find(TAGS, name);
    if (found == TAGS.end())
        return fail(fmt::format("unknown variant `{}`", util::citazione(name)));
    const auto variant = static_cast<std::size_t>(found - TAGS.begin());
    const auto& own = fields()[variant];

    if (variant != 8) {
        if (!repeated.empty())
            return fail(fmt::format("duplicate field `{}`", util::citazione(repeated.front())));
        for (const auto& [k, v] : obj.items()) {
            if (k != "comando" && std::ranges::find(own, k) == own.end())
                return fail(fmt::format("unknown field `{}`", util::citazione(k)));
        }
        for (std::string_view f : own) {
            if (!obj.contains(std::string(f))) return fail(fmt::format("missing field `{}`", f));
        }
    } else if (std::ranges::find(repeated, "comando") != repeated.end()) {
        return fail("duplicate field `comando`");
    }
    return build(variant, obj, text);
}

void pezzo_di_prova(std::optional<std::size_t> byte) {
    byte_del_pezzo = byte.value_or(store::PIECE_BYTES);
}

}  // namespace postazioni::chiamata
