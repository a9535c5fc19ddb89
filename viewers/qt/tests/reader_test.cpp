// The Qt image plugin through QImageReader, as a Qt program uses it: the plugin is
// found through QT_PLUGIN_PATH, and pixels are compared with what `vork decode`
// writes. Run by CTest with the paths in the environment (viewers/qt/CMakeLists.txt).
#include <gtest/gtest.h>

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QGuiApplication>
#include <QImage>
#include <QImageReader>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QRegularExpression>
#include <QString>
#include <QStringList>

#include <vector>

namespace {

QString env(const char* name) { return QString::fromLocal8Bit(qgetenv(name)); }

QString workDir() {
    static const QString dir = [] {
        const QString path = env("VORK_TEST_DIR") + QStringLiteral("/qt%1-%2").arg(QT_VERSION_MAJOR).arg(
                                                        QCoreApplication::applicationPid());
        QDir(path).removeRecursively();
        QDir().mkpath(path);
        return path;
    }();
    return dir;
}

QString path(const QString& name) { return workDir() + QLatin1Char('/') + name; }

QByteArray readAll(const QString& file) {
    QFile f(file);
    EXPECT_TRUE(f.open(QIODevice::ReadOnly)) << file.toStdString();
    return f.readAll();
}

QString write(const QString& name, const QByteArray& content) {
    QFile f(path(name));
    EXPECT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(content);
    return path(name);
}

int runTool(const QStringList& arguments) {
    QProcess tool;
    tool.start(env("VORK_TOOL"), arguments);
    tool.waitForFinished(60000);
    return tool.exitCode();
}

// What `vork info --check` found in the file (its JSON "check": detail, rows_intact, ...).
QJsonObject check(const QString& vorkFile) {
    QProcess tool;
    tool.start(env("VORK_TOOL"), {QStringLiteral("info"), QStringLiteral("--check"), QStringLiteral("--json"), vorkFile});
    tool.waitForFinished(60000);
    const QJsonDocument report = QJsonDocument::fromJson(tool.readAllStandardOutput());
    return report.object().value(QStringLiteral("check")).toObject();
}

// A page as black bits, one bool a pixel, rows top to bottom.
struct Page {
    int width = 0;
    int height = 0;
    std::vector<bool> black;
};

// What `vork decode --partial` makes of the file: exit 0, 7 (truncated) or 4 (invalid).
Page reference(const QString& vorkFile) {
    const QString pbm = vorkFile + QStringLiteral(".pbm");
    QFile::remove(pbm);
    const int code = runTool({QStringLiteral("decode"), QStringLiteral("--partial"), vorkFile, pbm});
    EXPECT_TRUE(code == 0 || code == 7 || code == 4) << "vork decode exit " << code;
    const QByteArray data = readAll(pbm);
    // The magic, width and height, with comments (a partial page's note) between.
    static const QRegularExpression head(QStringLiteral("^P4(?:\\s|#[^\\n]*\\n)+(\\d+)(?:\\s|#[^\\n]*\\n)+(\\d+)\\s"));
    const QRegularExpressionMatch match = head.match(QString::fromLatin1(data));
    Page page;
    if (!match.hasMatch()) {
        ADD_FAILURE() << "no PBM from vork decode";
        return page;
    }
    page.width = match.captured(1).toInt();
    page.height = match.captured(2).toInt();
    const int stride = (page.width + 7) / 8;
    const auto* bits = reinterpret_cast<const uchar*>(data.constData()) + match.capturedEnd();
    page.black.resize(std::size_t(page.width) * page.height);
    for (int y = 0; y < page.height; ++y)
        for (int x = 0; x < page.width; ++x)
            page.black[std::size_t(y) * page.width + x] = (bits[y * stride + x / 8] >> (7 - x % 8)) & 1;
    return page;
}

Page pageOf(const QImage& image) {
    Page page{image.width(), image.height(), {}};
    page.black.resize(std::size_t(page.width) * page.height);
    for (int y = 0; y < page.height; ++y)
        for (int x = 0; x < page.width; ++x) page.black[std::size_t(y) * page.width + x] = qGray(image.pixel(x, y)) < 128;
    return page;
}

void expectSamePixels(const QImage& image, const Page& expected) {
    const Page got = pageOf(image);
    ASSERT_EQ(got.width, expected.width);
    ASSERT_EQ(got.height, expected.height);
    for (int y = 0; y < got.height; ++y) {
        for (int x = 0; x < got.width; ++x) {
            const std::size_t i = std::size_t(y) * got.width + x;
            ASSERT_EQ(got.black[i], expected.black[i]) << "pixel " << x << ", " << y;
        }
    }
}

// A page-like test image: a frame and rows of text-like strokes, odd sizes.
QString writePbm(const QString& name, int width, int height) {
    const int stride = (width + 7) / 8;
    QByteArray bits(stride * height, '\0');
    auto set = [&](int x, int y) { bits[y * stride + x / 8] = char(uchar(bits[y * stride + x / 8]) | (0x80 >> (x % 8))); };
    uint32_t seed = 14;
    for (int x = 0; x < width; ++x) set(x, 0), set(x, height - 1);
    for (int y = 2; y < height - 2; ++y) {
        if (y % 11 >= 7) continue;
        for (int x = 3; x < width - 3; ++x) {
            seed = seed * 1103515245u + 12345u;
            if ((seed >> 16) % 100 < 45) set(x, y);
        }
    }
    return write(name, QByteArray("P4\n") + QByteArray::number(width) + ' ' + QByteArray::number(height) + '\n' + bits);
}

QString encode(const QString& pbm, const QString& name, const QStringList& options) {
    EXPECT_EQ(runTool(QStringList{QStringLiteral("encode")} + options + QStringList{pbm, path(name)}), 0);
    return path(name);
}

QByteArray sample() { return readAll(env("VORK_SAMPLE")); }

TEST(QtPlugin, IsListedWithItsFormatAndMimeType) {
    EXPECT_TRUE(QImageReader::supportedImageFormats().contains("vork"));
    EXPECT_TRUE(QImageReader::supportedMimeTypes().contains("image/x-vork"));
}

TEST(QtPlugin, ExportsOnlyItsEntryPoints) {
    // Anything more (Qt's inline functions, template instances) is shared with
    // every other library in the viewer's process.
    QProcess nm;
    nm.start(QStringLiteral("nm"), {QStringLiteral("-D"), QStringLiteral("--defined-only"), env("VORK_QT_PLUGIN_FILE")});
    ASSERT_TRUE(nm.waitForFinished(30000));
    QStringList names;
    for (const QString& line : QString::fromLatin1(nm.readAllStandardOutput()).split(QLatin1Char('\n'))) {
        const QStringList fields = line.split(QLatin1Char(' '), Qt::SkipEmptyParts);
        if (!fields.isEmpty()) names << fields.last();
    }
    names.sort();
    const QStringList expected = QT_VERSION_MAJOR == 5
        ? QStringList{QStringLiteral("qt_plugin_instance"), QStringLiteral("qt_plugin_query_metadata")}
        : QStringList{QStringLiteral("qt_plugin_instance"), QStringLiteral("qt_plugin_query_metadata_v2")};
    EXPECT_EQ(names, expected);
}

TEST(QtPlugin, ReadsPagesAsMonoWithThePixelsOfVorkDecode) {
    const QString pbm = writePbm(QStringLiteral("page.pbm"), 613, 389);
    const QStringList files = {
        write(QStringLiteral("sample.vork"), sample()),
        encode(pbm, QStringLiteral("variant0.vork"), {QStringLiteral("--variant"), QStringLiteral("0")}),
        encode(pbm, QStringLiteral("bottom-up-black1.vork"),
               {QStringLiteral("--variant"), QStringLiteral("7"), QStringLiteral("--escape-width"), QStringLiteral("6"),
                QStringLiteral("--black-index"), QStringLiteral("1"), QStringLiteral("--bottom-up")}),
        // No name to go by: recognised by its content.
        write(QStringLiteral("no-extension"), sample()),
    };
    for (const QString& file : files) {
        SCOPED_TRACE(file.toStdString());
        const Page expected = reference(file);
        QImageReader reader(file);
        EXPECT_EQ(reader.format(), QByteArray("vork"));
        EXPECT_EQ(reader.size(), QSize(expected.width, expected.height));  // from the header, before reading
        EXPECT_EQ(reader.imageFormat(), QImage::Format_Mono);
        const QImage image = reader.read();
        ASSERT_FALSE(image.isNull()) << reader.errorString().toStdString();
        EXPECT_EQ(image.format(), QImage::Format_Mono);
        EXPECT_EQ(image.text(QStringLiteral("vork::verdict")), QStringLiteral("complete"));
        EXPECT_TRUE(image.text(QStringLiteral("vork::rows-intact")).isEmpty());
        expectSamePixels(image, expected);
    }
}

TEST(QtPlugin, DamagedPagesLoadTheirIntactRowsAndSaySo) {
    const QByteArray data = sample();
    struct Case {
        const char* name;
        QByteArray content;
        const char* verdict;
        int rowsIntact;  // as `vork info --check` counts them
    };
    // Stored bottom row first, cut: the rows recovered are the bottom of the page.
    const QByteArray bottomUp =
        readAll(encode(writePbm(QStringLiteral("damaged.pbm"), 613, 389), QStringLiteral("bottom-up-whole.vork"),
                       {QStringLiteral("--bottom-up")}))
            .left(1500);
    const int bottomUpIntact = check(write(QStringLiteral("cut.vork"), bottomUp)).value(QStringLiteral("rows_intact")).toInt();
    EXPECT_GT(bottomUpIntact, 0);
    const Case cases[] = {
        {"truncated.vork", data.left(3000), "truncated", 555},
        {"invalid.vork", data.left(3000) + QByteArray(4000, '\xff'), "invalid", 560},
        {"truncated-bottom-up.vork", bottomUp, "truncated", bottomUpIntact},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const QString file = write(QLatin1String(c.name), c.content);
        QImageReader reader(file);
        const QImage image = reader.read();
        ASSERT_FALSE(image.isNull());
        EXPECT_EQ(image.text(QStringLiteral("vork::verdict")), QLatin1String(c.verdict));
        EXPECT_EQ(image.text(QStringLiteral("vork::rows-intact")).toInt(), c.rowsIntact);
        // Where the damage is, in the tool's words.
        const QString message = image.text(QStringLiteral("vork::message"));
        EXPECT_FALSE(message.isEmpty());
        EXPECT_EQ(message.toStdString(), check(file).value(QStringLiteral("detail")).toString().toStdString());
        // The rows recovered, the rest white, as `vork decode --partial` writes the page.
        expectSamePixels(image, reference(file));
    }
}

TEST(QtPlugin, RefusesWhatItCannotShow) {
    const QByteArray data = sample();
    QByteArray huge(24, '\0');  // 65535 x 65535 from 24 bytes: 537 MB no data backs
    huge.replace(0, 4, "VORK");
    huge[16] = huge[17] = huge[18] = huge[19] = '\xff';
    huge[20] = 1;
    struct Case {
        const char* name;
        QByteArray content;
        bool vork;  // a VORK header: the plugin takes the file by its content, and then refuses it
    };
    const Case cases[] = {
        {"version2.vork", data.left(20) + '\x02' + data.mid(21), false},
        {"short.vork", data.left(10), false},
        {"text.vork", QByteArray("VORK is the name of this file\n").repeated(4), false},
        {"header-only.vork", data.left(24), true},             // truncated before any row
        {"huge.vork", huge + QByteArray(64, '\0'), true},       // over the memory bound
        {"invalid-first-row.vork", data.left(24) + QByteArray(64, '\xff'), true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const QString file = write(QLatin1String(c.name), c.content);
        QFile device(file);
        ASSERT_TRUE(device.open(QIODevice::ReadOnly));
        EXPECT_EQ(QImageReader(&device).canRead(), c.vork);
        QImageReader forced(file, "vork");
        EXPECT_TRUE(forced.read().isNull());
        EXPECT_NE(forced.error(), QImageReader::UnknownError);
    }
}

#if QT_VERSION >= QT_VERSION_CHECK(6, 0, 0)
TEST(QtPlugin, HonoursTheReadersAllocationLimit) {
    const QString file = write(QStringLiteral("limit.vork"), sample());
    const int limit = QImageReader::allocationLimit();
    QImageReader::setAllocationLimit(0);  // MiB; 0 is no limit
    EXPECT_FALSE(QImageReader(file).read().isNull());
    // Qt checks the limit against the image's bytes at 32 bits per pixel
    // whatever the format, so a page of 1653 x 2339 is 14.7 MiB to it.
    QImageReader::setAllocationLimit(15);
    EXPECT_FALSE(QImageReader(file).read().isNull());
    QImageReader::setAllocationLimit(14);
    EXPECT_TRUE(QImageReader(file).read().isNull());
    QImageReader::setAllocationLimit(limit);
}
#endif

}  // namespace

int main(int argc, char** argv) {
    QGuiApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    const int result = RUN_ALL_TESTS();
    if (result == 0) QDir(workDir()).removeRecursively();
    return result;
}
