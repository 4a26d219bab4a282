// The settings reader: which document is read, which element counts, what
// each output receives, and the verdict.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "Settings/Settings.h"
#include "SettingsFixture.h"
#include "Util/ByteOrder.h"

using namespace Tracking;
using Bytes = std::vector<unsigned char>;
using TestSupport::RandomBytes;
using TestSupport::ScopedKeyMaterial;
using TestSupport::TempDir;
using TestSupport::WriteFileBytes;
using TestSupport::WriteSealedFile;

namespace {

// Which outputs a call asks for.
enum Request : unsigned {
    // One bit for each output, so that requests can be combined. The values are the test's own;
    // Read translates them into the reader's flags.
    kHeader = 1,
    kLogSizeMax = 2,
    kUserSecret = 4,
    kUserInitVector = 8,
    kTKSecret = 16,
    kTKSecretGen = 32,
    // 1 + 2 + 4 + 8 + 16 + 32.
    kAll = 63,
};

constexpr uint32_t kTkCapacity = 2048;

// Every output, preset to values no document below holds, so that an
// unchanged output shows.
struct Outputs {
    struct {
        uint64_t userId = 0;
        uint16_t slotSize = 0;
    } header;  // the values a log header takes
    // Differs from the default 1048576, just as 77 differs from the default 1024, so a default
    // that was written can be told from an output left alone.
    uint32_t logSizeMax = 55;
    Bytes userSecret = Bytes(16, 0xA1);
    Bytes userInitVector = Bytes(16, 0xB2);
    // Read copies only the first 2048 bytes in either direction; the last four stay at the preset.
    Bytes tkSecret = Bytes(kTkCapacity + 4, 0xC3);
    // Capacity on the way in, key length on the way out.
    uint32_t tkSecretLength = kTkCapacity;
    int32_t tkSecretGen = -99;

