#pragma once
// What the page owes the shell of one kind of input event (key presses, or pointer presses): how
// many the shell has handed to the web view, against how many the page says it has taken since
// it was loaded. The web view hands key and pointer events to the page on queues of their own, so
// an event of one kind waits in the shell while events of the other kind are owed
// (input_order.cpp).
//
// The page's word is a running count, so a word that arrives late or twice changes nothing. Two
// things can set the counts apart for good, and neither may hold events for ever:
// - an event the web view keeps from the page (handed, never taken): when the page has said
//   nothing new for as long as the wait's cap, give_up() counts what is owed as lost;
// - an event that reaches the page without passing the shell's count, or one given up on that the
//   page takes after all: taken() never lets the page be owed less than nothing, and moves what
//   counts as lost back by as much.

#include <cstdint>

namespace shell {

class InputLedger {
  public:
    // One event handed to the web view.
    void handed() { ++handed_; }
    // The page has taken `count` events of this kind since its load; true when that is news.
    bool taken(std::uint64_t count) {
        if (count <= taken_) return false;
        taken_ = count;
        if (owing() < 0) lost_ = static_cast<std::int64_t>(handed_ - taken_);
        return true;
    }
    // Events handed and not yet taken.
    bool owed() const { return owing() > 0; }
    // What is owed now will not come.
    void give_up() { lost_ = static_cast<std::int64_t>(handed_ - taken_); }
    // A new page: nothing handed, nothing taken.
    void reset() { *this = InputLedger(); }
    // Events handed since the page's load (for tests).
    std::uint64_t handed_count() const { return handed_; }
    // Events handed that the page has not said it took, those given up on included (for tests).
    std::int64_t untold() const {
        return static_cast<std::int64_t>(handed_) - static_cast<std::int64_t>(taken_);
    }

  private:
    std::int64_t owing() const {
        return static_cast<std::int64_t>(handed_) - lost_ - static_cast<std::int64_t>(taken_);
    }
    std::uint64_t handed_ = 0;
    std::uint64_t taken_ = 0;
    std::int64_t lost_ = 0;
};

}  // namespace shell
