// Keys and clicks reach the page in the order they were made.
//
// The web view sends key events and pointer events to its page on two queues of their own, each
// sending its next event once the page has taken the last. A page that is busy when a person types
// and then clicks can therefore take the click before keys typed ahead of it: the click on Save
// acts on fields still short of their last letters, and the keys still waiting go to whatever has
// the focus after the click (the button, the next form). Keys typed right after a click on a field
// can overtake it the same way and land in the field before. Waiting in the page cannot help: the
// page sees the click before it knows of the keys.
//
// So the shell keeps the order: the page tells it of every key press and pointer press it takes
// (the bridge script, through the message handler input_handler_name, with the page's token as
// every message of the bridge carries it), and the shell holds a
// pointer press or release while key presses it has handed to the view are not yet taken, and a
// key press or release while pointer presses are not yet taken. Once one event is held, every
// input event after it is held behind it, so that they all reach the view in the order they came.
//
// A held event waits for as long as the page's process lives and the page has not taken what it
// waits for, however long that is: no clock lets it go. A page that is busy or hung (its thread in
// a long task, its process stopped, a machine far beyond its cores) is told apart from an event
// the web view kept from the page (a key an input method took, a press while the view showed a
// dialog of its own) by asking the page: while events are held the shell sends it a probe, a
// script that answers after the page's next frame, again and again. A page that does not answer
// is busy and keeps everything; a page that answers and has still not taken an owed event after as
// many answers as there were events ahead of it in the view's queue never got it, and the event
// counts as lost (InputLedger).
//
// While events are held for longer than a glance, the pointer over the page shows the desktop's
// "busy in the background" cursor: the click was taken and will act once the page has the keys
// typed before it. A click made again at the same place while the first is still held (the person
// thinking the first was missed) is dropped with its release: held, it would act twice.
//
// When the page goes (another load commits, or the page's process ends) the counts start again for
// the next page, and presses held for the page that went are dropped (new_page).
//
// Key events that came before and come again are let through untouched, neither counted nor held:
// the web view sends a key press that the page left alone back through the window (so that the
// window's own keys work), and an input method may give a key back the same way. Held, the web
// view's own would leave it forwarding the next key to the window instead of the page.

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "shell/app_impl.hpp"
#include "shell/input_ledger.hpp"
#include "shell/page_bridge.hpp"

namespace shell {

namespace {

// The probe: it answers once the page has drawn its next frame and run the task after it. A
// pointer motion's receipt waits for the end of the page's next frame, so a probe answered any
// sooner could pass a motion still on its way and count a press behind it as lost. It runs in a
// script world of its own, out of the page's reach.
constexpr std::string_view kProbe =
    "return new Promise((done) => requestAnimationFrame(() => setTimeout(done)));";
constexpr const char* kProbeWorld = "qv-ordine-input";
// A probe that failed (the page changing under it) is sent again after this long.
constexpr guint kProbeRetryMs = 100;
// How long events are held before the pointer shows that they wait: a page that is only a little
// behind takes them sooner, and the cursor would flicker.
constexpr guint kShowWaitingMs = 250;

enum class Kind {
    key_press,
    key_release,
    button_press,    // one press of a pointer button (a double click's second press included)
    button_release,  // a release, or a press the web view drops (the plain press of a double click)
    pointer,         // motion, scroll, crossing: they follow the order, never wait
    other,           // not an input event: passes untouched
};

Kind kind_of(const GdkEvent* e) {
    switch (e->type) {
        case GDK_KEY_PRESS:
            return Kind::key_press;
        case GDK_KEY_RELEASE:
            return Kind::key_release;
        case GDK_BUTTON_PRESS:
        case GDK_2BUTTON_PRESS:
        case GDK_3BUTTON_PRESS:
            return Kind::button_press;
        case GDK_BUTTON_RELEASE:
            return Kind::button_release;
        case GDK_MOTION_NOTIFY:
        case GDK_SCROLL:
        case GDK_ENTER_NOTIFY:
        case GDK_LEAVE_NOTIFY:
        case GDK_TOUCH_BEGIN:
        case GDK_TOUCH_UPDATE:
        case GDK_TOUCH_END:
        case GDK_TOUCH_CANCEL:
            return Kind::pointer;
        default:
            return Kind::other;
    }
}

bool is_double_press(const GdkEvent* e) {
    return e != nullptr && (e->type == GDK_2BUTTON_PRESS || e->type == GDK_3BUTTON_PRESS);
}

// Events the web view sends the page on its pointer queue as moves: it keeps at most the one on
// its way and one behind it, the newest replacing the one behind.
bool is_move(const GdkEvent* e) {
    return e->type == GDK_MOTION_NOTIFY || e->type == GDK_ENTER_NOTIFY ||
           e->type == GDK_LEAVE_NOTIFY;
}

}  // namespace

struct InputOrder {
    App::Impl* impl;
    std::weak_ptr<InputOrder> self;  // for the probe's answer, which may outlive the order
    InputLedger keys;
    InputLedger presses;
    std::deque<GdkEvent*> held;
    bool replaying = false;
    // The window system's time of the newest key event that came, and the keys (hardware keycode,
    // press) that came at that time: a key event from before it is one that came already, sent
    // again by the web view (a key the page left alone, on its way to the window) or by an input
    // method (a key it gives back). The window system's clock only moves forward.
    bool any_key = false;
    guint32 newest_key = 0;
    std::vector<std::pair<guint16, bool>> at_newest;
    // The page whose word counts, and the one before it (a late word of which is left aside).
    std::string page;
    std::string retired;
    // Moves handed one after another since the last press or release.
    int moves_in_a_row = 0;

