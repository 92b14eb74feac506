#pragma once
// Pieces shared by the answers the gym modules write.

#include <optional>

namespace crm {

// An optional value as an answer's value: null when absent.
template <class J, class T>
J or_null(const std::optional<T>& v) {
    return v ? J(*v) : J(nullptr);
}

}  // namespace crm
