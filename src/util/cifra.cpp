/*
 * Hashes, encrypts and encodes data that arrives in pieces. Sha256 and AesGcm each keep an OpenSSL
 * context in their Stato: callers feed pieces to `aggiungi` and close with `fine`. The cipher and
 * the base64 classes append their output to a string the caller owns. The base64 writer and reader
 * carry an unfinished group from one call to the next, while pbkdf2_sha256 and base64_come_atob do
 * their work in a single call.
 */
#include "util/cifra.hpp"

#include <openssl/evp.h>

#include <algorithm>
#include <climits>

namespace util::cifra {

namespace {

constexpr char kAlfabeto[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// The value of a base64 character, -1 for anything else.
constexpr std::array<std::int8_t, 256> valori() {
    // Zero is the value of "A", so the table has to be filled with -1 before the 64 characters are
    // entered.
    std::array<std::int8_t, 256> t{};
    for (auto& v : t) v = -1;
    for (int i = 0; i < 64; ++i)
        t[static_cast<unsigned char>(kAlfabeto[i])] = static_cast<std::int8_t>(i);
    return t;
}
// Built at compile time. Index it with an unsigned char, since a plain char may be negative.
constexpr auto kValore = valori();

// OpenSSL counts in int: hand it at most this much per call.
constexpr std::size_t kMaxPezzo = INT_MAX / 2;

}  // namespace

// ---- Sha256 -------------------------------------------------------------------------------------

struct Sha256::Stato {
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    ~Stato() { EVP_MD_CTX_free(ctx); }
};

Sha256::Sha256() : s_(std::make_unique<Stato>()) {
    EVP_DigestInit_ex(s_->ctx, EVP_sha256(), nullptr);
}
Sha256::~Sha256() = default;

void Sha256::aggiungi(std::span<const std::uint8_t> dati) {
    if (!dati.empty()) EVP_DigestUpdate(s_->ctx, dati.data(), dati.size());
}

Digest Sha256::fine() {
    Digest out{};
    unsigned int n = 0;
    EVP_DigestFinal_ex(s_->ctx, out.data(), &n);
    return out;
}

// ---- PBKDF2 -------------------------------------------------------------------------------------

std::optional<std::array<std::uint8_t, 32>> pbkdf2_sha256(std::span<const std::uint8_t> frase,
                                                          std::span<const std::uint8_t> sale,
                                                          std::uint32_t iterazioni) {
    // OpenSSL takes the count and both lengths as int, so values that would not survive the casts
    // below are refused first.
    if (iterazioni < 1 || iterazioni > static_cast<std::uint32_t>(INT_MAX) ||
        frase.size() > kMaxPezzo || sale.size() > kMaxPezzo)
        return std::nullopt;
    std::array<std::uint8_t, 32> chiave{};
    // An empty span may carry a null pointer; a real address with length 0 stands in for it.
    static const std::uint8_t vuoto = 0;
    if (PKCS5_PBKDF2_HMAC(reinterpret_cast<const char*>(frase.empty() ? &vuoto : frase.data()),
                          static_cast<int>(frase.size()), sale.empty() ? &vuoto : sale.data(),
                          static_cast<int>(sale.size()), static_cast<int>(iterazioni), EVP_sha256(),
                          static_cast<int>(chiave.size()), chiave.data()) != 1)
        return std::nullopt;
    return chiave;
}

// ---- AES-256-GCM --------------------------------------------------------------------------------

struct AesGcm::Stato {
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    Verso verso = Verso::cifra;
    // Decrypting: the last bytes seen, which may be the tag.
    std::array<std::uint8_t, TAG_GCM> coda{};
    // How many bytes of `coda` are filled, from the front; never more than TAG_GCM.
    std::size_t in_coda = 0;
    ~Stato() { EVP_CIPHER_CTX_free(ctx); }

