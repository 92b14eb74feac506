// Process start-up and shutdown of quorvi Bravon.
//
// Order: WebKit compositing default, data directory, the data folder held for this process (one
// program per folder), application-handle slot, mode of this
// computer, database path, shell builder (state, command table, setup hook), configuration and
// asset table on a thread with an 8 MiB stack, the window, the event loop, the exit hook.

#include <fmt/format.h>
#include <pthread.h>
#include <sys/stat.h>

#include <cstring>
#include <exception>
#include <filesystem>
#include <memory>
#include <optional>

#include "aggiornamenti/aggiornamenti.hpp"
#include "assets/embedded.hpp"
#include "commands/backup.hpp"
#include "commands/db.hpp"
#include "commands/ingressi.hpp"
#include "commands/ipc.hpp"
#include "commands/postazione.hpp"
#include "platform/istanza.hpp"
#include "platform/platform.hpp"
#include "postazioni/modo.hpp"
#include "shell/shell.hpp"
#include "util/memoria.hpp"

#ifdef QV_WINDOW_TEST
#include "main/window_test_commands.hpp"
#include "main/window_test_data.hpp"
#endif

namespace {

constexpr int kStartFailure = 101;
constexpr std::size_t kConfigStack = 8 * 1024 * 1024;

// The generated configuration with the embedded asset table, made on a thread of its own with an
// 8 MiB stack. Ends the process with status 101 when that fails.
assets::ShellConfig make_config() {
    struct Job {
        std::optional<assets::ShellConfig> config;
        std::string failure;
    } job;
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstacksize(&attr, kConfigStack);
    pthread_t thread;
    int rc = pthread_create(
        &thread, &attr,
        [](void* p) -> void* {
            auto* j = static_cast<Job*>(p);
            try {
                j->config.emplace(assets::generated_shell_config());
            } catch (const std::exception& e) {
                j->failure = e.what();
            } catch (...) {
                j->failure = "eccezione sconosciuta";
            }
            return nullptr;
        },
        &job);
    pthread_attr_destroy(&attr);
    if (rc != 0) {
        fmt::print(stderr,
                   "impossibile avviare il thread della configurazione (stack di 8 MiB): {}\n",
                   std::strerror(rc));
        std::exit(kStartFailure);
    }
    pthread_join(thread, nullptr);
    if (!job.config) {
        fmt::print(stderr, "la configurazione generata non si e' potuta creare: {}\n", job.failure);
        std::exit(kStartFailure);
    }
    return std::move(*job.config);
}

// The theme preference the page stored ("meta" document "theme"), read before the window exists so
// that its first frame has the page's background; "dark", the page's default, when there is none.
// Read on a read-only connection of its own, before the store is opened (and perhaps migrated):
// the window must not wait for that. A file not there yet, or one the reader cannot read, has none.
std::string stored_theme(const std::optional<std::filesystem::path>& file) {
    std::error_code ec;
    if (!file || !std::filesystem::exists(*file, ec)) return "dark";
    auto reader = store::Store::open_reader(*file);
    if (!reader) return "dark";
    auto doc = reader->get("meta", store::Key("theme"));
    if (!doc || !*doc || !(*doc)->is_object()) return "dark";
    auto value = (*doc)->find("value");
    return value != (*doc)->end() && value->is_string() ? value->get<std::string>() : "dark";
}

}  // namespace

