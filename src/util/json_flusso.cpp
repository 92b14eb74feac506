/*
 * A state machine checks JSON text as its pieces arrive, and two writers produce the page's form
 * of strings and doubles; the number check reuses the second by printing the parsed value again.
 * dai passes a piece to processa, which brackets values between apri and chiudi: these call the
 * listener, open and close levels in pila_ and detach sinks. Open objects share two budgets for
 * their names, byte_chiavi_ and byte_sparsi_. Sink bytes are cut from the current piece, from
 * segno_ on, so dai flushes them before it lets the piece go. Call fine after the last piece: a
 * number at the top has no closing byte of its own.
 */
#include "util/json_flusso.hpp"

#include <charconv>
#include <cmath>
#include <system_error>

#include "util/utf8.hpp"

namespace util::json_flusso {

namespace {

// The four white space bytes of the JSON grammar; isspace would also take \v and \f and depends on
// the locale.
bool spazio(unsigned char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

bool cifra(unsigned char c) {
    return c >= '0' && c <= '9';
}

// Returns -1 for a byte that is no hex digit. minuscola is cleared here but not set, so the caller
// sets it to true before the first of the four digits.
int esadecimale(unsigned char c, bool& minuscola) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') {
        minuscola = false;
        return c - 'A' + 10;
    }
    return -1;
}

}  // namespace

// ---- Writing ------------------------------------------------------------------------------------

void scrivi_stringa(std::string& out, std::string_view testo) {
    static constexpr char hex[] = "0123456789abcdef";
    out.push_back('"');
    std::size_t da = 0;
    for (std::size_t i = 0; i < testo.size(); ++i) {
        const auto c = static_cast<unsigned char>(testo[i]);
        // Bytes that need no escape are stepped over, and the run from da is copied whole when an
        // escape or the end comes. c must be unsigned: as negative values, bytes from 0x80 up
        // would be taken for control characters.
        if (c >= 0x20 && c != '"' && c != '\\') continue;
        out.append(testo, da, i - da);
        da = i + 1;
        switch (c) {
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            case '\b':
                out += "\\b";
                break;
            case '\t':
                out += "\\t";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\f':
                out += "\\f";
                break;
            case '\r':
                out += "\\r";
                break;
            default:
                out += "\\u00";
                out.push_back(hex[c >> 4]);
                out.push_back(hex[c & 15]);
        }
    }
    out.append(testo, da, testo.size() - da);
    out.push_back('"');
}

// Takes the shortest digits from to_chars and lays them out anew, because its own scientific form
// pads the exponent (1e-07) and the page turns to exponents only for very large or very small
// numbers.
void scrivi_numero(std::string& out, double v) {
    if (!std::isfinite(v)) {
        out += "null";
        return;
    }
    // Negative zero compares equal to 0, so it ends here too and loses its sign.
    if (v == 0) {
        out.push_back('0');
        return;
    }
    if (v < 0) {
        out.push_back('-');
        v = -v;
    }
    // The shortest digits that read back as v, and n such that v = 0.digits × 10^n.
    char buf[64];
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
    (void)ec;
    std::string_view sci(buf, static_cast<std::size_t>(end - buf));
    const auto e_pos = sci.find('e');
    std::string cifre;
    for (char c : sci.substr(0, e_pos))
        if (c != '.') cifre.push_back(c);
    int esp = 0;
    // from_chars for integers takes a minus but not a plus, so a plus is stepped over.
    std::from_chars(sci.data() + e_pos + 1 + (sci[e_pos + 1] == '+' ? 1 : 0),
                    sci.data() + sci.size(), esp);
    const int k = static_cast<int>(cifre.size());
    // The scientific form has one digit before the point and 0.digits has none, hence one more:
    // 12.5 comes as 1.25e+01, so the digits are 125 and n is 2.
    const int n = esp + 1;
    // Whole numbers below 10^21: 100 has the digit 1 and n = 3, so two zeros follow.
    if (k <= n && n <= 21) {
        out += cifre;
        out.append(static_cast<std::size_t>(n - k), '0');
    } else if (0 < n && n <= 21) {
        // The point falls among the digits: 125 with n = 2 gives 12.5.
        out.append(cifre, 0, static_cast<std::size_t>(n));
        out.push_back('.');
        out.append(cifre, static_cast<std::size_t>(n));
    } else if (-6 < n && n <= 0) {
        // 0.000001 has the digit 1 and n = -5, so five zeros follow the point; 1e-7 has n = -6 and
        // takes the exponent form.
        out += "0.";
        out.append(static_cast<std::size_t>(-n), '0');
        out += cifre;
    } else {
        out.push_back(cifre[0]);
        if (k > 1) {
            out.push_back('.');
            out.append(cifre, 1);
        }
        out.push_back('e');
        out.push_back(n - 1 < 0 ? '-' : '+');
        // The sign is out already, so this is the size of n - 1: n = 22 ends in e+21, n = -6 in
        // e-7.
        out += std::to_string(n - 1 < 0 ? 1 - n : n - 1);
    }
}

