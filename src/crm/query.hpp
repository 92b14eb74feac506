#pragma once
// Small helpers of the gym modules over store::sql: a store result as a CRM result, statements
// prepared with their parameters bound, a row reader that keeps the first failing column read, and
// walks over every row of a statement.

#include <sqlite3.h>

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "crm/error.hpp"
#include "crm/stored.hpp"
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

// The error of a failed result, for a function answering another type.
template <class T>
std::unexpected<CrmError> fail(const Result<T>& r) {
    return std::unexpected(r.error());
}

// `sql` prepared with ?1..?n bound to `params`.
inline Result<Statement> prepare(const Connection& conn, std::string_view sql,
                                 std::span<const Value> params) {
    auto st = conn.prepare(sql);
    if (!st) return std::unexpected(CrmError(st.error()));
    if (auto b = st->bind_all(params); !b) return std::unexpected(CrmError(b.error()));
    return std::move(*st);
}
inline Result<Statement> prepare(const Connection& conn, std::string_view sql,
                                 std::initializer_list<Value> params = {}) {
    return prepare(conn, sql, std::span<const Value>(params.begin(), params.size()));
}

// Runs a statement that returns no rows.
inline Result<void> run(const Connection& conn, std::string_view sql,
                        std::initializer_list<Value> params = {}) {
    return lift(conn.run(sql, params));
}

// Advances: true when a row is available.
inline Result<bool> step(Statement& st) {
    return lift(st.step());
}

// Whether the statement returns at least one row.
inline Result<bool> any_row(const Connection& conn, std::string_view sql,
                            std::initializer_list<Value> params) {
    auto st = prepare(conn, sql, params);
    if (!st) return std::unexpected(std::move(st.error()));
    return step(*st);
}

inline Value opt_text(const std::optional<std::string>& v) {
    return v ? Value(*v) : Value(std::monostate{});
}
inline Value opt_int(const std::optional<std::int64_t>& v) {
    return v ? Value(*v) : Value(std::monostate{});
}

// Ids bound as one JSON array text, for `IN (SELECT value FROM json_each(?n))`; none: NULL.
inline Value id_list(std::optional<std::span<const std::int64_t>> ids) {
    if (!ids) return Value(std::monostate{});
    std::string text = "[";
    for (const auto id : *ids) {
        if (text.size() > 1) text += ',';
        text += std::to_string(id);
    }
    text += ']';
    return Value(std::move(text));
}

// A text column's value: a BLOB another program stored there reads as its SQL literal (X'3230',
// in which no judge of crm::stored finds a meaning), never as a failure of the whole read.
inline store::sql::Result<std::string> text_of(const Statement& st, int col) {
    if (sqlite3_column_type(st.handle(), col) == SQLITE_BLOB)
        return stored::blob_literal(std::get<store::sql::Blob>(st.get_value(col)));
    return st.get_text(col);
}
inline store::sql::Result<std::optional<std::string>> opt_text_of(const Statement& st, int col) {
    if (st.is_null(col)) return std::optional<std::string>();
    auto t = text_of(st, col);
    if (!t) return std::unexpected(t.error());
    return std::optional<std::string>(std::move(*t));
}

// A whole number a column keeps (an id, a reference, a count): a value of another type (a text,
// a real, a BLOB another program stored) reads as 0, `opt_int_of` as none, never as a failure of
// the whole read.
inline store::sql::Result<std::int64_t> int_of(const Statement& st, int col) {
    if (sqlite3_column_type(st.handle(), col) != SQLITE_INTEGER) return 0;
    return sqlite3_column_int64(st.handle(), col);
}
inline store::sql::Result<std::optional<std::int64_t>> opt_int_of(const Statement& st, int col) {
    if (sqlite3_column_type(st.handle(), col) != SQLITE_INTEGER)
        return std::optional<std::int64_t>();
    return std::optional<std::int64_t>(sqlite3_column_int64(st.handle(), col));
}

// Typed reads of one row; after the reads, `error()` holds the first failure, if any.
class Row {
  public:
    explicit Row(const Statement& st) : st_(st) {}

    // A whole number; a value of another type (a text, a real, a BLOB another program stored
    // where the program keeps a number or an id) reads as 0, `opt_integer` as none: no meaning,
    // never a failure of the whole read.
    std::int64_t integer(int col) { return opt_integer(col).value_or(0); }
    std::string text(int col) { return keep(text_of(st_, col), std::string()); }
    std::optional<std::int64_t> opt_integer(int col) {
        if (sqlite3_column_type(st_.handle(), col) != SQLITE_INTEGER) return std::nullopt;
        return sqlite3_column_int64(st_.handle(), col);
    }
    std::optional<std::string> opt_text(int col) {
        return keep(opt_text_of(st_, col), std::optional<std::string>());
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

// Steps `st` through every row, calling `each(row)` with a reader of the current row; `each`
// returns nothing or a Result<void>. The first failing step, column read or callback ends the walk
// with its error (a failed column read first: a callback may have failed on its fallback value).
template <class F>
Result<void> each_row(Statement& st, F&& each) {
    for (;;) {
        auto more = step(st);
        if (!more) return std::unexpected(std::move(more.error()));
        if (!*more) return {};
        Row row(st);
        if constexpr (std::is_void_v<std::invoke_result_t<F&, Row&>>) {
            each(row);
            if (row.error()) return std::unexpected(*row.error());
        } else {
            Result<void> r = each(row);
            if (row.error()) return std::unexpected(*row.error());
            if (!r) return r;
        }
    }
}

// Every row of `st` made into a value by `make(st)`, which answers a Result of it.
template <class F>
auto collect(Statement& st, F&& make)
    -> Result<std::vector<typename std::invoke_result_t<F&, const Statement&>::value_type>> {
    std::vector<typename std::invoke_result_t<F&, const Statement&>::value_type> out;
    auto walked = each_row(st, [&](Row&) -> Result<void> {
        auto v = make(std::as_const(st));
        if (!v) return std::unexpected(std::move(v.error()));
        out.push_back(std::move(*v));
        return {};
    });
    if (!walked) return std::unexpected(std::move(walked.error()));
    return out;
}

}  // namespace crm::query
