/*
 * Gathers the cells of one sheet into rows of equal width, charging the budget before each text is
 * stored. A cell with a new row number closes the row before it, and a closed row is kept only if
 * some text arrived. Row count and column range are still tracked after the stored rows are
 * dropped, so the limit errors can be given at the end. fine comes last, since it moves the texts
 * out.
 */
#include "tabelle/raccolta.hpp"

#include <algorithm>

#include <fmt/format.h>

namespace tabelle {

std::string oltre_il_limite() {
    return fmt::format("lettura oltre il limite di {} MiB", MAX_WORK / (1024 * 1024));
}

std::string Budget::perche() const {
    if (tenuti_ + prestito_ > cap_tenuti_)
        return fmt::format("contenuto oltre il limite di {} MiB", MAX_TENUTI / (1024 * 1024));
    return oltre_il_limite();
}

bool Raccolta::celle(std::uint64_t riga, std::uint32_t col, std::uint64_t volte,
                     std::string testo) {
    if (volte == 0) return !budget_.over();
    if (!cur_.aperta || cur_.n != riga) {
        chiudi();
        cur_.n = riga;
        cur_.aperta = true;
    }
    // An empty cell moves the left edge but not the right one: an empty cell in column 1 and a
    // text in column 3 give a width of 3.
    if (col < min_col_) min_col_ = col;
    if (testo.empty()) return !budget_.over();
    cur_.piena = true;
    // Columns beyond any sheet's are capped: the width error is certain long before.
    const auto last =
        static_cast<std::int64_t>(std::min<std::uint64_t>(col + volte - 1, 1ull << 40));
    if (last > max_col_) max_col_ = last;
    // The row count and the span only grow, so once this fails it keeps failing and no partial set
    // of rows can reach the answer. False is still returned for the budget alone.
    if (!conserva()) {
        righe_.clear();
        righe_.shrink_to_fit();
        cur_.celle.clear();
        return !budget_.over();
    }
    // Within the width limit: at most MAX_COLUMNS copies. Each costs its text and, roughly, what it
    // costs in the answer (quotes and a comma).
    for (std::uint64_t k = 0; k < volte; ++k) {
        if (!budget_.spend(testo.size() + 3) || !budget_.tieni(testo.size() + COSTO_CELLA))
            return false;
        cur_.celle.emplace_back(static_cast<std::uint32_t>(col + k), testo);
    }
    return true;
}

void Raccolta::riga(std::uint64_t riga) {
    if (!cur_.aperta || cur_.n != riga) {
        chiudi();
        cur_.n = riga;
        cur_.aperta = true;
    }
}

bool Raccolta::ripeti_riga(std::uint64_t volte) {
    chiudi();
    if (!ultima_nonvuota_) return !budget_.over();
    for (std::uint64_t k = 1; k <= volte; ++k) {
        ++nonvuote_;
        if (!conserva() || righe_.empty()) {
            righe_.clear();
            // Counts the remaining repeats in one step: with volte 1000 and a stop at k = 3, it
            // adds 997, for 1000 in all.
            nonvuote_ += volte - k;
            return !budget_.over();
        }
        const auto& celle = righe_.back().celle;
        std::uint64_t cost = 0;
        for (const auto& c : celle) cost += c.second.size() + 3;
        if (!budget_.spend(cost) || !budget_.tieni(cost + celle.size() * COSTO_CELLA)) return false;
        // The copy is made before push_back, which may move the rows and leave the reference celle
        // dangling.
        Tenuta copia{ultima_n_ + k, celle};
        righe_.push_back(std::move(copia));
    }
    return true;
}

void Raccolta::chiudi() {
    if (!cur_.aperta) return;
    cur_.aperta = false;
    ultima_n_ = cur_.n;
    ultima_nonvuota_ = cur_.piena;
    const bool piena = cur_.piena;
    cur_.piena = false;
    if (!piena) return;
    // Counted before the check, so the row that passes the limit is itself dropped.
    ++nonvuote_;
    if (conserva())
        righe_.push_back(Tenuta{cur_.n, std::move(cur_.celle)});
    else
        righe_.clear();
    cur_.celle.clear();
}

Result<std::vector<Riga>> Raccolta::fine() {
    chiudi();
    if (nonvuote_ > MAX_ROWS) return std::unexpected(troppo_righe());
    if (span() > MAX_COLUMNS) return std::unexpected(troppo_colonne());
    const auto width = static_cast<std::size_t>(span());
    // Every row gets a string for each column, empty ones included.
    if (!budget_.tieni(righe_.size() * width * sizeof(std::string)))
        return std::unexpected(Errore{"tabella/troppo-grande", budget_.perche()});
    std::vector<Riga> out;
    out.reserve(righe_.size());
    for (auto& t : righe_) {
        Riga r{t.n, std::vector<std::string>(width)};
        for (auto& [col, testo] : t.celle) {
            // A later cell of the same column replaces the earlier one.
            r.celle[static_cast<std::size_t>(col - min_col_)] = std::move(testo);
        }
        out.push_back(std::move(r));
    }
    righe_.clear();
    return out;
}

}  // namespace tabelle
