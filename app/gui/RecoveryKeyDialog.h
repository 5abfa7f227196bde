#pragma once
// The dialog that shows a recovery key (the base key) once it is made or
// changed: what it is for, the key itself, 复制 and 保存到文件…, and a field
// for its last group. 确定 closes it only once the last group is typed back
// (in either case; a key without groups, as a system user typed it, whole):
// the person has kept the key. 取消 (Escape) has not.

#include <QDialog>
#include <QString>

class QLabel;
class QLineEdit;
class QPushButton;

class RecoveryKeyDialog : public QDialog {
    Q_OBJECT

public:
    // `why` says what the key is, at first use or after a change.
    RecoveryKeyDialog(const QString& key, const QString& why, QWidget* parent = nullptr);
    ~RecoveryKeyDialog() override;

    void accept() override;

    // The controls, for the tests and for screen readers' sake named here.
    QLabel* KeyLabel;           // the key, selectable
    QLineEdit* LastGroupField;  // 最后一组
    QLabel* ProblemLabel;       // why OK did not close the dialog
    QPushButton *CopyButton, *SaveButton, *OkButton;

private:
    void SaveToFile();
    bool Grouped() const;

    QString key_;
};

// The text a saved key file holds: the key, one line.
QByteArray RecoveryKeyFileText(const QString& key);
