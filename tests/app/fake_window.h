// A window for the dialog's logic that records every call in order and behaves as the real one
// where it matters: the path edit notifies its change nested inside the call that set it, and
// only when the text differs; a worker's calls are served by the test's thread, which plays the
// UI thread, from a queue, and wait until served.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "app/dialog_window.h"
#include "app/downloader_dlg.h"

class FakeWindow : public IDialogWindow {
  public:
    explicit FakeWindow(CDownloaderDlg& dlg) : m_dlg(dlg), m_uiThread(std::this_thread::get_id()) {
        for (int id : {IDC_BIN_FILE_LOAD, IDC_START, IDC_PRODUCT_DB_VERSION, IDC_BIN_PATH}) {
            enabled[id] = true;  // as the template makes them
        }
        dlg.Attach(this);
    }
    ~FakeWindow() override {
        // A test that ends with a worker still running: let it finish, serving its calls.
        PumpUntil([&] { return !m_dlg.WorkerRunning(); }, std::chrono::seconds(30));
        m_dlg.ReleaseWindow();
    }

    // --- what the tests read ---
    std::vector<std::string> calls;  // "enable 1002 0", "text 1007 ----/--/--", "box ...", ...
    std::map<int, bool> enabled;
    std::map<int, std::string> texts;
    std::map<int, std::string> toolTips;
    int progressPos = 0;
    int progressMax = 100;
    std::optional<int> endResult;

    // --- what the tests script ---
    std::optional<std::string> fileDialogResult;        // nullopt: the user cancels
    std::function<void(const std::string&)> onMessage;  // runs while the box is open
    std::function<void(int, bool)> onEnable;            // runs inside EnableControl

    // The user types one character into the path edit, or replaces its whole text.
    void Type(const std::string& chars) {
        for (char c : chars) {
            SetEditByUser(texts[IDC_BIN_PATH] + c);
        }
    }
    void SetEditByUser(const std::string& text) {
        calls.push_back("user-edit " + text);
        ChangeEdit(text);
    }
    bool Enabled(int id) { return enabled[id]; }
    void ClearCalls() { calls.clear(); }

