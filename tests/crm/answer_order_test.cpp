// Answers of the crm command keep the member order of the records that produced them.
#include <gtest/gtest.h>

#include <filesystem>

#include "crm/dispatch.hpp"
#include "crm/migrations.hpp"

namespace {

// The order is checked twice, on the exact dumped text and on a list of keys. Neither expected
// order is alphabetical: enrollmentFeeCents comes before the checkin keys and id before birthDate,
// so an answer with sorted keys fails here.
TEST(AnswerOrder, RecordsKeepTheirDeclaredKeyOrder) {
    const auto dir = std::filesystem::temp_directory_path() / "qv-answer-order";
    // A failed ASSERT returns before the cleanup on the last line, so a directory left by such a
    // run is cleared first and the database starts out new.
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    auto store = crm::open_database(dir / "bravon.db");
    ASSERT_TRUE(store);
    const auto& conn = store->conn();
    const char* now = "2025-03-01T10:00:00Z";

    auto settings = crm::dispatch::dispatch(conn, "crm_settings_get", {}, now);
    ASSERT_TRUE(settings);
    // Comparing the dumped text makes key order count along with the values.
    EXPECT_EQ(settings->dump(),
              R"({"enrollmentFeeCents":0,"checkinPinEnabled":true,"checkinTabletEnabled":false,)"
              R"("checkinAttendanceEnabled":false,"checkinPort":8787})");

    auto member = crm::dispatch::dispatch(
        conn, "crm_member_create",
        crm::dispatch::Json::parse(R"({"input":{"firstName":"Anna","lastName":"Rossi"}})"), now);
    ASSERT_TRUE(member) << member.error().message;
    std::vector<std::string> keys;
    for (const auto& [k, v] : member->items()) keys.push_back(k);
    EXPECT_EQ(keys, (std::vector<std::string>{"id", "firstName", "lastName", "birthDate",
                                              "taxCode", "sex", "email", "phone", "street",
                                              "postalCode", "city", "province", "notes",
                                              "athleteKey", "createdAt", "archivedAt"}));
    std::filesystem::remove_all(dir);
}

}  // namespace
