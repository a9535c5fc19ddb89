/*
 * Recognises a page by its header and decodes it row by row into a 1-bit QImage for Qt. The
 * recognition paths only peek at the device, so read() can still start the decoder at the header.
 * ImagePlugin answers by format name or by that peek, then makes the handler. A damaged page is
 * accepted once it has an intact row; refusals log a warning and leave the caller's image
 * untouched.
 */
#include "vork_image_plugin.h"

#include <QImage>
#include <QIODevice>
#include <QSize>
#include <QVariant>
#include <QtGlobal>

#include <cstring>
#include <string>

#include "../common/damage.h"
#include "vork/vork.h"

namespace vork {
namespace {

// The header at the device's position, left unread for the decoder.
bool peekHeader(QIODevice* device, HeaderInfo* header) {
    // A null device or one with fewer than kHeaderSize bytes to peek counts as no match.
    if (!device) return false;
    char head[kHeaderSize];
    if (device->peek(head, qint64(kHeaderSize)) != qint64(kHeaderSize)) return false;
    return probeBuffer(reinterpret_cast<const uint8_t*>(head), kHeaderSize, header).ok() && header->isVork;
}

// The decoder's pull callback: userData is the QIODevice given to openReader(). Short counts pass
// through unchanged, and a read error becomes -1.
int64_t readDevice(void* userData, uint8_t* buffer, std::size_t count) {
    auto* device = static_cast<QIODevice*>(userData);
    const qint64 got = device->read(reinterpret_cast<char*>(buffer), qint64(count));
    return got < 0 ? -1 : int64_t(got);
}

bool refuse(const std::string& verdict, const std::string& message) {
    qWarning("vork image plugin: %s (%s)", message.c_str(), verdict.c_str());
    return false;
}

}  // namespace

bool ImageHandler::canRead(QIODevice* device) {
    HeaderInfo header;
    return peekHeader(device, &header);
}

// Qt's handler query; the format is set only after the header has matched.
bool ImageHandler::canRead() const {
    if (!canRead(device())) return false;
    setFormat("vork");
    return true;
}

bool ImageHandler::supportsOption(ImageOption option) const {
    return option == Size || option == ImageFormat;
}

// Answers from the header without decoding. It peeks at the current position, so it describes the
// page only until read() moves the device on.
QVariant ImageHandler::option(ImageOption option) const {
    HeaderInfo header;
    if (!supportsOption(option) || !peekHeader(device(), &header)) return QVariant();
    if (option == Size) return QSize(int(header.width), int(header.height));
    return int(QImage::Format_Mono);
}

bool ImageHandler::read(QImage* image) {
    DecodeOptions options;
    options.values = PixelValues::blackIsOne;
    options.applyOrientation = true;
    Decoder decoder;
    Status status = decoder.openReader(readDevice, device(), options);
    const HeaderInfo& header = decoder.header();
    if (!status.ok()) return refuse(verdictName(decoder.result().verdict), status.message);

    // The page at 1 bit per pixel, within the library's bound for a whole page.
    const uint64_t bytes = uint64_t((header.width + 31) / 32 * 4) * header.height;
    // QImage pads each row to 32 bits: a width of 33 gives (33 + 31) / 32 * 4 = 8 bytes, so 100
    // rows need 800. The check comes before any page memory is requested.
    if (bytes > kDefaultMaxMemory) {
        return refuse(verdictName(Verdict::overMemoryLimit),
                      std::to_string(header.width) + " x " + std::to_string(header.height) + " needs " +
                          std::to_string(bytes) + " bytes, more than the plugin's bound");
    }
    QImage page;
#if QT_VERSION >= QT_VERSION_CHECK(6, 0, 0)
    // Qt 6 bounds what a reader may allocate (QImageReader::setAllocationLimit).
    if (!allocateImage(QSize(int(header.width), int(header.height)), QImage::Format_Mono, &page)) {
        return refuse(verdictName(Verdict::overMemoryLimit),
                      std::to_string(bytes) + " bytes for the page: over QImageReader's allocation limit");
    }
#else
    page = QImage(int(header.width), int(header.height), QImage::Format_Mono);
#endif
    if (page.isNull()) return refuse(verdictName(Verdict::noMemory), "no memory for the page");
    page.setColorTable({qRgb(255, 255, 255), qRgb(0, 0, 0)});  // the decoder's 1 is black
    // A new QImage holds uninitialised pixels. Index 0 is white, so rows the decoder never
    // delivers, and padding after rowBytes(), have a defined value.
    page.fill(0);

    // row.y places each row, since a bottom-up file need not deliver the top display row first.
    Row row;
    while (decoder.nextRow(&row)) std::memcpy(page.scanLine(int(row.y)), row.pixels, decoder.rowBytes());
    // nextRow() returns false both at the end and on failure; only the verdict tells them apart.
    status = decoder.status();
    const DecodeResult& result = decoder.result();
    if (result.verdict != Verdict::complete) {
        if (!hasRecoveredRows(result.verdict) || result.rowsIntact == 0) {
            return refuse(verdictName(result.verdict), damageText(status, result) + ", no row to show");
        }
        // Only rows decoded wholly from the file's data are shown; the page started white.
        const RowBand white = unrecoveredRows(result, result.rowsDecoded, options.applyOrientation);
        // Delivered rows may still not be intact, so this overwrites what the loop copied. With
        // top 60 and count 40, rows 60 to 99 are cleared.
        for (uint32_t y = white.top; y < white.top + white.count; ++y) {
            std::memset(page.scanLine(int(y)), 0, std::size_t(page.bytesPerLine()));
        }
        const std::string damage = damageText(status, result);
        page.setText(QStringLiteral("vork::rows-intact"), QString::number(result.rowsIntact));
        page.setText(QStringLiteral("vork::message"), QString::fromStdString(damage));
        qWarning("vork image plugin: %s (%s; %u of %u rows intact, the rest white)", damage.c_str(),
                 verdictName(result.verdict), result.rowsIntact, header.height);
    }
    page.setText(QStringLiteral("vork::verdict"), QString::fromLatin1(verdictName(result.verdict)));
    *image = page;
    return true;
}

// The name alone is enough for "vork", even without a device. Only an empty format leads to
// peeking, which needs an open, readable device.
QImageIOPlugin::Capabilities ImagePlugin::capabilities(QIODevice* device, const QByteArray& format) const {
    if (format == "vork") return CanRead;
    if (!format.isEmpty() || !device || !device->isOpen() || !device->isReadable()) return {};
    return ImageHandler::canRead(device) ? CanRead : Capabilities();
}

// The caller owns the returned handler, which does not own the device.
QImageIOHandler* ImagePlugin::create(QIODevice* device, const QByteArray& format) const {
    auto* handler = new ImageHandler;
    handler->setDevice(device);
    handler->setFormat(format.isEmpty() ? QByteArray("vork") : format);
    return handler;
}

}  // namespace vork
