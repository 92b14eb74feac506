/*
 * Hands out random bytes from a process-wide source kept behind a shared pointer, which a mutex
 * guards while it is read or swapped.
 */
#include "crm/random.hpp"

#include <memory>
#include <mutex>
#include <utility>

namespace crm::rng {

namespace {

std::mutex& source_mutex() {
    static std::mutex m;
    return m;
}

// The injected source; null for the operating system's.
std::shared_ptr<const Source>& current() {
    static std::shared_ptr<const Source> s;
    return s;
}

}  // namespace

std::optional<util::Bytes> bytes(std::size_t n) {
    std::shared_ptr<const Source> source;
    {
        // Copying the pointer keeps this source alive through a swap, and the draw then runs
        // outside the lock.
        std::lock_guard lock(source_mutex());
        source = current();
    }
    std::optional<util::Bytes> out = source ? (*source)(n) : util::random_bytes(n);
    if (out && out->size() != n) return std::nullopt;
    return out;
}

Source set_source(Source source) {
    // An empty function becomes null, the mark for the operating system's source.
    auto next = source ? std::make_shared<const Source>(std::move(source)) : nullptr;
    std::shared_ptr<const Source> previous;
    {
        std::lock_guard lock(source_mutex());
        previous = std::exchange(current(), std::move(next));
    }
    return previous ? *previous : Source{};
}

}  // namespace crm::rng
