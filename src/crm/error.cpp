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
    // Thousands grouped with a dot, as Italian writes them.
    std::string limit = fmt::format("{}", max);
    for (std::size_t i = limit.size(); i > 3; i -= 3) limit.insert(i - 3, ".");
    return std::unexpected(CrmError::invalid_input(
        fmt::format("testo troppo lungo in {}: al massimo {} caratteri", name, limit)));
}

}  // namespace crm
