// The one worker thread that a dialog's window runs at a time (both window layers use it).
#pragma once

#include <system_error>
#include <thread>

#include "app/dialog_window.h"

class WorkerThread {
  public:
    WorkerThread() = default;
    ~WorkerThread() { Join(); }
    WorkerThread(const WorkerThread&) = delete;
    WorkerThread& operator=(const WorkerThread&) = delete;

    // Starts proc(param) at normal priority. False when the system could not make the thread.
    bool Start(WorkerProc proc, void* param) {
        Join();  // only ever one that has already reported its end
        try {
            m_thread = std::thread([proc, param] { proc(param); });
        } catch (const std::system_error&) {
            return false;
        }
        return true;
    }

    // Waits for the thread to end. Called once the worker has posted its end notice, its last
    // act, so the wait is short and never on something the caller holds.
    void Join() {
        if (m_thread.joinable()) {
            m_thread.join();
        }
    }

  private:
    std::thread m_thread;
};