    Outputs() {
        header.userId = 0x1111111111111111ull;
        header.slotSize = 77;
    }
};

// Loads the presets into the reader's structure, calls it, and copies every output back whatever
// was asked for and whatever the verdict. A change to an output nobody requested therefore shows
// up in ExpectSame.
bool Read(const std::string& logPath, unsigned request, Outputs& o) {
    SettingsValues values;
    values.userId = o.header.userId;
    values.bundleSize = o.header.slotSize;
    values.logSizeMax = o.logSizeMax;
    std::copy(o.userSecret.begin(), o.userSecret.end(), values.userSecret.data());
    std::copy(o.userInitVector.begin(), o.userInitVector.begin() + 16, values.userInitVector.data());
    std::copy(o.tkSecret.begin(), o.tkSecret.begin() + kTkCapacity, values.tkSecret.data());
    values.tkSecretLength = o.tkSecretLength;
    values.tkSecretGen = o.tkSecretGen;
    uint32_t asked = 0;
    // User ID and bundle size share one flag and cannot be asked for separately.
    if (request & kHeader) asked |= kSettingsUserIdAndBundleSize;
    if (request & kLogSizeMax) asked |= kSettingsLogSizeMax;
    if (request & kUserSecret) asked |= kSettingsUserSecret;
    if (request & kUserInitVector) asked |= kSettingsUserInitVector;
    if (request & kTKSecret) asked |= kSettingsTKSecret;
    if (request & kTKSecretGen) asked |= kSettingsTKSecretGen;
    // The verdict is kept until the copying is done, because a false verdict can still come with
    // outputs that were filled in.
    const bool verdict = ReadSettings(logPath.c_str(), asked, values);
    o.header.userId = values.userId;
    o.header.slotSize = values.bundleSize;
    o.logSizeMax = values.logSizeMax;
    std::copy(values.userSecret.data(), values.userSecret.data() + 16, o.userSecret.begin());
    std::copy(values.userInitVector.data(), values.userInitVector.data() + 16, o.userInitVector.begin());
    std::copy(values.tkSecret.data(), values.tkSecret.data() + kTkCapacity, o.tkSecret.begin());
    o.tkSecretLength = values.tkSecretLength;
    o.tkSecretGen = values.tkSecretGen;
    return verdict;
}

// Compares the full key buffer and not just its used length, so stray writes behind a short key
// are found. The checks do not stop at the first difference.
void ExpectSame(const Outputs& actual, const Outputs& expected) {
    EXPECT_EQ(actual.header.userId, expected.header.userId);
    EXPECT_EQ(actual.header.slotSize, expected.header.slotSize);
    EXPECT_EQ(actual.logSizeMax, expected.logSizeMax);
    EXPECT_EQ(actual.userSecret, expected.userSecret);
    EXPECT_EQ(actual.userInitVector, expected.userInitVector);
    EXPECT_EQ(actual.tkSecretLength, expected.tkSecretLength);
    EXPECT_EQ(actual.tkSecret, expected.tkSecret);
    EXPECT_EQ(actual.tkSecretGen, expected.tkSecretGen);
}

// Works out the expected bytes apart from the reader. A last unpaired digit is dropped, and a pair
// that does not start with a hex digit makes std::stoi throw.
Bytes FromHex(const std::string& hex) {
    Bytes out;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
        out.push_back(static_cast<unsigned char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    return out;
}

// 32 digits, 16 bytes, which fills the secret exactly.
const std::string kSecretHex = "00112233445566778899aabbccddeeff";
const std::string kIvHex = "ffeeddccbbaa99887766554433221100";

const std::string kUserId = "<UserID>0123456789ABCDEF</UserID>";
const std::string kBundleSize = "<BundleSize>512</BundleSize>";
const std::string kLogSize = "<LogSizeMax>2097152</LogSizeMax>";
const std::string kSecret = "<UserSecret>" + kSecretHex + "</UserSecret>";
const std::string kIv = "<UserInitVector>" + kIvHex + "</UserInitVector>";
const std::string kTk = "<TKSecret>0102030405</TKSecret>";
const std::string kGen = "<TKSecretGen>-12</TKSecretGen>";
const std::string kAllElements = kUserId + kBundleSize + kLogSize + kSecret + kIv + kTk + kGen;

// The line break at the end is needed: the reader loses the last byte of a document, and here that
// byte is the line break and not the closing bracket.
std::string Doc(const std::string& body) { return "<Settings>" + body + "</Settings>\n"; }

// This and the following setters each apply what one element delivers, so a case can list just the
// elements it expects to take effect.
void SetUserId(Outputs& o) { o.header.userId = 0x0123456789ABCDEFull; }
void SetBundleSize(Outputs& o) { o.header.slotSize = 512; }
void SetLogSize(Outputs& o) { o.logSizeMax = 2097152; }
void SetSecret(Outputs& o) { o.userSecret = FromHex(kSecretHex); }
void SetIv(Outputs& o) { o.userInitVector = FromHex(kIvHex); }
// Five bytes and the length change; the rest of the buffer keeps its preset.
void SetTk(Outputs& o) {
    for (unsigned char i = 0; i < 5; ++i) o.tkSecret[i] = static_cast<unsigned char>(i + 1);
    o.tkSecretLength = 5;
}
void SetGen(Outputs& o) { o.tkSecretGen = -12; }
void SetAll(Outputs& o) {
    SetUserId(o), SetBundleSize(o), SetLogSize(o), SetSecret(o), SetIv(o), SetTk(o), SetGen(o);
}
// For documents that must leave all presets as they were.
void Unchanged(Outputs&) {}

struct ReaderCase {
    const char* name;
    std::string document;
    unsigned request;
    bool verdict;
    std::function<void(Outputs&)> expect;  // applied to the presets
};

class SettingsReader : public ::testing::Test {
protected:
    // Seals the document as set.xml beside the log path and compares the outputs with the presets
    // as altered by the case. No log file is created, since only the folder of its path matters. A
    // failed assertion leaves this method alone, so the caller's loop goes on to the next case.
    void Check(const ReaderCase& c) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(WriteSealedFile(dir_ / "set.xml", c.document));
        Outputs actual;
        Outputs expected;
        c.expect(expected);
        EXPECT_EQ(Read(logPath_, c.request, actual), c.verdict);
        ExpectSame(actual, expected);
    }

    // Must be in place before a document is sealed and stay until it is read, as both steps use
    // the key material.
    ScopedKeyMaterial material_;
    TempDir dir_;
    // Built from dir_, so it has to be declared after it.
    std::string logPath_ = dir_ / "events.log";
};

}  // namespace

