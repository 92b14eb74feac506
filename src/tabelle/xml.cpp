#include "tabelle/xml.hpp"

#include <algorithm>
#include <cstddef>
#include <cstdlib>
#include <new>

#include <fmt/format.h>

namespace tabelle::xml {

namespace {

constexpr XML_Char SEP = ' ';

// "uri local" -> {uri, local}; a name without namespace has an empty uri.
std::pair<std::string_view, std::string_view> split(const XML_Char* name) {
    std::string_view n(name);
    const auto cut = n.rfind(SEP);
    if (cut == std::string_view::npos) return {{}, n};
    return {n.substr(0, cut), n.substr(cut + 1)};
}

// expat's memory, counted for the parser that asks for it and against its call's budget. Each
// block carries its account and size in front of it; a new block takes the account of the parser
// being created or fed on this thread, as the allocator gets no argument of its own.
using Conto = Parser::Conto;
thread_local Conto* conto_in_uso = nullptr;

struct alignas(std::max_align_t) Testa {
    Conto* conto;
    std::size_t n;
};

// Takes `n` more bytes for `c`; false, counting nothing, past the parser's cap or the budget.
bool prendi(Conto* c, std::size_t n) {
    if (!c) return true;
    if (c->usato + n > c->cap) {
        c->oltre = true;
        return false;
    }
    if (!c->budget.prendi(n)) return false;
    c->usato += n;
    return true;
}

void rendi(Conto* c, std::size_t n) {
    if (!c) return;
    c->usato -= n;
    c->budget.rendi(n);
}

void* blocco(std::size_t n) {
    Conto* c = conto_in_uso;
    const std::size_t tot = n + sizeof(Testa);
    if (!prendi(c, tot)) return nullptr;
    void* p = std::malloc(tot);
    if (!p) {
        rendi(c, tot);
        return nullptr;
    }
    ::new (p) Testa{c, n};
    return static_cast<char*>(p) + sizeof(Testa);
}

Testa* testa_di(void* p) {
    return reinterpret_cast<Testa*>(static_cast<char*>(p) - sizeof(Testa));
}

void libera(void* p) {
    if (!p) return;
    Testa* t = testa_di(p);
    rendi(t->conto, t->n + sizeof(Testa));
    std::free(t);
}

void* ridimensiona(void* p, std::size_t n) {
    if (!p) return blocco(n);
    Testa* t = testa_di(p);
    Conto* c = t->conto;
    const std::size_t prima = t->n;
    if (n > prima && !prendi(c, n - prima)) return nullptr;
    void* q = std::realloc(t, n + sizeof(Testa));
    if (!q) {
        if (n > prima) rendi(c, n - prima);
        return nullptr;
    }
    if (n < prima) rendi(c, prima - n);
    static_cast<Testa*>(q)->n = n;
    return static_cast<char*>(q) + sizeof(Testa);
}

const XML_Memory_Handling_Suite MEMORIA{&blocco, &ridimensiona, &libera};

// Sets the account that new blocks are taken for while expat runs.
class InUso {
  public:
    explicit InUso(Conto& c) : prima_(conto_in_uso) { conto_in_uso = &c; }
    ~InUso() { conto_in_uso = prima_; }
    InUso(const InUso&) = delete;
    InUso& operator=(const InUso&) = delete;