// valore is written only when the answer is true.
bool nome_indice(std::string_view s, std::int64_t& valore) {
    // 4294967294 has ten digits, so the length limit also keeps v far from overflowing. "0"
    // passes, "00" and "01" do not.
    if (s.empty() || s.size() > 10 || (s.size() > 1 && s[0] == '0')) return false;
    std::int64_t v = 0;
    for (char c : s) {
        if (!cifra(static_cast<unsigned char>(c))) return false;
        v = v * 10 + (c - '0');
    }
    if (v > 4294967294LL) return false;
    valore = v;
    return true;
}

bool numero_canonico(std::string_view t) {
    // Integers of up to 15 digits are exact doubles and print as written (but not "-0").
    {
        std::size_t i = t.starts_with('-') ? 1 : 0;
        const std::size_t cifre = t.size() - i;
        bool intero = cifre >= 1 && cifre <= 15;
        for (std::size_t k = i; intero && k < t.size(); ++k)
            intero = cifra(static_cast<unsigned char>(t[k]));
        if (intero) {
            // In a valid literal a leading 0 means the integer is 0 itself; i is 1 for -0, which
            // the page prints as 0.
            if (t[i] == '0') return cifre == 1 && i == 0;
            return true;
        }
    }
    double v = 0;
    auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
    // A literal beyond the range of a double, such as 1e400, makes from_chars report an error; the
    // page would print null for it.
    if (ec != std::errc() || end != t.data() + t.size() || !std::isfinite(v)) return false;
    std::string scritto;
    scrivi_numero(scritto, v);
    return scritto == t;
}

// ---- Reading ------------------------------------------------------------------------------------

// A level's kept names that come past this many out of order are looked up in a hash set.
constexpr std::size_t kScorri = 32;
// Bytes counted for each name kept, besides its own.
constexpr std::size_t kPerNome = sizeof(std::uint32_t);

// Returns this level's share of byte_sparsi_. The flags stay as they are: whoever drops names in
// the middle of an object must clear tutti or set rinuncia, or later names would be checked
// against an incomplete list.
void Lettore::lascia_nomi(Livello& l) {
    byte_sparsi_ -= l.byte_tenuti;
    l.byte_tenuti = 0;
    // Small buffers stay for the next object at this depth.
    if (l.piatto.capacity() > 4096)
        std::string().swap(l.piatto);
    else
        l.piatto.clear();
    if (l.tagli.capacity() > 256)
        std::vector<std::uint32_t>().swap(l.tagli);
    else
        l.tagli.clear();
    // An empty set also tells tieni and tenuto that it has not been built.
    if (!l.insieme.empty()) std::unordered_set<std::string>().swap(l.insieme);
}

