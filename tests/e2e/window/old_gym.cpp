// Writes a database file as the program's version before the gym schema 7 left it (document store
// at its version, gym tables at schema 6), holding the big gym of bench/big-gym.sql: the first
// start of this version copies and migrates it.
//
//   qv-old-gym <database file> <bench/big-gym.sql>

#include <cstdio>
#include <exception>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "fixtures/crm/builders.hpp"
#include "store/store.hpp"

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fputs("uso: qv-old-gym <file del database> <big-gym.sql>\n", stderr);
        return 2;
    }
    try {
        const std::filesystem::path file = argv[1];
        std::ifstream in(argv[2], std::ios::binary);
        if (!in) throw std::runtime_error(std::string("file non leggibile: ") + argv[2]);
        const std::string gym(std::istreambuf_iterator<char>(in), {});
        std::filesystem::create_directories(file.parent_path());
        auto store =
            crm_fixtures::must(store::Store::prepare(crm_fixtures::open(file), {}), "documenti");
        const auto& c = store.conn();
        crm_fixtures::build_schema(c, 6);
        crm_fixtures::exec(c, "BEGIN");
        crm_fixtures::exec(c, gym);
        crm_fixtures::exec(c, "COMMIT");
        crm_fixtures::exec(c, "PRAGMA wal_checkpoint(TRUNCATE)");
    } catch (const std::exception& e) {
        std::fprintf(stderr, "qv-old-gym: %s\n", e.what());
        return 1;
    }
    return 0;
}
