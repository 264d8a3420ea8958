#include "app/qt/dialog_window_qt.h"

#include <QCloseEvent>
#include <QCoreApplication>
#include <QFileDialog>
#include <QFontMetrics>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPainter>
#include <QProgressBar>
#include <QPushButton>
#include <QStyle>
#include <QThread>
#include <algorithm>

#include "app/qt/dialog_template.h"
#include "app/qt/priority.h"
#include "app/resource.h"

namespace {

// A push button's text is laid out inside its frame with this much room on either side.
constexpr int BUTTON_TEXT_MARGIN = 4;

std::uintptr_t Command(int id, unsigned code) {
    return (std::uintptr_t{code} << 16) | static_cast<std::uintptr_t>(id & 0xFFFF);
}

}  // namespace

DialogWindowQt::DialogWindowQt(CDownloaderDlg& dlg, QString appName)
    : QDialog(nullptr), m_dlg(dlg), m_appName(std::move(appName)) {
    // A caption with the system menu's close box, no minimise or maximise box, and a task-bar
    // entry of its own (a window, not a transient dialog).
    setWindowFlags(Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint |
                   Qt::WindowSystemMenuHint | Qt::WindowCloseButtonHint);
    setWindowTitle(QString::fromUtf8(DIALOG_CAPTION));
    setFont(DialogFont());
    const BaseUnits units = DialogBaseUnits(font());
    const QRect frame = DialogUnitsToPixels(units, 0, 0, DIALOG_CX, DIALOG_CY);
    setFixedSize(frame.size());
    move(0, 0);
    BuildControls();
}

DialogWindowQt::~DialogWindowQt() {
    // Gone without the dialog's own ending: the dialog stops its worker, served from here.
    if (m_dlg.Window() == this) {
        m_dlg.ReleaseWindow();
    }
}

void DialogWindowQt::BuildControls() {
    const BaseUnits units = DialogBaseUnits(font());
    QWidget* previousTabStop = nullptr;
    for (const ControlTemplate& t : DialogControls()) {
        const QString text = QString::fromUtf8(t.text);
        QWidget* widget = nullptr;
        switch (t.kind) {
            case ControlKind::PushButton: {
                auto* button = new QPushButton(text, this);
                // No default button: Enter goes to the dialog unless a button has the focus.
                button->setAutoDefault(false);
                button->setDefault(false);
                const int id = t.id;
                connect(button, &QPushButton::clicked, this, [this, id] {
                    m_dlg.SendMessage(MSG_COMMAND, Command(id, NOTIFY_CLICKED));
                });
                widget = button;
                break;
            }
            case ControlKind::Edit: {
                m_edit = new QLineEdit(this);
                // textChanged, not textEdited: a text set by the program notifies too, at once,
                // and an unchanged text notifies nothing.
                connect(m_edit, &QLineEdit::textChanged, this, [this] {
                    m_dlg.SendMessage(MSG_COMMAND, Command(IDC_BIN_PATH, NOTIFY_CHANGE));
                });
                widget = m_edit;
                break;
            }
            case ControlKind::Progress:
                m_progress = new QProgressBar(this);
                m_progress->setRange(0, 100);
                m_progress->setValue(0);
                m_progress->setTextVisible(false);
                m_progress->setAccessibleName(text);
                widget = m_progress;
                break;
            case ControlKind::Static: {
                auto* label = new QLabel(text, this);
                label->setFrameStyle(QFrame::Box | QFrame::Plain);
                label->setLineWidth(1);
                label->setAlignment(Qt::AlignCenter);
                widget = label;
                break;
            }
        }
        widget->setObjectName(QString::fromUtf8(t.name));
        widget->setProperty("controlId", t.id);
        widget->setGeometry(DialogUnitsToPixels(units, t.x, t.y, t.cx, t.cy));
        widget->setFocusPolicy(t.tabStop ? Qt::StrongFocus : Qt::NoFocus);
        if (t.multiLine) {
            auto* button = static_cast<QPushButton*>(widget);
            button->setText(WrapToWidth(text, font(), widget->width() - 2 * BUTTON_TEXT_MARGIN));
        }
        if (t.tabStop) {
            if (previousTabStop != nullptr) {
                setTabOrder(previousTabStop, widget);
            }
            previousTabStop = widget;
        }
        if (t.id != IDC_STATIC) {
            m_controls[t.id] = widget;
        }
    }
}

