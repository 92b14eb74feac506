/*
 * Gives a member a check-in code and a PIN, and turns a presented key back into a member id. The
 * writing calls first read the member through `leggi`, since an UPDATE on an unknown id would pass
 * without a word, and then write one column at a time. Replacing a code or a PIN ends in
 * `ensure_codes`, which fills in the other one if it is missing and answers with what the row now
 * holds. Looking for a free PIN and writing it are separate statements, so both belong in the
 * caller's one transaction.
 */
#include "crm/checkin.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "crm/answer.hpp"
#include "crm/members.hpp"
#include "crm/query.hpp"
#include "crm/random.hpp"
#include "util/unicode.hpp"

namespace crm::checkin {

namespace {

using query::lift;
using store::sql::Value;

template <class J>
void codes_json(J& j, const Codes& c) {
    j = J::object();
    j["code"] = c.code;
    j["pin"] = or_null<J>(c.pin);
}

// A PIN from four random bytes: little-endian, modulo 1,000,000, six digits.
Result<std::string> draw_pin() {
    auto b = casuali(4);
    if (!b) return std::unexpected(std::move(b.error()));
    // Each byte is widened before the shift, so the top one cannot run into the sign bit of an
    // int. Bytes 40 E2 01 00 (hex) give 123456; bytes 07 00 00 00 give 7, which the padding turns
    // into "000007".
    const std::uint32_t v = std::uint32_t((*b)[0]) | (std::uint32_t((*b)[1]) << 8) |
                            (std::uint32_t((*b)[2]) << 16) | (std::uint32_t((*b)[3]) << 24);
    return fmt::format("{:06}", v % 1'000'000U);
}

// A PIN no other member holds; drawn again as long as it is taken.
Result<std::string> free_pin(const Connection& conn, std::int64_t member_id) {
    // The loop ends with a free PIN or with the first error of the random source or the database;
    // a taken PIN is simply dropped.
    for (;;) {
        auto pin = draw_pin();
        if (!pin) return pin;
        auto free = pin_libero(conn, *pin, member_id);
        if (!free) return std::unexpected(std::move(free.error()));
        if (*free) return pin;
    }
}

// The statements passed here must take the value as ?1 and the member's id as ?2.
Result<void> write_column(const Connection& conn, std::string_view sql, const std::string& value,
                          std::int64_t member_id) {
    return query::run(conn, sql, {Value(value), Value(member_id)});
}

constexpr std::string_view WRITE_CODE = "UPDATE members SET checkin_code = ?1 WHERE id = ?2";
constexpr std::string_view WRITE_PIN = "UPDATE members SET checkin_pin = ?1 WHERE id = ?2";

}  // namespace

void to_json(nlohmann::json& j, const Codes& c) {
    codes_json(j, c);
}
void to_json(nlohmann::ordered_json& j, const Codes& c) {
    codes_json(j, c);
}

CrmError checkin_unknown() {
    return CrmError("crm/checkin-unknown", "codice o PIN non riconosciuto");
}

CrmError entropy_failure() {
    return CrmError("crm/internal", "sorgente di entropia");
}

bool is_pin(std::string_view text) {
    return text.size() == PIN_LENGTH &&
           std::ranges::all_of(text, [](char c) { return c >= '0' && c <= '9'; });
}

Result<util::Bytes> casuali(std::size_t n) {
    auto b = rng::bytes(n);
    // Whatever the random source reports is replaced by the one error of this module.
    if (!b) return std::unexpected(entropy_failure());
    return std::move(*b);
}

Result<std::string> nuovo_codice() {
    auto b = casuali(CODE_LENGTH);
    if (!b) return std::unexpected(std::move(b.error()));
    std::string code;
    code.reserve(CODE_LENGTH);
    // The alphabet has 32 letters, so five bits can never index past its end, and each letter
    // answers to 8 of the 256 byte values. Byte 42 gives 42 & 31 = 10, the letter L.
    for (const auto byte : *b) code.push_back(CODE_ALPHABET[byte & 31U]);
    return code;
}

Result<Stored> leggi(const Connection& conn, std::int64_t member_id) {
    auto st = query::prepare(conn, "SELECT checkin_code, checkin_pin FROM members WHERE id = ?1",
                             {Value(member_id)});
    if (!st) return std::unexpected(std::move(st.error()));
    auto row = lift(st->step());
    if (!row) return std::unexpected(std::move(row.error()));
    // No row means an unknown id. A member without credentials does have a row, with NULLs that
    // come back as empty optionals.
    if (!*row) return std::unexpected(members::member_not_found());
    auto code = lift(query::opt_text_of(*st, 0));
    if (!code) return std::unexpected(std::move(code.error()));
    auto pin = lift(query::opt_text_of(*st, 1));
    if (!pin) return std::unexpected(std::move(pin.error()));
    return Stored{std::move(*code), std::move(*pin)};
}

Result<bool> pin_libero(const Connection& conn, std::string_view pin, std::int64_t member_id) {
    auto st =
        query::prepare(conn, "SELECT count(*) FROM members WHERE checkin_pin = ?1 AND id <> ?2",
                       {Value(std::string(pin)), Value(member_id)});
    if (!st) return std::unexpected(std::move(st.error()));
    // An aggregate without GROUP BY yields one row even when nothing matches, so only the error of
    // the step is looked at.
    auto row = lift(st->step());
    if (!row) return std::unexpected(std::move(row.error()));
    auto n = lift(st->get_int(0));
    if (!n) return std::unexpected(std::move(n.error()));
    return *n == 0;
}

Result<std::optional<Codes>> get_codes(const Connection& conn, std::int64_t member_id) {
    auto s = leggi(conn, member_id);
    if (!s) return std::unexpected(std::move(s.error()));
    if (!s->code || !s->pin) return std::optional<Codes>{};
    return std::optional<Codes>(Codes{std::move(*s->code), std::move(s->pin)});
}

Result<Codes> ensure_codes(const Connection& conn, std::int64_t member_id) {
    auto s = leggi(conn, member_id);
    if (!s) return std::unexpected(std::move(s.error()));
    if (!s->code) {
        auto code = nuovo_codice();
        if (!code) return std::unexpected(std::move(code.error()));
        if (auto w = write_column(conn, WRITE_CODE, *code, member_id); !w)
            return std::unexpected(std::move(w.error()));
        s->code = std::move(*code);
    }
    if (!s->pin) {
        auto pin = free_pin(conn, member_id);
        if (!pin) return std::unexpected(std::move(pin.error()));
        if (auto w = write_column(conn, WRITE_PIN, *pin, member_id); !w)
            return std::unexpected(std::move(w.error()));
        s->pin = std::move(*pin);
    }
    // Both optionals are filled by now, either from the row or by the writes above.
    return Codes{std::move(*s->code), std::move(s->pin)};
}

Result<Codes> regenerate_code(const Connection& conn, std::int64_t member_id) {
    // Read only for its error: an unknown member stops here, before anything is drawn.
    if (auto s = leggi(conn, member_id); !s) return std::unexpected(std::move(s.error()));
    auto code = nuovo_codice();
    if (!code) return std::unexpected(std::move(code.error()));
    if (auto w = write_column(conn, WRITE_CODE, *code, member_id); !w)
        return std::unexpected(std::move(w.error()));
    return ensure_codes(conn, member_id);
}

Result<Codes> set_pin(const Connection& conn, std::int64_t member_id, std::string_view pin) {
    if (!is_pin(pin)) return std::unexpected(CrmError::invalid_input("il PIN deve avere 6 cifre"));
    if (auto s = leggi(conn, member_id); !s) return std::unexpected(std::move(s.error()));
    // Asked before the write so that a taken PIN gets its own error rather than the constraint
    // failure of the unique index.
    auto free = pin_libero(conn, pin, member_id);
    if (!free) return std::unexpected(std::move(free.error()));
    if (!*free)
        return std::unexpected(CrmError("crm/pin-taken", "PIN gia' usato da un altro iscritto"));
    if (auto w = write_column(conn, WRITE_PIN, std::string(pin), member_id); !w)
        return std::unexpected(std::move(w.error()));
    return ensure_codes(conn, member_id);
}

Result<std::int64_t> resolve(const Connection& conn, const CheckinKey& key) {
    std::string_view text = util::unicode::trim(key.text);
    const bool is_code = key.kind == CheckinKey::Kind::Code;
    // Trimming comes first, so white space before the prefix does not hide it from this test.
    if (is_code)
        while (text.starts_with(QR_PREFIX)) text.remove_prefix(QR_PREFIX.size());
    // A column name cannot be a bound parameter, hence two whole statements.
    const std::string_view sql =
        is_code ? "SELECT id FROM members WHERE checkin_code = ?1 AND archived_at IS NULL"
                : "SELECT id FROM members WHERE checkin_pin = ?1 AND archived_at IS NULL";
    auto st = query::prepare(conn, sql, {Value(std::string(text))});
    if (!st) return std::unexpected(std::move(st.error()));
    auto row = lift(st->step());
    if (!row) return std::unexpected(std::move(row.error()));
    if (!*row) return std::unexpected(checkin_unknown());
    return lift(st->get_int(0));
}

}  // namespace crm::checkin
