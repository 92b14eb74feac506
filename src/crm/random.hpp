#pragma once
// The random source of the gym modules (check-in codes and PINs): the operating system's source
// (util::random_bytes) unless a test puts another in its place.
//
// The source is process-wide. `set_source` and `bytes` may be called from any thread: the source
// is swapped under a mutex and each call of `bytes` runs the source it found, so a swap never
// disturbs a draw already under way. Production code never sets a source.

#include <cstddef>
#include <functional>
#include <optional>

#include "util/crypto.hpp"

namespace crm::rng {

// n bytes, or none when the source cannot deliver them.
using Source = std::function<std::optional<util::Bytes>(std::size_t n)>;

// n bytes from the current source; none when it fails (or hands back a different count).
std::optional<util::Bytes> bytes(std::size_t n);

// Puts `source` in place of the current one and returns the one it replaced (empty: the
// operating system's). An empty `source` restores the operating system's.
Source set_source(Source source);

// Sets a source for the lifetime of the object, then puts the previous one back (tests).
class ScopedSource {
  public:
    explicit ScopedSource(Source source) : previous_(set_source(std::move(source))) {}
    ~ScopedSource() { set_source(std::move(previous_)); }
    ScopedSource(const ScopedSource&) = delete;
    ScopedSource& operator=(const ScopedSource&) = delete;

  private:
    Source previous_;
};

}  // namespace crm::rng
