// The dialog's logic against the recording window: start-up, data exchange, the button rules,
// both file handlers side by side, nested path checks, painting, closing, and the worker rules.
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "app/downloader_app.h"
#include "app/downloader_dlg.h"
#include "app/program_options.h"
#include "dbloader_version.h"
#include "image/db_file.h"
#include "image/image.h"
#include "tests/app/fake_window.h"
#include "tests/support/image_file.h"

namespace {

constexpr const char* NOT_CORRECT = "It is not correct file.";
constexpr const char* OPEN_FAILED = "File Open Failed";
constexpr const char* EARLIER_STAMP = "20140101";
constexpr const char* EARLIER_FIELD = "2014/01/01";

std::vector<PortInfo> NoPorts() {
    return {};
}

ImageLayout Valid() {
    return ImageLayout{};
}  // stamp 20150914, length 65536 + 512
ImageLayout Length(std::uint64_t length) {
    ImageLayout layout;
    layout.length = length;
    return layout;
}
ImageLayout Magic(const char* magic) {
    ImageLayout layout;
    layout.magic = magic;
    return layout;
}
ImageLayout Stamp(std::uint32_t stamp) {
    ImageLayout layout;
    layout.stamp = stamp;
    return layout;
}

int Count(const std::vector<std::string>& calls, const std::string& prefix) {
    return static_cast<int>(std::count_if(
        calls.begin(), calls.end(), [&](const std::string& c) { return c.rfind(prefix, 0) == 0; }));
}

struct Rig {
    Rig() { dlg.m_serial.SetPortLister(NoPorts); }

    std::string File(const std::string& name, const ImageLayout& layout) {
        return WriteImage(dir + "/" + name, layout);
    }
    std::string Missing(const std::string& name) { return dir + "/" + name; }

    // Start-up with no serial port listed: the version query fails at once and the dialog is
    // idle with Bin File Load and Product DB Version enabled and Start disabled.
    void StartUp() {
        ASSERT_TRUE(dlg.OnInitDialog());
        ASSERT_TRUE(win.RunWorkerToEnd());
        win.ClearCalls();
    }
    // Puts an earlier selection in place without running any check: the edit and the member
    // show prev, field 1007 and m_strFileStamp an earlier stamp, and Start is enabled.
    void EarlierSelection(const std::string& prev) {
        win.texts[IDC_BIN_PATH] = prev;
        dlg.m_strBinPath = prev;
        win.texts[IDC_FILE_DB_VERSION] = EARLIER_FIELD;
        dlg.m_strFileStamp = EARLIER_STAMP;
        win.enabled[IDC_START] = true;
        win.ClearCalls();
    }
    struct Buttons {
        bool start, load, version;
        bool operator==(const Buttons&) const = default;
    };
    Buttons ButtonStates() {
        return {win.Enabled(IDC_START), win.Enabled(IDC_BIN_FILE_LOAD),
                win.Enabled(IDC_PRODUCT_DB_VERSION)};
    }