// Frees what a level held (its names), as its object or array ends.
void Lettore::rilascia(Livello& l) {
    lascia_nomi(l);
    // fine_chiave added this size. Subtracting it and emptying the name below belong together:
    // azzera releases the level again before its next use, and a name left in place would be
    // subtracted twice.
    byte_chiavi_ -= l.chiave.size();
    if (l.chiave.capacity() > 4096)
        std::string().swap(l.chiave);
    else
        l.chiave.clear();
}

// Levels stay in pila_ after use, so the flags are put back here; otherwise an object would
// inherit the state of the last one at its depth.
void Lettore::azzera(Livello& l, bool oggetto) {
    rilascia(l);
    l.oggetto = oggetto;
    l.indice = 0;
    l.visto_non_indice = false;
    // Below the lowest index, so that a first name "0" counts as ascending.
    l.ultimo_indice = -1;
    l.n_nomi = 0;
    l.ordinati = true;
    l.tutti = true;
    l.rinuncia = false;
}

// Keeps a name of `l` for the check of names out of order; false when that would pass the limits.
bool Lettore::tieni(Livello& l, const std::string& nome) {
    const std::size_t costo = nome.size() + kPerNome;
    // The number of names is limited per object, their bytes over all open objects. A refused name
    // changes nothing.
    if (l.tagli.size() >= limiti_.nomi_sparsi || byte_sparsi_ + costo > limiti_.byte_sparsi)
        return false;
    byte_sparsi_ += costo;
    l.byte_tenuti += costo;
    l.piatto.append(nome);
    l.tagli.push_back(static_cast<std::uint32_t>(l.piatto.size()));
    // Once the set exists, tenuto looks nowhere else, so new names must go into it as well.
    if (!l.insieme.empty()) {
        l.insieme.insert(nome);
    } else if (!l.ordinati && l.tagli.size() > kScorri) {
        // The set is filled from piatto by the end offsets: names a and bc have the offsets 1 and
        // 3, so the ranges are 0 to 1 and 1 to 3. The new name is already among them.
        std::uint32_t da = 0;
        for (std::uint32_t a : l.tagli) {
            l.insieme.emplace(l.piatto, da, a - da);
            da = a;
        }
    }
    return true;
}

bool Lettore::tenuto(const Livello& l, std::string_view nome) {
    if (!l.insieme.empty()) return l.insieme.contains(std::string(nome));
    std::uint32_t da = 0;
    for (std::uint32_t a : l.tagli) {
        if (std::string_view(l.piatto).substr(da, a - da) == nome) return true;
        da = a;
    }
    return false;
}

// Must run while l.chiave still holds the previous name. An object that is given up (rinuncia)
// answers false once and true from then on; a repeated name found in the list answers false each
// time.
bool Lettore::aggiungi_nome(Livello& l, const std::string& nome) {
    if (l.rinuncia) return true;  // counted once already
    std::int64_t v = 0;
    if (nome_indice(nome, v)) {
        // Index names come first, ascending.
        if (l.visto_non_indice || v <= l.ultimo_indice) {
            // Reached by "1" after "2", by a second "1", or by an index after an ordinary name.
            // Nothing will be compared with the kept names any more, so their bytes are freed at
            // once.
            l.rinuncia = true;
            lascia_nomi(l);
            return false;
        }
        l.ultimo_indice = v;
        return true;
    }
    l.visto_non_indice = true;
    ++l.n_nomi;
    if (l.ordinati) {
        // From the second ordinary name on, l.chiave is an ordinary name too, as an index after
        // one gives the object up above. The comparison is strict, so a repeat of the previous
        // name goes on to the search below.
        if (l.n_nomi == 1 || nome > l.chiave) {
            if (l.tutti && !tieni(l, nome)) {
                // Passing the limits is no departure yet: while names ascend, the previous one
                // alone proves a new one unique. Only a later name out of order will need the
                // list.
                l.tutti = false;
                lascia_nomi(l);
            }
            return true;
        }
        // Out of order: unique only if it is none of the names before, which must all be kept.
        if (!l.tutti) {
            l.rinuncia = true;
            return false;
        }
        // Stays false until azzera: l.chiave need not be the greatest name any more, so later
        // names are searched for in the list.
        l.ordinati = false;
    }
    if (tenuto(l, nome)) return false;
    if (!tieni(l, nome)) {
        l.rinuncia = true;
        lascia_nomi(l);
        return false;
    }
    return true;
}