    // The probe: which page it asks (a new page makes the answers of the old one void), whether
    // one is on its way, and whether the page said something or was handed something since it
    // went (its answer then proves nothing).
    std::uint64_t generation = 0;
    bool probing = false;
    bool probe_stale = false;
    guint probe_retry = 0;

    // The button of a press dropped as made again: its double press and release go with it.
    guint dropping_button = 0;

    // The cursor that shows that events wait, the one it covered, and the wait before showing it.
    guint show_timer = 0;
    GdkCursor* waiting_cursor = nullptr;
    GdkCursor* covered_cursor = nullptr;

    explicit InputOrder(App::Impl* i) : impl(i) {}
    ~InputOrder() {
        if (probe_retry != 0) g_source_remove(probe_retry);
        if (show_timer != 0) g_source_remove(show_timer);
        if (waiting_cursor != nullptr) g_object_unref(waiting_cursor);
        if (covered_cursor != nullptr) g_object_unref(covered_cursor);
        for (GdkEvent* e : held) gdk_event_free(e);
    }

    bool came_before(const GdkEventKey& k) const {
        if (!any_key) return false;
        const auto ahead = static_cast<std::int32_t>(k.time - newest_key);
        if (ahead != 0) return ahead < 0;
        return std::ranges::find(at_newest,
                                 std::make_pair(k.hardware_keycode, k.type == GDK_KEY_PRESS)) !=
               at_newest.end();
    }

    void came(const GdkEventKey& k) {
        if (!any_key || static_cast<std::int32_t>(k.time - newest_key) > 0) at_newest.clear();
        any_key = true;
        newest_key = k.time;
        at_newest.emplace_back(k.hardware_keycode, k.type == GDK_KEY_PRESS);
    }

    // What `e` waits for, if it must wait: the other kind's ledger.
    InputLedger* waits_for(const GdkEvent* e) {
        switch (kind_of(e)) {
            case Kind::key_press:
            case Kind::key_release:
                return presses.owed() ? &presses : nullptr;
            case Kind::button_press:
            case Kind::button_release:
                return keys.owed() ? &keys : nullptr;
            default:
                return nullptr;
        }
    }

    // `e` goes to the view now: counted on its queue. `next` is the event that follows it (for a
    // plain press that a double press follows, which the web view drops).
    void count(const GdkEvent* e, const GdkEvent* next) {
        probe_stale = true;
        switch (kind_of(e)) {
            case Kind::key_press:
                keys.handed();
                break;
            case Kind::key_release:
                keys.passed();
                break;
            case Kind::button_press:
                if (!(e->type == GDK_BUTTON_PRESS && is_double_press(next))) {
                    presses.handed();
                    moves_in_a_row = 0;
                }
                break;
            case Kind::button_release:
                presses.passed();
                moves_in_a_row = 0;
                break;
            case Kind::pointer:
                if (is_move(e) && moves_in_a_row < 2) {
                    presses.passed();
                    ++moves_in_a_row;
                }
                break;
            case Kind::other:
                break;
        }
    }

