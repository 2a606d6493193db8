#ifndef KESTRO_ARCH_TCFCONFIGURATION_H
#define KESTRO_ARCH_TCFCONFIGURATION_H

#include <vector>

#include "util/Property.h"

namespace kestro::arch {

// Reader of a tool-configuration (TCF) file: an XML file whose root holds, among the settings
// of other tools, a <configuration name="Kestro"> element with a <string> of properties, one
// per line. Parse collects them; the caller applies them.
class TcfConfiguration {
public:
    static constexpr const char* kTcfErrorParseXML = "Failed to parse XML file";
    static constexpr const char* kTcfErrorConfigNode = "Failed to obtain Kestro configuration node from TCF";
    static constexpr const char* kTcfErrorConfigString =
        "Failed to obtain Kestro configuration string from TCF";
    static constexpr const char* kTcfErrorConfigProps =
        "Failed to obtain Kestro configuration properties from TCF";
    static constexpr const char* kTcfErrorParseProps =
        "Failed to parse Kestro configuration properties from TCF";

    static constexpr const char* kTcfConfigNode = "configuration";
    static constexpr const char* kTcfNameAttrib = "name";
    static constexpr const char* kTcfKestroName = "Kestro";
    static constexpr const char* kTcfPropsString = "string";

    TcfConfiguration() = default;
    ~TcfConfiguration() = default;
    TcfConfiguration(const TcfConfiguration&) = delete;
    TcfConfiguration& operator=(const TcfConfiguration&) = delete;

    // True when the properties were read; otherwise false with `error` saying why. Nothing
    // is logged: the caller reports the error text.
    bool Parse(const char* path);

    std::vector<util::Property> properties;
    const char* error = nullptr;
};

} // namespace kestro::arch

#endif
