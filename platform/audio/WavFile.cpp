/*
 * Converts between sample vectors and WAV bytes. `read` loads the whole file and walks its chunks
 * until it meets the samples, refusing any format but the one `write` produces; `write` puts the
 * bytes of `header` in front of the little-endian samples.
 */
#include "platform/audio/WavFile.h"

#include "platform/audio/ALaw.h"
#include "platform/log/LogSink.h"

#include <QFile>
#include <QtEndian>

namespace tavmesh::platform::audio {

namespace {

// Two bytes a sample plus room for the header and other chunks: 4800000 * 2 + 4096 = 9604096
// bytes. Checked before the file is read into memory.
constexpr qint64 kMaxFileBytes = WavFile::kMaxSamples * 2 + 4096;

quint32 le32(const char* p) { return qFromLittleEndian<quint32>(p); }
quint16 le16(const char* p) { return qFromLittleEndian<quint16>(p); }

void refuse(const QString& path, const char* why) {
    LogSink::write(LogSink::kLevelWarn,
                   QStringLiteral("WAV file %1 refused: %2").arg(path, QLatin1String(why)));
}

} // namespace

std::optional<QVector<std::int16_t>> WavFile::read(const QString& path) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        return std::nullopt;
    }
    if (file.size() > kMaxFileBytes) {
        refuse(path, "too long");
        return std::nullopt;
    }
    const QByteArray bytes = file.readAll();
    // The length field at offset 4 is not used; the bounds below rest on the bytes really read.
    if (bytes.size() < 12 || !bytes.startsWith("RIFF") || bytes.mid(8, 4) != "WAVE") {
        refuse(path, "not a WAV file");
        return std::nullopt;
    }
    bool formatOk = false;
    qsizetype at = 12;
    while (at + 8 <= bytes.size()) {
        const QByteArray id = bytes.mid(at, 4);
        const quint32 size = le32(bytes.constData() + at + 4);
        const qsizetype body = at + 8;
        // Compared with what is left, which the loop condition keeps from being negative. Past
        // this check the whole chunk body lies inside `bytes`.
        if (size > quint32(bytes.size() - body)) {
            refuse(path, "truncated chunk");
            return std::nullopt;
        }
        if (id == "fmt ") {
            if (size < 16) {
                refuse(path, "short format chunk");
                return std::nullopt;
            }
            const char* f = bytes.constData() + body;
            // Format tag, channels, sample rate and bits per sample; the byte rate at 8 and the
            // block size at 12 are not looked at.
            formatOk = le16(f) == 1 && le16(f + 2) == 1 && le32(f + 4) == quint32(ALaw::kSampleRate) &&
                       le16(f + 14) == 16;
            if (!formatOk) {
                refuse(path, "not PCM mono 16-bit 8000 Hz");
                return std::nullopt;
            }
        } else if (id == "data") {
            if (!formatOk) {
                refuse(path, "data before format");
                return std::nullopt;
            }
            // An odd last byte is left out: 5 bytes give 2 samples. The first data chunk ends the
            // reading, whatever follows it.
            QVector<std::int16_t> samples(qsizetype(size / 2));
            for (qsizetype i = 0; i < samples.size(); ++i) {
                samples[i] = qFromLittleEndian<qint16>(bytes.constData() + body + 2 * i);
            }
            return samples;
        }
        // Chunks start at even offsets: a body at 20 with 5 bytes is followed by one pad byte, so
        // the next chunk is at 26.
        at = body + qsizetype(size) + (size & 1);
    }
    refuse(path, "no data chunk");
    return std::nullopt;
}

bool WavFile::write(const QString& path, const QVector<std::int16_t>& samples) {
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate)) {
        return false;
    }
    const quint32 dataBytes = quint32(samples.size()) * 2;
    QByteArray out = header(dataBytes);
    out.reserve(out.size() + qsizetype(dataBytes));
    for (std::int16_t s : samples) {
        char b[2];
        qToLittleEndian(quint16(s), b);
        out.append(b, 2);
    }
    return file.write(out) == out.size();
}

QByteArray WavFile::header(quint32 dataBytes) {
    QByteArray out;
    auto put32 = [&out](quint32 v) {
        char b[4];
        qToLittleEndian(v, b);
        out.append(b, 4);
    };
    auto put16 = [&out](quint16 v) {
        char b[2];
        qToLittleEndian(v, b);
        out.append(b, 2);
    };
    out.append("RIFF");
    // Counts what follows this field: the 36 header bytes left and the samples. One second of
    // sound is 16000 bytes, so 16036.
    put32(36 + dataBytes);
    out.append("WAVEfmt ");
    put32(16);
    put16(1); // PCM
    put16(1); // mono
    put32(ALaw::kSampleRate);
    // Bytes per second, followed by bytes per sample frame and bits per sample.
    put32(ALaw::kSampleRate * 2);
    put16(2);
    put16(16);
    out.append("data");
    put32(dataBytes);
    return out;
}

} // namespace tavmesh::platform::audio