QWidget* DialogWindowQt::Control(int id) const {
    const auto it = m_controls.find(id);
    return it == m_controls.end() ? nullptr : it->second;
}

QString DialogWindowQt::WrapToWidth(const QString& text, const QFont& font, int width) {
    const QFontMetrics metrics(font);
    QStringList lines;
    QString line;
    for (const QString& word : text.split(QLatin1Char(' '), Qt::SkipEmptyParts)) {
        const QString candidate = line.isEmpty() ? word : line + QLatin1Char(' ') + word;
        if (!line.isEmpty() && metrics.horizontalAdvance(candidate) > width) {
            lines << line;
            line = word;
        } else {
            line = candidate;
        }
    }
    if (!line.isEmpty()) {
        lines << line;
    }
    return lines.join(QLatin1Char('\n'));
}

// The pictures are compiled into this library; a static library's resources must be
// registered by hand, or the linker drops them.
static void RegisterIconResources() {
    Q_INIT_RESOURCE(dbloader);
}

QIcon DialogWindowQt::ProgramIcon() {
    static const bool registered = (RegisterIconResources(), true);
    (void)registered;
    QIcon icon;
    icon.addFile(QStringLiteral(":/dbloader/icon32.png"), QSize(32, 32));
    icon.addFile(QStringLiteral(":/dbloader/icon16.png"), QSize(16, 16));
    icon.addFile(QStringLiteral(":/dbloader/dbloader.png"), QSize(128, 128));
    return icon;
}

std::unique_ptr<QFileDialog> DialogWindowQt::MakeFileDialog() {
    auto dialog = std::make_unique<QFileDialog>(this);
    // Qt's own dialog, so that it behaves alike everywhere: an open dialog that still accepts a
    // name of a file that does not exist (the open that follows reports it).
    dialog->setOption(QFileDialog::DontUseNativeDialog);
    dialog->setAcceptMode(QFileDialog::AcceptOpen);
    dialog->setFileMode(QFileDialog::AnyFile);
    dialog->setNameFilter(QStringLiteral(FILE_DIALOG_FILTER_NAME));
    dialog->setDefaultSuffix(QStringLiteral(FILE_DIALOG_DEFAULT_EXT));
    dialog->selectFile(QStringLiteral(FILE_DIALOG_INITIAL_NAME));
    dialog->setWindowModality(Qt::WindowModal);
    return dialog;
}

void DialogWindowQt::EnableControl(int id, bool enable) {
    if (QWidget* widget = Control(id)) {
        widget->setEnabled(enable);
    }
}

void DialogWindowQt::SetControlToolTip(int id, const std::string& text) {
    if (QWidget* widget = Control(id)) {
        widget->setToolTip(QString::fromStdString(text));
    }
}

void DialogWindowQt::SetControlText(int id, const std::string& text) {
    const QString value = QString::fromStdString(text);
    if (id == IDC_BIN_PATH) {
        m_edit->setText(value);  // notifies OnChangeBinPath, nested, when the text differs
    } else if (auto* label = qobject_cast<QLabel*>(Control(id))) {
        label->setText(value);
    }
}

std::string DialogWindowQt::GetControlText(int id) {
    if (id == IDC_BIN_PATH) {
        return m_edit->text().toStdString();
    }
    if (auto* label = qobject_cast<QLabel*>(Control(id))) {
        return label->text().toStdString();
    }
    return {};
}

void DialogWindowQt::SetProgressRange(int maximum) {
    // A range of 0..0 would make Qt's bar a busy indicator; the platform's shows it empty. Qt
    // also resets a bar whose value falls outside a new range; the platform's keeps the
    // nearest end.
    m_progress->setRange(0, std::max(maximum, 1));
    m_progress->setValue(std::clamp(m_progress->value(), 0, maximum));
}

void DialogWindowQt::SetProgressPos(int pos) {
    m_progress->setValue(pos);
}

void DialogWindowQt::MessageBox(const std::string& text) {
    QMessageBox box(QMessageBox::Warning, m_appName, QString::fromStdString(text), QMessageBox::Ok,
                    this);
    box.setWindowModality(Qt::WindowModal);
    const QPointer<QMessageBox> outer = m_activeBox;
    m_activeBox = &box;
    box.exec();
    m_activeBox = outer;
}

