// What the CryptoAPI and MSXML backends add to the portable tests of
// tests/Settings: the provider's own limits, and the apartment the XML
// document needs. The OpenSSL cross-check is oaep-interop.sh, with this
// program's --oaep-encrypt mode (SettingsBackendsMain.cpp).

#include <gtest/gtest.h>
#include <windows.h>
#include <objbase.h>

#include <string>
#include <thread>
#include <vector>

#include "Settings/CryptoPrimitives.h"
#include "Settings/XmlReader.h"
#include "SettingsFixture.h"
#include "Util/SecureBuffer.h"

using namespace Tracking;

namespace {

// Parses a document and returns the text of //Settings/UserID, or "<absent>"
// and "<failed>" for the other answers.
std::string UserIdOf(std::string text) {
    CXmlDocument document;
    if (!document.Create()) return "<no document>";
    document.Load(text.data(), text.size());
    CXmlNode settings, userId;
    const XmlLookup found = document.SelectSingleNode("//Settings", settings);
    if (found != XmlLookup::Found) return found == XmlLookup::Absent ? "<absent>" : "<failed>";
    const XmlLookup child = settings.SelectChild("UserID", userId);
    if (child != XmlLookup::Found) return child == XmlLookup::Absent ? "<absent>" : "<failed>";
    SecureBuffer value;
    if (!userId.GetText(value)) return "<failed>";
    return value.Text();
}

const char kDocument[] = "<Root><Settings><UserID>0123456789ABCDEF</UserID></Settings></Root>";

}  // namespace

TEST(CryptoApiBackend, ExponentsWiderThanThirtyTwoBitsAreRefused) {
    // The provider's key blob holds the public exponent in 32 bits.
    const std::vector<unsigned char> modulus(128, 0xC5);
    const unsigned char wideExponent[] = {0x01, 0x00, 0x00, 0x00, 0x01};
    const unsigned char fitting[] = {0x01, 0x00, 0x01};
    const unsigned char message[] = {1, 2, 3};
    std::vector<unsigned char> out(128);
    EXPECT_FALSE(CryptoPrimitives::RsaOaepSha1Encrypt(modulus.data(), modulus.size(), wideExponent,
                                                      sizeof(wideExponent), message, sizeof(message), out.data()));
    EXPECT_TRUE(CryptoPrimitives::RsaOaepSha1Encrypt(modulus.data(), modulus.size(), fitting, sizeof(fitting),
                                                     message, sizeof(message), out.data()));
}

TEST(MsxmlBackend, WorksWhetherOrNotTheCallerInitialisedCom) {
    // This thread has no apartment yet: the document makes one for its life.
    EXPECT_EQ("0123456789ABCDEF", UserIdOf(kDocument));
    // A single-threaded apartment, as in the host.
    ASSERT_TRUE(SUCCEEDED(::CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED)));
    EXPECT_EQ("0123456789ABCDEF", UserIdOf(kDocument));
    ::CoUninitialize();
    // A multithreaded apartment on another thread serves as well.
    std::string fromMta;
    std::thread([&] {
        if (FAILED(::CoInitializeEx(nullptr, COINIT_MULTITHREADED))) return;
        fromMta = UserIdOf(kDocument);
        ::CoUninitialize();
    }).join();
    EXPECT_EQ("0123456789ABCDEF", fromMta);
}
