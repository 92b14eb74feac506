/*
 * Holds the fixed catalogue of document stores and derives from it the SQL that creates their
 * tables and indexes, along with the JSON text of documents. The columns named by a store's
 * indexes become extra text columns of its table, which the index statements then refer to, so a
 * table has to be created before its indexes. prop_as_sql turns a document's property into a value
 * for such a column, writing numbers exactly as the document text does. Document text comes from
 * one walk over the value, with string and number formatting of its own.
 */
#include "store/schema.hpp"

#include <array>
#include <charconv>
#include <cmath>
#include <system_error>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace store::schema {

namespace {

// In each pair the SQL column comes first, then the document property.
constexpr Column BY_VAULT[] = {{"vault_id", "vaultId"}};
constexpr Column BY_VAULT_SESSION[] = {{"vault_id", "vaultId"}, {"session_id", "sessionId"}};

constexpr IndexDef ENTRIES_INDEXES[] = {{"byVault", BY_VAULT}};
constexpr IndexDef IMPORTS_INDEXES[] = {{"byVault", BY_VAULT}};
constexpr IndexDef SET_LOGS_INDEXES[] = {{"byVaultSession", BY_VAULT_SESSION}};

// Column names go into the SQL unquoted, so they must be plain identifiers. "athletes" names
// vaultId where the other KeyPath stores name key, yet its table's key column is still called
// `key`, since create_table_sql looks only at the key kind.
constexpr StoreDef STORES[] = {
    {"athletes", KeyKind::KeyPath, "vaultId", {}},
    {"entries", KeyKind::KeyPath, "key", ENTRIES_INDEXES},
    {"sections", KeyKind::KeyPath, "key", {}},
    {"analyses", KeyKind::KeyPath, "key", {}},
    {"imports", KeyKind::AutoIncrement, "id", IMPORTS_INDEXES},
    {"meta", KeyKind::KeyPath, "key", {}},
    {"setLogs", KeyKind::KeyPath, "key", SET_LOGS_INDEXES},
    {"exerciseMap", KeyKind::KeyPath, "key", {}},
};

// ---- JSON text --------------------------------------------------------------------------------

constexpr char HEX[] = "0123456789abcdef";

// Length of the valid UTF-8 sequence starting at s[i], or 0 when it is not valid.
std::size_t utf8_len(std::string_view s, std::size_t i) {
    // char may be signed; without the cast, bytes from 0x80 up could compare as negative.
    auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
    unsigned char c = b(i);
    std::size_t n;
    std::uint32_t cp;
    // 0xc0 and 0xc1 could only begin overlong forms and bytes above 0xf4 would pass U+10FFFF, so
    // neither starts a sequence. ASCII also ends in the 0 below; the caller deals with it first.
    // For c3 a9, cp starts as 3 and becomes (3 << 6) | 0x29 = 0xe9.
    if (c >= 0xc2 && c <= 0xdf) {
        n = 2;
        cp = c & 0x1f;
    } else if (c >= 0xe0 && c <= 0xef) {
        n = 3;
        cp = c & 0x0f;
    } else if (c >= 0xf0 && c <= 0xf4) {
        n = 4;
        cp = c & 0x07;
    } else {
        return 0;
    }
    if (i + n > s.size()) return 0;
    for (std::size_t k = 1; k < n; ++k) {
        if ((b(i + k) & 0xc0) != 0x80) return 0;
        cp = (cp << 6) | (b(i + k) & 0x3f);
    }
    // Refuses code points written in more bytes than they need, such as e0 80 80 for 0, and those
    // past the end of Unicode.
    if ((n == 3 && cp < 0x800) || (n == 4 && (cp < 0x10000 || cp > 0x10ffff))) return 0;
    // Surrogates are not characters and have no valid UTF-8 form: ed a0 80 would be U+D800.
    if (cp >= 0xd800 && cp <= 0xdfff) return 0;
    return n;
}

// Bytes that need no change are copied in runs, and each escape first flushes the run before it.
// For a"b, the quote at index 1 writes a and then the escape, run becomes 2, and the last append
// writes b.
void append_string(std::string& out, std::string_view s) {
    out.push_back('"');
    std::size_t run = 0;  // start of the bytes not yet copied
    for (std::size_t i = 0; i < s.size();) {
        auto c = static_cast<unsigned char>(s[i]);
        if (c >= 0x20 && c != '"' && c != '\\' && c < 0x80) {
            ++i;
            continue;
        }
        // A valid sequence is stepped over whole and stays in the run. An invalid byte goes on to
        // the switch and is replaced alone, so a cut e2 82 gives two replacement characters.
        if (c >= 0x80) {
            if (std::size_t n = utf8_len(s, i)) {
                i += n;
                continue;
            }
        }
        out.append(s.substr(run, i - run));
        switch (c) {
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            case '\b':
                out += "\\b";
                break;
            case '\f':
                out += "\\f";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            case '\t':
                out += "\\t";
                break;
            default:
                if (c < 0x20) {
                    out += "\\u00";
                    out.push_back(HEX[c >> 4]);
                    out.push_back(HEX[c & 0xf]);
                } else {
                    out += "\xef\xbf\xbd";  // a byte that is not UTF-8: U+FFFD
                }
        }
        ++i;
        run = i;
    }
    out.append(s.substr(run));
    out.push_back('"');
}

// The shortest digits that read back to the same double, laid out in decimal when the exponent is
// moderate ("0.001", "2.5", "1000000000000000.0") and in exponent form otherwise ("1e300",
// "1.5e-7"); integral values keep ".0" so that they read back as floating values.
void append_double(std::string& out, double d) {
    // JSON has no NaN or infinity.
    if (!std::isfinite(d)) {
        out += "null";
        return;
    }
    std::array<char, 64> buf;
    auto [end, ec] =
        std::to_chars(buf.data(), buf.data() + buf.size(), d, std::chars_format::scientific);
    if (ec != std::errc()) {
        out += "null";
        return;
    }
    std::string_view sci(buf.data(), static_cast<std::size_t>(end - buf.data()));
    bool negative = false;
    if (!sci.empty() && sci[0] == '-') {
        negative = true;
        sci.remove_prefix(1);
    }
    auto epos = sci.find('e');
    std::string digits;
    // The digits without their point, with the exponent apart, are all the layouts below need:
    // 0.00125 arrives as 1.25e-03 and gives digits "125", exp10 -3, kk -2 and k -5.
    for (char c : sci.substr(0, epos))
        if (c != '.') digits.push_back(c);
    int exp10 = 0;
    auto ex = sci.substr(epos + 1);
    // from_chars does not accept a leading plus, which to_chars writes for exponents of zero and
    // above.
    if (!ex.empty() && ex[0] == '+') ex.remove_prefix(1);
    std::from_chars(ex.data(), ex.data() + ex.size(), exp10);

    const int length = static_cast<int>(digits.size());
    const int kk = exp10 + 1;   // position of the decimal point after the first digit
    const int k = kk - length;  // value = digits * 10^k
    if (negative) out.push_back('-');
    // Integral value, padded with zeros: 1500 has digits "15", kk 4 and k 2, giving "1500.0". Zero
    // has digits "0" and kk 1, giving "0.0". From 1e16 on, kk passes 16 and the exponent form is
    // used.
    if (k >= 0 && kk <= 16) {
        out += digits;
        out.append(static_cast<std::size_t>(k), '0');
        out += ".0";
    } else if (kk > 0 && kk <= 16) {
        // k is negative here, so at least one digit is left for after the point: 25.5 has digits
        // "255" and kk 2.
        out.append(digits, 0, static_cast<std::size_t>(kk));
        out.push_back('.');
        out.append(digits, static_cast<std::size_t>(kk));
    } else if (kk > -5 && kk <= 0) {
        // -kk zeros follow the point: kk -2 with "125" gives "0.00125". The smallest exponent laid
        // out this way is -5, "0.00001"; 1e-6 takes the exponent form.
        out += "0.";
        out.append(static_cast<std::size_t>(-kk), '0');
        out += digits;
    } else {
        out.push_back(digits[0]);
        if (length > 1) {
            out.push_back('.');
            out.append(digits, 1);
        }
        out.push_back('e');
        // kk - 1 is exp10 again, written without a plus or leading zeros.
        out += std::to_string(kk - 1);
    }
}

template <class I>
void append_integer(std::string& out, I v) {
    // The longest 64-bit values, signed or unsigned, take 20 characters, so the conversion cannot
    // run out of room.
    std::array<char, 24> buf;
    auto [end, ec] = std::to_chars(buf.data(), buf.data() + buf.size(), v);
    (void)ec;
    out.append(buf.data(), end);
}

}  // namespace

