#include "crm/error.hpp"

#include <fmt/format.h>

namespace crm {

Result<Date> parse_date(std::string_view name, std::string_view text) {
    if (auto d = Date::parse(text)) return *d;
    return std::unexpected(CrmError(
        "crm/invalid-date", fmt::format("data non valida in {}: \u00ab{}\u00bb", name, text)));
}

}  // namespace crm
