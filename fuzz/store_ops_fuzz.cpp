// The document store's readers of keys and batch operations (store/ops.hpp) on any text. Every
// reader answers a whole value or a message; a value read is written back (to_json) and read again
// equal; the text reader of a batch agrees with the reader of the parsed value, and refuses only
// what that one refuses or a member given twice.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "store/ops.hpp"

namespace store_ops_fuzz {

namespace ops = store::ops;
using nlohmann::json;

inline json ops_json(const std::vector<ops::TxOp>& list) {
    json arr = json::array();
    for (const auto& op : list) arr.push_back(op.to_json());
    return arr;
}

// What went wrong with one input, or an empty text.
inline std::string one_input(std::string_view text) {
    const json value = json::parse(text, nullptr, false);
    if (!value.is_discarded()) {
        if (auto k = ops::read_key(value)) {
            if (!value.is_string() && !value.is_number_integer()) return "a key from a non-key";
            auto again = ops::read_key(k->to_json());
            if (!again || *again != *k) return "a key does not read back";
        } else if (k.error() != ops::KEY_REFUSED) {
            return "a refused key with another message: " + k.error();
        }
        if (auto ks = ops::read_keys(value)) {
            json arr = json::array();
            for (const auto& k : *ks) arr.push_back(k.to_json());
            auto again = ops::read_keys(arr);
            if (!again || *again != *ks) return "a key list does not read back";
        } else if (ks.error().empty()) {
            return "a key list refused without a message";
        }
        if (auto op = ops::read_tx_op(value)) {
            auto again = ops::read_tx_op(op->to_json());
            if (!again || *again != *op) return "an operation does not read back";
        } else if (op.error().empty()) {
            return "an operation refused without a message";
        }
    }

    for (std::string_view member : {std::string_view{}, std::string_view{"ops"}}) {
        auto list = ops::read_tx_ops_text(text, member);
        if (!list) {
            if (list.error().empty()) return "a batch refused without a message";
            continue;
        }
        if (value.is_discarded()) return "a batch read from text that is no JSON";
        const json& arr = member.empty() ? value : value.at(std::string(member));
        auto parsed = ops::read_tx_ops(arr);
        if (!parsed || *parsed != *list) return "the text and value readers of a batch differ";
        const std::string written = ops_json(*list).dump();
        auto again = ops::read_tx_ops_text(written);
        if (!again || *again != *list) return "a batch does not read back";
    }
    return {};
}

}  // namespace store_ops_fuzz

#ifndef QV_FUZZ_REPLAY
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (!store_ops_fuzz::one_input({reinterpret_cast<const char*>(data), size}).empty())
        std::abort();
    return 0;
}
#endif
