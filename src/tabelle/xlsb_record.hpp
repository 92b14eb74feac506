#pragma once
// BIFF12 records: the splitter over a part's bytes as they arrive, a reader of one payload, and
// the record types the xlsb reader handles.

#include <cstdint>
#include <cstring>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace tabelle::xlsb {

namespace tipo {
inline constexpr std::uint32_t ROW_HDR = 0x00;
inline constexpr std::uint32_t CELL_BLANK = 0x01;
inline constexpr std::uint32_t CELL_RK = 0x02;
inline constexpr std::uint32_t CELL_ERROR = 0x03;
inline constexpr std::uint32_t CELL_BOOL = 0x04;
inline constexpr std::uint32_t CELL_REAL = 0x05;
inline constexpr std::uint32_t CELL_ST = 0x06;
inline constexpr std::uint32_t CELL_ISST = 0x07;
inline constexpr std::uint32_t FMLA_STRING = 0x08;
inline constexpr std::uint32_t FMLA_NUM = 0x09;
inline constexpr std::uint32_t FMLA_BOOL = 0x0A;
inline constexpr std::uint32_t FMLA_ERROR = 0x0B;
inline constexpr std::uint32_t SST_ITEM = 0x13;
inline constexpr std::uint32_t FMT = 0x2C;
inline constexpr std::uint32_t XF = 0x2F;
inline constexpr std::uint32_t CELL_RSTRING = 0x3E;
inline constexpr std::uint32_t WB_PROP = 0x99;
inline constexpr std::uint32_t BUNDLE_SH = 0x9C;
inline constexpr std::uint32_t BEGIN_CELL_XFS = 0x269;
inline constexpr std::uint32_t END_CELL_XFS = 0x26A;
}  // namespace tipo

inline bool e_cella(std::uint32_t t) {
    return (t >= tipo::CELL_BLANK && t <= tipo::FMLA_ERROR) || t == tipo::CELL_RSTRING;
}

// An RK number: a 30-bit integer or the top 30 bits of a double, possibly divided by 100.
inline double rk(std::uint32_t v) {
    double d;
    if (v & 2) {
        d = static_cast<double>(static_cast<std::int32_t>(v) >> 2);
    } else {
        const std::uint64_t bits = static_cast<std::uint64_t>(v & 0xFFFFFFFCu) << 32;
        std::memcpy(&d, &bits, sizeof d);
    }
    return (v & 1) ? d / 100 : d;
}

struct Record {
    std::uint32_t tipo;
    std::string_view dati;
};

// Cuts the bytes of a part into records as they arrive.
class Divisore {
  public:
    void aggiungi(std::string_view chunk) {
        buf_.erase(0, pos_);
        pos_ = 0;
        buf_.append(chunk);
    }
    bool vuoto() const { return pos_ == buf_.size(); }
    // Bytes held of records not yet whole.
    std::size_t in_attesa() const { return buf_.size() - pos_; }
    // The next whole record, none when more bytes are needed, or an error.
    std::expected<std::optional<Record>, std::string> prossimo() {
        std::size_t p = pos_;
        std::uint32_t type = 0;
        for (int i = 0;; ++i) {
            if (p >= buf_.size()) return std::nullopt;
            const auto b = static_cast<std::uint8_t>(buf_[p++]);
            type |= std::uint32_t{b & 0x7Fu} << (7 * i);
            if (!(b & 0x80)) break;
            if (i == 1) return std::unexpected(std::string("tipo di record non valido"));
        }
        std::uint32_t size = 0;
        for (int i = 0;; ++i) {
            if (p >= buf_.size()) return std::nullopt;
            const auto b = static_cast<std::uint8_t>(buf_[p++]);
            size |= std::uint32_t{b & 0x7Fu} << (7 * i);
            if (!(b & 0x80)) break;
            if (i == 3) return std::unexpected(std::string("lunghezza di record non valida"));
        }
        if (buf_.size() - p < size) return std::nullopt;
        pos_ = p + size;
        return Record{type, std::string_view(buf_).substr(p, size)};
    }

  private:
    std::string buf_;
    std::size_t pos_ = 0;
};

// Little-endian reads from one payload; none when it is too short.
class Lettura {
  public:
    explicit Lettura(std::string_view d) : d_(d) {}
    void salta(std::size_t n) { p_ = n > d_.size() - p_ ? d_.size() : p_ + n; }
    std::optional<std::uint8_t> u8() { return le<std::uint8_t>(); }
    std::optional<std::uint16_t> u16() { return le<std::uint16_t>(); }
    std::optional<std::uint32_t> u32() { return le<std::uint32_t>(); }
    std::optional<double> f64() {
        auto v = le<std::uint64_t>();
        if (!v) return std::nullopt;
        double d;
        std::memcpy(&d, &*v, sizeof d);
        return d;
    }
    // XLWideString: a count of UTF-16 units, then the units; as UTF-8.
    std::optional<std::string> stringa() {
        auto n = u32();
        if (!n) return std::nullopt;
        return utf16(*n);
    }
    // XLNullableWideString: 0xFFFFFFFF is none, given as the empty text.
    std::optional<std::string> stringa_nullabile() {
        auto n = u32();
        if (!n) return std::nullopt;
        if (*n == 0xFFFFFFFFu) return std::string();
        return utf16(*n);
    }

  private:
    template <class T>
    std::optional<T> le() {
        if (d_.size() - p_ < sizeof(T)) return std::nullopt;
        T v = 0;
        for (std::size_t i = 0; i < sizeof(T); ++i)
            v |= static_cast<T>(static_cast<T>(static_cast<std::uint8_t>(d_[p_ + i])) << (8 * i));
        p_ += sizeof(T);
        return v;
    }
    std::optional<std::string> utf16(std::uint32_t units);

    std::string_view d_;
    std::size_t p_ = 0;
};

// UTF-16LE units as UTF-8; unpaired surrogates become U+FFFD.
std::string utf16le(std::string_view bytes);

inline std::optional<std::string> Lettura::utf16(std::uint32_t units) {
    if ((d_.size() - p_) / 2 < units) return std::nullopt;
    auto s = utf16le(d_.substr(p_, std::size_t{units} * 2));
    p_ += std::size_t{units} * 2;
    return s;
}

}  // namespace tabelle::xlsb