Lettore::Lettore(Ascoltatore& a, Limiti limiti) : a_(a), limiti_(limiti) {}

bool Lettore::errore() {
    malformato_ = true;
    return false;
}

// The bytes before this value belong to the sinks already attached, so they go out before the new
// one joins. The pointer is kept until chiudi reaches the stored depth, and the sink must live
// that long.
void Lettore::manda(Pozzo* pozzo) {
    // Bytes reach the sinks only when the sinks change (and at the end of each piece).
    scarica(inizio_valore_);
    pozzi_.push_back({pozzo, profondita_valore_});
}

// The mark moves on even with no sink attached, so that a sink added later does not receive bytes
// from before its value.
void Lettore::scarica(std::size_t fino) {
    if (fino <= segno_) return;
    if (!pozzi_.empty()) {
        const std::string_view v = pezzo_.substr(segno_, fino - segno_);
        for (const Mandato& m : pozzi_) m.pozzo->scrivi(v);
    }
    segno_ = fino;
}

// chiave is a view of the level's own string. It goes stale when the next name is read or pila_
// grows, so a listener that needs the name after the callback must copy it.
Posto Lettore::posto(Tipo tipo) const {
    Posto p{tipo, profondita_, false, {}, 0};
    if (profondita_ > 0) {
        const Livello& l = pila_[profondita_ - 1];
        p.in_oggetto = l.oggetto;
        if (l.oggetto)
            p.chiave = l.chiave;
        else
            p.indice = l.indice;
    }
    return p;
}

void Lettore::apri(std::size_t pos, Tipo tipo) {
    inizio_valore_ = pos;
    profondita_valore_ = profondita_;
    // Told before the new level is opened, so posto still describes the parent.
    a_.inizio(posto(tipo));
    if (tipo == Tipo::oggetto || tipo == Tipo::elenco) {
        // With a limit of 2, the third bracket of [[[ is refused. The listener has had inizio for
        // that value and gets no fine.
        if (profondita_ >= limiti_.profondita) {
            oltre_limite_ = true;
            return;
        }
        // pila_ does not shrink, so it may be longer than profondita_; a level used before is
        // taken again with its small buffers.
        if (pila_.size() == profondita_) pila_.emplace_back();
        azzera(pila_[profondita_], tipo == Tipo::oggetto);
        ++profondita_;
    }
}

void Lettore::chiudi(std::size_t fine_pos, Tipo tipo) {
    // Closing the level first brings profondita_ back to the value's own depth, the one manda
    // stored.
    if (tipo == Tipo::oggetto || tipo == Tipo::elenco) rilascia(pila_[--profondita_]);
    // Sinks of nested values are gone by now, so those of this value stand last. They get the
    // closing byte before they are removed.
    if (!pozzi_.empty() && pozzi_.back().profondita == profondita_) {
        scarica(fine_pos);
        while (!pozzi_.empty() && pozzi_.back().profondita == profondita_) pozzi_.pop_back();
    }
    a_.fine(posto(tipo));
    // The position goes up after the callback, so inizio and fine report the same one.
    dopo_valore();
}

void Lettore::dopo_valore() {
    if (profondita_ == 0) {
        stato_ = Stato::finito;
        return;
    }
    ++pila_[profondita_ - 1].indice;
    stato_ = Stato::dopo_valore;
}

