#pragma once

#include <QByteArray>
#include <QByteArrayView>
#include <QImage>
#include <QString>
#include <QStringList>

#include <vector>

namespace balcor::escpos {

/// Characters printed side by side in one style. Coordinates are printer dots (203 dpi) from the
/// top left corner of the printable area.
struct TextRun
{
    int x = 0;
    int y = 0; ///< top of the character cells
    int charWidth = 12;
    int charHeight = 24;
    bool bold = false;
    bool fontB = false; ///< the small 9×17 font instead of the 12×24 one
    QString text; ///< the bytes read as ISO 8859-1

    int right() const { return x + charWidth * static_cast<int>(text.size()); }
};

/// A QR symbol as the printer draws it: `modules` × `modules` squares of `moduleSize` dots.
struct QrSymbol
{
    int x = 0;
    int y = 0;
    int moduleSize = 3;
    int modules = 0;
    char level = 'L'; ///< error correction: L, M, Q or H
    QByteArray payload; ///< the stored data, as sent
    QByteArray dark; ///< modules × modules bytes, row by row, 1 for a dark module

    int size() const { return modules * moduleSize; }
};

/// Where the paper was cut.
struct CutMark
{
    int y = 0;
    bool partial = false;
};

/// What an ESC/POS stream puts on the paper of an 80 mm printer: 576 printable dots across
/// (72 mm at 203 dpi), the 12×24 font giving 48 characters a line, lines 30 dots apart.
struct Page
{
    static constexpr int kWidthDots = 576;
    static constexpr int kDotsPerInch = 203;
    static constexpr int kDefaultLineSpacing = 30;

    int width = kWidthDots;
    int height = 0;
    std::vector<TextRun> runs;
    std::vector<QrSymbol> qrCodes;
    std::vector<CutMark> cuts;
    /// What the stream held that the preview does not show: unsupported commands (which a real
    /// printer may take differently), truncated commands, text never ended by a line feed.
    QStringList notes;

    /// The printed text line by line, each character in its column of 12 dots; for tests and
    /// for reading a capture without looking at the picture.
    QStringList textLines() const;
};

/// Interprets an ESC/POS stream the way a receipt printer lays it out: ESC @, ESC a (taking
/// effect at the start of a line), ESC E, ESC !, GS !, ESC $ and ESC \ positions, LF, ESC d,
/// ESC J, ESC 2/3 line spacing, automatic wrapping at the right edge, GS ( k QR codes
/// (model, module size, error correction, store, print), GS V cuts; ISO 8859-1 text. Other
/// well-known commands are skipped by their length and listed in `notes`.
Page layOut(QByteArrayView escPos);

/// Paints a laid-out page: black dots on white, one pixel a dot, 203 dpi in the image's
/// metadata, a dashed line where the paper was cut. Needs a QGuiApplication (fonts); the
/// offscreen platform is enough.
QImage paint(const Page &page);

/// layOut and paint in one step.
QImage render(QByteArrayView escPos);

} // namespace balcor::escpos
