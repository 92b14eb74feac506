// The period ends of the shared case table, which the web UI's membership preview is checked
// against too: both sides must answer the same day for every case.
#include "crm/dates.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fstream>
#include <string>

namespace {

nlohmann::json load_cases() {
    std::ifstream in(std::string(QV_FIXTURES) + "/period_end_cases.json");
    EXPECT_TRUE(in) << "period_end_cases.json not found";
    return nlohmann::json::parse(in, nullptr, false);
}

TEST(PeriodEndFixture, EndDateMatchesEveryCase) {
    const nlohmann::json doc = load_cases();
    ASSERT_FALSE(doc.is_discarded());
    const nlohmann::json& cases = doc.at("cases");
    ASSERT_GE(cases.size(), 10u);
    for (const auto& c : cases) {
        const auto start_text = c.at("start").get<std::string>();
        const auto n = c.at("n").get<std::int64_t>();
        const auto unit = c.at("unit").get<std::string>();
        const auto start = crm::Date::parse(start_text);
        ASSERT_TRUE(start) << start_text;
        EXPECT_EQ(crm::end_date(*start, n, unit != "day").to_string(),
                  c.at("end").get<std::string>())
            << start_text << " + " << n << ' ' << unit;
    }
}

}  // namespace
