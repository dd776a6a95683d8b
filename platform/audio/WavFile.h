#pragma once

#include <QByteArray>
#include <QString>
#include <QVector>
#include <cstdint>
#include <optional>

namespace tavmesh::platform::audio {

// Reads and writes the one kind of WAV file the audio layer uses: PCM, mono, 16-bit, 8000 Hz.
class WavFile {
public:
    // The samples, or nothing for a missing file or any other layout (logged).
    static std::optional<QVector<std::int16_t>> read(const QString& path);
    static bool write(const QString& path, const QVector<std::int16_t>& samples);
    // The 44-byte header of such a file whose samples take `dataBytes`.
    static QByteArray header(quint32 dataBytes);
    // Upper bound on the samples of a file we read: ten minutes.
    static constexpr qint64 kMaxSamples = 8000LL * 600;
};

} // namespace tavmesh::platform::audio
