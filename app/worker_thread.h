// The one worker thread that the dialog runs at a time.
#pragma once

#include <atomic>
#include <system_error>
#include <thread>

// A worker thread's entry point: the dialog as its one argument, 0 as its result.
using WorkerProc = unsigned (*)(void* param);

class WorkerThread {
  public:
    WorkerThread() = default;
    ~WorkerThread() { Join(); }
    WorkerThread(const WorkerThread&) = delete;
    WorkerThread& operator=(const WorkerThread&) = delete;

    // Starts proc(param) at normal priority. False when the system could not make the thread.
    bool Start(WorkerProc proc, void* param) {
        Join();  // only ever one that has already reported its end
        m_ended = false;
        try {
            m_thread = std::thread([this, proc, param] {
                proc(param);
                m_ended = true;
            });
        } catch (const std::system_error&) {
            m_ended = true;
            return false;
        }
        return true;
    }

    // True once the thread's function has returned (or none was started).
    bool Ended() const { return m_ended; }

    // Waits for the thread to end. Called once the worker has posted its end notice, its last
    // act, so the wait is short and never on something the caller holds.
    void Join() {
        if (m_thread.joinable()) {
            m_thread.join();
        }
    }

  private:
    std::thread m_thread;
    std::atomic<bool> m_ended{true};
};
