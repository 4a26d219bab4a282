// The XML reader on MSXML 6, the DOM of Windows' XML Core Services. The text
// goes in as a string (the ANSI bytes converted to UTF-16); values come out
// as the nodes' text, converted back to the ANSI code page. Every wide copy
// of the document or of a value is wiped before it is freed.
#include "Settings/XmlReader.h"

#include <windows.h>
#include <objbase.h>
#include <oleauto.h>
#include <msxml2.h>

#include <climits>
#include <cstring>
#include <new>
#include <utility>

#include "ComRuntime/ComOwners.h"

namespace Tracking {

namespace {

// {88D96A05-F192-11D4-A65F-0040963251E5}: DOMDocument60, the version-6
// document; its defaults forbid DTDs and external resolution, and its
// selection language is XPath.
const CLSID kClsidDomDocument60 = {0x88d96a05, 0xf192, 0x11d4, {0xa6, 0x5f, 0x00, 0x40, 0x96, 0x32, 0x51, 0xe5}};
// {2933BF81-7B36-11D2-B20E-00C04F983E60}: IXMLDOMDocument, given here so that
// the library needs no import library of interface identifiers.
const IID kIidXmlDomDocument = {0x2933bf81, 0x7b36, 0x11d2, {0xb2, 0x0e, 0x00, 0xc0, 0x4f, 0x98, 0x3e, 0x60}};
// {2933BF95-7B36-11D2-B20E-00C04F983E60}: IXMLDOMDocument2, for setProperty.
const IID kIidXmlDomDocument2 = {0x2933bf95, 0x7b36, 0x11d2, {0xb2, 0x0e, 0x00, 0xc0, 0x4f, 0x98, 0x3e, 0x60}};

using ComRuntime::ComPtr;

// A BSTR that is wiped and freed with the object.
class SecureBstr {
public:
    SecureBstr() = default;
    ~SecureBstr() { Reset(); }
    SecureBstr(const SecureBstr&) = delete;
    SecureBstr& operator=(const SecureBstr&) = delete;

    BSTR get() const { return value_; }
    BSTR* out() {
        Reset();
        return &value_;
    }
    void Attach(BSTR value) {
        Reset();
        value_ = value;
    }
    void Reset() {
        if (!value_) return;
        SecureWipe(value_, static_cast<std::size_t>(::SysStringLen(value_)) * sizeof(OLECHAR));
        ::SysFreeString(value_);
        value_ = nullptr;
    }

private:
    BSTR value_ = nullptr;
};

// ANSI text to a BSTR; false when it cannot be converted or allocated.
bool ToBstr(const char* text, std::size_t length, SecureBstr& out) {
    if (length > static_cast<std::size_t>(INT_MAX)) return false;
    if (length == 0) {
        out.Attach(::SysAllocStringLen(nullptr, 0));
        return out.get() != nullptr;
    }
    const int wide = ::MultiByteToWideChar(CP_ACP, 0, text, static_cast<int>(length), nullptr, 0);
    if (wide <= 0) return false;
    out.Attach(::SysAllocStringLen(nullptr, static_cast<UINT>(wide)));
    if (!out.get()) return false;
    return ::MultiByteToWideChar(CP_ACP, 0, text, static_cast<int>(length), out.get(), wide) == wide;
}

}  // namespace

struct CXmlDocument::Impl {
    // The document needs COM on this thread. The host has it initialised
    // already; a program that has not gets it for the life of the document.
    bool uninitialize = false;
    ComPtr<IXMLDOMDocument> document;