  private:
    Conto* prima_;
};

}  // namespace

std::optional<std::string_view> Attrs::get(std::string_view name) const {
    for (const XML_Char** a = atts_; a && a[0]; a += 2)
        if (std::string_view(a[0]) == name) return std::string_view(a[1]);
    return std::nullopt;
}

std::optional<std::string_view> Attrs::get_ns(std::string_view name,
                                              std::string_view ns_part) const {
    for (const XML_Char** a = atts_; a && a[0]; a += 2) {
        auto [uri, local] = split(a[0]);
        if (local == name && !uri.empty() && uri.find(ns_part) != std::string_view::npos)
            return std::string_view(a[1]);
    }
    return std::nullopt;
}

Parser::Parser(Budget& budget, std::uint64_t memoria)
    : budget_(budget), conto_{budget, memoria}, p_(nullptr) {
    {
        InUso in_uso(conto_);
        p_ = XML_ParserCreate_MM(nullptr, &MEMORIA, &SEP);
    }
    if (!p_) {
        error_ = budget_.over() ? budget_.perche() : "memoria esaurita";
        stopped_ = true;
        return;
    }
    XML_SetUserData(p_, this);
    XML_SetElementHandler(p_, &Parser::start, &Parser::end);
    XML_SetCharacterDataHandler(p_, &Parser::text);
    XML_SetStartDoctypeDeclHandler(p_, &Parser::doctype);
    XML_UseParserAsHandlerArg(p_);
    // The handler argument is now the parser; the callbacks find this object through user data.
}

Parser::~Parser() {
    if (p_) XML_ParserFree(p_);
}

void XMLCALL Parser::start(void* parser, const XML_Char* name, const XML_Char** atts) {
    auto* self = static_cast<Parser*>(XML_GetUserData(static_cast<XML_Parser>(parser)));
    if (self->stopped_) return;
    // expat keeps every open element: nesting is bounded before it costs anything.
    if (++self->livelli_ > MAX_LIVELLI) {
        self->error_ =
            fmt::format("XML non valido alla riga {}: elementi annidati oltre {} livelli",
                        XML_GetCurrentLineNumber(self->p_), MAX_LIVELLI);
        self->stop();
        return;
    }
    if (!self->budget_.spend(COSTO_ELEMENTO)) {
        self->error_ = self->budget_.perche();
        self->stop();
        return;
    }
    if (!self->on_start) return;
    auto [uri, local] = split(name);
    self->on_start(local, Attrs(atts, uri));
}

void XMLCALL Parser::doctype(void* parser, const XML_Char*, const XML_Char*, const XML_Char*, int) {
    // A spreadsheet part never needs a DTD, and one would allow entity tricks.
    auto* self = static_cast<Parser*>(XML_GetUserData(static_cast<XML_Parser>(parser)));
    if (self->error_.empty()) self->error_ = "XML con DTD non ammesso";
    XML_StopParser(static_cast<XML_Parser>(parser), XML_FALSE);
}

void XMLCALL Parser::end(void* parser, const XML_Char* name) {
    auto* self = static_cast<Parser*>(XML_GetUserData(static_cast<XML_Parser>(parser)));
    if (self->stopped_) return;
    --self->livelli_;
    if (!self->on_end) return;
    auto [uri, local] = split(name);
    self->on_end(local, uri);
}

void XMLCALL Parser::text(void* parser, const XML_Char* s, int len) {
    auto* self = static_cast<Parser*>(XML_GetUserData(static_cast<XML_Parser>(parser)));
    if (self->stopped_ || !self->on_text) return;
    self->on_text(std::string_view(s, static_cast<std::size_t>(len)));
}

void Parser::stop() {
    if (stopped_) return;
    stopped_ = true;
    XML_StopParser(p_, XML_FALSE);
}

bool Parser::feed(std::string_view chunk, bool last) {
    if (stopped_ || !error_.empty()) return false;
    // Small pieces are gathered first: each call to the parser scans an unfinished token (a
    // comment, a tag) again from its start, so the pieces set how often a long one is scanned.
    if (!last && attesa_.size() + chunk.size() < PEZZO) {
        attesa_.append(chunk);
        return true;
    }
    if (!attesa_.empty()) {
        attesa_.append(chunk);
        const std::string tutto = std::move(attesa_);
        attesa_.clear();
        return analizza(tutto, last);
    }
    return analizza(chunk, last);
}

bool Parser::analizza(std::string_view chunk, bool last) {
    InUso in_uso(conto_);
    do {
        const auto piece = chunk.substr(0, std::min<std::size_t>(chunk.size(), PEZZO));
        chunk.remove_prefix(piece.size());
        const bool final_piece = last && chunk.empty();
        if (XML_Parse(p_, piece.data(), static_cast<int>(piece.size()), final_piece) ==
            XML_STATUS_ERROR) {
            if (XML_GetErrorCode(p_) == XML_ERROR_NO_MEMORY && conto_.oltre) {
                if (error_.empty())
                    error_ = fmt::format(
                        "XML non valido alla riga {}: oltre {} MiB di nomi, prefissi ed elementi",
                        XML_GetCurrentLineNumber(p_), conto_.cap >> 20);
            } else if (XML_GetErrorCode(p_) == XML_ERROR_NO_MEMORY && budget_.over()) {
                // Refused by the budget, not by the system.
                if (error_.empty()) error_ = budget_.perche();
            } else if (XML_GetErrorCode(p_) != XML_ERROR_ABORTED || !stopped_) {
                if (error_.empty())
                    error_ =
                        fmt::format("XML non valido alla riga {}: {}", XML_GetCurrentLineNumber(p_),
                                    XML_ErrorString(XML_GetErrorCode(p_)));
            }
            stopped_ = true;
            return false;
        }
        if (stopped_) return false;
        letti_ += piece.size();
        // What the parser holds unfinished: one token (a tag, a comment) that has not ended.
        // A spreadsheet part has none this long; scanning it again at every piece would cost
        // time that grows with the square of its length.
        const XML_Index pos = XML_GetCurrentByteIndex(p_);
        if (!final_piece && pos >= 0 && letti_ - static_cast<std::uint64_t>(pos) > TOKEN_MASSIMO) {
            error_ = fmt::format("XML non valido alla riga {}: elemento di oltre {} MiB",
                                 XML_GetCurrentLineNumber(p_), TOKEN_MASSIMO >> 20);
            stopped_ = true;
            return false;
        }
    } while (!chunk.empty());
    return true;
}

}  // namespace tabelle::xml