namespace {

// A scalar's text.
void append_scalar(std::string& out, const nlohmann::json& doc) {
    using T = nlohmann::json::value_t;
    switch (doc.type()) {
        case T::string:
            append_string(out, doc.get_ref<const std::string&>());
            break;
        case T::boolean:
            out += doc.get<bool>() ? "true" : "false";
            break;
        case T::number_integer:
            append_integer(out, doc.get<std::int64_t>());
            break;
        case T::number_unsigned:
            append_integer(out, doc.get<std::uint64_t>());
            break;
        case T::number_float:
            append_double(out, doc.get<double>());
            break;
        case T::binary:
            out += doc.dump();
            break;
        // Objects and arrays do not get here from append_doc_text, which opens them itself; a
        // discarded value is written as null.
        case T::object:
        case T::array:
        case T::null:
        case T::discarded:
            out += "null";
            break;
    }
}

}  // namespace

// Walks with a stack of open containers instead of recursing, so a document of any depth is
// written without growing the thread's stack.
void append_doc_text(std::string& out, const nlohmann::json& doc) {
    using Object = nlohmann::json::object_t;
    using Array = nlohmann::json::array_t;
    // Only the iterator that matches the node's type is set and may be compared. Both point into
    // the document, which must not change during the walk.
    struct Open {
        const nlohmann::json* node;
        Object::const_iterator member;  // next member of an object
        Array::const_iterator item;     // next element of an array
        bool first = true;
    };
    std::vector<Open> open;
    // Writes `v`: a scalar at once; a container's opening bracket, its contents left to the loop.
    auto start = [&](const nlohmann::json& v) {
        if (v.is_object()) {
            out.push_back('{');
            open.push_back({&v, v.get_ref<const Object&>().begin(), {}});
        } else if (v.is_array()) {
            out.push_back('[');
            open.push_back({&v, {}, v.get_ref<const Array&>().begin()});
        } else {
            append_scalar(out, v);
        }
    };
    start(doc);
    // The innermost open container is always the last one. {"a":[1,2]} writes the brace and the
    // name, pushes the array and finishes it, then comes back to the object to close it.
    while (!open.empty()) {
        Open& top = open.back();
        const nlohmann::json* next = nullptr;
        if (top.node->is_object()) {
            if (top.member == top.node->get_ref<const Object&>().end()) {
                out.push_back('}');
                open.pop_back();
                continue;
            }
            if (!top.first) out.push_back(',');
            append_string(out, top.member->first);
            out.push_back(':');
            next = &top.member->second;
            // The step to the next member has to be taken before start pushes a container: the
            // vector may reallocate and leave `top` dangling.
            ++top.member;
        } else {
            if (top.item == top.node->get_ref<const Array&>().end()) {
                out.push_back(']');
                open.pop_back();
                continue;
            }
            if (!top.first) out.push_back(',');
            next = &*top.item;
            ++top.item;
        }
        top.first = false;
        start(*next);  // may grow `open`: `top` is not used after this
    }
}

