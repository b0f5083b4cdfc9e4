#include "escpos_render.h"

#include <QFont>
#include <QFontMetrics>
#include <QPainter>

#include <qrencode.h>

#include <algorithm>
#include <map>
#include <memory>
#include <optional>

namespace balcor::escpos {

namespace {

constexpr unsigned char LF = 0x0A;
constexpr unsigned char HT = 0x09;
constexpr unsigned char CR = 0x0D;
constexpr unsigned char DLE = 0x10;
constexpr unsigned char ESC = 0x1B;
constexpr unsigned char FS = 0x1C;
constexpr unsigned char GS = 0x1D;

// A stream that feeds paper without end (a loop in whatever produced it) must not turn into an
// image of gigabytes: about six metres of receipt is more than any real job.
constexpr int kMaxHeight = 50000;
constexpr int kTabColumns = 8;

enum class Align { Left, Center, Right };

QString hex(unsigned char byte)
{
    return QStringLiteral("%1").arg(byte, 2, 16, QLatin1Char('0')).toUpper();
}

class Interpreter
{
public:
    explicit Interpreter(QByteArrayView in)
        : m_in(in)
    { }

    Page run()
    {
        while (m_pos < m_in.size() && !m_stopped)
            step();
        if (m_ignoredControls > 0)
            note(QStringLiteral("%1 control byte(s) without a meaning ignored, the first at "
                                "offset %2")
                         .arg(m_ignoredControls)
                         .arg(m_firstIgnoredControl));
        if (!m_line.empty()) {
            qsizetype count = 0;
            for (const TextRun &run : m_line)
                count += run.text.size();
            note(QStringLiteral("%1 character(s) at the end were never printed: no line feed "
                                "followed them")
                         .arg(count));
        }
        m_page.height = std::min(m_y, kMaxHeight);
        return std::move(m_page);
    }

private:
    void note(const QString &text) { m_page.notes.append(text); }

    void noteAt(qsizetype offset, const QString &text)
    {
        note(QStringLiteral("offset %1: %2").arg(offset).arg(text));
    }

    /// True when `count` more bytes are there; otherwise the rest of the stream is a cut-off
    /// command and interpretation stops.
    bool need(qsizetype count, qsizetype commandStart)
    {
        if (m_in.size() - m_pos >= count)
            return true;
        noteAt(commandStart, QStringLiteral("command cut off by the end of the data"));
        m_stopped = true;
        return false;
    }

    unsigned char next() { return static_cast<unsigned char>(m_in[m_pos++]); }

    /// Skips `count` parameter bytes; false at the end of the data.
    bool skip(qsizetype count, qsizetype commandStart)
    {
        if (!need(count, commandStart))
            return false;
        m_pos += count;
        return true;
    }

    int charWidth() const { return (m_fontB ? 9 : 12) * m_widthMul; }
    int charHeight() const { return (m_fontB ? 17 : 24) * m_heightMul; }

    void step()
    {
        const qsizetype start = m_pos;
        const unsigned char byte = next();
        switch (byte) {
        case LF:
            printLine(m_lineSpacing);
            return;
        case CR:
            // Receipt printers ship with CR ignored (no automatic line feed); LF ends the line.
            return;
        case HT: {
            const int tab = kTabColumns * charWidth();
            const int x = (m_x / tab + 1) * tab;
            if (x < m_page.width)
                m_x = x;
            return;
        }
        case ESC:
            escape(start);
            return;
        case GS:
            group(start);
            return;
        case FS:
            fs(start);
            return;
        case DLE:
            dle(start);
            return;
        default:
            break;
        }
        // Below 0x20, DEL and the C1 range of ISO 8859-1 are no characters of the table.
        if (byte < 0x20 || (byte >= 0x7F && byte < 0xA0)) {
            if (m_ignoredControls++ == 0)
                m_firstIgnoredControl = start;
            return;
        }
        putChar(QChar(static_cast<char16_t>(byte)));
    }

