#pragma once
// A JSON value written as the page's JSON.stringify writes the value its JSON.parse reads from the
// value's text: the canonical form of util/json_flusso.hpp. Numbers go through the nearest double
// (an integer past 2^53 as the page rounds it), strings are escaped as the page escapes them, and
// in every object the members whose names are array indices come first in ascending order, then
// the others in the value's own order (by name for nlohmann::json, as given for ordered_json).
// The value must be valid UTF-8 and of bounded depth (util/json_depth.hpp): the writer recurses.

#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "util/json_flusso.hpp"

namespace util::json_pagina {

template <class J>
void scrivi(std::string& out, const J& v) {
    using json_flusso::scrivi_numero;
    using json_flusso::scrivi_stringa;
    switch (v.type()) {
        case J::value_t::null:
        case J::value_t::discarded:
        case J::value_t::binary:
            out += "null";
            return;
        case J::value_t::boolean:
            out += v.template get<bool>() ? "true" : "false";
            return;
        case J::value_t::number_integer:
            scrivi_numero(out, static_cast<double>(v.template get<std::int64_t>()));
            return;
        case J::value_t::number_unsigned:
            scrivi_numero(out, static_cast<double>(v.template get<std::uint64_t>()));
            return;
        case J::value_t::number_float:
            scrivi_numero(out, v.template get<double>());
            return;
        case J::value_t::string:
            scrivi_stringa(out, v.template get_ref<const std::string&>());
            return;
        case J::value_t::array: {
            out += '[';
            bool primo = true;
            for (const auto& e : v) {
                if (!primo) out += ',';
                primo = false;
                scrivi(out, e);
            }
            out += ']';
            return;
        }
        case J::value_t::object: {
            std::vector<std::pair<std::int64_t, typename J::const_iterator>> indici;
            for (auto it = v.cbegin(); it != v.cend(); ++it)
                if (std::int64_t i = 0; json_flusso::nome_indice(it.key(), i))
                    indici.emplace_back(i, it);
            std::sort(indici.begin(), indici.end(),
                      [](const auto& a, const auto& b) { return a.first < b.first; });
            out += '{';
            bool primo = true;
            auto membro = [&](const std::string& nome, const J& valore) {
                if (!primo) out += ',';
                primo = false;
                scrivi_stringa(out, nome);
                out += ':';
                scrivi(out, valore);
            };
            for (const auto& [i, it] : indici) membro(it.key(), it.value());
            for (auto it = v.cbegin(); it != v.cend(); ++it)
                if (std::int64_t i = 0; !json_flusso::nome_indice(it.key(), i))
                    membro(it.key(), it.value());
            out += '}';
            return;
        }
    }
}

template <class J>
std::string testo(const J& v) {
    std::string out;
    scrivi(out, v);
    return out;
}

}  // namespace util::json_pagina
