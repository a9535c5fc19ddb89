// The Qt image plugin for VORK: QImageReader, and with it the KDE applications
// (Qt 5) and any Qt 6 program, read VORK pages as QImage::Format_Mono.
#pragma once

#include <QImageIOHandler>
#include <QImageIOPlugin>

namespace vork {

// Reads one page from the device: the whole page at 1 bit per pixel (what a
// QImage of it holds anyway), through the library's streaming decoder.
//
// A damaged page whose first rows were decoded loads with them, the rest white,
// and says so in the image's text: vork::verdict ("truncated" or "invalid"),
// vork::rows-intact (rows decoded wholly from the file's data, counted as the
// file stores them) and vork::message; every page carries vork::verdict, a
// complete one "complete". A page with no row to show, a foreign file and a
// header needing more than the library's memory bound are refused (read()
// returns false, with a warning saying why).
class ImageHandler : public QImageIOHandler {
public:
    bool canRead() const override;
    bool read(QImage* image) override;
    QVariant option(ImageOption option) const override;
    bool supportsOption(ImageOption option) const override;

    // The first bytes of the device are a VORK header the library reads.
    static bool canRead(QIODevice* device);
};

class ImagePlugin : public QImageIOPlugin {
    Q_OBJECT
    Q_PLUGIN_METADATA(IID QImageIOHandlerFactoryInterface_iid FILE "vork.json")
public:
    Capabilities capabilities(QIODevice* device, const QByteArray& format) const override;
    QImageIOHandler* create(QIODevice* device, const QByteArray& format = QByteArray()) const override;
};

}  // namespace vork
