// Reading the argument records of the crm sub-commands: kinds, presence, object and array forms,
// key order and the reader's messages.

#include <gtest/gtest.h>

#include <string>

#include "crm/args.hpp"
#include "crm/dispatch.hpp"

namespace {

using crm::dispatch::Json;
using namespace crm::dispatch;
namespace jr = crm::json_read;

// An input object read by the table reader, standing for the modules' input types.
struct Probe {
    std::string name;
    // Appears in refusals: a null where a Probe belongs gives "expected struct Probe".
    static constexpr std::string_view json_name = "Probe";
    // The only field is required, so an empty object is refused with "missing field `name`", also
    // when it is one element of a list of rows.
    static constexpr auto json_fields() { return std::tuple{jr::required("name", &Probe::name)}; }
};

// An input object with a reader of its own.
struct Picky {
    int seen = 0;
};

}  // namespace

// The specialization has to stand outside the unnamed namespace, since that does not enclose
// crm::json_read, and before the first use of Input<Picky>, which would otherwise instantiate the
// general reader.
template <>
struct crm::json_read::Reader<Picky> {
    static Read<Picky> read(Json&& v) {
        // found(v) puts the value's kind and text into the message, so 3 gives "picky refuses
        // integer `3`". The case table expects exactly that text from Input<Picky>, so the
        // enclosing record must pass a field reader's message on unchanged.
        if (!v.is_string()) return std::unexpected(std::string("picky refuses ") + found(v));
        return Picky{1};
    }
};

