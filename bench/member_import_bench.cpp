// A 20,000-member xlsx imported as the application does it (tabelle::leggi, then the rows through
// the crm dispatcher's crm_member_import) beside bare prepared INSERTs of the same rows in one
// transaction; the read alone beside LibreOffice converting the same file to CSV. Also the peak
// resident memory of a child process doing that read, and of one reading a 10 KB xlsx that declares
// A1 and XFD1048576. All in the same run.
//
// At the big gym (bench/big-gym.sql, 10,000 members), 20,000 rows with all twelve fields as the
// import screen sends them (each an array of its values) (a tenth repeating a member of the gym by
// name, a tenth an earlier row): crm_member_import_check (BM_BigCheck) and crm_member_import
// (BM_BigImport) through the dispatcher, from the arguments' JSON text to the answer's, beside the
// same work raw on the C API in one transaction: the rows read from the same text, the members'
// identities read once into hash maps, each row looked up there, and for the import one prepared
// INSERT per new row (BM_BigRawCheck, BM_BigRawImport).

#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include <fmt/format.h>

#include "../tests/tabelle/zip_writer.hpp"
#include "bench_gym.hpp"
#include "crm/dispatch.hpp"
#include "crm/migrations.hpp"
#include "tabelle/tabelle.hpp"
#include "util/json_limitato.hpp"

