/*
 * Builds the Italian display text of a PlatformError by visiting its variant.
 */
#include "platform/error.hpp"

#include <type_traits>

namespace platform {

std::string PlatformError::text() const {
    return std::visit(
        [](const auto& k) -> std::string {
            using K = std::decay_t<decltype(k)>;
            if constexpr (std::is_same_v<K, DataDirUnknown>) {
                return "cartella dati non determinabile";
            } else if constexpr (std::is_same_v<K, MachineIdUnreadable>) {
                return "identificatore macchina non leggibile: " + k.text;
            } else {
                // Takes whatever the branches above leave, now NotImplemented alone; a new
                // alternative needs its own branch before this one.
                return "primitiva non implementata in questo ciclo: " + k.primitive;
            }
        },
        kind);
}

}  // namespace platform
