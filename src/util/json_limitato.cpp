#include "util/json_limitato.hpp"

#include <algorithm>
#include <new>
#include <stdexcept>
#include <utility>
#include <vector>

#include "util/json_libera.hpp"

namespace util::json_limitato {

namespace {

using json = nlohmann::json;

// The SAX handler that builds the value (as nlohmann's own builder does) and counts it.
class Costruttore {
  public:
    Costruttore(json& radice, std::size_t limite) : radice_(radice), limite_(limite) {}

    bool null() { return valore(json(nullptr)); }
    bool boolean(bool v) { return valore(json(v)); }
    bool number_integer(json::number_integer_t v) { return valore(json(v)); }
    bool number_unsigned(json::number_unsigned_t v) { return valore(json(v)); }
    bool number_float(json::number_float_t v, const json::string_t&) { return valore(json(v)); }
    // Texts are copied, into blocks of their own length, where a moved one would keep the
    // reader's block, which doubles as it grows (and the reader would grow a new one for each).
    bool string(json::string_t& v) { return conta(STRINGA + testo(v.size())) && valore(json(v)); }
    bool binary(json::binary_t& v) { return conta(v.size()) && valore(json(std::move(v))); }

    bool start_object(std::size_t) {
        if (!conta(OGGETTO) || !valore(json::object())) return false;
        aperti_.push_back(ultimo_);
        return true;
    }
    bool key(json::string_t& nome) {
        if (!conta(MEMBRO + testo(nome.size()))) return false;
        json& posto = (*aperti_.back())[json::string_t(nome)];
        // A member given again: its first value goes now, as JSON.parse drops it.
        json_libera::libera(posto);
        membro_ = &posto;
        return true;
    }
    bool end_object() {
        aperti_.pop_back();
        return true;
    }
    bool start_array(std::size_t) {
        if (!conta(ELENCO) || !valore(json::array())) return false;
        aperti_.push_back(ultimo_);
        return true;
    }
    bool end_array() {
        aperti_.pop_back();
        return true;
    }

    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) {
        rifiuto_ = Rifiuto{Rifiuto::Tipo::sintassi, e.what()};
        return false;
    }

    Rifiuto rifiuto() && { return std::move(rifiuto_); }
    std::size_t costo() const { return costo_; }

  private:
    bool conta(std::size_t byte) {
        costo_ += byte;
        if (costo_ <= limite_) return true;
        rifiuto_ = Rifiuto{Rifiuto::Tipo::oltre, {}};
        return false;
    }

    // Puts `v` where the text has it: the root, the member just named or the end of the open
    // array (whose block, when full, doubles: counted before it grows).
    bool valore(json v) {
        if (aperti_.empty()) {
            radice_ = std::move(v);
            ultimo_ = &radice_;
            return true;
        }
        json& dentro = *aperti_.back();
        if (dentro.is_object()) {
            *membro_ = std::move(v);
            ultimo_ = membro_;
            return true;
        }
        auto& voci = *dentro.get_ptr<json::array_t*>();
        if (voci.size() == voci.capacity() &&
            !conta(voci.empty() ? SLOT + BLOCCO : SLOT * voci.size()))
            return false;
        voci.push_back(std::move(v));
        ultimo_ = &voci.back();
        return true;
    }

    json& radice_;
    const std::size_t limite_;
    std::size_t costo_ = 0;
    std::vector<json*> aperti_;
    json* membro_ = nullptr;
    json* ultimo_ = nullptr;
    Rifiuto rifiuto_{Rifiuto::Tipo::sintassi, "invalid JSON"};
};

}  // namespace

std::expected<nlohmann::json, Rifiuto> leggi(std::string_view text, std::size_t limite,
                                             std::size_t* costo) {
    json radice;
    Costruttore c(radice, limite);
    try {
        const bool letto = json::sax_parse(text.begin(), text.end(), &c);
        if (costo) *costo = c.costo();
        if (letto) return radice;
        json_libera::libera(radice);
        return std::unexpected(std::move(c).rifiuto());
    } catch (const std::bad_alloc&) {
    } catch (const std::length_error&) {
    }
    if (costo) *costo = c.costo();
    json_libera::libera(radice);
    return std::unexpected(Rifiuto{Rifiuto::Tipo::memoria, {}});
}

}  // namespace util::json_limitato
