#pragma once

#include "Error.h"
#include "Prompts.h"

#include <QString>
#include <exception>
#include <new>

namespace polvek {

// Runs a handler body; an error it raises ends it and is reported. Nothing
// escapes into Qt's event loop.
template <class F>
void Guarded(Prompts &prompts, QWidget *parent, F &&body)
{
    try {
        body();
    } catch (const Error &e) {
        prompts.error(parent, e.text());
    } catch (const std::bad_alloc &) {
        prompts.error(parent, QStringLiteral("Недостаточно памяти"));
    } catch (const std::exception &e) {
        prompts.error(parent, QString::fromLocal8Bit(e.what()));
    } catch (...) {
        prompts.error(parent, QStringLiteral("Неизвестная ошибка"));
    }
}

} // namespace polvek
