#pragma once

#include <QBoxLayout>
#include <QGridLayout>
#include <QLayout>
#include <QList>
#include <QSize>
#include <QSizePolicy>
#include <QWidget>

#include <type_traits>

namespace polvek {

// A layout for widgets whose texts change many times a second (readouts,
// counters, a status line). Qt lays out the whole window again for every new
// text of a label, because the label may need another size; here a change
// that leaves every widget's size hints, limits, policy and visibility as they
// were lays out nothing, and the label only repaints. Anything else (a text
// that needs more room, a widget shown or hidden, a font, an item added, the
// layout's own margins, spacing, stretch or alignments) is laid out as Qt would.
//
// It must be the top layout of its widget, with widgets for items (spacers
// allowed, not nested layouts: a nested layout's items are not watched, so
// with one in it nothing is held back).
template <class Base>
class Steady : public Base {
public:
    using Base::Base;

    void invalidate() override
    {
        Shape now = shape();
        if (now.watched && now == shape_)
            return;
        shape_ = std::move(now);
        Base::invalidate();
    }

private:
    struct Hints {
        QSize hint, least, min, max;
        QSizePolicy policy;
        bool hidden = false;
        int heightForWidth = -1;
        bool operator==(const Hints &) const = default;
    };
    struct Shape {
        QList<Hints> items;
        QList<int> settings; // the layout's own: margins, spacing, stretch, alignments
        bool watched = false;
        bool operator==(const Shape &o) const { return items == o.items && settings == o.settings; }
    };

    Shape shape() const
    {
        Shape s;
        s.watched = true;
        for (int i = 0; i < this->count(); ++i) {
            QLayoutItem *item = this->itemAt(i);
            if (item->layout()) {
                s.watched = false;
                return s;
            }
            Hints h;
            if (QWidget *w = item->widget()) {
                h = {w->sizeHint(), w->minimumSizeHint(), w->minimumSize(), w->maximumSize(), w->sizePolicy(),
                     w->isHidden(), w->hasHeightForWidth() ? w->heightForWidth(w->width()) : -1};
            } else {
                h.hint = item->sizeHint();
                h.min = item->minimumSize();
                h.max = item->maximumSize();
            }
            s.items.append(h);
            s.settings << int(item->alignment());
        }
        const QMargins m = this->contentsMargins();
        s.settings << m.left() << m.top() << m.right() << m.bottom() << int(this->sizeConstraint());
        if constexpr (std::is_base_of_v<QGridLayout, Base>) {
            s.settings << this->horizontalSpacing() << this->verticalSpacing();
            for (int r = 0; r < this->rowCount(); ++r)
                s.settings << this->rowStretch(r) << this->rowMinimumHeight(r);
            for (int c = 0; c < this->columnCount(); ++c)
                s.settings << this->columnStretch(c) << this->columnMinimumWidth(c);
        } else if constexpr (std::is_base_of_v<QBoxLayout, Base>) {
            s.settings << this->spacing() << int(this->direction());
            for (int i = 0; i < this->count(); ++i)
                s.settings << this->stretch(i);
        }
        return s;
    }

    Shape shape_;
};

} // namespace polvek