    std::string dir = MakeTempDir();
    RecordingDlg dlg;
    FakeWindow win{dlg};
};

class DialogTest : public ::testing::Test, public Rig {};

// --- start-up -----------------------------------------------------------------------------

TEST_F(DialogTest, StartUpRunsItsStepsInOrderAndQueriesTheDevice) {
    ASSERT_TRUE(dlg.OnInitDialog());
    // The query was started by the sent command; its worker is held at its first call into the
    // window, which only this thread can serve.
    const std::vector<std::string> expected = {
        "priority",      "icon 128 big",  "icon 128 small", "enable 1002 0",
        "enable 1002 0", "enable 1000 0", "enable 1004 0",  "start query",
    };
    EXPECT_EQ(win.calls, expected);
    EXPECT_EQ(ButtonStates(), (Buttons{false, false, false}));

    // No port listed: both attempts fail at once; field 1008 shows the placeholder, and with
    // the path empty Start stays disabled.
    ASSERT_TRUE(win.RunWorkerToEnd());
    EXPECT_EQ(win.texts[IDC_DEVICE_DB_VERSION], STAMP_PLACEHOLDER);
    EXPECT_EQ(ButtonStates(), (Buttons{false, true, true}));
    EXPECT_EQ(win.texts[IDC_FILE_DB_VERSION], "");  // untouched until the first file check
    EXPECT_EQ(dlg.OnQueryDragIcon(), IDR_MAINFRAME);
}

// --- the enabled state of the three buttons over the program's life -------------------------

TEST_F(DialogTest, ButtonRules) {
    struct Row {
        const char* event;
        std::function<void(Rig&)> act;
        Buttons before;  // set before the event, so that "unchanged" shows
        Buttons after;
    };
    const std::string good = File("good.bin", Valid());
    const std::string shortFile = File("short.bin", Length(65536));
    const std::vector<Row> rows = {
        {"version query ends, path empty",
         [](Rig& t) {
             t.dlg.OnProductDbVersion();
             EXPECT_EQ(t.ButtonStates(), (Buttons{false, false, false}));
             ASSERT_TRUE(t.win.RunWorkerToEnd());
         },
         {false, true, true},
         {false, true, true}},
        {"version query ends, path set",
         [&](Rig& t) {
             t.EarlierSelection(good);
             t.win.enabled[IDC_START] = false;
             t.dlg.OnProductDbVersion();
             EXPECT_EQ(t.ButtonStates(), (Buttons{false, false, false}));
             ASSERT_TRUE(t.win.RunWorkerToEnd());
         },
         {false, true, true},
         {true, true, true}},
        {"download ends (no device)",
         [&](Rig& t) {
             t.EarlierSelection(good);
             t.dlg.OnStart();
             EXPECT_EQ(t.ButtonStates(), (Buttons{false, false, false}));
             ASSERT_TRUE(t.win.RunWorkerToEnd());
         },
         {true, true, true},
         {true, true, true}},
        {"download ends, file cannot be opened",
         [&](Rig& t) {
             t.EarlierSelection(t.Missing("gone.bin"));
             t.dlg.OnStart();
             ASSERT_TRUE(t.win.RunWorkerToEnd());
         },
         {true, true, true},
         {true, true, true}},
        {"a path check passes",
         [&](Rig& t) { t.win.SetEditByUser(good); },
         {false, false, true},
         {true, false, true}},
        {"a path check rejects the path",
         [](Rig& t) { t.win.SetEditByUser("x.txt"); },
         {true, true, false},
         {false, true, false}},
        {"Bin File Load rejects a file it opened",
         [&](Rig& t) {
             t.win.fileDialogResult = shortFile;
             t.dlg.OnBinFileLoad();
         },
         {true, false, true},
         {false, false, true}},
        {"Bin File Load passes a file",
         [&](Rig& t) {
             t.win.fileDialogResult = good;
             t.dlg.OnBinFileLoad();
         },
         {false, true, false},
         {true, true, false}},
        {"Bin File Load cancelled",
         [](Rig& t) {
             t.win.fileDialogResult.reset();
             t.dlg.OnBinFileLoad();
         },
         {true, false, true},
         {true, false, true}},
        {"Bin File Load, file cannot be opened",
         [&](Rig& t) {
             t.win.fileDialogResult = t.Missing("none.bin");
             t.dlg.OnBinFileLoad();
         },
         {false, true, false},
         {false, true, false}},
        {"no thread can be made for the query, path empty",
         [](Rig& t) {
             t.dlg.failThreadStart = true;
             t.dlg.OnProductDbVersion();
         },
         {false, true, true},
         {false, true, true}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.event);
        // Each row on a fresh dialog that has started up.
        Rig t;
        t.StartUp();
        t.win.enabled[IDC_START] = row.before.start;
        t.win.enabled[IDC_BIN_FILE_LOAD] = row.before.load;
        t.win.enabled[IDC_PRODUCT_DB_VERSION] = row.before.version;
        row.act(t);
        EXPECT_EQ(t.ButtonStates(), row.after);
        EXPECT_FALSE(t.dlg.WorkerRunning());
    }
}

// --- the two file handlers side by side -----------------------------------------------------

struct Outcome {
    std::string message;  // empty: none
    bool memberIsPath;    // m_strBinPath afterwards: the file's path, else empty
    std::string edit;     // "path", "prev" or ""
    std::string field;    // field 1007
    bool start;
    std::string fileStamp;
};

struct FileCase {
    const char* situation;
    std::optional<ImageLayout> layout;  // nullopt: no such file
    std::optional<Outcome> load;
    std::optional<Outcome> change;
};

TEST_F(DialogTest, FileHandlersSideBySide) {
    const std::string P = STAMP_PLACEHOLDER;
    const std::vector<FileCase> cases = {
        {"cannot be opened", std::nullopt,
         Outcome{OPEN_FAILED, false, "prev", EARLIER_FIELD, true, EARLIER_STAMP},
         Outcome{"", true, "path", P, false, EARLIER_STAMP}},
        {"65536 bytes", Length(65536), Outcome{NOT_CORRECT, false, "", P, false, EARLIER_STAMP},
         Outcome{"", false, "", P, false, EARLIER_STAMP}},
        {"magic differs in letter case", Magic("ZOLt"),
         Outcome{NOT_CORRECT, false, "", P, false, EARLIER_STAMP},
         Outcome{"", false, "", P, false, EARLIER_STAMP}},
        {"stamp month 13", Stamp(20151314), Outcome{NOT_CORRECT, false, "", P, false, ""},
         Outcome{NOT_CORRECT, false, "", P, false, ""}},
        {"stamp with bit 31 set", Stamp(0x80000000u), Outcome{NOT_CORRECT, false, "", P, false, ""},
         Outcome{NOT_CORRECT, false, "", P, false, ""}},
        {"passes", Valid(), Outcome{"", true, "path", "2015/09/14", true, "20150914"},
         Outcome{"", true, "path", "2015/09/14", true, "20150914"}},
        {"65537 bytes passes", Length(65537),
         Outcome{"", true, "path", "2015/09/14", true, "20150914"},
         Outcome{"", true, "path", "2015/09/14", true, "20150914"}},
    };
    int n = 0;
    for (const FileCase& c : cases) {
        for (const bool byLoad : {true, false}) {
            SCOPED_TRACE(std::string(c.situation) + (byLoad ? ", Bin File Load" : ", typed"));
            Rig t;
            t.StartUp();
            const std::string name = "f" + std::to_string(n++) + ".bin";
            const std::string path = c.layout ? t.File(name, *c.layout) : t.Missing(name);
            const std::string prev = t.Missing("earlier.bin");
            t.EarlierSelection(prev);
            t.win.progressPos = 17;
            std::vector<std::string> messages;
            t.win.onMessage = [&](const std::string& m) { messages.push_back(m); };

            if (byLoad) {
                t.win.fileDialogResult = path;
                t.dlg.OnBinFileLoad();
            } else {
                t.win.SetEditByUser(path);
            }
            const Outcome& want = byLoad ? *c.load : *c.change;
            EXPECT_EQ(messages, want.message.empty() ? std::vector<std::string>{}
                                                     : std::vector<std::string>{want.message});
            EXPECT_EQ(t.dlg.m_strBinPath, want.memberIsPath ? path : "");
            EXPECT_EQ(t.win.texts[IDC_BIN_PATH], want.edit == "path"   ? path
                                                 : want.edit == "prev" ? prev
                                                                       : "");
            EXPECT_EQ(t.win.texts[IDC_FILE_DB_VERSION], want.field);
            EXPECT_EQ(t.win.Enabled(IDC_START), want.start);
            EXPECT_EQ(t.dlg.m_strFileStamp, want.fileStamp);
            // Only Bin File Load resets the bar; the file is closed in every case.
            EXPECT_EQ(t.win.progressPos, byLoad ? 0U : 17U);
            EXPECT_FALSE(t.dlg.m_file.IsOpen());
        }
    }
}

TEST_F(DialogTest, BinFileLoadCancelledChangesOnlyTheBar) {
    StartUp();
    EarlierSelection("/some/earlier.bin");
    win.fileDialogResult.reset();
    dlg.OnBinFileLoad();
    const std::vector<std::string> expected = {"pos 0", "file-dialog"};
    EXPECT_EQ(win.calls, expected);
    EXPECT_EQ(dlg.m_strBinPath, "/some/earlier.bin");
}

TEST_F(DialogTest, OnlyTheTwoSpellingsOfTheExtensionAreChecked) {
    StartUp();
    const struct {
        std::string text;
        bool passes;
    } cases[] = {
        {File("v.bin", Valid()), true},
        {File("v.Bin", Valid()), true},
        {File("v.BIN", Valid()), false},
        {File("v.bIn", Valid()), false},
        {File("v.bin.txt", Valid()), false},
        // Fewer than four characters are compared whole; ".bin" alone passes the extension
        // test and then fails to open (no such file in the current folder).
        {"bin", false},
        {"bi", false},
        {".bin", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        win.SetEditByUser("");
        win.ClearCalls();
        win.SetEditByUser(c.text);
        EXPECT_EQ(win.texts[IDC_FILE_DB_VERSION], c.passes ? "2015/09/14" : STAMP_PLACEHOLDER);
        EXPECT_EQ(win.Enabled(IDC_START), c.passes);
        // A rejected name is kept in the edit and the member, without a message.
        EXPECT_EQ(dlg.m_strBinPath, c.text);
        EXPECT_EQ(win.texts[IDC_BIN_PATH], c.text);
        EXPECT_EQ(Count(win.calls, "box"), 0);
    }
}

// The message comes while the file is still open, before the path, field 1007 and Start change.
TEST_F(DialogTest, MessageComesBeforeThePathIsClearedAndWhileTheFileIsOpen) {
    for (const bool byLoad : {true, false}) {
        SCOPED_TRACE(byLoad ? "Bin File Load, bad magic" : "typed, bad stamp");
        Rig t;
        t.StartUp();
        const std::string path =
            byLoad ? t.File("m.bin", Magic("ZOLX")) : t.File("s.bin", Stamp(20151314));
        t.EarlierSelection("/earlier/one.bin");
        bool seen = false;
        t.win.onMessage = [&](const std::string& text) {
            seen = true;
            EXPECT_EQ(text, NOT_CORRECT);
            EXPECT_TRUE(t.dlg.m_file.IsOpen());
            DbFile other;
            EXPECT_FALSE(other.Open(path)) << "the check holds the file exclusively";
            EXPECT_EQ(t.dlg.m_strBinPath, path);
            EXPECT_EQ(t.win.texts[IDC_BIN_PATH], byLoad ? "/earlier/one.bin" : path);
            EXPECT_EQ(t.win.texts[IDC_FILE_DB_VERSION], EARLIER_FIELD);
            EXPECT_TRUE(t.win.Enabled(IDC_START));
            // A bad stamp has been forgotten before the message; a bad magic keeps the old one.
            EXPECT_EQ(t.dlg.m_strFileStamp, byLoad ? EARLIER_STAMP : "");
        };
        if (byLoad) {
            t.win.fileDialogResult = path;
            t.dlg.OnBinFileLoad();
        } else {
            t.win.SetEditByUser(path);
        }
        EXPECT_TRUE(seen);
        DbFile after;
        EXPECT_TRUE(after.Open(path)) << "closed at the end";
    }
}

// --- the nested path check after Bin File Load ----------------------------------------------

TEST_F(DialogTest, BinFileLoadWritesThePathAndTheNestedCheckRuns) {
    StartUp();
    const std::string good = File("good.bin", Valid());
    win.fileDialogResult = good;
    dlg.OnBinFileLoad();
    // Its own check, then the write of the path, whose change runs the check once more,
    // nested, on the new text.
    const std::vector<std::string> expected = {
        "pos 0",        "file-dialog",          "text 1007 2015/09/14", "enable 1002 1",
        "edit " + good, "text 1007 2015/09/14", "enable 1002 1",
    };
    EXPECT_EQ(win.calls, expected);
}

TEST_F(DialogTest, BinFileLoadOfCapitalBinEndsRejectedByTheNestedCheck) {
    StartUp();
    const std::string upper = File("CAPS.BIN", Valid());
    win.fileDialogResult = upper;
    dlg.OnBinFileLoad();
    const std::vector<std::string> expected = {
        "pos 0",         "file-dialog",   "text 1007 2015/09/14",
        "enable 1002 1", "edit " + upper, std::string("text 1007 ") + STAMP_PLACEHOLDER,
        "enable 1002 0",
    };
    EXPECT_EQ(win.calls, expected);
    EXPECT_EQ(win.texts[IDC_BIN_PATH], upper);
    EXPECT_EQ(dlg.m_strFileStamp, "20150914");
}

TEST_F(DialogTest, BinFileLoadOfThePathTheEditShowsRunsNoNestedCheck) {
    StartUp();
    const std::string upper = File("SAME.BIN", Valid());
    EarlierSelection(upper);
    win.enabled[IDC_START] = false;
    win.fileDialogResult = upper;
    dlg.OnBinFileLoad();
    EXPECT_EQ(Count(win.calls, "edit "), 0);
    EXPECT_EQ(win.texts[IDC_FILE_DB_VERSION], "2015/09/14");
    EXPECT_TRUE(win.Enabled(IDC_START));
}

// --- a path typed key by key ----------------------------------------------------------------

TEST_F(DialogTest, PathTypedKeyByKey) {
    struct Case {
        const char* what;
        std::optional<ImageLayout> layout;
        std::string editAfter;  // "path" or ""
        bool start;
        int messages;
    };
    const std::vector<Case> cases = {
        {"valid file", Valid(), "path", true, 0},
        {"missing file", std::nullopt, "path", false, 0},
        {"too short", Length(1000), "", false, 0},
        {"bad stamp", Stamp(20150932), "", false, 1},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Rig t;
        t.StartUp();
        const std::string name = "k" + std::to_string(n++) + ".bin";
        const std::string path = c.layout ? t.File(name, *c.layout) : t.Missing(name);
        t.win.enabled[IDC_START] = true;
        int messages = 0;
        t.win.onMessage = [&](const std::string&) { ++messages; };
        // Every keystroke before the last leaves a text that does not end in ".bin".
        for (std::size_t i = 0; i + 1 < path.size(); ++i) {
            t.win.ClearCalls();
            t.win.Type(std::string(1, path[i]));
            const std::vector<std::string> expected = {
                "user-edit " + path.substr(0, i + 1), std::string("text 1007 ") + STAMP_PLACEHOLDER,
                "enable 1002 0"};
            ASSERT_EQ(t.win.calls, expected) << "after " << i + 1 << " characters";
        }
        t.win.Type(path.substr(path.size() - 1));
        EXPECT_EQ(t.win.texts[IDC_BIN_PATH], c.editAfter == "path" ? path : "");
        EXPECT_EQ(t.win.Enabled(IDC_START), c.start);
        EXPECT_EQ(messages, c.messages);
    }
}

// --- data exchange --------------------------------------------------------------------------

TEST_F(DialogTest, WritingThePathBackRunsTheCheckOnlyOnAChange) {
    StartUp();
    const std::string good = File("r.bin", Valid());
    dlg.m_strBinPath = good;
    EXPECT_TRUE(dlg.UpdateData(false));
    const std::vector<std::string> expected = {"edit " + good, "text 1007 2015/09/14",
                                               "enable 1002 1"};
    EXPECT_EQ(win.calls, expected);

    win.ClearCalls();
    dlg.UpdateData(false);
    EXPECT_TRUE(win.calls.empty()) << "an equal text is not written";
}

TEST_F(DialogTest, ReadingCopiesTheWholeEdit) {
    StartUp();
    win.texts[IDC_BIN_PATH] = "  spaced name .bin ";
    EXPECT_TRUE(dlg.UpdateData(true));
    EXPECT_EQ(dlg.m_strBinPath, "  spaced name .bin ");
    EXPECT_TRUE(win.calls.empty());
}

// --- painting the minimised window ----------------------------------------------------------

TEST_F(DialogTest, MinimisedIconIsCentredWithTruncatingArithmetic) {
    StartUp();
    const struct {
        int client;
        int at;
    } cases[] = {{36, 2}, {33, 1}, {30, 0}, {29, -1}};
    win.iconic = true;
    for (const auto& c : cases) {
        win.ClearCalls();
        win.client = {c.client, c.client};
        dlg.SendMessage(MSG_PAINT);
        const std::string at = std::to_string(c.at);
        const std::vector<std::string> expected = {"erase-icon-background",
                                                   "draw-icon 128 " + at + " " + at};
        EXPECT_EQ(win.calls, expected) << c.client;
    }
    win.iconic = false;
    win.ClearCalls();
    dlg.OnPaint();
    EXPECT_TRUE(win.calls.empty());
}

// --- ending ---------------------------------------------------------------------------------

TEST_F(DialogTest, EnterReadsTheControlsAndEscapeCancels) {
    StartUp();
    win.texts[IDC_BIN_PATH] = "typed.bin";
    dlg.SendMessage(MSG_COMMAND, DIALOG_OK);
    EXPECT_EQ(win.endResult, DIALOG_OK);
    EXPECT_EQ(dlg.m_strBinPath, "typed.bin");
    win.endResult.reset();
    dlg.SendMessage(MSG_COMMAND, DIALOG_CANCEL);
    EXPECT_EQ(win.endResult, DIALOG_CANCEL);
}

// --- workers --------------------------------------------------------------------------------

// A download holds the file from its start to its end; a path typed meanwhile is checked only
// when the worker has ended, and touches neither the worker's file nor its path nor its stamp.
TEST_F(DialogTest, PathTypedDuringADownloadIsCheckedWhenItEnds) {
    StartUp();
    const std::string good = File("d.bin", Valid());
    const std::string other = File("o.bin", Stamp(20160321));
    win.SetEditByUser(good);
    ASSERT_TRUE(win.Enabled(IDC_START));
    dlg.OnStart();
    // The worker reads the path (served here), opens the file and then waits for this thread
    // to set the progress range.
    ASSERT_TRUE(win.ServeOneCall());
    ASSERT_TRUE(win.WaitForWorkerCall());
    win.ClearCalls();
    win.SetEditByUser(other);
    win.SetEditByUser(good);  // even the worker's own file: the check would need to open it
    win.SetEditByUser(other);
    EXPECT_EQ(win.calls.size(), 3u) << "nothing but the keystrokes themselves";
    EXPECT_EQ(dlg.m_strBinPath, good);
    EXPECT_EQ(dlg.m_strFileStamp, "20150914");
    DbFile probe;
    EXPECT_FALSE(probe.Open(good)) << "the worker still holds its file";
    EXPECT_FALSE(win.Enabled(IDC_START));

    // No device: the download fails, and its buttons come back once the file is closed.
    bool fileClosedAtFirstEnable = false;
    win.onEnable = [&](int, bool enable) {
        if (enable && !fileClosedAtFirstEnable) {
            DbFile again;
            fileClosedAtFirstEnable = again.Open(good);
        }
    };
    ASSERT_TRUE(win.RunWorkerToEnd());
    win.onEnable = nullptr;
    EXPECT_TRUE(fileClosedAtFirstEnable);
    const std::vector<std::string> ending = {
        "box Fail Download!", "worker-ended",         "enable 1004 1", "enable 1002 1",
        "enable 1000 1",      "text 1007 2016/03/21", "enable 1002 1",
    };
    std::vector<std::string> tail(win.calls.end() - static_cast<long>(ending.size()),
                                  win.calls.end());
    EXPECT_EQ(tail, ending);
    EXPECT_EQ(dlg.m_strBinPath, other);
    EXPECT_EQ(dlg.m_strFileStamp, "20160321");
}

TEST_F(DialogTest, DownloadWithoutADeviceReportsFailure) {
    StartUp();
    const std::string good = File("n.bin", Valid());
    win.SetEditByUser(good);
    win.ClearCalls();
    dlg.OnStart();
    ASSERT_TRUE(win.RunWorkerToEnd());
    const std::vector<std::string> expected = {
        "enable 1002 0",
        "enable 1000 0",
        "enable 1004 0",
        "start download",
        "range 44",  // 4 blocks + 40
        "pos 5",
        "pos 0",
        std::string("text 1008 ") + STAMP_PLACEHOLDER,
        "box Fail Download!",
        "worker-ended",
        "enable 1004 1",
        "enable 1002 1",
        "enable 1000 1",
    };
    EXPECT_EQ(win.calls, expected);
}

// Bin File Load could not open its choice: the member is empty while the edit still shows the
// earlier path.
TEST_F(DialogTest, AfterAFailedOpenStartDownloadsWhatTheEditShows) {
    StartUp();
    const std::string gone = Missing("gone.bin");
    EarlierSelection(gone);
    win.fileDialogResult = Missing("typo.bin");
    dlg.OnBinFileLoad();
    EXPECT_EQ(dlg.m_strBinPath, "");
    ASSERT_TRUE(win.Enabled(IDC_START));
    win.ClearCalls();
    dlg.OnStart();
    EXPECT_EQ(dlg.m_strBinPath, gone);
    ASSERT_TRUE(win.RunWorkerToEnd());
    EXPECT_EQ(Count(win.calls, "box File Open Failed"), 1);
    EXPECT_EQ(Count(win.calls, "pos"), 0) << "a file that cannot be opened leaves the bar";
    EXPECT_EQ(ButtonStates(), (Buttons{true, true, true}));
}

// A download whose file will not open holds neither the file nor the port: its three buttons
// come back before its message, not behind it. A click that lands before the worker has
// reported its end starts nothing beside it.
TEST_F(DialogTest, FileThatWillNotOpenAtStartBringsTheButtonsBackBeforeItsMessage) {
    StartUp();
    win.SetEditByUser(Missing("vanished.bin"));
    win.ClearCalls();
    dlg.OnStart();
    ASSERT_TRUE(win.PumpUntil([&] { return Count(win.calls, "box") == 1; }));
    const std::vector<std::string> expected = {
        "enable 1002 0", "enable 1000 0", "enable 1004 0", "start download",
        "enable 1002 1", "enable 1000 1", "enable 1004 1", "box File Open Failed",
    };
    EXPECT_EQ(win.calls, expected);
    ASSERT_TRUE(dlg.WorkerRunning());
    dlg.OnStart();
    dlg.OnProductDbVersion();
    EXPECT_EQ(win.calls, expected) << "no second worker, no button change";

    ASSERT_TRUE(win.RunWorkerToEnd());
    EXPECT_EQ(win.calls.back(), "worker-ended");
    EXPECT_EQ(ButtonStates(), (Buttons{true, true, true}));
}

TEST_F(DialogTest, AfterAFailedOpenAVersionQueryLeavesStartDisabled) {
    StartUp();
    EarlierSelection(Missing("shown.bin"));
    win.fileDialogResult = Missing("typo.bin");
    dlg.OnBinFileLoad();
    dlg.OnProductDbVersion();  // performs no exchange: the member stays empty
    ASSERT_TRUE(win.RunWorkerToEnd());
    EXPECT_EQ(ButtonStates(), (Buttons{false, true, true}));
    EXPECT_EQ(win.texts[IDC_BIN_PATH], Missing("shown.bin"));
}

TEST_F(DialogTest, ClosingDuringAWorkerStopsItAndEndsWhenItHasEnded) {
    for (const int how : {DIALOG_CANCEL, DIALOG_OK}) {
        SCOPED_TRACE(how);
        Rig t;
        t.StartUp();
        t.win.texts[IDC_BIN_PATH] = "kept.bin";
        t.dlg.OnProductDbVersion();
        t.win.ClearCalls();
        // The worker is held at its first call into the window; the close comes first.
        t.dlg.SendMessage(MSG_COMMAND, static_cast<std::uintptr_t>(how));
        EXPECT_FALSE(t.win.endResult) << "not while the worker runs";
        EXPECT_TRUE(t.dlg.m_serial.StopRequested());
        ASSERT_TRUE(t.win.PumpUntil([&] { return t.win.endResult.has_value(); }));
        const std::vector<std::string> expected = {"dismiss", "worker-ended",
                                                   "end " + std::to_string(how)};
        EXPECT_EQ(t.win.calls, expected) << "nothing shown or enabled after the close";
        EXPECT_EQ(t.dlg.m_strBinPath, how == DIALOG_OK ? "kept.bin" : "");
    }
}

TEST_F(DialogTest, ClosingWhileTheDownloadShowsItsMessageDismissesIt) {
    StartUp();
    const std::string good = File("c.bin", Valid());
    win.SetEditByUser(good);
    dlg.OnStart();
    win.onMessage = [&](const std::string& text) {
        EXPECT_EQ(text, "Fail Download!");
        dlg.OnCancel();  // the close box, while the worker's box is open
    };
    win.ClearCalls();
    ASSERT_TRUE(win.PumpUntil([&] { return win.endResult.has_value(); }));
    EXPECT_EQ(win.endResult, DIALOG_CANCEL);
    EXPECT_EQ(Count(win.calls, "enable"), 0);
    DbFile after;
    EXPECT_TRUE(after.Open(good)) << "the worker closed the file before it ended";
}

// --- the application object -----------------------------------------------------------------

TEST(AppTest, NameIsTheExecutablesFileNameWithoutExtension) {
    const struct {
        const char* path;
        const char* name;
    } cases[] = {{"/usr/bin/dbloader", "dbloader"},
                 {"build/bin/dbloader", "dbloader"},
                 {"C:\\tools\\dbloader.exe", "dbloader"},
                 {"dbloader", "dbloader"},
                 {"./db.loader.exe", "db.loader"}};
    for (const auto& c : cases) {
        EXPECT_EQ(AppNameFromPath(c.path), c.name) << c.path;
    }
}

TEST(AppTest, InitInstanceRunsTheDialogModallyAndReturnsFalse) {
    struct Host : IDialogHost {
        CDownloaderApp* app = nullptr;
        int runs = 0;
        bool wasMainWindow = false;
        int RunModal(CDownloaderDlg& dialog) override {
            ++runs;
            wasMainWindow = app->m_pMainWnd == &dialog;
            dialog.m_serial.FindDevice(BEACON, DISCOVERY_BAUD);
            return DIALOG_CANCEL;
        }
    } host;
    CDownloaderApp app;
    host.app = &app;
    bool listed = false;
    app.SetDialogHost(&host);
    app.SetPortLister([&] {
        listed = true;
        return std::vector<PortInfo>{};
    });
    EXPECT_FALSE(app.InitInstance());
    EXPECT_EQ(host.runs, 1);
    EXPECT_TRUE(host.wasMainWindow);
    EXPECT_TRUE(listed) << "--port replaces the dialog's port list";
    EXPECT_EQ(app.m_pMainWnd, nullptr);
}

// The dialog program's command line, as both systems parse it.
TEST(ProgramOptionsTest, Cases) {
    struct Case {
        std::vector<std::string> args;  // after the program's name
        int exitCode;                   // -1: the program runs
        std::string output;             // what the output begins with
        std::vector<std::string> ports;
    };
    const std::vector<Case> cases = {
        {{}, -1, "", {}},
        {{"--port", "/dev/null", "--port=/dev/null"}, -1, "", {"null", "null"}},
        {{"--help"}, 0, "Usage: dbloader [options]\n", {}},
        {{"--port", "/dev/null", "-h"}, 0, "Usage: dbloader [options]\n", {}},
        {{"--version"}, 0, std::string("dbloader ") + DBLOADER_VERSION_TEXT + "\n", {}},
        {{"--port"}, 2, "Missing value after '--port'.\nUsage:", {}},
        {{"--nope=1"}, 2, "Unknown option 'nope'.\nUsage:", {}},
        {{"extra"}, 2, "unexpected argument: extra\n", {}},
        {{"--port", "/no/such/port"}, 2, "no such serial port: /no/such/port\n", {}},
    };
    for (const Case& c : cases) {
        std::vector<std::string> argv = {"dbloader"};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        SCOPED_TRACE(::testing::PrintToString(argv));
        const ProgramOptions o = ParseProgramOptions(argv);
        EXPECT_EQ(o.exitNow, c.exitCode >= 0);
        EXPECT_EQ(o.exitCode, std::max(c.exitCode, 0));
        EXPECT_EQ(o.output.substr(0, c.output.size()), c.output);
        EXPECT_EQ(o.ports, c.ports);
    }
}

// The options' descriptions wrap at spaces, within a terminal's 80 columns.
TEST(ProgramOptionsTest, HelpFitsEightyColumns) {
    const std::string help = ParseProgramOptions({"dbloader", "--help"}).output;
    ASSERT_NE(help.find("--port <NAME>  Look for the device only on this serial port"),
              std::string::npos);
    std::size_t start = help.find("Options:");
    while (start < help.size()) {
        const std::size_t end = help.find('\n', start);
        EXPECT_LE(end - start, 79u) << help.substr(start, end - start);
        start = end + 1;
    }
}

}  // namespace
