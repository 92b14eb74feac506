// members::search over 10,000 members, beside plain SQLite running the same WHERE and ORDER BY on
// the same file with its own ASCII lower() and reading the same 16 columns: the difference is the
// search key of the stored names (case and accents folded) plus building the Member values. A
// third variant runs the raw statement with search_key() to separate the two. Then the list's rows
// (search, memberships and certificates) without JSON. Last, the answer of
// `crm_member_search` as the command writes it (rows with membership and certificate, then the
// JSON text), whole and compact, beside the search alone. Last, the list shaped as the page's
// benchmark fills it (10,000 members "Socio" "Bench<i>", each with a month's membership and a
// certificate): the search and the compact answer for "bench4" (1,111 rows) and "bench" (all).

#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <unistd.h>

#include <array>
#include <filesystem>
#include <optional>
#include <random>
#include <stdexcept>
#include <string>

#include <fmt/format.h>

#include "bench_gym.hpp"
#include "crm/dispatch.hpp"
#include "crm/members.hpp"
#include "crm/reports.hpp"

namespace {

namespace fs = std::filesystem;

constexpr int MEMBERS = 10'000;

// The searched texts: a common surname, "first last", a phone fragment, a tax-code fragment, a
// text nobody has, and the empty text (every member).
constexpr std::array<const char*, 6> TEXTS = {"ross",   "mario rossi", "347 12",
                                              "rssmra", "zzzz",        ""};

constexpr std::array<const char*, 12> FIRST = {"Mario",  "Anna",   "Luca",   "Giulia",
                                               "Marco",  "Sara",   "Élia",   "Paolo",
                                               "Chiara", "Andrea", "Nicolò", "Irene"};
constexpr std::array<const char*, 12> LAST = {"Rossi",   "Bianchi",  "Verdi",  "Russo",
                                              "Ferrari", "Esposito", "Romano", "Colombo",
                                              "Ricci",   "Marino",   "Greco",  "Bruno"};

struct Fixture : bench::ScratchGym {
    Fixture() : ScratchGym("members-bench") {
        const auto& c = db->conn();
        std::mt19937 rng(42);
        if (!c.exec("BEGIN")) throw std::runtime_error("begin");
        auto st = c.prepare(
            "INSERT INTO members (first_name, last_name, tax_code, phone, email, city, notes, "
            "created_at, archived_at) VALUES (?1, ?2, ?3, ?4, ?5, 'Milano', '', "
            "'2024-01-01T08:00:00Z', ?6)");
        if (!st) throw std::runtime_error(st.error().message());
        for (int i = 0; i < MEMBERS; ++i) {
            const std::string first = FIRST[rng() % FIRST.size()];
            const std::string last = LAST[rng() % LAST.size()];
            const std::array<store::sql::Value, 6> v = {
                first,
                last,
                fmt::format("RSSMRA{:02}A01H{:04}U", i % 100, i),
                fmt::format("347 {:07}", rng() % 10'000'000),
                fmt::format("m{}@example.it", i),
                i % 10 == 0 ? store::sql::Value(std::string("2024-06-01T08:00:00Z"))
                            : store::sql::null()};
            if (!st->bind_all(v) || !st->run() || !st->reset()) throw std::runtime_error("insert");
        }
        st = {};
        // A year's membership and a certificate for every member, as at a running gym.
        if (!c.exec("INSERT INTO subscriptions (member_id, plan_id, plan_name, price_cents, "
                    "duration_n, duration_unit, start_date, end_date, enrollment_fee_cents, "
                    "created_at) SELECT id, NULL, 'Annuale', 36000, 12, 'month', '2024-09-01', "
                    "'2025-08-31', 0, '2024-09-01T08:00:00Z' FROM members") ||
            !c.exec("INSERT INTO medical_certificates (member_id, kind, expires_on, created_at) "
                    "SELECT id, 'non_agonistico', '2025-06-30', '2024-09-01T08:00:00Z' FROM "
                    "members"))
            throw std::runtime_error("memberships");
        if (!c.exec("COMMIT")) throw std::runtime_error("commit");
        if (!crm::members::register_functions(c)) throw std::runtime_error("register");
    }
};

Fixture& fixture() {
    static Fixture f;
    return f;
}

// members::search of `text`, labelled with the number of members found.
void time_search(benchmark::State& state, const store::sql::Connection& c, const char* text) {
    std::size_t rows = 0;
    for (auto _ : state) {
        auto r = crm::members::search(c, text, false);
        if (!r) state.SkipWithError(r.error().message.c_str());
        rows = r ? r->size() : 0;
        benchmark::DoNotOptimize(r);
    }
    state.SetLabel(fmt::format("\"{}\" {} rows", text, rows));
}

void BM_Search(benchmark::State& state) {
    time_search(state, fixture().db->conn(), TEXTS[static_cast<std::size_t>(state.range(0))]);
}

// The same statement on the raw C API: prepared per call (as search does), every column read.
void raw(benchmark::State& state, const char* lower) {
    sqlite3* db = fixture().db->conn().handle();
    const char* text = TEXTS[static_cast<std::size_t>(state.range(0))];
    const std::string sql = fmt::format(
        "SELECT {0} FROM members WHERE (?1 = '' OR {1}(first_name) LIKE ?2 ESCAPE '\\' "
        "OR {1}(last_name) LIKE ?2 ESCAPE '\\' "
        "OR {1}(first_name || ' ' || last_name) LIKE ?2 ESCAPE '\\' "
        "OR {1}(last_name || ' ' || first_name) LIKE ?2 ESCAPE '\\' "
        "OR {1}(coalesce(tax_code, '')) LIKE ?2 ESCAPE '\\' "
        "OR coalesce(phone, '') LIKE ?2 ESCAPE '\\') AND (?3 OR archived_at IS NULL) "
        "ORDER BY last_name COLLATE NOCASE, first_name COLLATE NOCASE, id",
        crm::members::COLUMNS, lower);
    const std::string pattern = fmt::format("%{}%", text);
    std::size_t rows = 0;
    for (auto _ : state) {
        sqlite3_stmt* st = nullptr;
        sqlite3_prepare_v2(db, sql.c_str(), static_cast<int>(sql.size()), &st, nullptr);
        sqlite3_bind_text(st, 1, text, -1, SQLITE_STATIC);
        sqlite3_bind_text(st, 2, pattern.c_str(), -1, SQLITE_STATIC);
        sqlite3_bind_int(st, 3, 0);
        rows = 0;
        while (sqlite3_step(st) == SQLITE_ROW) {
            benchmark::DoNotOptimize(sqlite3_column_int64(st, 0));
            for (int col = 1; col < 16; ++col)
                benchmark::DoNotOptimize(sqlite3_column_text(st, col));
            ++rows;
        }
        sqlite3_finalize(st);
    }
    state.SetLabel(fmt::format("\"{}\" {} rows", text, rows));
}

void BM_RawLikeAsciiLower(benchmark::State& state) {
    raw(state, "lower");
}
void BM_RawLikeSearchKey(benchmark::State& state) {
    raw(state, "search_key");
}

// The rows of the list (each member with current membership and certificate), before any JSON.
void BM_MemberListRows(benchmark::State& state) {
    const auto& c = fixture().db->conn();
    const char* text = TEXTS[static_cast<std::size_t>(state.range(0))];
    const auto today = crm::Date::parse("2025-01-15");
    std::size_t rows = 0;
    for (auto _ : state) {
        auto r = crm::reports::member_list(c, text, false, *today);
        if (!r) state.SkipWithError(r.error().message.c_str());
        rows = r ? r->size() : 0;
        benchmark::DoNotOptimize(r);
    }
    state.SetLabel(fmt::format("\"{}\" {} rows", text, rows));
}

// The sub-command through the dispatcher and its answer written as JSON text.
void BM_MemberListAnswer(benchmark::State& state) {
    const auto& c = fixture().db->conn();
    const char* text = TEXTS[static_cast<std::size_t>(state.range(0))];
    const bool compact = state.range(1) != 0;
    std::size_t bytes = 0;
    for (auto _ : state) {
        auto r = crm::dispatch::dispatch(
            c, "crm_member_search", {{"text", text}, {"today", "2025-01-15"}, {"compact", compact}},
            "2025-01-15T10:00:00Z");
        if (!r) state.SkipWithError(r.error().message.c_str());
        bytes = r ? r->dump().size() : 0;
    }
    state.SetLabel(fmt::format("\"{}\" {} {} bytes", text, compact ? "compact" : "whole", bytes));
}

// 10,000 members as web/bench/gym-members.mjs writes them, seen on 2025-01-15.
struct PageFixture : bench::ScratchGym {
    PageFixture() : ScratchGym("members-page-bench") {
        const auto& c = db->conn();
        if (!c.exec("BEGIN") ||
            !c.exec(
                "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < "
                "10000) INSERT INTO members (first_name, last_name, phone, notes, created_at) "
                "SELECT 'Socio', 'Bench' || i, '333' || i, '', '2025-01-01T00:00:00Z' FROM n") ||
            !c.exec("INSERT INTO subscriptions (member_id, plan_id, plan_name, price_cents, "
                    "duration_n, duration_unit, start_date, end_date, enrollment_fee_cents, "
                    "created_at) SELECT id, NULL, 'Mensile', 4500, 1, 'month', '2025-01-05', "
                    "'2025-02-04', 0, '2025-01-01T00:00:00Z' FROM members") ||
            !c.exec("INSERT INTO medical_certificates (member_id, kind, expires_on, created_at) "
                    "SELECT id, 'non_agonistico', date('2025-01-15', (id % 60 - 10) || ' days'), "
                    "'2025-01-01T00:00:00Z' FROM members") ||
            !c.exec("COMMIT"))
            throw std::runtime_error("page fixture");
        if (!crm::members::register_functions(c)) throw std::runtime_error("register");
    }
};

constexpr std::array<const char*, 2> PAGE_TEXTS = {"bench4", "bench"};

PageFixture& page_fixture() {
    static PageFixture f;
    return f;
}

void BM_PageSearch(benchmark::State& state) {
    time_search(state, page_fixture().conn(), PAGE_TEXTS[static_cast<std::size_t>(state.range(0))]);
}

// The answer in the form the screens ask for: nested compact rows, or one array per field.
void BM_PageListAnswer(benchmark::State& state) {
    const auto& c = page_fixture().conn();
    const char* text = PAGE_TEXTS[static_cast<std::size_t>(state.range(0))];
    const bool columns = state.range(1) != 0;
    std::size_t bytes = 0;
    for (auto _ : state) {
        auto r = crm::dispatch::dispatch(
            c, "crm_member_search",
            {{"text", text}, {"today", "2025-01-15"}, {"compact", true}, {"columns", columns}},
            "2025-01-15T10:00:00Z");
        if (!r) state.SkipWithError(r.error().message.c_str());
        bytes = r ? r->dump().size() : 0;
    }
    state.SetLabel(fmt::format("\"{}\" {} {} bytes", text, columns ? "columns" : "compact", bytes));
}

// The list's lean lines, the memberships and certificates read for the found members through the
// member indexes, or in one walk of the gym: where the one overtakes the other.
void BM_PageLines(benchmark::State& state) {
    const auto& c = page_fixture().conn();
    const char* text = PAGE_TEXTS[static_cast<std::size_t>(state.range(0))];
    const bool walk = state.range(1) != 0;
    const auto today = crm::Date::parse("2025-01-15");
    std::size_t rows = 0;
    for (auto _ : state) {
        auto r = crm::reports::list_lines(
            c, text, false, *today,
            walk ? crm::reports::Reading::whole_walk : crm::reports::Reading::found_only);
        if (!r) state.SkipWithError(r.error().message.c_str());
        rows = r ? r->size() : 0;
        benchmark::DoNotOptimize(r);
    }
    state.SetLabel(
        fmt::format("\"{}\" {} rows, {}", text, rows, walk ? "whole walk" : "found members only"));
}

BENCHMARK(BM_Search)->DenseRange(0, TEXTS.size() - 1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RawLikeAsciiLower)->DenseRange(0, TEXTS.size() - 1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RawLikeSearchKey)->DenseRange(0, TEXTS.size() - 1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MemberListRows)->Arg(0)->Arg(5)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MemberListAnswer)->ArgsProduct({{0, 5}, {0, 1}})->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PageSearch)->DenseRange(0, 1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PageLines)->ArgsProduct({{0, 1}, {0, 1}})->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PageListAnswer)->ArgsProduct({{0, 1}, {0, 1}})->Unit(benchmark::kMillisecond);

}  // namespace
