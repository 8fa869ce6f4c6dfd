#pragma once

#include <QByteArray>
#include <QString>
#include <exception>

namespace polvek {

// An error that ends the running handler. The window catches it in one place
// and shows its text in a message box; the program goes on.
class Error : public std::exception {
public:
    explicit Error(QString text) : text_(std::move(text)), utf8_(text_.toUtf8()) {}
    const QString &text() const noexcept { return text_; }
    const char *what() const noexcept override { return utf8_.constData(); }

private:
    QString text_;
    QByteArray utf8_;
};

// An argument outside its allowed range.
class RangeError : public Error {
public:
    using Error::Error;
};

} // namespace polvek