    void putChar(QChar c)
    {
        const int width = charWidth();
        if (m_x + width > m_page.width)
            printLine(m_lineSpacing); // the printer wraps a full line by itself
        if (!m_lineAlign)
            m_lineAlign = m_align; // ESC a only counts at the start of a line
        if (!m_line.empty()) {
            TextRun &last = m_line.back();
            if (last.right() == m_x && last.charWidth == width && last.charHeight == charHeight()
                && last.bold == m_bold && last.fontB == m_fontB) {
                last.text.append(c);
                m_x += width;
                return;
            }
        }
        m_line.push_back(TextRun {m_x, 0, width, charHeight(), m_bold, m_fontB, QString(c)});
        m_x += width;
    }

    /// Prints the line buffer and feeds `feed` dots (at least the height of what was printed).
    void printLine(int feed)
    {
        if (m_line.empty()) {
            advance(feed);
        } else {
            int height = 0;
            int extent = 0;
            for (const TextRun &run : m_line) {
                height = std::max(height, run.charHeight);
                extent = std::max(extent, run.right());
            }
            int shift = 0;
            if (m_lineAlign == Align::Center)
                shift = std::max(0, (m_page.width - extent) / 2);
            else if (m_lineAlign == Align::Right)
                shift = std::max(0, m_page.width - extent);
            for (TextRun &run : m_line) {
                run.x += shift;
                run.y = m_y + height - run.charHeight; // characters share their baseline
                m_page.runs.push_back(std::move(run));
            }
            m_line.clear();
            advance(std::max(feed, height));
        }
        m_x = 0;
        m_lineAlign.reset();
    }

    void advance(int dots)
    {
        m_y += dots;
        if (m_y > kMaxHeight && !m_stopped) {
            note(QStringLiteral("the paper ran longer than %1 dots; the rest is not shown")
                         .arg(kMaxHeight));
            m_stopped = true;
        }
    }

    void reset()
    {
        if (!m_line.empty())
            note(QStringLiteral("ESC @ discarded text that no line feed had printed"));
        m_line.clear();
        m_lineAlign.reset();
        m_x = 0;
        m_align = Align::Left;
        m_bold = false;
        m_fontB = false;
        m_widthMul = 1;
        m_heightMul = 1;
        m_lineSpacing = Page::kDefaultLineSpacing;
        m_qrModule = 3;
        m_qrLevel = 'L';
    }

    void escape(qsizetype start)
    {
        if (!need(1, start))
            return;
        const unsigned char command = next();
        switch (command) {
        case '@':
            reset();
            return;
        case 'a':
            if (need(1, start)) {
                switch (next()) {
                case 0:
                case '0':
                    m_align = Align::Left;
                    break;
                case 1:
                case '1':
                    m_align = Align::Center;
                    break;
                case 2:
                case '2':
                    m_align = Align::Right;
                    break;
                default:
                    noteAt(start, QStringLiteral("ESC a with an unknown alignment ignored"));
                }
            }
            return;
        case 'E':
            if (need(1, start))
                m_bold = (next() & 1) != 0;
            return;
        case '!':
            if (need(1, start)) {
                const unsigned char mode = next();
                m_fontB = (mode & 0x01) != 0;
                m_bold = (mode & 0x08) != 0;
                m_heightMul = (mode & 0x10) ? 2 : 1;
                m_widthMul = (mode & 0x20) ? 2 : 1;
            }
            return;
        case '$':
            if (need(2, start)) {
                const int lo = next();
                const int position = lo + 256 * next();
                // A position beyond the printable width is ignored, as the printer does.
                if (position < m_page.width)
                    m_x = position;
            }
            return;
        case '\\':
            if (need(2, start)) {
                const int lo = next();
                const auto offset = static_cast<std::int16_t>(lo + 256 * next());
                const int position = m_x + offset;
                if (position >= 0 && position < m_page.width)
                    m_x = position;
            }
            return;
        case 'd':
            if (need(1, start)) {
                const int lines = next();
                printLine(lines * m_lineSpacing);
            }
            return;
        case 'J':
            if (need(1, start))
                printLine(next());
            return;
        case '2':
            m_lineSpacing = Page::kDefaultLineSpacing;
            return;
        case '3':
            if (need(1, start))
                m_lineSpacing = next();
            return;
        case 'i':
        case 'm':
            cut(command == 'm');
            return;
        case 'M':
            if (need(1, start)) {
                const unsigned char font = next();
                m_fontB = font == 1 || font == '1';
            }
            return;
        case 't':
        case 'R':
            // The preview reads every byte as ISO 8859-1, the table the receipt relies on.
            if (skip(1, start))
                noteAt(start,
                       QStringLiteral("ESC %1 (character table) ignored: text read as ISO "
                                      "8859-1")
                               .arg(QLatin1Char(command)));
            return;
        case '-':
        case 'G':
        case ' ':
        case '{':
        case 'V':
            if (skip(1, start))
                noteAt(start, QStringLiteral("ESC %1 not shown").arg(QLatin1Char(command)));
            return;
        // Settings with nothing to show on paper: unidirectional printing, colour, user-defined
        // characters, peripheral device.
        case 'U':
        case 'r':
        case '%':
        case '=':
            skip(1, start);
            return;
        case 'c':
            skip(2, start);
            return;
        case 'p':
            skip(3, start); // cash drawer pulse
            return;
        case '*':
            if (need(3, start)) {
                const int mode = next();
                const int lo = next();
                const qsizetype columns = lo + 256 * next();
                if (skip(columns * (mode == 32 || mode == 33 ? 3 : 1), start))
                    noteAt(start, QStringLiteral("bit image not shown"));
            }
            return;
        default:
            noteAt(start, QStringLiteral("unknown command ESC %1").arg(hex(command)));
        }
    }

