// tabella_leggi through the real command table: base64 refused before the reader, the reader's
// answers and errors passed through, and no dependence on the database or the mode.

#include <gtest/gtest.h>

#include "commands/tabella.hpp"
#include "fixture.hpp"
#include "platform/error.hpp"
#include "util/crypto.hpp"

namespace {

using qvtest::Caller;
using qvtest::Json;

// An unexpected success becomes text starting with "resolved: ", so it cannot match an expected
// refusal and shows its value in the failure message. Plain-string refusals come back without JSON
// quotes, objects as their dump.
std::string rejection(const commands::Answer& a) {
    if (a.ok) return "resolved: " + a.value.dump();
    return a.value.is_string() ? a.value.get<std::string>() : a.value.dump();
}

Json args(std::string_view nome, std::string_view dati) {
    return Json{{"nome", nome}, {"dati", dati}};
}

// The database argument is an error, so there is none to open, and both modes must still give the
// same text. The final newline adds no third row, and the sheet is named "soci", the file name
// without its extension.
TEST(TabellaLeggiTest, ReadsWhateverTheModeAndWithoutADatabase) {
    qvtest::TempDir tmp;
    const std::string csv = util::base64_encode("Nome;Cognome\nMario;Rossi\n");
    const std::string answer =
        R"([{"nome":"soci","righe":[{"n":1,"celle":["Nome","Cognome"]},{"n":2,"celle":["Mario","Rossi"]}]}])";
    for (postazioni::Modo modo :
         {postazioni::Modo(postazioni::Locale{}),
          postazioni::Modo(postazioni::ConfigIlleggibile{"illeggibile all'avvio"})}) {
        Caller caller(commands::apri_db(true, std::unexpected(platform::PlatformError{
                                                  platform::PlatformError::DataDirUnknown{}})),
                      modo);
        auto a = caller.call("tabella_leggi", args("soci.csv", csv));
        ASSERT_TRUE(a.ok) << rejection(a);
        EXPECT_EQ(a.value.dump(), answer);
    }
}

TEST(TabellaLeggiTest, RefusalsBeforeAndFromTheReader) {
    qvtest::TempDir tmp;
    Caller caller(commands::apri_db(false, tmp / "bravon.db"), postazioni::Locale{});
    // The refusals come from successive stages. "YWJj\nYWJj" has 9 characters, yet its line break
    // is reported rather than its length; in "QR==" the R is 17, binary 010001, and its last four
    // bits belong to no byte. Empty text is valid base64 and reaches the reader, which finds no
    // rows. The last two cases fail on the arguments themselves.
    const struct {
        Json args;
        std::string rejection;
    } cases[] = {
        {args("x.csv", "YQ="),
         R"j({"code":"tabella/formato","message":"base64 non valido: la lunghezza 3 non e' un multiplo di 4 (manca il riempimento «=»)"})j"},
        {args("x.csv", "YWJj\nYWJj"),
         R"({"code":"tabella/formato","message":"base64 non valido: a capo alla posizione 5"})"},
        {args("x.csv", "QR=="),
         R"({"code":"tabella/formato","message":"base64 non valido: bit di avanzo non nulli nell'ultimo gruppo"})"},
        {args("x.csv", ""), R"({"code":"tabella/vuota","message":"il file non contiene righe"})"},
        {args("x", util::base64_encode("a;b")),
         R"({"code":"tabella/formato","message":"non e' un foglio di calcolo leggibile: formato non riconosciuto"})"},
        {Json{{"nome", "x.csv"}}, "comando tabella_leggi: manca l'argomento obbligatorio «dati»"},
        {Json{{"nome", 1}, {"dati", ""}},
         "comando tabella_leggi: argomento «nome» non valido, atteso una stringa"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(rejection(caller.call("tabella_leggi", c.args)), c.rejection) << c.args.dump();
}

}  // namespace
