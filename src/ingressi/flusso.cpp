/*
 * Plays back scripted pieces as if they came from a socket, then ends the stream as fine_ says.
 * Reading and waiting share one cursor, pezzo_ and pos_, but only reading moves it through a
 * piece's bytes.
 */
#include "ingressi/flusso.hpp"

#include <algorithm>
#include <cstring>

namespace ingressi::http {

std::expected<std::size_t, ErroreIo> FlussoMemoria::leggi(std::span<std::uint8_t> buf) {
    // Used-up and empty pieces are skipped first, since returning 0 bytes for one would read as
    // the end of the stream.
    while (pezzo_ < pezzi_.size() && pos_ == pezzi_[pezzo_].size()) {
        ++pezzo_;
        pos_ = 0;
    }
    if (pezzo_ == pezzi_.size()) {
        switch (fine_) {
            case Fine::Chiusura:
                return 0;
            case Fine::Scadenza:
                return std::unexpected(ErroreIo::Scaduto);
            case Fine::Errore:
                return std::unexpected(ErroreIo::Errore);
        }
    }
    if (buf.empty()) return 0;
    const std::string& p = pezzi_[pezzo_];
    // With a piece of 10 bytes and a buffer of 4, successive reads give 4, 4 and 2.
    const std::size_t n = std::min(buf.size(), p.size() - pos_);
    std::memcpy(buf.data(), p.data() + pos_, n);
    pos_ += n;
    letti_ += n;
    return n;
}

std::expected<bool, ErroreIo> FlussoMemoria::attendi() {
    // Skipping finished pieces here loses no data, and the next leggi starts at the same byte.
    while (pezzo_ < pezzi_.size() && pos_ == pezzi_[pezzo_].size()) {
        ++pezzo_;
        pos_ = 0;
    }
    if (pezzo_ < pezzi_.size()) return true;
    if (fine_ == Fine::Chiusura) return false;
    return std::unexpected(fine_ == Fine::Scadenza ? ErroreIo::Scaduto : ErroreIo::Errore);
}

}  // namespace ingressi::http
