#pragma once
// The argument record that each `crm` sub-command with a row reads, described field by field from
// the record's own field table: its JSON key, its presence rule and the kind of value it takes.
// Test tools build their tables of arguments from it (the malformed-argument sweep of the test
// bridge); a unit test holds it to the rows of the dispatcher.

#include <string_view>
#include <vector>

#include "crm/json_read.hpp"

namespace crm::dispatch {

struct ArgField {
    std::string_view key;
    json_read::Presence presence;
    // "i64", "a string", "a boolean", "any", "a sequence" or "a record" (an object of its own
    // reading rules, e.g. an input object).
    std::string_view kind;
};

struct ArgRecord {
    std::string_view cmd;
    std::string_view record;  // the record's json_name; empty for a row that reads no record
    std::vector<ArgField> fields;
};

// Every sub-command that has a row, in the dispatcher's order.
const std::vector<ArgRecord>& argument_records();

}  // namespace crm::dispatch
