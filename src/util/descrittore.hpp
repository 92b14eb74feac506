/*
 * Gives a descriptor number a single owner: moving hands it over and leaves -1 behind, which the
 * destructor skips.
 */
#pragma once
// A file descriptor, closed when dropped.

#include <unistd.h>

#include <utility>

namespace util {

class Descrittore {
  public:
    Descrittore() = default;
    explicit Descrittore(int fd) : fd_(fd) {}
    Descrittore(Descrittore&& o) noexcept : fd_(o.rilascia()) {}
    Descrittore& operator=(Descrittore&& o) noexcept {
        // Without this test, a self-move would close the descriptor and then keep its stale
        // number.
        if (this != &o) {
            chiudi();
            fd_ = o.rilascia();
        }
        return *this;
    }
    ~Descrittore() { chiudi(); }
    int fd() const { return fd_; }
    explicit operator bool() const { return fd_ >= 0; }
    // The descriptor, no longer closed here.
    int rilascia() { return std::exchange(fd_, -1); }

  private:
    void chiudi() {
        if (fd_ >= 0) ::close(fd_);
    }
    int fd_ = -1;
};

}  // namespace util
