#pragma once
// The tablet's files, embedded in the program and served by the router. The definitions are
// generated at build time from the files beside this header (cmake/embed-kiosk.cmake).

#include <string_view>

namespace ingressi::kiosk {

struct File {
    std::string_view percorso;
    std::string_view corpo;
    std::string_view tipo;
};

// "/" and "/abbina" both serve index.html.
extern const File INDEX;
extern const File SW;
extern const File KIOSK_JS;
extern const File KIOSK_CSS;
extern const File JSQR;
extern const File MANIFEST;
extern const File ICONA_192;
extern const File ICONA_512;

}  // namespace ingressi::kiosk
