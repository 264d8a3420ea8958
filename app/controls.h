// The control objects that the dialog binds to its controls in the first data exchange.
#pragma once

#include <cstdint>

#include "app/dialog_window.h"

class CDialogControl {
  public:
    void Attach(IDialogWindow* window, int id) {
        m_window = window;
        m_id = id;
    }
    void Detach() { m_window = nullptr; }
    bool IsAttached() const { return m_window != nullptr; }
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
    // The range goes to the window at full width (a 16-bit maximum would wrap for the largest
    // images and show a full bar from the first block on).
    void SetRange(std::uint32_t maximum) {
        if (m_window != nullptr) {
            m_window->SetProgressRange(maximum);
        }
    }
    void SetPos(std::uint32_t pos) {
        if (m_window != nullptr) {
            m_window->SetProgressPos(pos);
        }
    }
};
