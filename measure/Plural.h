#pragma once

#include <QString>

namespace polvek {

// The form of a Russian word that goes with the count n: one for 1, 21, 101...;
// few for 2-4, 22-24...; many for 0, 5-20, 25-30... ("1 файл", "2 файла",
// "5 файлов"; after "из": "из 1 запроса", "из 5 запросов").
inline QString Plural(long long n, const QString &one, const QString &few, const QString &many)
{
    const long long m = (n < 0 ? -n : n) % 100;
    if (m >= 11 && m <= 14)
        return many;
    switch (m % 10) {
    case 1:
        return one;
    case 2:
    case 3:
    case 4:
        return few;
    default:
        return many;
    }
}

} // namespace polvek
