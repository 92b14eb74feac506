#pragma once
// The member registry (table `members`) and the members' medical certificates (table
// `medical_certificates`).
//
// Every operation takes the open connection first and returns its result or a CrmError. Writing
// operations never open a transaction of their own: the dispatcher runs each writing sub-command
// inside one, so a refusal at any step leaves nothing written. All checks of an operation run
// before its single write.
//
// For other modules
// -----------------
// - `get(conn, id)`: any member, active or archived; "crm/member-not-found" "iscritto inesistente".
// - `archived(conn, id)`, `ensure_active(conn, id)`: whether a member exists and is archived, and
//   "crm/member-archived" "l'iscritto e' archiviato" for an archived one (new sales, renewals,
//   bookings, appointments refuse archived members), without reading the member's texts.
// - `summary(conn, id)`: one member as a list carries it (SUMMARY_COLUMNS).
// - `summaries(conn)`: id -> MemberSummary of every active member, one query, its texts cut as a
//   list's (SUMMARY_COLUMNS).
// - `latest_certificate(conn, member_id)` / `latest_certificates(conn)`: a member's current
//   certificate, the one that expires last, ties going to the highest id; the map form answers
//   for every member (archived ones included) in one statement. Whether it is expired on a day is
//   the caller's decision.
// - `search(conn, text, include_archived)`: the members whose names, tax code or phone contain the
//   text, case and accents folded alike on both sides (`util::unicode::search_key`), ordered by
//   last name, first name (ASCII case folded) and id.
// - `from_row(st, first)` / `cert_from_row(st, first)`: a row selected with COLUMNS /
//   CERT_COLUMNS, starting at column `first` (so the columns may follow others in a join).
// - `register_functions(conn)`: the SQL function `search_key` used by `search`; `search`
//   registers it by itself on first use, calling this when the database opens only saves that.

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <unordered_map>
#include <vector>

#include <nlohmann/json.hpp>

#include "crm/dates.hpp"
#include "crm/error.hpp"
#include "crm/json_read.hpp"
#include "crm/stored.hpp"
#include "store/sqlite.hpp"

namespace crm::members {

using store::sql::Connection;
using store::sql::Statement;

// ---------------------------------------------------------------------------------------------
// Members

// The member columns, in the order `from_row` reads them.
inline constexpr std::string_view COLUMNS =
    "id, first_name, last_name, birth_date, tax_code, sex, email, phone, street, postal_code, "
    "city, province, notes, athlete_key, created_at, archived_at";

// What a list carries of a member, whatever the stored texts (a restore brings back rows of
// earlier versions with texts up to its per-column ceilings): the one-line texts as their list
// copies (their first TEXT_MAX characters, kept before the long texts in the row: crm/schema.hpp),
// the other texts cut alike by `substr` (it counts characters, so it cuts between whole ones), the
// notes left out (""; the member's page reads them whole with `get`). In COLUMNS' order.
inline constexpr std::string_view LIST_COLUMNS =
    "id, list_first_name, list_last_name, substr(birth_date, 1, 200), list_tax_code, "
    "substr(sex, 1, 200), list_email, list_phone, list_street, list_postal_code, list_city, "
    "list_province, '', list_athlete_key, substr(created_at, 1, 200), substr(archived_at, 1, 200)";
// The columns of a MemberSummary, cut alike.
inline constexpr std::string_view SUMMARY_COLUMNS =
    "id, list_first_name, list_last_name, list_phone";
static_assert(TEXT_MAX == 200);

// A member as every operation returns it. JSON: 16 keys, an absent value written as null.
struct Member {
    std::int64_t id = 0;
    std::string first_name;
    std::string last_name;
    std::optional<std::string> birth_date;  // YYYY-MM-DD
    std::optional<std::string> tax_code;    // upper case
    std::optional<std::string> sex;         // "M", "F" or "X"
    std::optional<std::string> email;
    std::optional<std::string> phone;
    std::optional<std::string> street;
    std::optional<std::string> postal_code;
    std::optional<std::string> city;
    std::optional<std::string> province;  // upper case
    std::string notes;                    // "" when there are none
    std::optional<std::string> athlete_key;
    std::string created_at;                  // YYYY-MM-DDTHH:MM:SSZ
    std::optional<std::string> archived_at;  // none while the member is active
    // The stored texts of a birth date or a sex read as missing for want of a meaning.
    stored::Kept kept;