namespace {

constexpr int MEMBERS = 20'000;
constexpr std::string_view NOW = "2025-03-01T10:00:00Z";
const std::string REL = "http://schemas.openxmlformats.org/officeDocument/2006/relationships";
const std::string MAIN = "http://schemas.openxmlformats.org/spreadsheetml/2006/main";

std::string package(const std::string& sheet, const std::string& sst) {
    return tabelle_test::zip_of({
        {"_rels/.rels", "<Relationships><Relationship Id=\"r\" Type=\"" + REL +
                            "/officeDocument\" Target=\"xl/workbook.xml\"/></Relationships>"},
        {"xl/workbook.xml", "<workbook xmlns=\"" + MAIN + "\" xmlns:r=\"" + REL +
                                "\"><sheets><sheet name=\"Soci\" r:id=\"s\"/></sheets></workbook>"},
        {"xl/_rels/workbook.xml.rels",
         "<Relationships><Relationship Id=\"s\" Type=\"" + REL +
             "/worksheet\" Target=\"sheet.xml\"/><Relationship Id=\"t\" Type=\"" + REL +
             "/sharedStrings\" Target=\"sst.xml\"/><Relationship Id=\"u\" Type=\"" + REL +
             "/styles\" Target=\"styles.xml\"/></Relationships>"},
        {"xl/styles.xml",
         "<styleSheet xmlns=\"" + MAIN +
             "\"><cellXfs><xf numFmtId=\"0\"/><xf numFmtId=\"14\"/></cellXfs></styleSheet>"},
        {"xl/sst.xml", sst},
        {"xl/sheet.xml", sheet},
    });
}

// 20,000 rows of first name, last name, tax code, e-mail, birth date (a date cell), no header row
// (a header would make 20,001 rows); names as shared strings.
const std::string& members_xlsx() {
    static const std::string file = [] {
        std::string sst = "<sst xmlns=\"" + MAIN + "\">";
        std::string sheet = "<worksheet xmlns=\"" + MAIN + "\"><sheetData>";
        int next = 0;
        for (int i = 0; i < MEMBERS; ++i) {
            sst += fmt::format("<si><t>Nome{}</t></si><si><t>Cognome{}</t></si>", i, i);
            sheet += fmt::format(
                "<row r=\"{0}\"><c t=\"s\"><v>{1}</v></c><c t=\"s\"><v>{2}</v></c>"
                "<c t=\"inlineStr\"><is><t>RSSMRA{3:02}A01H{4:04}U</t></is></c>"
                "<c t=\"inlineStr\"><is><t>socio{4}@example.it</t></is></c><c "
                "s=\"1\"><v>{5}</v></c></row>",
                i + 1, next, next + 1, i % 100, i, 25000 + i % 9000);
            next += 2;
        }
        sst += "</sst>";
        sheet += "</sheetData></worksheet>";
        return package(sheet, sst);
    }();
    return file;
}

const std::string& whole_sheet_xlsx() {
    static const std::string file = package(
        "<worksheet xmlns=\"" + MAIN +
            "\"><dimension ref=\"A1:XFD1048576\"/><sheetData><row r=\"1\"><c "
            "r=\"A1\"><v>1</v></c></row>"
            "<row r=\"1048576\"><c r=\"XFD1048576\"><v>1</v></c></row></sheetData></worksheet>",
        "<sst xmlns=\"" + MAIN + "\"/>");
    return file;
}

// The rows of the read sheet as the import screen sends them.
crm::dispatch::Json rows_of(const std::vector<tabelle::Foglio>& sheets) {
    crm::dispatch::Json rows = crm::dispatch::Json::array();
    const auto& righe = sheets.at(0).righe;
    for (std::size_t i = 0; i < righe.size(); ++i) {
        const auto& c = righe[i].celle;
        rows.push_back({{"firstName", c[0]},
                        {"lastName", c[1]},
                        {"taxCode", c[2]},
                        {"email", c[3]},
                        {"birthDate", c[4]}});
    }
    return rows;
}

tabelle::Result<std::vector<tabelle::Foglio>> read(const std::string& file) {
    return tabelle::leggi("soci.xlsx", tabelle::as_bytes(file));
}

void BM_Read(benchmark::State& state) {
    const auto& file = members_xlsx();
    for (auto _ : state) {
        auto r = read(file);
        if (!r) state.SkipWithError(r.error().message.c_str());
        benchmark::DoNotOptimize(r);
    }
    state.counters["file_kib"] = static_cast<double>(file.size()) / 1024;
}

void BM_ReadAndImport(benchmark::State& state) {
    const auto& file = members_xlsx();
    for (auto _ : state) {
        state.PauseTiming();
        auto gym = std::make_unique<bench::ScratchGym>("import-bench");
        state.ResumeTiming();
        auto sheets = read(file);
        if (!sheets) {
            state.SkipWithError(sheets.error().message.c_str());
            break;
        }
        auto r = crm::dispatch::dispatch(gym->conn(), "crm_member_import",
                                         {{"rows", rows_of(*sheets)}}, NOW);
        if (!r) {
            state.SkipWithError(r.error().message.c_str());
            break;
        }
        state.PauseTiming();
        gym.reset();
        state.ResumeTiming();
    }
}

void BM_RawInserts(benchmark::State& state) {
    auto sheets = read(members_xlsx());
    if (!sheets) {
        state.SkipWithError(sheets.error().message.c_str());
        return;
    }
    const auto rows = rows_of(*sheets);
    for (auto _ : state) {
        state.PauseTiming();
        auto gym = std::make_unique<bench::ScratchGym>("raw-import-bench");
        sqlite3* db = gym->conn().handle();
        state.ResumeTiming();
        sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
        sqlite3_stmt* st = nullptr;
        const char* sql =
            "INSERT INTO members (first_name, last_name, tax_code, email, birth_date, notes, "
            "created_at) "
            "VALUES (?1, ?2, ?3, ?4, ?5, '', '2025-03-01T10:00:00Z')";
        sqlite3_prepare_v2(db, sql, -1, &st, nullptr);
        for (const auto& r : rows) {
            int i = 0;
            for (const char* k : {"firstName", "lastName", "taxCode", "email", "birthDate"}) {
                const auto& s = r[k].get_ref<const std::string&>();
                sqlite3_bind_text(st, ++i, s.data(), static_cast<int>(s.size()), SQLITE_TRANSIENT);
            }
            sqlite3_step(st);
            sqlite3_reset(st);
        }
        sqlite3_finalize(st);
        sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
        state.PauseTiming();
        gym.reset();
        state.ResumeTiming();
    }
}

// LibreOffice converting the same file to CSV (own profile, one run per iteration).
void BM_LibreOfficeCsv(benchmark::State& state) {
    const auto dir =
        std::filesystem::temp_directory_path() / fmt::format("qv-lo-bench-{}", ::getpid());
    std::filesystem::create_directories(dir);
    { std::ofstream(dir / "soci.xlsx", std::ios::binary) << members_xlsx(); }
    const std::string cmd = fmt::format(
        "soffice -env:UserInstallation=file://{0}/profile --headless --convert-to csv --outdir "
        "{0}/out {0}/soci.xlsx "
        ">/dev/null 2>&1",
        dir.string());
    // A first run outside the timing creates the profile.
    if (std::system(cmd.c_str()) != 0) state.SkipWithError("soffice non disponibile");
    for (auto _ : state) {
        if (std::system(cmd.c_str()) != 0) state.SkipWithError("soffice ha fallito");
    }
    std::filesystem::remove_all(dir);
}

// Peak RSS (KiB) of a child that reads `file`, and how much of it the read added to what the child
// had at its start (the fork shares the bench's own memory).
struct Peak {
    long peak_kib = -1;
    long added_kib = -1;
};
Peak child_peak(const std::string& file) {
    int fds[2];
    if (pipe(fds) != 0) return {};
    const pid_t pid = fork();
    if (pid == 0) {
        close(fds[0]);
        rusage before{}, after{};
        getrusage(RUSAGE_SELF, &before);
        auto r = read(file);
        benchmark::DoNotOptimize(r);
        getrusage(RUSAGE_SELF, &after);
        const Peak p{after.ru_maxrss, after.ru_maxrss - before.ru_maxrss};
        (void)!write(fds[1], &p, sizeof p);
        _exit(0);
    }
    close(fds[1]);
    Peak p;
    if (::read(fds[0], &p, sizeof p) != sizeof p) p = {};
    close(fds[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    return p;
}

void BM_PeakRss(benchmark::State& state) {
    Peak members, whole;
    for (auto _ : state) {
        members = child_peak(members_xlsx());
        whole = child_peak(whole_sheet_xlsx());
    }
    state.counters["members_read_peak_mib"] = static_cast<double>(members.peak_kib) / 1024;
    state.counters["members_read_added_mib"] = static_cast<double>(members.added_kib) / 1024;
    state.counters["a1_xfd_read_peak_mib"] = static_cast<double>(whole.peak_kib) / 1024;
    state.counters["a1_xfd_read_added_mib"] = static_cast<double>(whole.added_kib) / 1024;
    state.counters["a1_xfd_file_kib"] = static_cast<double>(whole_sheet_xlsx().size()) / 1024;
}

// ---- At the big gym ----

constexpr int BIG_ROWS = 20'000;

struct BigRow {
    std::string first, last, birth, tax, sex, email, phone, street, postal, city, province;
};

const std::vector<BigRow>& big_rows() {
    static const std::vector<BigRow> rows = [] {
        std::vector<BigRow> out;
        for (int i = 0; i < BIG_ROWS; ++i) {
            BigRow r;
            const int k = i % 10 == 7 ? i - 4 : i;  // a tenth repeat an earlier row by name
            r.first = fmt::format("Nome{}", k);
            r.last = fmt::format("Cognome{}", k);
            if (i % 10 ==
                3) {  // a tenth are members of the gym already (same names, no birth date)
                r.first = "Socio";
                r.last = fmt::format("Bench{}", i / 10 + 1);
            }
            r.birth = fmt::format("19{:02}-{:02}-{:02}", 50 + k % 50, 1 + k % 12, 1 + k % 28);
            r.tax = fmt::format("QVBTST{:010}", i);
            r.sex = i % 2 ? "F" : "M";
            r.email = fmt::format("socio{}@example.it", i);
            r.phone = fmt::format("333 {:07}", i);
            r.street = fmt::format("Via Roma {}", i % 200);
            r.postal = "00100";
            r.city = "Roma";
            r.province = "RM";
            out.push_back(std::move(r));
        }
        return out;
    }();
    return rows;
}

// The arguments' text as the page sends it: each row the array of its values in the record's
// field order.
const std::string& big_args_text() {
    static const std::string text = [] {
        nlohmann::json rows = nlohmann::json::array();
        for (const BigRow& r : big_rows())
            rows.push_back({r.first, r.last, r.birth, r.tax, r.sex, r.email, r.phone, r.street,
                            r.postal, r.city, r.province, ""});
        return nlohmann::json{{"rows", rows}}.dump();
    }();
    return text;
}

// The big gym's file, written once; each import works on a copy of it.
const std::filesystem::path& big_gym_file() {
    static bench::ScratchGym gym{"import-big"};
    static const std::filesystem::path file = [] {
        bench::seed_big_gym(gym.conn());
        bench::must(gym.conn().exec("PRAGMA wal_checkpoint(TRUNCATE)"));
        return gym.dir / "bravon.db";
    }();
    return file;
}

struct BigCopy {
    std::filesystem::path dir;
    std::optional<store::Store> store;
    BigCopy() {
        dir = std::filesystem::temp_directory_path() / fmt::format("qv-import-copy-{}", ::getpid());
        std::filesystem::remove_all(dir);
        std::filesystem::create_directories(dir);
        std::filesystem::copy_file(big_gym_file(), dir / "bravon.db");
        auto opened = crm::open_database(dir / "bravon.db");
        if (!opened) throw std::runtime_error(opened.error().message());
        store.emplace(std::move(*opened));
    }
    ~BigCopy() {
        store.reset();
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
    }
    const store::sql::Connection& conn() const { return store->conn(); }
};

// The sub-command from the arguments' text to the answer's text, as the command table runs it.
void through_dispatcher(benchmark::State& state, const store::sql::Connection& conn,
                        std::string_view cmd) {
    // Read as the command layer reads a page's message: counted, into the arguments' own type.
    auto args = util::json_limitato::leggi(big_args_text(), std::size_t{1} << 40);
    if (!args) {
        state.SkipWithError("arguments not read");
        return;
    }
    auto r = crm::dispatch::dispatch(conn, cmd, std::move(*args), NOW);
    if (!r) {
        state.SkipWithError(r.error().message.c_str());
        return;
    }
    benchmark::DoNotOptimize(r->dump());
}

void BM_BigCheck(benchmark::State& state) {
    BigCopy gym;
    (void)big_args_text();
    for (auto _ : state) through_dispatcher(state, gym.conn(), "crm_member_import_check");
}

void BM_BigImport(benchmark::State& state) {
    (void)big_args_text();
    for (auto _ : state) {
        state.PauseTiming();
        auto gym = std::make_unique<BigCopy>();
        state.ResumeTiming();
        through_dispatcher(state, gym->conn(), "crm_member_import");
        state.PauseTiming();
        gym.reset();
        state.ResumeTiming();
    }
}

// The raw judgement: the rows read from the same JSON text, the members' identities read once into
// hash maps, the rows looked up in them (and remembered) one by one; `insert` gets each new row.
template <class Insert>
void raw_judge(sqlite3* db, Insert&& insert) {
    const auto parsed = nlohmann::json::parse(big_args_text());
    std::vector<BigRow> rows;
    rows.reserve(parsed["rows"].size());
    for (const auto& j : parsed["rows"]) {
        const auto field = [&](std::size_t k) { return j[k].get<std::string>(); };
        rows.push_back(BigRow{field(0), field(1), field(2), field(3), field(4), field(5), field(6),
                              field(7), field(8), field(9), field(10)});
    }
    std::unordered_map<std::string, std::int64_t> taxes;
    std::unordered_map<std::string, std::vector<std::pair<std::string, std::int64_t>>> names;
    const auto lower = [](std::string s) {
        for (char& ch : s) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
        return s;
    };
    const auto text = [](sqlite3_stmt* st, int col) {
        const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(st, col));
        return std::string(p ? p : "");
    };
    sqlite3_stmt* st = nullptr;
    sqlite3_prepare_v2(db, "SELECT id, first_name, last_name, birth_date, tax_code FROM members",
                       -1, &st, nullptr);
    while (sqlite3_step(st) == SQLITE_ROW) {
        const std::int64_t id = sqlite3_column_int64(st, 0);
        if (sqlite3_column_type(st, 4) != SQLITE_NULL) taxes.try_emplace(text(st, 4), id);
        names[lower(text(st, 1)) + '\n' + lower(text(st, 2))].emplace_back(text(st, 3), id);
    }
    sqlite3_finalize(st);
    for (std::size_t i = 0; i < rows.size(); ++i) {
        const BigRow& r = rows[i];
        if (taxes.contains(r.tax)) continue;
        auto& met = names[lower(r.first) + '\n' + lower(r.last)];
        if (std::ranges::any_of(
                met, [&](const auto& m) { return m.first.empty() || m.first == r.birth; }))
            continue;
        taxes.try_emplace(r.tax, static_cast<std::int64_t>(i));
        met.emplace_back(r.birth, static_cast<std::int64_t>(i));
        insert(r);
    }
}

void BM_BigRawCheck(benchmark::State& state) {
    BigCopy gym;
    (void)big_args_text();
    sqlite3* db = gym.conn().handle();
    for (auto _ : state) {
        sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
        int fresh = 0;
        raw_judge(db, [&](const BigRow&) { ++fresh; });
        sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
        benchmark::DoNotOptimize(fresh);
    }
}

void BM_BigRawImport(benchmark::State& state) {
    (void)big_args_text();
    for (auto _ : state) {
        state.PauseTiming();
        auto gym = std::make_unique<BigCopy>();
        sqlite3* db = gym->conn().handle();
        state.ResumeTiming();
        sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
        sqlite3_stmt* ins = nullptr;
        sqlite3_prepare_v2(db,
                           "INSERT INTO members (first_name, last_name, birth_date, tax_code, sex, "
                           "email, phone, street, postal_code, city, province, notes, created_at) "
                           "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, '', ?12)",
                           -1, &ins, nullptr);
        raw_judge(db, [&](const BigRow& r) {
            int k = 0;
            for (const std::string* v : {&r.first, &r.last, &r.birth, &r.tax, &r.sex, &r.email,
                                         &r.phone, &r.street, &r.postal, &r.city, &r.province})
                sqlite3_bind_text(ins, ++k, v->data(), static_cast<int>(v->size()), SQLITE_STATIC);
            sqlite3_bind_text(ins, 12, NOW.data(), static_cast<int>(NOW.size()), SQLITE_STATIC);
            sqlite3_step(ins);
            sqlite3_reset(ins);
        });
        sqlite3_finalize(ins);
        sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
        state.PauseTiming();
        gym.reset();
        state.ResumeTiming();
    }
}

BENCHMARK(BM_Read)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_ReadAndImport)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_RawInserts)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_LibreOfficeCsv)->Unit(benchmark::kMillisecond)->Iterations(2);
BENCHMARK(BM_PeakRss)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_BigCheck)->Unit(benchmark::kMillisecond)->Iterations(6);
BENCHMARK(BM_BigRawCheck)->Unit(benchmark::kMillisecond)->Iterations(6);
BENCHMARK(BM_BigImport)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_BigRawImport)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
