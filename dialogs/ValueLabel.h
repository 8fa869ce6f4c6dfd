#pragma once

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

private:
    QString caption_;
};

} // namespace polvek