int main(int, char** argv) {
#ifdef QV_WINDOW_TEST
    window_test::process_started();
#endif
    // Before any thread exists: the heap arenas the core keeps between bursts of data calls.
    commands::regola_memoria(commands::ARENE_MAX);
    // Files this process and the web view's processes (started from it) create are readable by
    // their owner only, as the database is: the backups, exports, images and printouts saved for
    // the person carry members' data and check-in codes, in a home folder that every account of
    // the computer may be able to read.
    ::umask(077);

    // 1. Before anything of the web view is loaded.
    platform::default_webkit_compositing();

    // The program file, resolved while it is still the running one: an update renames a new
    // file over it, and the restart starts that path.
    const std::string programma = aggiornamenti::destinazione().value_or("/proc/self/exe");

    // 2. Where the data of this computer lives.
    auto data_dir = platform::data_dir();

    // One program per data folder, whatever the mode: held before the database is opened (and
    // before a secondary workstation writes its files there). A second start brings the running
    // window forward and ends; where the running one does not answer, it says so and ends. A
    // folder that cannot be held (its lock file unusable, a file system without locks) is not
    // served: the start says why and what to do, and ends.
    std::unique_ptr<platform::Istanza> istanza;
    if (data_dir) {
        auto presa = platform::prendi_istanza(*data_dir);
        if (presa.avvio == platform::Avvio::presentata) return 0;
        if (presa.avvio == platform::Avvio::in_uso || presa.avvio == platform::Avvio::negata) {
            const bool negata = presa.avvio == platform::Avvio::negata;
            const std::string testo =
                negata ? presa.motivo : platform::gia_in_esecuzione(*data_dir);
            fmt::print(stderr, "{}\n", testo);
            shell::avvisa(testo, negata ? shell::Avviso::errore : shell::Avviso::informa);
            return 1;
        }
        if (!presa.avviso.empty()) fmt::print(stderr, "{}\n", presa.avviso);
        istanza = std::move(presa.istanza);
    }

    // 3. The application handle for background emitters, filled by the setup hook.
    auto slot = std::make_shared<commands::AppSlot>();

    // 4-6. Mode of this computer, from postazione.json in the data directory, then the database
    //      slot; in local mode the file is opened (copied and migrated after an update) on a
    //      thread of its own, started below, so that the window shows at once and the page tells
    //      how far the opening has come (commands/avvio.hpp). Every data call waits for it.
    auto [modo, db] = commands::avvio_dati(data_dir, platform::db_path(), slot, true);
    const std::optional<std::filesystem::path> db_file =
        db->apertura().in_corso ? db->percorso() : std::nullopt;

    // 7-10. The shell: managed state (database slot, pending update, entrance-server state, mode,
    //       in this order, as their modules arrive), the IPC command table, the setup hook.
    commands::Table table = commands::ipc_table();
#ifdef QV_WINDOW_TEST
    window_test::add_commands(table);
    window_test::add_data_commands(table);
#endif
    shell::Builder builder;
    builder.theme(stored_theme(db_file));
    // The backup files of this run; what an earlier run left of them goes now.
    builder.manage(commands::nuovi_depositi(*db));
#ifdef QV_WINDOW_TEST
    db->apri_in_sottofondo(window_test::opening_progress());
#else
    db->apri_in_sottofondo();
#endif
    builder.manage(std::move(db));
    builder.manage(std::make_shared<aggiornamenti::InAttesa>());
    builder.manage(
        std::make_shared<ingressi::accensione::Stato>(commands::dipendenze_ingressi(slot)));
    builder.manage(std::make_shared<postazioni::ModoApp>(std::move(modo)));
    builder.invoke_handler(std::move(table)).setup([slot](shell::App& app) {
        slot->set(&app);
        // In local mode the entrance server's start-up runs from here, on a thread of its own.
        if (postazioni::locale(app.state().get<postazioni::ModoApp>().adesso()))
            commands::ingressi_all_avvio(app);
    });

    // 11. Configuration and asset table.
    assets::ShellConfig config = make_config();

    // 12. The main window and its web view.
    auto app = builder.build(std::move(config));
    if (!app) {
        fmt::print(stderr, "errore nell'avvio di quorvi Bravon: {}\n", app.error());
        return kStartFailure;
    }

    // A second start on the folder brings this window forward from now on.
    if (istanza) istanza->ascolta([a = app->get()] { a->present(); });

    // 13. The event loop; the exit event stops the entrance server (once it exists) before the
    //     shell goes.
    (*app)->run([](shell::App& a, shell::RunEvent e) {
        if (e == shell::RunEvent::exit) commands::ingressi_alla_chiusura(a);
    });

    bool again = (*app)->restart_requested();
    if (istanza) istanza->ascolta({});  // the window goes: nothing more to bring forward
    app->reset();
    if (again) {
        // The new image takes the folder over from this one (the same process).
        if (istanza) istanza->consegna();
        std::string failure = shell::exec_self(programma, argv);
        fmt::print(stderr, "riavvio di quorvi Bravon non riuscito: {}\n", failure);
        return 1;
    }
    return 0;
}