    void group(qsizetype start)
    {
        if (!need(1, start))
            return;
        const unsigned char command = next();
        switch (command) {
        case '(': {
            if (!need(3, start))
                return;
            const unsigned char function = next();
            const int lo = next();
            const qsizetype length = lo + 256 * next();
            if (!need(length, start))
                return;
            const QByteArrayView parameters = m_in.sliced(m_pos, length);
            m_pos += length;
            if (function == 'k' && length >= 2 && static_cast<unsigned char>(parameters[0]) == 49)
                qrFunction(start, static_cast<unsigned char>(parameters[1]), parameters.sliced(2));
            else
                noteAt(start, QStringLiteral("GS ( %1 not shown").arg(QLatin1Char(function)));
            return;
        }
        case 'V': {
            if (!need(1, start))
                return;
            const unsigned char mode = next();
            const bool partial
                    = mode == 1 || mode == '1' || mode == 66 || mode == 98 || mode == 104;
            if (mode == 65 || mode == 66 || mode == 97 || mode == 98 || mode == 103
                || mode == 104) {
                if (!need(1, start))
                    return;
                const int feed = next();
                if (mode == 65 || mode == 66)
                    printLine(feed);
            }
            cut(partial);
            return;
        }
        case '!':
            if (need(1, start)) {
                const unsigned char size = next();
                m_widthMul = ((size >> 4) & 0x07) + 1;
                m_heightMul = (size & 0x07) + 1;
            }
            return;
        case 'B':
        case 'H':
        case 'f':
        case 'h':
        case 'w':
        case 'b':
        case 'a':
        case 'I':
        case 'r':
            if (skip(1, start) && command == 'B')
                noteAt(start, QStringLiteral("reverse printing not shown"));
            return;
        case 'L':
        case 'W':
        case 'P':
            skip(2, start);
            return;
        case 'k':
            barcode(start);
            return;
        case 'v':
            if (need(6, start)) {
                m_pos += 2; // '0' and the scaling mode
                const int xLo = next();
                const qsizetype widthBytes = xLo + 256 * next();
                const int yLo = next();
                const qsizetype height = yLo + 256 * next();
                if (skip(widthBytes * height, start))
                    noteAt(start, QStringLiteral("raster image not shown"));
            }
            return;
        default:
            noteAt(start, QStringLiteral("unknown command GS %1").arg(hex(command)));
        }
    }

    void barcode(qsizetype start)
    {
        if (!need(1, start))
            return;
        const unsigned char system = next();
        if (system <= 6) {
            // The old form ends its data with a NUL.
            while (m_pos < m_in.size() && m_in[m_pos] != '\0')
                ++m_pos;
            if (!need(1, start))
                return;
            ++m_pos;
        } else {
            if (!need(1, start))
                return;
            if (!skip(next(), start))
                return;
        }
        noteAt(start, QStringLiteral("barcode not shown"));
    }