TEST_F(SettingsReader, Documents) {
    std::string exactlyFull = Doc(kAllElements);
    // Without the line break the lost byte is the final ">", which leaves the closing tag broken.
    // The two cases that add a zero byte or a space give the reader something else to lose.
    exactlyFull.pop_back();  // ends with its closing tag

    // The verdict and the outputs are separate matters. A document that cannot be parsed changes
    // nothing, while one that lacks a requested element can give false and still deliver the
    // others.
    const ReaderCase cases[] = {
        {"complete document", Doc(kAllElements), kAll, true, SetAll},
        {"ends with its closing tag: the last byte is lost", exactlyFull, kAll, false, Unchanged},
        {"a trailing zero byte", exactlyFull + std::string(1, '\0'), kAll, true, SetAll},
        {"a trailing space", exactlyFull + " ", kAll, true, SetAll},
        {"empty content", "", kAll, false, Unchanged},
        {"not well-formed", "<Settings><UserID>0123456789ABCDEF</UserID></Setting>\n", kAll, false, Unchanged},
        {"CDATA beside the root", Doc(kAllElements) + "<![CDATA[x]]>\n", kAll, false, Unchanged},
        {"two root elements", Doc(kAllElements) + "<Settings/>\n", kAll, false, Unchanged},
        {"no Settings element", "<Options>" + kAllElements + "</Options>\n", kAll, false, Unchanged},
        {"Settings nested deeper", "<A><B x=\"1\"><Settings>" + kAllElements + "</Settings></B></A>\n", kAll, true,
         SetAll},
        {"a second Settings is ignored",
         "<A><Settings>" + kUserId + kBundleSize + "</Settings><Settings>" + kAllElements + "</Settings></A>\n", kAll,
         false,
         [](Outputs& o) {
             SetUserId(o), SetBundleSize(o);
             // The first Settings has no LogSizeMax, so the default is written; 2097152 here would
             // mean that the second one had been read. The elements missing from the first make
             // the verdict false.
             o.logSizeMax = 1048576;
         }},
        {"the first of two children counts",
         Doc("<UserID>0000000000000001</UserID><UserID>0000000000000002</UserID>"), kHeader, true,
         [](Outputs& o) {
             o.header.userId = 1;
             // No BundleSize in this document, so its default is written.
             o.header.slotSize = 1024;
         }},
        {"names are case-sensitive", Doc("<userid>0123456789ABCDEF</userid>" + kSecret), kHeader | kUserSecret,
         false,
         [](Outputs& o) {
             // The misspelt user ID makes the verdict false, yet the bundle size still gets its
             // default and the secret is still delivered.
             o.header.slotSize = 1024;
             SetSecret(o);
         }},
        {"attributes play no part",
         "<Settings version=\"9\"><UserSecret hex=\"ffff\">" + kSecretHex + "</UserSecret></Settings>\n",
         kUserSecret, true, SetSecret},
        {"text content across comments and CDATA",
         Doc("<UserSecret>0011<!-- note -->2233<![CDATA[4455]]>66778899aabbccddeeff</UserSecret>"), kUserSecret, true,
         SetSecret},
        {"text content of a nested element", Doc("<UserSecret><b>" + kSecretHex + "</b></UserSecret>"), kUserSecret,
         true, SetSecret},
        {"odd digit counts drop the last digit",
         Doc("<UserSecret>00112233445566778899aabbccddeef</UserSecret><UserInitVector>abc</UserInitVector>"),
         kUserSecret | kUserInitVector, true,
         [](Outputs& o) {
             const Bytes secret = FromHex(kSecretHex);
             // 31 digits give 15 bytes, and the sixteenth keeps its preset 0xA1.
             std::copy(secret.begin(), secret.begin() + 15, o.userSecret.begin());
             // "abc" gives the single byte 0xAB; the other 15 keep 0xB2. A value that is too short
             // still counts as delivered.
             o.userInitVector[0] = 0xAB;
         }},
        {"white space between pairs",
         Doc("<UserSecret>\n  00 11\t22 33\r\n44 55 66 77 88 99 aa bb cc dd ee ff  \n</UserSecret>"), kUserSecret,
         true, SetSecret},
        {"a missing TKSecretGen", Doc(kUserId + kBundleSize + kLogSize + kSecret + kIv + kTk), kAll, false,
         [](Outputs& o) { SetUserId(o), SetBundleSize(o), SetLogSize(o), SetSecret(o), SetIv(o), SetTk(o); }},
        {"a missing UserSecret still delivers the rest", Doc(kUserId + kBundleSize + kLogSize + kIv + kTk + kGen),
         kAll, false,
         [](Outputs& o) { SetUserId(o), SetBundleSize(o), SetLogSize(o), SetIv(o), SetTk(o), SetGen(o); }},
        {"BundleSize above 65535 keeps its low 16 bits", Doc(kUserId + "<BundleSize>70000</BundleSize>"), kHeader,
         true,
         [](Outputs& o) {
             SetUserId(o);
             // 70000 - 65536 = 4464.
             o.header.slotSize = 70000 % 65536;
         }},
        {"BundleSize absent: 1024", Doc(kUserId), kHeader, true,
         [](Outputs& o) {
             SetUserId(o);
             // A missing BundleSize does not spoil the verdict.
             o.header.slotSize = 1024;
         }},
        {"BundleSize stops at the first non-digit", Doc(kUserId + "<BundleSize>  512abc</BundleSize>"), kHeader,
         true, [](Outputs& o) { SetUserId(o), SetBundleSize(o); }},
        {"BundleSize without digits reads as 0", Doc(kUserId + "<BundleSize>abc</BundleSize>"), kHeader, true,
         [](Outputs& o) {
             SetUserId(o);
             // The default is for a missing element only; one that is present without digits gives
             // 0.
             o.header.slotSize = 0;
         }},
        {"a short UserID replaces the leading bytes", Doc("<UserID>0102</UserID>"), kHeader, true,
         [](Outputs& o) {
             // The two bytes 01 02 land in the most significant places, and the other six keep the
             // caller's 0x11.
             o.header.userId = 0x0102111111111111ull;
             o.header.slotSize = 1024;
         }},
        {"LogSizeMax alone, without the element: 1048576", Doc(kUserId + kSecret), kLogSizeMax, true,
         [](Outputs& o) { o.logSizeMax = 1048576; }},
        {"LogSizeMax alone, no Settings element: nothing changes", "<Other/>\n", kLogSizeMax, true, Unchanged},
        {"an empty Settings element", "<Settings/>\n", kAll, false,
         [](Outputs& o) {
             // Both defaults are written although the verdict is false. They depend on a Settings
             // element being there: with "<Other/>" above, the log size keeps its preset.
             o.header.slotSize = 1024;
             o.logSizeMax = 1048576;
         }},
        {"outputs not asked for are not changed", Doc(kAllElements), kUserSecret | kTKSecretGen, true,
         [](Outputs& o) { SetSecret(o), SetGen(o); }},
    };
    for (const ReaderCase& c : cases) Check(c);
}

