#include "Unit1.h"

#include <QFile>
#include <QHeaderView>
#include <QMenuBar>

#include <cstdlib>

namespace {

// A CJK font at a size whose glyphs fit the form's fixed label sizes (12 px per character).
QFont FormFont() {
    QFont font;
    font.setFamilies({QStringLiteral("WenQuanYi Micro Hei"), QStringLiteral("Microsoft YaHei"),
                      QStringLiteral("Noto Sans CJK SC"), QStringLiteral("SimSun")});
    font.setPixelSize(12);
    return font;
}

}  // namespace

TForm1::TForm1(const Installation& installation, QWidget* parent)
    : QMainWindow(parent),
      TUserStore(QFile::encodeName(installation.UserFilePath()).toStdString()),
      installation_(installation) {
    // The controls, the menu and the dialogs, from the form resource.
    Q_INIT_RESOURCE(xiuling);
    setupUi(this);
    setFont(FormFont());
    for (QWidget* menu : {static_cast<QWidget*>(MainMenu1), static_cast<QWidget*>(N1), static_cast<QWidget*>(N5),
                          static_cast<QWidget*>(N8)})
        menu->setFont(FormFont());
    ListView1->header()->resizeSection(0, 250);
    ListView1->header()->resizeSection(1, 100);
    ListView1->header()->setStretchLastSection(false);
    // The client area keeps the size the form was laid out for.
    centralwidget->setFixedSize(Image1->size());
    setFixedSize(Image1->width(), Image1->height() + MainMenu1->sizeHint().height());

    HidePanels();
    Encode = std::make_unique<TEncode>();
    ResetUsers();  // nobody logged in; the user file's key is the default base key
    LoadUserFile();

    Wire(N4, &QAction::triggered, &TForm1::N4Click);
}

TForm1::~TForm1() = default;

void TForm1::HidePanels() {
    Panel1->hide();
    Panel2->hide();
    Panel3->hide();
    Panel4->hide();
}

void TForm1::AddLevelColumn(QTreeWidgetItem* row, int level) { row->setText(1, QString::fromUtf8(LevelName(level))); }

void TForm1::OnRowsCleared() { ListView1->clear(); }

void TForm1::OnRowAdded(const TUserPtr& record) {
    auto* row = new TUserRow(record);
    row->setText(0, QString::fromUtf8(record->Name));
    row->setFlags(row->flags() | Qt::ItemIsEditable);
    AddLevelColumn(row, record->Level);
    ListView1->addTopLevelItem(row);
}

void TForm1::OnNameTaken() { ShowMessage(QStringLiteral("用户名已有")); }

// Every change was written when it was made, so there is nothing to save.
void TForm1::N4Click() { std::_Exit(0); }