// Counted before chiudi, so the listener sees the departure within the number. A number cut at the
// limit cannot be compared and counts outright.
void Lettore::fine_numero(std::size_t pos) {
    if (numero_lungo_ || !numero_canonico(numero_)) ++difformi_;
    chiudi(pos, Tipo::numero);
}

bool Lettore::fine_chiave() {
    if (alto_) {
        aggiungi_utf8(chiave_, alto_);
        alto_ = 0;
    }
    Livello& l = pila_[profondita_ - 1];
    // Has to come before the swap below, which overwrites the previous name.
    if (!aggiungi_nome(l, chiave_)) ++difformi_;
    byte_chiavi_ = byte_chiavi_ - l.chiave.size() + chiave_.size();
    l.chiave.swap(chiave_);  // chiave_ is emptied before the next name
    if (byte_chiavi_ > limiti_.byte_chiavi) oltre_limite_ = true;
    return true;
}

// A high surrogate escape that no low one followed: as the page writes it when in lower case.
void Lettore::risolvi_alto() {
    alto_in_attesa_ = false;
    ++(alto_minuscolo_ ? surrogati_ : difformi_);
}

// One byte of a member name, decoded; a high surrogate waiting for its other half goes first.
void Lettore::in_chiave(char c) {
    if (alto_) {
        aggiungi_utf8(chiave_, alto_);
        alto_ = 0;
    }
    chiave_.push_back(c);
    if (chiave_.size() > limiti_.chiave) oltre_limite_ = true;
}

// One byte at or above 0x80 inside a string: UTF-8 is checked; a bad sequence is a departure (the
// page's text decoder would have replaced it).
void Lettore::byte_utf8(unsigned char c) {
    if (utf8_resto_ > 0) {
        // Only the first byte after the lead can have a narrower range, so the full one is
        // restored after it.
        if (c >= utf8_min_ && c <= utf8_max_) {
            --utf8_resto_;
            utf8_min_ = 0x80;
            utf8_max_ = 0xBF;
            return;
        }
        // The sequence was cut short. The byte is then tried as the lead of a new one, which may
        // count a second departure.
        ++difformi_;
        utf8_resto_ = 0;
    }
    const auto testa = utf8_testa(c);
    if (!testa) {
        ++difformi_;
        utf8_min_ = 0x80;
        utf8_max_ = 0xBF;
        return;
    }
    utf8_resto_ = testa->segue;
    utf8_min_ = testa->min;
    utf8_max_ = testa->max;
}

bool Lettore::dai(std::string_view pezzo) {
    if (malformato_ || oltre_limite_ || fermo_) return false;
    pezzo_ = pezzo;
    segno_ = 0;
    const bool ok = processa(pezzo);
    // A value that goes on in the next piece has its bytes so far sent now, while the caller's
    // buffer is still valid. After a failure the rest is not sent, so a sink may hold only part of
    // a value.
    if (ok) scarica(pezzo.size());
    pezzo_ = {};
    segno_ = 0;
    return ok && !oltre_limite_ && !fermo_;
}