// The same text goes into a signed and an unsigned element, to show where the two readings differ.
TEST_F(SettingsReader, DecimalForms) {
    struct Case {
        const char* text;
        int32_t generation;
        uint32_t logSizeMax;
    };
    // Both skip leading white space and stop at the first character that is not a digit. Only the
    // signed one takes a sign, so " +7" gives 7 and 0. Values too large stop at the type's
    // maximum: 4294967295 just fits the unsigned output, while the signed one gives 2147483647.
    const Case cases[] = {
        {"-12", -12, 0},
        {" +7", 7, 0},
        {"\t\n 42 rest", 42, 42},
        {"-2147483648", INT32_MIN, 0},
        {"99999999999", INT32_MAX, UINT32_MAX},
        {"4294967295", INT32_MAX, UINT32_MAX},
        {"abc", 0, 0},
        {"", 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        ASSERT_TRUE(WriteSealedFile(dir_ / "set.xml",
                                    Doc(std::string("<TKSecretGen>") + c.text + "</TKSecretGen><LogSizeMax>" + c.text +
                                        "</LogSizeMax>")));
        Outputs o;
        // True even for "abc" and for empty text, since it is enough that the elements are
        // present.
        EXPECT_TRUE(Read(logPath_, kTKSecretGen | kLogSizeMax, o));
        EXPECT_EQ(o.tkSecretGen, c.generation);
        EXPECT_EQ(o.logSizeMax, c.logSizeMax);
    }
}

TEST_F(SettingsReader, UserIdIsReadMostSignificantFirst) {
    ASSERT_TRUE(WriteSealedFile(dir_ / "set.xml", Doc(kUserId)));
    Outputs o;
    ASSERT_TRUE(Read(logPath_, kHeader, o));
    unsigned char field[8];
    // Stores the least significant byte first, so the field holds the document's digit pairs in
    // reverse order: EF first, 01 last.
    EncodeFixed64(field, o.header.userId);
    EXPECT_EQ(Bytes(field, field + 8), (Bytes{0xEF, 0xCD, 0xAB, 0x89, 0x67, 0x45, 0x23, 0x01}));
}

TEST_F(SettingsReader, TKSecretFillsTheCapacityAndNoMore) {
    const Bytes key = RandomBytes(40);
    ASSERT_TRUE(WriteSealedFile(dir_ / "set.xml", Doc("<TKSecret>" + TestSupport::HexText(key) + "</TKSecret>")));
    // Below, equal to and above the 40 bytes of the key.
    for (uint32_t capacity : {4u, 40u, 100u}) {
        SCOPED_TRACE(capacity);
        SettingsValues values;
        // The marker makes the first byte after the copied part checkable.
        std::fill(values.tkSecret.data(), values.tkSecret.data() + values.tkSecret.size(), 0xC3);
        values.tkSecretLength = capacity;
        ASSERT_TRUE(ReadSettings(logPath_.c_str(), kSettingsTKSecret, values));
        const uint32_t expected = capacity < 40 ? capacity : 40;
        // With capacity 4 the key is cut to four bytes and the call still succeeds.
        ASSERT_EQ(values.tkSecretLength, expected);
        EXPECT_TRUE(std::equal(key.begin(), key.begin() + expected, values.tkSecret.data()));
        // The byte just behind the copied part. At capacity 4 it shows that the limit is the
        // caller's length and not the size of the array.
        EXPECT_EQ(values.tkSecret[expected], 0xC3);
    }
    // Not asked for, the key is neither looked up nor changed.
    SettingsValues values;
    values.tkSecretLength = 7;
    // A request for nothing succeeds.
    EXPECT_TRUE(ReadSettings(logPath_.c_str(), 0, values));
    EXPECT_EQ(values.tkSecretLength, 7u);
}

TEST_F(SettingsReader, DocumentSizeLimit) {
    // A complete document padded with a comment to an exact plain-text size.
    auto documentOfSize = [](std::size_t size) {
        const std::string head = "<Settings>" + kAllElements + "<!--";
        const std::string tail = "--></Settings>\n";
        // The filler makes up the difference, so the total is exact. The size must not be less
        // than head and tail together, or the unsigned subtraction would wrap.
        return head + std::string(size - head.size() - tail.size(), 'x') + tail;
    };
    // 204800 is 200 * 1024, the largest size that is still read.
    ASSERT_TRUE(WriteSealedFile(dir_ / "set.xml", documentOfSize(204800)));
    Outputs full;
    Outputs expected;
    SetAll(expected);
    EXPECT_TRUE(Read(logPath_, kAll, full));
    ExpectSame(full, expected);

    // One byte more is refused as a whole, and nothing is delivered from the part that would have
    // fitted.
    ASSERT_TRUE(WriteSealedFile(dir_ / "set.xml", documentOfSize(204801)));
    Outputs over;
    EXPECT_FALSE(Read(logPath_, kAll, over));
    ExpectSame(over, Outputs());
}

TEST_F(SettingsReader, UnreadableFilesChangeNothing) {
    // Sealed under another name to get valid encrypted bytes for the cases to cut and damage. It
    // stays in the folder, so the "missing" case also shows that the reader does not turn to a
    // neighbouring file.
    ASSERT_TRUE(WriteSealedFile(dir_ / "good.xml", Doc(kAllElements)));
    const Bytes good = TestSupport::ReadFileBytes(dir_ / "good.xml");
    Bytes damaged = good;
    damaged[damaged.size() - 1] ^= 0x5A;  // the padding no longer checks (or the text breaks)

    struct Case {
        const char* name;
        std::function<void()> make;
    };
    // 15 bytes is one short of a 16-byte block.
    const Case cases[] = {
        {"missing", [&] { std::filesystem::remove(dir_ / "set.xml"); }},
        {"zero bytes", [&] { WriteFileBytes(dir_ / "set.xml", {}); }},
        {"15 bytes", [&] { WriteFileBytes(dir_ / "set.xml", Bytes(good.begin(), good.begin() + 15)); }},
        {"the plain text unsealed", [&] {
             const std::string text = Doc(kAllElements);
             // Filled up with 1 to 16 spaces to a multiple of 16, so that the length alone does
             // not give the file away as unencrypted.
             TestSupport::WriteFileText(dir_ / "set.xml", text + std::string(16 - text.size() % 16, ' '));
         }},
        {"last block damaged", [&] { WriteFileBytes(dir_ / "set.xml", damaged); }},
        {"sealed under other key material", [&] {
             // Ends with this lambda, before Read runs, so the document is sealed under one set of
             // tables and opened with another.
             ScopedKeyMaterial other;
             ASSERT_TRUE(WriteSealedFile(dir_ / "set.xml", Doc(kAllElements)));
         }},
        {"a folder in its place", [&] { std::filesystem::create_directory(dir_ / "set.xml"); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The case before may have left a file, so each one starts with the name free; remove_all
        // would clear a folder as well.
        std::filesystem::remove_all(dir_ / "set.xml");
        c.make();
        Outputs o;
        EXPECT_FALSE(Read(logPath_, kAll, o));
        // A false verdict is not enough here: the presets must also have survived.
        ExpectSame(o, Outputs());
    }
}

TEST_F(SettingsReader, DocumentIsFoundBesideTheLog) {
    ASSERT_TRUE(WriteSealedFile(dir_ / "set.xml", Doc(kAllElements)));
    Outputs o;
    EXPECT_TRUE(Read(dir_ / "events_v1.log", kAll, o)) << "any log name in the folder";
    Outputs elsewhere;
    // The folder "sub" holds no document, and the one in its parent is not used instead.
    EXPECT_FALSE(Read(dir_ / "sub/events.log", kAll, elsewhere));
    ExpectSame(elsewhere, Outputs());
    // 300 letters and "/events.log" make 311 characters.
    EXPECT_FALSE(Read(std::string(300, 'a') + "/events.log", kAll, elsewhere)) << "a path over 260 characters";
}
