#pragma once

namespace polvek {

// The language of the texts a part of record/ hands out: the window speaks
// Russian, polvek-read English.
enum class TextLanguage { English, Russian };

} // namespace polvek
