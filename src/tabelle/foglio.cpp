// The spreadsheet path: the format found from the content, then each sheet in workbook order.

#include "tabelle/formati.hpp"
#include "tabelle/tabelle.hpp"

#include <algorithm>

namespace tabelle {

namespace {

bool starts(Bytes b, std::string_view prefix) {
    return b.size() >= prefix.size() &&
           std::equal(prefix.begin(), prefix.end(), b.begin(),
                      [](char c, std::uint8_t x) { return static_cast<std::uint8_t>(c) == x; });
}

}  // namespace

Result<std::vector<Foglio>> leggi_foglio_di_calcolo(Bytes dati) {
    Budget budget;
    return leggi_foglio_di_calcolo(dati, budget);
}

Result<std::vector<Foglio>> leggi_foglio_di_calcolo(Bytes dati, Budget& budget) {
    if (starts(dati, "PK\x03\x04") || starts(dati, "PK\x05\x06")) return leggi_zip(dati, budget);
    if (starts(dati, "\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1")) return leggi_xls(dati, budget);
    return std::unexpected(formato("formato non riconosciuto"));
}

}  // namespace tabelle
