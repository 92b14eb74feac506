#pragma once
// JSON text read and written piece by piece, with the web page's canonical form in mind.
//
// The canonical form of a JSON text is what the page's JSON.stringify writes for the value its
// JSON.parse reads from that text: no white space; strings with `"` `\` and the control characters
// escaped (\b \t \n \f \r, else \u00xx in lower case) and nothing else escaped; numbers as the
// page prints the nearest double (1 not 1.0, 100 not 1e2, 1e+21, 0 not -0); in every object the
// members whose names are array indices ("0" to "4294967294" written plainly) first, in ascending
// order, then the others, each name once; a surrogate without its other half is written \udxxx.
// A text in canonical form is its own JSON.stringify, so
// a checksum of its bytes is the checksum the page computes over the value.
//
// `Lettore` checks the syntax of a text given in pieces and tells a listener where each value
// begins and ends (its depth, its member name or array position); the listener may have the bytes
// of a value, as written, handed to a sink while they pass, so a value is hashed or kept without
// the reader holding the text. Departures from the canonical form are counted (`difformi`): a
// listener compares the count at a value's start and end to know whether that value was canonical.
// Strings are checked, not decoded (member names are decoded); no value is built.
//
// The memory does not grow with the text: an object's names in ascending byte order are checked
// against the previous one only; names out of order are checked against the ones before only
// while the object is small (`Limiti::nomi_sparsi`), and past that the object counts as a
// departure (its names cannot be known to be unique without keeping them all).

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

namespace util::json_flusso {

// JSON.stringify of a text that is valid UTF-8, appended to `out` (with its quotes).
void scrivi_stringa(std::string& out, std::string_view testo);
// JSON.stringify of a double: "null" when it is not finite.
void scrivi_numero(std::string& out, double v);
// Whether the member name `nome` is an array index as the page's objects order it ("0", or digits
// without a leading zero, at most 4294967294), and which.
bool nome_indice(std::string_view nome, std::int64_t& valore);
// Whether the JSON number literal `testo` (valid by the grammar) is canonical.
bool numero_canonico(std::string_view testo);

enum class Tipo : std::uint8_t { oggetto, elenco, stringa, numero, letterale };

// Where a value sits, as the listener is told.
struct Posto {
    Tipo tipo;
    std::size_t profondita;   // 0 for the text's value, 1 for its members or elements, ...
    bool in_oggetto;          // a member of an object (else an array element, or the top)
    std::string_view chiave;  // the member's name, decoded (in an object)
    std::size_t indice;       // the position (in an array)
};

// Receives bytes of a text as written.
class Pozzo {
  public:
    virtual ~Pozzo() = default;
    virtual void scrivi(std::string_view byte) = 0;
};

class Ascoltatore {
  public:
    virtual ~Ascoltatore() = default;
    // Before the value's first byte; the listener may call Lettore::manda here.
    virtual void inizio(const Posto&) {}
    // After the value's last byte has reached its sinks.
    virtual void fine(const Posto&) {}
};

struct Limiti {
    std::size_t profondita = 10000;  // nesting of containers
    std::size_t chiave = 1u << 20;   // bytes of one member name
    std::size_t numero = 4096;       // characters of one number
    // Bytes of the member names held at once, one per open object (the current member's).
    std::size_t byte_chiavi = 16u << 20;
    // Names of one object kept to check names out of order, and their bytes for all open objects.
    std::size_t nomi_sparsi = 1024;
    std::size_t byte_sparsi = 1u << 20;
};

class Lettore {
  public:
    explicit Lettore(Ascoltatore& a, Limiti limiti = {});

    // The next bytes of the text. False once the text is known to be malformed, or a limit was
    // passed (`oltre_limite`), or the listener stopped the reader; later calls do nothing.
    bool dai(std::string_view pezzo);
    // The text has ended: true when it held exactly one JSON value, with white space around it
    // only (a UTF-8 byte-order mark may open it, as a text decoder drops it).
    bool fine();

    // Inside `inizio`: this value's bytes, from the first to the last, go to `pozzo` too.
    void manda(Pozzo* pozzo);
    // Stops the reader: `dai` answers false from now on (not malformed).
    void ferma() { fermo_ = true; }

