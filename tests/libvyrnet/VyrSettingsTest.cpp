// test-labels: threaded
#include "VyrSettings.h"

#include "VyrLogging.h"
#include "VyrPlatform.h"

#include "Environment.h"
#include "ForkedChild.h"
#include "TemporaryFolder.h"

#include <gtest/gtest.h>

#ifndef _WIN32
#include <fcntl.h>
#include <pwd.h>
#include <sched.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <sstream>
#include <thread>
#include <vector>

using libvyrnet::VyrSettings;
namespace fs = std::filesystem;

namespace {

// Reads every byte with no newline translation, so tests can compare exact saved bytes. A file
// that cannot be opened gives an empty string.
std::string ReadFile(const fs::path& path)
{
    std::ifstream file(path, std::ios::binary);
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
}

// A saved file's text: its lines end as the system's text files do (CR LF on Windows).
std::string SavedText(const std::string& text)
{
#ifdef _WIN32
    // On Windows each LF becomes CR LF, so each expected text is written once with LF and still
    // matches on both platforms.
    std::string native;
    for (const char c : text)
        native += c == '\n' ? std::string("\r\n") : std::string(1, c);
    return native;
#else
    return text;
#endif
}

// Replaces the file with exactly these bytes, in binary mode. It plants files with chosen
// encodings and line ends.
void WriteFile(const fs::path& path, std::string_view bytes)
{
    std::ofstream(path, std::ios::binary) << bytes;
}

// The storage folder of this test program: the log goes there, and the shared settings file is
// looked for there. Logging is started at once, so that it is bound to this folder before any
// test points the storage path elsewhere. On Windows it is the machine's ProgramData folder, which
// no environment changes.
fs::path StorageFolder;

// Joins the text of every file in the logs folder. The error-code form of directory_iterator does
// not throw, so a missing folder gives empty text.
std::string AllLogText()
{
    std::string text;
    std::error_code error;
    for (const auto& entry : fs::directory_iterator(StorageFolder / "logs", error)) text += ReadFile(entry.path());
    return text;
}

// The log is written by a background thread: wait until it holds the text.
bool LogEventuallyContains(const std::string& needle)
{
    // Rereads all log files every 10 ms, for up to 10 seconds.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < deadline) {
        if (AllLogText().find(needle) != std::string::npos) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

// Declared ahead because ValuesOfBlanksRoundTrip uses it before its definition further down.
void ExpectSaveKeepsWhatWasRead(const fs::path& path, const std::vector<std::string>& keys);

// On POSIX, VYR_STORAGE_PATH points the storage path at a fresh temporary folder. Writing one line
// and waiting for it starts logging, bound to that folder, before any test runs.
class StorageEnvironment : public ::testing::Environment {
public:
    void SetUp() override
    {
#ifdef _WIN32
        const std::string storage = libvyrnet::VyrPlatform::GetInstance().GetStoragePath();
        // Building a u8string makes fs::path read the storage path as UTF-8 rather than the narrow
        // code page.
        StorageFolder = fs::path(std::u8string(storage.begin(), storage.end()));
#else
        StorageFolder = vyrtest::MakeTemporaryFolder("vyr-settings-storage-");
        vyrtest::SetEnvironment("VYR_STORAGE_PATH", StorageFolder.string().c_str());
#endif
        libvyrnet::VyrLogging::Write("settings tests started", "VyrSettingsTest");
        ASSERT_TRUE(LogEventuallyContains("settings tests started"));
    }
    void TearDown() override
    {
#ifndef _WIN32
        std::error_code ignored;
        // The error-code form keeps a failed removal from throwing during teardown.
        fs::remove_all(StorageFolder, ignored);
#endif
    }
};

// Registered during static initialisation. Its SetUp runs once, before the first test.
const auto* const Environment = ::testing::AddGlobalTestEnvironment(new StorageEnvironment);

class VyrSettingsTest : public ::testing::Test {
protected:
    // Each test gets an empty folder of its own, removed afterwards.
    void SetUp() override { folder = vyrtest::MakeTemporaryFolder("vyr-settings-"); }
    void TearDown() override
    {
        std::error_code ignored;
        fs::remove_all(folder, ignored);
    }

    fs::path folder;
};

TEST_F(VyrSettingsTest, SavesTheExactFileFormat)
{
    fs::path path = folder / "settings.xml";
    VyrSettings settings(path.string());
    // Even with nothing set, a save writes the declaration and an empty root element named
    // Settings.
    settings.Save();
    EXPECT_EQ(ReadFile(path), SavedText("<?xml version=\"1.0\"?>\n<Settings />"));

    settings.SetString("DiscoveryServer", "vyr://10.0.0.5:6399");
    settings.SetString("NetworkPortStart", "6400");
    settings.SetString("NetworkPortEnd", "6600");
    settings.Save();
    // Keys are written in the order they were first set, two spaces deep, with no newline after
    // the closing root tag.
    EXPECT_EQ(ReadFile(path), SavedText("<?xml version=\"1.0\"?>\n"
                              "<Settings>\n"
                              "  <DiscoveryServer>vyr://10.0.0.5:6399</DiscoveryServer>\n"
                              "  <NetworkPortStart>6400</NetworkPortStart>\n"
                              "  <NetworkPortEnd>6600</NetworkPortEnd>\n"
                              "</Settings>"));

    // An empty value keeps the element as a pair of empty tags. Reading it back gives the empty
    // string, not the default.
    settings.SetString("DiscoveryServer", "");
    settings.Save();
    EXPECT_EQ(ReadFile(path), SavedText("<?xml version=\"1.0\"?>\n"
                              "<Settings>\n"
                              "  <DiscoveryServer></DiscoveryServer>\n"
                              "  <NetworkPortStart>6400</NetworkPortStart>\n"
                              "  <NetworkPortEnd>6600</NetworkPortEnd>\n"
                              "</Settings>"));
    EXPECT_EQ(VyrSettings(path.string()).GetString("DiscoveryServer", "default"), "");
}

TEST_F(VyrSettingsTest, MissingFileGivesDefaultsAndIsCreatedBySave)
{
    fs::path path = folder / "settings.xml";
    VyrSettings settings(path.string());
    EXPECT_EQ(settings.GetString("DiscoveryServer", ""), "");
    EXPECT_EQ(settings.GetInteger("NetworkPortStart", 6400), 6400);
    EXPECT_EQ(settings.GetInteger("NetworkPortEnd", 6600), 6600);
    EXPECT_FALSE(fs::exists(path));
    settings.SetString("NetworkPortStart", "7000");
    // SetString changes only the in-memory document; the file first appears with Save.
    EXPECT_FALSE(fs::exists(path)) << "SetString must not touch the file";
    settings.Save();
    EXPECT_EQ(VyrSettings(path.string()).GetInteger("NetworkPortStart", 6400), 7000);
}

TEST_F(VyrSettingsTest, KeepsForeignContentAndRewritesDeclarationAsUtf8)
{
    fs::path path = folder / "config.xml";
    // "caf\xE9" is Latin-1, as the declaration says.
    WriteFile(path, "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?>\r\n"
                    "<!-- top -->\r\n"
                    "<?xml-stylesheet href=\"view.xsl\"?>\r\n"
                    "<Config mode=\"a&amp;b\">\r\n"
                    "  <!-- note -->\r\n"
                    "  <?editor   keep this ?>\r\n"
                    "  <A>1</A>\r\n"
                    "  <A>2</A>\r\n"
                    "  <Name>caf\xE9</Name>\r\n"
                    "  <Mixed>x<b>y</b>z</Mixed>\r\n"
                    "  <Empty/>\r\n"
                    "</Config>\r\n");
    // The file is read as Latin-1, as its declaration says, so byte E9 comes back as the UTF-8
    // bytes C3 A9.
    VyrSettings settings(path.string());
    // With two A elements, the first one is read.
    EXPECT_EQ(settings.GetString("A", ""), "1");
    EXPECT_EQ(settings.GetString("Name", ""), "caf\xC3\xA9");
    // Mixed content reads as the joined text of all descendants, with the tags dropped.
    EXPECT_EQ(settings.GetString("Mixed", ""), "xyz");
    EXPECT_EQ(settings.GetString("Empty", "default"), "");
    // An empty element reads as empty text. Empty text is no integer, so GetInteger gives the
    // default.
    EXPECT_EQ(settings.GetInteger("Empty", 5), 5);

    settings.SetString("A", "3");
    settings.SetString("New", "4");
    settings.Save();
    // The save keeps comments, processing instructions, attributes and element order, and turns CR
    // LF into the platform line end. It rewrites the declaration without an encoding, since the
    // text is now UTF-8. It folds the blanks inside the editor instruction, writes Empty as a tag
    // with a space before the slash, and appends New at the end of the root.
    EXPECT_EQ(ReadFile(path), SavedText("<?xml version=\"1.0\"?>\n"
                              "<!-- top -->\n"
                              "<?xml-stylesheet href=\"view.xsl\"?>\n"
                              "<Config mode=\"a&amp;b\">\n"
                              "  <!-- note -->\n"
                              "  <?editor keep this ?>\n"
                              "  <A>3</A>\n"
                              "  <A>2</A>\n"
                              "  <Name>caf\xC3\xA9</Name>\n"
                              "  <Mixed>x<b>y</b>z</Mixed>\n"
                              "  <Empty />\n"
                              "  <New>4</New>\n"
                              "</Config>"));
}

TEST_F(VyrSettingsTest, ReadsTheEncodingThatTheFileDeclaresOrMarks)
{
    struct Case {
        const char* name;
        std::string bytes;
    };
    // UTF-16 little endian built by hand: the FF FE mark, then each byte followed by a zero byte.
    // This is exact here because every character is below 256.
    std::string utf16 = "\xFF\xFE";
    for (char c : std::string("<?xml version=\"1.0\" encoding=\"UTF-16\"?><Settings><A>caf\xE9</A></Settings>")) {
        utf16 += c;
        utf16 += '\0';
    }
    const std::vector<Case> cases = {
        {"windows-1252", "<?xml version='1.0' encoding='windows-1252'?><Settings><A>caf\xE9 \x80</A></Settings>"},
        {"utf-8 mark", "\xEF\xBB\xBF<Settings><A>caf\xC3\xA9 \xE2\x82\xAC</A></Settings>"},
        {"utf-8 declared", "<?xml version=\"1.0\" encoding=\"utf-8\"?><Settings><A>caf\xC3\xA9 \xE2\x82\xAC</A></Settings>"},
        {"utf-16 mark", utf16},
    };
    for (const Case& c : cases) {
        fs::path path = folder / (std::string(c.name) + ".xml");
        WriteFile(path, c.bytes);
        VyrSettings settings(path.string());
        const std::string value = settings.GetString("A", "default");
        // The cases end differently, so only the first five bytes are compared. The full value
        // read then forms the expected saved text.
        EXPECT_EQ(value.substr(0, 5), "caf\xC3\xA9") << c.name;
        settings.Save();
        // Whatever encoding was read, the save writes UTF-8 under a declaration that names no
        // encoding.
        EXPECT_EQ(ReadFile(path), SavedText("<?xml version=\"1.0\"?>\n<Settings>\n  <A>" + value + "</A>\n</Settings>")) << c.name;
    }

    // Bytes that the declared encoding does not have, and an encoding nobody knows.
    for (const char* bytes : {"<?xml version='1.0' encoding='UTF-16'?><Settings><A>1</A></Settings>",
                              "<?xml version='1.0' encoding='no-such-encoding'?><Settings><A>1</A></Settings>"}) {
        fs::path path = folder / "bad-encoding.xml";
        WriteFile(path, bytes);
        // Both files count as unreadable, so the default comes back rather than any partly decoded
        // text.
        EXPECT_EQ(VyrSettings(path.string()).GetString("A", "default"), "default") << bytes;
    }
}

TEST_F(VyrSettingsTest, ValuesRoundTripUnchanged)
{
    fs::path path = folder / "settings.xml";
    // Values with markup characters, the CDATA end sequence, LF, CR LF, blanks at both edges, a
    // tab and a four-byte UTF-8 character.
    const std::vector<std::string> values = {
        "<a & b> \"quoted\" 'single'", "]]>", "line\nbreak", "carriage\r\nreturn", " padded ",
        "tab\there", "\xF0\x9F\x8E\xA5 camera"};
    VyrSettings settings(path.string());
    for (size_t i = 0; i < values.size(); ++i) settings.SetString("Key" + std::to_string(i), values[i]);
    settings.Save();
    // Markup characters are escaped as entities in the saved text.
    EXPECT_NE(ReadFile(path).find("&lt;a &amp; b&gt;"), std::string::npos);
    VyrSettings reread(path.string());
    for (size_t i = 0; i < values.size(); ++i) {
        // Each value must read back byte for byte. This includes CR LF, which XML readers
        // normalise to LF unless it is written in another form.
        EXPECT_EQ(reread.GetString("Key" + std::to_string(i), "default"), values[i]) << i;
    }
}

// Blanks alone are what readers drop as indentation; around other text they are part of it.
TEST_F(VyrSettingsTest, ValuesOfBlanksRoundTrip)
{
    const fs::path path = folder / "settings.xml";
    // Values made only of blanks, which readers drop as indentation, and blanks around text, which
    // they keep.
    const std::vector<std::string> values = {"\t", "   ", "\r", "\n", "\r\n", " \t\r\n ", "  text  ", "\ttext\t",
                                             "\r\ntext\r\n", "\n \n"};
    VyrSettings settings(path.string());
    for (std::size_t i = 0; i < values.size(); ++i) settings.SetString("K" + std::to_string(i), values[i]);
    settings.Save();
    // A second load and save of the first file must still keep K0's lone tab, not just the first
    // save.
    ExpectSaveKeepsWhatWasRead(path, {"K0"});
    VyrSettings reread(path.string());
    for (std::size_t i = 0; i < values.size(); ++i)
        EXPECT_EQ(reread.GetString("K" + std::to_string(i), "absent"), values[i]) << i;

    // A loaded value given as a reference survives the save of what was read.
    WriteFile(path, "<S><A>&#x9;</A></S>");
    // A tab given as the character reference &#x9; must still read as a tab after it is read and
    // saved.
    ExpectSaveKeepsWhatWasRead(path, {"A"});
    EXPECT_EQ(VyrSettings(path.string()).GetString("A", "absent"), "\t");
}

TEST_F(VyrSettingsTest, GetIntegerParsesDecimalTextOnly)
{
    // Only a whole decimal int32 parses, with an optional sign and blanks around it. Separators,
    // fractions, exponents, empty text and values just past the int32 range (2147483648,
    // -2147483649) give the default 42.
    const std::vector<std::pair<std::string, int32_t>> cases = {
        {"7000", 7000}, {" 7000 ", 7000}, {"-5", -5}, {"+12", 12}, {"7,000", 42}, {"7000.0", 42},
        {"abc", 42}, {"1e3", 42}, {"2147483647", 2147483647}, {"2147483648", 42}, {"-2147483649", 42},
        {"", 42}};
    VyrSettings settings((folder / "settings.xml").string());
    for (const auto& [text, expected] : cases) {
        // Every case overwrites the same key, in memory only; the file is never saved.
        settings.SetString("Port", text);
        EXPECT_EQ(settings.GetInteger("Port", 42), expected) << "'" << text << "'";
    }
    EXPECT_EQ(settings.GetInteger("Missing", 42), 42);
}

TEST_F(VyrSettingsTest, DuplicateKeysReadAndChangeTheFirst)
{
    fs::path path = folder / "settings.xml";
    WriteFile(path, "<Settings><K>first</K><K>second</K></Settings>");
    VyrSettings settings(path.string());
    EXPECT_EQ(settings.GetString("K", ""), "first");
    settings.SetString("K", "changed");
    settings.Save();
    // Only the first K changes, and the second stays after it in its place.
    EXPECT_EQ(ReadFile(path), SavedText("<?xml version=\"1.0\"?>\n<Settings>\n  <K>changed</K>\n  <K>second</K>\n</Settings>"));
}

TEST_F(VyrSettingsTest, RejectsKeysThatAreNotElementNames)
{
    VyrSettings settings((folder / "settings.xml").string());
    // Keys must be element names. Refused keys: empty, a leading digit, a space, a colon, a '<',
    // and an embedded NUL, kept by the three-byte length.
    for (const std::string& key : std::vector<std::string>{"", "1st", "a b", "ns:key", "a<b", std::string("a\0b", 3)}) {
        EXPECT_THROW(settings.SetString(key, "v"), std::invalid_argument) << key;
    }
    // UTF-8 letters, digits, underscore, dot and hyphen after a first letter are all accepted.
    EXPECT_NO_THROW(settings.SetString("Caf\xC3\xA9_1.x-y", "v"));
    // Reading fails alike, rather than answering the default for a key no file can hold.
    for (const std::string& key : std::vector<std::string>{"", "a b", "ns:key", "Caf\xC3\x97"}) {
        EXPECT_THROW(settings.GetString(key, "d"), std::invalid_argument) << key;
        EXPECT_THROW(settings.GetInteger(key, 1), std::invalid_argument) << key;
    }
}

// Loads the file, saves what it read, and loads it again: every key must read the same.
void ExpectSaveKeepsWhatWasRead(const fs::path& path, const std::vector<std::string>& keys)
{
    // The loading object is destroyed before the reread, so the reread sees only what was saved.
    std::vector<std::string> before;
    {
        VyrSettings loaded(path.string());
        for (const std::string& key : keys) before.push_back(loaded.GetString(key, "absent"));
        loaded.Save();
    }
    VyrSettings reread(path.string());
    // before holds what the first load gave. A key that is absent both times also passes.
    for (std::size_t i = 0; i < keys.size(); ++i) EXPECT_EQ(reread.GetString(keys[i], "absent"), before[i]) << keys[i];
}

TEST_F(VyrSettingsTest, WhatTheLoaderAcceptsSurvivesASave)
{
    const fs::path path = folder / "settings.xml";
    // Blanks in a CDATA section are part of the value; plain blanks between elements are not.
    WriteFile(path, "<Config a=\"1\"><A>x<b>y</b><![CDATA[\t\t\t]]></A><B><![CDATA[ ]]></B></Config>");
    // The value is x, then y from the nested b, then the three tabs of the CDATA section.
    EXPECT_EQ(VyrSettings(path.string()).GetString("A", ""), "xy\t\t\t");
    ExpectSaveKeepsWhatWasRead(path, {"A", "B"});
    // B's single space from CDATA survives the save and the reload.
    EXPECT_EQ(VyrSettings(path.string()).GetString("B", ""), " ");

    // Only the XML declaration names the encoding, never a processing instruction like it.
    WriteFile(path, "<?xml-x encoding=\"ISO-8859-1\"?><S><A>\xC3\xA9</A></S>");
    // The instruction's target is xml-x, not xml, so its encoding is ignored and the bytes read as
    // UTF-8.
    EXPECT_EQ(VyrSettings(path.string()).GetString("A", ""), "\xC3\xA9");
    ExpectSaveKeepsWhatWasRead(path, {"A"});

    // A file a long fuzzing run found: a processing instruction in the place of the declaration.
    WriteFile(path, "<?xml\xF9 v=\"1.0\" encoding=\"ISO-8859-1\"?>\n<!-- c -->\n<Config a=\"1&amp;\xB2\"><A>x<b>y</b>"
                    "<![CDATA[\t\t\t\t\t\t\t\t\t\t\t\t\t\t\t\t\t]]></A></Config>\n");
    // Only checks that the reload matches the first load, whether or not the file loads at all.
    ExpectSaveKeepsWhatWasRead(path, {"A"});
}

TEST_F(VyrSettingsTest, FileNestedBeyondAnySettingsFileIsReadAsEmpty)
{
    const fs::path path = folder / "deep.xml";
    // 200000 levels, far past any real settings file. The loader stops at a depth limit and logs
    // it.
    constexpr int depth = 200000;
    std::string text = "<Settings><A>";
    for (int i = 0; i < depth; ++i) text += "<e>";
    for (int i = 0; i < depth; ++i) text += "</e>";
    WriteFile(path, text + "</A></Settings>");

    VyrSettings settings(path.string());
    // The deep file is treated as unreadable, so the default comes back.
    EXPECT_EQ(settings.GetString("A", "default"), "default");
    EXPECT_TRUE(LogEventuallyContains(path.string() + ": elements nested deeper than"));
    settings.SetString("A", "1");
    settings.Save();
    // The save replaces the deep file with a new document holding only A.
    EXPECT_EQ(ReadFile(path), SavedText("<?xml version=\"1.0\"?>\n<Settings>\n  <A>1</A>\n</Settings>"));

    // Nesting that real files could have still loads.
    WriteFile(path, "<Settings><A><b><c>1</c></b></A></Settings>");
    EXPECT_EQ(VyrSettings(path.string()).GetString("A", ""), "1");
}

TEST_F(VyrSettingsTest, FileThatIsNotWellFormedIsLoggedAndReadAsEmpty)
{
    // Empty text, no markup, an unclosed root, a wrong end tag, two roots, a repeated attribute,
    // an invalid UTF-8 byte, a control character, an undeclared entity, an entity declared in a
    // DTD, text before the root, and no root at all.
    const std::vector<std::string> contents = {
        "",
        "not xml",
        "<Settings><A>1</A>",
        "<Settings><A>1</B></Settings>",
        "<A>1</A><B>2</B>",
        "<Settings a=\"1\" a=\"2\"><A>1</A></Settings>",
        "<Settings><A>\xFF</A></Settings>",
        "<Settings><A>\x01</A></Settings>",
        "<Settings><A>&undeclared;</A></Settings>",
        "<!DOCTYPE Settings [<!ENTITY e \"x\">]><Settings><A>&e;</A></Settings>",
        "text<Settings><A>1</A></Settings>",
        "<?xml version=\"1.0\"?><!-- only a comment -->",
    };
    for (size_t i = 0; i < contents.size(); ++i) {
        fs::path path = folder / ("bad" + std::to_string(i) + ".xml");
        WriteFile(path, contents[i]);
        VyrSettings settings(path.string());
        EXPECT_EQ(settings.GetString("A", "default"), "default") << i;
        // The log line for each failure names the file's path.
        EXPECT_TRUE(LogEventuallyContains(path.string())) << i;

        // A later save replaces the unreadable file with the in-memory document.
        settings.SetString("A", "fixed");
        settings.Save();
        // The value goes into a new document with a Settings root, and Save writes it over the bad
        // file.
        EXPECT_EQ(ReadFile(path), SavedText("<?xml version=\"1.0\"?>\n<Settings>\n  <A>fixed</A>\n</Settings>")) << i;
    }
    // The load failures are logged under the VyrSettings.New tag.
    EXPECT_NE(AllLogText().find("[VyrSettings.New]"), std::string::npos);
}

TEST_F(VyrSettingsTest, UnreadablePathIsLoggedAndReadAsEmpty)
{
    fs::path path = folder / "is-a-folder.xml";
    fs::create_directory(path);
    VyrSettings settings(path.string());
    EXPECT_EQ(settings.GetString("A", "default"), "default");
    EXPECT_TRUE(LogEventuallyContains(path.string()));
    // The path is a folder. Loading logs it and reads as empty; Save throws system_error and
    // leaves the folder in place.
    EXPECT_THROW(settings.Save(), std::system_error);
    EXPECT_TRUE(fs::is_directory(path));
}

TEST_F(VyrSettingsTest, SaveIntoMissingFolderFailsWithTheSystemMessage)
{
    fs::path path = folder / "missing" / "settings.xml";
    VyrSettings settings(path.string());
    settings.SetString("A", "1");
    try {
        settings.Save();
        FAIL() << "Save must fail";
    } catch (const std::system_error& failure) {
        // Save creates no missing parent folder. The code is ENOENT, and the message names the
        // path.
        EXPECT_EQ(failure.code(), std::errc::no_such_file_or_directory);
        EXPECT_NE(std::string(failure.what()).find(path.string()), std::string::npos);
    }
    EXPECT_FALSE(fs::exists(folder / "missing"));
    // A failed save keeps the value in memory.
    EXPECT_EQ(settings.GetString("A", ""), "1");
}

#ifndef _WIN32
// What holds of files on POSIX systems: file size limits, permission bits and symbolic links, user
// ids, flock locks, mount and pid namespaces, a saver killed by a signal. Not built for Windows.

// A write that stops part-way, as on a full disk: the file size limit makes the write fail after
// some bytes went out.
TEST_F(VyrSettingsTest, SaveThatFailsPartWayLeavesThePreviousFile)
{
    fs::path path = folder / "settings.xml";
    VyrSettings settings(path.string());
    settings.SetString("DiscoveryServer", "vyr://10.0.0.5:6399");
    settings.Save();
    const std::string previous = ReadFile(path);

    settings.SetString("Large", std::string(1000, 'x'));
    rlimit saved{};
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved), 0);
    // SIGXFSZ is ignored because its default action ends the process; the oversized write then
    // fails with EFBIG instead. A 100-byte limit stops the larger file part-way.
    auto oldHandler = std::signal(SIGXFSZ, SIG_IGN);
    rlimit small = saved;
    small.rlim_cur = 100;
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
    bool failed = false;
    try {
        settings.Save();
    } catch (const std::system_error& failure) {
        failed = failure.code() == std::errc::file_too_large;
    }
    // Limit and handler are restored before any expectation, so later tests and a second save run
    // normally.
    setrlimit(RLIMIT_FSIZE, &saved);
    std::signal(SIGXFSZ, oldHandler);

