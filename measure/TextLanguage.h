#pragma once

#include <QLocale>
#include <QString>

namespace polvek {

// The language of the texts a part hands out: the window speaks Russian,
// polvek-read English.
enum class TextLanguage { English, Russian };

// The decimal point of numbers inside those texts: the window's follow the
// user's locale; polvek-read's English ones take a point, as its files do.
inline QString DecimalPoint(TextLanguage language)
{
    return language == TextLanguage::English ? QStringLiteral(".") : QLocale().decimalPoint();
}

// One text in the language asked for; both are UTF-8.
inline QString InLanguage(TextLanguage language, const char *russian, const char *english)
{
    return QString::fromUtf8(language == TextLanguage::English ? english : russian);
}

} // namespace polvek