    // Runs n bytes through the cipher and appends the result. GCM gives as many bytes as it takes,
    // so the string grows by k first, OpenSSL writes straight into it, and the second resize cuts
    // it to the count reported.
    void passa(const std::uint8_t* p, std::size_t n, std::string& uscita) {
        while (n > 0) {
            const std::size_t k = std::min(n, kMaxPezzo);
            const std::size_t prima = uscita.size();
            uscita.resize(prima + k);
            int scritti = 0;
            EVP_CipherUpdate(ctx, reinterpret_cast<unsigned char*>(uscita.data() + prima), &scritti,
                             p, static_cast<int>(k));
            uscita.resize(prima + static_cast<std::size_t>(std::max(scritti, 0)));
            p += k;
            n -= k;
        }
    }
};

AesGcm::AesGcm() : s_(std::make_unique<Stato>()) {}
AesGcm::AesGcm(AesGcm&&) noexcept = default;
AesGcm& AesGcm::operator=(AesGcm&&) noexcept = default;
AesGcm::~AesGcm() = default;

std::optional<AesGcm> AesGcm::crea(Verso verso, std::span<const std::uint8_t, 32> chiave,
                                   std::span<const std::uint8_t> iv) {
    if (iv.empty() || iv.size() > kMaxPezzo) return std::nullopt;
    AesGcm out;
    out.s_->verso = verso;
    EVP_CIPHER_CTX* ctx = out.s_->ctx;
    const int enc = verso == Verso::cifra ? 1 : 0;
    // The order matters: choose the cipher, set the IV length, then give key and IV. OpenSSL reads
    // as many IV bytes as the length in force, which is 12 for GCM unless changed.
    if (ctx == nullptr ||
        EVP_CipherInit_ex(ctx, EVP_aes_256_gcm(), nullptr, nullptr, nullptr, enc) != 1 ||
        EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(iv.size()), nullptr) !=
            1 ||
        EVP_CipherInit_ex(ctx, nullptr, nullptr, chiave.data(), iv.data(), enc) != 1)
        return std::nullopt;
    return out;
}

// Decrypting, the end of the stream is unknown until `fine`, so the newest 16 bytes wait in `coda`
// and older ones go to the cipher. With 10 held and 20 arriving, 14 pass on: the 10 held, then 4
// new; the other 16 become the tail.
void AesGcm::aggiungi(std::span<const std::uint8_t> dati, std::string& uscita) {
    Stato& s = *s_;
    if (s.verso == Verso::cifra) {
        s.passa(dati.data(), dati.size(), uscita);
        return;
    }
    // Everything but the last 16 bytes seen is ciphertext.
    const std::size_t totale = s.in_coda + dati.size();
    // Up to 16 bytes in all could still be the whole tag, so nothing is decrypted yet.
    if (totale <= TAG_GCM) {
        std::copy(dati.begin(), dati.end(),
                  s.coda.begin() + static_cast<std::ptrdiff_t>(s.in_coda));
        s.in_coda = totale;
        return;
    }
    std::size_t da_passare = totale - TAG_GCM;
    // First what the tail held, then the new bytes.
    const std::size_t dalla_coda = std::min(da_passare, s.in_coda);
    // The held bytes came earlier in the stream, so they must reach the cipher before the new
    // ones.
    s.passa(s.coda.data(), dalla_coda, uscita);
    // Moves what stays held to the front. With 16 held and 5 arriving, 5 pass on, 11 move down and
    // the 5 new bytes fill the tail again.
    std::copy(s.coda.begin() + static_cast<std::ptrdiff_t>(dalla_coda),
              s.coda.begin() + static_cast<std::ptrdiff_t>(s.in_coda), s.coda.begin());
    s.in_coda -= dalla_coda;
    da_passare -= dalla_coda;
    // Is above zero only when the tail has been emptied, so stream order holds.
    s.passa(dati.data(), da_passare, uscita);
    const auto resto = dati.subspan(da_passare);
    std::copy(resto.begin(), resto.end(), s.coda.begin() + static_cast<std::ptrdiff_t>(s.in_coda));
    s.in_coda += resto.size();
}

bool AesGcm::fine(std::string& uscita) {
    Stato& s = *s_;
    // GCM leaves no data for the final call; the buffer only gives OpenSSL a place to write.
    std::array<unsigned char, 32> ultimo{};
    int n = 0;
    if (s.verso == Verso::cifra) {
        if (EVP_CipherFinal_ex(s.ctx, ultimo.data(), &n) != 1) return false;
        std::array<unsigned char, TAG_GCM> tag{};
        // The tag exists only after the final call has succeeded.
        if (EVP_CIPHER_CTX_ctrl(s.ctx, EVP_CTRL_GCM_GET_TAG, static_cast<int>(tag.size()),
                                tag.data()) != 1)
            return false;
        uscita.append(reinterpret_cast<const char*>(tag.data()), tag.size());
        return true;
    }
    // Fewer than 16 bytes in the whole stream cannot contain a tag.
    if (s.in_coda != TAG_GCM) return false;
    // The expected tag must be set before the final call, because that call does the comparison.
    if (EVP_CIPHER_CTX_ctrl(s.ctx, EVP_CTRL_GCM_SET_TAG, static_cast<int>(TAG_GCM),
                            s.coda.data()) != 1)
        return false;
    return EVP_CipherFinal_ex(s.ctx, ultimo.data(), &n) == 1;
}

// ---- base64 -------------------------------------------------------------------------------------

void Base64Scrittore::aggiungi(std::span<const std::uint8_t> dati, std::string& uscita) {
    // First completes the group left by the previous call, then encodes whole groups in bulk, then
    // keeps 0 to 2 bytes. With 1 byte pending and 6 arriving, 2 complete the group, 3 are encoded
    // directly and 1 is kept.
    std::size_t i = 0;
    while (n_ > 0 && n_ < 3 && i < dati.size()) resto_[n_++] = dati[i++];
    // May still be false here when the piece was too short to complete the group; the bytes then
    // simply wait.
    if (n_ == 3) {
        uscita += base64_encode(std::span<const std::uint8_t>(resto_.data(), 3));
        n_ = 0;
    }
    const std::size_t intere = (dati.size() - i) / 3 * 3;
    if (intere > 0) {
        const std::size_t prima = uscita.size();
        // Sized once so the loop can write through a pointer: 4 characters for 3 bytes.
        uscita.resize(prima + intere / 3 * 4);
        char* o = uscita.data() + prima;
        for (std::size_t k = i; k < i + intere; k += 3) {
            const std::uint32_t v = static_cast<std::uint32_t>(dati[k]) << 16 |
                                    static_cast<std::uint32_t>(dati[k + 1]) << 8 | dati[k + 2];
            *o++ = kAlfabeto[v >> 18 & 63];
            *o++ = kAlfabeto[v >> 12 & 63];
            *o++ = kAlfabeto[v >> 6 & 63];
            *o++ = kAlfabeto[v & 63];
        }
        i += intere;
    }
    while (i < dati.size()) resto_[n_++] = dati[i++];
}

// Padding can be written only here, since "=" in the middle would end the text early. The reset
// lets the object start a new text.
void Base64Scrittore::fine(std::string& uscita) {
    if (n_ > 0) uscita += base64_encode(std::span<const std::uint8_t>(resto_.data(), n_));
    n_ = 0;
}

// Collects four values across calls and decodes them together. Bytes of groups completed before a
// bad character are already in `uscita` when this returns false.
bool Base64Lettore::aggiungi(std::string_view testo, std::string& uscita) {
    constexpr int PAD = -2;
    if (guasto_) return false;
    for (char ch : testo) {
        const auto c = static_cast<unsigned char>(ch);
        int v = kValore[c];
        // Nothing after a group with padding; padding in the third or fourth place only; after
        // padding in the third place, only padding.
        if (chiuso_ || (c == '=' && n_ < 2) || (c != '=' && v < 0) ||
            (c != '=' && n_ == 3 && gruppo_[2] == PAD)) {
            guasto_ = true;
            return false;
        }
        if (c == '=') v = PAD;
        // PAD is stored like a value so that the group still counts to four.
        gruppo_[n_++] = v;
        if (n_ < 4) continue;
        n_ = 0;
        const int a = gruppo_[0], b = gruppo_[1], c3 = gruppo_[2], d = gruppo_[3];
        uscita.push_back(static_cast<char>(a << 2 | b >> 4));
        // Two characters and two pads make one byte: "Zg==" has values 25 and 32, and 25 << 2 | 32
        // >> 4 is 102.
        if (c3 == PAD) {
            chiuso_ = true;
            continue;
        }
        uscita.push_back(static_cast<char>((b & 15) << 4 | c3 >> 2));
        if (d == PAD) {
            chiuso_ = true;
            continue;
        }
        uscita.push_back(static_cast<char>((c3 & 3) << 6 | d));
    }
    return true;
}

// A nonzero `n_` means the text stopped inside a group; an empty text passes.
bool Base64Lettore::fine() const {
    return !guasto_ && n_ == 0;
}

std::optional<Bytes> base64_come_atob(std::string_view testo) {
    std::string puliti;
    puliti.reserve(testo.size());
    for (char c : testo) {
        if (c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r') continue;
        puliti.push_back(c);
    }
    // Padding is dropped only at a full multiple of four. "Zg=" keeps its "=", which the table
    // then refuses.
    if (puliti.size() % 4 == 0) {
        for (int k = 0; k < 2 && !puliti.empty() && puliti.back() == '='; ++k) puliti.pop_back();
    }
    if (puliti.size() % 4 == 1) return std::nullopt;
    Bytes out;
    // The extra 2 covers a last group of three characters, which yields two bytes.
    out.reserve(puliti.size() / 4 * 3 + 2);
    std::uint32_t bits = 0;
    int quanti = 0;
    for (char ch : puliti) {
        const int v = kValore[static_cast<unsigned char>(ch)];
        if (v < 0) return std::nullopt;
        // Old bits run off the top of the unsigned value harmlessly, as only the lowest `quanti`
        // are still needed. Bits left at the end are ignored: "Zh" gives 102, just as "Zg" does.
        bits = bits << 6 | static_cast<std::uint32_t>(v);
        quanti += 6;
        if (quanti >= 8) {
            quanti -= 8;
            out.push_back(static_cast<std::uint8_t>(bits >> quanti & 0xff));
        }
    }
    return out;
}

}  // namespace util::cifra
