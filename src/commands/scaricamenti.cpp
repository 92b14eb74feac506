/*
 * Turns a suggested download name into a path that names nothing yet in a folder. percorso_libero
 * asks nome for copy 0, 1, 2 and so on, and looks each one up until an entry is missing. Nothing
 * is created on disk.
 */
#include "commands/scaricamenti.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>

#include <fmt/format.h>

#include "util/utf8.hpp"

namespace commands::scaricamenti {

namespace fs = std::filesystem;

std::string nome(std::string_view suggerito, int n) {
    // What a file name cannot hold becomes "_": the name keeps every part the page gave it.
    std::string pulito(suggerito);
    // The cast matters where char is signed: bytes of multi-byte UTF-8 characters would be
    // negative there, and so replaced as control characters.
    for (char& c : pulito)
        if (c == '/' || static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = '_';
    std::string_view intero = pulito;
    if (intero.empty() || intero == "." || intero == "..") intero = "download";
    const std::string copia = n == 0 ? std::string() : fmt::format(" ({})", n);
    // The extension starts at the last dot, unless that dot begins the name (".config").
    auto punto = intero.find_last_of('.');
    if (punto == 0) punto = std::string_view::npos;
    std::string_view radice = intero.substr(0, punto);
    std::string_view estensione =
        punto == std::string_view::npos ? std::string_view() : intero.substr(punto);
    // Keeps the subtraction below from wrapping and leaves the stem at least one byte. With "
    // (12)" (5 bytes), an extension of 250 bytes reaches 255, so the whole name is cut as one
    // piece.
    if (copia.size() + estensione.size() >= NOME_MASSIMO) {
        radice = intero;
        estensione = {};
    }
    // For "foto.png" and copy 1, 255 - 4 - 4 leaves 247 bytes for "foto", giving "foto (1).png".
    const std::size_t resto = NOME_MASSIMO - copia.size() - estensione.size();
    return std::string(util::taglia_utf8(radice, resto)) + copia + std::string(estensione);
}

std::expected<fs::path, Rifiuto> percorso_libero(const fs::path& cartella,
                                                 std::string_view suggerito, int copie) {
    // Adding a file takes both write and search permission on the folder.
    if (::access(cartella.c_str(), W_OK | X_OK) != 0)
        return std::unexpected(
            Rifiuto{"cartella", fmt::format("impossibile scrivere nella cartella {}: {}",
                                            cartella.string(), std::strerror(errno))});
    // Copy 0 is the plain name, so up to copie + 1 names are tried.
    for (int n = 0; n <= copie; ++n) {
        const fs::path candidato = cartella / nome(suggerito, n);
        std::error_code ec;
        const auto tipo = fs::symlink_status(candidato, ec).type();
        // Tested before ec, since a missing entry may set ec as well.
        if (tipo == fs::file_type::not_found) return candidato;
        if (ec && ec != std::errc::no_such_file_or_directory)
            return std::unexpected(Rifiuto{
                ec == std::errc::permission_denied ? "cartella" : "nome",
                fmt::format("impossibile salvare {}: {}", candidato.string(), ec.message())});
    }
    return std::unexpected(
        Rifiuto{"nome", fmt::format("nessun nome libero per {} nella cartella {}", nome(suggerito),
                                    cartella.string())});
}

}  // namespace commands::scaricamenti
