#pragma once
// The little of an XML DOM that the settings reader needs: load a text,
// select one node by XPath, take a child element by its exact name, read an
// element's text content. Each build links one parser behind this interface
// (chosen in Settings/CMakeLists.txt).
//
// Lookups answer in three ways, because an error of the parser (running out of
// memory, for one) ends the reading, while an absent element does not.

#include <cstddef>
#include <memory>

#include "Util/SecureBuffer.h"

namespace Tracking {

enum class XmlLookup { Found, Absent, Failed };

class CXmlNode;

class CXmlDocument {
public:
    CXmlDocument();
    ~CXmlDocument();
    CXmlDocument(CXmlDocument&&) noexcept;
    CXmlDocument& operator=(CXmlDocument&&) noexcept;
    CXmlDocument(const CXmlDocument&) = delete;
    CXmlDocument& operator=(const CXmlDocument&) = delete;

    // Makes the parser's document; false when none can be made.
    bool Create();
    // Parses length bytes of ANSI text. The parser may work in place: text
    // may be changed and must stay alive as long as the document; whoever owns
    // it wipes it. Whether the text was well-formed is not reported: a text
    // that is not yields an empty document, in which nothing is found.
    void Load(char* text, std::size_t length);
    // The first node in document order that the expression selects.
    XmlLookup SelectSingleNode(const char* xpath, CXmlNode& node) const;

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
};

// A node of a CXmlDocument; it must not outlive its document.
class CXmlNode {
public:
    CXmlNode();
    ~CXmlNode();
    CXmlNode(CXmlNode&&) noexcept;
    CXmlNode& operator=(CXmlNode&&) noexcept;
    CXmlNode(const CXmlNode&) = delete;
    CXmlNode& operator=(const CXmlNode&) = delete;

    // The first child element whose name is exactly name (case-sensitive).
    XmlLookup SelectChild(const char* name, CXmlNode& child) const;
    // The text content (all text below the node, in document order) as ANSI
    // text into text, replacing what it held. False on a parser error.
    bool GetText(SecureBuffer& text) const;

    struct Impl;

private:
    friend class CXmlDocument;
    std::unique_ptr<Impl> impl_;
};

}  // namespace Tracking
