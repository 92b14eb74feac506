#pragma once
// The spreadsheet and CSV reader of the member import: the bytes of a file become sheets of
// numbered rows of text cells, all rows of a sheet equally wide. No database, no state: every
// call starts from the bytes it is given.
//
// Reading is streamed: a sheet's cells arrive one at a time and only the non-empty ones are kept,
// with their column, so a file that declares (or repeats) a huge range costs only what it holds.
// Besides the limits of 20 MiB, 20,000 rows and 200 columns, one call may spend at most 256 MiB
// of work (bytes inflated, XML elements, binary records walked, the texts kept for the answer),
// may hold at most 64 MiB (the answer's texts and cells, shared strings, sheet names,
// relationships, formats, what the XML parsers hold) and read at most 1000 sheets.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

namespace tabelle {

using Bytes = std::span<const std::uint8_t>;

inline Bytes as_bytes(std::string_view s) {
    return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// A failure of the reader: code "tabella/..." and its Italian message.
struct Errore {
    std::string code;
    std::string message;
    bool operator==(const Errore&) const = default;
};

template <class T>
using Result = std::expected<T, Errore>;

inline constexpr std::size_t MAX_BYTES = 20u * 1024u * 1024u;
inline constexpr std::size_t MAX_ROWS = 20000;
inline constexpr std::size_t MAX_COLUMNS = 200;
// What one call may spend: bytes inflated plus the texts of the answer. It bounds the time: the
// XML of small elements parses at some 30 MB/s on a loaded machine, so 256 MiB stays within
// seconds, and a real member list of 20,000 rows inflates to a small part of it.
inline constexpr std::uint64_t MAX_WORK = 256ull * 1024ull * 1024ull;
// What one call may hold: the answer's texts and cells, and the tables of shared strings. The
// member import shows at most 20,000 rows; 64 MiB holds them with 200 columns of short texts.
inline constexpr std::uint64_t MAX_TENUTI = 64ull * 1024ull * 1024ull;
// Sheets of one workbook.
inline constexpr std::size_t MAX_FOGLI = 1000;

// One row of a sheet: its number in the source and its cells, one per column.
struct Riga {
    std::uint64_t n = 0;
    std::vector<std::string> celle;
    bool operator==(const Riga&) const = default;
};

struct Foglio {
    std::string nome;
    std::vector<Riga> righe;
    bool operator==(const Foglio&) const = default;
};

// {"n": n, "celle": [...]} and {"nome": ..., "righe": [...]}, keys in this order.
void to_json(nlohmann::ordered_json& j, const Riga& r);
void to_json(nlohmann::ordered_json& j, const Foglio& f);
// The same array of sheets, built by moving the texts: each row's memory goes as soon as it is in
// the answer, so the sheets and their answer are never held whole side by side.
nlohmann::ordered_json in_json(std::vector<Foglio>&& fogli);

// ---- Errors of the Part ------------------------------------------------------------------------

Errore troppo_grande_file();                   // "il file supera i 20 MB"
Errore troppo_righe();                         // "il file ha piu' di 20000 righe"
Errore troppo_colonne();                       // "il file ha piu' di 200 colonne"
Errore troppo_fogli();                         // "il file ha piu' di 1000 fogli"
Errore vuota();                                // "il file non contiene righe"
Errore formato(std::string_view reader_text);  // spreadsheet not recognised
Errore illeggibile(std::string_view sheet, std::string_view reader_text);  // a sheet failed

// ---- The whole reading
// ---------------------------------------------------------------------------

// The file's sheets with at least one row, or the first failure.
Result<std::vector<Foglio>> leggi(std::string_view nome, Bytes dati);

// The CSV path: one sheet named after the file.
Result<Foglio> leggi_csv(std::string_view nome, Bytes dati);

// The spreadsheet path: every sheet in workbook order, empty ones included.
Result<std::vector<Foglio>> leggi_foglio_di_calcolo(Bytes dati);

// ---- CSV ----------------------------------------------------------------------------------------

// The text of a CSV file: byte-order mark (UTF-8, UTF-16LE, UTF-16BE), else UTF-8 when valid,
// else Windows-1252. Always valid UTF-8.
std::string decodifica(Bytes dati);

// One record of a CSV text: its row as a spreadsheet opening the file numbers it (1-based: the
// line ends before it, blank lines included, but not a line break inside a quoted field, which
// stays in its cell), how many fields it has and the fields that are not empty, with their
// 0-based position (a line of 10 million delimiters costs nothing).
struct Record {
    std::uint32_t riga = 0;
    std::uint64_t n_campi = 0;
    std::vector<std::pair<std::uint32_t, std::string>> campi;
};

// What a CSV reader keeps of each record, and how far it reads one.
struct Misura {
    // Fields kept: up to the first one past this many that holds something once trimmed, which
    // is kept as the last; the rest of the record is read only to find where it ends (a record
    // of 10 million "a," keeps 201 fields when the sheet may have 200 columns).
    std::size_t colonne = SIZE_MAX;
    // Bytes of a record read: a longer record is cut there, counts the fields begun within them
    // and is the last record read.
    std::size_t lunghezza = SIZE_MAX;
    // Whether fields are kept at all (not when only their number matters).
    bool campi = true;
};

// RFC 4180 records over a text: the delimiter given, double quotes with doubled quotes inside,
// records ending at CR, LF or CR LF, blank lines giving no record. After an unreadable record the
// reader goes on with the next line.
class Lettore {
  public:
    Lettore(std::string_view testo, char delimitatore, Misura misura = {})
        : testo_(testo), delim_(delimitatore), misura_(misura) {}
    // The next record, an error text for an unreadable one, or none at the end.
    std::optional<std::expected<Record, std::string>> prossimo();

  private:
    void salta_fine_riga(std::size_t fine);
    std::string_view testo_;
    char delim_;
    Misura misura_;
    std::size_t pos_ = 0;
    std::uint32_t riga_ = 1;
    bool finito_ = false;  // a record was cut: nothing follows
};

Lettore lettore(std::string_view testo, char delimitatore);

// How far the delimiter choice reads each record: a sound member list has no record this long,
// and a text of one huge line is not read four times over.
inline constexpr std::size_t MAX_RECORD_SEPARATORE = 1u << 20;

// The delimiter of a text: ";", ",", tab or "|" by the most frequent field count of the first
// 50 records, each read at most `lunghezza` bytes far (a longer one is the last read); "," when
// none splits most of them.
char separatore(std::string_view testo, std::size_t lunghezza = MAX_RECORD_SEPARATORE);

// ---- Cells --------------------------------------------------------------------------------------

struct Intero {
    std::int64_t v;
};
struct Decimale {
    double v;
};
struct Testo {
    std::string v;
};
struct Booleano {
    bool v;
};
// A serial date-time of the workbook's date system; `durata` marks a duration.
struct DataOra {
    double seriale;
    bool sistema_1904 = false;
    bool durata = false;
};
struct DataIso {
    std::string v;
};
struct DurataIso {
    std::string v;
};
struct ErroreCella {};
struct Vuota {};

using Cella = std::variant<Vuota, Intero, Decimale, Testo, Booleano, DataOra, DataIso, DurataIso,
                           ErroreCella>;

// The text of one spreadsheet cell.
std::string cella(const Cella& c);

// Shortest text that reads back as the same number, positional (no exponent).
std::string numero(double v);

// ---- Cleaning -----------------------------------------------------------------------------------

// Drops empty rows, applies the row and column limits and makes all rows equally wide.
Result<std::vector<Riga>> ripulisci(
    std::vector<std::pair<std::uint32_t, std::vector<std::string>>> righe);

}  // namespace tabelle
