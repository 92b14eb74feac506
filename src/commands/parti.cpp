/*
 * Lets a call and its answer travel as several short texts. Pieces sent to the first command are
 * appended to an entry under an id; the last piece takes the text out and runs the call in it. An
 * answer longer than one part is then stored under an id and fetched part by part with the second
 * command. Calls and answers share one mutex-guarded list, kept in order of last use, which drops
 * entries that are too old or too many.
 */
#include "commands/parti.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "util/crypto.hpp"
#include "util/json_libera.hpp"
#include "util/utf8.hpp"

namespace commands {

namespace {

constexpr std::string_view CHIAMATA = "chiamata_parte";
constexpr std::string_view RISPOSTA = "risposta_parte";

// The call in a message text sent in parts, or the answer that refuses it: a text that is no JSON
// object naming a command, or whose arguments' tree passes the command layer's bound, as a page's
// message is refused; a call of one of the two commands of parts, which runs nothing.
std::expected<std::pair<std::string, Args>, Answer> chiamata_di(std::string_view testo) {
    auto msg = leggi_messaggio(testo);
    if (!msg && msg.error().tipo != util::json_limitato::Rifiuto::Tipo::sintassi)
        return std::unexpected(Answer::reject(errore_messaggio(msg.error())));
    if (!msg || !msg->is_object())
        return std::unexpected(Answer::reject(Json(
            fmt::format("richiesta non valida: il testo mandato in parti non e' una chiamata{}",
                        msg ? "" : fmt::format(" ({})", msg.error().messaggio)))));
    util::json_libera::Libera<Args> resto(*msg);
    auto cmd = msg->find("cmd");
    if (cmd == msg->end() || !cmd->is_string())
        return std::unexpected(
            Answer::reject(Json("richiesta non valida: manca il nome del comando")));
    std::string nome = std::move(cmd->get_ref<std::string&>());
    if (nome == CHIAMATA || nome == RISPOSTA)
        return std::unexpected(Answer::reject(Json(
            fmt::format("richiesta non valida: {} non si manda in parti", util::citazione(nome)))));
    auto args = msg->find("args");
    return std::pair{std::move(nome), args == msg->end() ? Args::object() : std::move(*args)};
}

}  // namespace

CmdError parti_sconosciute(std::string_view id) {
    return CmdError{
        "app/parti-sconosciute",
        fmt::format("chiamata in parti sconosciuta o scaduta: {}", util::citazione(id))};
}

// Takes no lock, and neither do trova, tieni and taglia: aggiungi, prendi, risposta and seguito
// hold mutex_ around them. An entry exactly VITA old is still kept.
void Parti::via_scadute() {
    const auto ora = orologio();
    std::erase_if(chiamate_, [&](const Chiamata& c) { return ora - c.toccata > VITA; });
}

// Finding an entry renews it: its time is reset and its node moves to the front, without copying
// the text. Expired entries go first, so an expired id gives end() just as an unknown one does.
std::list<Parti::Chiamata>::iterator Parti::trova(const std::string& id) {
    via_scadute();
    const auto ora = orologio();
    auto it = std::find_if(chiamate_.begin(), chiamate_.end(),
                           [&](const Chiamata& c) { return c.id == id; });
    if (it == chiamate_.end()) return it;
    it->toccata = ora;
    chiamate_.splice(chiamate_.begin(), chiamate_, it);
    return chiamate_.begin();
}

namespace {

std::expected<std::string, CmdError> nuovo_id() {
    auto id = util::random_hex(16);
    if (!id)
        return std::unexpected(
            CmdError{"app/thread", "la sorgente casuale del sistema non risponde"});
    return std::move(*id);
}

}  // namespace

// The surplus is dropped from the back, so one entry too many ends the one untouched for longest,
// even if its call is still being sent. No search is made for an equal id: the caller must pass a
// new one or one that prendi has removed.
Parti::Chiamata& Parti::tieni(std::string id) {
    via_scadute();
    chiamate_.push_front(Chiamata{std::move(id), {}, 0, orologio()});
    while (chiamate_.size() > QUANTE) chiamate_.pop_back();
    return chiamate_.front();
}

std::expected<std::string, CmdError> Parti::aggiungi(const std::string& id,
                                                     std::string_view testo) {
    std::lock_guard lock(mutex_);
    auto it = chiamate_.end();
    if (id.empty()) {
        auto nuovo = nuovo_id();
        if (!nuovo) return std::unexpected(std::move(nuovo.error()));
        tieni(std::move(*nuovo));
        it = chiamate_.begin();
    } else {
        it = trova(id);
        if (it == chiamate_.end()) return std::unexpected(parti_sconosciute(id));
    }
    // The first test keeps the subtraction from wrapping below zero. With a limit of 10 and 7
    // bytes held, 3 more are accepted and 4 are refused; a refusal drops the whole entry, so later
    // pieces under that id are unknown.
    if (it->testo.size() > limite || testo.size() > limite - it->testo.size()) {
        chiamate_.erase(it);
        return std::unexpected(argomenti_oltre_il_limite(limite));
    }
    it->testo.append(testo);
    if (it->testo.size() >= GRANDE) segna_chiamata_grande();
    return it->id;
}

std::expected<std::string, CmdError> Parti::prendi(const std::string& id) {
    std::lock_guard lock(mutex_);
    auto it = trova(id);
    if (it == chiamate_.end()) return std::unexpected(parti_sconosciute(id));
    std::string testo = std::move(it->testo);
    chiamate_.erase(it);
    return testo;
}

// The bytes already given are counted in letti. If PARTE were 4, an ASCII text of 10 bytes would
// go out as 4, 4 and 2, with the end flag set on the third because it equals all that was left.
Parti::Parte Parti::taglia(Chiamata& c) {
    // A part holds whole characters.
    const std::string_view resto = std::string_view(c.testo).substr(c.letti);
    const std::string_view parte = util::taglia_utf8(resto, PARTE);
    c.letti += parte.size();
    return Parte{std::string(parte), parte.size() == resto.size()};
}

// An answer of up to PARTE bytes goes back whole, with an empty id and nothing stored. A longer
// one reuses the id its call was sent under, or gets a new one when the call came in one piece.
std::expected<Parti::Prima, CmdError> Parti::risposta(std::string id, std::string testo) {
    if (testo.size() <= PARTE) return Prima{{}, {std::move(testo), true}};
    if (id.empty()) {
        auto nuovo = nuovo_id();
        if (!nuovo) return std::unexpected(std::move(nuovo.error()));
        id = std::move(*nuovo);
    }
    std::lock_guard lock(mutex_);
    Chiamata& c = tieni(id);
    c.testo = std::move(testo);
    return Prima{std::move(id), taglia(c)};
}

std::expected<Parti::Parte, CmdError> Parti::seguito(const std::string& id) {
    std::lock_guard lock(mutex_);
    auto it = trova(id);
    // While a call is still being collected letti is 0, whereas risposta cuts the first part
    // before releasing the lock; so 0 means there is no answer to read under this id.
    if (it == chiamate_.end() || it->letti == 0) return std::unexpected(parti_sconosciute(id));
    Parte p = taglia(*it);
    // The last part ends the entry, so it cannot be asked for twice; p holds its own copy of the
    // text.
    if (p.fine) chiamate_.erase(it);
    return p;
}

std::size_t Parti::tenute() {
    std::lock_guard lock(mutex_);
    return chiamate_.size();
}

void aggiungi_parti(Table& t) {
    t.add(std::string(CHIAMATA), Runs::pool, {"id", "testo", "fine"},
          [](AppHandle& app, std::string id, std::string testo,
             bool fine) -> std::expected<Json, CmdError> {
              const Dispatcher* d = app.dispatcher();
              if (d == nullptr)
                  return std::unexpected(
                      CmdError{"app/thread", "nessuno esegue le chiamate mandate in parti"});
              Parti& parti = d->parti();
              std::string intero;
              if (id.empty() && fine) {
                  // The whole call in one part: nothing to hold while it runs.
                  if (testo.size() > parti.limite)
                      return std::unexpected(argomenti_oltre_il_limite(parti.limite));
                  intero = std::move(testo);
              } else {
                  auto aperta = parti.aggiungi(id, testo);
                  // Swapping with an empty string gives the memory back at once, where clear() may
                  // keep it; the entry already has its copy.
                  std::string().swap(testo);
                  if (!aperta) return std::unexpected(std::move(aperta.error()));
                  if (!fine) return Json{{"id", *aperta}};
                  auto preso = parti.prendi(*aperta);
                  if (!preso) return std::unexpected(std::move(preso.error()));
                  intero = std::move(*preso);
                  id = std::move(*aperta);
              }
              // A call that cannot be read yields an Answer too, so its refusal travels back in
              // the same envelope and parts as a result. Failures of the parts themselves are
              // returned as command errors instead.
              auto chiamata = chiamata_di(intero);
              std::string().swap(intero);
              const Answer risposta =
                  chiamata ? d->run_inline(chiamata->first, std::move(chiamata->second))
                           : std::move(chiamata.error());
              auto prima = parti.risposta(std::move(id), risposta.envelope_text());
              if (!prima) return std::unexpected(std::move(prima.error()));
              return Json{{"id", prima->parte.fine ? Json(nullptr) : Json(prima->id)},
                          {"testo", std::move(prima->parte.testo)},
                          {"fine", prima->parte.fine}};
          });
    t.add(std::string(RISPOSTA), Runs::pool, {"id"},
          [](AppHandle& app, std::string id) -> std::expected<Json, CmdError> {
              const Dispatcher* d = app.dispatcher();
              if (d == nullptr) return std::unexpected(parti_sconosciute(id));
              auto p = d->parti().seguito(id);
              if (!p) return std::unexpected(std::move(p.error()));
              return Json{{"testo", std::move(p->testo)}, {"fine", p->fine}};
          });
}

}  // namespace commands
