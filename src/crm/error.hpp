#pragma once
// The one error of every CRM operation: a stable machine code ("crm/..." for a CRM rule or check,
// one of the store's "db/..." codes for a database failure), an Italian sentence for people and,
// where the page must say the failure in the screen's language, its fields (`dati`: the table,
// column and row of a refused value, why it is refused...), which reach the command error as they
// are (`errore`).
// Also the parser of named date arguments, whose failure is the CRM's date error, and the length
// rule of the free texts the CRM stores.

#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "crm/dates.hpp"
#include "store/error.hpp"
#include "util/errore.hpp"

namespace crm {

struct CrmError {
    std::string code;
    std::string message;
    // Fields beside the sentence: an object of camelCase names, or null (the usual case).
    nlohmann::json dati = nullptr;

    CrmError(std::string_view c, std::string m) : code(c), message(std::move(m)) {}
    CrmError(std::string_view c, const char* m) : code(c), message(m) {}
    CrmError(std::string_view c, std::string m, nlohmann::json d)
        : code(c), message(std::move(m)), dati(std::move(d)) {}
    // A database failure keeps the store's code and message; SQLite out of memory is
    // out_of_memory().
    CrmError(const store::StoreError& e)  // NOLINT(google-explicit-constructor)
        : code(e.memoria_esaurita() ? "app/memoria" : e.code()),
          message(e.memoria_esaurita() ? "memoria esaurita" : e.message()) {}

    // "crm/invalid-input" with the given sentence.
    static CrmError invalid_input(std::string m) { return {"crm/invalid-input", std::move(m)}; }
    // Memory ran out (the allocator, or SQLite's own): "app/memoria" "memoria esaurita", the code
    // every command answers for it.
    static CrmError out_of_memory() { return {"app/memoria", "memoria esaurita"}; }
    // A failure of the SQLite library, converted by the store's rule first.
    static CrmError from_sqlite(int rc, std::string text) {
        return CrmError(store::StoreError::from_sqlite(rc, std::move(text)));
    }

    // As the command error every command answers with: code, sentence and fields.
    util::Errore errore() const { return util::Errore{code, message, dati}; }

    bool operator==(const CrmError&) const = default;
};

template <class T>
using Result = std::expected<T, CrmError>;

// A date argument of the field called `name`: the text must be exactly YYYY-MM-DD; otherwise
// "crm/invalid-date" "data non valida in {name}: «{text}»" with the text as received.
//
// Every message that quotes a value a caller sent (a date, a mode, a colour, a kind, a command
// name) quotes at most util::CITAZIONE_MASSIMA bytes of it, cut between whole characters and
// followed by "…" (util::citazione); the words around it stay.
Result<Date> parse_date(std::string_view name, std::string_view text);

// The longest free texts the CRM writes, in characters (Unicode code points): names, titles and
// the other one-line texts; notes, descriptions and reasons. Rows stored before the rule stay
// readable, and a backup brings its rows back as they were.
inline constexpr std::size_t TEXT_MAX = 200;
inline constexpr std::size_t NOTES_MAX = 10'000;

// How a read takes the stored texts: whole (a detail page, an edit, the export), or as a list
// carries them (`listed`): the one-line texts as their list copies, TEXT_MAX characters
// (crm/schema.hpp).
enum class Texts { whole, listed };

// Cuts `text` to its first `max` characters (between whole ones), what a list carries of a stored
// text whatever its length; a shorter text stays as it is.
void cut_for_list(std::string& text, std::size_t max = TEXT_MAX);
void cut_for_list(std::optional<std::string>& text, std::size_t max = TEXT_MAX);

// `n` with its thousands grouped by a dot, as Italian writes them ("65.536").
std::string migliaia(std::size_t n);

// A text of the field called `name` (its JSON key) longer than `max` characters:
// "crm/invalid-input" "testo troppo lungo in {name}: al massimo {max} caratteri".
Result<void> check_length(std::string_view name, std::string_view text, std::size_t max);

}  // namespace crm