    void replay(GdkEvent* e) {
        replaying = true;
        gtk_widget_event(GTK_WIDGET(impl->view), e);
        replaying = false;
    }

    // Asks the page for an answer, unless a question is on its way already.
    void probe() {
        if (probing || probe_retry != 0) return;
        probing = true;
        probe_stale = false;
        auto* ticket = new std::pair<std::weak_ptr<InputOrder>, std::uint64_t>(self, generation);
        webkit_web_view_call_async_javascript_function(
            impl->view, kProbe.data(), static_cast<gssize>(kProbe.size()), nullptr, kProbeWorld,
            nullptr, nullptr, probe_answered, ticket);
    }

    static void probe_answered(GObject* source, GAsyncResult* result, gpointer data) {
        std::unique_ptr<std::pair<std::weak_ptr<InputOrder>, std::uint64_t>> ticket(
            static_cast<std::pair<std::weak_ptr<InputOrder>, std::uint64_t>*>(data));
        GError* error = nullptr;
        JSCValue* value = webkit_web_view_call_async_javascript_function_finish(
            WEBKIT_WEB_VIEW(source), result, &error);
        if (value != nullptr) g_object_unref(value);
        const bool answered = error == nullptr;
        if (error != nullptr) g_error_free(error);
        auto order = ticket->first.lock();
        if (!order || ticket->second != order->generation) return;  // a page that went
        order->answered(answered);
    }

    static gboolean probe_again(gpointer data) {
        auto* self = static_cast<InputOrder*>(data);
        self->probe_retry = 0;
        self->drain();
        return G_SOURCE_REMOVE;
    }

    // The page answered the probe (or the probe failed). An answer to a probe sent after all the
    // page owes was handed, with nothing new said since, carries each queue one event further.
    void answered(bool ok) {
        probing = false;
        if (!ok) {
            probe_retry = g_timeout_add(kProbeRetryMs, probe_again, this);
            return;
        }
        if (!probe_stale) {
            const bool keys_lost = keys.quiet_round();
            const bool presses_lost = presses.quiet_round();
#ifdef QV_WINDOW_TEST
            if (keys_lost || presses_lost) window_test::on_input_lost(keys_lost, presses_lost);
#else
            (void)keys_lost;
            (void)presses_lost;
#endif
        }
        drain();
    }

    static gboolean show_waiting(gpointer data) {
        auto* self = static_cast<InputOrder*>(data);
        self->show_timer = 0;
        GdkWindow* window = gtk_widget_get_window(GTK_WIDGET(self->impl->view));
        if (window == nullptr || self->waiting_cursor != nullptr) return G_SOURCE_REMOVE;
        GdkDisplay* display = gdk_window_get_display(window);
        GdkCursor* cursor = gdk_cursor_new_from_name(display, "progress");
        if (cursor == nullptr) cursor = gdk_cursor_new_for_display(display, GDK_WATCH);
        if (cursor == nullptr) return G_SOURCE_REMOVE;
        GdkCursor* covered = gdk_window_get_cursor(window);
        self->covered_cursor = covered != nullptr ? GDK_CURSOR(g_object_ref(covered)) : nullptr;
        self->waiting_cursor = cursor;
        gdk_window_set_cursor(window, cursor);
#ifdef QV_WINDOW_TEST
        window_test::on_waiting_shown(true);
#endif
        return G_SOURCE_REMOVE;
    }

    // Nothing waits any more: the pointer shows what the page had set, unless the page has set
    // another meanwhile.
    void hide_waiting() {
        if (show_timer != 0) {
            g_source_remove(show_timer);
            show_timer = 0;
        }
        if (waiting_cursor == nullptr) return;
        GdkWindow* window = gtk_widget_get_window(GTK_WIDGET(impl->view));
        if (window != nullptr && gdk_window_get_cursor(window) == waiting_cursor)
            gdk_window_set_cursor(window, covered_cursor);
        g_object_unref(waiting_cursor);
        waiting_cursor = nullptr;
        if (covered_cursor != nullptr) g_object_unref(covered_cursor);
        covered_cursor = nullptr;
#ifdef QV_WINDOW_TEST
        window_test::on_waiting_shown(false);
#endif
    }

