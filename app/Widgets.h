#pragma once

#include <QComboBox>
#include <QStringList>

#include <span>

namespace polvek {

// Refilling a list leaves nothing selected; the next status word selects the device's range.
inline void Refill(QComboBox *box, const QStringList &items)
{
    box->clear();
    box->addItems(items);
    box->setCurrentIndex(-1);
}

// The texts of a constant table as list items.
inline QStringList Items(std::span<const char *const> texts)
{
    QStringList list;
    for (const char *t : texts)
        list << QString::fromUtf8(t);
    return list;
}

// A drop-down list that says when its list opens and closes.
class DropDownComboBox : public QComboBox {
    Q_OBJECT
public:
    using QComboBox::QComboBox;

    void showPopup() override
    {
        emit droppedDown();
        QComboBox::showPopup();
    }
    void hidePopup() override
    {
        QComboBox::hidePopup();
        emit closedUp();
    }

signals:
    void droppedDown();
    void closedUp();
};

} // namespace polvek
