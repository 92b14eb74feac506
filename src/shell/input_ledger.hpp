#pragma once
// What the page owes the shell of one kind of input event (key presses, or pointer presses): the
// events the shell has handed to the web view that the page has not yet said it took. The web
// view hands key and pointer events to the page on queues of their own, so an event of one kind
// waits in the shell while events of the other kind are owed (input_order.cpp).
//
// The page's word is a running count, so a word that arrives late or twice changes nothing.
//
// An event the web view keeps from the page (handed, never taken: a key an input method keeps, a
// press while the view shows a dialog of its own) must not hold the events behind it for ever,
// and a page that is only slow (its thread busy, its process stopped) must never lose its place
// to them. No clock tells the two apart; the page's answers do. The web view sends the page the
// next event of a queue once the page has taken the one before, so every round trip of a probe
// that the page answers, sent once the owed event and the events ahead of it in its queue were
// handed, carries that queue at least one event further (the page takes what was sent to it
// before the probe, before it answers the probe). The events ahead of an owed one are the ones
// the page does not count that were handed between it and the counted event before it (key
// releases ahead of a key press; pointer releases and motion ahead of a pointer press): once the
// page has answered more such round trips than that, with nothing new taken, the owed event never
// reached its queue and counts as lost. A page that does not answer keeps everything it owes.
//
// An event that reaches the page without passing the shell's count, or one counted as lost that
// the page takes after all, never leaves the page owing less than nothing.

#include <cstdint>
#include <deque>

namespace shell {

class InputLedger {
  public:
    // Round trips beyond the events ahead before an owed event counts as lost: an input method
    // may take a key and give it back a moment later.
    static constexpr std::uint32_t kSpareRounds = 1;

    // An event of this kind's queue that the page does not count went to the view: it goes to the
    // page ahead of the next counted event.
    void passed() { ++ahead_; }
    // One counted event handed to the web view.
    void handed() {
        ++handed_;
        owed_.push_back(ahead_);
        ahead_ = 0;
    }
    // The page has taken `count` events of this kind since its load; true when that is news.
    bool taken(std::uint64_t count) {
        if (count <= taken_) return false;
        std::uint64_t more = count - taken_;
        taken_ = count;
        quiet_ = 0;
        for (; more > 0 && !owed_.empty(); --more) owed_.pop_front();
        return true;
    }
    // Events handed and not yet taken.
    bool owed() const { return !owed_.empty(); }
    // The page answered a probe sent after it had been handed all it owes, and said nothing new
    // meanwhile: true when that makes the first event owed count as lost.
    bool quiet_round() {
        if (owed_.empty()) {
            quiet_ = 0;
            return false;
        }
        if (++quiet_ <= owed_.front() + kSpareRounds) return false;
        owed_.pop_front();
        quiet_ = 0;
        return true;
    }
    // A new page: nothing handed, nothing taken.
    void reset() { *this = InputLedger(); }
    // Events handed since the page's load (for tests).
    std::uint64_t handed_count() const { return handed_; }
    // Events handed that the page has not said it took, those counted as lost included (for
    // tests).
    std::int64_t untold() const {
        return static_cast<std::int64_t>(handed_) - static_cast<std::int64_t>(taken_);
    }

  private:
    std::uint64_t handed_ = 0;
    std::uint64_t taken_ = 0;
    std::uint32_t ahead_ = 0;  // uncounted events since the last counted one
    std::uint32_t quiet_ = 0;  // round trips without news while owed
    // For each owed event, the uncounted events handed just ahead of it.
    std::deque<std::uint32_t> owed_;
};

}  // namespace shell
