/*
 * Checks decodifica, which turns a pasted pairing code back into a CodiceCollegamento or names the
 * first thing wrong with it. Valid codes come from codifica, while codice_di wraps hand-written
 * JSON so that payloads codifica would not produce can be tried. parola reduces each outcome to
 * one word, which lets a table pair every input with the step expected to refuse it.
 */
#include <gtest/gtest.h>

#include <string>

#include "postazioni/codice.hpp"
#include "util/base64url.hpp"

namespace {

using postazioni::codice::CodiceCollegamento;
using postazioni::codice::decodifica;

// The valid values the cases start from: 32 lower-case hex digits, and 32 upper-case hex pairs
// joined by colons.
const std::string C = "0123456789abcdef0123456789abcdef";
const std::string F =
    "AB:CD:EF:01:23:45:67:89:AB:CD:EF:01:23:45:67:89:AB:CD:EF:01:23:45:67:89:AB:CD:EF:01:23:45:67:"
    "89";

std::string codice_di(const std::string& json) {
    return "qvpost1." + util::base64url_encode(json);
}

// Gives "ok" or the reason at the end of the error message. The code and the fixed opening are
// checked on the way, so every refused case in the table also verifies those.
std::string parola(const std::string& testo) {
    auto r = decodifica(testo);
    if (r) return "ok";
    EXPECT_EQ(r.error().code, "postazione/codice-non-valido");
    const std::string pre = "codice di collegamento non valido: ";
    EXPECT_TRUE(r.error().message.starts_with(pre)) << r.error().message;
    return r.error().message.substr(pre.size());
}

TEST(Decodifica, RoundTripAndWhiteSpaceAnywhere) {
    CodiceCollegamento k{{"127.0.0.2", "127.0.0.1"}, 8787, C, F};
    const std::string testo = postazioni::codice::codifica(k);
    EXPECT_EQ(decodifica(testo), k);

    // Pasted with line breaks, tabs, a non-breaking space and other Unicode spaces inside.
    std::string sporco = "  " + testo.substr(0, 5) + "\r\n" + testo.substr(5, 7) + "\xC2\xA0" +
                         testo.substr(12, 9) + "\t\xE2\x80\xAF" + testo.substr(21, 4) +
                         "\xE3\x80\x80\xE2\x80\xA8" + testo.substr(25) + "\n";
    // The cuts fall at offsets 5, 12, 21 and 25: the first splits the eight-character prefix, the
    // others the payload. White space therefore has to go before the prefix is compared.
    EXPECT_EQ(decodifica(sporco), k);

    // An extra member is ignored; a single pair of upper-case digits is a fingerprint.
    auto r = decodifica(
        codice_di(R"({"h":["127.0.0.1"],"p":1,"c":")" + C + R"(","f":"0A","x":[1,{"y":2}]})"));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->f, "0A");
    EXPECT_EQ(r->p, 1);
}

TEST(Decodifica, TheFirstFailingStepNamesTheError) {
    // "{" + h + resto is a complete valid object, so a case can replace or extend one part and
    // leave the others good.
    const std::string h = R"("h":["127.0.0.1"])";
    const std::string resto = R"(,"p":8787,"c":")" + C + R"(","f":")" + F + R"("})";
    struct Caso {
        std::string testo;
        std::string parola;
    };
    // Rows follow the order of the checks: prefix, base64, content, addresses, port, code,
    // fingerprint. A bare prefix has an empty payload, which passes base64 and fails as JSON. Port
    // 70000 does not fit the field and counts as bad content, while 0 is read and then refused as
    // a port. Codes of 31 and 33 digits both fail, as do upper-case digits.
    const Caso casi[] = {
        {"QVPOST1." + util::base64url_encode("{}"), "prefisso"},
        {"qvpost1", "prefisso"},
        {"", "prefisso"},
        // A non-ASCII character is not white space: it stays and breaks the prefix.
        {"\xC3\xA9qvpost1." + util::base64url_encode("{}"), "prefisso"},
        {codice_di("{" + h + resto) + "=", "base64"},
        {"qvpost1.ab+c", "base64"},
        {"qvpost1.ab/c", "base64"},
        {"qvpost1.a", "base64"},
        {"qvpost1.", "contenuto"},
        {codice_di("[]"), "contenuto"},
        {codice_di("{" + h + resto + " x"), "contenuto"},
        {codice_di("{" + h + resto + " \n"), "ok"},
        {codice_di(R"({"h":["127.0.0.1"],"p":70000,"c":")" + C + R"(","f":")" + F + R"("})"),
         "contenuto"},
        {codice_di(R"({"h":["127.0.0.1"],"p":"8787","c":")" + C + R"(","f":")" + F + R"("})"),
         "contenuto"},
        {codice_di(R"({"h":["127.0.0.1"],"p":-1,"c":")" + C + R"(","f":")" + F + R"("})"),
         "contenuto"},
        {codice_di(R"({"h":["127.0.0.1"],"p":87.5,"c":")" + C + R"(","f":")" + F + R"("})"),
         "contenuto"},
        {codice_di(R"({"h":["127.0.0.1"],"h":["127.0.0.1"])" + resto), "contenuto"},
        {codice_di(R"({"h":[1])" + resto), "contenuto"},
        {codice_di(R"({"p":8787,"c":")" + C + R"(","f":")" + F + R"("})"), "contenuto"},
        {codice_di(R"({"h":[])" + resto), "indirizzi"},
        {codice_di(R"({"h":["bravon.local"])" + resto), "indirizzi"},
        {codice_di(R"({"h":["127.0.0.1","::1"])" + resto), "indirizzi"},
        // The addresses come first even when the rest is wrong too.
        {codice_di(R"({"h":["::1"],"p":0,"c":"X","f":"ab:"})"), "indirizzi"},
        {codice_di(R"({"h":["127.0.0.1"],"p":0,"c":")" + C + R"(","f":")" + F + R"("})"), "porta"},
        {codice_di(R"({"h":["127.0.0.1"],"p":1,"c":"0123456789ABCDEF0123456789ABCDEF","f":")" + F +
                   R"("})"),
         "codice"},
        {codice_di(R"({"h":["127.0.0.1"],"p":1,"c":")" + C.substr(1) + R"(","f":")" + F + R"("})"),
         "codice"},
        {codice_di(R"({"h":["127.0.0.1"],"p":1,"c":")" + C + "0" + R"(","f":")" + F + R"("})"),
         "codice"},
        {codice_di(R"({"h":["127.0.0.1"],"p":1,"c":")" + C + R"(","f":"ab:cd"})"), "impronta"},
        {codice_di(R"({"h":["127.0.0.1"],"p":1,"c":")" + C + R"(","f":")" + F + R"(:"})"),
         "impronta"},
        {codice_di(R"({"h":["127.0.0.1"],"p":1,"c":")" + C + R"(","f":""})"), "impronta"},
    };
    for (const auto& caso : casi) EXPECT_EQ(parola(caso.testo), caso.parola) << caso.testo;
}

TEST(Decodifica, FingerprintForm) {
    using postazioni::codice::impronta_ben_fatta;
    // The number of pairs is not fixed: 32 and 1 both pass. What counts is upper-case hex pairs
    // with exactly one colon between neighbours and none at either end.
    EXPECT_TRUE(impronta_ben_fatta(F));
    EXPECT_TRUE(impronta_ben_fatta("0A"));
    for (const char* cattiva : {"", ":", "0A:", ":0A", "0A::0B", "0", "0AB", "0a", "0G"})
        EXPECT_FALSE(impronta_ben_fatta(cattiva)) << cattiva;
}

}  // namespace
