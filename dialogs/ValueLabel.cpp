/*
 * Builds what a screen reader hears for the value widgets, while their look on screen stays that
 * of the Qt base classes. Each widget's constructor makes sure one accessibility factory is
 * registered, and Qt then asks that factory for an interface when a reader needs one. The name of
 * a value label is put together anew on each request from the label's current text, caption and
 * note, so nothing here caches it. Frames and panes answer with an empty name and headings report
 * themselves invisible, which leaves the labels to speak for them. The label's setters send a name
 * change event, since Qt cannot see those fields change.
 */
#include "ValueLabel.h"

#include <QAccessible>
#include <QAccessibleWidget>

namespace polvek {

namespace {

class ValueLabelAccessible : public QAccessibleWidget {
public:
    explicit ValueLabelAccessible(ValueLabel *label) : QAccessibleWidget(label, QAccessible::StaticText) {}

    // The caption is looked for in order: the label's own, the first labelling widget with a
    // non-empty name, then the title of a ValueFrame that is the direct parent.
    QString text(QAccessible::Text t) const override
    {
        if (t != QAccessible::Name)
            return QAccessibleWidget::text(t);
        // The cast needs no check because the constructor accepts nothing but a ValueLabel.
        const auto *label = static_cast<const ValueLabel *>(widget());
        QString caption = label->caption();
        if (caption.isEmpty()) {
            for (const auto &[labelling, relation] : relations(QAccessible::Label)) {
                if (labelling && !(caption = labelling->text(QAccessible::Name)).isEmpty())
                    break;
            }
        }
        // Its frame is nameless to readers, so the label says the frame's title.
        if (caption.isEmpty())
            if (const auto *frame = qobject_cast<const ValueFrame *>(label->parentWidget()))
                caption = frame->title();
        // A caption that ends in a colon of its own ("Адрес:") keeps just the one.
        while (caption.endsWith(u':') || caption.endsWith(u' '))
            caption.chop(1);
        // With readSimplified "230,000   V" is read as "230,000 V"; without it only the ends are
        // trimmed and the inner spaces stay.
        QString value = label->readSimplified() ? label->text().simplified() : label->text().trimmed();
        if (value.isEmpty())
            value = label->emptyText();
        // The empty text counts as a value here, so a note follows it too; with neither, the note
        // is dropped.
        if (!value.isEmpty() && !label->note().isEmpty())
            value += QStringLiteral(", ") + label->note();
        // A missing half leaves the other without a separator, and the result is empty when both
        // are missing.
        if (caption.isEmpty() || value.isEmpty())
            return caption.isEmpty() ? value : caption;
        // Caption "Адрес:" lost its colon above, so with text " 5 " this gives "Адрес: 5".
        return caption + QStringLiteral(": ") + value;
    }
};

// A frame or pane that holds value labels: a group with no name of its own,
// so a reader passes through to the labels, which say their captions.
class NamelessGroupAccessible : public QAccessibleWidget {
public:
    explicit NamelessGroupAccessible(QWidget *frame) : QAccessibleWidget(frame, QAccessible::Grouping) {}

    QString text(QAccessible::Text t) const override
    {
        return t == QAccessible::Name ? QString() : QAccessibleWidget::text(t);
    }
};

class HeadingLabelAccessible : public QAccessibleWidget {
public:
    explicit HeadingLabelAccessible(QWidget *label) : QAccessibleWidget(label, QAccessible::StaticText) {}

    QString text(QAccessible::Text t) const override
    {
        if (t == QAccessible::Name)
            return static_cast<const QLabel *>(widget())->text();
        return QAccessibleWidget::text(t);
    }
    QAccessible::State state() const override
    {
        QAccessible::State s = QAccessibleWidget::state();
        // This changes just the state told to readers; the widget itself stays painted.
        s.invisible = true;
        return s;
    }
};

// The names compared include the namespace, as moc records them. Null for other classes lets Qt go
// on looking elsewhere.
QAccessibleInterface *ValueLabelFactory(const QString &className, QObject *object)
{
    // Asked with each class name up the object's hierarchy, most derived first.
    if (className == QLatin1String(ValueLabel::staticMetaObject.className()))
        if (auto *label = qobject_cast<ValueLabel *>(object))
            return new ValueLabelAccessible(label);
    if (className == QLatin1String(ValueFrame::staticMetaObject.className()))
        if (auto *frame = qobject_cast<ValueFrame *>(object))
            return new NamelessGroupAccessible(frame);
    if (className == QLatin1String(ValuePane::staticMetaObject.className()))
        if (auto *pane = qobject_cast<ValuePane *>(object))
            return new NamelessGroupAccessible(pane);
    if (className == QLatin1String(HeadingLabel::staticMetaObject.className()))
        if (auto *heading = qobject_cast<HeadingLabel *>(object))
            return new HeadingLabelAccessible(heading);
    return nullptr;
}

void InstallFactory()
{
    // A static local is initialised once, so constructors after the first pass straight through.
    static const bool installed = [] {
        QAccessible::installFactory(ValueLabelFactory);
        return true;
    }();
    Q_UNUSED(installed);
}

} // namespace

ValueLabel::ValueLabel(QWidget *parent, const QString &caption) : QLabel(parent), caption_(caption)
{
    InstallFactory();
    // Keeps a text that looks like markup from being rendered as rich text, so the screen shows
    // the same characters that are read out.
    setTextFormat(Qt::PlainText);
}

ValueFrame::ValueFrame(QWidget *parent) : QGroupBox(parent) { InstallFactory(); }

ValuePane::ValuePane(QWidget *parent) : QWidget(parent) { InstallFactory(); }

HeadingLabel::HeadingLabel(const QString &text, QWidget *parent) : QLabel(text, parent) { InstallFactory(); }

void ValueLabel::nameChanged()
{
    QAccessibleEvent event(this, QAccessible::NameChanged);
    QAccessible::updateAccessibility(&event);
}

void ValueLabel::setCaption(const QString &caption)
{
    // An unchanged caption raises no event; a null and an empty QString compare equal, so they
    // count as unchanged.
    if (caption_ == caption)
        return;
    caption_ = caption;
    nameChanged();
}

void ValueLabel::setEmptyText(const QString &text)
{
    if (emptyText_ == text)
        return;
    emptyText_ = text;
    nameChanged();
}

void ValueLabel::setNote(const QString &note)
{
    if (note_ == note)
        return;
    note_ = note;
    nameChanged();
}

} // namespace polvek
