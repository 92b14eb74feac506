#pragma once
// Freeing a nlohmann JSON value without allocating.
//
// nlohmann's destructor walks a value without recursion, but first allocates a stack of the size
// of the value's top container (a value of sixty million items asks for a gigabyte to be freed):
// where memory has run out that allocation fails inside a destructor, and the process ends. A
// value that came from outside (a command's arguments, a batch of documents, a gym export to load)
// is freed here instead, by the holders that may hold a large one, also while a failure unwinds.
//
// How: the value's containers are emptied from their last item. A container met as an item is
// taken apart in place: it takes the place of the container it was in, which is kept, until it is
// empty, in the slot of its first item (that item goes where the container was). The chain of
// containers waiting so is held in the containers themselves; nothing is allocated, every item is
// moved at most twice, and what is destroyed is a scalar, a text or an empty container.

#include <iterator>
#include <utility>

namespace util::json_libera {

namespace detail {

template <class J>
J& primo(J& c) {
    if (c.is_array()) return c.front();
    return c.template get_ptr<typename J::object_t*>()->begin()->second;
}

template <class J>
J& ultimo(J& c) {
    if (c.is_array()) return c.back();
    auto& membri = *c.template get_ptr<typename J::object_t*>();
    return std::prev(membri.end())->second;
}

template <class J>
void togli_ultimo(J& c) {
    if (c.is_array()) {
        c.template get_ptr<typename J::array_t*>()->pop_back();
    } else {
        auto& membri = *c.template get_ptr<typename J::object_t*>();
        membri.erase(std::prev(membri.end()));
    }
}

}  // namespace detail

// Frees `v`, which is then null. Never allocates and never throws.
template <class J>
void libera(J& v) noexcept {
    if (!v.is_structured()) {
        v = nullptr;
        return;
    }
    J radice = std::move(v);
    // Containers waiting above `radice`: each in the first slot of the one below it.
    std::size_t in_attesa = 0;
    for (;;) {
        const std::size_t propri = in_attesa > 0 ? 1 : 0;  // the slot that holds the chain
        if (radice.size() > propri) {
            J& ultimo = detail::ultimo(radice);
            if (!ultimo.is_structured() || ultimo.empty()) {
                detail::togli_ultimo(radice);
                continue;
            }
            J figlio = std::move(ultimo);
            J& primo = detail::primo(figlio);
            ultimo = std::move(primo);
            primo = std::move(radice);
            radice = std::move(figlio);
            ++in_attesa;
            continue;
        }
        if (in_attesa == 0) return;  // empty: destroyed without a stack
        J sopra = std::move(detail::primo(radice));
        detail::togli_ultimo(radice);
        radice = std::move(sopra);
        --in_attesa;
    }
}

// Frees the value it watches when it goes, a failure's unwinding included.
template <class J>
class Libera {
  public:
    explicit Libera(J& v) noexcept : v_(v) {}
    Libera(const Libera&) = delete;
    Libera& operator=(const Libera&) = delete;
    ~Libera() { libera(v_); }

  private:
    J& v_;
};

}  // namespace util::json_libera
