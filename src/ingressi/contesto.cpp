/*
 * Sets up the state that the server's threads share and runs the small operations on it. The
 * device addresses and the spent sequence numbers sit behind separate mutexes, so neither waits
 * for the other. Both maps live in memory and start empty with each context.
 */
#include "ingressi/contesto.hpp"

#include "util/firma.hpp"

namespace ingressi {

namespace {
std::string impronta_di(const std::string& der) {
    return util::impronta_der({reinterpret_cast<const std::uint8_t*>(der.data()), der.size()});
}
}  // namespace

Contesto::Contesto(std::unique_ptr<Archivio> archivio,
                   std::shared_ptr<const guardie::Orologio> orologio_, std::string der, Sink avviso)
    : radice_der(std::move(der)),
      impronta(impronta_di(radice_der)),
      orologio(std::move(orologio_)),
      abbinamenti(orologio, 600),
      abbinamenti_postazioni(orologio, 1800),
      per_ip_tablet(LIMITE_TABLET),
      per_ip_postazioni(LIMITE_POSTAZIONI),
      archivio_(std::move(archivio)),
      avviso_(std::move(avviso)) {}

void Contesto::avvisa(const Avviso& a) const {
    if (!avviso_) return;
    // The pairing is already committed by now, so a throwing sink must not make it look failed.
    try {
        avviso_(a);
    } catch (...) {
    }
}

void Contesto::ricorda_ip(std::int64_t dispositivo, const Ip& ip) {
    std::lock_guard lock(ip_mutex_);
    ip_dispositivi_[dispositivo] = ip;
}

std::map<std::int64_t, Ip> Contesto::indirizzi_dispositivi() const {
    std::lock_guard lock(ip_mutex_);
    return ip_dispositivi_;
}

bool Contesto::spendi_seq(std::int64_t dispositivo, std::int64_t seq) {
    std::lock_guard lock(seq_mutex_);
    // A device's first number is accepted whatever it is. With 7 held, 7 is refused, while 9 is
    // accepted and then rules out 8.
    auto [it, nuovo] = seq_spesi_.try_emplace(dispositivo, seq);
    if (nuovo) return true;
    if (seq <= it->second) return false;
    it->second = seq;
    return true;
}

bool Contesto::seq_libero(std::int64_t dispositivo, std::int64_t seq) const {
    // This reserves nothing: another thread may spend the number before the caller does, so only
    // spendi_seq decides.
    std::lock_guard lock(seq_mutex_);
    auto it = seq_spesi_.find(dispositivo);
    return it == seq_spesi_.end() || seq > it->second;
}

Rifiuto non_disponibile() {
    return Rifiuto{errore(503, "unavailable"), false};
}

}  // namespace ingressi
