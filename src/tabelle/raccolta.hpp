#pragma once
// The streaming side of the reader: what one call may spend (Budget) and the rows of one sheet
// gathered cell by cell (Raccolta), keeping only non-empty cells with their column.

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "tabelle/tabelle.hpp"

namespace tabelle {

// What one call may spend. Work: bytes inflated, records walked and texts kept, together at most
// MAX_WORK (a bound on time). Held: what the reader keeps until the answer is made, each text with
// COSTO_CELLA bytes for the cell that carries it, the shared-string tables, sheet names,
// relationships, number and cell formats, the empty cells of the answer's rows, and while they
// last the XML parsers' own tables and the pieces of a record not yet whole, at most MAX_TENUTI
// (a bound on memory, and on the answer). Every piece is counted before it is stored, so memory
// never runs ahead of the count.
class Budget {
  public:
    explicit Budget(std::uint64_t cap = MAX_WORK, std::uint64_t tenuti = MAX_TENUTI)
        : cap_(cap), cap_tenuti_(tenuti) {}
    // Counts n more bytes of work; false once a cap is passed (and from then on).
    bool spend(std::uint64_t n) {
        used_ += n;
        return !over();
    }
    // Counts n more bytes held; false once a cap is passed (and from then on).
    bool tieni(std::uint64_t n) {
        tenuti_ += n;
        return !over();
    }
    // Whether n more bytes could still be held, counting nothing; false passes the cap (a text
    // that grows while it is read is checked with this before each piece).
    bool tiene(std::uint64_t n) {
        if (tenuti_ + prestito_ + n > cap_tenuti_) tenuti_ = cap_tenuti_ + 1;
        return !over();
    }
    // Memory held for a while and then given back with `rendi`, counted with what is held while
    // it lasts. False, counting nothing, when it would pass a cap; past the held cap that counts
    // as passing it (from then on).
    bool prendi(std::uint64_t n) {
        if (over()) return false;
        if (tenuti_ + prestito_ + n > cap_tenuti_) {
            tenuti_ = cap_tenuti_ + 1;
            return false;
        }
        prestito_ += n;
        return true;
    }
    void rendi(std::uint64_t n) { prestito_ -= n; }
    bool over() const { return used_ > cap_ || tenuti_ + prestito_ > cap_tenuti_; }
    std::uint64_t cap() const { return cap_; }
    // The reason of a refusal: the held cap when it was passed, else the work cap.
    std::string perche() const;

  private:
    std::uint64_t cap_;
    std::uint64_t cap_tenuti_;
    std::uint64_t used_ = 0;
    std::uint64_t tenuti_ = 0;
    std::uint64_t prestito_ = 0;
};

// What one kept cell costs beside its text (its string and its place in the answer).
inline constexpr std::uint64_t COSTO_CELLA = 32;
// What one entry of a table keyed by text costs beside its texts (a map node and its strings):
// a sheet, a relationship, a number format.
inline constexpr std::uint64_t COSTO_VOCE = 160;

// The message of a call that passed its work cap.
std::string oltre_il_limite();

// One sheet's rows, cell by cell. Rows arrive in ascending order (a row number may repeat while
// its cells arrive, but never go back); each call to `cella` gives one used cell. The rows error
// and the width error are decided at `fine`, after the whole sheet was read; storing stops as
// soon as either is certain, counting goes on.
class Raccolta {
  public:
    // `da_zero`: columns count from the first one (CSV), not from the first used one.
    Raccolta(Budget& budget, bool da_zero) : budget_(budget), da_zero_(da_zero) {
        if (da_zero_) min_col_ = 0;
    }

    // A used cell: row (1-based), column (0-based) and its text, already trimmed. False when
    // the budget is spent.
    bool cella(std::uint64_t riga, std::uint32_t col, std::string testo) {
        return celle(riga, col, 1, std::move(testo));
    }
    // The same used cell `volte` times, in columns col .. col + volte - 1 (never expanded beyond
    // what is stored).
    bool celle(std::uint64_t riga, std::uint32_t col, std::uint64_t volte, std::string testo);
    // A row that holds nothing kept but exists (a CSV record): closes the current row.
    void riga(std::uint64_t riga);
    // The row just given repeats `volte` more times, numbered after it. False when the budget is
    // spent.
    bool ripeti_riga(std::uint64_t volte);

    // The budget's check of a text that grows while it is read, and the reason of a refusal.
    bool tiene(std::uint64_t n) { return budget_.tiene(n); }
    std::string perche() const { return budget_.perche(); }

    // The rows, equally wide; "troppe righe" before "troppe colonne".
    Result<std::vector<Riga>> fine();

  private:
    void chiudi();
    bool conserva() const { return nonvuote_ <= MAX_ROWS && span() <= MAX_COLUMNS; }
    std::uint64_t span() const {
        if (max_col_ < 0 || min_col_ > max_col_) return 0;
        return static_cast<std::uint64_t>(max_col_ - min_col_ + 1);
    }

    struct Corrente {
        std::uint64_t n = 0;
        bool aperta = false;
        bool piena = false;  // a non-empty text arrived, stored or not
        std::vector<std::pair<std::uint32_t, std::string>> celle;
    };
    struct Tenuta {
        std::uint64_t n;
        std::vector<std::pair<std::uint32_t, std::string>> celle;
    };

    Budget& budget_;
    bool da_zero_;
    Corrente cur_;
    std::vector<Tenuta> righe_;
    std::uint64_t nonvuote_ = 0;
    bool ultima_nonvuota_ = false;  // the row closed last held something
    std::uint64_t ultima_n_ = 0;
    std::int64_t min_col_ = INT64_MAX;
    std::int64_t max_col_ = -1;  // last non-empty column
};

}  // namespace tabelle