    // Hands over the held events that need not wait any more, in order; while one must wait, the
    // page is asked.
    void drain() {
        while (!held.empty()) {
            GdkEvent* e = held.front();
            if (waits_for(e) != nullptr) {
                probe();
                return;
            }
            held.pop_front();
            const GdkEvent* next = held.empty() ? nullptr : held.front();
            count(e, next);
            // The plain press of a double click goes with the double press behind it.
            if (!(e->type == GDK_BUTTON_PRESS && is_double_press(next))) replay(e);
            gdk_event_free(e);
        }
        hide_waiting();
#ifdef QV_WINDOW_TEST
        window_test::on_input_released();
#endif
    }

    void hold(const GdkEvent* e) {
        const bool first = held.empty();
        held.push_back(gdk_event_copy(e));
        if (first && show_timer == 0 && waiting_cursor == nullptr)
            show_timer = g_timeout_add(kShowWaitingMs, show_waiting, this);
#ifdef QV_WINDOW_TEST
        if (first) window_test::on_input_held();
#endif
    }

    // A press of the same button at the same place as the last press held, with no key held
    // between them: the same click made again.
    bool repeats_held_press(const GdkEventButton& b) const {
        for (auto it = held.rbegin(); it != held.rend(); ++it) {
            const GdkEvent* e = *it;
            if (e->type == GDK_KEY_PRESS) return false;
            if (kind_of(e) != Kind::button_press) continue;
            gint distance = 5;
            g_object_get(gtk_widget_get_settings(GTK_WIDGET(impl->view)),
                         "gtk-double-click-distance", &distance, nullptr);
            return e->button.button == b.button &&
                   std::abs(e->button.x_root - b.x_root) <= distance &&
                   std::abs(e->button.y_root - b.y_root) <= distance;
        }
        return false;
    }

    // An event for the view: true when it is held, or dropped.
    bool arrived(const GdkEvent* e) {
        const Kind kind = kind_of(e);
        if (kind == Kind::other || replaying) return false;
        if (kind == Kind::key_press || kind == Kind::key_release) {
            if (came_before(e->key)) return false;
            came(e->key);
        }
        // The rest of a click dropped as made again.
        if (dropping_button != 0 && (is_double_press(e) || e->type == GDK_BUTTON_RELEASE) &&
            e->button.button == dropping_button) {
            if (e->type == GDK_BUTTON_RELEASE) dropping_button = 0;
            return true;
        }
        if (!impl->page_is_ours()) return false;
        if (!held.empty() || waits_for(e) != nullptr) {
            if (e->type == GDK_BUTTON_PRESS && repeats_held_press(e->button)) {
                dropping_button = e->button.button;
#ifdef QV_WINDOW_TEST
                window_test::on_press_repeated();
#endif
                return true;
            }
            hold(e);
            drain();
            return true;
        }
        // A plain press that a double press follows is dropped by the web view itself.
        GdkEvent* peeked = e->type == GDK_BUTTON_PRESS ? gdk_event_peek() : nullptr;
        count(e, peeked);
        if (peeked != nullptr) gdk_event_free(peeked);
        return false;
    }

    // The page's word: "<token> <page> <keys taken> <presses taken>".
    void told(std::string_view text) {
        const auto token_end = text.find(' ');
        if (token_end == std::string_view::npos || text.substr(0, token_end) != impl->token) return;
        text.remove_prefix(token_end + 1);
        const auto first = text.find(' ');
        const auto second = first == std::string_view::npos ? first : text.find(' ', first + 1);
        if (second == std::string_view::npos) return;
        const std::string_view id = text.substr(0, first);
        std::uint64_t k = 0;
        std::uint64_t p = 0;
        const std::string_view ks = text.substr(first + 1, second - first - 1);
        const std::string_view ps = text.substr(second + 1);
        if (std::from_chars(ks.data(), ks.data() + ks.size(), k).ec != std::errc{} ||
            std::from_chars(ps.data(), ps.data() + ps.size(), p).ec != std::errc{})
            return;
        if (id == retired) return;
        if (page.empty()) page = id;
        if (id != page) return;
        // News: the probe on its way no longer proves that the page took nothing.
        if (keys.taken(k) | presses.taken(p)) probe_stale = true;
        drain();
    }

