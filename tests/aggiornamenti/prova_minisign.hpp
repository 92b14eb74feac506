#pragma once
// Test helpers: a temporary folder and keys and signatures made by the minisign tool.

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include <fmt/format.h>

#include "util/crypto.hpp"

namespace prova {

namespace fs = std::filesystem;

class Cartella {
  public:
    Cartella() {
        std::string t = (fs::temp_directory_path() / "qv-agg-XXXXXX").string();
        if (mkdtemp(t.data()) != nullptr) path_ = t;
    }
    ~Cartella() {
        std::error_code ec;
        fs::remove_all(path_, ec);
    }
    Cartella(const Cartella&) = delete;
    Cartella& operator=(const Cartella&) = delete;
    const fs::path& path() const { return path_; }
    fs::path operator/(std::string_view name) const { return path_ / name; }

  private:
    fs::path path_;
};

inline std::string leggi(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

inline void scrivi(const fs::path& p, std::string_view testo) {
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out << testo;
}

inline std::string citato(const fs::path& p) {
    return "'" + p.string() + "'";
}

// A key pair without password in `dir` (name.pub, name.key); the public key file in base64, the
// form of the updater's setting.
inline std::string chiave(const fs::path& dir, std::string_view name) {
    fs::path pub = dir / fmt::format("{}.pub", name), sec = dir / fmt::format("{}.key", name);
    std::string cmd =
        fmt::format("minisign -G -W -f -p {} -s {} >/dev/null 2>&1", citato(pub), citato(sec));
    if (std::system(cmd.c_str()) != 0) return {};
    return util::base64_encode(leggi(pub));
}

// Signs `file` with the key `name` of `dir` (extra: more minisign options); the .minisig text.
inline std::string firma(const fs::path& dir, std::string_view name, const fs::path& file,
                         std::string_view extra = "") {
    fs::path sec = dir / fmt::format("{}.key", name);
    fs::path out = file.string() + ".minisig";
    std::string cmd = fmt::format("minisign -S -s {} -m {} -x {} {} >/dev/null 2>&1 </dev/null",
                                  citato(sec), citato(file), citato(out), extra);
    if (std::system(cmd.c_str()) != 0) return {};
    return leggi(out);
}

}  // namespace prova
