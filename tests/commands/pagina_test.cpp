/*
 * Checks how text arriving from the page becomes a typed request: leggi_invocazione for named
 * commands and leggi_operazione for shell operations. Both return either the parsed value or the
 * exact refusal, and the tests compare that refusal word for word. Most messages pass through
 * with_token, which adds the shared TOKEN; the cases lacking the right token are built by hand. A
 * second form of leggi_invocazione takes a memory bound instead of a token and reports its error
 * as JSON.
 */
#include "commands/pagina.hpp"

#include <gtest/gtest.h>

#include "util/utf8.hpp"

namespace {

namespace pagina = commands::pagina;
using commands::Json;

// 64 hex digits. The refusal cases derive their near misses from it: 64 zeros have the right
// length but the wrong content, and TOKEN plus "0" has the right beginning but 65 characters.
constexpr std::string_view TOKEN =
    "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff";

// Takes its own copy, so the caller's value stays untouched. An empty {} arrives as null, which
// operator[] turns into an object, so with_token({}) yields a message holding nothing but the
// token.
std::string with_token(Json m) {
    m["t"] = TOKEN;
    return m.dump();
}

TEST(PaginaTest, InvocationsNeedTheTokenAndACommandName) {
    auto ok =
        pagina::leggi_invocazione(with_token({{"cmd", "db_get"}, {"args", {{"k", 1}}}}), TOKEN);
    ASSERT_TRUE(ok);
    EXPECT_EQ(ok->cmd, "db_get");
    EXPECT_EQ(ok->args, Json({{"k", 1}}));
    // Arguments may be left out: they then read as an empty object, not as null or as an error.
    EXPECT_EQ(pagina::leggi_invocazione(with_token({{"cmd", "db_is_empty"}}), TOKEN)->args,
              Json::object());

    const std::string refused = pagina::rifiutata();
    // The first six cases must be indistinguishable to the sender: bad JSON, a non-object, and a
    // missing, wrong, overlong or non-string token all give the text of rifiutata(). The specific
    // message about the command name appears once the token matches.
    const std::pair<std::string, std::string> cases[] = {
        {"not json", refused},
        {R"(["db_get"])", refused},
        {R"({"cmd":"db_get"})", refused},
        {Json{{"t", std::string(TOKEN.size(), '0')}, {"cmd", "x"}}.dump(), refused},
        {Json{{"t", std::string(TOKEN) + "0"}, {"cmd", "x"}}.dump(), refused},
        {Json{{"t", 1}, {"cmd", "x"}}.dump(), refused},
        {with_token({{"cmd", 3}}), "richiesta non valida: manca il nome del comando"},
        {with_token({}), "richiesta non valida: manca il nome del comando"},
    };
    for (const auto& [text, expected] : cases) {
        SCOPED_TRACE(text);
        auto r = pagina::leggi_invocazione(text, TOKEN);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), expected);
    }
}

// A message whose arguments' tree would pass the bound stops being read there and is refused with
// the memory error, as a call that memory cannot hold; within the bound it is read.
TEST(PaginaTest, ArgumentsPastTheBoundAreRefusedWhileTheyAreRead) {
    std::string cifre = "[7";
    for (int i = 1; i < 100000; ++i) cifre += ",7";  // 200 KB of text, 2 MiB of tree
    const std::string testo = R"({"cmd":"db_put","args":{"store":"meta","doc":)" + cifre + "]}}";
    auto oltre = pagina::leggi_invocazione(testo, std::size_t{1} << 20);
    ASSERT_FALSE(oltre);
    EXPECT_EQ(oltre.error().dump(),
              R"({"code":"app/memoria","message":"memoria esaurita: gli argomenti del comando )"
              R"(occuperebbero piu' di 1 MiB"})");
    // The same text is read under 4 MiB, which shows that the 1 MiB refusal came from the bound
    // and not from the content.
    auto entro = pagina::leggi_invocazione(testo, std::size_t{4} << 20);
    ASSERT_TRUE(entro);
    EXPECT_EQ(entro->cmd, "db_put");
    EXPECT_EQ(entro->args["doc"].size(), 100000u);
}

TEST(PaginaTest, ShellOperationsNeedTheTokenTheGrantAndTheirMembers) {
    auto all = [](std::string_view) { return true; };
    auto none = [](std::string_view) { return false; };
    auto read = pagina::leggi_operazione(with_token({{"op", "readFile"}, {"path", "/a b.csv"}}),
                                         TOKEN, all);
    ASSERT_TRUE(read);
    EXPECT_EQ(std::get<pagina::LeggiFile>(*read).percorso, "/a b.csv");
    EXPECT_EQ(std::get<pagina::LeggiFile>(*read).massimo, std::nullopt);
    auto head = pagina::leggi_operazione(
        with_token({{"op", "readFile"}, {"path", "/b"}, {"max", 65536}}), TOKEN, all);
    ASSERT_TRUE(head);
    EXPECT_EQ(std::get<pagina::LeggiFile>(*head).massimo, 65536u);
    // {1, 2} becomes a JSON array here. Options that are not an object do not fail the operation;
    // they are replaced by an empty object.
    auto open =
        pagina::leggi_operazione(with_token({{"op", "open"}, {"options", {1, 2}}}), TOKEN, all);
    ASSERT_TRUE(open);
    EXPECT_EQ(std::get<pagina::ApriFile>(*open).opzioni, Json::object());

    struct Case {
        std::string text;
        bool granted;
        std::string expected;
    };
    // The rows follow the order of the checks: token, grant, then members. The last two straddle
    // the size bound: a name of half LIMITE_OPERAZIONE still gets the unknown-operation answer,
    // while a pad of the full bound pushes the whole text over it, so an otherwise valid open is
    // refused for size.
    const Case cases[] = {
        {Json{{"op", "homeDir"}}.dump(), true, pagina::rifiutata()},
        {with_token({{"op", "homeDir"}}), false,
         "operazione non consentita: path:resolve-directory"},
        // The grant is checked before the members.
        {with_token({{"op", "readFile"}}), false, "operazione non consentita: fs:read-file"},
        {with_token({{"op", "readFile"}, {"path", 1}}), true, "readFile: manca il percorso"},
        {with_token({{"op", "readFile"}, {"path", "/b"}, {"max", -1}}), true,
         "readFile: «max» non e' un intero"},
        {with_token({{"op", "readFile"}, {"path", "/b"}, {"max", 1.5}}), true,
         "readFile: «max» non e' un intero"},
        {with_token({{"op", "openUrl"}}), true, "openUrl: manca l'indirizzo"},
        {with_token({{"op", "exec"}}), true, "operazione della shell sconosciuta: exec"},
        // A long name is quoted up to the bound of a quoted value.
        {with_token({{"op", std::string(pagina::LIMITE_OPERAZIONE / 2, 'e')}}), true,
         "operazione della shell sconosciuta: " +
             util::citazione(std::string(pagina::LIMITE_OPERAZIONE / 2, 'e'))},
        {with_token({{"op", "open"}, {"pad", std::string(pagina::LIMITE_OPERAZIONE, 'x')}}), true,
         "richiesta troppo grande"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.expected);
        auto r = c.granted ? pagina::leggi_operazione(c.text, TOKEN, all)
                           : pagina::leggi_operazione(c.text, TOKEN, none);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), c.expected);
    }
}

}  // namespace
