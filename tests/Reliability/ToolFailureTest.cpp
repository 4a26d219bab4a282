// The settings commands of the zodezazo tool when they are killed part-way
// or cannot read their input: a kill leaves no temporary file behind (for
// `settings open --out`, none holding the plain secrets), temporaries a
// killed run left are cleared by the next one, and a settings document that
// cannot be read is reported as such, not as one that does not decrypt.

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "ReliabilityTestSupport.h"

namespace Reliability {
namespace {

namespace fs = std::filesystem;

// Every entry of a folder with its content ("<folder>" for a folder).
std::vector<std::pair<std::string, std::string>> Entries(const fs::path& folder) {
    std::vector<std::pair<std::string, std::string>> entries;
    for (const fs::directory_entry& entry : fs::directory_iterator(folder)) {
        const std::string content = entry.is_regular_file() ? TestSupport::ReadFileText(entry.path()) : "<folder>";
        entries.emplace_back(entry.path().filename().string(), content);
    }
    std::sort(entries.begin(), entries.end());
    return entries;
}

ChildOptions Tool(const std::vector<std::string>& args) {
    ChildOptions options;
    options.args = {ToolPath()};
    options.args.insert(options.args.end(), args.begin(), args.end());
    return options;
}

struct KillCase {
    const char* name;
    std::vector<std::string> (*args)(const Site& site, const std::string& out);
};

TEST(ReliabilityTools, SettingsWritesKilledAtTheirFirstWriteLeaveTheFolderAsItWas) {
    if (ToolPath().empty()) GTEST_SKIP() << "no zodezazo command in this build";
    const KillCase cases[] = {
        {"settings seal",
         [](const Site& site, const std::string& out) {
             return std::vector<std::string>{"settings", "seal", "--in", site.Root() + "/plain.xml", "--out", out};
         }},
        {"settings open --out",
         [](const Site& site, const std::string& out) {
             return std::vector<std::string>{"settings", "open", "--in", site.LogFolder() + "/set.xml", "--out",
                                             out};
         }},
    };
    for (const KillCase& c : cases) {
        SCOPED_TRACE(c.name);
        Site site;
        const std::string plain = TestSupport::MakeSettingsDocument(site.Settings());
        TestSupport::WriteFileText(site.Root() + "/plain.xml", plain);
        const fs::path folder = site.Root() + "/out";
        fs::create_directories(folder);
        const std::string out = (folder / "set.xml").string();
        TestSupport::WriteFileText(out, "the old content\n");
        const auto before = Entries(folder);

        // The fault shim kills the tool at the first write to any file it
        // opened for writing: in the middle of writing its output.
        ChildOptions killed = Tool(c.args(site, out));
        killed.env = FaultEnvironment("kill", 0, -1, "*");
        ASSERT_EQ(RunToEnd(killed, 60000).rfind("signal 9", 0), 0u);
        EXPECT_EQ(Entries(folder), before) << "no temporary file, and the old file as it was";

        // Unkilled, the same command puts the whole file in place.
        ASSERT_EQ(RunToEnd(Tool(c.args(site, out)), 60000), "exit 0");
        ASSERT_EQ(Entries(folder).size(), 1u);
        if (std::string(c.name) == "settings open --out") {
            EXPECT_EQ(TestSupport::ReadFileText(out), plain);
        }
    }
}

TEST(ReliabilityTools, TemporariesThatAKilledRunLeftAreRemovedByTheNextRun) {
    if (ToolPath().empty()) GTEST_SKIP() << "no zodezazo command in this build";
    Site site;
    const std::string plain = TestSupport::MakeSettingsDocument(site.Settings());
    const fs::path folder = site.Root() + "/out";
    fs::create_directories(folder);
    // What a run killed between naming its file and renaming it leaves: the
    // plain secrets under the output's temporary name.
    TestSupport::WriteFileText(folder / ".plain.xml.tmp4242", plain);
    // Names that only look alike belong to someone else.
    TestSupport::WriteFileText(folder / ".plain.xml.tmpx1", "other");
    TestSupport::WriteFileText(folder / ".other.xml.tmp17", "other");

    const std::string out = (folder / "plain.xml").string();
    ASSERT_EQ(RunToEnd(Tool({"settings", "open", "--in", site.LogFolder() + "/set.xml", "--out", out}), 60000),
              "exit 0");
    const std::vector<std::pair<std::string, std::string>> expected = {
        {".other.xml.tmp17", "other"}, {".plain.xml.tmpx1", "other"}, {"plain.xml", plain}};
    EXPECT_EQ(Entries(folder), expected);
}

TEST(ReliabilityTools, ASettingsDocumentThatCannotBeReadIsReportedAsSuch) {
    if (ToolPath().empty()) GTEST_SKIP() << "no zodezazo command in this build";
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to run the tool as another user";
    Site site;
    // The document is the owner's alone; another user may read the key
    // material and write the folder, as an installation of the wrong user.
    ASSERT_EQ(::chmod((site.LogFolder() + "/set.xml").c_str(), 0600), 0);
    ASSERT_EQ(::chmod(site.LogFolder().c_str(), 0777), 0);
    ChildOptions create = Tool({"log", "create", "--log", site.LogFolder() + "/events.log", "--guid", "0"});
    create.uid = 65533;
    std::string output;
    EXPECT_EQ(RunToEnd(create, 60000, &output).rfind("exit 1", 0), 0u);
    EXPECT_NE(output.find("cannot read the settings document"), std::string::npos) << output;
    EXPECT_NE(output.find("Permission denied"), std::string::npos) << output;
    EXPECT_EQ(output.find("does not decrypt"), std::string::npos) << output;
    EXPECT_FALSE(fs::exists(site.LogFolder() + "/events.log"));
}

}  // namespace
}  // namespace Reliability
