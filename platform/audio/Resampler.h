#pragma once

#include <cstddef>
#include <cstdint>

namespace tavmesh::platform::audio {

// Linear-interpolation rate conversion of a continuous 16-bit stream, for devices that refuse
// 8000 Hz. Keeps only its phase and the last sample between calls; never allocates.
class Resampler {
public:
    Resampler(double fromRate, double toRate) : step_(fromRate / toRate) {}

    // Converts `in` and writes at most `maxOut` samples; returns how many were written. Input that
    // would produce more than `maxOut` samples is consumed all the same (the excess is dropped).
    std::size_t push(const std::int16_t* in, std::size_t count, std::int16_t* out, std::size_t maxOut) {
        std::size_t written = 0;
        for (std::size_t i = 0; i < count; ++i) {
            const double current = in[i];
            // Output positions between the previous input sample (0) and this one (1).
            while (position_ <= 1.0) {
                if (written < maxOut) {
                    out[written++] = std::int16_t(last_ + (current - last_) * position_);
                }
                position_ += step_;
            }
            position_ -= 1.0;
            last_ = current;
        }
        return written;
    }

private:
    const double step_;
    double position_ = 1.0;
    double last_ = 0.0;
};

} // namespace tavmesh::platform::audio