// Members come out in the order of object_t, sorted by name, so the order they had in the source
// text does not show.
std::string doc_text(const nlohmann::json& doc) {
    std::string out;
    out.reserve(256);
    append_doc_text(out, doc);
    return out;
}

// ---- Catalogue --------------------------------------------------------------------------------

std::span<const StoreDef> stores() {
    return STORES;
}

// The match is exact, and an unknown name gives null. The pointer refers to the constant
// catalogue, so it stays valid and is not to be freed.
const StoreDef* store_def(std::string_view name) {
    for (const auto& s : STORES)
        if (s.name == name) return &s;
    return nullptr;
}

const IndexDef* StoreDef::index(std::string_view index_name) const {
    for (const auto& i : indexes)
        if (i.name == index_name) return &i;
    return nullptr;
}

// A column shared by several indexes is kept once, at its first appearance, because CREATE TABLE
// refuses a repeated column name.
std::vector<Column> StoreDef::index_columns() const {
    std::vector<Column> out;
    for (const auto& index : indexes) {
        for (const auto& col : index.columns) {
            bool seen = false;
            for (const auto& c : out) seen = seen || c.first == col.first;
            if (!seen) out.push_back(col);
        }
    }
    return out;
}

// For "entries" this gives CREATE TABLE IF NOT EXISTS "entries" (key TEXT PRIMARY KEY, vault_id
// TEXT, doc TEXT NOT NULL). Index columns may be null, as prop_as_sql can return null. A table
// that exists is left as it is, so a column added to the catalogue does not reach it through this
// statement.
std::string StoreDef::create_table_sql() const {
    std::string defs = key_kind == KeyKind::AutoIncrement ? "id INTEGER PRIMARY KEY AUTOINCREMENT"
                                                          : "key TEXT PRIMARY KEY";
    for (const auto& [column, property] : index_columns()) {
        (void)property;
        defs += fmt::format(", {} TEXT", column);
    }
    defs += ", doc TEXT NOT NULL";
    return fmt::format("CREATE TABLE IF NOT EXISTS \"{}\" ({})", name, defs);
}

std::vector<std::string> StoreDef::create_index_sql() const {
    std::vector<std::string> out;
    for (const auto& index : indexes) {
        std::string cols;
        for (const auto& [column, property] : index.columns) {
            (void)property;
            if (!cols.empty()) cols += ", ";
            cols += column;
        }
        // Index names are shared by the whole SQLite database, and both entries and imports have a
        // byVault, hence the store's name in front. The column order is the index's:
        // "setLogs_byVaultSession" covers (vault_id, session_id) and also serves lookups by
        // vault_id alone.
        out.push_back(fmt::format("CREATE INDEX IF NOT EXISTS \"{}_{}\" ON \"{}\" ({})", name,
                                  index.name, name, cols));
    }
    return out;
}

// Index columns hold text, so the type is lost: true and "true" give the same value, while 5 and
// 5.0 give "5" and "5.0" and do not match. A missing property, a null, an array or an object gives
// SQL NULL.
sql::Value prop_as_sql(const nlohmann::json& doc, std::string_view property) {
    if (!doc.is_object()) return sql::null();
    const auto& obj = doc.get_ref<const nlohmann::json::object_t&>();
    auto it = obj.find(property);
    if (it == obj.end()) return sql::null();
    const auto& v = it->second;
    if (v.is_string()) return v.get<std::string>();
    if (v.is_boolean()) return std::string(v.get<bool>() ? "true" : "false");
    if (v.is_number()) return doc_text(v);
    return sql::null();
}

}  // namespace store::schema
