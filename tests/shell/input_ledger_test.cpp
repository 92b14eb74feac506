#include "shell/input_ledger.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// One step on a ledger: 'h' an event handed to the view, 't' the page's word with its count, 'g'
// the wait's cap reached, 'r' a new page; then whether the page owes.
struct Step {
    char op;
    std::uint64_t count;
    bool owed;
};

void run(const std::string& name, const std::vector<Step>& steps) {
    shell::InputLedger ledger;
    for (std::size_t i = 0; i < steps.size(); ++i) {
        const Step& s = steps[i];
        switch (s.op) {
            case 'h':
                ledger.handed();
                break;
            case 't':
                ledger.taken(s.count);
                break;
            case 'g':
                ledger.give_up();
                break;
            case 'r':
                ledger.reset();
                break;
        }
        EXPECT_EQ(ledger.owed(), s.owed) << name << ", step " << i;
    }
}

TEST(InputLedgerTest, OwesWhatWasHandedUntilThePageHasTakenIt) {
    run("in order", {{'h', 0, true}, {'h', 0, true}, {'t', 1, true}, {'t', 2, false}});
    // Words come late or twice: a count no higher than the last changes nothing.
    run("late words", {{'h', 0, true},
                       {'h', 0, true},
                       {'t', 2, false},
                       {'t', 1, false},
                       {'h', 0, true},
                       {'t', 2, true},
                       {'t', 3, false}});
    run("a new page", {{'h', 0, true},
                       {'h', 0, true},
                       {'t', 1, true},
                       {'r', 0, false},
                       {'h', 0, true},
                       {'t', 1, false}});
}

TEST(InputLedgerTest, CountsMeetAgainAfterAnEventNeverTakenOrOneTakenUncounted) {
    // An event the view keeps from the page: owed until the cap, and only the events after it
    // are owed from then on.
    run("one kept", {{'h', 0, true},
                     {'h', 0, true},
                     {'t', 1, true},
                     {'g', 0, false},
                     {'h', 0, true},
                     {'t', 2, false},
                     {'h', 0, true},
                     {'t', 3, false}});
    // Given up on while the page was only slow: its late words move the loss back, and once the
    // page has caught up the counts are exact again.
    run("slow, not lost", {{'h', 0, true},
                           {'h', 0, true},
                           {'h', 0, true},
                           {'g', 0, false},
                           {'t', 1, false},
                           {'t', 3, false},
                           {'h', 0, true},
                           {'t', 4, false}});
    // An event that reaches the page without passing the shell's count: the page's count stays
    // one ahead, and every event handed after it is still owed until taken.
    run("one uncounted", {{'t', 1, false},
                          {'h', 0, true},
                          {'t', 2, false},
                          {'h', 0, true},
                          {'h', 0, true},
                          {'t', 3, true},
                          {'t', 4, false}});
}

}  // namespace
