#pragma once
// Lists of codes stored as one comma-separated text: the weekdays of a rule ("MO,TH"), the reasons
// a booking was forced ("no-subscription,no-certificate").

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace crm {

// The codes of a stored list, empty pieces left out; none for a missing text.
inline std::vector<std::string> split_codes(const std::optional<std::string>& stored) {
    std::vector<std::string> out;
    if (!stored) return out;
    std::string_view rest = *stored;
    while (true) {
        const auto comma = rest.find(',');
        const auto piece = rest.substr(0, comma);
        if (!piece.empty()) out.emplace_back(piece);
        if (comma == std::string_view::npos) break;
        rest.remove_prefix(comma + 1);
    }
    return out;
}

// The codes as one stored text.
inline std::string join_codes(const std::vector<std::string>& codes) {
    std::string out;
    for (const auto& c : codes) {
        if (!out.empty()) out += ',';
        out += c;
    }
    return out;
}

}  // namespace crm
