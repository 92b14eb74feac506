#pragma once
// Gzip members (RFC 1952) in memory, over zlib: writing with no file name, no comment and
// modification time 0, and reading exactly one member with a cap on the output.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string>
#include <string_view>

namespace util::gzip {

inline std::span<const std::uint8_t> byte_span(std::string_view s) {
    return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// One gzip member of `data` at `level` (0-9); fails only when zlib does (its message).
std::expected<std::string, std::string> comprimi(std::span<const std::uint8_t> data, int level = 6);
inline std::expected<std::string, std::string> comprimi(std::string_view data, int level = 6) {
    return comprimi(byte_span(data), level);
}

// Writes one gzip member (the same header as `comprimi`) of bytes given piece by piece; the
// compressed bytes are appended to the caller's string as they come.
class Compressore {
  public:
    // Fails only when zlib does (its message): a level outside 0-9, no memory.
    static std::expected<Compressore, std::string> crea(int level);
    Compressore(Compressore&&) noexcept;
    Compressore& operator=(Compressore&&) noexcept;
    ~Compressore();

    void dai(std::span<const std::uint8_t> dati, std::string& uscita);
    void dai(std::string_view dati, std::string& uscita) { dai(byte_span(dati), uscita); }
    // Ends the member: the last bytes and the trailer.
    void fine(std::string& uscita);

  private:
    Compressore();
    struct Stato;
    std::unique_ptr<Stato> s_;
};

// Writes one gzip member like Compressore, the compression spread over worker threads: the input
// is cut into blocks of `blocco` bytes, each deflated on its own with the 32 KiB before it as its
// dictionary and ended on a byte boundary (a sync flush), so that the blocks joined in order are
// one deflate stream, as a single-threaded writer would give within a few bytes per block. At
// most twice as many blocks as threads wait at once; `dai` waits for the oldest beyond that.
// Compressed bytes reach the caller's string in order, from the caller's own thread.
class CompressoreParallelo {
  public:
    struct Opzioni {
        int livello = 1;
        int fili = 4;                   // worker threads (at least 1)
        std::size_t blocco = 1u << 20;  // input bytes per block
        bool solo_huffman = false;      // no string matching: for text without repeats
    };
    static std::expected<CompressoreParallelo, std::string> crea(Opzioni o);
    CompressoreParallelo(CompressoreParallelo&&) noexcept;
    CompressoreParallelo& operator=(CompressoreParallelo&&) noexcept;
    ~CompressoreParallelo();

    void dai(std::span<const std::uint8_t> dati, std::string& uscita);
    void dai(std::string_view dati, std::string& uscita) { dai(byte_span(dati), uscita); }
    // Ends the member; fails when zlib failed on a block (its message).
    std::expected<void, std::string> fine(std::string& uscita);

  private:
    CompressoreParallelo();
    struct Stato;
    std::unique_ptr<Stato> s_;
};

enum class ErroreGzip {
    TroppoGrande,  // the output would exceed the cap
    Corrotto,  // not one valid member: bad header, bad data or checksum, truncated, trailing bytes
};

// The bytes of exactly one gzip member. Output of exactly `tetto` bytes is accepted; one more is
// TroppoGrande. Anything after the member (a second member, a stray byte) is Corrotto.
std::expected<std::string, ErroreGzip> decomprimi(std::span<const std::uint8_t> data,
                                                  std::size_t tetto);
inline std::expected<std::string, ErroreGzip> decomprimi(std::string_view data, std::size_t tetto) {
    return decomprimi(byte_span(data), tetto);
}

// Inflates one gzip member as its bytes arrive, with the same verdicts as `decomprimi` over all
// of them: output is counted against `tetto` (one byte past it is TroppoGrande, found before any
// fault of the data the same step meets), a member cut short or followed by anything is Corrotto.
class Gonfiatore {
  public:
    explicit Gonfiatore(std::size_t tetto);
    ~Gonfiatore();
    Gonfiatore(const Gonfiatore&) = delete;
    Gonfiatore& operator=(const Gonfiatore&) = delete;

    // The next compressed bytes; they must stay in place until `prendi` answers empty.
    void dai(std::span<const std::uint8_t> dati);
    // The next piece of output (at most 64 KiB, valid until the next call); empty when every byte
    // given has been used, or the member has ended.
    std::expected<std::span<const std::uint8_t>, ErroreGzip> prendi();
    // At the end of the input: Corrotto unless the member ended.
    std::expected<void, ErroreGzip> chiudi() const;

  private:
    struct Stato;
    std::unique_ptr<Stato> s_;
};

}  // namespace util::gzip
