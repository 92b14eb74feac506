/*
 * Keeps a workstation's link as one JSON file. Reading goes from `leggi` through `analizza` to
 * small field helpers that pass the first error text up; `leggi` then drops that text and returns
 * no configuration. Saving goes from `salva` through `scrivi` to `scrivi_file`, which fills a
 * temporary file and renames it into place. No state is kept between calls and nothing is locked
 * here: saves of the same file share one temporary name, so callers must take turns.
 */
#include "postazioni/config.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <system_error>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "util/json_strict.hpp"

namespace postazioni::config {

namespace fs = std::filesystem;
using nlohmann::json;
using ordered = nlohmann::ordered_json;

namespace {

// Appended to the target's full name, so both files share a folder. A rename replaces its target
// in one step only within a single file system.
constexpr std::string_view TMP_SUFFIX = ".tmp";

std::string os_text(int err) {
    return std::strerror(err);
}

// Takes the error number as a value, because later system calls may overwrite `errno`.
std::string failure(const fs::path& p, int err) {
    return fmt::format("{}: {}", p.string(), os_text(err));
}

// The bare `std::unexpected` converts to an `expected` of whatever value type the caller returns,
// so one helper serves them all.
std::unexpected<std::string> fail(std::string text) {
    return std::unexpected(std::move(text));
}

// The pointer refers into `obj` and is valid only while that document lives unchanged. A member
// holding null is found, so it fails later on its type, not as missing.
std::expected<const json*, std::string> field(const json& obj, std::string_view name) {
    auto it = obj.find(std::string(name));
    if (it == obj.end()) return fail(fmt::format("missing field `{}`", name));
    return &*it;
}

std::expected<std::string, std::string> text_field(const json& obj, std::string_view name) {
    auto f = field(obj, name);
    if (!f) return fail(f.error());
    if (!(*f)->is_string())
        return fail(
            fmt::format("invalid type: {}, expected a string in `{}`", (*f)->type_name(), name));
    return (*f)->get<std::string>();
}

std::expected<std::uint64_t, std::string> unsigned_field(const json& obj, std::string_view name,
                                                         std::uint64_t max) {
    auto f = field(obj, name);
    if (!f) return fail(f.error());
    const json& v = **f;
    std::uint64_t n = 0;
    // The parser stores non-negative integers as unsigned; the signed branch takes a non-negative
    // value held as signed. A number such as 3.0 is a float and ends in the type error.
    if (v.is_number_unsigned()) {
        n = v.get<std::uint64_t>();
    } else if (v.is_number_integer() && v.get<std::int64_t>() >= 0) {
        n = static_cast<std::uint64_t>(v.get<std::int64_t>());
    } else if (v.is_number_integer()) {
        return fail(fmt::format("invalid value: integer `{}`, expected an unsigned integer in `{}`",
                                v.get<std::int64_t>(), name));
    } else {
        return fail(fmt::format("invalid type: {}, expected an unsigned integer in `{}`",
                                v.type_name(), name));
    }
    // `max` is inclusive. The check precedes the caller's narrowing: with 65535 as the limit,
    // 65536 is refused here instead of becoming port 0.
    if (n > max)
        return fail(
            fmt::format("invalid value: integer `{}`, expected at most {} in `{}`", n, max, name));
    return n;
}

// Fields are read in a fixed order and the first bad one gives the error. Only presence, type and
// the port's range are judged, so an empty address list or name is accepted.
std::expected<Principale, std::string> read_principale(const json& obj) {
    if (!obj.is_object())
        return fail(fmt::format("invalid type: {}, expected struct Principale", obj.type_name()));
    Principale p;
    auto nome = text_field(obj, "nome");
    if (!nome) return fail(nome.error());
    p.nome = std::move(*nome);
    auto ind = field(obj, "indirizzi");
    if (!ind) return fail(ind.error());
    if (!(*ind)->is_array())
        return fail(fmt::format("invalid type: {}, expected a sequence in `indirizzi`",
                                (*ind)->type_name()));
    for (const json& a : **ind) {
        if (!a.is_string())
            return fail(
                fmt::format("invalid type: {}, expected a string in `indirizzi`", a.type_name()));
        p.indirizzi.push_back(a.get<std::string>());
    }
    auto porta = unsigned_field(obj, "porta", 65535);
    if (!porta) return fail(porta.error());
    p.porta = static_cast<std::uint16_t>(*porta);
    auto impronta = text_field(obj, "impronta");
    if (!impronta) return fail(impronta.error());
    p.impronta = std::move(*impronta);
    auto radice = text_field(obj, "radice");
    if (!radice) return fail(radice.error());
    p.radice = std::move(*radice);
    return p;
}

}  // namespace

fs::path percorso(const fs::path& dir) {
    return dir / NOME_FILE;
}

// The order of the assignments is the order of the keys in the file, which the plain `json` type
// would sort by name.
std::string scrivi(const ConfigPostazione& c) {
    ordered p = ordered::object();
    p["nome"] = c.principale.nome;
    p["indirizzi"] = c.principale.indirizzi;
    p["porta"] = c.principale.porta;
    p["impronta"] = c.principale.impronta;
    p["radice"] = c.principale.radice;
    ordered o = ordered::object();
    o["nome"] = c.nome;
    o["principale"] = std::move(p);
    o["token"] = c.token;
    o["segreto"] = c.segreto;
    o["seq_tetto"] = c.seq_tetto;
    // These keys are left out at their default values, and `analizza` keeps the same defaults when
    // they are absent, so leaving them out loses nothing.
    if (!c.epoca.empty()) o["epoca"] = c.epoca;
    if (!c.macchina.empty()) o["macchina"] = c.macchina;
    if (c.abbinata != 0) o["abbinata"] = c.abbinata;
    if (c.rifiuto) o["rifiuto"] = util::errore_json(*c.rifiuto);
    // The strict handler throws on invalid UTF-8, so a damaged token or secret is never silently
    // altered on its way to disk. `salva` turns the exception into an error text.
    return o.dump(2, ' ', false, json::error_handler_t::strict);
}

std::expected<ConfigPostazione, std::string> analizza(std::string_view text) {
    // A member given twice is refused in the outer object and in the object under "principale".
    using util::json_strict::Path;
    const util::json_strict::Repeats repeats{
        .watch =
            [](Path p) {
                // An empty path is the outer object; a single key "principale" outside an array is
                // the nested one. Repeats elsewhere, such as inside "rifiuto", are not watched.
                return p.empty() || (p.size() == 1 && !p[0].in_array && p[0].key == "principale");
            },
        .found = [](Path, const std::string& name) -> std::optional<std::string> {
            return fmt::format("duplicate field `{}`", name);
        }};
    auto root = util::json_strict::parse(text, repeats);
    if (!root) return fail(std::move(root.error()));
    const json& obj = *root;
    if (!obj.is_object())
        return fail(
            fmt::format("invalid type: {}, expected struct ConfigPostazione", obj.type_name()));
    ConfigPostazione c;
    auto nome = text_field(obj, "nome");
    if (!nome) return fail(nome.error());
    c.nome = std::move(*nome);
    auto pf = field(obj, "principale");
    if (!pf) return fail(pf.error());
    auto p = read_principale(**pf);
    if (!p) return fail(p.error());
    c.principale = std::move(*p);
    auto token = text_field(obj, "token");
    if (!token) return fail(token.error());
    c.token = std::move(*token);
    auto segreto = text_field(obj, "segreto");
    if (!segreto) return fail(segreto.error());
    c.segreto = std::move(*segreto);
    auto seq = unsigned_field(obj, "seq_tetto", UINT64_MAX);
    if (!seq) return fail(seq.error());
    c.seq_tetto = *seq;
    // Absent is fine, but a wrong type makes the whole file unreadable. The three optional keys
    // after it are skipped instead when their type is wrong.
    if (auto e = obj.find("epoca"); e != obj.end()) {
        if (!e->is_string())
            return fail(
                fmt::format("invalid type: {}, expected a string in `epoca`", e->type_name()));
        c.epoca = e->get<std::string>();
    }
    if (auto m = obj.find("macchina"); m != obj.end() && m->is_string())
        c.macchina = m->get<std::string>();
    if (auto a = obj.find("abbinata"); a != obj.end() && a->is_number_integer())
        c.abbinata = a->get<std::int64_t>();
    // Both texts must be present; with only one of them no refusal is set and the rest of the
    // configuration still loads.
    if (auto r = obj.find("rifiuto"); r != obj.end() && r->is_object()) {
        auto code = r->find("code");
        auto message = r->find("message");
        if (code != r->end() && code->is_string() && message != r->end() && message->is_string())
            c.rifiuto = util::Errore{code->get<std::string>(), message->get<std::string>()};
    }
    return c;
}

std::optional<ConfigPostazione> leggi(const fs::path& dir) {
    std::ifstream in(percorso(dir), std::ios::binary);
    if (!in) return std::nullopt;
    std::ostringstream text;
    // An empty file leaves `text` empty, which is not valid JSON, so `analizza` refuses it.
    text << in.rdbuf();
    if (in.bad()) return std::nullopt;
    auto c = analizza(text.view());
    if (!c) return std::nullopt;
    return std::move(*c);
}

// The target is touched only by the final rename, so a failure at an earlier step leaves its
// previous content whole.
std::expected<void, std::string> scrivi_file(const fs::path& file, std::string_view text) {
    std::error_code ec;
    fs::create_directories(file.parent_path(), ec);
    if (ec) return fail(fmt::format("{}: {}", file.parent_path().string(), ec.message()));

    fs::path tmp = file;
    tmp += TMP_SUFFIX;
    ::unlink(tmp.c_str());

    // O_EXCL refuses an existing name, which is why a leftover is unlinked first. The mode applies
    // only when a file is created; reopening an old one would keep whatever mode it had.
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) return fail(failure(tmp, errno));
    // Receives the error number before `close` and `unlink` run, since either may change `errno`.
    auto abandon = [&](int err) {
        ::close(fd);
        ::unlink(tmp.c_str());
        return fail(failure(tmp, err));
    };
    std::size_t written = 0;
    // One `write` may take only part of the text: if 500 of 1200 bytes go out, the next turn
    // offers the remaining 700 from offset 500. A call interrupted by a signal is repeated from
    // the same offset.
    while (written < text.size()) {
        ssize_t n = ::write(fd, text.data() + written, text.size() - written);
        if (n < 0) {
            if (errno == EINTR) continue;
            return abandon(errno);
        }
        written += static_cast<std::size_t>(n);
    }
    // The data must reach the disk before the rename, or a power loss could leave the final name
    // on incomplete content.
    if (::fsync(fd) != 0) return abandon(errno);
    ::close(fd);
    if (::rename(tmp.c_str(), file.c_str()) != 0) return fail(failure(file, errno));
    return {};
}

// The whole text is built before the disk is touched, so a configuration that cannot be serialised
// changes no file.
std::expected<void, std::string> salva(const fs::path& dir, const ConfigPostazione& c) {
    std::string text;
    try {
        text = scrivi(c);
    } catch (const std::exception& e) {
        return fail(e.what());
    }
    return scrivi_file(percorso(dir), text);
}

std::expected<void, std::string> cancella(const fs::path& dir) {
    const fs::path p = percorso(dir);
    // ENOENT counts as success, so removing twice is harmless. Any other error is returned, and
    // `scollega` relies on it to stay connected.
    if (::unlink(p.c_str()) != 0 && errno != ENOENT) return fail(failure(p, errno));
    return {};
}

}  // namespace postazioni::config