    void fs(qsizetype start)
    {
        if (!need(1, start))
            return;
        const unsigned char command = next();
        switch (command) {
        case '.': // Kanji mode off: the single-byte table is all a receipt uses
        case '&':
            return;
        case 'C':
        case 'W':
        case '-':
        case '!':
            skip(1, start);
            return;
        case 'S':
            skip(2, start);
            return;
        default:
            noteAt(start, QStringLiteral("unknown command FS %1").arg(hex(command)));
        }
    }

    void dle(qsizetype start)
    {
        if (!need(1, start))
            return;
        const unsigned char command = next();
        if (command == 0x04 || command == 0x05)
            skip(1, start); // status requests: nothing on paper
        else if (command == 0x14)
            skip(3, start);
        else
            noteAt(start, QStringLiteral("unknown command DLE %1").arg(hex(command)));
    }

    void qrFunction(qsizetype start, unsigned char function, QByteArrayView parameters)
    {
        switch (function) {
        case 65: // model
            if (!parameters.isEmpty() && static_cast<unsigned char>(parameters[0]) != 50)
                noteAt(start, QStringLiteral("QR model other than 2 drawn as model 2"));
            return;
        case 67: // module size
            if (!parameters.isEmpty()) {
                const int size = static_cast<unsigned char>(parameters[0]);
                if (size >= 1 && size <= 16)
                    m_qrModule = size;
            }
            return;
        case 69: // error correction level
            if (!parameters.isEmpty()) {
                const int level = static_cast<unsigned char>(parameters[0]);
                if (level >= 48 && level <= 51)
                    m_qrLevel = "LMQH"[level - 48];
            }
            return;
        case 80: // store the data; the first parameter byte is always 48
            m_qrData = parameters.isEmpty() ? QByteArray() : parameters.sliced(1).toByteArray();
            return;
        case 81:
            printQr(start);
            return;
        case 82: // size information goes back to the host, nothing is printed
            return;
        default:
            noteAt(start, QStringLiteral("QR function %1 not shown").arg(function));
        }
    }

    void printQr(qsizetype start)
    {
        if (m_qrData.isEmpty()) {
            noteAt(start, QStringLiteral("QR print without stored data: nothing printed"));
            return;
        }
        static constexpr QRecLevel kLevels[]
                = {QR_ECLEVEL_L, QR_ECLEVEL_M, QR_ECLEVEL_Q, QR_ECLEVEL_H};
        const QRecLevel level = kLevels[QByteArrayView("LMQH").indexOf(m_qrLevel)];
        const std::unique_ptr<QRcode, decltype(&QRcode_free)> code(
                QRcode_encodeData(static_cast<int>(m_qrData.size()),
                                  reinterpret_cast<const unsigned char *>(m_qrData.constData()), 0,
                                  level),
                &QRcode_free);
        if (!code) {
            noteAt(start, QStringLiteral("QR data does not fit a symbol: nothing printed"));
            return;
        }
        if (!m_line.empty())
            printLine(m_lineSpacing);
        QrSymbol symbol;
        symbol.moduleSize = m_qrModule;
        symbol.modules = code->width;
        symbol.level = m_qrLevel;
        symbol.payload = m_qrData;
        symbol.dark.resize(static_cast<qsizetype>(code->width) * code->width);
        for (qsizetype i = 0; i < symbol.dark.size(); ++i)
            symbol.dark[i] = static_cast<char>(code->data[i] & 1);
        if (m_align == Align::Center)
            symbol.x = std::max(0, (m_page.width - symbol.size()) / 2);
        else if (m_align == Align::Right)
            symbol.x = std::max(0, m_page.width - symbol.size());
        symbol.y = m_y;
        advance(symbol.size());
        m_page.qrCodes.push_back(std::move(symbol));
        m_x = 0;
    }

    void cut(bool partial)
    {
        if (!m_line.empty())
            printLine(m_lineSpacing);
        m_page.cuts.push_back(CutMark {m_y, partial});
    }

    QByteArrayView m_in;
    qsizetype m_pos = 0;
    bool m_stopped = false;
    Page m_page;
    int m_ignoredControls = 0;
    qsizetype m_firstIgnoredControl = 0;

    Align m_align = Align::Left;
    bool m_bold = false;
    bool m_fontB = false;
    int m_widthMul = 1;
    int m_heightMul = 1;
    int m_lineSpacing = Page::kDefaultLineSpacing;
    int m_qrModule = 3;
    char m_qrLevel = 'L';
    QByteArray m_qrData;

