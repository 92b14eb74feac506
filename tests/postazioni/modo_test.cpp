/*
 * Checks how the holder of the current mode behaves when modes are replaced, copied and released.
 * A mode is replaced through the object that cambio() returns and copied out with adesso(). The
 * first test uses a client whose destructor queries the holder from a second thread, which shows
 * both when the last owner lets go and whether the mode lock is free then. The other two cover the
 * pairing flag, which is refused rather than waited for, and changes, which wait for one another.
 */
#include "postazioni/modo.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <future>

#include "postazioni/cliente.hpp"

namespace {

using namespace postazioni;
using namespace std::chrono_literals;

// A client whose end reads the mode from another thread: if the previous mode were released
// while the mode lock is held, that read could not finish.
class EndReadsTheMode : public cliente::Cliente {
  public:
    explicit EndReadsTheMode(ModoApp& app, bool& read) : app_(app), read_(read) {}
    ~EndReadsTheMode() override {
        // Asked from a second thread, since this one may hold the lock; a blocked query runs out
        // the 5 s and leaves the flag false.
        auto f = std::async(std::launch::async, [this] { return app_.in_postazione(); });
        read_ = f.wait_for(5s) == std::future_status::ready;
    }
    std::expected<chiamata::Risposta, util::Errore> chiama(chiamata::Chiamata,
                                                           std::string* = nullptr) override {
        return chiamata::Risposta();
    }
    void ricevuta(std::string_view) override {}
    config::Principale principale() const override { return {}; }
    cliente::StatoCollegamento stato() const override { return {}; }
    std::expected<void, util::Errore> ping() override { return {}; }
    std::expected<void, std::string> scollega() override { return {}; }

  private:
    ModoApp& app_;
    bool& read_;
};

TEST(ModoApp, ModesAndCopies) {
    ModoApp app(Locale{});
    EXPECT_FALSE(app.in_postazione());
    {
        auto c = app.cambio();
        c.imposta(ConfigIlleggibile{"motivo"});
        EXPECT_EQ(std::get<ConfigIlleggibile>(c.modo()).motivo, "motivo");
    }
    EXPECT_TRUE(app.in_postazione());

    bool read = false;
    {
        auto c = app.cambio();
        c.imposta(Postazione{std::make_shared<EndReadsTheMode>(app, read)});
    }
    Modo copy = app.adesso();  // shares the client
    app.cambio().imposta(Locale{});
    EXPECT_FALSE(read);  // the copy still holds the client
    EXPECT_FALSE(app.in_postazione());
    copy = Locale{};
    EXPECT_TRUE(read);

    // The assignment inside the argument resets the flag and passes the same variable by
    // reference. No copy is kept, so the next change drops the last owner.
    app.cambio().imposta(Postazione{std::make_shared<EndReadsTheMode>(app, read = false)});
    app.cambio().imposta(Locale{});
    EXPECT_TRUE(read) << "the previous mode was released under the mode lock";
}

TEST(ModoApp, PairingFlagIsTriedNeverWaited) {
    ModoApp app(Locale{});
    {
        auto first = app.abbinamento();
        ASSERT_TRUE(first.has_value());
        EXPECT_FALSE(app.abbinamento().has_value());
        auto moved = std::move(*first);
        // Moving the guard must not free the flag: it stays taken until the block ends.
        EXPECT_FALSE(app.abbinamento().has_value());
    }
    EXPECT_TRUE(app.abbinamento().has_value());
}

TEST(ModoApp, ChangesAreSerialised) {
    ModoApp app(Locale{});
    auto held = app.cambio();
    auto other = std::async(std::launch::async, [&] {
        auto c = app.cambio();
        return std::holds_alternative<ConfigIlleggibile>(c.modo());
    });
    EXPECT_EQ(other.wait_for(50ms), std::future_status::timeout);
    // Set before held is released in the next block, so the waiting change must find this mode.
    held.imposta(ConfigIlleggibile{"x"});
    { auto release = std::move(held); }
    EXPECT_TRUE(other.get());
}

}  // namespace