// Looks at the byte at i in the current state; a continue without ++i gives the same byte to the
// new state. What is pending lives in members, so a piece may end anywhere, even inside an escape.
bool Lettore::processa(std::string_view p) {
    const auto* b = reinterpret_cast<const unsigned char*>(p.data());
    const std::size_t n = p.size();
    std::size_t i = 0;
    while (i < n) {
        // apri, the name checks and the listener only set flags, which take effect here before
        // another byte is read.
        if (oltre_limite_ || fermo_) return false;
        const unsigned char c = b[i];
        switch (stato_) {
            case Stato::inizio_testo: {
                static constexpr unsigned char BOM[] = {0xEF, 0xBB, 0xBF};
                // The mark may be split between pieces, so bom_ counts its bytes; once begun, it
                // must be completed.
                if (bom_ < 3 && c == BOM[bom_]) {
                    ++bom_;
                    ++i;
                    if (bom_ == 3) stato_ = Stato::valore;
                    continue;
                }
                if (bom_ != 0) return errore();
                stato_ = Stato::valore;
                continue;
            }
            case Stato::valore:
                if (spazio(c)) {
                    // Counted before apri, so the space falls to the enclosing container and not
                    // to the value that follows.
                    ++difformi_;
                    ++i;
                    continue;
                }
                if (c == '{') {
                    apri(i, Tipo::oggetto);
                    stato_ = Stato::chiave_o_fine;
                    ++i;
                } else if (c == '[') {
                    apri(i, Tipo::elenco);
                    stato_ = Stato::elenco_o_fine;
                    ++i;
                } else if (c == '"') {
                    apri(i, Tipo::stringa);
                    in_chiave_ = false;
                    utf8_resto_ = 0;
                    stato_ = Stato::stringa;
                    ++i;
                } else if (c == '-' || cifra(c)) {
                    apri(i, Tipo::numero);
                    numero_.assign(1, static_cast<char>(c));
                    numero_lungo_ = false;
                    num_ = c == '-' ? Num::meno : c == '0' ? Num::zero : Num::intero;
                    stato_ = Stato::numero;
                    ++i;
                } else if (c == 't' || c == 'f' || c == 'n') {
                    apri(i, Tipo::letterale);
                    letterale_ = c == 't' ? "true" : c == 'f' ? "false" : "null";
                    lett_pos_ = 1;
                    stato_ = Stato::letterale;
                    ++i;
                } else {
                    return errore();
                }
                continue;
            case Stato::elenco_o_fine:
                if (spazio(c)) {
                    ++difformi_;
                    ++i;
                    continue;
                }
                if (c == ']') {
                    chiudi(i + 1, Tipo::elenco);
                    ++i;
                    continue;
                }
                // The byte is read again as the first element. Stato::valore does not accept a
                // closing bracket, so [] passes and [1,] does not.
                stato_ = Stato::valore;
                continue;
            case Stato::chiave_o_fine:
            case Stato::chiave:
                if (spazio(c)) {
                    ++difformi_;
                    ++i;
                    continue;
                }
                // After a comma the state is chiave, so {"a":1,} is refused.
                if (c == '}' && stato_ == Stato::chiave_o_fine) {
                    chiudi(i + 1, Tipo::oggetto);
                    ++i;
                    continue;
                }
                if (c != '"') return errore();
                chiave_.clear();
                alto_ = 0;
                in_chiave_ = true;
                utf8_resto_ = 0;
                stato_ = Stato::stringa;
                ++i;
                continue;
            case Stato::due_punti:
                if (spazio(c)) {
                    ++difformi_;
                    ++i;
                    continue;
                }
                if (c != ':') return errore();
                stato_ = Stato::valore;
                ++i;
                continue;
            case Stato::dopo_valore: {
                if (spazio(c)) {
                    ++difformi_;
                    ++i;
                    continue;
                }
                // A container is open here, since dopo_valore turns to finito at depth 0.
                const bool ogg = pila_[profondita_ - 1].oggetto;
                if (c == ',') {
                    stato_ = ogg ? Stato::chiave : Stato::valore;
                    ++i;
                } else if (c == (ogg ? '}' : ']')) {
                    chiudi(i + 1, ogg ? Tipo::oggetto : Tipo::elenco);
                    ++i;
                } else {
                    return errore();
                }
                continue;
            }
            case Stato::finito:
                if (!spazio(c)) return errore();
                ++i;
                continue;
            case Stato::stringa: {
                // A high surrogate not followed by the escape of its low half stands alone.
                if (alto_in_attesa_ && c != '\\') risolvi_alto();
                if (utf8_resto_ == 0 && !alto_in_attesa_) {
                    // Plain ASCII runs need no more than a look (a name's are appended whole).
                    const std::size_t da = i;
                    while (i < n && b[i] >= 0x20 && b[i] < 0x80 && b[i] != '"' && b[i] != '\\') ++i;
                    if (in_chiave_ && i > da) {
                        if (alto_) {
                            aggiungi_utf8(chiave_, alto_);
                            alto_ = 0;
                        }
                        chiave_.append(p.data() + da, i - da);
                        if (chiave_.size() > limiti_.chiave) {
                            oltre_limite_ = true;
                            return false;
                        }
                    }
                    // The run reached the end of the piece, and b[i] below would lie past it.
                    if (i == n) continue;
                }
                const unsigned char d = b[i];
                if (d >= 0x80) {
                    byte_utf8(d);
                    if (in_chiave_) in_chiave(static_cast<char>(d));
                    ++i;
                    continue;
                }
                // An ASCII byte cuts an open sequence short. This comes before the quote is
                // handled, so the departure still falls within the string.
                if (utf8_resto_ > 0) {
                    ++difformi_;
                    utf8_resto_ = 0;
                }
                if (d < 0x20) return errore();
                if (d == '"') {
                    // Advanced first, so that the closing quote is part of what the sinks receive.
                    ++i;
                    if (in_chiave_) {
                        fine_chiave();
                        stato_ = Stato::due_punti;
                    } else {
                        chiudi(i, Tipo::stringa);
                    }
                    continue;
                }
                if (d == '\\') {
                    stato_ = Stato::escape;
                    ++i;
                    continue;
                }
                if (in_chiave_) in_chiave(static_cast<char>(d));
                ++i;
                continue;
            }
            case Stato::escape: {
                if (alto_in_attesa_ && c != 'u') risolvi_alto();
                char decodificato = 0;
                switch (c) {
                    case '"':
                    case '\\':
                        decodificato = static_cast<char>(c);
                        break;
                    case '/':
                        ++difformi_;
                        decodificato = '/';
                        break;
                    case 'b':
                        decodificato = '\b';
                        break;
                    case 'f':
                        decodificato = '\f';
                        break;
                    case 'n':
                        decodificato = '\n';
                        break;
                    case 'r':
                        decodificato = '\r';
                        break;
                    case 't':
                        decodificato = '\t';
                        break;
                    case 'u':
                        u_ = 0;
                        u_cifre_ = 0;
                        u_canonico_ = true;
                        stato_ = Stato::escape_u;
                        ++i;
                        continue;
                    default:
                        return errore();
                }
                if (in_chiave_) in_chiave(decodificato);
                stato_ = Stato::stringa;
                ++i;
                continue;
            }
            case Stato::escape_u: {
                const int v = esadecimale(c, u_canonico_);
                if (v < 0) return errore();
                u_ = u_ << 4 | static_cast<std::uint32_t>(v);
                ++i;
                if (++u_cifre_ < 4) continue;
                stato_ = Stato::stringa;
                // Only the control characters without a short escape are written as \u00xx, and
                // a surrogate without its other half in lower case (the page writes a pair as its
                // character).
                const bool alto = u_ >= 0xD800 && u_ < 0xDC00;
                const bool basso = u_ >= 0xDC00 && u_ < 0xE000;
                if (alto) {
                    // Two high halves in a row: the first stands alone and the second starts to
                    // wait.
                    if (alto_in_attesa_) risolvi_alto();
                    alto_in_attesa_ = true;
                    alto_minuscolo_ = u_canonico_;
                } else if (basso && alto_in_attesa_) {
                    alto_in_attesa_ = false;
                    ++difformi_;
                } else if (basso) {
                    ++(u_canonico_ ? surrogati_ : difformi_);
                } else {
                    if (alto_in_attesa_) risolvi_alto();
                    if (!u_canonico_ || u_ >= 0x20 || u_ == 0x08 || u_ == 0x09 || u_ == 0x0A ||
                        u_ == 0x0C || u_ == 0x0D)
                        ++difformi_;
                }
                // Values are only checked; names need the decoded character for the comparisons.
                if (!in_chiave_) continue;
                if (u_ >= 0xD800 && u_ < 0xDC00) {
                    if (alto_) aggiungi_utf8(chiave_, alto_);
                    alto_ = u_;
                } else if (u_ >= 0xDC00 && u_ < 0xE000 && alto_) {
                    aggiungi_utf8(chiave_, 0x10000 + ((alto_ - 0xD800) << 10) + (u_ - 0xDC00));
                    alto_ = 0;
                } else {
                    if (alto_) {
                        aggiungi_utf8(chiave_, alto_);
                        alto_ = 0;
                    }
                    aggiungi_utf8(chiave_, u_);
                }
                if (chiave_.size() > limiti_.chiave) {
                    oltre_limite_ = true;
                    return false;
                }
                continue;
            }
            case Stato::numero: {
                bool continua = true;
                switch (num_) {
                    case Num::meno:
                        if (c == '0')
                            num_ = Num::zero;
                        else if (cifra(c))
                            num_ = Num::intero;
                        else
                            return errore();
                        break;
                    case Num::zero:
                        if (c == '.')
                            num_ = Num::punto;
                        else if (c == 'e' || c == 'E')
                            num_ = Num::e;
                        else if (cifra(c))
                            return errore();
                        else
                            continua = false;
                        break;
                    case Num::intero:
                        if (c == '.')
                            num_ = Num::punto;
                        else if (c == 'e' || c == 'E')
                            num_ = Num::e;
                        else if (!cifra(c))
                            continua = false;
                        break;
                    case Num::punto:
                        if (!cifra(c)) return errore();
                        num_ = Num::frazione;
                        break;
                    case Num::frazione:
                        if (c == 'e' || c == 'E')
                            num_ = Num::e;
                        else if (!cifra(c))
                            continua = false;
                        break;
                    case Num::e:
                        if (c == '+' || c == '-')
                            num_ = Num::segno_e;
                        else if (cifra(c))
                            num_ = Num::esponente;
                        else
                            return errore();
                        break;
                    case Num::segno_e:
                        if (!cifra(c)) return errore();
                        num_ = Num::esponente;
                        break;
                    case Num::esponente:
                        if (!cifra(c)) continua = false;
                        break;
                }
                if (!continua) {
                    // A number ends only at a byte that cannot continue it, so i lies just past
                    // its last character.
                    fine_numero(i);
                    continue;  // the byte is read again after the number
                }
                // The grammar is still checked to the end of a longer number; only the copy stops
                // growing.
                if (numero_.size() < limiti_.numero)
                    numero_.push_back(static_cast<char>(c));
                else
                    numero_lungo_ = true;
                ++i;
                continue;
            }
            case Stato::letterale:
                if (c != static_cast<unsigned char>(letterale_[lett_pos_])) return errore();
                ++i;
                if (++lett_pos_ == letterale_.size()) chiudi(i, Tipo::letterale);
                continue;
        }
    }
    return !oltre_limite_ && !fermo_;
}

bool Lettore::fine() {
    if (malformato_ || oltre_limite_ || fermo_) return false;
    if (stato_ == Stato::numero) {
        // A digit is still due after -, 1., 1e and 1e+.
        if (num_ == Num::meno || num_ == Num::punto || num_ == Num::e || num_ == Num::segno_e)
            return errore();
        pezzo_ = {};
        segno_ = 0;
        // The last dai has already sent the number's bytes, so position 0 of an empty piece sends
        // nothing; chiudi still detaches the sinks and tells the listener.
        fine_numero(0);
    }
    // An empty text, an open container and an unfinished string or literal all end here.
    if (stato_ != Stato::finito) return errore();
    return true;
}

}  // namespace util::json_flusso
