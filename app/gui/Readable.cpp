#include "Readable.h"

#include <QAccessible>
#include <QAccessibleWidget>
#include <QWidget>

namespace {

QAccessibleInterface* MarkedPanelAsGroup(const QString& className, QObject* object) {
    if (className != QLatin1String("QFrame") || !object->property("accessibleGroup").toBool()) return nullptr;
    return new QAccessibleWidget(static_cast<QWidget*>(object), QAccessible::Grouping);
}

}  // namespace

void ReadMarkedPanelsAsGroups() {
    static const bool installed = (QAccessible::installFactory(MarkedPanelAsGroup), true);
    (void)installed;
}