    ~Impl() {
        document.reset();
        if (uninitialize) ::CoUninitialize();
    }
};

struct CXmlNode::Impl {
    ComPtr<IXMLDOMNode> node;
};

CXmlDocument::CXmlDocument() = default;
CXmlDocument::~CXmlDocument() = default;
CXmlDocument::CXmlDocument(CXmlDocument&&) noexcept = default;
CXmlDocument& CXmlDocument::operator=(CXmlDocument&&) noexcept = default;

bool CXmlDocument::Create() {
    impl_.reset(new (std::nothrow) Impl);
    if (!impl_) return false;
    const HRESULT init = ::CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
    // S_FALSE: already initialised here, and the count must still be given
    // back. RPC_E_CHANGED_MODE: a multithreaded apartment, which serves too.
    impl_->uninitialize = SUCCEEDED(init);
    if (FAILED(::CoCreateInstance(kClsidDomDocument60, nullptr, CLSCTX_INPROC_SERVER, kIidXmlDomDocument,
                                  reinterpret_cast<void**>(impl_->document.Receive())))) {
        impl_.reset();
        return false;
    }
    // The version-6 defaults, stated once more because the settings file is
    // outside input: no document type declarations (so no entities), nothing
    // fetched from outside the text.
    impl_->document->put_async(VARIANT_FALSE);
    impl_->document->put_validateOnParse(VARIANT_FALSE);
    impl_->document->put_resolveExternals(VARIANT_FALSE);
    ComPtr<IXMLDOMDocument2> document2;
    if (SUCCEEDED(impl_->document->QueryInterface(kIidXmlDomDocument2, reinterpret_cast<void**>(document2.Receive())))) {
        SecureBstr property;
        property.Attach(::SysAllocString(L"ProhibitDTD"));
        VARIANT value;
        ::VariantInit(&value);
        value.vt = VT_BOOL;
        value.boolVal = VARIANT_TRUE;
        if (property.get()) document2->setProperty(property.get(), value);
    }
    return true;
}

void CXmlDocument::Load(char* text, std::size_t length) {
    if (!impl_ || !impl_->document || text == nullptr) return;
    SecureBstr wide;
    if (!ToBstr(text, length, wide)) return;
    // The parser's verdict is not needed: a text that is not well-formed
    // leaves the document empty, and nothing is found in it.
    VARIANT_BOOL parsed = VARIANT_FALSE;
    impl_->document->loadXML(wide.get(), &parsed);
}

XmlLookup CXmlDocument::SelectSingleNode(const char* xpath, CXmlNode& node) const {
    if (!impl_ || !impl_->document || xpath == nullptr) return XmlLookup::Failed;
    SecureBstr expression;
    if (!ToBstr(xpath, std::strlen(xpath), expression)) return XmlLookup::Failed;
    ComPtr<IXMLDOMNode> found;
    const HRESULT hr = impl_->document->selectSingleNode(expression.get(), found.Receive());
    if (FAILED(hr)) return XmlLookup::Failed;
    if (hr == S_FALSE || !found) return XmlLookup::Absent;
    CXmlNode::Impl* impl = new (std::nothrow) CXmlNode::Impl;
    if (!impl) return XmlLookup::Failed;
    impl->node = std::move(found);
    node.impl_.reset(impl);
    return XmlLookup::Found;
}

CXmlNode::CXmlNode() = default;
CXmlNode::~CXmlNode() = default;
CXmlNode::CXmlNode(CXmlNode&&) noexcept = default;
CXmlNode& CXmlNode::operator=(CXmlNode&&) noexcept = default;

XmlLookup CXmlNode::SelectChild(const char* name, CXmlNode& child) const {
    if (!impl_ || !impl_->node || name == nullptr) return XmlLookup::Failed;
    SecureBstr wanted;
    if (!ToBstr(name, std::strlen(name), wanted)) return XmlLookup::Failed;
    const UINT wantedLength = ::SysStringLen(wanted.get());

    ComPtr<IXMLDOMNode> candidate;
    HRESULT hr = impl_->node->get_firstChild(candidate.Receive());
    while (SUCCEEDED(hr) && hr != S_FALSE && candidate) {
        DOMNodeType type = NODE_INVALID;
        if (FAILED(candidate->get_nodeType(&type))) return XmlLookup::Failed;
        if (type == NODE_ELEMENT) {
            SecureBstr candidateName;
            if (FAILED(candidate->get_nodeName(candidateName.out()))) return XmlLookup::Failed;
            // Exact, case-sensitive comparison of the whole name.
            if (::SysStringLen(candidateName.get()) == wantedLength &&
                std::memcmp(candidateName.get(), wanted.get(), wantedLength * sizeof(OLECHAR)) == 0) {
                CXmlNode::Impl* impl = new (std::nothrow) CXmlNode::Impl;
                if (!impl) return XmlLookup::Failed;
                impl->node = std::move(candidate);
                child.impl_.reset(impl);
                return XmlLookup::Found;
            }
        }
        ComPtr<IXMLDOMNode> next;
        hr = candidate->get_nextSibling(next.Receive());
        candidate = std::move(next);
    }
    return FAILED(hr) ? XmlLookup::Failed : XmlLookup::Absent;
}

bool CXmlNode::GetText(SecureBuffer& text) const {
    text.Release();
    if (!impl_ || !impl_->node) return false;
    SecureBstr value;
    if (FAILED(impl_->node->get_text(value.out()))) return false;
    if (!text.Append("", 0)) return false;
    const UINT length = value.get() ? ::SysStringLen(value.get()) : 0;
    if (length == 0) return true;
    if (length > static_cast<UINT>(INT_MAX)) return false;
    const int bytes = ::WideCharToMultiByte(CP_ACP, 0, value.get(), static_cast<int>(length), nullptr, 0, nullptr, nullptr);
    if (bytes <= 0) return false;
    SecureBuffer converted;
    if (!converted.Allocate(static_cast<std::size_t>(bytes))) return false;
    if (::WideCharToMultiByte(CP_ACP, 0, value.get(), static_cast<int>(length), reinterpret_cast<char*>(converted.Data()),
                              bytes, nullptr, nullptr) != bytes)
        return false;
    return text.Append(converted.Data(), converted.Size());
}

}  // namespace Tracking