    EXPECT_TRUE(failed);
    EXPECT_EQ(ReadFile(path), previous);
    std::vector<fs::path> left;
    for (const auto& entry : fs::directory_iterator(folder)) left.push_back(entry.path().filename());
    // The failing save must remove its partly written new file, so only settings.xml remains.
    EXPECT_EQ(left, std::vector<fs::path>{"settings.xml"}) << "no partial file may stay behind";

    // With the limit restored, the same document saves in full.
    settings.Save();
    EXPECT_EQ(VyrSettings(path.string()).GetString("Large", "").size(), 1000u);
}

// The new file replaces the old one: a link keeps pointing at the file it named, which gets the
// new content, and the file keeps its permissions.
TEST_F(VyrSettingsTest, SaveKeepsTheLinkAndThePermissionsOfTheFile)
{
    const fs::path real = folder / "real.xml";
    const fs::path link = folder / "settings.xml";
    WriteFile(real, "<Settings><A>1</A></Settings>");
    fs::permissions(real, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
    // A relative target, so the link names real.xml in the same folder.
    fs::create_symlink(real.filename(), link);

    VyrSettings settings(link.string());
    settings.SetString("A", "2");
    settings.Save();

    EXPECT_TRUE(fs::is_symlink(link));
    // Raw bytes are compared without SavedText, since this block is built only off Windows.
    EXPECT_EQ(ReadFile(real), "<?xml version=\"1.0\"?>\n<Settings>\n  <A>2</A>\n</Settings>");
    // The target keeps mode 0640 after the new content replaces it.
    EXPECT_EQ(fs::status(real).permissions(), fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
}

TEST_F(VyrSettingsTest, NewFileOfAPrivateFileIsPrivateBeforeItsFirstByte)
{
    const fs::path path = folder / "settings.xml";
    WriteFile(path, "<Settings><A>1</A></Settings>");
    fs::permissions(path, fs::perms::owner_read | fs::perms::owner_write);

    // Watches the new file beside it for as long as the save takes: it never holds a byte while
    // others may read it.
    std::atomic<bool> saving{true};
    std::atomic<int> seen{0};
    std::atomic<int> readable{0};
    std::thread watcher([&] {
        while (saving) {
            std::error_code error;
            for (const auto& entry : fs::directory_iterator(folder, error)) {
                struct stat status{};
                if (entry.path().extension() != ".tmp" || ::stat(entry.path().c_str(), &status) != 0 ||
                    status.st_size == 0)
                    continue;
                ++seen;
                if ((status.st_mode & 077) != 0) ++readable;
            }
        }
    });
    VyrSettings settings(path.string());
    // 64 MB makes the write last long enough for many looks.
    settings.SetString("A", std::string(64 << 20, 'x'));
    settings.Save();
    saving = false;
    watcher.join();

    EXPECT_EQ(readable, 0) << "of " << seen << " looks at the new file while it was written";
    EXPECT_EQ(fs::status(path).permissions(), fs::perms::owner_read | fs::perms::owner_write);
}

// Runs the body as a user without special rights, for whom file permissions hold: a forked child
// that gives up root when the tests run as root.
void ExpectAsPlainUser(const std::function<void()>& body)
{
    // As root the child changes group before user, because after setuid it could no longer setgid.
    // It returns 3 if nobody is missing or either change fails.
    const int status = vyrtest::RunInForkedChild([&] {
        if (::geteuid() == 0) {
            const struct passwd* nobody = ::getpwnam("nobody");
            if (nobody == nullptr || ::setgid(nobody->pw_gid) != 0 || ::setuid(nobody->pw_uid) != 0) return 3;
        }
        body();
        return 0;
    });
    EXPECT_EQ(status, 0);
}

TEST_F(VyrSettingsTest, SaveRefusesAFileItsUserMayNotWrite)
{
    const fs::path path = folder / "settings.xml";
    WriteFile(path, "<Settings><A>1</A></Settings>");
    // The folder allows everyone everything, so only the file's own mode, 0444, can refuse the
    // save.
    fs::permissions(folder, fs::perms::all);
    fs::permissions(path, fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
    ExpectAsPlainUser([&] {
        VyrSettings settings(path.string());
        settings.SetString("A", "2");
        try {
            settings.Save();
            ADD_FAILURE() << "Save must fail";
        } catch (const std::system_error& failure) {
            EXPECT_EQ(failure.code(), std::errc::permission_denied);
        }
    });
    // The parent checks the bytes after the child exits; the failed save must not have touched
    // them.
    EXPECT_EQ(ReadFile(path), "<Settings><A>1</A></Settings>");
}

// A folder that the plain user may not add files to, holding a file that they may write.
void MakeFolderReadOnlyForPlainUser(const fs::path& folder, const fs::path& file)
{
    // The file is 0666, so anyone may write it. The folder is 0755, so the plain user cannot
    // create files there. When not run as root, the plain user is the owner, so the owner's write
    // bit is removed too.
    fs::permissions(file, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                              fs::perms::group_write | fs::perms::others_read | fs::perms::others_write);
    fs::permissions(folder, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                fs::perms::others_read | fs::perms::others_exec);
    if (::geteuid() != 0) fs::permissions(folder, fs::perms::owner_write, fs::perm_options::remove);
}

// Writing in place would cut the file short at the first failure; the save is refused instead.
TEST_F(VyrSettingsTest, SaveInAFolderThatAllowsNoNewFileIsRefusedAndKeepsTheFile)
{
    const fs::path path = folder / "settings.xml";
    WriteFile(path, "<Settings><A>1</A></Settings>");
    MakeFolderReadOnlyForPlainUser(folder, path);
    ExpectAsPlainUser([&] {
        VyrSettings settings(path.string());
        settings.SetString("A", "2");
        try {
            settings.Save();
            ADD_FAILURE() << "Save must fail";
        } catch (const std::system_error& failure) {
            EXPECT_EQ(failure.code(), std::errc::permission_denied);
            // The message names the folder and says that it allows no new file.
            EXPECT_NE(std::string(failure.what()).find("the folder " + folder.string() + " does not allow a new file"),
                      std::string::npos)
                << failure.what();
        }
    });
    // Owner rights come back so that teardown can remove the folder.
    fs::permissions(folder, fs::perms::owner_all);
    EXPECT_EQ(ReadFile(path), "<Settings><A>1</A></Settings>");
}

// Whether a file is being written is told by its lock, never by the process id in its name.
TEST_F(VyrSettingsTest, SaveRemovesTheNewFilesThatNobodyHoldsALockOn)
{
    const fs::path path = folder / "settings.xml";
    // Stale names end in ".tmp" with a numeric middle of one or two parts, including one with this
    // process's own id. Kept names have a lock held, belong to another file, have a non-numeric or
    // empty part, or end in something else.
    const std::vector<std::string> stale = {"settings.xml.12345.tmp", "settings.xml.4294967295.1.tmp",
                                            "settings.xml." + std::to_string(::getpid()) + ".678.tmp"};
    const std::vector<std::string> kept = {"settings.xml.99.tmp", "other.xml.1.tmp", "settings.xml.x.1.tmp",
                                           "settings.xml..tmp", "settings.xml.1.tmp.bak"};
    for (const auto& names : {stale, kept})
        for (const std::string& name : names) WriteFile(folder / name, "<partial");
    // The lock of a save in progress, held on its own open file as another process would.
    const int inProgress = ::open((folder / kept[0]).c_str(), O_RDONLY);
    ASSERT_GE(inProgress, 0);
    ASSERT_EQ(::flock(inProgress, LOCK_EX), 0);

    VyrSettings settings(path.string());
    settings.SetString("A", "1");
    // Removing the stale files is part of this save, not of loading.
    settings.Save();
    ::close(inProgress);

    std::vector<std::string> left;
    for (const auto& entry : fs::directory_iterator(folder)) left.push_back(entry.path().filename().string());
    std::vector<std::string> expected = kept;
    expected.push_back("settings.xml");
    std::sort(left.begin(), left.end());
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(left, expected);
}

// The file's value: one of the values saves wrote, never a part of one.
void ExpectWhole(const fs::path& path, const std::vector<std::string>& values, const std::string& what)
{
    // Reads A and checks that it equals one of the values as a whole. The message shows the size
    // and the first 20 bytes.
    const std::string value = VyrSettings(path.string()).GetString("A", "absent");
    EXPECT_TRUE(std::find(values.begin(), values.end(), value) != values.end())
        << what << ": " << value.size() << " bytes, starting '" << value.substr(0, 20) << "'";
}

struct FolderKind {
    const char* name;
    bool writable;
};
// Each kind runs the test once where the saver may add files to the folder, and once where it may
// only write the file itself.
const FolderKind FolderKinds[] = {{"writable folder", true}, {"read-only folder", false}};

// Runs the body in a forked child whose mount namespace is its own, with a 1 MB memory file system
// mounted on the folder. Needs root.
void OnSmallFileSystem(const fs::path& folder, const std::function<void()>& body)
{
    // unshare gives the child its own mount namespace. Marking every mount private keeps the tmpfs
    // out of other namespaces, and the 1 MB tmpfs covers the test folder only inside the child.
    const int status = vyrtest::RunInForkedChild([&] {
        if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            ::mount("tmpfs", folder.c_str(), "tmpfs", 0, "size=1m,mode=0755") != 0) {
            ADD_FAILURE() << "no private memory file system: " << std::strerror(errno);
            return 1;
        }
        body();
        return 0;
    });
    EXPECT_EQ(status, 0);
}

TEST_F(VyrSettingsTest, SaveOnAFullDiskKeepsTheFile)
{
    if (::geteuid() != 0) GTEST_SKIP() << "mounting a file system needs root";
    for (const FolderKind& kind : FolderKinds) {
        OnSmallFileSystem(folder, [&] {
            const fs::path path = folder / "settings.xml";
            // The old value of 100000 bytes fits easily within 1 MB.
            const std::string old(100000, 'o');
            {
                VyrSettings settings(path.string());
                settings.SetString("A", old);
                settings.Save();
            }
            {
                // Whatever room is left, taken.
                std::ofstream filler(folder / "filler", std::ios::binary);
                const std::string block(4096, 'f');
                // Writes 4 KB blocks until a write or a flush fails, leaving the file system full.
                while (filler.write(block.data(), block.size()) && filler.flush()) {
                }
            }
            if (!kind.writable) {
                MakeFolderReadOnlyForPlainUser(folder, path);
                const struct passwd* nobody = ::getpwnam("nobody");
                // The child drops to nobody only after the folder is unwritable for others; the
                // tmpfs was mounted 0755 as root.
                ASSERT_TRUE(nobody != nullptr && ::setgid(nobody->pw_gid) == 0 && ::setuid(nobody->pw_uid) == 0);
            }
            VyrSettings settings(path.string());
            settings.SetString("A", std::string(200000, 'n'));
            try {
                settings.Save();
                ADD_FAILURE() << kind.name << ": the save must fail";
            } catch (const std::system_error& failure) {
                // A writable folder runs out of space, giving ENOSPC. A read-only folder refuses
                // the save with EACCES.
                EXPECT_EQ(failure.code(), kind.writable ? std::errc::no_space_on_device : std::errc::permission_denied)
                    << kind.name << ": " << failure.what();
            }
            ExpectWhole(path, {old}, kind.name);
            // No new file could be made in the read-only folder, so the listing is checked only
            // for the writable kind.
            if (!kind.writable) return;
            std::vector<std::string> left;
            for (const auto& entry : fs::directory_iterator(folder)) left.push_back(entry.path().filename().string());
            std::sort(left.begin(), left.end());
            EXPECT_EQ(left, (std::vector<std::string>{"filler", "settings.xml"})) << "no part of the new file stays";
        });
    }
}

// A process killed at any moment of a save: the file holds the old or the new content.
TEST_F(VyrSettingsTest, SaveKilledAtAnyMomentLeavesTheFileWhole)
{
    const fs::path path = folder / "settings.xml";
    // Two 1 MB values, so a kill often lands in the middle of a write.
    const std::vector<std::string> values = {std::string(1 << 20, 'a'), std::string(1 << 20, 'b')};
    // A fixed seed repeats the same kill delays on every run.
    std::mt19937 random(20);
    for (const FolderKind& kind : FolderKinds) {
        {
            VyrSettings settings(path.string());
            settings.SetString("A", values[0]);
            settings.Save();
        }
        if (!kind.writable) MakeFolderReadOnlyForPlainUser(folder, path);
        for (int round = 0; round < 40; ++round) {
            // Flushed before fork, so buffered output is not written twice by parent and child.
            std::fflush(nullptr);
            const pid_t saver = ::fork();
            ASSERT_GE(saver, 0);
            if (saver == 0) {
                const struct passwd* nobody = ::getpwnam("nobody");
                // In the read-only kind, a child run as root becomes nobody. Exit 3 on failure
                // makes the WIFSIGNALED check fail.
                if (!kind.writable && ::geteuid() == 0 &&
                    (nobody == nullptr || ::setgid(nobody->pw_gid) != 0 || ::setuid(nobody->pw_uid) != 0))
                    ::_exit(3);
                VyrSettings settings(path.string());
                // Saves the two values in turn with no end; only SIGKILL stops it.
                for (int i = 0;; ++i) {
                    settings.SetString("A", values[i % 2]);
                    try {
                        settings.Save();
                    } catch (const std::system_error&) {
                        // Refused in the read-only folder; tried again until killed.
                    }
                }
            }
            // Kills after a random delay of 0 to 30 ms.
            std::this_thread::sleep_for(std::chrono::microseconds(random() % 30000));
            ::kill(saver, SIGKILL);
            int status = 0;
            ASSERT_EQ(::waitpid(saver, &status, 0), saver);
            // The child must have died from the signal, not exited on its own.
            ASSERT_TRUE(WIFSIGNALED(status)) << kind.name;
            ExpectWhole(path, values, std::string(kind.name) + ", round " + std::to_string(round));
        }
        fs::permissions(folder, fs::perms::owner_all);
        // What the killed saves left behind goes with the next save.
        VyrSettings(path.string()).Save();
        std::vector<fs::path> left;
        for (const auto& entry : fs::directory_iterator(folder)) left.push_back(entry.path().filename());
        EXPECT_EQ(left, std::vector<fs::path>{"settings.xml"}) << kind.name;
    }
}

// A save by root must not lock the file's user out of it.
TEST_F(VyrSettingsTest, SaveByRootKeepsTheOwnerOfTheFile)
{
    if (::geteuid() != 0) GTEST_SKIP() << "giving a file away needs root";
    const struct passwd* nobody = ::getpwnam("nobody");
    ASSERT_NE(nobody, nullptr);
    const fs::path path = folder / "settings.xml";
    WriteFile(path, "<Settings><A>1</A></Settings>");
    fs::permissions(folder, fs::perms::all);
    fs::permissions(path, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read);
    ASSERT_EQ(::chown(path.c_str(), nobody->pw_uid, nobody->pw_gid), 0);

    VyrSettings settings(path.string());
    settings.SetString("A", "2");
    settings.Save();
    struct stat saved{};
    ASSERT_EQ(::stat(path.c_str(), &saved), 0);
    // The root save keeps nobody as owner and group, and keeps mode 0644 on the new file.
    EXPECT_EQ(saved.st_uid, nobody->pw_uid);
    EXPECT_EQ(saved.st_gid, nobody->pw_gid);
    EXPECT_EQ(saved.st_mode & 07777, 0644u);

    // The plain user must still be able to read the file and save it again.
    ExpectAsPlainUser([&] {
        VyrSettings mine(path.string());
        EXPECT_EQ(mine.GetString("A", ""), "2");
        mine.SetString("A", "3");
        EXPECT_NO_THROW(mine.Save());
    });
    EXPECT_EQ(VyrSettings(path.string()).GetString("A", ""), "3");
}

// Saves the value repeatedly; the exit status is the number of saves that failed, at most 100.
int SaveRepeatedly(const fs::path& path, const std::string& value, const std::function<bool(int)>& goOn)
{
    // The value is set once and saved while goOn(i) holds. Each failure is printed, and the count
    // is capped at 100 to fit an exit status.
    int failures = 0;
    VyrSettings settings(path.string());
    settings.SetString("A", value);
    for (int i = 0; goOn(i); ++i) {
        try {
            settings.Save();
        } catch (const std::exception& failure) {
            std::printf("save failed: %s\n", failure.what());
            ++failures;
        }
    }
    return std::min(failures, 100);
}

// A process in another pid namespace (a container sharing the folder) saves the same file while a
// long save of this namespace runs: neither takes the other's new file for a stale one.
TEST_F(VyrSettingsTest, SavesInTwoPidNamespacesAtOnce)
{
    if (::geteuid() != 0) GTEST_SKIP() << "a pid namespace needs root";
    const fs::path path = folder / "settings.xml";
    const fs::path done = folder / "done";
    // A 20 MB value makes each save in this namespace a long one.
    const std::string large(20 << 20, 'L');
    std::fflush(nullptr);
    const pid_t container = ::fork();
    ASSERT_GE(container, 0);
    if (container == 0) {
        // CLONE_NEWPID applies only to children made afterwards, so a second fork puts the saver
        // in the new namespace. Exit 101 means unshare failed; 102 means the inner saver did not
        // exit normally.
        if (::unshare(CLONE_NEWPID) != 0) ::_exit(101);
        const pid_t inside = ::fork();
        // The inner saver writes "small" until the done file exists.
        if (inside == 0) ::_exit(SaveRepeatedly(path, "small", [&](int) { return !fs::exists(done); }));
        int status = 0;
        ::waitpid(inside, &status, 0);
        ::_exit(WIFEXITED(status) ? WEXITSTATUS(status) : 102);
    }
    // Five large saves in a child of this namespace. The done file then stops the other saver.
    const int host = vyrtest::RunInForkedChild([&] { return SaveRepeatedly(path, large, [](int i) { return i < 5; }); });
    WriteFile(done, "");
    int status = 0;
    ASSERT_EQ(::waitpid(container, &status, 0), container);
    EXPECT_EQ(host, 0) << "saves of this namespace that failed";
    EXPECT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "saves of the other namespace that failed";
    const std::string value = VyrSettings(path.string()).GetString("A", "absent");
    // The file ends holding one of the two values whole.
    EXPECT_TRUE(value == "small" || value == large);
}
#endif

TEST_F(VyrSettingsTest, RefusesValuesXmlCannotCarry)
{
    VyrSettings settings((folder / "settings.xml").string());
    settings.SetString("A", "good");
    // A control character, an embedded NUL, a lone UTF-8 lead byte, and a character outside those
    // XML allows.
    for (std::string value : {std::string("\x01"), std::string("a\0b", 3), std::string("\xC3"), std::string("\xEF\xBF\xBF")}) {
        EXPECT_THROW(settings.SetString("A", value), std::invalid_argument);
    }
    // A refused value leaves the one set before it.
    EXPECT_EQ(settings.GetString("A", ""), "good");
}

TEST_F(VyrSettingsTest, SharedInstanceLivesInTheStorageFolderAndCreatesNoFolder)
{
#ifdef _WIN32
    GTEST_SKIP() << "the storage folder on Windows is the machine's ProgramData folder, which no environment changes";
#endif
    fs::path storage = folder / "storage";
    // The path is changed only around this GetInstance call and set back at once. The shared
    // object keeps the path it was given, as the later save into storage shows.
    vyrtest::SetEnvironment("VYR_STORAGE_PATH", storage.string().c_str());
    VyrSettings& shared = VyrSettings::GetInstance();
    vyrtest::SetEnvironment("VYR_STORAGE_PATH", StorageFolder.string().c_str());
    EXPECT_EQ(&shared, &VyrSettings::GetInstance());
    EXPECT_EQ(shared.GetInteger("NetworkPortStart", 6400), 6400);
    // The storage folder does not exist, so Save fails and does not create it.
    EXPECT_THROW(shared.Save(), std::system_error);
    EXPECT_FALSE(fs::exists(storage));

    fs::create_directory(storage);
    shared.SetString("NetworkPortStart", "6500");
    shared.Save();
    EXPECT_EQ(VyrSettings((storage / "settings.xml").string()).GetInteger("NetworkPortStart", 0), 6500);
}

TEST_F(VyrSettingsTest, ConcurrentReadsChangesAndSaves)
{
    fs::path path = folder / "settings.xml";
    VyrSettings settings(path.string());
    std::vector<std::thread> threads;
    // Four threads each own one key. Each reads back its own write at once and saves every tenth
    // step; after the final save, every key must reread as 49.
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&, t] {
            std::string key = "K" + std::to_string(t);
            for (int i = 0; i < 50; ++i) {
                settings.SetString(key, std::to_string(i));
                EXPECT_EQ(settings.GetInteger(key, -1), i);
                if (i % 10 == 0) settings.Save();
            }
        });
    }
    for (auto& thread : threads) thread.join();
    settings.Save();
    VyrSettings reread(path.string());
    for (int t = 0; t < 4; ++t) EXPECT_EQ(reread.GetInteger("K" + std::to_string(t), -1), 49);
}

} // namespace
