// The register of paired devices on a real database file: name checks, pairing of tablets and
// workstations, credentials by token, list order, revocation, the JSON form, and the two crm
// sub-commands.

#include "crm/devices.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "members_fixture.hpp"

namespace {

using namespace crm::devices;
using members_fixture::GymDb;
using members_fixture::Json;

// Distinct tokens for tests that pair several devices. Their 64 characters pass the length check,
// which refuses 31.
const std::string T1(64, 'a');
const std::string T2(64, 'b');
const std::string T3(64, 'c');
// One signing secret serves all the devices here: only the token has to differ between them.
const std::string S(64, 'f');
constexpr std::string_view AT = "2026-01-05T08:00:00Z";

class DevicesTest : public GymDb {
  protected:
    // A failed pairing is reported with its message and gives an empty device, so the calling test
    // goes on instead of reading a missing value.
    Device tablet(std::string_view name, const std::string& token, std::string_view at = AT) {
        auto d = pair(conn(), name, token, S, at);
        EXPECT_TRUE(d) << d.error().message;
        return d ? *d : Device{};
    }
};

TEST(DeviceNames, TrimmedPrintableOneToSixtyCharacters) {
    // Sixty characters but 120 bytes in UTF-8: it is accepted, which shows that the limit counts
    // characters and not bytes.
    const std::string accented60 = [] {
        std::string s;
        for (int i = 0; i < 60; ++i) s += "\u00e8";
        return s;
    }();
    struct Case {
        std::string in;
        std::optional<std::string> out;
    };
    // The no-break space is trimmed like a plain one. Control characters are refused inside the
    // name, among them DEL and U+0085, and so are bytes that are not UTF-8. An empty result means
    // the name is refused.
    const std::vector<Case> cases = {
        {"  Ingresso 1 \u00a0", "Ingresso 1"},
        {"   ", std::nullopt},
        {"", std::nullopt},
        {"Ingr\tesso", std::nullopt},
        {"Ingr\nesso", std::nullopt},
        {"Ingr\x7f", std::nullopt},
        {"Ingr\u0085x", std::nullopt},
        {accented60, accented60},
        {accented60 + "\u00e8", std::nullopt},
        {std::string(60, 'x'), std::string(60, 'x')},
        {"bad\xff", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(valid_name(c.in), c.out) << c.in;
}

TEST_F(DevicesTest, PairChecksNameThenLengthsAndStoresOnlyTheHash) {
    const std::string short_token(31, 'a');
    auto e = pair(conn(), "Ingresso", short_token, S, AT);
    ASSERT_FALSE(e);
    EXPECT_EQ(e.error(), crm::CrmError::invalid_input("token o segreto troppo corti"));
    e = pair(conn(), "Ingresso", T1, std::string(31, 'f'), AT);
    EXPECT_EQ(e.error().message, "token o segreto troppo corti");
    // Both the name and the token are wrong here, and the name's error comes back: the name is
    // checked first.
    e = pair(conn(), " \t ", short_token, S, AT);
    EXPECT_EQ(e.error(), crm::CrmError::invalid_input("nome del dispositivo non valido"));
    // None of the three refusals left a row behind.
    EXPECT_EQ(count("crm_devices"), 0);

    const Device d = tablet("  Ingresso  ", T1);
    // The returned device carries the trimmed name. A new pairing has never been seen, has no
    // rejected calls and does not need pairing again.
    EXPECT_EQ(d, (Device{d.id, "Ingresso", std::string(AT), std::nullopt, std::nullopt,
                         std::nullopt, 0, false, "tablet", std::nullopt}));
    // The row holds the token's hash, a text of 64 characters, so a lookup has to hash the token
    // it is given.
    EXPECT_EQ(crm_fixtures::text_of(conn(), "SELECT token_hash FROM crm_devices"), token_hash(T1));
    EXPECT_EQ(token_hash(T1).size(), 64u);
    // The whole text is compared to pin the order of the keys, their camel-case names and the
    // nulls written for absent values. Doubled braces are how the format string writes one.
    EXPECT_EQ(Json(d).dump(),
              fmt::format(R"({{"id":{},"name":"Ingresso","pairedAt":"{}","lastSeenAt":null,)"
                          R"("revokedAt":null,"clockSkewSeconds":null,"rejectedCount":0,)"
                          R"("needsPairing":false,"kind":"tablet","appVersion":null}})",
                          d.id, AT));

    // The same token gives the same hash, which the table refuses a second time even under another
    // name. The error is the store's own and the count stays at 1.
    auto again = pair(conn(), "Altro", T1, S, AT);
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().code, "db/constraint");
    EXPECT_EQ(count("crm_devices"), 1);
}

TEST_F(DevicesTest, FindNeedsALiveRowWithASecretOfTheKind) {
    const Device d = tablet("Ingresso", T1);
    auto c = find(conn(), T1, KIND_TABLET);
    ASSERT_TRUE(c);
    EXPECT_EQ(c->id, d.id);
    EXPECT_EQ(c->sign_secret, S);
    EXPECT_EQ(c->mch, std::nullopt);
    const crm::CrmError unknown("crm/device-unknown", "dispositivo non collegato");
    // A token of the wrong kind gets the same error as one never paired, so the answer does not
    // tell the two apart.
    EXPECT_EQ(find(conn(), T1, KIND_STATION).error(), unknown);
    EXPECT_EQ(find(conn(), T2, KIND_TABLET).error(), unknown);
    // Brought in by an import: live without a secret, so it needs pairing again.
    exec(
        fmt::format("INSERT INTO crm_devices (name, token_hash, paired_at) VALUES ('x', '{}', "
                    "'{}')",
                    token_hash(T2), AT));
    EXPECT_EQ(find(conn(), T2, KIND_TABLET).error(), unknown);
    auto listed = list(conn(), KIND_TABLET);
    ASSERT_TRUE(listed);
    // Both rows are live and paired at the same instant, so the higher id comes first: the front
    // is the row inserted by hand.
    EXPECT_TRUE(listed->front().needs_pairing);
    ASSERT_TRUE(revoke(conn(), d.id, "2026-01-06T00:00:00Z"));
    EXPECT_EQ(find(conn(), T1, KIND_TABLET).error(), unknown);
}

TEST_F(DevicesTest, RevokeKeepsTheFirstInstantAndUnknownIdsFail) {
    const Device d = tablet("Ingresso", T1);
    ASSERT_TRUE(revoke(conn(), d.id, "2026-01-06T00:00:00Z"));
    // The second revocation succeeds but changes nothing, so repeating the call is harmless and
    // the first instant stands.
    ASSERT_TRUE(revoke(conn(), d.id, "2026-01-07T00:00:00Z"));
    auto g = get(conn(), d.id);
    ASSERT_TRUE(g);
    EXPECT_EQ(g->revoked_at, "2026-01-06T00:00:00Z");
    // Revoking clears the secret, yet the device does not ask for pairing: that flag concerns live
    // rows without a secret only.
    EXPECT_FALSE(g->needs_pairing);
    EXPECT_EQ(crm_fixtures::int_of(conn(), "SELECT sign_secret IS NULL FROM crm_devices"), 1);
    const crm::CrmError missing("crm/device-not-found", "dispositivo inesistente");
    EXPECT_EQ(revoke(conn(), 0, AT).error(), missing);
    EXPECT_EQ(revoke(conn(), d.id + 1, AT).error(), missing);
    EXPECT_EQ(get(conn(), d.id + 1).error(), missing);
}

TEST_F(DevicesTest, ListPutsLiveFirstThenNewestThenHighestId) {
    auto empty = list(conn(), KIND_TABLET);
    ASSERT_TRUE(empty);
    EXPECT_TRUE(empty->empty());
    // A and B share their pairing instant, so the id decides and B comes first. C is the newest
    // but is revoked below, which puts it last.
    const Device a = tablet("A", T1, "2026-01-05T08:00:00Z");
    const Device b = tablet("B", T2, "2026-01-05T08:00:00Z");
    const Device c = tablet("C", T3, "2026-01-06T08:00:00Z");
    ASSERT_TRUE(revoke(conn(), c.id, "2026-01-07T00:00:00Z"));
    // A station in the same table must not show up in the tablets' list.
    auto s = pair_station(conn(), "Cassa", std::string(64, 'd'), S, "m1", "1.0.3", AT);
    ASSERT_TRUE(s);
    auto l = list(conn(), KIND_TABLET);
    ASSERT_TRUE(l);
    std::vector<std::int64_t> ids;
    for (const auto& d : *l) ids.push_back(d.id);
    EXPECT_EQ(ids, (std::vector<std::int64_t>{b.id, a.id, c.id}));
    auto st = list(conn(), KIND_STATION);
    ASSERT_TRUE(st);
    ASSERT_EQ(st->size(), 1u);
    EXPECT_EQ(st->front().app_version, "1.0.3");
    EXPECT_EQ(st->front().kind, "postazione");
}

TEST_F(DevicesTest, AStoredValueWithNoMeaningReadsAsMissing) {
    tablet("A", T1);
    // SQLite keeps text that it cannot convert even in a numeric column, so such values can really
    // be stored. With a single row no condition is needed.
    exec(
        "UPDATE crm_devices SET rejected_count = 'molti', clock_skew_seconds = 'poco', "
        "revoked_at = 'si'");
    auto l = list(conn(), KIND_TABLET);
    ASSERT_TRUE(l) << l.error().message;
    ASSERT_EQ(l->size(), 1u);
    // An unreadable count falls back to 0, and an unreadable skew to no value; the list itself
    // does not fail.
    EXPECT_EQ(l->front().rejected_count, 0);
    EXPECT_EQ(l->front().clock_skew_seconds, std::nullopt);
    // A revoked device stays revoked, at a time no one can read.
    EXPECT_EQ(l->front().revoked_at, "1970-01-01T00:00:00Z");
}

TEST_F(DevicesTest, PairStationChecksAndOneLivePairingPerMachine) {
    auto bad = pair_station(conn(), "\n", T1, S, "m1", "1.0.3", AT);
    EXPECT_EQ(bad.error(), crm::CrmError::invalid_input("nome della postazione non valido"));
    // One value is wrong at a time: first a short token with a good machine, then a good token
    // with an empty machine. Both give the same message.
    for (auto [token, mch] :
         {std::pair{std::string(31, 'a'), std::string("m1")}, std::pair{T1, std::string()}}) {
        bad = pair_station(conn(), "Cassa", token, S, mch, "1.0.3", AT);
        EXPECT_EQ(bad.error(),
                  crm::CrmError::invalid_input("token, segreto o macchina non validi"));
    }
    auto first = pair_station(conn(), "Cassa", T1, S, "m1", "1.0.3", AT);
    ASSERT_TRUE(first);
    // The token is new, so only the machine can clash with the live pairing.
    auto taken = pair_station(conn(), "Cassa", T2, S, "m1", "1.0.3", AT);
    EXPECT_EQ(taken.error(), crm::CrmError("crm/station-mch-taken",
                                           "questa macchina e' gia' collegata come postazione"));
    // Same token, other machine: the store's own error.
    EXPECT_EQ(pair_station(conn(), "Cassa", T1, S, "m2", "1.0.3", AT).error().code,
              "db/constraint");
    // Revoking frees the machine for a new pairing. T2 can be used now because its refused attempt
    // stored nothing.
    ASSERT_TRUE(revoke(conn(), first->id, AT));
    auto again = pair_station(conn(), "Cassa", T2, S, "m1", "1.0.3", AT);
    ASSERT_TRUE(again);
    auto c = find(conn(), T2, KIND_STATION);
    ASSERT_TRUE(c);
    EXPECT_EQ(c->mch, "m1");
}

TEST_F(DevicesTest, SubCommandsListTabletsOnlyAndRevokeAnswersNull) {
    const Device d = tablet("Ingresso", T1);
    ASSERT_TRUE(pair_station(conn(), "Cassa", T2, S, "m1", "1.0.3", AT));
    // Asks for stations and still gets the one tablet: the command does not follow the `kind`
    // argument.
    const Json l = ok("crm_devices_list", Json{{"kind", "postazione"}});
    ASSERT_EQ(l.size(), 1u);
    EXPECT_EQ(l[0]["id"], d.id);
    EXPECT_EQ(l[0].begin().key(), "id");
    EXPECT_EQ(ok("crm_device_revoke", Json{{"id", d.id}}), Json(nullptr));
    // The command takes the revocation time from the frame's clock, not from its arguments.
    EXPECT_EQ(ok("crm_devices_list", Json::object())[0]["revokedAt"], members_fixture::NOW);
    // An id with no row and a missing id fail differently: the first when the device is looked up,
    // the second when the record is read.
    EXPECT_EQ(err("crm_device_revoke", Json{{"id", 999}}).code, "crm/device-not-found");
    EXPECT_EQ(err("crm_device_revoke", Json::object()).code, "crm/invalid-input");
}

}  // namespace
