#pragma once
// Check-in credentials of members: a check-in code (printed as a QR image on the member's card)
// and a six-digit PIN (typed on the entrance tablet's keypad). Both live in the nullable columns
// `members.checkin_code` and `members.checkin_pin`, each kept unique by a partial unique index,
// and are created on demand.
//
// Forms
// -----
// - Code: exactly 20 characters of the alphabet CODE_ALPHABET (capital letters without I and O,
//   digits 2 to 9), compared byte by byte, case-sensitive. Drawn from 20 random bytes, each byte's
//   low five bits choosing the letter.
// - PIN: exactly six ASCII digits, kept as text (leading zeros stay). Drawn from 4 random bytes
//   read as an unsigned little-endian integer, modulo 1,000,000, zero-padded; drawn again while
//   another member (archived ones included) holds it.
// - QR text: QR_PREFIX ("qvb1:") followed by the code. The prefix is never stored.
//
// PINs are shown to the staff (the member card prints them) but never written into a log line,
// an error message or an event: no error of this module carries a PIN or a code.
//
// For the entrance server
// -----------------------
// `resolve(conn, key)` turns a presented code or PIN into the id of a member that is not
// archived:
//   - the key's text is trimmed of Unicode white space at both ends;
//   - a code then loses the prefix "qvb1:" as many times as it starts with it ("qvb1:qvb1:CODE"
//     finds the member; "qvb1: CODE" does not); a PIN is looked up as it stands (so "qvb1:123456"
//     finds nobody), its form is not examined;
//   - no match among non-archived members: "crm/checkin-unknown" "codice o PIN non riconosciuto";
//     a database failure: the store's code ("db/...").
// It reads only; call it inside the transaction that then registers the visit
// (crm::visits::insert) so both see the same members.
//
// Every operation takes the open connection and never opens a transaction of its own. The writing
// ones (`ensure_codes`, `regenerate_code`, `set_pin`) may write twice; run them inside the
// caller's transaction (the crm dispatcher's, for the sub-commands), so a failure leaves nothing.
// The random source is crm::rng (random.hpp): when it cannot deliver, the operation stops with
// "crm/internal" "sorgente di entropia" and writes nothing more.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <nlohmann/json.hpp>

#include "crm/error.hpp"
#include "store/sqlite.hpp"
#include "util/crypto.hpp"

namespace crm::checkin {

using store::sql::Connection;

inline constexpr std::string_view CODE_ALPHABET = "ABCDEFGHJKLMNPQRSTUVWXYZ23456789";
inline constexpr std::size_t CODE_LENGTH = 20;
inline constexpr std::size_t PIN_LENGTH = 6;
inline constexpr std::string_view QR_PREFIX = "qvb1:";

// The credentials of one member. JSON {code, pin}: the code without the QR prefix, the PIN as
// text (null when absent).
struct Codes {
    std::string code;
    std::optional<std::string> pin;
    bool operator==(const Codes&) const = default;
};
void to_json(nlohmann::json& j, const Codes& c);
void to_json(nlohmann::ordered_json& j, const Codes& c);

// A key as presented at the desk or at a tablet: a check-in code (possibly with the QR prefix)
// or a PIN.
struct CheckinKey {
    enum class Kind { Code, Pin };
    Kind kind = Kind::Code;
    std::string text;

    static CheckinKey code(std::string text) { return {Kind::Code, std::move(text)}; }
    static CheckinKey pin(std::string text) { return {Kind::Pin, std::move(text)}; }
    bool operator==(const CheckinKey&) const = default;
};

// The stored columns of a member, as they are.
struct Stored {
    std::optional<std::string> code;
    std::optional<std::string> pin;
    bool operator==(const Stored&) const = default;
};

// The member's code and PIN when both exist; none when either is missing (nothing is written).
// "crm/member-not-found" "iscritto inesistente" for an unknown id; archived members are read.
Result<std::optional<Codes>> get_codes(const Connection& conn, std::int64_t member_id);

// Creates what is missing, the code first (drawn and written without a collision search: the
// unique index refuses a repeat as "db/constraint"), then the PIN; a member with both is answered
// unchanged without a write.
Result<Codes> ensure_codes(const Connection& conn, std::int64_t member_id);

// A new code for an existing member (the old one stops resolving at once), then `ensure_codes`:
// the PIN stays, or is created when missing.
Result<Codes> regenerate_code(const Connection& conn, std::int64_t member_id);

// Sets the PIN as given (nothing trimmed), then `ensure_codes` (a member without a code gets
// one). Checks, in this order:
//   "crm/invalid-input" "il PIN deve avere 6 cifre"           not exactly six bytes 0-9
//   "crm/member-not-found" "iscritto inesistente"
//   "crm/pin-taken" "PIN gia' usato da un altro iscritto"      another member, archived or not
// The member's own current PIN is accepted.
Result<Codes> set_pin(const Connection& conn, std::int64_t member_id, std::string_view pin);

// The id of the non-archived member the key names (see the header comment).
Result<std::int64_t> resolve(const Connection& conn, const CheckinKey& key);

// The member's stored code and PIN; "crm/member-not-found" for an unknown id.
Result<Stored> leggi(const Connection& conn, std::int64_t member_id);

// True when no member other than `member_id` holds `pin`.
Result<bool> pin_libero(const Connection& conn, std::string_view pin, std::int64_t member_id);

// n bytes of the random source; "crm/internal" "sorgente di entropia" when it fails.
Result<util::Bytes> casuali(std::size_t n);

// A new code from 20 random bytes.
Result<std::string> nuovo_codice();

// True for exactly six ASCII digits.
bool is_pin(std::string_view text);

CrmError checkin_unknown();  // "crm/checkin-unknown" "codice o PIN non riconosciuto"
CrmError entropy_failure();  // "crm/internal" "sorgente di entropia"

}  // namespace crm::checkin
