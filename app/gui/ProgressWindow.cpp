#include "ProgressWindow.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QVBoxLayout>

#include <cmath>

namespace {
constexpr int kBarSteps = 1000;  // the bar's range: an int cannot hold the bytes of a large file
}

// Below 10 one decimal is kept, above that none: 1536 bytes give "1.5 KiB" and 15360 give "15
// KiB". The loop stops at the last unit, so larger amounts simply become a larger number of PiB.
QString BytesText(std::uint64_t bytes) {
    static const char* const kUnits[] = {"KiB", "MiB", "GiB", "TiB", "PiB"};
    if (bytes < 1024) return QStringLiteral("%1 字节").arg(bytes);
    double value = static_cast<double>(bytes) / 1024;
    int unit = 0;
    while (value >= 1024 && unit + 1 < static_cast<int>(std::size(kUnits))) value /= 1024, ++unit;
    return QStringLiteral("%1 %2").arg(value, 0, 'f', value < 10 ? 1 : 0).arg(QLatin1String(kUnits[unit]));
}

QString TimeLeftText(double seconds) {
    const auto s = static_cast<long long>(std::ceil(std::max(0.0, seconds)));
    if (s < 60) return QStringLiteral("%1 秒").arg(s);
    if (s < 3600) return QStringLiteral("%1 分 %2 秒").arg(s / 60).arg(s % 60);
    const long long minutes = (s + 59) / 60;  // past an hour the seconds are noise
    return QStringLiteral("%1 小时 %2 分").arg(minutes / 60).arg(minutes % 60);
}

TProgressWindow::TProgressWindow(const QString& what, const QString& title, QWidget* parent) : QDialog(parent) {
    setWindowTitle(title);
    setWindowFlag(Qt::WindowContextHelpButtonHint, false);
    What = new QLabel(what, this);
    What->setTextFormat(Qt::PlainText);
    What->setWordWrap(true);
    Bar = new QProgressBar(this);
    Bar->setRange(0, kBarSteps);
    Bar->setValue(0);
    Bar->setAccessibleName(what);  // a screen reader's name for the bar: its label
    What->setBuddy(Bar);
    Done = new QLabel(this);
    Files = new QLabel(this);
    Files->hide();
    CancelButton = new QPushButton(QStringLiteral("取消"), this);
    CancelButton->setAutoDefault(false);  // Enter does not cancel; 取消 and Escape do
    connect(CancelButton, &QPushButton::clicked, this, &TProgressWindow::reject);

    auto* buttons = new QHBoxLayout;
    buttons->addStretch();
    buttons->addWidget(CancelButton);
    auto* layout = new QVBoxLayout(this);
    layout->addWidget(What);
    layout->addWidget(Bar);
    layout->addWidget(Files);
    layout->addWidget(Done);
    layout->addLayout(buttons);
    setMinimumWidth(420);
    started_.start();
}

void TProgressWindow::Show(const JobProgress& p) {
    if (finishing_) return;
    const double fraction = p.totalBytes > 0 ? static_cast<double>(p.doneBytes) / static_cast<double>(p.totalBytes)
                            : p.files > 0    ? static_cast<double>(p.doneFiles) / static_cast<double>(p.files)
                                             : 0;
    Bar->setValue(static_cast<int>(std::lround(std::min(1.0, fraction) * kBarSteps)));
    const bool preparing = p.totalBytes == 0 && p.files == 0;  // the key is being derived, the files found
    // What a screen reader says of the bar: what is being done, and how far it is.
    const QString said =
        What->text() + (preparing ? QStringLiteral("：正在准备…") : QStringLiteral("：已完成 ") + Bar->text());
    if (Bar->accessibleDescription() != said) Bar->setAccessibleDescription(said);
    if (preparing) {
        Done->setText(QStringLiteral("正在准备…"));
        emit progressShown(p.doneBytes, p.totalBytes);
        return;
    }
    const double seconds = static_cast<double>(started_.elapsed()) / 1000;
    QString done = QStringLiteral("已完成 %1，共 %2").arg(BytesText(p.doneBytes), BytesText(p.totalBytes));
    if (seconds >= 0.5 && p.doneBytes > 0) {
        const double rate = static_cast<double>(p.doneBytes) / seconds;
        const double left = static_cast<double>(p.totalBytes - std::min(p.doneBytes, p.totalBytes)) / rate;
        done +=
            QStringLiteral("，速度 %1/秒，剩余约 %2").arg(BytesText(static_cast<std::uint64_t>(rate)), TimeLeftText(left));
    }
    Done->setText(done);
    if (p.files > 0) {
        Files->setText(QStringLiteral("已完成 %1 个文件，共 %2 个").arg(p.doneFiles).arg(p.files));
        Files->show();
    }
    emit progressShown(p.doneBytes, p.totalBytes);
}

void TProgressWindow::SetFinishing() {
    if (finishing_) return;
    finishing_ = true;
    Bar->setValue(kBarSteps);
    Done->setText(QStringLiteral("正在完成…"));
    CancelButton->hide();
}

// QDialog::reject() is deliberately not called, so the window stays while the job winds down. The
// disabled button cannot be clicked again, but Escape still arrives here and repeats the signal,
// so a receiver must bear repeats.
void TProgressWindow::reject() {
    if (finishing_) return;  // nothing left to cancel
    CancelButton->setEnabled(false);
    CancelButton->setText(QStringLiteral("正在取消…"));
    emit cancelRequested();
}
