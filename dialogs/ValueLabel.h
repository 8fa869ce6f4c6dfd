#pragma once

#include <QGroupBox>
#include <QLabel>

namespace polvek {

// A label that shows a value: a reading, a state, a count, an error. Screen
// readers read it as its caption and its text as they are at that moment
// ("U: 230,000 V"), and hear of every change of the text. The caption is the
// one given here, or else whatever labels the label: the title of the group box
// it sits in, or a label whose buddy it is. With neither it reads as its text.
//
// A fixed accessibleName would hide the value, so none is ever set on it.
class ValueLabel : public QLabel {
    Q_OBJECT
public:
    explicit ValueLabel(QWidget *parent = nullptr, const QString &caption = QString());

    QString caption() const { return caption_; }
    void setCaption(const QString &caption);

    // What is read for an empty text ("нет показаний"); by default the caption alone.
    void setEmptyText(const QString &text);
    QString emptyText() const { return emptyText_; }
    // Read after the value, after a comma: "U: 245,500 V, выше допуска".
    void setNote(const QString &note);
    QString note() const { return note_; }
    // Runs of spaces (a readout's padding) are read as one.
    void setReadSimplified(bool on) { simplified_ = on; }
    bool readSimplified() const { return simplified_; }

private:
    void nameChanged();

    QString caption_;
    QString emptyText_;
    QString note_;
    bool simplified_ = false;
};

// A frame around a ValueLabel whose caption is its title: on screen the title
// stands above the value, but a reader hears it once, in the label's name
// ("U: 230,000 V"), so the frame itself has none.
class ValueFrame : public QGroupBox {
    Q_OBJECT
public:
    explicit ValueFrame(QWidget *parent = nullptr);
};

// A plain widget that holds value labels for the sake of their layout (see
// Steady): it has no name, so a reader passes through it to the labels.
class ValuePane : public QWidget {
    Q_OBJECT
public:
    explicit ValuePane(QWidget *parent = nullptr);
};

// A column or row heading over ValueLabels that say it themselves ("U, мин:
// 229,900 V"): shown, but not read a second time.
class HeadingLabel : public QLabel {
    Q_OBJECT
public:
    explicit HeadingLabel(const QString &text, QWidget *parent = nullptr);
};

} // namespace polvek
