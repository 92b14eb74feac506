#pragma once
// A small streaming XML reader over expat with namespaces: element callbacks get the local name
// and the attributes; text arrives in pieces. No DTD is loaded and no external entity is read;
// expat's own guard limits entity expansion. What expat keeps (open elements, every distinct
// name and namespace prefix it has met, its buffers) is counted against the call's held cap
// while the parser lives and may not pass MAX_MEMORIA_XML; elements nest at most MAX_LIVELLI
// deep.

#include <expat.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "tabelle/raccolta.hpp"

namespace tabelle::xml {

// The attributes of one element. Names are "uri name" for attributes with a namespace, the plain
// name otherwise.
class Attrs {
  public:
    Attrs(const XML_Char** atts, std::string_view element_ns) : atts_(atts), ns_(element_ns) {}
    // The attribute without namespace called `name`.
    std::optional<std::string_view> get(std::string_view name) const;
    // The attribute with local name `name` whose namespace URI contains `ns_part`.
    std::optional<std::string_view> get_ns(std::string_view name, std::string_view ns_part) const;
    // The namespace URI of the element (empty without one).
    std::string_view ns_of_element() const { return ns_; }

  private:
    const XML_Char** atts_;
    std::string_view ns_;
};

// How deep elements may nest in a part; a spreadsheet part needs fewer than twenty levels.
inline constexpr int MAX_LIVELLI = 256;
// What one parser may hold of its own: its buffers (pieces of 1 MiB, tokens of at most 1 MiB) and
// the tables of the names and prefixes it has met, a few hundred in a spreadsheet part. expat
// takes some microseconds for each new prefix: a part that declares millions of them is refused
// within a second.
inline constexpr std::uint64_t MAX_MEMORIA_XML = 16ull << 20;
// What an element costs in work beside its bytes: parsing one takes as long as parsing some
// dozen bytes of text, so a part of tiny elements reaches the work cap as soon in time as one of
// text.
inline constexpr std::uint64_t COSTO_ELEMENTO = 16;

class Parser {
  public:
    // The parser's own memory is taken from `budget`, which must outlive it, up to `memoria`.
    explicit Parser(Budget& budget, std::uint64_t memoria = MAX_MEMORIA_XML);
    ~Parser();
    Parser(const Parser&) = delete;
    Parser& operator=(const Parser&) = delete;

    std::function<void(std::string_view local, const Attrs&)> on_start;
    // The local name and the namespace URI (empty without one) of the element that ends.
    std::function<void(std::string_view local, std::string_view ns)> on_end;
    std::function<void(std::string_view)> on_text;

    // Parses the next piece; false once parsing stopped (an error or stop()).
    bool feed(std::string_view chunk, bool last);
    // Ends parsing from a callback; ok() stays true unless an error came first.
    void stop();
    bool ok() const { return error_.empty(); }
    const std::string& error() const { return error_; }

  private:
    static void XMLCALL start(void* self, const XML_Char* name, const XML_Char** atts);
    static void XMLCALL end(void* self, const XML_Char* name);
    static void XMLCALL doctype(void* self, const XML_Char*, const XML_Char*, const XML_Char*, int);
    static void XMLCALL text(void* self, const XML_Char* s, int len);

    static constexpr std::size_t PEZZO = 1 << 20;
    static constexpr std::uint64_t TOKEN_MASSIMO = 1 << 20;
    bool analizza(std::string_view chunk, bool last);

  public:
    // What expat holds of a parser's memory, and where it is counted.
    struct Conto {
        Budget& budget;
        std::uint64_t cap;
        std::uint64_t usato = 0;
        bool oltre = false;  // a block was refused by the cap
    };

  private:
    Budget& budget_;
    Conto conto_;
    XML_Parser p_;
    int livelli_ = 0;          // elements open
    std::string attesa_;       // small pieces gathered until PEZZO
    std::uint64_t letti_ = 0;  // bytes handed to the parser
    bool stopped_ = false;
    std::string error_;
};

}  // namespace tabelle::xml