    bool archived() const { return archived_at.has_value(); }
    bool operator==(const Member&) const = default;
};
// {id, firstName, lastName, birthDate, taxCode, sex, email, phone, street, postalCode, city,
//  province, notes, athleteKey, createdAt, archivedAt}, and "kept" ({"birthDate": its stored
//  text...}) when a value is read as missing for want of a meaning.
void to_json(nlohmann::json& j, const Member& m);
void to_json(nlohmann::ordered_json& j, const Member& m);

// The short form of a member used by lists. JSON {id, firstName, lastName, phone}.
struct MemberSummary {
    std::int64_t id = 0;
    std::string first_name;
    std::string last_name;
    std::optional<std::string> phone;
    bool operator==(const MemberSummary&) const = default;
};
void to_json(nlohmann::json& j, const MemberSummary& s);
void to_json(nlohmann::ordered_json& j, const MemberSummary& s);

// The member form as typed (argument `input` of create and update, one row of the member import).
// Every key may be left out; null is accepted for the optional ones only, any other wrong JSON
// kind is refused by the reader. Keys not listed are ignored.
struct MemberInput {
    std::string first_name;                 // firstName, default ""
    std::string last_name;                  // lastName, default ""
    std::optional<std::string> birth_date;  // birthDate
    std::optional<std::string> tax_code;    // taxCode
    std::optional<std::string> sex;
    std::optional<std::string> email;
    std::optional<std::string> phone;
    std::optional<std::string> street;
    std::optional<std::string> postal_code;  // postalCode
    std::optional<std::string> city;
    std::optional<std::string> province;
    std::string notes;                       // default ""
    std::optional<std::string> athlete_key;  // athleteKey: used by create only
    static constexpr std::string_view json_name = "MemberInput";
    static constexpr auto json_fields() {
        using namespace json_read;
        return std::tuple{defaulted("firstName", &MemberInput::first_name),
                          defaulted("lastName", &MemberInput::last_name),
                          optional("birthDate", &MemberInput::birth_date),
                          optional("taxCode", &MemberInput::tax_code),
                          optional("sex", &MemberInput::sex),
                          optional("email", &MemberInput::email),
                          optional("phone", &MemberInput::phone),
                          optional("street", &MemberInput::street),
                          optional("postalCode", &MemberInput::postal_code),
                          optional("city", &MemberInput::city),
                          optional("province", &MemberInput::province),
                          defaulted("notes", &MemberInput::notes),
                          optional("athleteKey", &MemberInput::athlete_key)};
    }
};

// A member input cleaned for storage: everything trimmed (Unicode white space), empty optional
// texts gone, tax code, sex and province upper case. No athlete key.
struct Clean {
    std::string first_name;
    std::string last_name;
    std::optional<std::string> birth_date;  // the trimmed text that passed the date check
    std::optional<std::string> tax_code;
    std::optional<std::string> sex;
    std::optional<std::string> email;
    std::optional<std::string> phone;
    std::optional<std::string> street;
    std::optional<std::string> postal_code;
    std::optional<std::string> city;
    std::optional<std::string> province;
    std::string notes;
    bool operator==(const Clean&) const = default;
};

// What duplicate detection compares, cleaned as `clean` does.
struct Identity {
    std::string first_name;
    std::string last_name;
    std::optional<std::string> birth_date;
    std::optional<std::string> tax_code;
    bool operator==(const Identity&) const = default;
};

// Cleans the input; the first failure, in this order:
//   "crm/invalid-input" "nome e cognome sono obbligatori"       a name empty after trimming
//   "crm/invalid-input" "carattere di controllo non ammesso in {field}"   a C0 control character
//                       (U+0000-U+001F; tab, line feed and carriage return are allowed in notes)
//   "crm/invalid-date"  "data non valida in birthDate: {v}"   v: the trimmed text
//   "crm/invalid-input" "sesso non valido: {V}"                 V: upper-cased, not M, F or X
Result<Clean> clean(const MemberInput& input);
// `clean`, keeping first name, last name, birth date and tax code. Writes nothing.
Result<Identity> identity(const MemberInput& input);

// The judgement of a typed birth date and phone that the member form, `create`, `update` and the
// member import apply alike (the import's page leaves such values out with a row warning; these
// refuse them, the import as an invalid row):
//   "crm/invalid-date"  "data di nascita nel futuro: {v}"       after `today` + 1 (the
//                       instant's UTC day may be the day before the gym's own)
//   "crm/invalid-date"  "data di nascita prima del 1900: {v}"
//   "crm/invalid-input" "telefono non valido: {v}"              not an optional "+" then at least
//                       six of digits, blanks, "-", ".", "/", "(", ")", with at least six digits
// A value equal to the stored one (`stored`, on an update) is not judged: rows stored before, by
// an import or a restore, are saved again as they are.
Result<void> judge(const Clean& c, const Member* stored, std::optional<Date> today);
// The day of an instant "YYYY-MM-DDT...", or none: the `today` of `judge` for a call at `now`.
std::optional<Date> day_of(std::string_view now);
// Whether the import takes the text as a phone number (see `judge`).
bool is_phone(std::string_view text);

// Cleans, judges (`judge`, against the day of `now`), checks the tax code and the trimmed athlete
// key (empty: no link; at most TEXT_MAX characters, like the other one-line texts), inserts with
// created_at = now and returns the stored member.
Result<Member> create(const Connection& conn, const MemberInput& input, std::string_view now);

// Inserts many cleaned members, without athlete link, created at one instant, through one
// prepared statement (the member import): `create` without its checks, which the caller has
// made (the import's judgement finds every stored tax code), and without reading the member back.
class Inserter {
  public:
    static Result<Inserter> prepare(const Connection& conn, std::string_view now);
    // The new member's id.
    Result<std::int64_t> insert(const Clean& cleaned);