    // Serves the worker's calls until pred holds; false on time-out.
    bool PumpUntil(const std::function<bool()>& pred,
                   std::chrono::milliseconds limit = std::chrono::seconds(30)) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (!pred()) {
            std::function<void()> task;
            {
                std::unique_lock<std::mutex> lock(m_mutex);
                if (!m_cv.wait_until(lock, deadline, [&] { return !m_tasks.empty(); })) {
                    return pred();
                }
                task = std::move(m_tasks.front());
                m_tasks.pop_front();
            }
            task();
        }
        return true;
    }
    // Waits, without serving it, until the worker asks for a call: it then waits on this thread.
    bool WaitForWorkerCall(std::chrono::milliseconds limit = std::chrono::seconds(30)) {
        std::unique_lock<std::mutex> lock(m_mutex);
        return m_cv.wait_for(lock, limit, [&] { return !m_tasks.empty(); });
    }
    // Serves the worker's next call, waiting for it.
    bool ServeOneCall() {
        if (!WaitForWorkerCall()) {
            return false;
        }
        bool served = false;
        return PumpUntil([&] { return std::exchange(served, true); });
    }
    bool RunWorkerToEnd(std::chrono::milliseconds limit = std::chrono::seconds(30)) {
        return PumpUntil([&] { return !m_dlg.WorkerRunning(); }, limit);
    }

    // --- IDialogWindow ---
    void EnableControl(int id, bool enable) override {
        calls.push_back("enable " + std::to_string(id) + (enable ? " 1" : " 0"));
        enabled[id] = enable;
        if (onEnable) {
            onEnable(id, enable);
        }
    }
    void SetControlText(int id, const std::string& text) override {
        if (id == IDC_BIN_PATH) {
            if (texts[id] != text) {
                calls.push_back("edit " + text);
                ChangeEdit(text);
            }
            return;
        }
        calls.push_back("text " + std::to_string(id) + " " + text);
        texts[id] = text;
    }
    std::string GetControlText(int id) override { return texts[id]; }
    void SetControlToolTip(int id, const std::string& text) override {
        calls.push_back("tooltip " + std::to_string(id) + " " + text);
        toolTips[id] = text;
    }
    void SetProgressRange(int maximum) override {
        calls.push_back("range " + std::to_string(maximum));
        progressMax = maximum;
    }
    void SetProgressPos(int pos) override {
        calls.push_back("pos " + std::to_string(pos));
        progressPos = pos;
    }
    void MessageBox(const std::string& text) override {
        calls.push_back("box " + text);
        if (onMessage) {
            onMessage(text);
        }
    }
    void DismissMessageBox() override { calls.push_back("dismiss"); }
    bool RunFileOpenDialog(std::string* path) override {
        calls.push_back("file-dialog");
        if (!fileDialogResult) {
            return false;
        }
        *path = *fileDialogResult;
        return true;
    }
    bool IsIconic() override { return iconic; }
    WindowSize GetClientSize() override { return client; }
    WindowSize GetIconSize() override { return {32, 32}; }
    void EraseIconBackground() override { calls.push_back("erase-icon-background"); }
    void DrawIcon(IconHandle icon, int x, int y) override {
        calls.push_back("draw-icon " + std::to_string(icon) + " " + std::to_string(x) + " " +
                        std::to_string(y));
    }
    void SetIcon(IconHandle icon, bool big) override {
        calls.push_back("icon " + std::to_string(icon) + (big ? " big" : " small"));
    }
    void RaiseProcessPriority() override { calls.push_back("priority"); }
    void EndDialog(int result) override {
        calls.push_back("end " + std::to_string(result));
        endResult = result;
    }
    void CallOnUiThread(const std::function<void()>& fn) override {
        if (std::this_thread::get_id() == m_uiThread) {
            fn();
            return;
        }
        bool done = false;
        std::mutex doneMutex;
        std::condition_variable doneCv;
        Post([&] {
            fn();
            std::lock_guard<std::mutex> lock(doneMutex);
            done = true;
            doneCv.notify_one();
        });
        std::unique_lock<std::mutex> lock(doneMutex);
        doneCv.wait(lock, [&] { return done; });
    }
    void PostWorkerEnded() override {
        Post([this] {
            calls.push_back("worker-ended");
            m_dlg.OnWorkerEnded();
        });
    }
    void ServeWorkerCalls() override {
        PumpUntil([] { return false; }, std::chrono::milliseconds(50));
    }

    bool iconic = false;
    WindowSize client{0, 0};

  private:
    void ChangeEdit(const std::string& text) {
        texts[IDC_BIN_PATH] = text;
        // The edit's change notification reaches the dialog at once.
        m_dlg.SendMessage(MSG_COMMAND, (std::uintptr_t{NOTIFY_CHANGE} << 16) | IDC_BIN_PATH);
    }
    void Post(std::function<void()> task) {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_tasks.push_back(std::move(task));
        m_cv.notify_one();
    }

    CDownloaderDlg& m_dlg;
    std::thread::id m_uiThread;
    std::mutex m_mutex;
    std::condition_variable m_cv;
    std::deque<std::function<void()>> m_tasks;
};

// The dialog as the tests run it: the start of its worker is recorded among the window's calls,
// and can be made to fail as when the system has no thread to give.
class RecordingDlg : public CDownloaderDlg {
  public:
    bool failThreadStart = false;

  protected:
    bool StartWorkerThread(WorkerProc proc) override {
        if (auto* window = dynamic_cast<FakeWindow*>(Window())) {
            window->calls.push_back(proc == DownloadThreadProc ? "start download" : "start query");
        }
        return !failThreadStart && CDownloaderDlg::StartWorkerThread(proc);
    }
};
