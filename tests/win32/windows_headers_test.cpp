// The core headers beside <windows.h>, included first as every Windows file of ours does: the
// names it defines as macros (INVALID_HANDLE_VALUE, MessageBox, SendMessage) keep working on
// both sides.
#include <windows.h>

#include <gtest/gtest.h>

#include <string>
#include <type_traits>

#include "app/downloader_app.h"
#include "app/downloader_dlg.h"
#include "cli/options.h"
#include "cli/trace.h"
#include "image/db_file.h"
#include "protocol/conversation.h"
#include "serial/platform.h"
#include "serial/port_list.h"
#include "serial/serial_port.h"
#include "serial/tick.h"

namespace {

// A window layer overrides MessageBox under its own name and calls the system's by its W name.
class BoxOnly {
  public:
    virtual ~BoxOnly() = default;
    virtual void MessageBox(const std::string& text) = 0;
};
class QuietBox : public BoxOnly {
  public:
    void MessageBox(const std::string& text) override { shown = text; }
    std::string shown;
};
static_assert(std::is_same_v<decltype(&IDialogWindow::MessageBox),
                             void (IDialogWindow::*)(const std::string&)>);

TEST(WindowsHeaders, CoreNamesSurviveTheMacros) {
    QuietBox box;
    static_cast<BoxOnly&>(box).MessageBox("Fail Download!");
    EXPECT_EQ(box.shown, "Fail Download!");

    // The system's INVALID_HANDLE_VALUE and a closed CSerialPort's m_hComm are the same value.
    CSerialPort port;
    EXPECT_EQ(reinterpret_cast<HANDLE>(port.m_hComm), INVALID_HANDLE_VALUE);
    EXPECT_EQ(port.m_hComm, serial_platform::NO_HANDLE);
}

}  // namespace
