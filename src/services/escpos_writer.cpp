#include "services/escpos_writer.h"

#include <algorithm>
#include <cmath>

namespace balcor {

namespace {

constexpr char ESC = 0x1B;
constexpr char FS = 0x1C;
constexpr char GS = 0x1D;
constexpr char LF = 0x0A;

constexpr int kGridUnits = 12;
// The end of a cell keeps this gap to the next column, so that right-aligned values never touch
// the text after them.
constexpr double kCellGap = 5;

char alignDigit(Align align)
{
    switch (align) {
    case Align::Left:
        return '0';
    case Align::Center:
        return '1';
    case Align::Right:
        return '2';
    }
    return '0';
}

QString codePointText(char32_t codePoint)
{
    return QStringLiteral("U+%1")
            .arg(static_cast<uint>(codePoint), 4, 16, QLatin1Char('0'))
            .toUpper();
}

} // namespace

ReceiptError::ReceiptError(Reason reason, const QString &message)
    : std::runtime_error(message.toStdString())
    , m_reason(reason)
{ }

EscPosWriter::EscPosWriter(PaperSize paper)
{
    switch (paper) {
    case PaperSize::Mm80:
        m_widthDots = 558;
        m_charsPerLine = 48;
        break;
    }
    m_charWidth = m_widthDots / m_charsPerLine;
}

double EscPosWriter::gridLine(int k) const
{
    return k == 0 ? 0.0 : k * m_widthDots / kGridUnits - 1;
}

int EscPosWriter::cellCapacity(int start, int end) const
{
    return static_cast<int>(std::floor((gridLine(end) - kCellGap - gridLine(start)) / m_charWidth));
}

QByteArray EscPosWriter::encode(const QString &text, bool printable)
{
    std::string out;
    encodeInto(out, text, printable);
    return QByteArray(out.data(), qsizetype(out.size()));
}

void EscPosWriter::encodeInto(std::string &out, QStringView text, bool printable)
{
    out.clear();
    out.reserve(std::size_t(text.size()));
    for (qsizetype i = 0; i < text.size(); ++i) {
        char16_t c = text.at(i).unicode();
        if (printable) {
            switch (c) {
            case u'\u2019': // right single quotation mark
            case u'\u00B4': // acute accent
                c = u'\'';
                break;
            case u'\u00BB': // right-pointing double angle quotation mark
                c = u'"';
                break;
            case u'\u00A0': // no-break space, which the currency format puts after "R$"
                c = u' ';
                break;
            case u'\u2022': // bullet
                c = u'.';
                break;
            default:
                // Document text is outside input: a control character in it would reach the
                // printer as a command (ESC p opens the drawer, GS ( E rewrites the printer's
                // stored settings). Only the writer's own sequences may carry control bytes.
                if (c < 0x20 || (c >= 0x7F && c <= 0x9F))
                    c = u' ';
                break;
            }
        }
        if (c > 0xFF) {
            char32_t codePoint = c;
            if (QChar::isHighSurrogate(c) && i + 1 < text.size() && text.at(i + 1).isLowSurrogate())
                codePoint = QChar::surrogateToUcs4(c, text.at(i + 1).unicode());
            throw ReceiptError(ReceiptError::Reason::Unencodable,
                               QStringLiteral("Caractere fora da tabela ISO 8859-1: ")
                                       + codePointText(codePoint));
        }
        out.push_back(static_cast<char>(c));
    }
}

void EscPosWriter::styleStep(TextStyle style)
{
    if (style.align != m_align) {
        m_out.append(ESC).append('a').append(alignDigit(style.align));
        m_align = style.align;
    }
    if (style.bold != m_bold) {
        m_out.append(ESC).append('E').append(style.bold ? '\x01' : '\x00');
        m_bold = style.bold;
    }
    // Some printers start in a double-byte mode; cancelling it before every text keeps Latin-1
    // bytes single characters.
    m_out.append(FS).append('.');
}

void EscPosWriter::printPosition(int dots)
{
    m_out.append(ESC).append('$');
    m_out.append(static_cast<char>(dots & 0xFF)).append(static_cast<char>((dots >> 8) & 0xFF));
}

void EscPosWriter::rawAlign(Align align)
{
    m_out.append(FS).append('.');
    m_out.append(ESC).append('a').append(alignDigit(align));
}

void EscPosWriter::text(const QString &line, TextStyle style)
{
    std::string &encoded = scratch(0);
    encodeInto(encoded, line, true);
    printPosition(0);
    styleStep(style);
    m_out.append(encoded.data(), qsizetype(encoded.size()));
    m_out.append(LF);
}

void EscPosWriter::largeText(const QString &line, TextStyle style)
{
    static constexpr char kDouble[] = {'\x1D', '!', '\x11'};
    static constexpr char kNormal[] = {'\x1D', '!', '\x00'};
    m_out.append(kDouble, 3);
    text(line, style);
    m_out.append(kNormal, 3);
}

std::string &EscPosWriter::scratch(std::size_t i)
{
    if (m_scratch.size() <= i)
        m_scratch.resize(i + 1);
    return m_scratch[i];
}

void EscPosWriter::row(const std::vector<RowCell> &cells)
{
    int sum = 0;
    for (const RowCell &cell : cells) {
        if (cell.width < 1 || cell.width > kGridUnits)
            throw ReceiptError(ReceiptError::Reason::ColumnWidth,
                               QStringLiteral("Column width must be between 1..12"));
        sum += cell.width;
    }
    if (sum != kGridUnits)
        throw ReceiptError(ReceiptError::Reason::TotalWidth,
                           QStringLiteral("Total columns width must be equal to 12"));

    // Encode everything before writing, so that a failing cell leaves no half row behind. The
    // encoded cells live in buffers the writer keeps, so a receipt of many rows reuses them.
    scratch(cells.size() - 1);
    for (std::size_t i = 0; i < cells.size(); ++i)
        encodeInto(m_scratch[i], cells[i].text, true);
    m_offsets.assign(cells.size(), 0);

    bool more = true;
    while (more) {
        more = false;
        int start = 0;
        for (std::size_t i = 0; i < cells.size(); ++i) {
            const RowCell &cell = cells[i];
            const int end = start + cell.width;
            const int capacity = cellCapacity(start, end);
            const std::string &text = m_scratch[i];
            const std::size_t offset = m_offsets[i];
            const std::size_t now = std::min(text.size() - offset, std::size_t(capacity));
            m_offsets[i] = offset + now;
            if (m_offsets[i] < text.size())
                more = true;

            const double from = gridLine(start);
            const double to = gridLine(end) - kCellGap;
            const double printed = static_cast<double>(now) * m_charWidth;
            double x = from;
            if (cell.style.align == Align::Right)
                x = to - printed;
            else if (cell.style.align == Align::Center)
                x = from + (to - from) / 2 - printed / 2;
            // std::round takes halves away from zero, as the column positions of odd grid lines
            // (231.5, 324.5) need.
            x = std::clamp(std::round(x), 0.0, 65535.0);

            printPosition(static_cast<int>(x));
            styleStep(cell.style);
            m_out.append(text.data() + offset, qsizetype(now));
            start = end;
        }
        m_out.append(LF);
    }
}

void EscPosWriter::rule()
{
    text(QString(m_charsPerLine, QLatin1Char('-')), TextStyle {});
}

void EscPosWriter::qrCode(const QString &payload)
{
    // The consumer app verifies the signature against the exact text, so nothing is replaced.
    const QByteArray data = encode(payload, false);
    if (data.size() > kMaxQrPayload)
        throw ReceiptError(
                ReceiptError::Reason::QrPayloadTooLong,
                QStringLiteral("Conteúdo do QR Code longo demais: %1 bytes").arg(data.size()));
    styleStep(TextStyle {Align::Center, false});

    const auto function = [this](const QByteArray &parameters) {
        const qsizetype length = parameters.size();
        m_out.append(GS).append('(').append('k');
        m_out.append(static_cast<char>(length & 0xFF)).append(static_cast<char>(length >> 8));
        m_out.append(parameters);
    };
    function(QByteArray("\x31\x43\x04", 3)); // module size: 4 dots
    function(QByteArray("\x31\x45\x30", 3)); // error correction level L
    // Store the data. The length counts the data plus the three bytes cn fn m, in two bytes: a
    // CF-e payload is about 410 bytes, well past what a single length byte can say.
    QByteArray store("\x31\x50\x30", 3);
    store.append(data);
    function(store);
    function(QByteArray("\x31\x52\x30", 3)); // transmit the symbol size information
    function(QByteArray("\x31\x51\x30", 3)); // print the symbol
}

void EscPosWriter::cut()
{
    m_out.append(5, LF);
    m_out.append(GS).append('V').append('0');
}

void EscPosWriter::reserve(qsizetype bytes)
{
    m_out.reserve(bytes);
}

void EscPosWriter::reset()
{
    m_out.append(ESC).append('@');
    m_align = Align::Left;
    m_bold = false;
}

} // namespace balcor