    // The page whose word counted is gone (another load has committed, or its process ended):
    // nothing of it will come any more. The counts start again, and a press held for it is
    // dropped: made on the page that went, it would land on whatever the new page shows there (a
    // click on a dialog's button opening the file chooser of the drop zone under it). What only
    // ends a press or moves the pointer still goes to the view, in order, so that it takes no
    // button or key as still held.
    void new_page() {
        retired = std::move(page);
        page.clear();
        keys.reset();
        presses.reset();
        moves_in_a_row = 0;
        // Answers of the page that went say nothing of the next one.
        ++generation;
        probing = false;
        if (probe_retry != 0) {
            g_source_remove(probe_retry);
            probe_retry = 0;
        }
        int dropped = 0;
        while (!held.empty()) {
            GdkEvent* e = held.front();
            held.pop_front();
            const Kind kind = kind_of(e);
            if (kind == Kind::key_press || kind == Kind::button_press) {
                ++dropped;
            } else {
                replay(e);
            }
            gdk_event_free(e);
        }
        hide_waiting();
#ifdef QV_WINDOW_TEST
        window_test::on_input_dropped(dropped);
#else
        (void)dropped;
#endif
    }
};

namespace {

gboolean on_view_event(GtkWidget*, GdkEvent* event, gpointer data) {
    return static_cast<InputOrder*>(data)->arrived(event) ? TRUE : FALSE;
}

// A word is the token and a few dozen characters; anything longer is no word of the bridge, and is
// not copied.
constexpr double kWordMax = 200;

void on_input_message(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer data) {
    auto* order = static_cast<InputOrder*>(data);
    JSCValue* value = webkit_javascript_result_get_js_value(result);
    if (!order->impl->page_is_ours() || !jsc_value_is_string(value)) return;
    JSCValue* length = jsc_value_object_get_property(value, "length");
    const bool short_enough =
        length != nullptr && jsc_value_is_number(length) && jsc_value_to_double(length) < kWordMax;
    if (length != nullptr) g_object_unref(length);
    if (!short_enough) return;
    gchar* text = jsc_value_to_string(value);
    if (text == nullptr) return;
    order->told(text);
    g_free(text);
}

void on_load_committed(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
    if (event == WEBKIT_LOAD_COMMITTED) static_cast<InputOrder*>(data)->new_page();
}

// The page's process ended: its page says nothing more, so nothing is held for it until the page
// loaded again commits.
void on_process_ended(WebKitWebView*, WebKitWebProcessTerminationReason, gpointer data) {
    static_cast<InputOrder*>(data)->new_page();
}

}  // namespace

#ifdef QV_WINDOW_TEST
commands::Json window_test::input_untold(App::Impl& impl) {
    if (!impl.input)
        return commands::Json{{"keys", 0}, {"presses", 0}, {"keysHanded", 0}, {"pressesHanded", 0}};
    return commands::Json{{"keys", impl.input->keys.untold()},
                          {"presses", impl.input->presses.untold()},
                          {"keysHanded", impl.input->keys.handed_count()},
                          {"pressesHanded", impl.input->presses.handed_count()}};
}
#endif

void order_input(App::Impl& impl) {
    impl.input = std::make_shared<InputOrder>(&impl);
    impl.input->self = impl.input;
    InputOrder* order = impl.input.get();
    g_signal_connect(impl.view, "event", G_CALLBACK(on_view_event), order);
    g_signal_connect(impl.view, "load-changed", G_CALLBACK(on_load_committed), order);
    g_signal_connect(impl.view, "web-process-terminated", G_CALLBACK(on_process_ended), order);
    g_signal_connect(impl.content,
                     (std::string("script-message-received::") + input_handler_name).c_str(),
                     G_CALLBACK(on_input_message), order);
}

}  // namespace shell
