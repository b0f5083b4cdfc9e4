#pragma once

#include <QByteArray>
#include <QString>

#include <stdexcept>
#include <string>
#include <vector>

namespace balcor {

/// Why a receipt could not be laid out. The print flow shows the message after its own prefix.
class ReceiptError : public std::runtime_error
{
public:
    enum class Reason {
        NotANumber, ///< a money or quantity text that does not parse as a decimal number
        NoPayments, ///< a payments block without any payment
        Unencodable, ///< a character the printer's single-byte table cannot hold
        ColumnWidth, ///< a cell width outside 1..12
        TotalWidth, ///< cell widths that do not fill the row
        QrPayloadTooLong, ///< more data than the QR store command can carry
        NotADanfe, ///< an NFC-e that lacks what its DANFE must show
    };

    ReceiptError(Reason reason, const QString &message);

    Reason reason() const { return m_reason; }
    QString message() const { return QString::fromUtf8(what()); }

private:
    Reason m_reason;
};

/// Paper width classes the receipt knows the geometry of.
enum class PaperSize { Mm80 };

enum class Align { Left, Center, Right };

struct TextStyle
{
    Align align = Align::Left;
    bool bold = false;
};

/// One cell of a row: a width in twelfths of the printable width, a style and its text.
struct RowCell
{
    int width = 1;
    TextStyle style;
    QString text;
};

/// Builds the ESC/POS byte stream of a receipt in memory. It remembers the alignment and bold
/// setting it last sent, so that a style is only sent again when it changes.
class EscPosWriter final
{
public:
    /// Most data bytes the QR store function (GS ( k, function 80) accepts: its two-byte length
    /// counts the data plus three, and ESC/POS defines it for 4..7092.
    static constexpr qsizetype kMaxQrPayload = 7089;

    explicit EscPosWriter(PaperSize paper = PaperSize::Mm80);

    /// Cancels Kanji mode and sets the alignment directly; the remembered style is left alone,
    /// so the next style step still compares against what the writer itself last sent.
    void rawAlign(Align align);
    /// A whole line at print position 0. Longer lines are wrapped by the printer.
    void text(const QString &line, TextStyle style);
    /// Cells side by side; a text longer than its cell continues on further lines in its own
    /// column. Throws ReceiptError for widths outside 1..12 or not adding up to 12.
    void row(const std::vector<RowCell> &cells);
    /// A whole line in double width and height (GS !), the size set back to normal after it.
    void largeText(const QString &line, TextStyle style);
    /// A line of dashes across the paper in the default style.
    void rule();
    /// A centred QR symbol (module 4, correction level L) of the payload's ISO 8859-1 bytes.
    void qrCode(const QString &payload);
    /// Feeds the paper past the cutter and cuts it.
    void cut();
    /// Initialises the printer; the remembered style returns to left, not bold.
    void reset();

    /// Makes room for a receipt of about `bytes` bytes, so that a long one is not regrown.
    void reserve(qsizetype bytes);

    const QByteArray &bytes() const { return m_out; }

    /// Characters a cell from grid line `start` to grid line `end` holds.
    int cellCapacity(int start, int end) const;
    /// x of grid line k (0..12) in dots.
    double gridLine(int k) const;

    /// ISO 8859-1 bytes of a text. For printed text (`printable`), typographic characters that
    /// receipts commonly carry are first replaced by their plain forms and control characters
    /// (C0, DEL, C1) by a space, so that no text can act as a printer command. Throws
    /// ReceiptError for anything else outside ISO 8859-1.
    static QByteArray encode(const QString &text, bool printable);

private:
    /// encode() into a buffer the caller keeps, for a writer that encodes many cells.
    static void encodeInto(std::string &out, QStringView text, bool printable);
    std::string &scratch(std::size_t i);
    void styleStep(TextStyle style);
    void printPosition(int dots);

    double m_widthDots;
    double m_charWidth;
    int m_charsPerLine;
    Align m_align = Align::Left;
    bool m_bold = false;
    QByteArray m_out;
    std::vector<std::string> m_scratch; // encoded cells of the row being written
    std::vector<std::size_t> m_offsets; // bytes of each cell already printed
};

} // namespace balcor
