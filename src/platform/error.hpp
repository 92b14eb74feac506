#pragma once
// The error of the platform helpers.

#include <string>
#include <variant>

namespace platform {

struct PlatformError {
    struct DataDirUnknown {};
    struct MachineIdUnreadable {
        std::string text;
    };
    struct NotImplemented {
        std::string primitive;  // a fixed name of the missing primitive
    };
    std::variant<DataDirUnknown, MachineIdUnreadable, NotImplemented> kind;

    // The display form:
    //   "cartella dati non determinabile"
    //   "identificatore macchina non leggibile: {text}"
    //   "primitiva non implementata in questo ciclo: {primitive}"
    std::string text() const;

    friend bool operator==(const PlatformError&, const PlatformError&) = default;
};

inline bool operator==(const PlatformError::DataDirUnknown&, const PlatformError::DataDirUnknown&) {
    return true;
}
inline bool operator==(const PlatformError::MachineIdUnreadable& a,
                       const PlatformError::MachineIdUnreadable& b) {
    return a.text == b.text;
}
inline bool operator==(const PlatformError::NotImplemented& a,
                       const PlatformError::NotImplemented& b) {
    return a.primitive == b.primitive;
}

}  // namespace platform
