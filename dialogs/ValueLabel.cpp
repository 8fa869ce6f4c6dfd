#include "ValueLabel.h"

#include <QAccessible>
#include <QAccessibleWidget>

namespace polvek {

namespace {

class ValueLabelAccessible : public QAccessibleWidget {
public:
    explicit ValueLabelAccessible(ValueLabel *label) : QAccessibleWidget(label, QAccessible::StaticText) {}

    QString text(QAccessible::Text t) const override
    {
        if (t != QAccessible::Name)
            return QAccessibleWidget::text(t);
        const auto *label = static_cast<const ValueLabel *>(widget());
        QString caption = label->caption();
        if (caption.isEmpty()) {
            for (const auto &[labelling, relation] : relations(QAccessible::Label)) {
                if (labelling && !(caption = labelling->text(QAccessible::Name)).isEmpty())
                    break;
            }
        }
        // A caption that ends in a colon of its own ("Адрес:") keeps just the one.
        while (caption.endsWith(u':') || caption.endsWith(u' '))
            caption.chop(1);
        const QString value = label->text().trimmed();
        if (caption.isEmpty() || value.isEmpty())
            return caption.isEmpty() ? value : caption;
        return caption + QStringLiteral(": ") + value;
    }
};

QAccessibleInterface *ValueLabelFactory(const QString &className, QObject *object)
{
    // Asked with each class name up the object's hierarchy, most derived first.
    if (className == QLatin1String(ValueLabel::staticMetaObject.className()))
        if (auto *label = qobject_cast<ValueLabel *>(object))
            return new ValueLabelAccessible(label);
    return nullptr;
}

} // namespace

ValueLabel::ValueLabel(QWidget *parent, const QString &caption) : QLabel(parent), caption_(caption)
{
    static const bool installed = [] {
        QAccessible::installFactory(ValueLabelFactory);
        return true;
    }();
    Q_UNUSED(installed);
    setTextFormat(Qt::PlainText);
}

void ValueLabel::setCaption(const QString &caption)
{
    if (caption_ == caption)
        return;
    caption_ = caption;
    QAccessibleEvent event(this, QAccessible::NameChanged);
    QAccessible::updateAccessibility(&event);
}

} // namespace polvek
