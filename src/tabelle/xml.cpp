#include "tabelle/xml.hpp"

#include <algorithm>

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

Parser::Parser() : p_(XML_ParserCreateNS(nullptr, SEP)) {
    XML_SetUserData(p_, this);
    XML_SetElementHandler(p_, &Parser::start, &Parser::end);
    XML_SetCharacterDataHandler(p_, &Parser::text);
    XML_SetStartDoctypeDeclHandler(p_, &Parser::doctype);
    XML_UseParserAsHandlerArg(p_);
    // The handler argument is now the parser; the callbacks find this object through user data.
}

Parser::~Parser() {
    XML_ParserFree(p_);
}

void XMLCALL Parser::start(void* parser, const XML_Char* name, const XML_Char** atts) {
    auto* self = static_cast<Parser*>(XML_GetUserData(static_cast<XML_Parser>(parser)));
    if (self->stopped_ || !self->on_start) return;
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
    if (self->stopped_ || !self->on_end) return;
    self->on_end(split(name).second);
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
    do {
        const auto piece = chunk.substr(0, std::min<std::size_t>(chunk.size(), PEZZO));
        chunk.remove_prefix(piece.size());
        const bool final_piece = last && chunk.empty();
        if (XML_Parse(p_, piece.data(), static_cast<int>(piece.size()), final_piece) ==
            XML_STATUS_ERROR) {
            if (XML_GetErrorCode(p_) != XML_ERROR_ABORTED || !stopped_) {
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
