// The binary workbooks written by the test itself: xlsb (BIFF12 records) and xls (a compound file
// with a BIFF8 Workbook stream): typed cells, number formats, both date systems, the limits and
// the refusals.

#include <gtest/gtest.h>

#include <functional>

#include "tabelle/tabelle.hpp"
#include "writers.hpp"

namespace {

using namespace tabelle;
using namespace tabelle_test;
using Grid = std::vector<std::vector<std::string>>;

// Drops each row's number `n` and keeps only the text, so tests that care about row numbers check
// `righe[i].n` separately.
Grid cells(const Foglio& f) {
    Grid out;
    for (const auto& r : f.righe) out.push_back(r.celle);
    return out;
}
// The name has no extension, so `leggi` takes the spreadsheet path rather than the CSV one, and
// the format has to be told from the bytes.
Result<std::vector<Foglio>> read(const std::string& bytes) {
    return leggi("file", as_bytes(bytes));
}

// ---- xlsb ----

std::string real(std::uint32_t col, std::uint32_t style, double v) {
    // Common cell head first, then the value as a 64-bit float; the order is the record's layout.
    std::string s = b12cell(col, style);
    put64f(s, v);
    return b12(0x05, s);
}
// The cell holds only an index from 0 into the shared strings, so its text depends on the list
// given to `xlsb`.
std::string isst(std::uint32_t col, std::uint32_t i) {
    std::string s = b12cell(col, 0);
    put32(s, i);
    return b12(0x07, s);
}

TEST(XlsbTest, TypedCellsFromTheFirstUsedRowAndColumn) {
    std::string rk = b12cell(3, 0);
    // An RK number keeps two flags in its low bits: 2 means integer, 1 means divide by 100. The
    // value sits above them, hence the shift by two.
    put32(rk, (42u << 2) | 2);  // integer 42
    std::string rk100 = b12cell(4, 0);
    put32(rk100, (150u << 2) | 3);  // 1.5 as 150 / 100
    std::string str = b12cell(5, 0) + xlwide(" testo ");
    std::string boolean = b12cell(6, 0) + std::string(1, '\1');
    std::string err = b12cell(7, 0) + std::string(1, '\x07');
    // Row indexes in the records start at 0, so 2 and 4 come back as rows 3 and 5. The first used
    // column is 2 (C), which becomes the first cell of each row. Style 1 turns 45352 into a date,
    // while the same kind of record with style 0 stays a number.
    const std::string sheet = b12row(2) + isst(2, 0) + b12(0x02, rk) + b12(0x02, rk100) +
                              b12(0x06, str) + b12(0x04, boolean) + b12(0x03, err) +
                              b12(0x01, b12cell(8, 1)) + b12row(4) + real(2, 1, 45352) +
                              real(3, 2, 1.5) + real(4, 0, -0.0) +
                              real(5, 1, 45352.0 + (10 * 60 + 31) / 1440.0);
    // "Vuoto" has no cells and is left out of the result, so "Soci" is the only sheet and has
    // index 0.
    auto r = read(xlsb({{"Vuoto", ""}, {"Soci", sheet}}, {"Rossi"}));
    ASSERT_TRUE(r) << r.error().message;
    ASSERT_EQ(r->size(), 1u);
    EXPECT_EQ((*r)[0].nome, "Soci");
    EXPECT_EQ((*r)[0].righe[0].n, 3u);
    EXPECT_EQ((*r)[0].righe[1].n, 5u);
    // The error cell is used but empty: the width ends at the last value (G).
    EXPECT_EQ(cells((*r)[0]), (Grid{{"Rossi", "42", "1.5", "testo", "true"},
                                    {"2024-03-01", "1.5", "0", "2024-03-01T10:31:00", ""}}));
    // With the last argument true, days count from 1904: 43890 is 2024-03-01 and .4375 of a day is
    // 10.5 hours, so 10:30.
    auto b = read(xlsb({{"S", b12row(0) + real(0, 1, 43890.4375)}}, {}, true));
    ASSERT_TRUE(b);
    EXPECT_EQ(cells((*b)[0]), (Grid{{"2024-03-01T10:30:00"}}));
}

TEST(XlsbTest, LimitsAndOrder) {
    // Width is counted from the first used column, not from A: columns 1 to 200 are exactly the
    // 200 allowed, although the last index is 200.
    auto ok = read(xlsb({{"S", b12row(0) + real(1, 0, 1) + real(200, 0, 2)}}, {}));
    ASSERT_TRUE(ok);
    EXPECT_EQ((*ok)[0].righe[0].celle.size(), 200u);
    EXPECT_EQ(read(xlsb({{"S", b12row(0) + real(1, 0, 1) + real(201, 0, 2)}}, {})).error(),
              troppo_colonne());
    // Two cells at opposite corners of the largest sheet. Only two rows hold anything, so the
    // error is about the 16384 columns between them, not about the rows.
    EXPECT_EQ(
        read(xlsb({{"S", b12row(0) + real(0, 0, 1) + b12row(1048575) + real(16383, 0, 1)}}, {}))
            .error(),
        troppo_colonne());
    // Rows must arrive in ascending order in xlsb; the message gives the number from 1, so index 1
    // is "riga 2".
    EXPECT_EQ(
        read(xlsb({{"S", b12row(3) + real(0, 0, 1) + b12row(1) + real(0, 0, 1)}}, {})).error(),
        illeggibile("S", "riga 2 fuori ordine"));
    EXPECT_EQ(read(xlsb({{"S", b12row(0) + isst(0, 5)}}, {"a"})).error(),
              illeggibile("S", "stringa condivisa inesistente «5»"));
    // Three bytes cannot hold even the 64-bit value, let alone the cell head before it.
    EXPECT_EQ(read(xlsb({{"S", b12row(0) + b12(0x05, "abc")}}, {})).error(),
              illeggibile("S", "cella descritta male"));
}

// ---- xls ----

std::string number(std::uint16_t row0, std::uint16_t col, std::uint16_t xf, double v) {
    // A 6-byte head (row, column, xf) and the 8-byte value: 14 bytes, the length the
    // damaged-record cases below start from.
    std::string s = b8cell(row0, col, xf);
    put64f(s, v);
    return b8(0x0203, s);
}
std::string labelsst(std::uint16_t row0, std::uint16_t col, std::uint32_t i) {
    std::string s = b8cell(row0, col, 0);
    put32(s, i);
    return b8(0x00FD, s);
}
// SST with the given strings; the second string's characters are split by a CONTINUE record that
// switches to 16-bit characters.
std::string sst_split(const std::string& first, const std::string& second_a,
                      const std::string& second_b) {
    std::string body;
    put32(body, 2);
    put32(body, 2);
    body += b8str(first);
    std::string s2;
    // The length counts characters of both halves, not bytes: "Bian" and "chi" give 7, though only
    // four characters follow in this record.
    put16(s2, static_cast<std::uint16_t>(second_a.size() + second_b.size()));
    s2 += '\0';
    s2 += second_a;
    // A string resumed in a CONTINUE record starts with a fresh flag byte: 0 above meant 8-bit
    // characters, 1 here means 16-bit. Without it the first byte of the text would be taken as the
    // flag.
    std::string cont(1, '\1');
    cont += wide(second_b);
    return b8(0x00FC, body + s2) + b8(0x003C, cont);
}

TEST(XlsTest, TypedCellsByCoordinatesTheLaterWinning) {
    std::string rk = b8cell(2, 3, 0);
    put32(rk, (42u << 2) | 2);
    // One record for a run of cells: row, first column, an xf and RK pair per cell, then the last
    // column. The head is cut to 4 bytes because each value brings its own xf. Here columns 4 and
    // 5 get 7 and 1.5.
    std::string mulrk = b8cell(4, 4, 0);
    mulrk.resize(4);  // row, first column
    for (std::uint32_t v : {(7u << 2) | 2, (150u << 2) | 3}) {
        put16(mulrk, 0);
        put32(mulrk, v);
    }
    put16(mulrk, 5);
    // The second byte tells the two kinds apart: 0 makes the first a boolean, 1 makes it an error
    // code.
    std::string boolerr = b8cell(2, 5, 0) + std::string("\x01\x00", 2);
    std::string err = b8cell(2, 6, 0) + std::string("\x07\x01", 2);
    // A result ending in FF FF is not a number; with a first byte of 0 it announces text, which
    // comes in the 0x0207 record right after. The two must stay adjacent in the sheet.
    std::string formula = b8cell(4, 6, 0);
    formula += std::string("\x00\x00\x00\x00\x00\x00\xFF\xFF", 8) + std::string(6, '\0');
    const std::string sheet =
        labelsst(2, 2, 0) + b8(0x027E, rk) + b8(0x0205, boolerr) + b8(0x0205, err) +
        number(4, 2, 1, 45352) + number(4, 3, 2, 1.5) + b8(0x00BD, mulrk) + b8(0x0006, formula) +
        b8(0x0207, b8str("da formula")) + number(4, 7, 1, 45352.0 + (10 * 60 + 31) / 1440.0) +
        // Out of order, and a later record for an earlier cell.
        labelsst(0, 0, 1) + number(0, 0, 0, 3);
    auto r = read(cfb("Workbook", biff8({{"Soci", sheet}}, sst_split("Rossi", "Bian", "chi"))));
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ((*r)[0].nome, "Soci");
    // Row 1's records were written last, yet it comes first: rows are ordered by their
    // coordinates, not by arrival.
    std::vector<std::uint64_t> ns;
    for (const auto& x : (*r)[0].righe) ns.push_back(x.n);
    EXPECT_EQ(ns, (std::vector<std::uint64_t>{1, 3, 5}));
    EXPECT_EQ(
        cells((*r)[0]),
        (Grid{{"3", "", "", "", "", "", "", ""},
              {"", "", "Rossi", "42", "", "true", "", ""},
              {"", "", "2024-03-01", "1.5", "7", "1.5", "da formula", "2024-03-01T10:31:00"}}));
    // The 1904 system; the second SST string joined across the CONTINUE record.
    auto b = read(cfb("Workbook", biff8({{"S", number(0, 0, 1, 43890.4375) + labelsst(0, 1, 1)}},
                                        sst_split("a", "Bian", "chi"), true)));
    ASSERT_TRUE(b) << b.error().message;
    EXPECT_EQ(cells((*b)[0]), (Grid{{"2024-03-01T10:30:00", "Bianchi"}}));
}

TEST(XlsTest, LimitsAndRefusals) {
    const std::string no_sst;
    auto ok =
        read(cfb("Workbook", biff8({{"S", number(0, 1, 0, 1) + number(0, 200, 0, 2)}}, no_sst)));
    ASSERT_TRUE(ok) << ok.error().message;
    EXPECT_EQ((*ok)[0].righe[0].celle.size(), 200u);
    EXPECT_EQ(
        read(cfb("Workbook", biff8({{"S", number(0, 1, 0, 1) + number(0, 201, 0, 2)}}, no_sst)))
            .error(),
        troppo_colonne());
    // Sheets without cells are dropped, and a workbook left with none is an error, not an empty
    // list.
    EXPECT_EQ(read(cfb("Workbook", biff8({{"A", ""}, {"B", ""}}, no_sst))).error(), vuota());

    // Encrypted, older than BIFF8, no workbook, a damaged header.
    std::string enc = biff8({{"S", number(0, 0, 0, 1)}}, b8(0x002F, std::string(6, '\0')));
    // A 0x002F record (FILEPASS) among the workbook's own records marks it as encrypted, even
    // though the cells here are in the clear.
    EXPECT_EQ(read(cfb("Workbook", enc)).error(), formato("il file e' protetto da password"));
    std::string old = biff8({{"S", ""}}, no_sst);
    // Bytes 4 and 5 follow the first BOF's 4-byte header and hold the version, low byte first:
    // 0x0500 is BIFF5.
    old[4] = 0x00;
    old[5] = 0x05;
    EXPECT_EQ(read(cfb("Workbook", old)).error(),
              formato("file xls precedente a Excel 97 (BIFF5), non supportato"));
    // A stream named "Book" is looked for too, so an old file gets the message about its version
    // rather than the one about a missing stream.
    EXPECT_EQ(read(cfb("Book", old)).error(),
              formato("file xls precedente a Excel 97 (BIFF5), non supportato"));
    EXPECT_EQ(read(cfb("Altro", old)).error(), formato("nessun flusso Workbook nel file composto"));
    std::string broken = cfb("Workbook", old);
    // This header byte gives the sector size as a power of two; 3 would mean sectors of 8 bytes.
    broken[0x1E] = 3;
    EXPECT_EQ(read(broken).error(), formato("intestazione del file composto non valida"));
    // The bad byte is still within these 100 bytes, so this also pins the order of the checks:
    // length before contents.
    EXPECT_EQ(read(broken.substr(0, 100)).error(), formato("file composto troncato"));
}

// The records of a workbook stream as the test writer lays them out, one after the other: where
// each begins and its type.
std::vector<std::pair<std::size_t, std::uint16_t>> records(const std::string& s) {
    std::vector<std::pair<std::size_t, std::uint16_t>> out;
    // Each step trusts the declared length, so positions must be taken before a length is
    // falsified; afterwards the walk would lose its place.
    for (std::size_t p = 0; p + 4 <= s.size();) {
        const auto u = [&](std::size_t i) { return static_cast<std::uint8_t>(s[i]); };
        out.emplace_back(p, static_cast<std::uint16_t>(u(p) | u(p + 1) << 8));
        p += 4 + (u(p + 2) | u(p + 3) << 8);
    }
    return out;
}
// The position of the `n`-th record of `type` (from 0).
std::size_t at(const std::string& s, std::uint16_t type, int n = 0) {
    // `n` goes down only on records of the wanted type, because `&&` skips the decrement for the
    // others.
    for (const auto& [p, t] : records(s))
        if (t == type && n-- == 0) return p;
    ADD_FAILURE() << "no record " << type;
    return 0;
}
// Changes only the declared length, low byte first, and moves no bytes: the record then claims its
// neighbour's bytes or leaves some of its own behind.
void set_length(std::string& s, std::size_t p, std::size_t n) {
    s[p + 2] = static_cast<char>(n);
    s[p + 3] = static_cast<char>(n >> 8);
}

// Records whose lengths lie, and sheets whose records do not add up: each a format error of the
// sheet (or of the workbook), never a sheet read short. The shape first: a cell of a 3x3
// sheet that declares 7 bytes more than it holds read as one cell, with no error.
TEST(XlsTest, RecordsThatOverrunOrFallShortAreRefused) {
    std::string grid;
    for (std::uint16_t r = 0; r < 3; ++r)
        for (std::uint16_t c = 0; c < 3; ++c) grid += number(r, c, 0, r * 3 + c + 1);
    const std::string label = b8(0x0204, b8cell(0, 0, 0) + b8str("Rossi"));
    const std::string one = biff8({{"S", grid}}, "");
    // The label is the last cell of "A", so lengthening it runs over that sheet's 4-byte EOF and
    // into the start of "B".
    const std::string two = biff8({{"A", grid + label}, {"B", grid}}, "");
    // Both streams must read while intact; otherwise the refusals below could come from something
    // other than the damage.
    ASSERT_TRUE(read(cfb("Workbook", one)));
    ASSERT_TRUE(read(cfb("Workbook", two)));

    struct Caso {
        const char* nome;
        std::string stream;
        std::function<void(std::string&)> guasto;
        tabelle::Errore errore;
    };
    // Damage within a sheet gives an error naming the sheet; a 0x0085 record too short to describe
    // one gives a format error of the file. The first case declares 14 + 7 = 21 bytes, so it
    // swallows the start of the next cell.
    const Caso casi[] = {
        {"a cell 7 bytes longer than it holds", one,
         [](std::string& s) { set_length(s, at(s, 0x0203), 14 + 7); },
         illeggibile("S", "record di cella di 21 byte (tipo 0x0203)")},
        {"a cell shorter than its kind", one,
         [](std::string& s) { set_length(s, at(s, 0x0203, 8), 10); },
         illeggibile("S", "record di cella di 10 byte (tipo 0x0203)")},
        {"a text cell running into the next sheet", two,
         [](std::string& s) { set_length(s, at(s, 0x0204), 8 + 5 + 7); },
         illeggibile("A", "record oltre l'inizio del foglio seguente")},
        {"a sheet without its EOF", one, [](std::string& s) { s.resize(s.size() - 4); },
         illeggibile("S", "il foglio non termina con EOF")},
        {"a sheet record of no length", one,
         [](std::string& s) { set_length(s, at(s, 0x0085), 0); },
         formato("record di un foglio troppo corto")},
        {"a sheet's BOF of no length", one,
         [](std::string& s) {
             // Occurrence 1 is the sheet's BOF, since 0 opens the workbook. Its 16 bytes are
             // erased as well as the length zeroed, so the records after it still line up and only
             // the BOF is wrong.
             const std::size_t p = at(s, 0x0809, 1);
             s.erase(p + 4, 16);
             set_length(s, p, 0);
         },
         illeggibile("S", "il foglio non inizia con BOF")},
        {"a sheet that begins past the stream", one,
         [](std::string& s) { s[at(s, 0x0085) + 6] = '\x7F'; },
         illeggibile("S", "il foglio inizia oltre la fine del flusso")},
    };
    for (const auto& c : casi) {
        // The damage is done in place, so each case works on its own copy.
        std::string stream = c.stream;
        c.guasto(stream);
        auto r = read(cfb("Workbook", stream));
        // An accepted stream has no error to compare; the failure is recorded and the remaining
        // cases still run.
        if (r) {
            ADD_FAILURE() << c.nome << ": read, " << r->size() << " sheets";
            continue;
        }
        EXPECT_EQ(r.error(), c.errore) << c.nome << ": " << r.error().message;
    }
}

}  // namespace
