// qv-asset-check: compares the embedded asset table with the web UI's build output.
//
//   qv-asset-check <dist-dir>
//
// Every file must come back byte for byte, the table must hold nothing else, the script hash
// list must be exactly one SHA-256 source per ".js" file, and "/" must serve the page with all of
// them in its policy. Exit status 0 when everything matches, 1 otherwise.

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <fmt/core.h>

#include "assets/embedded.hpp"
#include "assets/serve.hpp"

namespace fs = std::filesystem;

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: qv-asset-check <dist-dir>\n");
        return 1;
    }
    const fs::path dist = argv[1];
    int failures = 0;
    auto fail = [&failures](const std::string& message) {
        std::fprintf(stderr, "qv-asset-check: %s\n", message.c_str());
        ++failures;
    };

    const assets::ShellConfig config = assets::generated_shell_config();
    const assets::AssetTable& table = config.assets;
    std::vector<std::string> expected_hashes;
    std::size_t files = 0;
    for (const auto& entry : fs::recursive_directory_iterator(dist)) {
        if (!entry.is_regular_file()) continue;
        ++files;
        std::string key = "/" + fs::relative(entry.path(), dist).generic_string();
        std::ifstream in(entry.path(), std::ios::binary);
        util::Bytes data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        auto got = table.get(key);
        if (!got) {
            fail(key + ": not in the table (or does not decompress)");
        } else if (*got != data) {
            fail(fmt::format("{}: {} bytes in the table, {} on disk, contents differ", key,
                             got->size(), data.size()));
        }
        if (key.ends_with(".js")) expected_hashes.push_back(assets::script_hash_source(data));
    }
    if (table.size() != files) {
        fail(fmt::format("the table has {} entries, the folder {} files", table.size(), files));
    }

    std::vector<std::string> hashes(table.script_hashes().begin(), table.script_hashes().end());
    std::sort(hashes.begin(), hashes.end());
    std::sort(expected_hashes.begin(), expected_hashes.end());
    if (hashes != expected_hashes) fail("the script hash list differs from the .js files");

    auto page = assets::serve(table, "/");
    if (page.status != 200 || !page.csp) {
        fail("\"/\" is not served as a page with a policy");
    } else {
        for (const auto& h : expected_hashes) {
            if (page.csp->find(h) == std::string::npos) fail("the page policy lacks " + h);
        }
    }

    if (failures == 0) {
        std::printf("qv-asset-check: %zu files, %zu scripts match\n", files,
                    expected_hashes.size());
    }
    return failures == 0 ? 0 : 1;
}
