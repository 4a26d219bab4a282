// The component's identities are stated once, in ZODezazo.idl, and repeated
// where C++ and the registry need them; these tests hold the copies to the
// interface definition. And the library exports what the sources mark with
// ZODEZAZO_API, by the names of the linker's version script, and nothing else.

#include <gtest/gtest.h>

// GCC 12 warns about std::function inside <regex> once the sanitizers change
// its inlining: a false positive in the standard library, not in this file.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "ComRuntime/GuidText.h"
#include "UploadController/Registration.h"
#include "UploadController/UploadStream.h"

namespace {

namespace fs = std::filesystem;

// The tree's path is compiled in through the macro, but the files below it are read when the tests
// run, so the sources must still be in place then.
const fs::path kSourceDir = ZODEZAZO_SOURCE_DIR;

// Binary mode keeps the bytes as they are. A file that cannot be opened records a test failure and
// still returns an empty string, so a caller goes on and its later checks fail as well.
std::string ReadText(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    EXPECT_TRUE(in.good()) << path;
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

using ComRuntime::GuidText;

std::string Trim(const std::string& text) {
    const char* space = " \t\r\n";
    std::size_t first = text.find_first_not_of(space);
    // Blank text has to leave here: with first at npos, substr would throw std::out_of_range.
    if (first == std::string::npos) return std::string();
    return text.substr(first, text.find_last_not_of(space) - first + 1);
}

// Cuts at every comma, with no regard for brackets or quotes, and drops blank pieces: "object, ,
// uuid(1)" gives "object" and "uuid(1)". Methods needs "[in, out]" kept whole and so does its own
// splitting.
std::vector<std::string> SplitList(const std::string& text) {
    std::vector<std::string> parts;
    std::string part;
    std::stringstream in(text);
    while (std::getline(in, part, ',')) {
        part = Trim(part);
        if (!part.empty()) parts.push_back(part);
    }
    return parts;
}

// ---------------------------------------------------------------- the IDL

// One declaration of the IDL: its attribute list, kind, name and body.
struct IdlBlock {
    std::string attributes;
    std::string name;
    std::string body;
};

// The attribute list and body of the first "kind name" block.
IdlBlock FindBlock(const std::string& idl, const std::string& kind) {
    std::smatch match;
    // The attribute list ends at the first "]", so it cannot hold one itself. The part before the
    // brace skips a base list: "interface A : B {" gives the name A. That part also crosses
    // semicolons and the leftmost match wins, so the interface definition has to stand before the
    // coclass, whose body names the interface after an attribute list too.
    const std::regex pattern("\\[([^\\]]*)\\]\\s*" + kind + "\\s+(\\w+)[^{]*\\{");
    IdlBlock block;
    // Without a match the three strings stay empty, and the callers' checks of the name or the
    // uuid fail on that.
    if (!std::regex_search(idl, match, pattern)) return block;
    block.attributes = match[1];
    block.name = match[2];
    // The body runs to the brace that closes this one.
    std::size_t at = static_cast<std::size_t>(match.position(0) + match.length(0));
    int depth = 1;
    std::size_t end = at;
    // The scan starts behind the opening brace at depth 1 and stops one past the brace that brings
    // it to 0, hence the -1 in the length below. For "{a{b}c}" at is 1 and end becomes 7, so the
    // body is the 5 characters "a{b}c". Braces inside comments or strings are counted like the
    // others.
    for (; end < idl.size() && depth > 0; ++end) {
        if (idl[end] == '{') ++depth;
        if (idl[end] == '}') --depth;
    }
    block.body = idl.substr(at, end - at - 1);
    return block;
}

// The name must follow the start, a blank or a comma, so that it is not found inside a longer
// word. The quotes are optional: version(1.0) gives 1.0 and helpstring("text") gives text. A
// missing attribute and an empty value both come back as "".
std::string Attribute(const std::string& attributes, const std::string& name) {
    std::smatch match;
    const std::regex pattern("(^|[\\s,])" + name + "\\(\\s*\"?([^\")]*)\"?\\s*\\)");
    return std::regex_search(attributes, match, pattern) ? std::string(match[2]) : std::string();
}

// Compares whole list entries, so it finds bare words such as "object" but not an attribute with
// an argument: "pointer_default(unique)" is no match for "pointer_default". Those are read with
// Attribute.
bool HasAttribute(const std::string& attributes, const std::string& name) {
    for (const std::string& part : SplitList(attributes))
        if (part == name) return true;
    return false;
}

struct IdlParameter {
    std::string direction;  // "", "in", "out", "in, out"
    // Held without spaces, so that "BSTR *" and "BSTR*" compare equal.
    std::string type;
    std::string name;
};

struct IdlMethod {
    unsigned long id = 0;
    std::string helpString;
    std::string name;
    std::vector<IdlParameter> parameters;
};

// Returns the methods in the order of the text, which is the order of their vtable slots. A
// declaration that does not fit the pattern, for instance one without a helpstring, is passed over
// silently; the tests notice it by comparing the number of methods.
std::vector<IdlMethod> Methods(const std::string& body) {
    std::vector<IdlMethod> methods;
    const std::regex pattern(
        "\\[\\s*id\\((0x[0-9A-Fa-f]+)\\)\\s*,\\s*helpstring\\(\"([^\"]*)\"\\)\\s*\\]\\s*HRESULT\\s+(\\w+)\\s*\\(([^)]*)\\)");
    for (std::sregex_iterator it(body.begin(), body.end(), pattern), end; it != end; ++it) {
        IdlMethod method;
        // Base 16 accepts the 0x prefix that the pattern demands.
        method.id = std::stoul((*it)[1], nullptr, 16);
        method.helpString = (*it)[2];
        method.name = (*it)[3];
        const std::string list = (*it)[4];
        // Split at commas outside brackets ("[in, out]").
        std::vector<std::string> parts;
        std::string part;
        int depth = 0;
        // In "[in] long a, [in, out] BSTR* b" the first comma is met at depth 0 and ends a part,
        // while the second is met at depth 1 and stays in the text, which leaves two parts.
        for (char c : list) {
            if (c == '[') ++depth;
            if (c == ']') --depth;
            if (c == ',' && depth == 0) {
                parts.push_back(Trim(part));
                part.clear();
            } else {
                part += c;
            }
        }
        // No comma follows the last parameter, so it is added here. A blank list, as for a method
        // without parameters, adds nothing.
        if (!Trim(part).empty()) parts.push_back(Trim(part));
        // The groups are the optional direction, the type and the name. The type is matched lazily
        // and the name must start at a word boundary, so "long *bytes" splits into "long *" and
        // "bytes", while a lone "int" is reported as unreadable rather than split into "i" and
        // "nt".
        const std::regex parameterPattern("^(?:\\[([^\\]]*)\\]\\s*)?([\\w\\s\\*]*?[\\w\\*])\\s*\\b(\\w+)$");
        for (const std::string& text : parts) {
            std::smatch match;
            if (!std::regex_match(text, match, parameterPattern)) {
                ADD_FAILURE() << "unreadable parameter: " << text;
                continue;
            }
            std::string type = match[2];
            type.erase(std::remove(type.begin(), type.end(), ' '), type.end());
            // A parameter without brackets leaves the first group unmatched, which reads as an
            // empty direction.
            method.parameters.push_back({Trim(match[1]), type, match[3]});
        }
        methods.push_back(method);
    }
    return methods;
}

// GoogleTest builds a new fixture for each test, so every test reads the IDL anew and none can
// disturb another's copy.
class ModuleInterfaceDefinitionTest : public ::testing::Test {
protected:
    std::string idl_ = ReadText(kSourceDir / "Tracking/UploadController/ZODezazo.idl");
};

TEST_F(ModuleInterfaceDefinitionTest, LibraryMatchesTheTypeLibraryIdentity) {
    IdlBlock library = FindBlock(idl_, "library");
    EXPECT_EQ(library.name, "ZODEZAZOLib");
    // The IDL writes the uuid without braces, and they are added to match the registry form. The
    // comparison is one of text, so the letter case counts too.
    const std::string uuid = "{" + Attribute(library.attributes, "uuid") + "}";
    EXPECT_EQ(uuid, GuidText(Tracking::LIBID_ZODEZAZOLib));
    EXPECT_EQ(uuid, GuidText(Tracking::kTypeLibrary.libid));
    EXPECT_EQ(uuid, Tracking::kTypeLibraryLibidText);
    EXPECT_EQ(Attribute(library.attributes, "version"),
              std::to_string(Tracking::kTypeLibrary.majorVersion) + "." +
                  std::to_string(Tracking::kTypeLibrary.minorVersion));
    // The locale is read as hexadecimal, with or without 0x. A missing lcid makes stoul throw,
    // which GoogleTest reports as a failure of this test.
    EXPECT_EQ(std::stoul(Attribute(library.attributes, "lcid"), nullptr, 16), Tracking::kTypeLibrary.locale);
    EXPECT_EQ(Attribute(library.attributes, "helpstring"), Tracking::kTypeLibrary.helpString);
    EXPECT_NE(library.body.find("importlib(\"stdole2.tlb\")"), std::string::npos);
}

TEST_F(ModuleInterfaceDefinitionTest, CoclassMatchesTheControllerConstantsAndTheScript) {
    IdlBlock coclass = FindBlock(idl_, "coclass");
    EXPECT_EQ(coclass.name, "Controller");
    const std::string uuid = "{" + Attribute(coclass.attributes, "uuid") + "}";
    EXPECT_EQ(uuid, GuidText(CLSID_Controller));
    EXPECT_EQ(uuid, Tracking::kControllerClsidText);
    const std::string help = Attribute(coclass.attributes, "helpstring");
    EXPECT_EQ(help, Tracking::kControllerDescription);
    // An exact match of the whole body, so a second interface or another spacing in the coclass
    // fails here.
    EXPECT_EQ(Trim(coclass.body), "[default] interface IUploadStream;");

    // The script writes the same CLSID, description and LIBID.
    std::map<std::string, int> rows;
    for (std::size_t i = 0; i < Tracking::kRegistrationScriptRows; ++i) {
        const auto& row = Tracking::kRegistrationScript[i];
        std::string path = row.name;
        for (int up = row.parent; up >= 0; up = Tracking::kRegistrationScript[up].parent)
            path = std::string(Tracking::kRegistrationScript[up].name) + "\\" + path;
        rows[path] = static_cast<int>(i);
    }
    const auto& script = Tracking::kRegistrationScript;
    // Asserted before the lookup, because operator[] would add a missing path with the index 0 and
    // the check would then look at the script's first row.
    ASSERT_EQ(rows.count("CLSID\\" + uuid), 1u);
    EXPECT_EQ(script[rows["CLSID\\" + uuid]].defaultValue, help);
    EXPECT_EQ(script[rows["ZODezazo.Controller.1\\CLSID"]].defaultValue, uuid);
    EXPECT_EQ(script[rows["ZODezazo.Controller\\CLSID"]].defaultValue, uuid);
    EXPECT_EQ(script[rows["ZODezazo.Controller.1"]].defaultValue, help);
    EXPECT_EQ(script[rows["ZODezazo.Controller"]].defaultValue, help);
    const std::string libid = "{" + Attribute(FindBlock(idl_, "library").attributes, "uuid") + "}";
    ASSERT_EQ(rows.count("CLSID\\" + uuid + "\\TypeLib"), 1u);
    EXPECT_EQ(script[rows["CLSID\\" + uuid + "\\TypeLib"]].defaultValue, libid);
}

TEST_F(ModuleInterfaceDefinitionTest, InterfaceIsAPlainVtableInterfaceWithTheControllersIid) {
    IdlBlock interface = FindBlock(idl_, "interface");
    EXPECT_EQ(interface.name, "IUploadStream");
    EXPECT_EQ("{" + Attribute(interface.attributes, "uuid") + "}", GuidText(IID_IUploadStream));
    EXPECT_EQ(Attribute(interface.attributes, "helpstring"), "IUploadStream Interface");
    EXPECT_TRUE(HasAttribute(interface.attributes, "object"));
    EXPECT_EQ(Attribute(interface.attributes, "pointer_default"), "unique");
    EXPECT_FALSE(HasAttribute(interface.attributes, "dual"));
    EXPECT_FALSE(HasAttribute(interface.attributes, "oleautomation"));
    // FindBlock discards what stands between the name and the brace, so the base interface is
    // looked for in the whole text.
    EXPECT_TRUE(std::regex_search(idl_, std::regex("interface\\s+IUploadStream\\s*:\\s*IUnknown")));
}

// The methods as the upload cycle defines them.
struct ExpectedMethod {
    const char* name;
    std::vector<IdlParameter> parameters;
};

// Listed in slot order, because the test compares by position. An empty direction stands for a
// parameter that has no attribute list in the IDL.
const std::vector<ExpectedMethod> kMethods = {
    {"Initialize",
     {{"in", "int", "version"},
      {"", "BSTR", "flavor"},
      {"", "BSTR", "path"},
      {"", "BSTR", "downloadDir"},
      {"", "BSTR", "sharedDownloadDir"},
      {"in, out", "BSTR*", "reserved"}}},
    {"BytesLeftToUpload", {{"out", "long*", "bytes"}}},
    {"GetUploadChunk",
     {{"in", "long", "maxContentSize"},
      {"out", "IStream**", "content"},
      {"out", "BSTR*", "contentTag"},
      {"out", "BSTR*", "httpHeaders"},
      {"out", "BSTR*", "urlQuery"},
      {"in, out", "BSTR*", "reserved"}}},
    {"UploadChunkResult",
     {{"in", "BSTR", "contentTag"},
      {"in", "long", "status"},
      {"in", "IStream*", "replyContent"},
      {"in, out", "BSTR*", "reserved"}}},
    {"Terminate", {}},
};

TEST_F(ModuleInterfaceDefinitionTest, MethodsHaveTheirSlotOrderMemberIdsAndHelpStrings) {
    const std::vector<IdlMethod> methods = Methods(FindBlock(idl_, "interface").body);
    // Has to stop the test on a mismatch, since the loop indexes both lists with the same i.
    ASSERT_EQ(methods.size(), kMethods.size());
    for (std::size_t i = 0; i < methods.size(); ++i) {
        SCOPED_TRACE(kMethods[i].name);
        EXPECT_EQ(methods[i].name, kMethods[i].name);
        // The member ids count up from 0x60010000 in slot order, so Terminate, the fifth method,
        // has 0x60010004.
        EXPECT_EQ(methods[i].id, 0x60010000ul + i);
        EXPECT_EQ(methods[i].helpString, std::string("method ") + kMethods[i].name);
        ASSERT_EQ(methods[i].parameters.size(), kMethods[i].parameters.size());
        for (std::size_t p = 0; p < methods[i].parameters.size(); ++p) {
            SCOPED_TRACE(kMethods[i].parameters[p].name);
            EXPECT_EQ(methods[i].parameters[p].name, kMethods[i].parameters[p].name);
            EXPECT_EQ(methods[i].parameters[p].type, kMethods[i].parameters[p].type);
            EXPECT_EQ(methods[i].parameters[p].direction, kMethods[i].parameters[p].direction);
        }
    }
}

// Calls through a COM interface go by slot position, so the header must declare the methods in the
// order of the IDL. Method names and parameter names are compared here, the parameter types are
// not.
TEST_F(ModuleInterfaceDefinitionTest, CppInterfaceHasTheSameMethodsInTheSameOrder) {
    const std::string header = ReadText(kSourceDir / "Tracking/UploadController/UploadStream.h");
    const std::vector<IdlMethod> idlMethods = Methods(FindBlock(idl_, "interface").body);
    const std::regex pattern("virtual\\s+HRESULT\\s+STDMETHODCALLTYPE\\s+(\\w+)\\s*\\(([^)]*)\\)\\s*=\\s*0");
    std::vector<std::pair<std::string, std::vector<std::string>>> cpp;
    for (std::sregex_iterator it(header.begin(), header.end(), pattern), end; it != end; ++it) {
        std::vector<std::string> names;
        for (const std::string& parameter : SplitList((*it)[2])) {
            std::smatch match;
            // The name is the last word of the parameter: "BSTR* reserved" gives "reserved". An
            // unnamed parameter such as "BSTR*" adds nothing, and the lists then differ.
            if (std::regex_search(parameter, match, std::regex("(\\w+)$"))) names.push_back(match[1]);
        }
        cpp.emplace_back((*it)[1], names);
    }
    ASSERT_EQ(cpp.size(), idlMethods.size());
    for (std::size_t i = 0; i < cpp.size(); ++i) {
        EXPECT_EQ(cpp[i].first, idlMethods[i].name);
        std::vector<std::string> idlNames;
        for (const auto& parameter : idlMethods[i].parameters) idlNames.push_back(parameter.name);
        EXPECT_EQ(cpp[i].second, idlNames) << cpp[i].first;
    }
}

// ---------------------------------------------------------------- exports

// The names declared with ZODEZAZO_API in the component's headers.
std::set<std::string> MarkedFunctions() {
    std::set<std::string> names;
    // Takes the word before the first parenthesis: "ZODEZAZO_API HRESULT DllCanUnloadNow(" gives
    // DllCanUnloadNow. The headers are read line by line, so the macro has to start the line and
    // the name and its parenthesis have to stand on it too. The #define of the macro does not
    // match.
    const std::regex declaration("^\\s*ZODEZAZO_API\\b[^(]*?\\b(\\w+)\\s*\\(");
    for (const auto& entry : fs::recursive_directory_iterator(kSourceDir / "Tracking")) {
        if (entry.path().extension() != ".h") continue;
        std::ifstream in(entry.path());
        std::string line;
        while (std::getline(in, line)) {
            std::smatch match;
            if (std::regex_search(line, match, declaration)) names.insert(match[1]);
        }
    }
    return names;
}

// The names of the version script's global section.
std::set<std::string> VersionScriptNames() {
    std::string text = ReadText(kSourceDir / "Tracking/UploadController/ZODezazo.map");
    // Comments go first, so that a word with a semicolon or a "global:" inside one is not taken
    // for script text. [\s\S] is used because a dot does not match a line break.
    text = std::regex_replace(text, std::regex("/\\*[\\s\\S]*?\\*/"), " ");
    std::size_t global = text.find("global:");
    std::size_t local = text.find("local:");
    EXPECT_NE(global, std::string::npos);
    EXPECT_NE(local, std::string::npos);
    std::set<std::string> names;
    if (global == std::string::npos || local == std::string::npos) return names;
    // The 7 is the length of "global:". The subtraction relies on the global section standing
    // before the local one.
    const std::string section = text.substr(global + 7, local - global - 7);
    const std::regex name("(\\w+)\\s*;");
    for (std::sregex_iterator it(section.begin(), section.end(), name), end; it != end; ++it) names.insert((*it)[1]);
    return names;
}

// The defined symbols of the library's dynamic symbol table.
std::set<std::string> ExportedSymbols() {
    std::set<std::string> names;
    // -D reads the dynamic symbol table, the one the loader uses, and --defined-only leaves out
    // the symbols the library imports. The quotes keep a path with blanks in one piece.
    const std::string command = "nm -D --defined-only '" + std::string(ZODEZAZO_MODULE_PATH) + "'";
    FILE* pipe = ::popen(command.c_str(), "r");
    EXPECT_NE(pipe, nullptr);
    if (pipe == nullptr) return names;
    char line[1024];
    while (std::fgets(line, sizeof(line), pipe) != nullptr) {
        std::istringstream fields(line);
        std::string address, type, name;
        // A line reads "address type name"; one with fewer fields is skipped.
        if (fields >> address >> type >> name) names.insert(name);
    }
    // popen succeeds as soon as the shell starts, so a missing or failing nm shows up only in this
    // exit status.
    EXPECT_EQ(::pclose(pipe), 0);
    return names;
}

TEST(ModuleExportsTest, TheLibraryExportsExactlyTheMarkedFunctions) {
    const std::set<std::string> marked = MarkedFunctions();
    EXPECT_EQ(VersionScriptNames(), marked);
    EXPECT_EQ(ExportedSymbols(), marked);
    // Three empty sets would also be equal, so some names that must be exported are asked for
    // outright.
    for (const char* name : {"DllGetClassObject", "DllCanUnloadNow", "DllRegisterServer", "DllUnregisterServer",
                             "CoCreateInstance", "RegCreateKeyExA", "SysAllocString", "CreateStreamOnHGlobal"})
        EXPECT_EQ(marked.count(name), 1u) << name;
}

}  // namespace