namespace {

// Being a template on the record type, each instance is a plain function with the same signature,
// which lets one table hold cases for many different records.
template <class R>
std::string error_of(const char* text) {
    auto r = jr::read<R>(Json::parse(text));
    // A successful read gives a text that no case expects, so a record that is accepted by mistake
    // shows up as a mismatch.
    return r ? std::string("<ok>") : r.error();
}

struct Case {
    const char* record;
    // The instance of error_of for the record under test. The record name beside it is used only
    // in the failure output, so the two have to be kept in step by hand.
    std::string (*read)(const char*);
    const char* args;
    const char* message;
};

TEST(ArgsTest, ReadingFailuresAndTheirMessages) {
    // The rows also fix the order of checks in the array form: "[1,2]" reads its one element and
    // then fails on the length, while ["x",2] fails on the element first. At the edges of the
    // range, 9223372036854775808 is one above the i64 maximum and is still reported as an integer,
    // but -9223372036854775809, one below the minimum, no longer fits an integer when parsed and
    // is reported as a floating point value.
    const Case cases[] = {
        {"IdToday", error_of<IdToday>, R"({"id":5})", "missing field `today`"},
        {"IdToday", error_of<IdToday>, R"({"id":5,"today":null})",
         "invalid type: unit value, expected a string"},
        {"Id", error_of<Id>, R"({"id":"5"})", R"(invalid type: string "5", expected i64)"},
        {"Id", error_of<Id>, R"({"id":5.0})", "invalid type: floating point `5.0`, expected i64"},
        {"Id", error_of<Id>, R"({"id":9223372036854775808})",
         "invalid value: integer `9223372036854775808`, expected i64"},
        {"Id", error_of<Id>, R"({"id":true})", "invalid type: boolean `true`, expected i64"},
        {"Id", error_of<Id>, R"({"id":[1]})", "invalid type: sequence, expected i64"},
        {"Id", error_of<Id>, R"({"Id":1})", "missing field `id`"},
        {"Id", error_of<Id>, "null", "invalid type: unit value, expected struct Id"},
        {"Id", error_of<Id>, R"("x")", R"(invalid type: string "x", expected struct Id)"},
        {"Id", error_of<Id>, "[1,2]", "invalid length 2, expected fewer elements in array"},
        {"Id", error_of<Id>, R"(["x",2])", R"(invalid type: string "x", expected i64)"},
        {"Link", error_of<Link>, "[3]", "invalid length 1, expected struct Link with 2 elements"},
        {"AthleteKey", error_of<AthleteKey>, "[]",
         "invalid length 0, expected struct AthleteKey with 1 element"},
        // The key that sorts first is reported, whatever the order in the text.
        {"IdToday", error_of<IdToday>, R"({"today":5,"id":"x"})",
         R"(invalid type: string "x", expected i64)"},
        // Of several missing keys, the first in field order.
        {"LessonArg", error_of<LessonArg>, "{}", "missing field `seriesId`"},
        {"MonthRange", error_of<MonthRange>, R"({"today":"2025-01-01"})", "missing field `from`"},
        // A wrong value is reported before a missing key.
        {"Window", error_of<Window>, R"({"days":"7"})",
         R"(invalid type: string "7", expected i64)"},
        // Default is not nullable.
        {"Search", error_of<Search>, R"({"today":"2025-01-01","text":null})",
         "invalid type: unit value, expected a string"},
        {"Suspend", error_of<Suspend>, R"({"id":1,"fromDate":"x","reason":null,"today":"t"})",
         "invalid type: unit value, expected a string"},
        {"ListArg", error_of<ListArg>, R"({"includeArchived":1})",
         "invalid type: integer `1`, expected a boolean"},
        {"ListArg", error_of<ListArg>, "[null]", "invalid type: unit value, expected a boolean"},
        // Nullable in array form: too short when absent.
        {"VisitArg", error_of<VisitArg>, R"([null,null,"1234","reception"])",
         "invalid length 4, expected struct VisitArg with 5 elements"},
        {"Import", error_of<Import>, "{}", "missing field `data`"},
        // A PIN of the wrong kind is named by its kind alone, never by its digits.
        {"MemberPin", error_of<MemberPin>, R"({"memberId":1,"pin":123456})",
         "invalid type: integer, expected a string"},
        {"MemberPin", error_of<MemberPin>, R"([1,12.5])",
         "invalid type: floating point, expected a string"},
        {"VisitArg", error_of<VisitArg>, R"({"pin":true,"source":"tablet","at":"x"})",
         "invalid type: boolean, expected a string"},
        {"MemberPin", error_of<MemberPin>, R"({"memberId":1,"pin":null})",
         "invalid type: unit value, expected a string"},
        // Input objects are read by their own readers.
        {"ImpactArg", error_of<ImpactArg<Probe>>, R"({"id":1,"input":null})",
         "missing field `action`"},
        {"SeriesUpdate", error_of<SeriesUpdate<Probe>>, R"({"id":1,"input":null})",
         "invalid type: unit value, expected struct Probe"},
        {"Input", error_of<Input<Probe>>, R"({"input":{"name":7}})",
         "invalid type: integer `7`, expected a string"},
        {"Input", error_of<Input<Picky>>, R"({"input":3})", "picky refuses integer `3`"},
        {"IdInput", error_of<IdInput<Probe>>, "[1]",
         "invalid length 1, expected struct IdInput with 2 elements"},
        {"ImportRows", error_of<ImportRows<Probe>>, R"({"rows":{}})",
         "invalid type: map, expected a sequence"},
        {"ImportRows", error_of<ImportRows<Probe>>, R"({"rows":[{"name":"a"},{}]})",
         "missing field `name`"},
        {"Id", error_of<Id>, R"({"id":-9223372036854775809})",
         "invalid type: floating point `-9.223372036854776e+18`, expected i64"},
    };
    // EXPECT rather than ASSERT, so one wrong message does not hide the rows after it.
    for (const auto& c : cases) EXPECT_EQ(c.read(c.args), c.message) << c.record << " " << c.args;
}

// The limit is tested from both sides: 100 characters of two bytes each take 200 bytes, and a text
// of 200 one-byte letters is still quoted without an ellipsis.
TEST(ArgsTest, ALongRefusedTextIsQuotedCut) {
    // 50,000 two-byte characters where a number belongs: the message quotes the first 100 whole
    // characters and an ellipsis, never the whole text.
    std::string long_text;
    for (int i = 0; i < 50'000; ++i) long_text += "\u00e8";
    // A braced list of pairs that start with a string becomes an object, here with the single key
    // id.
    Json args{{"id", long_text}};
    auto r = jr::read<Id>(std::move(args));
    ASSERT_FALSE(r.has_value());
    std::string expected = "invalid type: string \"";
    for (int i = 0; i < 100; ++i) expected += "\u00e8";
    // The ellipsis stands inside the closing quote.
    expected += "\u2026\", expected i64";
    EXPECT_EQ(r.error(), expected);
    // A text of the quoted length itself is whole.
    const std::string exact(200, 'a');
    // The dumped string is a temporary that lives until the end of the whole expression, so the
    // pointer from c_str() stays valid while error_of parses it.
    EXPECT_EQ(error_of<Id>(Json{{"id", exact}}.dump().c_str()),
              "invalid type: string \"" + exact + "\", expected i64");
}

// The accepting side of the rules in the case table: what a field holds when its key is missing,
// null, or beyond the end of a short array.
TEST(ArgsTest, PresenceRulesGiveTheirValues) {
    auto search = jr::read<Search>(Json::parse(R"({"today":"2025-01-01"})"));
    ASSERT_TRUE(search);
    EXPECT_EQ(search->text, "");
    EXPECT_FALSE(search->include_archived);
    EXPECT_EQ(search->today, "2025-01-01");

    // With no required field, an empty object and an empty array are both complete inputs.
    for (const char* text : {"{}", "[]"}) {
        auto list = jr::read<ListArg>(Json::parse(text));
        ASSERT_TRUE(list) << text;
        EXPECT_FALSE(list->include_archived);
        EXPECT_FALSE(list->today);
    }
    // For this optional field a missing key, a null and an array that ends early all mean no
    // value.
    for (const char* text : {R"({"id":5})", R"({"id":5,"today":null})", "[5]"}) {
        auto r = jr::read<IdMaybeToday>(Json::parse(text));
        ASSERT_TRUE(r) << text;
        EXPECT_EQ(r->id, 5);
        EXPECT_FALSE(r->today);
    }
    // Unlike the optional field above, athleteKey may be missing from an object but not from an
    // array: "[3,null]" is read, while "[3]" is refused in the case table for having 1 element
    // instead of 2.
    for (const char* text : {R"({"id":3})", R"({"id":3,"athleteKey":null})", "[3,null]"}) {
        auto r = jr::read<Link>(Json::parse(text));
        ASSERT_TRUE(r) << text;
        EXPECT_FALSE(r->athlete_key);
    }
    auto visits = jr::read<VisitsOfArg>(Json::parse(R"({"memberId":7})"));
    ASSERT_TRUE(visits);
    EXPECT_FALSE(visits->limit);

    // Unlisted keys are skipped whatever they hold; big integers at the edges of the range.
    auto id = jr::read<Id>(Json::parse(R"({"extra":[1,{"x":null}],"id":7,"zz":1e300})"));
    ASSERT_TRUE(id);
    EXPECT_EQ(id->id, 7);
    // Both ends of the i64 range are accepted; the case table refuses the values one step beyond
    // them.
    EXPECT_EQ(jr::read<Id>(Json::parse("[-9223372036854775808]"))->id, INT64_MIN);
    EXPECT_EQ(jr::read<Id>(Json::parse("[9223372036854775807]"))->id, INT64_MAX);

    // Texts as sent, untrimmed; the array form with trailing default and optional fields absent.
    auto booking = jr::read<BookingArg>(Json::parse(R"([4," 2025-01-01",9,true,"T"])"));
    ASSERT_TRUE(booking);
    // The leading space survives, so reading a record neither trims nor checks a date; code that
    // needs a real date has to do that itself.
    EXPECT_EQ(booking->occurrence_date, " 2025-01-01");
    EXPECT_TRUE(booking->force);
    // Two elements are enough here, because the fields after them are optional and stay empty.
    auto del = jr::read<SeriesDelete>(Json::parse(R"([4,"all"])"));
    ASSERT_TRUE(del);
    EXPECT_FALSE(del->occurrence_date);
    EXPECT_FALSE(del->today);

    // A null input is taken as absent here, whereas SeriesUpdate refuses the same null because its
    // input has to be a Probe.
    auto impact = jr::read<ImpactArg<Probe>>(
        Json::parse(R"({"id":1,"action":"delete","input":null,"scope":"one","today":"t"})"));
    ASSERT_TRUE(impact);
    EXPECT_FALSE(impact->input);
    // The outer record is in array form while the Probe inside it is an object, so the form is
    // chosen separately at each level.
    auto conflicts = jr::read<ConflictsArg<Probe>>(Json::parse(R"([{"name":"yoga"},null,"t"])"));
    ASSERT_TRUE(conflicts);
    EXPECT_EQ(conflicts->input.name, "yoga");
    EXPECT_FALSE(conflicts->exclude_series_id);

    auto rows = jr::read<ImportRows<Probe>>(Json::parse(R"({"rows":[{"name":"a"},{"name":"b"}]})"));
    ASSERT_TRUE(rows);
    // ASSERT stops the test before rows[1] is indexed in a list that is too short.
    ASSERT_EQ(rows->rows.size(), 2u);
    EXPECT_EQ(rows->rows[1].name, "b");

    // A null counts as data that was given, so it is kept as a JSON null; only an object without
    // the key is refused, with "missing field `data`".
    auto import = jr::read<Import>(Json::parse(R"({"data":null})"));
    ASSERT_TRUE(import);
    EXPECT_TRUE(import->data.is_null());
}

// args turns the reader's plain text into an error with a code and puts a fixed prefix before the
// text, which itself stays unchanged.
TEST(ArgsTest, ArgsWrapsTheReaderMessage) {
    auto r = args<Id>(Json::object());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code, "crm/invalid-input");
    EXPECT_EQ(r.error().message, "argomenti non validi: missing field `id`");
    // The optional text is given and the required today is not, so the message has to name today.
    auto s = args<Search>(Json::parse(R"({"text":"x"})"));
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().message, "argomenti non validi: missing field `today`");
}

}  // namespace
