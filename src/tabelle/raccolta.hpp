#pragma once
// The streaming side of the reader: what one call may spend (Budget) and the rows of one sheet
// gathered cell by cell (Raccolta), keeping only non-empty cells with their column.

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "tabelle/tabelle.hpp"

namespace tabelle {

// The work one call may do: bytes inflated and texts kept, together at most MAX_WORK.
class Budget {
  public:
    explicit Budget(std::uint64_t cap = MAX_WORK) : cap_(cap) {}
    // Counts n more bytes; false once the total passes the cap (and from then on).
    bool spend(std::uint64_t n) {
        used_ += n;
        return used_ <= cap_;
    }
    bool over() const { return used_ > cap_; }
    std::uint64_t cap() const { return cap_; }

  private:
    std::uint64_t cap_;
    std::uint64_t used_ = 0;
};

// The message of a call that passed its budget.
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
