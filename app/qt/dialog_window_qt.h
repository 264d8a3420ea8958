// The Qt window of the main dialog: the template's controls, and the services that the dialog's
// logic asks of its window. Worker threads' calls are carried to the UI thread and wait there.
#pragma once

#include <QDialog>
#include <QIcon>
#include <QPointer>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include "app/dialog_window.h"
#include "app/downloader_dlg.h"

class QFileDialog;
class QLabel;
class QLineEdit;
class QMessageBox;
class QPainter;
class QProgressBar;
class QPushButton;
class QWidget;

class DialogWindowQt : public QDialog, public IDialogWindow {
  public:
    // appName titles the message boxes.
    DialogWindowQt(CDownloaderDlg& dlg, QString appName);
    ~DialogWindowQt() override;

    QWidget* Control(int id) const;
    // A file dialog set up as Bin File Load shows it (not yet run).
    std::unique_ptr<QFileDialog> MakeFileDialog();
    // Wraps text at spaces so that each line fits width pixels in the given font.
    static QString WrapToWidth(const QString& text, const QFont& font, int width);
    static QIcon ProgramIcon();

    // IDialogWindow
    void EnableControl(int id, bool enable) override;
    void SetControlText(int id, const std::string& text) override;
    void SetControlToolTip(int id, const std::string& text) override;
    std::string GetControlText(int id) override;
    void SetProgressRange(int maximum) override;
    void SetProgressPos(int pos) override;
    void MessageBox(const std::string& text) override;
    void DismissMessageBox() override;
    bool RunFileOpenDialog(std::string* path) override;
    bool IsIconic() override;
    WindowSize GetClientSize() override;
    WindowSize GetIconSize() override;
    void EraseIconBackground() override;
    void DrawIcon(IconHandle icon, int x, int y) override;
    void SetIcon(IconHandle icon, bool big) override;
    void RaiseProcessPriority() override;
    void EndDialog(int result) override;
    void CallOnUiThread(const std::function<void()>& fn) override;
    void PostWorkerEnded() override;
    void ServeWorkerCalls() override;

    // QDialog: every way of ending goes through the dialog's logic, which may defer it.
    void accept() override;
    void reject() override;

  protected:
    void closeEvent(QCloseEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    void paintEvent(QPaintEvent* event) override;

  private:
    void BuildControls();

    CDownloaderDlg& m_dlg;
    QString m_appName;
    std::map<int, QWidget*> m_controls;
    QLineEdit* m_edit = nullptr;
    QProgressBar* m_progress = nullptr;
    QPointer<QMessageBox> m_activeBox;
    QPainter* m_painter = nullptr;
    bool m_ending = false;
};

// Runs the dialog in a DialogWindowQt: the window layer that CDownloaderApp uses.
class DialogHostQt : public IDialogHost {
  public:
    explicit DialogHostQt(QString appName) : m_appName(std::move(appName)) {}
    int RunModal(CDownloaderDlg& dialog) override;

  private:
    QString m_appName;
};
