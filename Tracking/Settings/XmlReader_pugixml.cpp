// The XML reader on pugixml. The text is parsed in place, in the caller's
// (wiped) buffer, so the parser keeps no copy of the document's values.
#include "Settings/XmlReader.h"

#include <cstring>
#include <new>

#include <pugixml.hpp>

namespace Tracking {

struct CXmlDocument::Impl {
    pugi::xml_document document;
};

struct CXmlNode::Impl {
    pugi::xml_node node;
};

namespace {

bool IsText(const pugi::xml_node& node) {
    return node.type() == pugi::node_pcdata || node.type() == pugi::node_cdata;
}

bool SetNode(CXmlNode::Impl*& out, const pugi::xml_node& node) {
    out = new (std::nothrow) CXmlNode::Impl{node};
    return out != nullptr;
}

// Exactly one element at the top, and no text beside it.
bool HasSingleRoot(const pugi::xml_document& document) {
    int elements = 0;
    for (pugi::xml_node node = document.first_child(); node; node = node.next_sibling()) {
        if (node.type() == pugi::node_element) ++elements;
        if (IsText(node)) return false;
    }
    return elements == 1;
}

}  // namespace

CXmlDocument::CXmlDocument() = default;
CXmlDocument::~CXmlDocument() = default;
CXmlDocument::CXmlDocument(CXmlDocument&&) noexcept = default;
CXmlDocument& CXmlDocument::operator=(CXmlDocument&&) noexcept = default;

bool CXmlDocument::Create() {
    impl_.reset(new (std::nothrow) Impl);
    return impl_ != nullptr;
}

void CXmlDocument::Load(char* text, std::size_t length) {
    if (!impl_ || text == nullptr) return;
    // The system's ANSI code page is UTF-8 here; parsing in place converts
    // nothing and copies nothing.
    const pugi::xml_parse_result result =
        impl_->document.load_buffer_inplace(text, length, pugi::parse_default, pugi::encoding_utf8);
    // pugixml keeps what it parsed before an error, and accepts a few texts
    // that are not XML documents at all; a document that is not well-formed
    // must hold nothing, so that no value is taken from it.
    if (!result || !HasSingleRoot(impl_->document)) impl_->document.reset();
}

XmlLookup CXmlDocument::SelectSingleNode(const char* xpath, CXmlNode& node) const {
    if (!impl_ || xpath == nullptr) return XmlLookup::Failed;
    try {
        const pugi::xpath_node found = impl_->document.select_node(xpath);
        if (!found.node()) return XmlLookup::Absent;
        CXmlNode::Impl* impl = nullptr;
        if (!SetNode(impl, found.node())) return XmlLookup::Failed;
        node.impl_.reset(impl);
        return XmlLookup::Found;
    } catch (...) {
        // An expression the parser cannot compile, or memory running out.
        return XmlLookup::Failed;
    }
}

CXmlNode::CXmlNode() = default;
CXmlNode::~CXmlNode() = default;
CXmlNode::CXmlNode(CXmlNode&&) noexcept = default;
CXmlNode& CXmlNode::operator=(CXmlNode&&) noexcept = default;

XmlLookup CXmlNode::SelectChild(const char* name, CXmlNode& child) const {
    if (!impl_ || name == nullptr) return XmlLookup::Failed;
    for (pugi::xml_node candidate = impl_->node.first_child(); candidate; candidate = candidate.next_sibling()) {
        if (candidate.type() != pugi::node_element || std::strcmp(candidate.name(), name) != 0) continue;
        // A node that held another child before takes this one in its place.
        if (child.impl_) {
            child.impl_->node = candidate;
            return XmlLookup::Found;
        }
        CXmlNode::Impl* impl = nullptr;
        if (!SetNode(impl, candidate)) return XmlLookup::Failed;
        child.impl_.reset(impl);
        return XmlLookup::Found;
    }
    return XmlLookup::Absent;
}

bool CXmlNode::GetText(SecureBuffer& text) const {
    // The buffer's memory serves again: one buffer reads one value after
    // another.
    text.Shrink(0);
    if (!impl_) return false;
    if (!text.Append("", 0)) return false;
    // Depth-first walk of everything below the node, in document order.
    const pugi::xml_node root = impl_->node;
    pugi::xml_node current = root.first_child();
    while (current) {
        if (IsText(current)) {
            const char* value = current.value();
            if (!text.Append(value, std::strlen(value))) return false;
        }
        if (current.first_child()) {
            current = current.first_child();
            continue;
        }
        while (current != root && !current.next_sibling()) current = current.parent();
        if (current == root) break;
        current = current.next_sibling();
    }
    return true;
}

}  // namespace Tracking
