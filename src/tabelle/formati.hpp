#pragma once
// The readers of each spreadsheet format, behind leggi_foglio_di_calcolo, and what they share.

#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "tabelle/raccolta.hpp"
#include "tabelle/tabelle.hpp"

namespace tabelle {

// What a number format makes of a number: nothing, a date-time, or a duration.
enum class NumFmt : std::uint8_t { nessuno, data, durata };
// What a table of cell formats costs per entry (a byte, and the room of a vector that grows).
inline constexpr std::uint64_t COSTO_STILE = 2;

// Built-in format ids: 14-22 and 45-47 are date-times, 46 ([h]:mm:ss) a duration.
NumFmt formato_predefinito(std::uint64_t id);
// A format code: a date-time when d, m, y, h or s appears outside quotes, brackets and escapes;
// a duration when it holds [h], [m] or [s] (any repetition).
NumFmt formato_numero(std::string_view code);

// A relationship of a package part: its type URI and its target, resolved against the folder of
// its source part; by id.
struct Relazione {
    std::string tipo;
    std::string target;
};
using Relazioni = std::map<std::string, Relazione>;

// The parts of a ZIP container, as the OOXML readers need them.
class Contenitore {
  public:
    virtual ~Contenitore() = default;
    virtual bool ha(const std::string& part) const = 0;
    // Inflates the part chunk by chunk into `sink` (false from the sink stops reading).
    virtual std::expected<void, std::string> leggi(
        const std::string& part, const std::function<bool(std::string_view, bool)>& sink) = 0;
    // The relationships of a .rels part, each counted against the held cap before it is kept.
    virtual std::expected<Relazioni, std::string> relazioni(const std::string& rels,
                                                            const std::string& base_dir) = 0;
    virtual Budget& budget() = 0;
};

// The .rels part of a part ("xl/workbook.bin" -> "xl/_rels/workbook.bin.rels").
std::string rels_di(const std::string& part);
std::string cartella(const std::string& part);

// leggi_foglio_di_calcolo within a given budget (tests pass a small one).
Result<std::vector<Foglio>> leggi_foglio_di_calcolo(Bytes dati, Budget& budget);

// A ZIP container: xlsx/xlsm (workbook part in XML), xlsb (binary workbook part) or ods.
Result<std::vector<Foglio>> leggi_zip(Bytes dati, Budget& budget);

// The binary workbook part `workbook` and its sheets (BIFF12 records).
Result<std::vector<Foglio>> leggi_xlsb(Contenitore& c, const std::string& workbook);

// A compound file with a Workbook stream (BIFF8).
Result<std::vector<Foglio>> leggi_xls(Bytes dati, Budget& budget);

}  // namespace tabelle
