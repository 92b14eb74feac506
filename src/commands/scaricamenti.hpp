#pragma once
// The names and paths of the files the page saves through a download (the shell's downloads,
// src/shell/downloads.cpp), without GTK so that they are tested alone. A file never replaces one
// already there: the name then gets " (1)", " (2)" ... before its extension. Every name is cut to
// what the file systems here take, between whole UTF-8 characters.

#include <cstddef>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace commands::scaricamenti {

// The longest file name, in bytes (ext4, btrfs, xfs and tmpfs all stop there).
inline constexpr std::size_t NOME_MASSIMO = 255;
// The highest copy number tried before giving up.
inline constexpr int COPIE_MASSIME = 9999;

// The name of copy `n` (0: the name itself) of the suggested name: the name with every "/" and
// control character made "_" (a name such as "qr-rossi/bianchi-anna.png" keeps all its parts;
// "download" for an empty name, "." or ".."), with " (n)" before the extension (from the last dot
// that does not begin the name), and the part before the extension cut so that the whole takes at
// most NOME_MASSIMO bytes (the extension, too, when it leaves no room).
std::string nome(std::string_view suggerito, int n = 0);

// Why a file cannot be saved: a code the page words in its own language ("cartella": the folder
// cannot be written; "nome": the name cannot be used or every copy is taken; "spazio": no room
// left; "errore": anything else) and the details in Italian, for the log.
struct Rifiuto {
    std::string codice;
    std::string testo;
};

// A path in `cartella` for the suggested name that names nothing yet (a dangling link counts as
// something), or why there is none: the folder cannot be written ("cartella"), a name cannot be
// looked at or every copy up to `copie` is taken ("nome").
std::expected<std::filesystem::path, Rifiuto> percorso_libero(const std::filesystem::path& cartella,
                                                              std::string_view suggerito,
                                                              int copie = COPIE_MASSIME);

}  // namespace commands::scaricamenti
