/*
 * Keeps the list of uncertain writes on disk as JSON, and decides how old each entry is and
 * whether it may be sent again. Text from leggi passes through analizza, which drops malformed
 * entries one by one instead of rejecting the file. The times it yields still count on the boot
 * clock they were saved under, so adotta has to move an entry to the current one before ripetibile
 * compares ages. Nothing here locks or keeps state between calls.
 */
#include "postazioni/incerte.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <limits>
#include <sstream>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "postazioni/config.hpp"

namespace postazioni::incerte {

namespace fs = std::filesystem;

namespace {

bool hex_minuscolo(std::string_view s, std::size_t n) {
    return s.size() == n && std::ranges::all_of(s, [](char c) {
               return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
           });
}

// a - b, held within the 64-bit range.
std::int64_t differenza(std::int64_t a, std::int64_t b) {
    std::int64_t d = 0;
    // Overflow needs operands of opposite sign, so a < b alone tells which end was passed: the
    // 64-bit minimum less 1 stays at the minimum.
    if (__builtin_sub_overflow(a, b, &d))
        return a < b ? std::numeric_limits<std::int64_t>::min()
                     : std::numeric_limits<std::int64_t>::max();
    return d;
}

}  // namespace

void adotta(Incerta& e, std::int64_t adesso, const Avvio& ora) {
    // This default stands when the wall clock gives an impossible age: up for 600 s with a wall
    // age of 300 s, the entry counts 82800 and ripetibile refuses it.
    std::int64_t eta = DURATA;
    if (util::stesso_avvio(e.avvio, ora.id)) {
        eta = differenza(ora.secondi, e.nato);
    } else if (const std::int64_t muro = differenza(adesso, e.tempo); muro >= ora.secondi) {
        std::int64_t piu = 0;
        // A wall age of 10000 s becomes 60400; from 32400 s (9 hours) up, the margin alone reaches
        // DURATA.
        eta = __builtin_add_overflow(muro, SCARTO_OROLOGIO, &piu) ? DURATA : piu;
    }
    // Often negative, since the entry may predate this boot: 600 s up and an age of 60400 give
    // -59800.
    e.nato = ora.secondi - std::clamp<std::int64_t>(eta, 0, DURATA);
    if (e.risposta != 0) {
        std::int64_t risposta = ora.secondi;
        if (util::stesso_avvio(e.avvio, ora.id)) {
            risposta = differenza(ora.secondi, e.risposto);
        } else if (const std::int64_t muro = differenza(adesso, e.risposta); muro >= ora.secondi) {
            // With 600 s up and a wall age of 60000, the answer counts 9600 s old.
            risposta = std::max(ora.secondi, muro - SCARTO_OROLOGIO);
        }
        e.risposto = ora.secondi - std::clamp<std::int64_t>(risposta, 0, DURATA);
    }
    // Must come last: both comparisons above need the boot the entry was saved under.
    e.avvio = ora.id;
}

std::string legame_di(std::string_view token) {
    return util::hex_lower(util::sha256("qv-bravon-legame:" + std::string(token))).substr(0, 32);
}

bool ripetibile(const Incerta& e, std::int64_t ora, const Abbinamento& a) {
    if (ora - e.nato >= DURATA) return false;
    if (e.legame == a.legame) return true;
    // Two empty texts would compare equal although both mean unknown, hence the emptiness tests;
    // checking one side is enough once equality holds.
    return !a.epoca.empty() && e.epoca == a.epoca && !a.macchina.empty() &&
           e.macchina == a.macchina;
}

fs::path percorso(const fs::path& dir) {
    return dir / NOME_FILE;
}

std::string scrivi(const std::vector<Incerta>& lista) {
    nlohmann::ordered_json a = nlohmann::ordered_json::array();
    for (const auto& e : lista)
        a.push_back({{"id", e.id},
                     {"impronta", util::hex_lower(e.impronta)},
                     {"tempo", e.tempo},
                     {"risposta", e.risposta},
                     {"avvio", e.avvio},
                     {"nato", e.nato},
                     {"risposto", e.risposto},
                     {"epoca", e.epoca},
                     {"legame", e.legame},
                     {"macchina", e.macchina}});
    // dump throws on text that is not valid UTF-8, so the entries' texts must be.
    return a.dump();
}

std::vector<Incerta> analizza(std::string_view text) {
    std::vector<Incerta> out;
    const auto a = nlohmann::json::parse(text, nullptr, false);
    if (a.is_discarded() || !a.is_array()) return out;
    for (const auto& v : a) {
        if (!v.is_object()) continue;
        auto id = v.find("id");
        auto impronta = v.find("impronta");
        auto tempo = v.find("tempo");
        auto risposta = v.find("risposta");
        auto nato = v.find("nato");
        auto risposto = v.find("risposto");
        // A missing optional number is accepted and later read as 0; one of another type drops the
        // entry.
        const auto intero = [&](const auto& it) {
            return it == v.end() || it->is_number_integer();
        };
        if (id == v.end() || !id->is_string() || impronta == v.end() || !impronta->is_string() ||
            tempo == v.end() || !tempo->is_number_integer() || !intero(risposta) || !intero(nato) ||
            !intero(risposto))
            continue;
        const auto& i = id->get_ref<const std::string&>();
        const auto& h = impronta->get_ref<const std::string&>();
        if (!hex_minuscolo(i, 32) || !hex_minuscolo(h, 64)) continue;
        auto byte = util::hex_decode(h);
        if (!byte || byte->size() != 32) continue;
        const auto numero = [&](const auto& it) {
            return it == v.end() ? std::int64_t{0} : it->template get<std::int64_t>();
        };
        const auto testo = [&](const char* k) {
            auto it = v.find(k);
            return it != v.end() && it->is_string() ? it->get<std::string>() : std::string();
        };
        // Positional, so the order must follow Incerta's fields; ereditata is left at its default.
        Incerta e{i,
                  {},
                  tempo->get<std::int64_t>(),
                  numero(risposta),
                  testo("avvio"),
                  numero(nato),
                  numero(risposto),
                  testo("epoca"),
                  testo("legame"),
                  testo("macchina")};
        std::copy(byte->begin(), byte->end(), e.impronta.begin());
        out.push_back(std::move(e));
    }
    // The oldest come first, so the front is cut: of 130 entries the first 2 go.
    if (out.size() > 2 * MASSIME)
        out.erase(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(out.size() - 2 * MASSIME));
    return out;
}

std::vector<Incerta> leggi(const fs::path& dir) {
    std::ifstream in(percorso(dir), std::ios::binary);
    if (!in) return {};
    std::ostringstream text;
    text << in.rdbuf();
    if (in.bad()) return {};
    return analizza(text.view());
}

std::expected<void, std::string> salva(const fs::path& dir, const std::vector<Incerta>& lista) {
    const fs::path file = percorso(dir);
    if (lista.empty()) {
        // A file already gone counts as success, since leggi reads it as an empty list too.
        if (::unlink(file.c_str()) != 0 && errno != ENOENT)
            return std::unexpected(fmt::format("{}: {}", file.string(), std::strerror(errno)));
        return {};
    }
    return config::scrivi_file(file, scrivi(lista));
}

}  // namespace postazioni::incerte
