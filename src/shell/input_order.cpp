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
// A held event waits as long as the page keeps taking what it waits for; once the page has taken
// nothing new for kWaitCap, whatever it waits for counts as lost (InputLedger) and it goes on.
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
#include <cstdint>
#include <deque>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "shell/app_impl.hpp"
#include "shell/input_ledger.hpp"
#include "shell/page_bridge.hpp"

namespace shell {

namespace {

// How long a held event waits at most for the page's next word while the page takes nothing of
// what it waits for. A page that takes nothing for longer (its thread held, a machine far beyond
// its cores) gets the event anyway, and may then take it ahead of the keys still on their way; an
// event that the web view keeps from the page delays the one behind it by this much, once. A page
// that keeps taking keys, however slowly, is waited for.
constexpr guint kWaitCap = 2000;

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

}  // namespace

struct InputOrder {
    App::Impl* impl;
    InputLedger keys;
    InputLedger presses;
    std::deque<GdkEvent*> held;
    guint cap = 0;  // the wait of the first held event, while it waits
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

    explicit InputOrder(App::Impl* i) : impl(i) {}
    ~InputOrder() {
        if (cap != 0) g_source_remove(cap);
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

    // `e` goes to the view now: counted. `next` is the event that follows it (for a plain press
    // that a double press follows, which the web view drops).
    void count(const GdkEvent* e, const GdkEvent* next) {
        if (e->type == GDK_KEY_PRESS) {
            keys.handed();
        } else if (kind_of(e) == Kind::button_press &&
                   !(e->type == GDK_BUTTON_PRESS && is_double_press(next))) {
            presses.handed();
        }
    }

    void replay(GdkEvent* e) {
        replaying = true;
        gtk_widget_event(GTK_WIDGET(impl->view), e);
        replaying = false;
    }

    static gboolean cap_reached(gpointer data) {
        auto* self = static_cast<InputOrder*>(data);
        self->cap = 0;
        if (!self->held.empty()) {
            if (InputLedger* ledger = self->waits_for(self->held.front())) ledger->give_up();
        }
        self->drain();
        return G_SOURCE_REMOVE;
    }

    // Hands over the held events that need not wait any more, in order.
    void drain() {
        while (!held.empty()) {
            GdkEvent* e = held.front();
            if (waits_for(e) != nullptr) {
                if (cap == 0) cap = g_timeout_add(kWaitCap, cap_reached, this);
                return;
            }
            held.pop_front();
            const GdkEvent* next = held.empty() ? nullptr : held.front();
            count(e, next);
            // The plain press of a double click goes with the double press behind it.
            if (!(e->type == GDK_BUTTON_PRESS && is_double_press(next))) replay(e);
            gdk_event_free(e);
        }
        if (cap != 0) {
            g_source_remove(cap);
            cap = 0;
        }
#ifdef QV_WINDOW_TEST
        window_test::on_input_released();
#endif
    }

    void hold(const GdkEvent* e) {
        const bool first = held.empty();
        held.push_back(gdk_event_copy(e));
#ifdef QV_WINDOW_TEST
        if (first) window_test::on_input_held();
#else
        (void)first;
#endif
    }

    // An event for the view: true when it is held.
    bool arrived(const GdkEvent* e) {
        const Kind kind = kind_of(e);
        if (kind == Kind::other || replaying) return false;
        if (kind == Kind::key_press || kind == Kind::key_release) {
            if (came_before(e->key)) return false;
            came(e->key);
        }
        if (!impl->page_is_ours()) return false;
        if (!held.empty() || waits_for(e) != nullptr) {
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
        const bool news = keys.taken(k) | presses.taken(p);
        // The page moves on: the wait starts again.
        if (news && cap != 0) {
            g_source_remove(cap);
            cap = 0;
        }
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
        if (cap != 0) {
            g_source_remove(cap);
            cap = 0;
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
    InputOrder* order = impl.input.get();
    g_signal_connect(impl.view, "event", G_CALLBACK(on_view_event), order);
    g_signal_connect(impl.view, "load-changed", G_CALLBACK(on_load_committed), order);
    g_signal_connect(impl.view, "web-process-terminated", G_CALLBACK(on_process_ended), order);
    g_signal_connect(impl.content,
                     (std::string("script-message-received::") + input_handler_name).c_str(),
                     G_CALLBACK(on_input_message), order);
}

}  // namespace shell
