// settings seal / open: the settings document's encrypted form (file kind 1)
// with the deployment's file key material.
//
// The plain text carries the user's secret and initialisation vector, so it
// is held only in wiped memory and leaves the process only where the caller
// asked for it (open --out FILE, or --out - for standard output). Without
// --out, open shows what the document holds with the secrets left out.

#include <algorithm>
#include <cstring>
#include <iostream>

#include "Settings/SealedSettings.h"
#include "Settings/Settings.h"
#include "Settings/XmlReader.h"
#include "ToolSupport.h"
#include "Toolkit.h"
#include "Util/SecureBuffer.h"
#include "Settings/TrackingFileIO.h"

namespace Tools {

namespace {

using Tracking::SealOutcome;
using Tracking::SecureBuffer;

SecureBuffer ReadSecretFile(const std::string& path, uint64_t limit, const std::string& what) {
    std::vector<unsigned char> bytes = ReadWholeFile(path, limit, what);
    SecureBuffer buffer;
    const bool copied = buffer.Append(bytes.data(), bytes.size());
    SecureWipeVector(bytes);
    if (!copied) throw ToolError("out of memory reading " + path);
    return buffer;
}

std::string Trimmed(const char* text) {
    std::string value(text);
    const std::size_t first = value.find_first_not_of(" \t\r\n");
    if (first == std::string::npos) return "";
    const std::size_t last = value.find_last_not_of(" \t\r\n");
    return value.substr(first, last - first + 1);
}

// One line per element the key block and the log depend on. Public values are
// shown; for the secrets only whether they are there and how long they are.
void PrintSummary(SecureBuffer& plain, const std::string& path, std::ostream& out) {
    // The same view of the text as the component's reader: the last byte
    // ends it, and only what stands before the first zero byte counts.
    if (plain.Size() > 0) plain.Data()[plain.Size() - 1] = 0;
    char* text = reinterpret_cast<char*>(plain.Data());
    const std::size_t length = plain.Size() == 0 ? 0 : std::strlen(text);

    Tracking::CXmlDocument document;
    if (!document.Create()) throw ToolError("cannot create an XML document");
    document.Load(text, length);
    Tracking::CXmlNode settings;
    out << path << ": " << plain.Size() << " bytes of plain text\n";
    if (document.SelectSingleNode("//Settings", settings) != Tracking::XmlLookup::Found) {
        out << "  no Settings element: the component finds none of its values\n";
        return;
    }
    enum class Kind { Decimal, UserId, Secret, PublicKey };
    static const struct {
        const char* name;
        Kind kind;
    } kElements[] = {
        {"UserID", Kind::UserId},         {"BundleSize", Kind::Decimal}, {"LogSizeMax", Kind::Decimal},
        {"UserSecret", Kind::Secret},     {"UserInitVector", Kind::Secret},
        {"TKSecret", Kind::PublicKey},    {"TKSecretGen", Kind::Decimal},
    };
    for (const auto& element : kElements) {
        out << "  " << element.name << ": ";
        Tracking::CXmlNode child;
        SecureBuffer value;
        if (settings.SelectChild(element.name, child) != Tracking::XmlLookup::Found || !child.GetText(value)) {
            out << "absent\n";
            continue;
        }
        const char* valueText = value.Text();
        switch (element.kind) {
            case Kind::Decimal:
                out << Trimmed(valueText) << "\n";
                break;
            case Kind::UserId: {
                unsigned char bytes[8] = {};
                const uint32_t decoded = Tracking::DecodeHex(bytes, sizeof bytes, valueText);
                uint64_t id = 0;
                for (uint32_t i = 0; i < decoded; ++i) id = (id << 8) | bytes[i];
                char hex[24];
                std::snprintf(hex, sizeof hex, "%llx", static_cast<unsigned long long>(id));
                out << hex << " (" << decoded << " of 8 bytes)\n";
                break;
            }
            case Kind::Secret: {
                Tracking::SecureArray<16> bytes;
                const uint32_t decoded = Tracking::DecodeHex(bytes.data(), 16, valueText);
                out << "present, " << decoded << " of 16 bytes (not shown)\n";
                break;
            }
            case Kind::PublicKey: {
                std::vector<unsigned char> key(Tracking::kTKSecretCapacity);
                const uint32_t decoded =
                    Tracking::DecodeHex(key.data(), static_cast<uint32_t>(key.size()), valueText);
                out << decoded << " bytes of DER\n";
                break;
            }
        }
    }
}

}  // namespace

int SettingsSeal(const std::string& plainPath, const std::string& sealedPath, std::ostream& out,
                 std::ostream& err) {
    if (plainPath.empty() || sealedPath.empty()) throw ToolError("give --in PLAIN and --out SEALED");
    RequireKeyMaterial();
    SecureBuffer plain = ReadSecretFile(plainPath, Tracking::kSettingsPlainLimit, "plain settings file");

    SecureBuffer sealed;
    switch (Tracking::SealSettingsText(plain.Data(), plain.Size(), sealed)) {
        case SealOutcome::Done:
            break;
        case SealOutcome::OutOfMemory:
            throw ToolError("out of memory sealing " + plainPath);
        default:
            throw ToolError("cannot encrypt " + plainPath + " with the key material");
    }
    const std::size_t sealedLength = sealed.Size();
    // The encrypted form holds nothing secret, but only its owner needs it.
    ReplaceFile(sealedPath, sealed.Data(), sealedLength, true);

    if (!Tracking::EndsAsReaderExpects(plain.Data(), plain.Size()))
        err << "zodezazo: warning: the reader takes the last byte of " << plainPath
            << " as the end of the text; end the document with a line break\n";
    out << "sealed " << plain.Size() << " bytes of " << plainPath << " into " << sealedPath << " (" << sealedLength
        << " bytes)\n";
    return kExitOk;
}

int SettingsOpen(const std::string& sealedPath, const std::string& outPath, std::ostream& out) {
    if (sealedPath.empty()) throw ToolError("give --in SEALED");
    RequireKeyMaterial();
    std::vector<unsigned char> sealed = ReadWholeFile(sealedPath, Tracking::kSealedSettingsLimit, "sealed settings file");
    SecureBuffer content;
    switch (Tracking::OpenSealedSettings(sealed.data(), sealed.size(), content)) {
        case SealOutcome::Done:
            break;
        case SealOutcome::NotSealed:
            throw ToolError(sealedPath + " is not a sealed file: " + std::to_string(sealed.size()) +
                            " bytes, not a non-empty multiple of 16");
        case SealOutcome::NotSettings:
            throw ToolError(sealedPath + " does not decrypt with the key material to a settings document");
        case SealOutcome::OutOfMemory:
            throw ToolError("out of memory opening " + sealedPath);
        default:
            throw ToolError(sealedPath + " does not decrypt with the key material");
    }

    if (outPath.empty()) {
        PrintSummary(content, sealedPath, out);
    } else if (outPath == "-") {
        out.write(reinterpret_cast<const char*>(content.Data()), static_cast<std::streamsize>(content.Size()));
        out.flush();
    } else {
        ReplaceFile(outPath, content.Data(), content.Size(), true);
        out << "opened " << sealedPath << " into " << outPath << " (" << content.Size() << " bytes)\n";
    }
    return kExitOk;
}

}  // namespace Tools
