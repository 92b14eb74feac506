#pragma once
// Small helpers of the agenda and catalogue code over the store's SQLite layer: statements whose
// failures come back as CrmError (the store's code and message), and a row reader that keeps the
// first failing column read.

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "crm/error.hpp"
#include "store/sqlite.hpp"

namespace crm::agenda::db {

using store::sql::Connection;
using store::sql::Statement;
using store::sql::Value;

// Prepares `sql` and binds ?1..?n.
inline Result<Statement> query(const Connection& conn, std::string_view sql,
                               std::span<const Value> params = {}) {
    auto st = conn.prepare(sql);
    if (!st) return std::unexpected(CrmError(st.error()));
    if (!params.empty())
        if (auto b = st->bind_all(params); !b) return std::unexpected(CrmError(b.error()));
    return std::move(*st);
}
inline Result<Statement> query(const Connection& conn, std::string_view sql,
                               std::initializer_list<Value> params) {
    return query(conn, sql, std::span<const Value>(params.begin(), params.size()));
}

// Runs a statement that returns no rows.
inline Result<void> run(const Connection& conn, std::string_view sql,
                        std::initializer_list<Value> params = {}) {
    if (auto r = conn.run(sql, std::span<const Value>(params.begin(), params.size())); !r)
        return std::unexpected(CrmError(r.error()));
    return {};
}

// Advances: true when a row is available.
inline Result<bool> step(Statement& st) {
    auto r = st.step();
    if (!r) return std::unexpected(CrmError(r.error()));
    return *r;
}

inline Value opt_text(const std::optional<std::string>& v) {
    return v ? Value(*v) : Value(std::monostate{});
}
inline Value opt_int(const std::optional<std::int64_t>& v) {
    return v ? Value(*v) : Value(std::monostate{});
}

// Typed reads of one row; after the reads, `error()` holds the first failure, if any.
class Row {
  public:
    explicit Row(const Statement& st) : st_(st) {}

    std::int64_t integer(int col) { return keep(st_.get_int(col), std::int64_t{0}); }
    std::string text(int col) { return keep(st_.get_text(col), std::string()); }
    std::optional<std::int64_t> opt_integer(int col) {
        return keep(st_.get_opt_int(col), std::optional<std::int64_t>());
    }
    std::optional<std::string> opt_text(int col) {
        return keep(st_.get_opt_text(col), std::optional<std::string>());
    }

    const std::optional<CrmError>& error() const { return error_; }

  private:
    template <class T>
    T keep(store::sql::Result<T>&& r, T fallback) {
        if (r) return std::move(*r);
        if (!error_) error_ = CrmError(r.error());
        return fallback;
    }

    const Statement& st_;
    std::optional<CrmError> error_;
};

}  // namespace crm::agenda::db
