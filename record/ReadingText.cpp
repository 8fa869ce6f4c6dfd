/*
 * Writes one reading as a single line of text in the chosen language. The address leads, then come
 * fields gathered in a list: the model, its quantities or the lack of a reply, and any alarm. An
 * unknown model ends the line early, as captions and quantities both depend on it.
 */
#include "ReadingText.h"

#include "Catalogue.h"
#include "Readouts.h"
#include "Statistics.h"

#include <QStringList>

namespace polvek {

QString ReadingTextLine(const Reading &reading, TextLanguage language)
{
    const QString noReply = InLanguage(language, "нет ответа", "no reply");
    QStringList parts{QString::number(reading.address)};
    if (!IsModel(reading.model)) {
        // Nothing known of the instrument: no model, no quantities to name.
        parts << (reading.statusCurrent ? InLanguage(language, "модель не известна", "no known model") : noReply);
        return parts.join(u' ');
    }
    const ModelInfo &model = DeviceCatalogue[std::size_t(reading.model)];
    QStringList fields{QString::fromLatin1(model.name)};
    if (!reading.statusCurrent)
        fields << noReply;
    else
        for (const ReadingColumn &column : ModelColumns(reading.model)) {
            const QuantityReading &q = reading[column.quantity];
            // Captions are kept by readout slot, so the quantity is first mapped to its slot; one
            // without a caption is left out of the line.
            const char *caption = model.captions[std::size_t(SlotOfQuantity[std::size_t(column.quantity)])];
            if (q.state == QuantityReading::NotAsked || !caption)
                continue;
            const QString value = q.state == QuantityReading::NoReply
                ? noReply
                : ReadoutText(reading.model, column.quantity, reading.rangeI, reading.rangeU, q.decoded,
                              DecimalPoint(language))
                      .simplified(); // the readout's padding, not wanted inside a line
            fields << QString::fromUtf8(caption) + u' ' + value;
        }
    if (reading.checked && reading.outOfLimits())
        fields << InLanguage(language, "тревога ", "alarm ") + QString::fromStdString(AlarmCell(reading));
    // Two spaces part the fields and one stands inside them, as in "3 KR-40  U 230.000 V", so
    // simplified() above also keeps a value from looking like two fields.
    return parts.front() + u' ' + fields.join(QStringLiteral("  "));
}

} // namespace polvek
