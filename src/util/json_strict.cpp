#include "util/json_strict.hpp"

#include <algorithm>
#include <utility>
#include <vector>

#include "util/json_libera.hpp"
#include "util/utf8.hpp"

namespace util::json_strict {

using nlohmann::json;

namespace {

// The reader's message ends with the token it stopped in ("; last read: '...'"), which may be a
// whole long string of the text: that part is cut like every value a message quotes.
std::string messaggio(std::string_view m) {
    constexpr std::string_view letto = "; last read: '";
    const auto at = m.find(letto);
    if (at == std::string_view::npos) return std::string(m);
    std::string_view token = m.substr(at + letto.size());
    if (token.ends_with('\'')) token.remove_suffix(1);
    std::string out(m.substr(0, at + letto.size()));
    out += citazione(token);
    out += '\'';
    return out;
}

// Builds the value like the default reader and checks the watched objects for repeated members.
class Sax {
  public:
    explicit Sax(const Repeats& repeats) : repeats_(repeats) {}

    json root;
    std::string error;

    bool null() { return add(nullptr); }
    bool boolean(bool v) { return add(v); }
    bool number_integer(std::int64_t v) { return add(v); }
    bool number_unsigned(std::uint64_t v) { return add(v); }
    bool number_float(double v, const std::string&) { return add(v); }
    bool string(std::string& v) { return add(std::move(v)); }
    bool binary(json::binary_t& v) { return add(json::binary(std::move(v))); }

    bool start_object(std::size_t) {
        open(json::object());
        frames_.back().watched = repeats_.watch && repeats_.watch(steps_);
        return true;
    }
    bool key(std::string& k) {
        Frame& f = frames_.back();
        if (f.watched) {
            if (std::ranges::find(f.seen, k) == f.seen.end()) {
                f.seen.push_back(k);
            } else if (repeats_.found) {
                if (auto message = repeats_.found(steps_, k)) {
                    error = std::move(*message);
                    return false;
                }
            }
        }
        key_ = std::move(k);
        return true;
    }
    bool end_object() { return close(); }
    bool start_array(std::size_t) {
        open(json::array());
        return true;
    }
    bool end_array() { return close(); }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) {
        error = messaggio(e.what());
        return false;
    }

  private:
    struct Frame {
        json* value = nullptr;
        bool watched = false;
        std::vector<std::string> seen;
    };

    // Places a value in the container that is open (or as the root) and answers where it landed.
    json* place(json&& v, Step* step) {
        if (frames_.empty()) {
            root = std::move(v);
            return &root;
        }
        json& top = *frames_.back().value;
        if (top.is_array()) {
            if (step) {
                step->index = top.size();
                step->in_array = true;
            }
            top.push_back(std::move(v));
            return &top.back();
        }
        if (step) step->key = key_;
        json& slot = top[key_];
        json_libera::libera(slot);  // a member given again: its first value, without a stack
        slot = std::move(v);
        return &slot;
    }
    void open(json&& v) {
        Step step;
        json* at = place(std::move(v), &step);
        if (!frames_.empty()) steps_.push_back(std::move(step));
        frames_.push_back(Frame{at, false, {}});
    }
    bool close() {
        frames_.pop_back();
        if (!steps_.empty()) steps_.pop_back();
        return true;
    }
    template <class T>
    bool add(T&& v) {
        place(json(std::forward<T>(v)), nullptr);
        return true;
    }

    const Repeats& repeats_;
    std::vector<Frame> frames_;
    std::vector<Step> steps_;  // the path to the innermost open container
    std::string key_;
};

}  // namespace

std::expected<json, std::string> parse(std::string_view text, const Repeats& repeats) {
    Sax sax(repeats);
    // What was built of a refused text goes without a stack of its size, also when memory ran out.
    json_libera::Libera<json> resto(sax.root);
    bool ok = false;
    try {
        ok = json::sax_parse(text, &sax);
    } catch (const std::exception& e) {
        return std::unexpected(std::string(e.what()));
    }
    if (!ok) return std::unexpected(sax.error.empty() ? std::string("invalid JSON") : sax.error);
    return std::move(sax.root);
}

}  // namespace util::json_strict
