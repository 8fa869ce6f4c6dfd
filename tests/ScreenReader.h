#pragma once

// What a screen reader finds in a window, taken from Qt's accessibility tree
// (what AT-SPI hands to the reader): one line per element in reading order,
// rows from top to bottom and each row from left to right, the contents of a
// group indented under it. Each line is the role, the name in quotes, the
// caption it is labelled by where that is not already in the name, the value
// after " = " where the element has one, and its checked or disabled state.

#include <QAbstractButton>
#include <QAccessible>
#include <QLabel>
#include <QStringList>
#include <QWidget>

#include <algorithm>
#include <vector>

namespace screenreader {

inline QString RoleName(QAccessible::Role role)
{
    switch (role) {
    case QAccessible::PushButton: return QStringLiteral("button");
    case QAccessible::CheckBox: return QStringLiteral("check box");
    case QAccessible::RadioButton: return QStringLiteral("radio button");
    case QAccessible::ComboBox: return QStringLiteral("combo box");
    case QAccessible::SpinBox: return QStringLiteral("spin box");
    case QAccessible::StaticText: return QStringLiteral("label");
    case QAccessible::ProgressBar: return QStringLiteral("progress bar");
    case QAccessible::Grouping: return QStringLiteral("group");
    case QAccessible::EditableText: return QStringLiteral("text");
    case QAccessible::List: return QStringLiteral("list");
    case QAccessible::ListItem: return QStringLiteral("item");
    case QAccessible::Table: return QStringLiteral("table");
    case QAccessible::Chart: return QStringLiteral("chart");
    case QAccessible::Graphic: return QStringLiteral("graphic");
    default: return QStringLiteral("role %1").arg(int(role));
    }
}

// The value a reader says after the name: a spin box's or progress bar's number,
// a combo box's current text.
inline QString Value(QAccessibleInterface *e)
{
    if (auto *value = e->valueInterface(); value && e->role() != QAccessible::ComboBox)
        return value->currentValue().toString();
    return e->text(QAccessible::Value);
}

inline QString Line(QAccessibleInterface *e)
{
    const QString name = e->text(QAccessible::Name);
    QString line = RoleName(e->role()) + QStringLiteral(" \"") + name + u'"';
    for (const auto &[label, relation] : e->relations(QAccessible::Label)) {
        const QString caption = label ? label->text(QAccessible::Name) : QString();
        if (!caption.isEmpty() && !name.startsWith(caption))
            line += QStringLiteral(" labelled \"") + caption + u'"';
    }
    const QString value = Value(e);
    if (!value.isEmpty())
        line += QStringLiteral(" = ") + value;
    const QAccessible::State s = e->state();
    if (s.checked)
        line += QStringLiteral(" [checked]");
    if (s.disabled)
        line += QStringLiteral(" [disabled]");
    return line;
}

// Children in reading order: rows by their middle from the top, each row from the left.
inline std::vector<QAccessibleInterface *> InReadingOrder(QAccessibleInterface *parent)
{
    std::vector<QAccessibleInterface *> kids;
    for (int i = 0; i < parent->childCount(); ++i)
        if (QAccessibleInterface *c = parent->child(i); c && !c->state().invisible)
            kids.push_back(c);
    std::stable_sort(kids.begin(), kids.end(), [](QAccessibleInterface *a, QAccessibleInterface *b) {
        return a->rect().center().y() < b->rect().center().y();
    });
    std::vector<QAccessibleInterface *> ordered;
    for (std::size_t i = 0; i < kids.size();) {
        // A row: everything whose middle lies within the first one's height.
        const QRect first = kids[i]->rect();
        std::size_t j = i + 1;
        while (j < kids.size() && kids[j]->rect().center().y() <= first.bottom())
            ++j;
        std::stable_sort(kids.begin() + std::ptrdiff_t(i), kids.begin() + std::ptrdiff_t(j),
                         [](QAccessibleInterface *a, QAccessibleInterface *b) { return a->rect().x() < b->rect().x(); });
        ordered.insert(ordered.end(), kids.begin() + std::ptrdiff_t(i), kids.begin() + std::ptrdiff_t(j));
        i = j;
    }
    return ordered;
}

inline void Walk(QAccessibleInterface *parent, const QString &indent, QStringList &out)
{
    for (QAccessibleInterface *e : InReadingOrder(parent)) {
        const QAccessible::Role role = e->role();
        // What has neither name nor value (an unnamed container, an empty label)
        // says nothing; a reader goes into it.
        const bool container = role == QAccessible::Client || role == QAccessible::Pane
            || role == QAccessible::Window || role == QAccessible::Grouping;
        const bool says = !e->text(QAccessible::Name).isEmpty() || (!container && !Value(e).isEmpty());
        if (says)
            out << indent + Line(e);
        // A list's, table's or combo box's items are read when the user goes into it.
        if (role == QAccessible::List || role == QAccessible::Table || role == QAccessible::ComboBox
            || role == QAccessible::SpinBox)
            continue;
        Walk(e, says && container ? indent + QStringLiteral("  ") : indent, out);
    }
}

// The window's elements as a reader goes through them.
inline QStringList ReadAloud(QWidget *window)
{
    QStringList out;
    if (QAccessibleInterface *root = QAccessible::queryAccessibleInterface(window))
        Walk(root, QString(), out);
    return out;
}

// The name a reader says for a widget.
inline QString Name(QWidget *widget)
{
    QAccessibleInterface *e = QAccessible::queryAccessibleInterface(widget);
    return e ? e->text(QAccessible::Name) : QString();
}

// What labels a widget for a reader: the names of its labelled-by relations.
inline QStringList LabelledBy(QWidget *widget)
{
    QStringList captions;
    if (QAccessibleInterface *e = QAccessible::queryAccessibleInterface(widget))
        for (const auto &[label, relation] : e->relations(QAccessible::Label))
            if (label)
                captions << label->text(QAccessible::Name);
    return captions;
}

// The labels and buttons of a window whose text, as shown, is not in what a
// reader says for them (a fixed name hides it): "objectName: shown / said".
// A caption is the name's to say, so a button named more fully passes.
inline QStringList TextsNotRead(QWidget *window)
{
    QStringList out;
    for (QWidget *w : window->findChildren<QWidget *>()) {
        if (!w->isVisibleTo(window))
            continue;
        QString shown;
        if (auto *label = qobject_cast<QLabel *>(w))
            shown = label->text();
        else if (auto *button = qobject_cast<QAbstractButton *>(w))
            shown = button->text().remove(u'&');
        shown = shown.trimmed();
        // "MQTT..." only says that a dialog opens.
        if (shown.endsWith(QStringLiteral("...")))
            shown.chop(3);
        if (!shown.isEmpty() && !Name(w).contains(shown))
            out << QStringLiteral("%1: %2 / %3").arg(w->objectName(), shown, Name(w));
    }
    return out;
}

} // namespace screenreader
