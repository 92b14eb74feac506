#include "shell/input_ledger.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// One step on a ledger: 'h' a counted event handed to the view, 'p' an uncounted event of the
// same queue handed, 't' the page's word with its count, 'q' a probe the page answered with
// nothing new said, 'r' a new page; then whether the page owes.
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
            case 'p':
                ledger.passed();
                break;
            case 't':
                ledger.taken(s.count);
                break;
            case 'q':
                ledger.quiet_round();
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
    // Nothing but the page's answers ends a debt: a page that answers no probe keeps owing, and
    // answers while nothing is owed change nothing.
    run("a page that does not answer",
        {{'q', 0, false}, {'h', 0, true}, {'h', 0, true}, {'t', 1, true}, {'t', 2, false}});
}

TEST(InputLedgerTest, AnEventCountsAsLostOnlyOnceTheAnsweringPageHadRoomToTakeIt) {
    // Kept by the view, nothing ahead of it: lost at the second quiet answer (one spare for an
    // input method that gives a key back), and only the events after it are owed from then on.
    run("one kept", {{'h', 0, true},
                     {'h', 0, true},
                     {'t', 1, true},
                     {'q', 0, true},
                     {'q', 0, false},
                     {'h', 0, true},
                     {'t', 2, false}});
    // Two releases handed ahead of the press: each may take a round trip of its own.
    run("events ahead", {{'p', 0, false},
                         {'p', 0, false},
                         {'h', 0, true},
                         {'q', 0, true},
                         {'q', 0, true},
                         {'q', 0, true},
                         {'q', 0, false}});
    // News starts the count again, for the next owed event and the events ahead of it alone.
    run("news between", {{'p', 0, false},
                         {'h', 0, true},
                         {'h', 0, true},
                         {'q', 0, true},
                         {'q', 0, true},
                         {'t', 1, true},
                         {'q', 0, true},
                         {'q', 0, false}});
}

TEST(InputLedgerTest, CountsMeetAgainAfterAnEventTakenLateOrTakenUncounted) {
    // Counted as lost, then taken after all: once the page has caught up the counts are exact.
    run("lost, then taken", {{'h', 0, true},
                             {'h', 0, true},
                             {'q', 0, true},
                             {'q', 0, true},
                             {'q', 0, true},
                             {'q', 0, false},
                             {'t', 1, false},
                             {'t', 2, false},
                             {'h', 0, true},
                             {'t', 3, false}});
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
