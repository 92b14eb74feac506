// The entrance-server commands through the command table, on a real database in a temporary
// data folder, with the server listening on 127.0.0.1 through the test hook.

#include <gtest/gtest.h>

#include <cstdlib>
#include <regex>

#include "commands/ingressi.hpp"
#include "crm/devices.hpp"
#include "crm/settings.hpp"
#include "ingressi_fixture.hpp"
#include "platform/platform.hpp"

namespace {

using namespace qvtest;

// Drives the entrance server from its commands alone: switching it on and off, the pairing link,
// certificates, paired devices, and what is refused with the database closed or on a workstation.
// The fixture's ok and err send a command and give back its value or its error, while the tests
// reach into the database directly to prepare settings and devices. Port and switch go in order:
// the port is stored first, then ingressi_imposta starts the server on it.
class IngressiComandi : public ServerComandi {
  protected:
    // Stores the port as text. Call it before switching the server on, since the tests expect the
    // port in the status that the switch returns.
    void porta(std::uint16_t p) { scrivi(crm::settings::CHECKIN_PORT, std::to_string(p)); }
};

TEST(PortaIngressi, OutOfRangeGivesTheDefault) {
    // Zero, negative numbers and values above 65535 cannot be used as a listening port and give
    // 8787. Within the range the value is kept, low ports such as 80 and the limit 65535 included.
    EXPECT_EQ(commands::porta_ingressi(0), 8787);
    EXPECT_EQ(commands::porta_ingressi(-1), 8787);
    EXPECT_EQ(commands::porta_ingressi(70000), 8787);
    EXPECT_EQ(commands::porta_ingressi(80), 80);
    EXPECT_EQ(commands::porta_ingressi(65535), 65535);
}

TEST_F(IngressiComandi, FirstSnapshotIsEmptyWithoutDates) {
    // The text is compared whole, so the order of the members is part of what is checked, along
    // with their null, zero or empty values before the first start.
    EXPECT_EQ(ok("ingressi_stato").dump(),
              R"({"attivo":false,"porta":0,"indirizzi":[],"errore":null,"tipoErrore":null,)"
              R"("impronta":null,"rifiuti":[],"finestraAperta":false,"orologio":null,)"
              R"("radiceFutura":null,"scadenzaCertificato":null,"scadenzaRadice":null})");
    EXPECT_EQ(err("ingressi_collega")["code"], "crm/checkin-server-off");
    EXPECT_EQ(err("ingressi_collega")["message"], "il server degli ingressi e' spento");
}

TEST_F(IngressiComandi, SwitchOnPairingLinkCertificateAndOff) {
    porta(38787);
    const Json s = ok("ingressi_imposta", {{"attivo", true}});
    EXPECT_EQ(s["attivo"], true) << s.dump();
    EXPECT_EQ(s["porta"], 38787);
    EXPECT_EQ(s["indirizzi"], Json::array({"127.0.0.1"}));
    EXPECT_TRUE(s["scadenzaRadice"].is_string());
    const std::string url = ok("ingressi_collega")["url"];
    // The token is 32 lowercase hex digits. The fingerprint has 95 characters: 32 pairs of
    // uppercase hex digits make 64, and the colons between them add 31.
    EXPECT_TRUE(std::regex_match(
        url, std::regex(R"(https://127\.0\.0\.1:38787/abbina\?t=[0-9a-f]{32}&f=[0-9A-F:]{95})")))
        << url;
    // Asking twice must give the same certificate: reading it does not create a new one.
    const Json c1 = ok("ingressi_certificato");
    const Json c2 = ok("ingressi_certificato");
    EXPECT_EQ(c1, c2);
    EXPECT_EQ(c1["impronta"], s["impronta"]);
    EXPECT_EQ(ok("ingressi_dispositivi"), Json::array());

    // A new root changes the fingerprint but leaves the server on.
    const Json r = ok("ingressi_rigenera_radice");
    EXPECT_EQ(r["attivo"], true);
    EXPECT_NE(r["impronta"], s["impronta"]);

    const Json off = ok("ingressi_imposta", {{"attivo", false}});
    EXPECT_EQ(off["attivo"], false);
    EXPECT_EQ(err("ingressi_collega")["code"], "crm/checkin-server-off");
}

TEST_F(IngressiComandi, RevokeTwiceKeepsTheFirstInstant) {
    // Pairs a device straight in the database, so no tablet has to go through the link. The result
    // is dropped here; the size check below would show a failure.
    ASSERT_TRUE(commands::with_store(
        caller->db(), [](store::Store& s) -> std::expected<void, commands::CmdError> {
            (void)crm::devices::pair(s.conn(), "Ingresso", std::string(64, 'a'),
                                     std::string(64, 'b'), "2026-01-01T00:00:00Z");
            return {};
        }));
    const Json l = ok("ingressi_dispositivi");
    ASSERT_EQ(l.size(), 1u);
    EXPECT_TRUE(l[0]["ip"].is_null());
    EXPECT_EQ(l[0].back(), nullptr);
    const auto id = l[0]["id"].get<std::int64_t>();
    EXPECT_EQ(ok("ingressi_scollega", {{"id", id}}), nullptr);
    const auto primo = ok("ingressi_dispositivi")[0]["revokedAt"];
    EXPECT_TRUE(primo.is_string());
    // Revoking again succeeds without effect: the instant recorded the first time must stay.
    EXPECT_EQ(ok("ingressi_scollega", {{"id", id}}), nullptr);
    EXPECT_EQ(ok("ingressi_dispositivi")[0]["revokedAt"], primo);
    // One device exists, so the next id belongs to none and is an error, unlike a repeated
    // revocation.
    EXPECT_EQ(err("ingressi_scollega", {{"id", id + 1}})["code"], "crm/device-not-found");
}

TEST_F(IngressiComandi, ClosedDatabaseChangesNothing) {
    caller->db().chiudi_per("chiuso per prova");
    EXPECT_EQ(err("ingressi_imposta", {{"attivo", true}})["code"], "db/unavailable");
    // The refused switch leaves the server off, and the snapshot still answers with the database
    // closed.
    EXPECT_EQ(ok("ingressi_stato")["attivo"], false);
}

TEST(IngressiSecondaria, AllButTheSnapshotAreRefused) {
    TempDir tmp;
    Caller caller(commands::apri_db(true, tmp / "bravon.db"),
                  postazioni::Postazione{std::make_shared<RecordingClient>()});
    // Caller registers just the database slot and the mode, so the server's state is added here.
    caller.app().state().manage(
        std::make_shared<ingressi::accensione::Stato>(commands::dipendenze_ingressi(caller.app())));
    for (const char* cmd :
         {"ingressi_collega", "ingressi_chiudi_collegamento", "ingressi_dispositivi",
          "ingressi_rigenera_certificato", "ingressi_rigenera_radice", "ingressi_certificato"}) {
        const auto a = caller.call(cmd, Json::object());
        EXPECT_FALSE(a.ok) << cmd;
        EXPECT_EQ(a.value["code"], "postazione/solo-principale") << cmd;
        EXPECT_EQ(a.value["message"],
                  "su una postazione il tablet e le postazioni collegate non ci sono: sono del "
                  "principale")
            << cmd;
    }
    // These two take arguments, so they are called apart from the loop, with valid ones: the
    // refusal then comes from the mode.
    EXPECT_EQ(caller.call("ingressi_imposta", {{"attivo", true}}).value["code"],
              "postazione/solo-principale");
    EXPECT_EQ(caller.call("ingressi_scollega", {{"id", 1}}).value["code"],
              "postazione/solo-principale");
    EXPECT_TRUE(caller.call("ingressi_stato", Json::object()).ok);
}

}  // namespace