  private:
    Inserter(const Connection& conn, store::sql::Statement st, std::string now)
        : conn_(&conn), st_(std::move(st)), now_(std::move(now)) {}
    const Connection* conn_;
    store::sql::Statement st_;
    std::string now_;
};
// Rewrites the personal fields of an existing member (archived ones too) after the same cleaning;
// the member may keep its own tax code. The athlete link, created_at, archived_at and the check-in
// columns stay as they are; the input's athleteKey is ignored. Judged as `create` judges, the
// stored birth date and phone passed over. `keep` ("birthDate", "sex"): a value the form showed as
// stored without a meaning and the person left; its field is not read and its column stays.
Result<Member> update(const Connection& conn, std::int64_t id, const MemberInput& input,
                      std::string_view now, std::span<const std::string> keep = {});
// Any member; "crm/member-not-found" "iscritto inesistente".
Result<Member> get(const Connection& conn, std::int64_t id);
// Any member as a list carries it (LIST_COLUMNS: texts cut, no notes), for the line that tells
// namesakes apart in a list; "crm/member-not-found".
Result<Member> get_listed(const Connection& conn, std::int64_t id);
// Whether the member is archived, reading none of its texts; "crm/member-not-found".
Result<bool> archived(const Connection& conn, std::int64_t id);
// `archived`, then "crm/member-archived" "l'iscritto e' archiviato" for an archived member.
Result<void> ensure_active(const Connection& conn, std::int64_t id);
// The summary of any member, as a list carries it; "crm/member-not-found".
Result<MemberSummary> summary(const Connection& conn, std::int64_t id);
// Archives the member at `now`; a member already archived keeps the instant it was archived at.
Result<Member> archive(const Connection& conn, std::int64_t id, std::string_view now);
// Makes the member active again.
Result<Member> restore(const Connection& conn, std::int64_t id);
// Links the member to the trimmed athlete key; none or an empty key removes the link. A key of
// more than TEXT_MAX characters: check_length's "crm/invalid-input"; a key carried by another
// member: "crm/athlete-linked".
Result<Member> link_athlete(const Connection& conn, std::int64_t id,
                            const std::optional<std::string>& athlete_key);
// The member linked to exactly this key (not trimmed), or none.
Result<std::optional<Member>> find_by_athlete(const Connection& conn, std::string_view athlete_key);

// What a search keeps of the members it finds: only those no athlete is linked to (`unlinked`),
// and the first `limit` (a negative one: all).
struct SearchFilter {
    bool unlinked = false;
    std::int64_t limit = -1;
};

// The members whose first name, last name, "first last", "last first" or tax code contain the
// trimmed text (lower-cased with full Unicode case mapping on both sides), or whose phone contains
// it; % and _ match themselves. An empty text matches everyone. Archived members only when
// `include_archived`. Ordered by last name, first name (COLLATE NOCASE), id; no limit unless the
// filter sets one. A trimmed text of more than TEXT_MAX characters: check_length's
// "crm/invalid-input" for "text". A list's rows (LIST_COLUMNS): the texts are looked in, ordered
// by and answered up to their first TEXT_MAX characters, the notes "".
Result<std::vector<Member>> search(const Connection& conn, std::string_view text,
                                   bool include_archived, const SearchFilter& filter = {});
// The same members in the same order, read as summaries (id, names and phone only).
Result<std::vector<MemberSummary>> search_summaries(const Connection& conn, std::string_view text,
                                                    bool include_archived,
                                                    const SearchFilter& filter = {});
// id -> summary of every active member.
Result<std::map<std::int64_t, MemberSummary>> summaries(const Connection& conn);

// What tells a member apart from members of the same name in a list: the birth date, the phone,
// the tax code and the e-mail, as a list carries them (texts cut). JSON {id, birthDate, phone,
// taxCode, email}, an absent value written as null.
struct Apart {
    std::int64_t id = 0;
    std::optional<std::string> birth_date;
    std::optional<std::string> phone;
    std::optional<std::string> tax_code;
    std::optional<std::string> email;
    bool operator==(const Apart&) const = default;
};
void to_json(nlohmann::json& j, const Apart& a);
void to_json(nlohmann::ordered_json& j, const Apart& a);
// Those of the members of `ids` (archived ones too), by id, in one statement: the second lines of
// a whole list's namesakes at once. An id of no member is left out; an id given twice, once.
Result<std::vector<Apart>> apart(const Connection& conn, std::span<const std::int64_t> ids);

// Nothing with no tax code; otherwise "crm/tax-code-taken" "codice fiscale gia' presente: {tc}"
// when a member other than `except` (archived ones included) holds it.
Result<void> ensure_tax_code_free(const Connection& conn,
                                  const std::optional<std::string>& tax_code,
                                  std::optional<std::int64_t> except);
// "crm/athlete-linked" "l'atleta {key} e' gia' collegato a un altro iscritto" when a member other
// than `except` carries the key.
Result<void> ensure_athlete_free(const Connection& conn, std::string_view athlete_key,
                                 std::optional<std::int64_t> except);

// The member in the current row, read from the COLUMNS starting at column `first`.
Result<Member> from_row(const Statement& st, int first = 0);

CrmError member_not_found();  // "crm/member-not-found" "iscritto inesistente"
CrmError member_archived();   // "crm/member-archived" "l'iscritto e' archiviato"

// The SQL function search_key(text): `util::unicode::search_key` (NULL stays NULL). Registering it
// again on the same connection does nothing.
Result<void> register_functions(const Connection& conn);

// ---------------------------------------------------------------------------------------------
// Medical certificates

// The instant a certificate was recorded cut as a list carries it (the program writes 20
// characters; a restore may bring more), since the lists carry certificates.
inline constexpr std::string_view CERT_COLUMNS =
    "id, member_id, kind, expires_on, substr(created_at, 1, 200)";

inline constexpr std::string_view NON_COMPETITIVE = "non_agonistico";
inline constexpr std::string_view COMPETITIVE = "agonistico";

// JSON {id, memberId, kind, expiresOn, createdAt}, and "kept" ({"expiresOn": its stored text,
// "kind": ...}) when a value is read as missing for want of a meaning.
struct Certificate {
    std::int64_t id = 0;
    std::int64_t member_id = 0;
    std::string kind;        // "non_agonistico" or "agonistico"
    std::string expires_on;  // YYYY-MM-DD; "" when none can be read
    std::string created_at;  // YYYY-MM-DDTHH:MM:SSZ
    stored::Kept kept;
    // Whether a value of it cannot be read: no valid certificate, shown to be corrected.
    bool unreadable() const { return !kept.empty(); }
    bool operator==(const Certificate&) const = default;
};
void to_json(nlohmann::json& j, const Certificate& c);
void to_json(nlohmann::ordered_json& j, const Certificate& c);

// Argument `input` of crm_certificate_add and crm_certificate_update: both keys required, texts
// taken as received.
struct CertificateInput {
    std::string kind;
    std::string expires_on;  // expiresOn
    static constexpr std::string_view json_name = "CertificateInput";
    static constexpr auto json_fields() {
        using namespace json_read;
        return std::tuple{required("kind", &CertificateInput::kind),
                          required("expiresOn", &CertificateInput::expires_on)};
    }
};

// Records a certificate of an existing member (archived ones too). Failures, in this order:
//   "crm/member-not-found"
//   "crm/invalid-input" "tipo di certificato sconosciuto: {kind}"   kind as received (cut)
//   "crm/invalid-date"  "data non valida in expiresOn: «{text}»"    text as received (cut)
Result<Certificate> add_certificate(const Connection& conn, std::int64_t member_id,
                                    const CertificateInput& input, std::string_view now);
// Corrects a certificate (crm_certificate_update): its kind and expiry, each checked as
// `add_certificate` checks it, unless named in `keep` ("kind", "expiresOn": a value the form showed
// as stored without a meaning and the person left), whose column stays as stored.
// "crm/certificate-not-found" first.
Result<Certificate> update_certificate(const Connection& conn, std::int64_t id,
                                       const CertificateInput& input,
                                       std::span<const std::string> keep = {});
// "crm/certificate-not-found" "certificato inesistente" when there is no such certificate.
Result<void> delete_certificate(const Connection& conn, std::int64_t id);
// The member's certificates with a value that cannot be read (an expiry or a kind without a
// meaning), by id: no valid certificate, on the member's page to be corrected or deleted.
Result<std::vector<Certificate>> unreadable_certificates(const Connection& conn,
                                                         std::int64_t member_id);
// The member's current certificate (latest expiry, then highest id), or none.
Result<std::optional<Certificate>> latest_certificate(const Connection& conn,
                                                      std::int64_t member_id);
// member id -> current certificate, for every member with at least one; one statement.
Result<std::map<std::int64_t, Certificate>> latest_certificates(const Connection& conn);

// member id -> the expiry of the current certificate (`latest_certificates`), for the listed
// members (every member with none) that have one; one statement on the member index alone.
Result<std::unordered_map<std::int64_t, std::string>> latest_expiries(
    const Connection& conn, std::optional<std::span<const std::int64_t>> member_ids);

// The certificate in the current row, read from the CERT_COLUMNS starting at column `first`.
Result<Certificate> cert_from_row(const Statement& st, int first = 0);

}  // namespace crm::members
