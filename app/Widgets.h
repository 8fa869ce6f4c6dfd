#pragma once

#include <QComboBox>
#include <QLabel>
#include <QPainter>
#include <QProgressBar>
#include <QStringList>

#include <algorithm>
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

// The activity bar: a progress bar (read as one, with its value) painted as a
// plain frame and a filled part. The style's bar, a gradient over its whole
// width drawn with the help of worker threads, cost a busy window more than
// all its readouts together, moving a few times a second all day.
class ActivityBar : public QProgressBar {
public:
    using QProgressBar::QProgressBar;

protected:
    void paintEvent(QPaintEvent *) override
    {
        QPainter p(this);
        const QRect frame = rect().adjusted(0, 0, -1, -1);
        p.fillRect(rect(), palette().base());
        p.setPen(palette().color(QPalette::Mid));
        p.drawRect(frame);
        const int span = maximum() - minimum();
        if (span <= 0 || value() <= minimum())
            return;
        const QRect inside = frame.adjusted(2, 2, -1, -1);
        const int filled = int(qint64(inside.width()) * (value() - minimum()) / span);
        p.fillRect(QRect(inside.left(), inside.top(), filled, inside.height()),
                   palette().brush(isEnabled() ? QPalette::Active : QPalette::Disabled, QPalette::Highlight));
    }
};

// A line of text with a path in it that is shortened in its middle when the
// line has not the room, never the words before and after it: "Запись: 3
// файла в /home/…/rec, строк: 18". The whole line is its tool tip and its
// accessible description.
class ElidedPathLabel : public QLabel {
public:
    using QLabel::QLabel;

    void setParts(const QString &before, const QString &path, const QString &after)
    {
        before_ = before;
        path_ = path;
        after_ = after;
        const QString whole = fullText();
        if (toolTip() != whole) {
            setToolTip(whole);
            setAccessibleDescription(whole);
        }
        updateGeometry();
        fit();
    }
    void clearParts() { setParts({}, {}, {}); }
    QString fullText() const { return before_ + path_ + after_; }

    // Room for all but the path, which can shrink to an ellipsis.
    QSize minimumSizeHint() const override
    {
        const QMargins m = contentsMargins();
        const QString least = path_.isEmpty() ? before_ + after_ : before_ + QChar(0x2026) + after_;
        return {fontMetrics().horizontalAdvance(least) + m.left() + m.right() + 2 * margin(),
                QLabel::minimumSizeHint().height()};
    }
    QSize sizeHint() const override
    {
        const QMargins m = contentsMargins();
        return {fontMetrics().horizontalAdvance(fullText()) + m.left() + m.right() + 2 * margin(),
                QLabel::sizeHint().height()};
    }

protected:
    void resizeEvent(QResizeEvent *event) override
    {
        QLabel::resizeEvent(event);
        fit();
    }
    void showEvent(QShowEvent *event) override
    {
        QLabel::showEvent(event);
        fit();
    }

private:
    void fit()
    {
        // Before it is laid out on screen its width says nothing.
        if (!isVisible()) {
            if (text() != fullText())
                setText(fullText());
            return;
        }
        const QFontMetrics metrics = fontMetrics();
        const int room = contentsRect().width() - 2 * margin() - metrics.horizontalAdvance(before_ + after_);
        const QString path = metrics.horizontalAdvance(path_) <= room
            ? path_
            : metrics.elidedText(path_, Qt::ElideMiddle, std::max(room, 0));
        const QString text = before_ + (path.isEmpty() && !path_.isEmpty() ? QString(QChar(0x2026)) : path) + after_;
        if (text != this->text())
            setText(text);
    }

    QString before_;
    QString path_;
    QString after_;
};

} // namespace polvek
