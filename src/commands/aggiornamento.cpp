/*
 * Connects the page's update commands to the updater. Check and install are handed the same
 * InAttesa from managed state and take their settings from impostazioni(); a failure of either
 * goes back as the command's error.
 */
#include "commands/aggiornamento.hpp"

#include "aggiornamenti/aggiornamenti.hpp"

namespace commands {

namespace {

// Returns a copy of the managed settings, or a default-constructed value when none are managed.
aggiornamenti::Impostazioni impostazioni(AppHandle& app) {
    if (auto* i = app.state().find<aggiornamenti::Impostazioni>()) return *i;
    return {};
}

}  // namespace

void aggiungi_aggiornamenti(Table& t) {
    t.add("aggiornamento_controlla", Runs::pool,
          [](AppHandle& app) -> std::expected<Json, CmdError> {
              auto r = aggiornamenti::controlla(app.state().get<aggiornamenti::InAttesa>(),
                                                impostazioni(app));
              if (!r) return std::unexpected(std::move(r.error()));
              // The outer result is known to be good here; the inner one may still be empty, and
              // the page then gets null.
              return *r ? Json(**r) : Json(nullptr);
          });
    t.add("aggiornamento_installa", Runs::pool,
          [](AppHandle& app) -> std::expected<void, CmdError> {
              auto emetti = [&app](const aggiornamenti::Progresso& p) {
                  try {
                      app.emit(aggiornamenti::EVENTO_PROGRESSO, Json(p));
                  } catch (...) {
                      // A lost progress event does not stop the install.
                  }
              };
              auto r = aggiornamenti::installa(app.state().get<aggiornamenti::InAttesa>(), emetti,
                                               impostazioni(app));
              // Returning here on failure keeps restart() from running.
              if (!r) return std::unexpected(std::move(r.error()));
              // The shell ends the loop (the exit hook runs), then starts the installed program
              // file.
              app.restart();
              return {};
          });
}

}  // namespace commands
