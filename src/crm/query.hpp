#pragma once
// Small helpers of the gym modules over store::sql: a store result as a CRM result, and a
// statement prepared with its parameters bound.

#include <initializer_list>
#include <optional>
#include <string_view>
#include <type_traits>
#include <utility>

#include "crm/error.hpp"
#include "store/sqlite.hpp"

namespace crm::query {

using store::sql::Connection;
using store::sql::Statement;
using store::sql::Value;

// A store result as a CRM result: a database failure keeps the store's code and message.
template <class T>
Result<T> lift(store::sql::Result<T>&& r) {
    if (!r) return std::unexpected(CrmError(r.error()));
    if constexpr (std::is_void_v<T>)
        return {};
    else
        return std::move(*r);
}

// `sql` prepared with ?1..?n bound to `params`.
inline Result<Statement> prepare(const Connection& conn, std::string_view sql,
                                 std::initializer_list<Value> params = {}) {
    auto st = conn.prepare(sql);
    if (!st) return std::unexpected(CrmError(st.error()));
    if (auto b = st->bind_all(std::span<const Value>(params.begin(), params.size())); !b)
        return std::unexpected(CrmError(b.error()));
    return std::move(*st);
}

// Runs a statement that returns no rows.
inline Result<void> run(const Connection& conn, std::string_view sql,
                        std::initializer_list<Value> params = {}) {
    return lift(conn.run(sql, params));
}

// Whether the statement returns at least one row.
inline Result<bool> any_row(const Connection& conn, std::string_view sql,
                            std::initializer_list<Value> params) {
    auto st = prepare(conn, sql, params);
    if (!st) return std::unexpected(std::move(st.error()));
    return lift(st->step());
}

}  // namespace crm::query
