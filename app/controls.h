// The control objects that the dialog binds to its controls in the first data exchange.
#pragma once

#include <algorithm>
#include <climits>
#include <cstdint>

#include "app/dialog_window.h"

class CDialogControl {
  public:
    void Attach(IDialogWindow* window, int id) {
        m_window = window;
        m_id = id;
    }
    void Detach() { m_window = nullptr; }
    int GetDlgCtrlID() const { return m_id; }

  protected:
    IDialogWindow* m_window = nullptr;
    int m_id = 0;
};

class CButton : public CDialogControl {
  public:
    void EnableWindow(bool enable) {
        if (m_window != nullptr) {
            m_window->EnableControl(m_id, enable);
        }
    }
};

class CProgressCtrl : public CDialogControl {
  public:
    // The range goes to the window at full width: a maximum cut to 16 bits would wrap for the
    // largest images and show a full bar from the first block on. Window bars count in int; a
    // value past that is held at its largest (no image comes near).
    void SetRange(std::uint32_t maximum) {
        m_max = Clamped(maximum);
        if (m_window != nullptr) {
            m_window->SetProgressRange(m_max);
        }
    }
    // A position past the range shows as the full bar, as the platform's control shows it.
    void SetPos(std::uint32_t pos) {
        if (m_window != nullptr) {
            m_window->SetProgressPos(std::min(Clamped(pos), m_max));
        }
    }

  private:
    static int Clamped(std::uint32_t value) {
        return static_cast<int>(std::min<std::uint32_t>(value, INT_MAX));
    }

    int m_max = 100;  // the range the template gives the control
};
