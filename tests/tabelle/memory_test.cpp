// Files that declare the whole sheet (A1 and XFD1048576) are read in a child process whose peak
// resident memory stays small: nothing expands a declared range or a repeat.

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include "tabelle/tabelle.hpp"
#include "writers.hpp"

namespace {

using namespace tabelle;
using namespace tabelle_test;

// Reads `bytes` in a child; its peak RSS in KiB, or -1 when the child failed or the answer was not
// the columns error.
long child_peak_kib(const std::string& bytes) {
    // The pipe carries one `long` from child to parent. The measure needs a process of its own
    // because a peak never falls: in the test process, one file's figure would hide the next
    // one's.
    int fds[2];
    if (pipe(fds) != 0) return -1;
    const pid_t pid = fork();
    if (pid == 0) {
        close(fds[0]);
        auto r = leggi("x", as_bytes(bytes));
        rusage u{};
        getrusage(RUSAGE_SELF, &u);
        // Only the refusal for too many columns yields a figure; a successful read or another
        // error sends -1.
        const long kib = (!r && r.error() == troppo_colonne()) ? u.ru_maxrss : -1;
        (void)!write(fds[1], &kib, sizeof kib);
        // `_exit` skips the exit handlers and stdio buffers inherited from the test process, which
        // would otherwise run or be flushed twice.
        _exit(0);
    }
    // The parent must drop its own write end first: if the child died before writing, `read` would
    // otherwise wait forever instead of seeing end of file.
    close(fds[1]);
    long kib = -1;
    if (read(fds[0], &kib, sizeof kib) != sizeof kib) kib = -1;
    close(fds[0]);
    int status = 0;
    // Reaps the child; the status is not examined, since the answer came through the pipe.
    waitpid(pid, &status, 0);
    return kib;
}

TEST(MemoryTest, TheWholeSheetDeclaredCostsNothing) {
    const std::string rel = "http://schemas.openxmlformats.org/officeDocument/2006/relationships";
    const std::string main = "http://schemas.openxmlformats.org/spreadsheetml/2006/main";
    const std::string xlsx = zip_of({
        {"_rels/.rels", "<Relationships><Relationship Id=\"r\" Type=\"" + rel +
                            "/officeDocument\" Target=\"xl/workbook.xml\"/></Relationships>"},
        {"xl/workbook.xml", "<workbook xmlns=\"" + main + "\" xmlns:r=\"" + rel +
                                "\"><sheets><sheet name=\"S\" r:id=\"s\"/></sheets></workbook>"},
        {"xl/_rels/workbook.xml.rels", "<Relationships><Relationship Id=\"s\" Type=\"" + rel +
                                           "/worksheet\" Target=\"sheet.xml\"/></Relationships>"},
        {"xl/sheet.xml",
         "<worksheet xmlns=\"" + main +
             "\"><dimension ref=\"A1:XFD1048576\"/><sheetData><row r=\"1\"><c "
             "r=\"A1\"><v>1</v></c></row>"
             "<row r=\"1048576\"><c r=\"XFD1048576\"><v>1</v></c></row></sheetData></worksheet>"},
    });
    // The repeats add up to the full sheet: 1 + 1048574 + 1 = 1048576 rows, and 16383 + 1 = 16384
    // columns in the last one.
    const std::string ods = zip_of({
        {"mimetype", "application/vnd.oasis.opendocument.spreadsheet"},
        {"content.xml",
         "<office:document-content "
         "xmlns:office=\"urn:oasis:names:tc:opendocument:xmlns:office:1.0\" "
         "xmlns:table=\"urn:oasis:names:tc:opendocument:xmlns:table:1.0\"><office:body><office:"
         "spreadsheet>"
         "<table:table table:name=\"S\"><table:table-row><table:table-cell "
         "office:value-type=\"float\" "
         "office:value=\"1\"/></table:table-row><table:table-row "
         "table:number-rows-repeated=\"1048574\">"
         "<table:table-cell "
         "table:number-columns-repeated=\"16384\"/></table:table-row><table:table-row>"
         "<table:table-cell table:number-columns-repeated=\"16383\"/><table:table-cell "
         "office:value-type=\"float\" "
         "office:value=\"1\"/></table:table-row></table:table></office:spreadsheet></office:body>"
         "</office:document-content>"},
    });
    // BIFF12 counts from zero, so column 16383 is XFD and row 1048575 is the sheet's row 1048576.
    std::string a1 = b12cell(0, 0), last = b12cell(16383, 0);
    put64f(a1, 1);
    put64f(last, 1);
    const std::string xlsb_file =
        xlsb({{"S", b12row(0) + b12(0x05, a1) + b12row(1048575) + b12(0x05, last)}}, {});

    for (const auto& [name, bytes] :
         {std::pair{"xlsx", xlsx}, std::pair{"ods", ods}, std::pair{"xlsb", xlsb_file}}) {
        // The input itself is tiny, so a high peak could only come from expanding what it
        // declares.
        EXPECT_LT(bytes.size(), 10u * 1024) << name;
        const long kib = child_peak_kib(bytes);
        // This check catches the -1 of a failed child, which would pass the upper limit below.
        EXPECT_GT(kib, 0) << name;
        // The limit is 256 MiB; the full grid has 2^34 cells, 16 GiB even at one byte each.
        EXPECT_LT(kib, 256 * 1024) << name << ": peak " << kib << " KiB";
        RecordProperty(std::string("peak_kib_") + name, std::to_string(kib));
    }
}

}  // namespace
