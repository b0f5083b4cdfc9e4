#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>

#include <optional>

namespace balcor::test {

/// The text lines a printer would print from a receipt's ESC/POS bytes: the commands the
/// layout uses are skipped (positions, alignment, bold, the QR symbol, cut, reset) and the
/// cells of a row run together ("SUBTOTAL" and "R$ 12,50" give "SUBTOTALR$ 12,50").
inline QStringList printedLines(const QByteArray &escpos)
{
    QStringList lines;
    QByteArray line;
    const auto byte = [&](qsizetype i) {
        return i < escpos.size() ? quint8(escpos[i]) : 0;
    };
    for (qsizetype i = 0; i < escpos.size();) {
        const quint8 b = byte(i);
        if (b == 0x1B) { // ESC $ nL nH, ESC a n, ESC E n, ESC @
            const quint8 c = byte(i + 1);
            i += c == '$' ? 4 : c == '@' ? 2 : 3;
        } else if (b == 0x1C) { // FS .
            i += 2;
        } else if (b == 0x1D && byte(i + 1) == '(') { // GS ( k pL pH ...
            i += 5 + byte(i + 3) + 256 * byte(i + 4);
        } else if (b == 0x1D) { // GS V 0
            i += 3;
        } else if (b == 0x0A) {
            lines << QString::fromLatin1(line);
            line.clear();
            ++i;
        } else {
            line += char(b);
            ++i;
        }
    }
    if (!line.isEmpty())
        lines << QString::fromLatin1(line);
    return lines;
}

/// The amount in cents on the line that starts with `label` followed by "R$ " (the totals
/// rows); nothing when no such line is printed.
inline std::optional<qint64> printedAmount(const QStringList &lines, const QString &label)
{
    for (const QString &line : lines) {
        if (!line.startsWith(label + QStringLiteral("R$ ")))
            continue;
        QString amount = line.mid(label.size() + 3);
        amount.remove(QLatin1Char('.'));
        amount.replace(QLatin1Char(','), QLatin1Char('.'));
        bool ok = false;
        const double value = amount.toDouble(&ok);
        if (!ok)
            return std::nullopt;
        return qRound64(value * 100);
    }
    return std::nullopt;
}

} // namespace balcor::test
