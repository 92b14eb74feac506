/*
 * Reports a bad date or an overlong text as a CrmError, and shortens stored texts in place for
 * lists. Both length functions count code points by skipping UTF-8 continuation bytes (top bits
 * 10), so valid text is cut between whole characters.
 */
#include "crm/error.hpp"
#include "util/utf8.hpp"

#include <fmt/format.h>

namespace crm {

Result<Date> parse_date(std::string_view name, std::string_view text) {
    if (auto d = Date::parse(text)) return *d;
    return std::unexpected(CrmError(
        "crm/invalid-date",
        fmt::format("data non valida in {}: \u00ab{}\u00bb", name, util::citazione(text))));
}

Result<void> check_length(std::string_view name, std::string_view text, std::size_t max) {
    // A character takes one to four bytes: most texts are decided by their size alone.
    if (text.size() <= max) return {};
    std::size_t characters = 0;
    for (const char c : text)
        if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++characters;
    if (characters <= max) return {};
    return std::unexpected(CrmError::invalid_input(
        fmt::format("testo troppo lungo in {}: al massimo {} caratteri", name, migliaia(max))));
}

void cut_for_list(std::string& text, std::size_t max) {
    if (text.size() <= max) return;
    std::size_t characters = 0;
    // The count rises after the comparison, so the cut falls where character max + 1 begins: with
    // max 2, "aèb" is cut at byte 3 and keeps "aè".
    for (std::size_t i = 0; i < text.size(); ++i)
        if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80 && characters++ == max) {
            text.resize(i);
            text.shrink_to_fit();
            return;
        }
}

void cut_for_list(std::optional<std::string>& text, std::size_t max) {
    if (text) cut_for_list(*text, max);
}

std::string migliaia(std::size_t n) {
    const std::string cifre = fmt::format("{}", n);
    std::string out;
    for (std::size_t i = 0; i < cifre.size(); ++i) {
        // A dot precedes a digit when the digits left are a multiple of three: 65536 gets it at i
        // = 2. Without i > 0, 200 would become ".200".
        if (i > 0 && (cifre.size() - i) % 3 == 0) out += '.';
        out += cifre[i];
    }
    return out;
}

}  // namespace crm