void DialogWindowQt::DismissMessageBox() {
    if (m_activeBox) {
        m_activeBox->done(QMessageBox::Ok);
    }
}

bool DialogWindowQt::RunFileOpenDialog(std::string* path) {
    const std::unique_ptr<QFileDialog> dialog = MakeFileDialog();
    if (dialog->exec() != QDialog::Accepted || dialog->selectedFiles().isEmpty()) {
        return false;
    }
    *path = dialog->selectedFiles().first().toStdString();
    return true;
}

bool DialogWindowQt::IsIconic() {
    return isMinimized();
}

WindowSize DialogWindowQt::GetClientSize() {
    return {width(), height()};
}

WindowSize DialogWindowQt::GetIconSize() {
    const int size = style()->pixelMetric(QStyle::PM_LargeIconSize, nullptr, this);
    return {size, size};
}

void DialogWindowQt::EraseIconBackground() {
    if (m_painter != nullptr) {
        m_painter->fillRect(rect(), palette().window());
    }
}

void DialogWindowQt::DrawIcon(IconHandle, int x, int y) {
    if (m_painter != nullptr) {
        const WindowSize size = GetIconSize();
        ProgramIcon().paint(m_painter, QRect(x, y, size.cx, size.cy));
    }
}

void DialogWindowQt::SetIcon(IconHandle, bool) {
    setWindowIcon(ProgramIcon());
}

void DialogWindowQt::RaiseProcessPriority() {
    RaiseProcessPriorityClass();
}

void DialogWindowQt::EndDialog(int result) {
    m_ending = true;
    QDialog::done(result);
}

void DialogWindowQt::CallOnUiThread(const std::function<void()>& fn) {
    // A blocking queued call from the UI thread itself would wait for ever.
    if (QThread::currentThread() == thread()) {
        fn();
        return;
    }
    QMetaObject::invokeMethod(
        this, [&fn] { fn(); }, Qt::BlockingQueuedConnection);
}

void DialogWindowQt::PostWorkerEnded() {
    QMetaObject::invokeMethod(
        this, [this] { m_dlg.OnWorkerEnded(); }, Qt::QueuedConnection);
}

void DialogWindowQt::ServeWorkerCalls() {
    QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents, 50);
}

void DialogWindowQt::accept() {
    m_dlg.SendMessage(MSG_COMMAND, DIALOG_OK);
}

void DialogWindowQt::reject() {
    m_dlg.SendMessage(MSG_COMMAND, DIALOG_CANCEL);
}

void DialogWindowQt::closeEvent(QCloseEvent* event) {
    if (m_ending) {
        QDialog::closeEvent(event);
        return;
    }
    // The close box: the dialog decides, and ends itself when it may.
    event->ignore();
    m_dlg.SendMessage(MSG_COMMAND, DIALOG_CANCEL);
}

void DialogWindowQt::keyPressEvent(QKeyEvent* event) {
    const bool plain =
        event->modifiers() == Qt::NoModifier || event->modifiers() == Qt::KeypadModifier;
    if (plain && (event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter)) {
        // A focused push button takes Enter as its click; anywhere else Enter is the dialog's
        // OK, and as there is no default button that ends the dialog.
        if (auto* button = qobject_cast<QPushButton*>(focusWidget())) {
            if (button->isEnabled()) {
                button->click();
            }
        } else {
            m_dlg.SendMessage(MSG_COMMAND, DIALOG_OK);
        }
        return;
    }
    if (plain && event->key() == Qt::Key_Escape) {
        m_dlg.SendMessage(MSG_COMMAND, DIALOG_CANCEL);
        return;
    }
    QDialog::keyPressEvent(event);
}

void DialogWindowQt::paintEvent(QPaintEvent* event) {
    if (!isMinimized()) {
        QDialog::paintEvent(event);
        return;
    }
    QPainter painter(this);
    m_painter = &painter;
    m_dlg.SendMessage(MSG_PAINT);
    m_painter = nullptr;
}

int DialogHostQt::RunModal(CDownloaderDlg& dialog) {
    DialogWindowQt window(dialog, m_appName);
    dialog.Attach(&window);
    dialog.OnInitDialog();
    const int result = window.exec();
    dialog.ReleaseWindow();
    return result;
}
