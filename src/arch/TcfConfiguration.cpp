#include "arch/TcfConfiguration.h"

#include <cstring>

#include <tinyxml2.h>

#include "util/Os.h"

namespace kestro::arch {

bool TcfConfiguration::Parse(const char* path) {
    error = nullptr;
    tinyxml2::XMLDocument document(true, tinyxml2::PRESERVE_WHITESPACE);
    // Only a regular file is opened: the XML reader would wait for ever for the writer of a FIFO.
    if (!util::Os::IsFile(path) || document.LoadFile(path) != tinyxml2::XML_SUCCESS) {
        error = kTcfErrorParseXML;
        return false;
    }
    const tinyxml2::XMLElement* root = document.FirstChildElement();
    if (root == nullptr) {
        error = kTcfErrorParseXML;
        return false;
    }
    // Only the direct children of the root are searched, and only the first match counts.
    const tinyxml2::XMLElement* config = nullptr;
    for (const tinyxml2::XMLNode* node = root->FirstChild(); node != nullptr; node = node->NextSibling()) {
        const tinyxml2::XMLElement* element = node->ToElement();
        if (element == nullptr || strcmp(element->Name(), kTcfConfigNode) != 0)
            continue;
        const char* name = element->Attribute(kTcfNameAttrib);
        if (name != nullptr && strcmp(name, kTcfKestroName) == 0) {
            config = element;
            break;
        }
    }
    if (config == nullptr) {
        error = kTcfErrorConfigNode;
        return false;
    }
    const tinyxml2::XMLElement* string = config->FirstChildElement(kTcfPropsString);
    if (string == nullptr || string->FirstChild() == nullptr) {
        error = kTcfErrorConfigString;
        return false;
    }
    const tinyxml2::XMLText* text = string->FirstChild()->ToText();
    if (text == nullptr || text->Value() == nullptr) {
        error = kTcfErrorConfigProps;
        return false;
    }
    if (!util::parse_prop_file(text->Value(), &properties, true)) {
        error = kTcfErrorParseProps;
        return false;
    }
    return true;
}

} // namespace kestro::arch