    std::uint64_t difformi() const { return difformi_; }
    // Surrogates written alone (\udXXX in lower case): canonical for the page, which writes them
    // so, but not text that UTF-8 can carry (nor nlohmann::json read).
    std::uint64_t surrogati() const { return surrogati_; }
    // Bytes of member names the reader holds now (see Limiti).
    std::size_t byte_nomi() const { return byte_chiavi_ + byte_sparsi_; }
    bool malformato() const { return malformato_; }
    bool oltre_limite() const { return oltre_limite_; }
    bool fermo() const { return fermo_; }

  private:
    enum class Stato : std::uint8_t {
        inizio_testo,   // nothing yet (a byte-order mark may come)
        valore,         // a value must come
        elenco_o_fine,  // after '['
        chiave_o_fine,  // after '{'
        chiave,         // after ',' in an object
        due_punti,      // after a member name
        dopo_valore,    // after a value inside a container
        finito,         // after the top value: white space only
        stringa,        // inside a string (value or name)
        escape,         // after '\'
        escape_u,       // inside \uXXXX
        numero,
        letterale,
    };
    enum class Num : std::uint8_t { meno, zero, intero, punto, frazione, e, segno_e, esponente };

    struct Livello {
        bool oggetto = false;
        std::size_t indice = 0;  // elements or members so far
        std::string chiave;      // the current member's name
        // Member names: index names so far ascending and before the others, the others unique.
        bool visto_non_indice = false;
        std::int64_t ultimo_indice = -1;
        std::size_t n_nomi = 0;  // the other names so far
        bool ordinati = true;    // ... in ascending byte order
        bool tutti = true;       // ... all kept
        bool rinuncia = false;   // a departure was counted; the names are no longer checked
        // The names kept, one after the other in `piatto`, each ending at its `tagli` offset (no
        // allocation once a level has been used); out of order and past a few names, also in
        // `insieme`.
        std::string piatto;
        std::vector<std::uint32_t> tagli;
        std::unordered_set<std::string> insieme;
        std::size_t byte_tenuti = 0;  // counted against Limiti::byte_sparsi
    };

    bool errore();
    bool processa(std::string_view p);
    void scarica(std::size_t fino);
    void apri(std::size_t pos, Tipo tipo);
    void chiudi(std::size_t fine_pos, Tipo tipo);
    Posto posto(Tipo tipo) const;
    void fine_numero(std::size_t pos);
    bool fine_chiave();
    void byte_utf8(unsigned char c);
    void in_chiave(char c);
    void risolvi_alto();
    void azzera(Livello& l, bool oggetto);
    void rilascia(Livello& l);
    void lascia_nomi(Livello& l);
    bool tieni(Livello& l, const std::string& nome);
    static bool tenuto(const Livello& l, std::string_view nome);
    bool aggiungi_nome(Livello& l, const std::string& nome);  // false: not canonical
    void dopo_valore();

    Ascoltatore& a_;
    Limiti limiti_;
    Stato stato_ = Stato::inizio_testo;
    bool in_chiave_ = false;  // the string being read is a member name
    std::vector<Livello> pila_;
    std::size_t profondita_ = 0;         // levels in use
    std::size_t profondita_valore_ = 0;  // of the value whose start the listener is told
    std::string chiave_;                 // the member name being read, decoded
    std::uint32_t u_ = 0;                // \uXXXX being read
    int u_cifre_ = 0;
    bool u_canonico_ = true;
    std::uint32_t alto_ = 0;       // a high surrogate waiting for its low half (names only)
    bool alto_in_attesa_ = false;  // a high surrogate escape was the last thing read
    bool alto_minuscolo_ = false;
    int utf8_resto_ = 0;
    unsigned char utf8_min_ = 0x80, utf8_max_ = 0xBF;
    Num num_ = Num::meno;
    std::string numero_;
    bool numero_lungo_ = false;
    std::string_view letterale_;
    std::size_t lett_pos_ = 0;
    std::size_t bom_ = 0;                            // bytes of a byte-order mark seen at the start
    std::size_t byte_chiavi_ = 0, byte_sparsi_ = 0;  // held now, against Limiti

    struct Mandato {
        Pozzo* pozzo;
        std::size_t profondita;
    };
    std::vector<Mandato> pozzi_;
    std::string_view pezzo_;
    std::size_t segno_ = 0;          // bytes of the piece handed to the sinks so far
    std::size_t inizio_valore_ = 0;  // where the value whose start the listener is told begins

    std::uint64_t difformi_ = 0, surrogati_ = 0;
    bool malformato_ = false, oltre_limite_ = false, fermo_ = false;
};

}  // namespace util::json_flusso
