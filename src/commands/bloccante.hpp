#pragma once
// bloccante: the one way in which a command moves work that may wait on SQLite, files or the
// network onto the blocking pool. The command table sends the body of every pool command through
// it; the GTK thread and the small executor never run such work.

#include <exception>
#include <expected>
#include <memory>
#include <new>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "commands/cmd_error.hpp"
#include "util/threads.hpp"

namespace commands {

// "app/thread": the work did not come to its own end (it ended by an exception, or the pool did
// not take it because the program is closing).
inline CmdError errore_thread(std::string_view what) {
    return CmdError{"app/thread", fmt::format("il lavoro del comando si e' interrotto: {}", what)};
}

// "app/memoria" "memoria esaurita": memory ran out while the command ran, or its answer's text
// does not fit.
inline CmdError memoria_esaurita() {
    return CmdError{"app/memoria", "memoria esaurita"};
}

// Runs `work()` (-> std::expected<T, CmdError>) on `pool` and hands its result, unchanged, to
// `done`; memory that runs out in the work is memoria_esaurita(), any other
// exception out of it becomes errore_thread with its text. `done` runs exactly once: on the pool
// thread, or on the calling thread when the pool refuses the work. Work once started runs to its
// end even when nobody waits for `done` any more.
template <class Work, class Done>
void bloccante(util::ThreadPool& pool, Work work, Done done) {
    using Result = std::invoke_result_t<Work&>;
    struct Job {
        Work work;
        Done done;
    };
    auto job = std::make_shared<Job>(Job{std::move(work), std::move(done)});
    const bool queued = pool.submit([job] {
        Result r = [&]() -> Result {
            try {
                return job->work();
            } catch (const std::bad_alloc&) {
                // What the work held was freed while the failure unwound; the next call runs.
                return std::unexpected(memoria_esaurita());
            } catch (const std::exception& e) {
                return std::unexpected(errore_thread(e.what()));
            } catch (...) {
                return std::unexpected(errore_thread("eccezione sconosciuta"));
            }
        }();
        job->done(std::move(r));
    });
    if (!queued) job->done(Result(std::unexpected(errore_thread("il programma si sta chiudendo"))));
}

}  // namespace commands
