#pragma once
// Shared pieces of the command-layer tests: a temporary folder, an application handle with its
// managed state, a caller that runs invocations through the real table and workers, and a
// recording client of the main.

#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "commands/db.hpp"
#include "commands/ipc.hpp"
#include "commands/table.hpp"
#include "fixtures/temp_dir.hpp"
#include "postazioni/cliente.hpp"
#include "postazioni/modo.hpp"
#include "util/json_testo.hpp"

namespace qvtest {

namespace fs = std::filesystem;
using commands::Answer;
using commands::Json;

class App : public commands::AppHandle {
  public:
    // Events go to `on_emit` when a test sets it (before the first call), else nowhere.
    void emit(std::string_view event, const Json& payload) override {
        if (on_emit) on_emit(event, payload);
    }
    void restart() override {}
    commands::State& state() override { return state_; }
    const commands::Dispatcher* dispatcher() const override { return dispatcher_; }
    // The dispatcher that runs this application's commands (set by its owner).
    void usa(const commands::Dispatcher* d) { dispatcher_ = d; }

    std::function<void(std::string_view, const Json&)> on_emit;

  private:
    commands::State state_;
    const commands::Dispatcher* dispatcher_ = nullptr;
};

// The application's table with a database slot and a mode, called as the page calls it.
class Caller {
  public:
    Caller(commands::Db db, postazioni::Modo modo)
        : db_(std::make_shared<commands::Db>(std::move(db))),
          modo_(std::make_shared<postazioni::ModoApp>(std::move(modo))) {
        app_.state().manage(db_);
        app_.state().manage(modo_);
        app_.usa(&dispatcher_);
    }
    ~Caller() { workers_.shutdown(); }

    Answer call(std::string name, commands::Args args) {
        std::promise<Answer> p;
        auto f = p.get_future();
        dispatcher_.invoke(std::move(name), std::move(args),
                           [&p](Answer a) mutable { p.set_value(std::move(a)); });
        // The value as the page gets it (an answer may carry its JSON text).
        Answer a = f.get();
        a.value = util::json_testo::valore(std::move(a.value));
        return a;
    }
    // Starts a call; the future holds its answer.
    std::future<Answer> start(std::string name, commands::Args args) {
        auto p = std::make_shared<std::promise<Answer>>();
        auto f = p->get_future();
        dispatcher_.invoke(std::move(name), std::move(args),
                           [p](Answer a) mutable { p->set_value(std::move(a)); });
        return f;
    }

    // Starts a call whose answer is written as the bridges write it, in its reply.
    std::future<std::string> start_text(std::string name, commands::Args args) {
        auto p = std::make_shared<std::promise<std::string>>();
        auto f = p->get_future();
        dispatcher_.invoke(std::move(name), std::move(args),
                           [p](Answer a) mutable { p->set_value(a.envelope_text()); });
        return f;
    }

    commands::Db& db() { return *db_; }
    postazioni::ModoApp& modo() { return *modo_; }
    App& app() { return app_; }
    commands::Workers& workers() { return workers_; }
    const commands::Dispatcher& dispatcher() const { return dispatcher_; }

  private:
    std::shared_ptr<commands::Db> db_;
    std::shared_ptr<postazioni::ModoApp> modo_;
    App app_;
    commands::Table table_ = commands::ipc_table();
    commands::Workers workers_;
    commands::Dispatcher dispatcher_{table_, app_, workers_};
};

// A client of the main that records every call it is given (as its JSON text) and answers a
// fixed value.
class RecordingClient : public postazioni::cliente::Cliente {
  public:
    std::expected<postazioni::chiamata::Risposta, commands::CmdError> chiama(
        postazioni::chiamata::Chiamata c, std::string* ricevuta = nullptr) override {
        std::lock_guard lock(mutex_);
        calls_.push_back(c.scrivi());
        if (ricevuta) *ricevuta = ricevuta_;
        return postazioni::chiamata::Risposta("dal principale");
    }
    void ricevuta(std::string_view id) override {
        std::lock_guard lock(mutex_);
        ricevute_.emplace_back(id);
    }
    postazioni::config::Principale principale() const override { return principale_; }
    postazioni::cliente::StatoCollegamento stato() const override { return stato_; }
    std::expected<void, commands::CmdError> ping() override { return {}; }
    std::expected<void, std::string> scollega() override { return {}; }

    std::vector<std::string> calls() const {
        std::lock_guard lock(mutex_);
        return calls_;
    }
    // The receipts the page handed back.
    std::vector<std::string> ricevute() const {
        std::lock_guard lock(mutex_);
        return ricevute_;
    }

    postazioni::config::Principale principale_{"Reception", {"192.168.1.10"}, 8787, "AA", "BB"};
    postazioni::cliente::StatoCollegamento stato_;
    std::string ricevuta_;  // the receipt every call answers with

  private:
    mutable std::mutex mutex_;
    std::vector<std::string> calls_;
    std::vector<std::string> ricevute_;
};

inline Json parse(const char* text) {
    return Json::parse(text);
}

}  // namespace qvtest
