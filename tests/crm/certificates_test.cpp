// Medical certificates: recording and deleting through the crm dispatcher, and which certificate
// is current, asked of latest_certificate and latest_certificates alike.

#include <gtest/gtest.h>

#include <optional>

#include "crm/members.hpp"
#include "members_fixture.hpp"

namespace {

using members_fixture::GymDb;
using members_fixture::Json;
using members_fixture::NOW;

// Writes go through the dispatcher, while the current certificate is read straight from the
// connection, so each test checks that an add or delete is visible to both queries. `add` hands
// back the new id, and the tests compare those ids with what `current` finds.
class CertificateTest : public GymDb {
  protected:
    std::int64_t add(std::int64_t member, std::string_view kind, std::string_view expires) const {
        return ok("crm_certificate_add",
                  Json{{"memberId", member},
                       {"input", {{"kind", kind}, {"expiresOn", expires}}}})["id"]
            .get<std::int64_t>();
    }
    // The current certificate's id by both functions, which must agree; none without one.
    std::optional<std::int64_t> current(std::int64_t member) const {
        // Two layers of result: the outer one says whether the query worked, the inner optional
        // whether the member has a certificate.
        auto one = crm::members::latest_certificate(conn(), member);
        auto all = crm::members::latest_certificates(conn());
        EXPECT_TRUE(one && all);
        // EXPECT_TRUE does not stop the function, so this return keeps a failed result from being
        // dereferenced below.
        if (!one || !all) return std::nullopt;
        const auto it = all->find(member);
        // A member without certificates must be absent from the map, not present with an empty
        // entry.
        EXPECT_EQ(it != all->end(), one->has_value()) << member;
        if (it != all->end() && *one) {
            EXPECT_EQ(it->second, **one);
        }
        if (!*one) return std::nullopt;
        return (*one)->id;
    }
};

TEST_F(CertificateTest, AddAnswersTheStoredCertificate) {
    const auto m = member("Anna", "Bianchi");
    const Json c =
        ok("crm_certificate_add",
           Json{{"memberId", m}, {"input", {{"kind", "agonistico"}, {"expiresOn", "2026-01-31"}}}});
    // The id is taken from the answer because the database assigns it; comparing the whole object
    // also catches a missing or extra key.
    EXPECT_EQ(c, (Json{{"id", c["id"]},
                       {"memberId", m},
                       {"kind", "agonistico"},
                       {"expiresOn", "2026-01-31"},
                       {"createdAt", NOW}}));
    auto latest = crm::members::latest_certificate(conn(), m);
    ASSERT_TRUE(latest && *latest);
    EXPECT_EQ(Json(**latest), c);
}

TEST_F(CertificateTest, CurrentIsLatestExpiryThenHighestId) {
    const auto anna = member("Anna", "Bianchi");
    const auto bruno = member("Bruno", "Rossi");
    EXPECT_EQ(current(anna), std::nullopt);

    const auto first = add(anna, "non_agonistico", "2025-06-30");
    // Equal expiry dates leave the decision to the id, so this later row wins over `first`.
    const auto same_day = add(anna, "agonistico", "2025-06-30");
    EXPECT_EQ(current(anna), same_day);
    // Recorded later but expiring earlier: not current.
    add(anna, "agonistico", "2025-01-31");
    EXPECT_EQ(current(anna), same_day);

    const auto bruno_cert = add(bruno, "non_agonistico", "2020-01-01");  // past dates accepted
    EXPECT_EQ(current(bruno), bruno_cert);
    ok("crm_member_archive", Json{{"id", bruno}});
    EXPECT_EQ(current(bruno), bruno_cert);  // archived members keep theirs in the map

    // Deleting the current one makes the previous current; deleting the only one leaves none.
    EXPECT_TRUE(ok("crm_certificate_delete", Json{{"id", same_day}}).is_null());
    // Two rows remain: `first`, expiring 2025-06-30, and a newer one expiring 2025-01-31. Expiry
    // is compared before id, so `first` wins despite its lower id.
    EXPECT_EQ(current(anna), first);
    ok("crm_certificate_delete", Json{{"id", bruno_cert}});
    EXPECT_EQ(current(bruno), std::nullopt);
    // Deleting is not idempotent: a second delete of the same id is refused.
    refused("crm_certificate_delete", Json{{"id", bruno_cert}}, "medical_certificates",
            "crm/certificate-not-found", "certificato inesistente");
}

TEST_F(CertificateTest, RefusalsInOrder) {
    const auto m = member("Anna", "Bianchi");
    ok("crm_member_archive", Json{{"id", m}});
    add(m, "agonistico", "2026-01-01");  // archived members are accepted
    struct Case {
        std::int64_t member;
        const char* kind;
        const char* expires;
        const char* code;
        const char* message;
    };
    // The first two rows break several rules at once, so the code they expect fixes the order:
    // member, then kind, then date. The other rows show that input is matched exactly: a leading
    // blank is not trimmed and stays in the message, and 2025-1-31 fails for its one-digit month.
    const Case cases[] = {
        {999, "Agonistico", "bad", "crm/member-not-found", "iscritto inesistente"},
        {m, "Agonistico", "bad", "crm/invalid-input",
         "tipo di certificato sconosciuto: Agonistico"},
        {m, " agonistico", "2026-01-01", "crm/invalid-input",
         "tipo di certificato sconosciuto:  agonistico"},
        {m, "agonistico", " 2026-01-01", "crm/invalid-date",
         "data non valida in expiresOn: « 2026-01-01»"},
        {m, "non_agonistico", "2025-1-31", "crm/invalid-date",
         "data non valida in expiresOn: «2025-1-31»"},
    };
    for (const auto& c : cases)
        refused(
            "crm_certificate_add",
            Json{{"memberId", c.member}, {"input", {{"kind", c.kind}, {"expiresOn", c.expires}}}},
            "medical_certificates", c.code, c.message);
    // Member and kind are valid here, so only the absent field can cause the refusal.
    refused("crm_certificate_add", Json{{"memberId", m}, {"input", {{"kind", "agonistico"}}}},
            "medical_certificates", "crm/invalid-input",
            "argomenti non validi: missing field `expiresOn`");
}

}  // namespace