    int m_x = 0;
    int m_y = 0;
    std::vector<TextRun> m_line;
    std::optional<Align> m_lineAlign;
};

QFont fontFor(const TextRun &run)
{
    QFont font(QStringLiteral("DejaVu Sans Mono"));
    font.setStyleHint(QFont::Monospace);
    // Sized so that a glyph's advance matches the printer's cell (12 or 9 dots); no smoothing,
    // since a thermal head prints whole dots.
    font.setPixelSize(run.fontB ? 15 : 20);
    font.setBold(run.bold);
    font.setStyleStrategy(QFont::NoAntialias);
    return font;
}

} // namespace

QStringList Page::textLines() const
{
    constexpr int kColumn = 12;
    std::map<int, QString> lines; // by the bottom of the line, so mixed heights share a line
    for (const TextRun &run : runs) {
        QString &line = lines[run.y + run.charHeight];
        for (qsizetype i = 0; i < run.text.size(); ++i) {
            const auto column = static_cast<qsizetype>(
                    (run.x + i * run.charWidth + run.charWidth / 2) / kColumn);
            if (line.size() <= column)
                line.resize(column + 1, QLatin1Char(' '));
            line[column] = run.text[i];
        }
    }
    QStringList result;
    for (const auto &[bottom, text] : lines)
        result.append(text);
    return result;
}

Page layOut(QByteArrayView escPos)
{
    return Interpreter(escPos).run();
}

QImage paint(const Page &page)
{
    QImage image(page.width, std::max(page.height, 1), QImage::Format_Grayscale8);
    image.fill(Qt::white);
    const int dotsPerMeter = qRound(Page::kDotsPerInch / 0.0254);
    image.setDotsPerMeterX(dotsPerMeter);
    image.setDotsPerMeterY(dotsPerMeter);

    QPainter painter(&image);
    painter.setRenderHint(QPainter::Antialiasing, false);
    painter.setRenderHint(QPainter::TextAntialiasing, false);
    painter.setPen(Qt::black);
    for (const TextRun &run : page.runs) {
        const QFont font = fontFor(run);
        const QFontMetrics metrics(font);
        const int baseWidth = run.charWidth / (run.fontB ? 9 : 12);
        const int scaleX = std::max(1, baseWidth);
        const int scaleY = std::max(1, run.charHeight / (run.fontB ? 17 : 24));
        const int cellWidth = run.charWidth / scaleX;
        const int cellHeight = run.charHeight / scaleY;
        const int baseline = (cellHeight - metrics.height()) / 2 + metrics.ascent();
        painter.setFont(font);
        for (qsizetype i = 0; i < run.text.size(); ++i) {
            const QChar c = run.text[i];
            if (c == QLatin1Char(' '))
                continue;
            painter.save();
            painter.translate(run.x + static_cast<int>(i) * run.charWidth, run.y);
            painter.scale(scaleX, scaleY);
            const int glyphX = (cellWidth - metrics.horizontalAdvance(c)) / 2;
            painter.drawText(glyphX, baseline, QString(c));
            painter.restore();
        }
    }
    for (const QrSymbol &qr : page.qrCodes) {
        for (int row = 0; row < qr.modules; ++row)
            for (int column = 0; column < qr.modules; ++column)
                if (qr.dark[row * qr.modules + column])
                    painter.fillRect(qr.x + column * qr.moduleSize, qr.y + row * qr.moduleSize,
                                     qr.moduleSize, qr.moduleSize, Qt::black);
    }
    // A cut is a dashed line across the roll; a partial cut leaves its middle uncut.
    constexpr int kDash = 8;
    constexpr int kGap = 6;
    constexpr int kTab = 48;
    for (const CutMark &cut : page.cuts) {
        const int y = std::min(cut.y, image.height() - 2);
        for (int x = 0; x < page.width; x += kDash + kGap) {
            if (cut.partial && x + kDash > (page.width - kTab) / 2 && x < (page.width + kTab) / 2)
                continue;
            painter.fillRect(x, std::max(0, y), kDash, 2, Qt::black);
        }
    }
    painter.end();
    return image;
}

QImage render(QByteArrayView escPos)
{
    return paint(layOut(escPos));
}

} // namespace balcor::escpos
